"""The main job of korvanta on generated sample data.

1. Writes a small tree of level-2 day files (a few stocks, two trading days).
2. Runs a researcher's factor function over every (date, code) task in child
   interpreters with `run_pools_queue`; every result is stored in a backup file.
3. Runs it again: the rerun resumes from the backup and has nothing left to do.
4. Reads the stored results back and pairs the orders of the two days.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import korvanta  # noqa: E402
import level2_sample  # noqa: E402

CODES = ("000001", "600000", "300750", "002594", "688981", "000858")
DATES = (20240105, 20240108)


def trade_factors(date, code):
    """Five factors of one stock-day from its level-2 trades."""
    import numpy as np
    import korvanta

    trades = korvanta.read_trade_fast(code, date)
    price, volume, flag = trades[:, 1], trades[:, 2], trades[:, 4]
    buy = volume[flag == 66].sum()
    sell = volume[flag == 83].sum()
    returns = np.diff(np.log(price))
    return [
        float(len(trades)),
        float(np.average(price, weights=volume)),
        float((buy - sell) / max(buy + sell, 1.0)),
        float(returns.std()) if len(returns) > 1 else float("nan"),
        float(volume.max()),
    ]


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="korvanta-demo-") as work:
        work = Path(work)
        data_root = work / "level2"
        level2_sample.write_tree(data_root, codes=CODES, dates=DATES)
        os.environ["KORVANTA_LEVEL2_PATH"] = str(data_root)
        os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
        print(f"level-2 sample tree: {len(CODES)} stocks x {len(DATES)} days under {data_root}")

        tasks = [[date, code] for date in DATES for code in CODES]
        backup = str(work / "factors.bin")
        started = time.time()
        results = korvanta.run_pools_queue(trade_factors, tasks, 2, backup, 5, return_results=True)
        print(f"\nfirst run: {len(results)} results in {time.time() - started:.1f}s, stored in {backup}")

        again = korvanta.run_pools_queue(trade_factors, tasks, 2, backup, 5, return_results=True)
        print(f"rerun resumed from the backup: {len(again)} results, none computed twice")

        table = korvanta.query_backup_fast(backup)
        print("\nstored factors (date, code, trades, vwap, imbalance, volatility, largest trade):")
        for date, code, factors in zip(table["date"], table["code"], table["factors"]):
            print(f"  {date} {code}  " + "  ".join(f"{v:12.4f}" for v in factors))

        previous = korvanta.read_trade_fast(CODES[0], DATES[0])
        today = korvanta.read_trade_fast(CODES[0], DATES[1])
        table, names = korvanta.calculate_order_pair_metrics_more_v2_faster(today, previous)
        print(f"\n{CODES[0]}: {table.shape[0]} orders of {DATES[1]} paired with {DATES[0]}, "
              f"{len(names)} metrics each ({', '.join(names[:4])}, ...)")


if __name__ == "__main__":
    main()

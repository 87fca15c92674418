"""personalized_meeting_features on a universe of 100 stocks against the loading alone in pandas.

The tree holds 100 stocks of one bucket with about 3,000 trades and 4,900
snapshots each (header variant read by column name). korvanta: one call
(selection by code window, loading, alignment and the features of all four
profiles). pandas: only the researcher's loading, read_csv(usecols=...) of
the 200 files and one groupby per minute of each, single-threaded.
Printed: the best of several runs and the ratio; the goal is at least 2x.
"""

import os
import sys
import tempfile
from pathlib import Path

import pandas as pd

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench" / "common"))
build = os.environ.get("KORVANTA_BUILD_DIR")
if build:
    sys.path.insert(0, str(Path(build).resolve()))

import korvanta  # noqa: E402
import level2_sample as sample  # noqa: E402
from timing import best_of  # noqa: E402

DATE, STOCKS, TRADES, STEP, RUNS = 20240105, 100, 3000, 3, 3
CODES = [f"{i:06d}" for i in range(1, STOCKS + 1)]
ANCHOR = CODES[STOCKS // 2]
TRADE_COLUMNS = ["time", "price", "volume", "turnover", "flag"]
BOOK_COLUMNS = ["time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"]


def minute_of_day(time):
    return time // 10_000_000 * 60 + time // 100_000 % 100


def with_pandas(root):
    out = []
    for code in CODES:
        trades = pd.read_csv(sample.trade_path(root, code, DATE), usecols=TRADE_COLUMNS, engine="c")
        trades = trades[trades["flag"] != 32]
        trades["minute"] = minute_of_day(trades["time"])
        t = trades.groupby("minute").agg(open=("price", "first"), high=("price", "max"), low=("price", "min"),
                                          close=("price", "last"), turnover=("turnover", "sum"),
                                          volume=("volume", "sum"), count=("price", "size"))
        books = pd.read_csv(sample.market_path(root, code, DATE), usecols=BOOK_COLUMNS, engine="c")
        books = books[books["last_prc"] > 0]
        books["minute"] = minute_of_day(books["time"])
        b = books.groupby("minute").agg(open=("last_prc", "first"), high=("last_prc", "max"),
                                         low=("last_prc", "min"), last=("last_prc", "last"),
                                         bid1=("bid_vol1", "mean"), ask1=("ask_vol1", "mean"),
                                         bid10=("bid_vol10", "mean"), ask10=("ask_vol10", "mean"))
        out.append((t, b))
    return out


def with_korvanta(root):
    return korvanta.personalized_meeting_features(DATE, ANCHOR, STOCKS, "code")


def main():
    os.environ.setdefault("KORVANTA_NUM_THREADS", "1")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        print(f"writing {STOCKS} stock-days ...", flush=True)
        plain = sample.ClockStyle()
        sample.write_clock_tree(root, CODES, [DATE], seed=1, trades=TRADES, step_seconds=STEP, edge_rows=False,
                                trade_style=plain, market_style=plain)
        os.environ["KORVANTA_LEVEL2_PATH"] = tmp
        size = sum(p.stat().st_size for p in root.rglob("*.csv"))
        books = sum(1 for _ in open(sample.market_path(root, ANCHOR, DATE))) - 1
        t_k, _ = best_of(lambda: with_korvanta(root), RUNS)
        t_pd, _ = best_of(lambda: with_pandas(root), RUNS)
        print(f"files: 200, {size / 2**20:.1f} MiB, {TRADES} trades and {books} snapshots per stock")
        print(f"personalized_meeting_features        {t_k * 1e3:8.1f} ms")
        print(f"pandas read_csv + groupby (loading)  {t_pd * 1e3:8.1f} ms   ratio {t_pd / t_k:6.2f}x (goal >= 2x)")


if __name__ == "__main__":
    main()

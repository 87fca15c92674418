"""read_trade_fast on one day of 1,000,000 trade lines against pandas and pyarrow.

Each reader produces the same (n, 7) float64 trade matrix: pandas.read_csv
(usecols, engine="c") and pyarrow.csv.read_csv (include_columns) read the
seven columns, then drop cancellations and convert the time in numpy.
Printed: the best of several runs and the ratio of each to read_trade_fast.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.csv as pacsv

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
build = os.environ.get("KORVANTA_BUILD_DIR")
if build:
    sys.path.insert(0, str(Path(build).resolve()))

import korvanta  # noqa: E402
import level2_sample as sample  # noqa: E402

CODE, DATE, LINES, RUNS = "000001", 20240105, 1_000_000, 5
COLS = [4, 7, 8, 9, 10, 13, 14]


def to_matrix(time_us, price, volume, turnover, flag, ask, bid):
    keep = flag != 32
    time_sec = (time_us[keep] + 28_800_000_000) // 1_000_000
    return np.column_stack([time_sec.astype(np.float64), price[keep].astype(np.float32),
                            volume[keep].astype(np.float32), turnover[keep].astype(np.float32),
                            flag[keep], bid[keep], ask[keep]]).astype(np.float64)


def with_pandas(path):
    df = pd.read_csv(path, usecols=COLS, engine="c")
    c = [df.iloc[:, i].to_numpy() for i in range(7)]
    return to_matrix(c[0], c[1], c[2], c[3], c[4], c[5], c[6])


def with_pyarrow(path):
    names = sample.TRADE_HEADER
    table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(include_columns=[names[i] for i in COLS]))
    c = [table.column(names[i]).to_numpy() for i in COLS]
    return to_matrix(c[0], c[1], c[2], c[3], c[4], c[5], c[6])


def with_korvanta(path):
    return korvanta.read_trade_fast(CODE, DATE)


def best_of(f, path):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        out = f(path)
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        print(f"writing {LINES:,} trade lines ...", flush=True)
        day = sample.write_day(Path(tmp), CODE, DATE, seed=1, trades=LINES, crlf=False, final_newline=True,
                               edge_rows=False)
        os.environ["KORVANTA_LEVEL2_PATH"] = tmp
        size = day.trades.stat().st_size
        t_k, ours = best_of(with_korvanta, day.trades)
        t_pd, ref_pd = best_of(with_pandas, day.trades)
        t_pa, ref_pa = best_of(with_pyarrow, day.trades)
        assert ours.shape == ref_pd.shape == ref_pa.shape
        np.testing.assert_array_max_ulp(ours[:, 1:4].astype(np.float32), ref_pd[:, 1:4].astype(np.float32), 1)
        print(f"file: {size / 2**20:.1f} MiB, {len(ours):,} rows kept")
        print(f"read_trade_fast        {t_k * 1e3:8.1f} ms")
        print(f"pandas.read_csv (c)    {t_pd * 1e3:8.1f} ms   ratio {t_pd / t_k:6.2f}x")
        print(f"pyarrow.csv.read_csv   {t_pa * 1e3:8.1f} ms   ratio {t_pa / t_k:6.2f}x")


if __name__ == "__main__":
    main()

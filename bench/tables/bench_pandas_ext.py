"""Merge and rolling-window timings against pandas producing the same Python result."""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "common"))
from timing import best_of  # noqa: E402

import korvanta  # noqa: E402


def bench_fast_merge(rows=200_000):
    rng = np.random.default_rng(1)
    left = np.column_stack([rng.permutation(rows), rng.normal(size=rows)]).astype(np.float64)
    right = np.column_stack([rng.permutation(rows), rng.normal(size=rows), rng.normal(size=rows)])

    def with_pandas():
        lf = pd.DataFrame(left).assign(_l=np.arange(rows))
        rf = pd.DataFrame(right).assign(_r=np.arange(rows))
        m = pd.merge(lf, rf, left_on=0, right_on=0, how="inner", suffixes=("_a", "_b"))
        cells = np.column_stack([left[m["_l"].to_numpy()], right[m["_r"].to_numpy()]])
        return (m["_l"].tolist(), m["_r"].tolist()), cells.tolist()

    ours, r1 = best_of(lambda: korvanta.fast_merge(left, right, [0], [0], "inner"), 3)
    theirs, r2 = best_of(with_pandas, 3)
    assert len(r1[1]) == len(r2[1]) == rows
    print(f"fast_merge inner {rows}x{rows}: korvanta {ours:.3f}s, pandas {theirs:.3f}s, ratio {theirs / ours:.2f}x")


def bench_rolling_median(points=200_000):
    rng = np.random.default_rng(2)
    ns = np.cumsum(rng.integers(1, 140_000_000, size=points))
    values = rng.normal(size=points)
    times = ns / 1e9
    s = pd.Series(values, index=pd.to_datetime(ns))

    ours, _ = best_of(lambda: korvanta.rolling_window_stat_backward(times, values, 3.0, "median", True), 3)
    theirs, _ = best_of(lambda: s.rolling("3s", closed="both").median().tolist(), 3)
    print(f"rolling_window_stat_backward median {points} points, 3 s: korvanta {ours:.3f}s, "
          f"pandas {theirs:.3f}s, ratio {theirs / ours:.2f}x")


if __name__ == "__main__":
    bench_fast_merge()
    bench_rolling_median()

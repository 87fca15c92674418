"""Correlation matrices: fast_correlation_matrix on 5,000 x 500 without NaN
against numpy.corrcoef(data, rowvar=False), and with 5% NaN against
pandas.DataFrame.corr(); rolling_correlation_mean on 2,000 x 20 with a window
of 60 against the pandas idiom (rolling(60).corr(), then the mean per window).

    python bench/stats/bench_fast_correlation.py
"""

import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import threadpoolctl

_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
import korvanta  # noqa: E402


def best_of(fn, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def report(label, ours, theirs, goal):
    ratio = theirs / ours
    verdict = "met" if ratio >= goal else "NOT met"
    print(f"{label}: korvanta {ours * 1e3:.1f} ms, reference {theirs * 1e3:.1f} ms, "
          f"ratio {ratio:.2f}x (goal {goal}x: {verdict})")


def pandas_rolling_mean(data, window):
    corr = pd.DataFrame(data).rolling(window).corr()
    # the mean over every non-NaN entry of each window's matrix
    return corr.groupby(level=0).apply(lambda m: np.nanmean(m.to_numpy()) if m.notna().any().any() else np.nan)


def load():
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    print(f"start: {load()}")
    rng = np.random.default_rng(0)
    data = rng.normal(size=(5000, 500)) + rng.normal(size=(5000, 1))
    ours, got = best_of(lambda: korvanta.fast_correlation_matrix(data))
    theirs, want = best_of(lambda: np.corrcoef(data, rowvar=False))
    assert np.allclose(got, want, atol=1e-10)
    report("fast_correlation_matrix 5000x500 no NaN vs numpy.corrcoef", ours, theirs, 1)
    ours, _ = best_of(lambda: korvanta.fast_correlation_matrix_v2(data))
    report("fast_correlation_matrix_v2 5000x500 no NaN vs numpy.corrcoef", ours, theirs, 1)
    # One thread each: the kernels side by side, less at the mercy of a
    # busy machine than the thread pools are.
    with threadpoolctl.threadpool_limits(1):
        theirs, _ = best_of(lambda: np.corrcoef(data, rowvar=False))
    for func in (korvanta.fast_correlation_matrix, korvanta.fast_correlation_matrix_v2):
        ours, _ = best_of(lambda: func(data, max_workers=1))
        report(f"{func.__name__} 5000x500 no NaN vs numpy.corrcoef, one thread each", ours, theirs, 1)

    masked = data.copy()
    masked[rng.random(masked.shape) < 0.05] = np.nan
    ours, got = best_of(lambda: korvanta.fast_correlation_matrix(masked))
    theirs, want = best_of(lambda: pd.DataFrame(masked).corr().to_numpy(), repeat=1)
    assert np.allclose(got, want, atol=1e-10, equal_nan=True)
    report("fast_correlation_matrix 5000x500 5% NaN vs pandas corr", ours, theirs, 10)
    ours, _ = best_of(lambda: korvanta.fast_correlation_matrix_v2(masked))
    report("fast_correlation_matrix_v2 5000x500 5% NaN vs pandas corr", ours, theirs, 10)

    series = rng.normal(size=(2000, 20)) + rng.normal(size=(2000, 1))
    ours, got = best_of(lambda: korvanta.rolling_correlation_mean(series, 60))
    theirs, want = best_of(lambda: pandas_rolling_mean(series, 60), repeat=1)
    assert np.allclose(got[59:], want.to_numpy()[59:], atol=1e-9)
    report("rolling_correlation_mean 2000x20 window 60 vs pandas rolling corr", ours, theirs, 10)
    print(f"end: {load()}")


if __name__ == "__main__":
    main()

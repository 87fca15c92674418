"""Rolling lagged ridge regression: rolling_lagged_regression_ridge_fast
against a loop of scikit-learn Ridge fits, one per window and lag count
(information only), single-threaded; the other members for comparison.

    KORVANTA_BUILD_DIR=build/py python bench/regression/bench_lagged_regression.py
"""

import math

from regression_bench import ar1_series, best_of, korvanta  # first: one thread before numpy loads

import numpy as np
from sklearn.linear_model import Ridge

N, PAST, FUTURE = 2000, 20, 5


def penalty(y, cols):
    v = np.var(y, ddof=1)
    q = math.floor(1000 * v + 0.5)
    b = 2.0 if q / 1000 > 1e6 else 1.0 if q / 1000 > 1e3 else 0.5
    a = 2.0 if len(y) < 50 else 1.0 if len(y) < 100 else 0.5
    return b * a * math.sqrt(cols)


def sklearn_loop(series):
    x = PAST - FUTURE + 1
    out = np.full((len(series), 2 * x), np.nan)
    for t in range(PAST + FUTURE - 1, len(series)):
        w = series[t + 1 - PAST - FUTURE:t + 1]
        for k in range(1, min(x, PAST - 1) + 1):
            rows = PAST - k
            design = np.column_stack([np.ones(rows)] + [w[k - j:k - j + rows] for j in range(1, k + 1)])
            y = w[k:PAST]
            beta = Ridge(alpha=penalty(y, k + 1), fit_intercept=False).fit(design, y).coef_
            out[t, k - 1] = 1 - ((design @ beta - y) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    return out


def main():
    series = ar1_series(N, seed=1, scale=10.0)
    ours, table = best_of(lambda: korvanta.rolling_lagged_regression_ridge_fast(series, PAST, FUTURE), 3)
    short = series[:300]
    theirs, _ = best_of(lambda: sklearn_loop(short), 1)
    theirs *= (N - PAST - FUTURE + 1) / (len(short) - PAST - FUTURE + 1)   # scaled to the same rows
    print(f"rolling_lagged_regression_ridge_fast (n={N}, P={PAST}, F={FUTURE}): {ours * 1e3:.1f} ms")
    print(f"scikit-learn Ridge loop (scaled from 300 values): {theirs * 1e3:.0f} ms")
    print(f"ratio: {theirs / ours:.0f}x (information only)")
    for name in ("rolling_lagged_regression", "rolling_lagged_regression_ridge",
                 "rolling_lagged_regression_ridge_simd", "rolling_lagged_regression_ridge_incremental"):
        t, _ = best_of(lambda: getattr(korvanta, name)(series, PAST, FUTURE), 3)
        print(f"{name}: {t * 1e3:.1f} ms")


if __name__ == "__main__":
    main()

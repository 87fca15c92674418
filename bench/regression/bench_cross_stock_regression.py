"""Cross-stock transfer regressions: cross_stock_autoreg_38_fast against the
numpy idiom (per-stock lstsq, the prediction matrix of the stacked design,
block residual sums, the 38 statistics by nan-reductions) on 500 stocks,
240 rows and 5 lags, single-threaded. Goal: at least 10x.

    KORVANTA_BUILD_DIR=build/py python bench/regression/bench_cross_stock_regression.py
"""

from regression_bench import ar1_panel, best_of, korvanta  # first: one thread before numpy loads

import numpy as np


STOCKS, ROWS, LAGS = 500, 240, 5
CHUNK = 50  # model stocks per prediction block (bounds the memory of the idiom)


def lagged(data, lags):
    t = data.shape[0]
    return np.stack([data[lags - 1 - k:t - 1 - k] for k in range(lags)], axis=-1)  # (b, N, L)


def numpy_idiom(prev, today, lags):
    t, n = prev.shape
    b = t - lags
    x_prev, coefs, own = lagged(prev, lags), np.empty((lags + 1, n)), np.empty(n)
    for s in range(n):
        x = np.column_stack([np.ones(b), x_prev[:, s, :]])
        y = prev[lags:, s]
        beta = np.linalg.lstsq(x, y, rcond=None)[0]
        coefs[:, s] = beta
        own[s] = 1 - ((y - x @ beta) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    stacked = lagged(today, lags).transpose(1, 0, 2).reshape(n * b, lags)
    target = today[lags:].T.reshape(n * b)
    blocks = target.reshape(n, b)
    ss_tot = ((blocks - blocks.mean(axis=1, keepdims=True)) ** 2).sum(axis=1)
    m = np.empty((n, n))
    for lo in range(0, n, CHUNK):
        pred = stacked @ coefs[1:, lo:lo + CHUNK] + coefs[0, lo:lo + CHUNK]
        ss_res = ((pred - target[:, None]) ** 2).reshape(n, b, -1).sum(axis=1)
        m[:, lo:lo + CHUNK] = 1 - ss_res / ss_tot[:, None]
    return stats_numpy(m, own)


def nan_moments(x):
    mean = np.nanmean(x, axis=1)
    d = x - mean[:, None]
    s2 = np.nansum(d**2, axis=1)
    cnt = np.sum(~np.isnan(x), axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        skew = np.sqrt(cnt) * np.nansum(d**3, axis=1) / s2**1.5
        kurt = cnt * np.nansum(d**4, axis=1) / s2**2 - 3
    return mean, np.nanstd(x, axis=1, ddof=1), skew, kurt


def stats_numpy(m, own):
    r, c = m, m.T
    re, ce, d = m - own[:, None], (m - own[:, None]).T, m - m.T
    lists = [r, c, re, ce, d]
    out = np.empty((38, len(own)))
    rx, cx = r - np.nanmean(r, axis=1, keepdims=True), c - np.nanmean(c, axis=1, keepdims=True)
    out[0] = np.nansum(rx * cx, axis=1) / np.sqrt(np.nansum(rx**2, axis=1) * np.nansum(cx**2, axis=1))
    finite = np.maximum(1, np.sum(np.isfinite(r), axis=1))
    out[1] = np.sum((r > own[:, None]) & (r > 0), axis=1) / finite
    out[2] = np.sum((c > own[:, None]) & (c > 0), axis=1) / finite
    out[3] = np.sum(r > c, axis=1) / finite
    for li, x in enumerate(lists):
        for q, v in enumerate(nan_moments(x)):
            out[4 + 5 * q + li] = v
        out[24 + li] = np.nanmedian(x, axis=1)
        out[33 + li] = np.nanmin(x, axis=1)
    for q, x in enumerate([r, re, ce, d]):
        out[29 + q] = np.nanmax(x, axis=1)
    return out


def main():
    prev, today = ar1_panel(ROWS, STOCKS, seed=1), ar1_panel(ROWS, STOCKS, seed=2)
    ours, table = best_of(lambda: korvanta.cross_stock_autoreg_38_fast(prev, today, LAGS), 5)
    theirs, ref = best_of(lambda: numpy_idiom(prev, today, LAGS), 3)
    assert table.shape == ref.shape == (38, STOCKS)
    np.testing.assert_allclose(table[4:9], ref[4:9], rtol=1e-6, atol=1e-8)   # the means agree
    print(f"cross_stock_autoreg_38_fast ({STOCKS} stocks, {ROWS} rows, {LAGS} lags): {ours * 1e3:.1f} ms")
    print(f"numpy idiom: {theirs * 1e3:.1f} ms")
    print(f"ratio: {theirs / ours:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

"""Illusion-liquidity distance factors: illusion_liquidity_distance_factors
against a numpy idiom (cumsum windows for the VWAPs and the window moments,
batched numpy.linalg.inv), on 100,000 trades with window 50, single-threaded.

    KORVANTA_BUILD_DIR=build/py python bench/patterns/bench_illusion_liquidity_distance.py
"""

from single_thread import best_of, korvanta  # first: one thread before numpy loads

import numpy as np

TRADES, WINDOW = 100_000, 50


def make_day(seed=0):
    rng = np.random.default_rng(seed)
    price = 10 + np.cumsum(rng.normal(0, 0.002, TRADES))
    volume = rng.integers(1, 50, TRADES) * 100.0
    ts = np.cumsum(rng.exponential(1.4e8, TRADES)).astype(np.int64)
    return price, volume, price * volume, ts


def window_sums(x, w):
    c = np.concatenate([np.zeros((1,) + x.shape[1:]), np.cumsum(x, axis=0)])
    return (c[w:] - c[:-w]) / w


def next_row_windows(rows, w):
    mean = window_sums(rows, w)[:-1]
    outer = window_sums(rows[:, :, None] * rows[:, None, :], w)[:-1]
    cov = outer - mean[:, :, None] * mean[:, None, :]
    return rows[w:] - mean, cov


def distances(v, g):
    det = np.linalg.det(g)
    diag = np.sqrt((v ** 2 / (np.diagonal(g, axis1=1, axis2=2) + 1e-15)).sum(axis=1))
    singular = np.abs(det) < 1e-15
    g = np.where(singular[:, None, None], np.eye(3), g)
    with np.errstate(invalid="ignore"):
        full = np.sqrt(np.einsum("nk,nkl,nl->n", v, np.linalg.inv(g), v))
    full = np.where(singular, diag, full)
    return full - diag, full


def skew_adjusted(cov, dev, w):
    third = window_sums(dev[:, :, None] ** 2 * dev[:, None, :], w)[:-1]  # K[k,k,l]
    a = cov[w:] * (1 + 0.5 * third)
    idx = np.arange(3)
    a[:, idx, idx] = cov[w:, idx, idx] + 1e-8
    return a


def combo(rows, w, standardise):
    dev, cov = next_row_windows(rows, w)
    if standardise:
        z = dev / np.sqrt(np.diagonal(cov, axis1=1, axis2=2) + 1e-8)
        dev, cov = next_row_windows(z, w)
        cov = cov + np.eye(3) * 1e-8
        m2 = distances(dev, cov)
    else:
        m2 = distances(dev, cov + np.eye(3) * 1e-8)
    m3 = distances(dev[w:], skew_adjusted(cov, dev, w))
    return m2, m3


def numpy_way(price, volume, turnover, ts, w):
    n = len(price)
    log_dt = np.log(np.maximum(np.diff(ts, prepend=ts[0]) / 1e9, 1e-9))
    log_dt[0] = np.log(1e-9)
    with np.errstate(divide="ignore", invalid="ignore"):
        log_size = np.log(volume)
        cv, ct = np.cumsum(volume), np.cumsum(turnover)
        cum = np.concatenate([[np.nan], ct[:-1] / cv[:-1]])
        cv0, ct0 = np.concatenate([[0.0], cv]), np.concatenate([[0.0], ct])
        i = np.arange(n)
        lo = np.maximum(0, i - w)
        rol = (ct0[i] - ct0[lo]) / (cv0[i] - cv0[lo])
        rol[0] = np.nan
        rows = {}
        for name, vwap in (("cum", cum), ("rol", rol)):
            x = np.column_stack([np.log(price / vwap), log_size, log_dt])
            rows[name] = x[np.isfinite(x).all(axis=1)]
    results = [combo(rows["cum"], w, True), combo(rows["cum"], w, False),
               combo(rows["rol"], w, True), combo(rows["rol"], w, False)]
    count = min(min(len(m2[0]), len(m3[0])) for m2, m3 in results)
    out = np.empty((count, 32))
    for c, (m2, m3) in enumerate(results):
        block = [m2[0][-count:], m2[1][-count:], m3[0][-count:], m3[1][-count:]]
        out[:, 4 * c:4 * c + 4] = np.column_stack(block)
        with np.errstate(invalid="ignore"):
            out[:, 16 + 4 * c:20 + 4 * c] = np.log(np.column_stack(block) + 1e-8)
    return out




def main():
    day = make_day()
    native, (_, matrix) = best_of(lambda: korvanta.illusion_liquidity_distance_factors(*day, WINDOW), 5)
    numpy_t, table = best_of(lambda: numpy_way(*day, WINDOW), 3)
    assert matrix.shape == table.shape, (matrix.shape, table.shape)
    print(f"{TRADES} trades, window {WINDOW}, {len(matrix)} rows")
    print(f"illusion_liquidity_distance_factors   {native * 1e3:9.1f} ms")
    print(f"numpy cumsum windows + batched inv    {numpy_t * 1e3:9.1f} ms")
    print(f"ratio numpy / native: {numpy_t / native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

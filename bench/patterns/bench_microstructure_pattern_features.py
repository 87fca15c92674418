"""Optimized pattern-difference features:
calculate_microstructure_pattern_features_optimized on a 20,000-trade day
against a numpy sliding_window_view idiom of its scalar and histogram columns
(the 24 scalar and 18 histogram columns only), single-threaded.

    KORVANTA_BUILD_DIR=build/py python bench/patterns/bench_microstructure_pattern_features.py
"""

from single_thread import best_of, korvanta  # first: one thread before numpy loads

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view as windows

TRADES, W, BINS, M = 20_000, 100, 10, 50


def make_day(seed=0):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(0, 10**9, TRADES)).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], TRADES)), 2)
    volumes = rng.integers(1, 100, TRADES) * 100.0
    flags = rng.choice([66, 83], TRADES).astype(np.int32)
    bid = rng.integers(10**6, 10**6 + 5000, TRADES).astype(np.int64)
    ask = bid + rng.integers(-3000, 3000, TRADES)
    return times, prices, volumes, flags, bid, ask


def padded(s, before, after):
    return np.concatenate([np.full(before, np.nan), s, np.full(after, np.nan)])


def scalar_columns(s):
    n = len(s)
    t = np.arange(n)
    out = np.full((6, n), np.nan)
    # moving split: the w values before t against t and up to w - 1 after it
    ahead = windows(padded(s, 0, W), W)[:n]  # s[t, t + w), NaN past the end
    behind = windows(padded(s, W, 0), W)[:n]  # s[t - w, t)
    sel = t >= W
    out[0, sel] = behind[sel].mean(axis=1) - np.nanmean(ahead[sel], axis=1)
    out[1, sel] = np.sqrt(np.nansum((behind[sel] - ahead[sel]) ** 2, axis=1))
    # adjacent roll
    sel = t >= 2 * W
    first = windows(padded(s, 2 * W, 0), W)[:n]
    out[2, sel] = first[sel].mean(axis=1) - behind[sel].mean(axis=1)
    out[3, sel] = np.sqrt(((first[sel] - behind[sel]) ** 2).sum(axis=1))
    # cumulative vs marginal: the min(t, 2m) values before t against the m before t
    c = np.concatenate([[0.0], np.cumsum(s)])
    length = np.minimum(t, 2 * M)
    sel = t >= M
    marginal = windows(padded(s, M, 0), M)[:n]
    start_w = windows(padded(s, 2 * M, 0), M)[:n]  # s[t - 2m, t - m)
    short = windows(padded(s, 0, M), M)[:n]  # s[k, k + m) for the early positions
    lead = np.where((t >= 2 * M)[:, None], start_w, short[np.maximum(t - length, 0)])
    with np.errstate(invalid="ignore", divide="ignore"):
        out[4, sel] = ((c[t] - c[t - length]) / length)[sel] - marginal[sel].mean(axis=1)
    out[5, sel] = np.sqrt(((lead[sel] - marginal[sel]) ** 2).sum(axis=1))
    return out[[0, 2, 4, 1, 3, 5]]


def histograms(values):
    n = len(values)
    win = windows(padded(values, W - 1, 0), W)
    length = np.minimum(np.arange(n) + 1, W)
    valid = ~np.isnan(win)
    valid[:W - 1] &= np.arange(W)[None, :] >= (W - 1 - np.arange(W - 1))[:, None]
    lo = np.nanmin(np.where(valid, win, np.inf), axis=1)
    hi = np.nanmax(np.where(valid, win, -np.inf), axis=1)
    r = hi - lo
    with np.errstate(invalid="ignore", divide="ignore"):
        k = np.floor((win - lo[:, None]) / (r[:, None] / BINS))
    k = np.where(np.isnan(k), BINS - 1, np.clip(k, 0, BINS - 1)).astype(np.int64)
    counts = np.bincount((np.arange(n)[:, None] * BINS + k).ravel(), weights=valid.ravel().astype(float),
                         minlength=n * BINS).reshape(n, BINS)
    h = counts / length[:, None]
    h[np.abs(r) < 1e-10] = 1.0 / BINS
    h[length <= 1] = 0.0
    return h


def normalise(p):
    total = p.sum(axis=1, keepdims=True)
    return np.where(total > 0, p / np.where(total > 0, total, 1), p)


def histogram_columns(h):
    n = len(h)
    prefix = np.vstack([np.zeros(BINS), np.cumsum(h, axis=0)])
    t = np.arange(n)
    parts = {
        "moving": (t >= W, prefix[t] - prefix[0], prefix[n] - prefix[t]),
        "adjacent": (t >= 2 * W, prefix[t - W] - prefix[np.maximum(t - 2 * W, 0)], prefix[t] - prefix[np.maximum(t - W, 0)]),
        "cumul": (t >= M, prefix[t] - prefix[0], prefix[t] - prefix[np.maximum(t - M, 0)]),
    }
    out = np.full((9, n), np.nan)
    for si, (sel, p, q) in enumerate(parts.values()):
        p, q = normalise(p[sel]), normalise(q[sel])
        mid = (p + q) * 0.5
        with np.errstate(invalid="ignore", divide="ignore"):
            js = (np.where(p > 1e-10, 0.5 * p * np.log(p / mid), 0) + np.where(q > 1e-10, 0.5 * q * np.log(q / mid), 0))
        out[si, sel] = np.abs(np.cumsum(p - q, axis=1)).sum(axis=1)
        out[3 + si, sel] = js.sum(axis=1)
        out[6 + si, sel] = np.abs(np.cumsum(p, axis=1) - np.cumsum(q, axis=1)).max(axis=1)
    return out


def numpy_way(times, prices, volumes, flags, bid, ask):
    gaps = np.abs(bid - ask).astype(float)
    buys = (flags == 66).astype(float)
    cols = [scalar_columns(s) for s in (gaps, volumes, volumes, buys)]
    cols += [histogram_columns(histograms(s)) for s in (volumes, gaps)]
    return np.vstack(cols).T




def main():
    day = make_day()
    fn = korvanta.calculate_microstructure_pattern_features_optimized
    native, result = best_of(lambda: fn(*day, window_size=W, histogram_bins=BINS, marginal_window=M), 15)
    numpy_t, table = best_of(lambda: numpy_way(*day), 5)
    assert np.allclose(result[0][:, :42], table, rtol=1e-6, atol=1e-9, equal_nan=True)
    print(f"{TRADES} trades, window {W}, {BINS} bins, marginal window {M}")
    print(f"..._optimized (all 55 columns and the summary)   {native * 1e3:9.1f} ms")
    print(f"numpy sliding windows (42 scalar and histogram)  {numpy_t * 1e3:9.1f} ms")
    print(f"ratio numpy / native: {numpy_t / native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

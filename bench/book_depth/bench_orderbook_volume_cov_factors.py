"""orderbook_volume_cov_factors on 20,000 snapshots with window 100 against the numpy
idiom (per window numpy.cov, numpy.linalg.eigvalsh for the pseudo log-determinants and
numpy.linalg.slogdet plus a Schur solve for the splits), single-threaded. The numpy
idiom is timed on the first 1,000 windows and scaled to all of them.

    python bench/book_depth/bench_orderbook_volume_cov_factors.py
"""

from single_thread import best_of, korvanta  # first: one thread before numpy loads

import numpy as np

SNAPSHOTS, WINDOW, SAMPLE = 20_000, 100, 1_000

P_SETS = [(np.arange(10), np.arange(10, 20)), (np.arange(0, 20, 2), np.arange(1, 20, 2)),
          (np.r_[0:5, 10:15], np.r_[5:10, 15:20])]
SIDE_SETS = [(np.arange(0, 10, 2), np.arange(1, 10, 2)), (np.arange(5), np.arange(5, 10))]


def pld(m):
    ev = np.linalg.eigvalsh(m)
    return np.log(ev[ev > 1e-10]).sum()


def split(m, p, q):
    s_q, ld_q = np.linalg.slogdet(m[np.ix_(q, q)])
    s_p, ld_p = np.linalg.slogdet(m[np.ix_(p, p)])
    if s_q <= 0 or s_p <= 0 or ld_q < -23 or ld_p < -23:
        return np.nan
    schur = m[np.ix_(q, q)] - m[np.ix_(p, q)].T @ np.linalg.solve(m[np.ix_(p, p)], m[np.ix_(p, q)])
    s_s, ld_s = np.linalg.slogdet(schur)
    return ld_q - ld_s if s_s > 0 and ld_s >= -23 else np.nan


def band(m):
    i, j = np.indices(m.shape)
    return np.where(abs(i - j) <= 1, m, 0.0)


def anti(m):
    out = m.copy()
    n = len(m)
    out[np.arange(n), n - 1 - np.arange(n)] = 0.0
    return out


def cross(c, blocks):
    out = c.copy()
    for b, a in blocks:
        out[b, a] = 0.0
        out[a, b] = 0.0
    return out


FIRST = [(slice(0, 5), slice(10, 15)), (slice(5, 10), slice(10, 20))]
SECOND = [(slice(0, 5), slice(15, 20)), (slice(0, 5), slice(10, 15)), (slice(5, 10), slice(15, 20))]


def numpy_windows(bid, ask, w, count):
    d = np.vstack([np.zeros((1, 20)), np.diff(np.hstack([bid, ask]), axis=0)])
    out = np.full((count, 23), np.nan)
    for k in range(count):
        c = np.cov(d[k:k + w], rowvar=False)
        p = pld(c)
        row = [split(c, *s) for s in P_SETS]
        row += [pld(cross(c, FIRST)) - p, pld(cross(c, SECOND)) - p, pld(band(c)) - p, pld(anti(c)) - p]
        for side in (c[:10, :10], c[10:, 10:]):
            ps = pld(side)
            row += [split(side, *s) for s in SIDE_SETS] + [pld(band(side)) - ps, pld(anti(side)) - ps]
        for col in (7, 8, 9, 10):
            row += [row[col] - row[col + 4], abs(row[col] - row[col + 4])]
        out[k] = row
    return out


def main():
    rng = np.random.default_rng(0)
    bid = rng.integers(100, 5000, (SNAPSHOTS, 10)).astype(float)
    ask = rng.integers(100, 5000, (SNAPSHOTS, 10)).astype(float)
    windows = SNAPSHOTS - WINDOW + 1
    native, (_, values) = best_of(lambda: korvanta.orderbook_volume_cov_factors(bid, ask, WINDOW), 3)
    sample, ref = best_of(lambda: numpy_windows(bid, ask, WINDOW, SAMPLE), 1)
    np.testing.assert_allclose(values[:SAMPLE], ref, rtol=1e-6, equal_nan=True)
    scaled = sample * windows / SAMPLE
    print(f"orderbook_volume_cov_factors  {SNAPSHOTS} snapshots, window {WINDOW}: {native * 1e3:.1f} ms")
    print(f"numpy idiom (per window)      {windows} windows (scaled from {SAMPLE}): {scaled * 1e3:.1f} ms")
    print(f"ratio {scaled / native:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()

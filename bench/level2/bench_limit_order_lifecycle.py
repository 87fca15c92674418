"""reconstruct_limit_order_lifecycle on a synthetic day against a numpy way
(one vectorised scan per snapshot, side and level)."""

import time

import numpy as np
import scipy.stats

import korvanta

BUY, SELL = 66, 83


def synthetic_day(n_trades=30000, n_snaps=2400, seed=0):
    rng = np.random.default_rng(seed)
    times = np.sort(rng.uniform(0, 14400, n_trades))
    ticks_walk = np.cumsum(rng.integers(-1, 2, n_trades))
    price = np.round(10.0 + 0.01 * ticks_walk, 2)
    flags = rng.choice([BUY, SELL], n_trades)
    orders = np.arange(n_trades) + 1000
    ask = np.where(flags == BUY, orders - rng.integers(0, 500, n_trades), orders)
    bid = np.where(flags == SELL, orders - rng.integers(0, 500, n_trades), orders)
    ticks = np.column_stack([times, price, rng.integers(1, 50, n_trades) * 100.0, np.zeros(n_trades),
                             flags, ask, bid]).astype(float)
    snap_times = np.linspace(0, 14400, n_snaps)
    last = price[np.clip(np.searchsorted(times, snap_times) - 1, 0, n_trades - 1)]
    snaps = np.zeros((n_snaps, 41))
    snaps[:, 0] = snap_times
    for level in range(1, 11):
        snaps[:, level] = np.round(last - 0.01 * level, 2)
        snaps[:, 20 + level] = np.round(last + 0.01 * (level - 1), 2)
    return ticks, snaps


def pearson(a, b):
    if np.all(a == a[0]) or np.all(b == b[0]):
        return np.nan
    return np.corrcoef(a, b)[0, 1]


def numpy_lifecycle(ticks, snaps):
    t, price, vol, flag = ticks[:, 0], ticks[:, 1], ticks[:, 2], ticks[:, 4].astype(np.int64)
    ask, bid = ticks[:, 5].astype(np.int64), ticks[:, 6].astype(np.int64)
    starts = np.searchsorted(t, snaps[:, 0], side="left")
    ends = np.searchsorted(t, snaps[:, 0], side="right")
    max_bid = np.maximum.accumulate(np.concatenate([[0], bid]))
    max_ask = np.maximum.accumulate(np.concatenate([[0], ask]))
    out = np.full((20 * len(snaps), 15), np.nan)
    r = 0
    for k, snap in enumerate(snaps):
        s = starts[k]
        for side in (0, 1):
            m = (max_ask if side else max_bid)[ends[k]]
            orders = ask if side else bid
            for level in range(1, 11):
                p = snap[20 + level] if side else snap[level]
                seg = price[s:]
                crossed = seg > p if side else seg < p
                stop = int(np.argmax(crossed)) if crossed.any() else len(seg)
                sl = slice(s, s + stop)
                mask = (price[sl] == p) & (flag[sl] == (BUY if side else SELL)) & (orders[sl] <= m)
                v, ids = vol[sl][mask], orders[sl][mask].astype(float)
                out[r, :3] = snap[0], side, level
                out[r, 3], out[r, 9] = v.sum(), len(v)
                if len(v):
                    d = m - ids
                    pos = np.arange(1, len(v) + 1)
                    out[r, 4] = v.mean()
                    if len(v) >= 2:
                        out[r, 5], out[r, 8], out[r, 12] = v.std(), pearson(v, pos), d.std()
                        out[r, 14] = pearson(ids, pos)
                    if len(v) >= 3:
                        out[r, 6] = scipy.stats.skew(v) if v.std() else np.nan
                        out[r, 7] = pearson(v[:-1], v[1:])
                        out[r, 13] = scipy.stats.skew(d) if d.std() else np.nan
                    out[r, 10] = d.max() - d.min()
                    out[r, 11] = d.mean()
                r += 1
    return out


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ticks, snaps = synthetic_day()
    native_s, native = best_of(lambda: korvanta.reconstruct_limit_order_lifecycle(ticks, snaps), 5)
    numpy_s, reference = best_of(lambda: numpy_lifecycle(ticks, snaps), 1)
    np.testing.assert_allclose(native[:, [3, 9]], reference[:, [3, 9]])
    print(f"reconstruct_limit_order_lifecycle: {len(ticks)} trades, {len(snaps)} snapshots")
    print(f"  korvanta {native_s * 1e3:9.1f} ms")
    print(f"  numpy    {numpy_s * 1e3:9.1f} ms   ratio numpy/korvanta = {numpy_s / native_s:.1f}x")


if __name__ == "__main__":
    main()

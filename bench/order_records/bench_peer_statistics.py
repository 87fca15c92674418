"""Same-volume peer statistics and order contamination against the pandas
way a researcher would write them, on one 100,000-trade stock-day.

- calculate_trade_price_statistics_by_volume_v3 (defaults: min_count 10,
  "same") against groupby on volume, per side a broadcast |dt| matrix,
  numpy.argsort and cumulative sums at the ten levels (goal: at least 10x,
  single-threaded);
- order_contamination against pandas.merge_asof(direction="nearest",
  tolerance=...) of the non-large onto the large trades (goal: at least 1x);
- order_contamination_parallel on the same day, time-ordered (a binary
  search per trade, as the single-threaded form) and shuffled (the walk over
  the large-trade list), best of five runs each.

    python bench/order_records/bench_peer_statistics.py
"""

import math
import os
import sys
import time
from pathlib import Path

# Single-threaded on both sides: no BLAS threads spinning beside the baseline.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
import korvanta  # noqa: E402

TRADES = 100_000
SESSION_NS = 4 * 3600 * 10**9
LEVELS = np.array([0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5])
ROW_CHUNK = 512  # rows of the |dt| matrix at a time, to bound its memory


def stock_day(seed=7):
    """Round lots (most often 100 to 1000 shares) and a spread of other
    volumes, sorted by volume then time so that every volume is one run."""
    rng = np.random.default_rng(seed)
    lots = np.array([100, 200, 300, 400, 500, 600, 800, 1000, 1500, 2000, 3000, 5000, 10000], float)
    weights = 1.0 / np.arange(1, len(lots) + 1)
    round_lot = rng.choice(lots, TRADES, p=weights / weights.sum())
    other = rng.integers(1, 400, TRADES) * 100.0 + rng.integers(0, 100, TRADES)
    volume = np.where(rng.random(TRADES) < 0.7, round_lot, other)
    exchtime = np.sort(rng.choice(SESSION_NS, TRADES, replace=False)).astype(np.int64)
    price = np.round(10 + np.cumsum(rng.normal(0, 0.002, TRADES)), 2)
    flag = rng.choice([66, 83, 32], TRADES, p=[0.48, 0.48, 0.04]).astype(np.int32)
    order = np.lexsort((exchtime, volume))
    return volume[order], exchtime[order], price[order], flag[order]


# ---- the pandas way -------------------------------------------------------------------


def side_statistics(rows_t, rows_self, list_t, list_p, min_count, means, stds, out_rows):
    """Statistics of the measured rows against one side list."""
    size = len(list_t)
    if size <= min_count:
        return
    for start in range(0, len(rows_t), ROW_CHUNK):
        t = rows_t[start:start + ROW_CHUNK]
        selfpos = rows_self[start:start + ROW_CHUNK]
        dt = np.abs(t[:, None] - list_t[None, :])
        has_self = selfpos >= 0
        dt[np.nonzero(has_self)[0], selfpos[has_self]] = np.inf
        n = size - has_self.astype(int)
        deepest = int(np.ceil(0.5 * n.max()))
        nearest = np.argsort(dt, axis=1, kind="quicksort")[:, :deepest]
        prices = list_p[nearest]
        cs, cs2 = np.cumsum(prices, axis=1), np.cumsum(prices * prices, axis=1)
        k = np.minimum(n[:, None], np.maximum(1, np.ceil(LEVELS[None, :] * n[:, None]))).astype(int)
        keep = (k >= min_count) & (n[:, None] >= min_count)
        r = np.arange(len(t))[:, None]
        mean = cs[r, k - 1] / k
        var = cs2[r, k - 1] / k - mean * mean
        rows = out_rows[start:start + ROW_CHUNK]
        means[rows] = np.where(keep, mean, np.nan)
        stds[rows] = np.where(keep, np.sqrt(np.maximum(var, 0.0)), np.nan)


def pandas_v3(volume, exchtime, price, flag, min_count=10):
    df = pd.DataFrame({"volume": volume, "t": exchtime * 1e-9, "price": price, "flag": flag})
    n = len(df)
    means, stds = np.full((n, 10), np.nan), np.full((n, 10), np.nan)
    for _, g in df.groupby("volume", sort=False):
        if len(g) < min_count:
            continue
        idx = g.index.to_numpy()
        t, p, f = g.t.to_numpy(), g.price.to_numpy(), g.flag.to_numpy()
        for on_list, measured in ((f == 66, f == 66), (f == 83, f != 66)):
            list_pos = np.nonzero(on_list)[0]
            order = np.argsort(t[list_pos], kind="stable")
            list_pos = list_pos[order]
            where_on_list = np.full(len(g), -1)
            where_on_list[list_pos] = np.arange(len(list_pos))
            rows = np.nonzero(measured)[0]
            side_statistics(t[rows], where_on_list[rows], t[list_pos], p[list_pos], min_count, means, stds,
                            idx[rows])
    return means, stds


def contamination_day(seed=11):
    rng = np.random.default_rng(seed)
    exchtime = np.sort(rng.integers(0, SESSION_NS, TRADES)).astype(np.int64)
    order = rng.integers(1, 30_000, TRADES).astype(np.int64)
    volume = (rng.integers(1, 50, TRADES) * 100).astype(np.int64)
    return exchtime, order, volume


def pandas_contamination(exchtime, order, volume, top_percentile=10.0, window_ns=10**9):
    df = pd.DataFrame({"t": exchtime, "order": order, "volume": volume})
    totals = df.groupby("order").volume.sum()
    k = min(max(math.ceil(len(totals) * top_percentile / 100), 1), len(totals))
    threshold = totals.nlargest(k).iloc[-1]
    large = df.order.map(totals) >= threshold
    small = df[~large].reset_index()
    big = df[large][["t", "order"]].rename(columns={"order": "large_order"})
    merged = pd.merge_asof(small, big, on="t", direction="nearest", tolerance=window_ns)
    out = df.order.to_numpy().copy()
    hit = merged.large_order.notna().to_numpy()
    out[merged["index"].to_numpy()[hit]] = merged.large_order.to_numpy()[hit].astype(np.int64)
    return out


def timed(fn, *args, repeat=1):
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    day = stock_day()
    native_s, (means, stds, _) = timed(korvanta.calculate_trade_price_statistics_by_volume_v3, *day, repeat=3)
    pandas_s, (want_means, want_stds) = timed(pandas_v3, *day)
    np.testing.assert_allclose(means, want_means, rtol=1e-9)
    np.testing.assert_allclose(stds, want_stds, atol=1e-6)
    print(f"peer price statistics v3, {TRADES:,} trades: korvanta {native_s:.3f} s, pandas {pandas_s:.3f} s, "
          f"ratio {pandas_s / native_s:.1f}x (goal >= 10x)")

    cday = contamination_day()
    native_s, got = timed(korvanta.order_contamination, *cday, repeat=5)
    pandas_s, want = timed(pandas_contamination, *cday, repeat=5)
    agree = float(np.mean(got == want))
    print(f"order contamination, {TRADES:,} trades: korvanta {native_s:.4f} s, pandas merge_asof {pandas_s:.4f} s, "
          f"ratio {pandas_s / native_s:.1f}x (goal >= 1x); {agree:.2%} of the results agree "
          "(merge_asof breaks ties between equally near large trades its own way)")

    parallel_s, parallel = timed(korvanta.order_contamination_parallel, *cday, repeat=5)
    np.testing.assert_array_equal(parallel, got)
    shuffle = np.random.default_rng(3).permutation(TRADES)
    shuffled_s, _ = timed(korvanta.order_contamination_parallel, *(a[shuffle] for a in cday), repeat=5)
    print(f"order contamination parallel, {TRADES:,} trades: time-ordered {parallel_s:.4f} s "
          f"(single-threaded {native_s:.4f} s), shuffled {shuffled_s:.4f} s")


if __name__ == "__main__":
    main()

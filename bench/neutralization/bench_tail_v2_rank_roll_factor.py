"""tail_v2_rank_roll_factor_f32 (list form) and tail_v3_rank_roll_block_f32
(3-D form) on 2,000 dates x 5,000 stocks, windows [5, 10, 20, 60], against
pandas rank(axis=1) + rolling(w, min_periods=max(1, w // 2)) mean/max/min/std.
bottleneck's move_* is a second peer when it is importable (install it in the
benchmark's own environment; it is not a project dependency)."""

import time

import numpy as np
import pandas as pd

import korvanta

WINDOWS = [5, 10, 20, 60]


def block(T=2000, S=5000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((T, S)).astype(np.float32)
    x[rng.random((T, S)) < 0.05] = np.nan
    return x


def pandas_way(data):
    ranks = pd.DataFrame(data).rank(axis=1)
    out = [ranks]
    for w in WINDOWS:
        roll = ranks.rolling(w, min_periods=max(1, w // 2))
        out += [roll.mean(), roll.max(), roll.min(), roll.std()]
    return out


def bottleneck_way(data, bn):
    ranks = pd.DataFrame(data).rank(axis=1).to_numpy()
    out = [ranks]
    for w in WINDOWS:
        m = max(1, w // 2)
        out += [bn.move_mean(ranks, w, m, axis=0), bn.move_max(ranks, w, m, axis=0),
                bn.move_min(ranks, w, m, axis=0), bn.move_std(ranks, w, m, axis=0, ddof=1)]
    return out


def best_of(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    data = block()
    list_s, listed = best_of(lambda: korvanta.tail_v2_rank_roll_factor_f32(data, WINDOWS), 3)
    del listed
    block_s, _ = best_of(lambda: korvanta.tail_v3_rank_roll_block_f32(data, WINDOWS), 3)
    pandas_s, ref = best_of(lambda: pandas_way(data), 1)
    got = korvanta.tail_v2_rank_roll_factor_f32(data, WINDOWS)
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r.to_numpy(), rtol=1e-4, atol=1e-3)
    del got, ref
    print(f"rank-roll: {data.shape[0]} dates x {data.shape[1]} stocks, windows {WINDOWS}")
    print(f"  korvanta list form (tail_v2_rank_roll_factor_f32) {list_s * 1e3:9.1f} ms")
    print(f"  korvanta 3-D form  (tail_v3_rank_roll_block_f32)  {block_s * 1e3:9.1f} ms")
    print(f"  pandas rank + rolling                             {pandas_s * 1e3:9.1f} ms"
          f"   ratio pandas/list = {pandas_s / list_s:.1f}x, pandas/3-D = {pandas_s / block_s:.1f}x")
    try:
        import bottleneck as bn
    except ImportError:
        print("  bottleneck not installed: second peer skipped")
        return
    bn_s, _ = best_of(lambda: bottleneck_way(data, bn), 1)
    print(f"  pandas rank + bottleneck move_*                   {bn_s * 1e3:9.1f} ms"
          f"   ratio bottleneck/list = {bn_s / list_s:.1f}x")


if __name__ == "__main__":
    main()

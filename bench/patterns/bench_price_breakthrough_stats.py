"""Non-breakthrough minute statistics: compute_non_breakthrough_stats against
the pandas way (groupby over minutes, a function computing the 25 columns of
each minute against the previous one), on 100,000 trades, single-threaded.

    KORVANTA_BUILD_DIR=build/py python bench/patterns/bench_price_breakthrough_stats.py
"""

from single_thread import best_of, korvanta  # first: one thread before numpy loads

import numpy as np
import pandas as pd

TRADES = 100_000
MINUTE = 60 * 10**9
SEC = 10**9


def make_day(seed=0):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 240 * MINUTE, TRADES)).astype(np.int64) + 1_700_000_000 * SEC
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0, 0.01], TRADES)), 2)
    v = rng.integers(1, 50, TRADES) * 100.0
    f = rng.choice([66, 83], TRADES).astype(np.int64)
    return t, v, p, f


def corr_with_order(y):
    x = np.arange(1, len(y) + 1, dtype=float)
    dx, dy = x - x.mean(), y - y.mean()
    product = (dx * dx).sum() * (dy * dy).sum()
    return np.nan if product == 0 else (dx * dy).sum() / np.sqrt(product)


def minute_row(cur, prev):
    row = np.full(24, np.nan)
    nb = cur[cur.price.isin(prev.price.unique())]
    k = len(nb)
    if k == 0:
        return row
    vc, vp, vnb = cur.volume.sum(), prev.volume.sum(), nb.volume.sum()
    sec = (nb.t.to_numpy() % MINUTE // SEC).astype(float)
    buys = (nb.flag == 66).to_numpy()
    row[:9] = [vnb, vnb / vc, vnb / vp, k, k / len(cur), k / len(prev), sec[-1], sec[0], sec[-1] - sec[0]]
    if k >= 2:
        inside = cur[(cur.t >= nb.t.iloc[0]) & (cur.t <= nb.t.iloc[-1])]
        row[9:13] = [inside.volume.sum(), inside.volume.sum() / vc, len(inside), len(inside) / len(cur)]
        row[18] = corr_with_order(nb.volume.to_numpy())
        row[19] = corr_with_order(buys.astype(float))
        row[21] = sec.std(ddof=1)
        if sec.var(ddof=1) > 0:
            z = (sec - sec.mean()) / sec.std(ddof=1)
            row[22] = (z ** 3).mean() if k >= 3 else np.nan
            row[23] = (z ** 4).mean() - 3 if k >= 4 else np.nan
    else:
        row[9:13] = [vnb, row[1], 1, row[4]]
    vb = nb.volume.to_numpy()[buys].sum()
    row[13:18] = [buys.sum(), buys.sum() / k, vb, vb / vnb, (sec[-1] - sec[0]) / k]
    row[20] = sec.mean()
    return row


def pandas_way(t, v, p, f):
    df = pd.DataFrame({"t": t, "volume": v, "price": p, "flag": f})
    df["minute"] = t // MINUTE * MINUTE
    groups = [g for _, g in df.groupby("minute", sort=True)]
    rows = [np.full(24, np.nan)] + [minute_row(groups[i], groups[i - 1]) for i in range(1, len(groups))]
    return np.column_stack([np.array(rows), [float(g.minute.iloc[0]) for g in groups]])




def main():
    day = make_day()
    native, (matrix, _) = best_of(lambda: korvanta.compute_non_breakthrough_stats(*day), 5)
    pandas, table = best_of(lambda: pandas_way(*day), 2)
    assert np.allclose(matrix, table, rtol=1e-9, equal_nan=True)
    print(f"{TRADES} trades, {len(matrix)} minutes")
    print(f"compute_non_breakthrough_stats     {native * 1e3:9.1f} ms")
    print(f"pandas groupby + per-minute rows   {pandas * 1e3:9.1f} ms")
    print(f"ratio pandas / native: {pandas / native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

"""Non-breakthrough minute statistics against a pandas reference."""
import numpy as np
import pandas as pd
import pytest

import korvanta

MINUTE = 60 * 10**9
SEC = 10**9


def pearson_with_order(y):
    x = np.arange(1, len(y) + 1, dtype=float)
    dx, dy = x - x.mean(), np.asarray(y, float) - np.mean(y)
    product = (dx * dx).sum() * (dy * dy).sum()
    return np.nan if product == 0 else (dx * dy).sum() / np.sqrt(product)


def minute_row(cur, prev):
    row = [np.nan] * 24
    nb = cur[cur.price.isin(set(prev.price))]
    k = len(nb)
    if k == 0:
        return row
    vc, vp, vnb = cur.volume.sum(), prev.volume.sum(), nb.volume.sum()
    sec = (nb.t % MINUTE // SEC).astype(float).to_numpy()
    buys = nb.flag == 66
    row[:9] = [vnb, vnb / vc if vc > 0 else np.nan, vnb / vp if vp > 0 else np.nan, k, k / len(cur), k / len(prev),
               sec[-1], sec[0], sec[-1] - sec[0]]
    if k >= 2:
        inside = cur[(cur.t >= nb.t.iloc[0]) & (cur.t <= nb.t.iloc[-1])]
        row[9:13] = [inside.volume.sum(), inside.volume.sum() / vc if vc > 0 else np.nan, len(inside),
                     len(inside) / len(cur)]
    else:
        row[9:13] = [vnb, row[1], 1, row[4]]
    vb = nb.volume[buys].sum()
    row[13:18] = [buys.sum(), buys.sum() / k, vb, vb / vnb if vnb > 0 else np.nan, (sec[-1] - sec[0]) / k]
    if k >= 2:
        row[18] = pearson_with_order(nb.volume.to_numpy())
        row[19] = pearson_with_order(buys.astype(float).to_numpy())
        row[21] = sec.std(ddof=1)
    row[20] = sec.mean()
    if k >= 2 and sec.var(ddof=1) > 0:
        z = (sec - sec.mean()) / sec.std(ddof=1)
        if k >= 3:
            row[22] = (z ** 3).mean()
        if k >= 4:
            row[23] = (z ** 4).mean() - 3
    return row


def reference(t, v, p, f):
    df = pd.DataFrame({"t": t, "volume": v, "price": p, "flag": f})
    df["minute"] = t // MINUTE * MINUTE
    groups = [g for _, g in df.groupby("minute", sort=True)]
    rows = []
    for i, g in enumerate(groups):
        row = [np.nan] * 24 if i == 0 else minute_row(g, groups[i - 1])
        rows.append(row + [float(g.minute.iloc[0])])
    return np.array(rows)


def make_day(n, seed):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 30 * MINUTE, n)).astype(np.int64) + 1_700_000_000 * SEC
    t[5:9] = t[5]  # equal stamps
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], n)), 2)
    v = rng.integers(1, 30, n) * 100.0 + rng.choice([0, 0.5], n)
    f = rng.choice([66, 83, 32], n).astype(np.int64)
    return t, v, p, f


@pytest.mark.parametrize("seed,n", [(0, 400), (1, 60), (2, 2000)])
def test_agrees_with_pandas(seed, n):
    t, v, p, f = make_day(n, seed)
    matrix, names = korvanta.compute_non_breakthrough_stats(t, v, p, f)
    want = reference(t, v, p, f)
    assert matrix.shape == want.shape and len(names) == 25 and names[-1] == "分钟时间标记"
    np.testing.assert_allclose(matrix, want, rtol=1e-9, atol=1e-12)


def test_single_trade_minutes_gaps_and_unsorted_input():
    base = 1_700_000_040 * SEC
    t = np.array([base, base + 2 * SEC, base + MINUTE + 5 * SEC, base + MINUTE + 5 * SEC,
                  base + 10 * MINUTE + 7 * SEC, base + 11 * MINUTE], dtype=np.int64)
    p = np.array([10.0, 10.01, 10.01, 10.02, 10.02, 10.000000000000002])
    v = np.array([100.0, 200.0, 300.0, 400.0, 500.0, 600.0])
    f = np.array([66, 83, 66, 83, 66, 66], dtype=np.int64)
    matrix, _ = korvanta.compute_non_breakthrough_stats(t, v, p, f)
    assert matrix.shape == (4, 25)
    assert np.isnan(matrix[0, :24]).all()
    one = matrix[1]  # exactly one NB trade; its twin stamp is not counted in columns 10 and 12
    assert one[3] == 1 and one[6] == one[7] == 5 and one[8] == one[17] == 0
    assert one[9] == one[0] == 300 and one[11] == 1 and one[10] == one[1] and one[12] == one[4]
    assert np.isnan(one[[18, 19, 21, 22, 23]]).all()
    assert matrix[2, 3] == 1  # compared with the last minute that had trades, nine minutes back
    assert np.isnan(matrix[3, :24]).all()  # 10.000000000000002 is not 10.0 nor 10.02
    order = np.array([1, 0, 3, 2, 5, 4])
    shuffled = korvanta.compute_non_breakthrough_stats(t[order], v[order], p[order], f[order])[0]
    np.testing.assert_array_equal(shuffled[:, 24], matrix[:, 24])
    np.testing.assert_allclose(shuffled, reference(t[order], v[order], p[order], f[order]), rtol=1e-12)


def test_validation():
    t, v, p, f = make_day(20, 3)
    for args in ((t[:0], v[:0], p[:0], f[:0]), (t, v[:-1], p, f), (t, v, p, f[:-1])):
        with pytest.raises(ValueError, match="输入数组长度不一致或为空"):
            korvanta.compute_non_breakthrough_stats(*args)
    with pytest.raises(TypeError, match="flag"):
        korvanta.compute_non_breakthrough_stats(t, v, p, f.astype(np.int32))
    with pytest.raises(TypeError, match="not contiguous"):
        korvanta.compute_non_breakthrough_stats(t, np.repeat(v, 2)[::2], p, f)

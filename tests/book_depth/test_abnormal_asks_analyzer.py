"""analyze_asks against a plain-Python reference of the segment tracking and features."""

import math

import numpy as np
import pytest

import korvanta

EPS = 2.220446049250313e-16


# ---- reference ---------------------------------------------------------------------------

def ref_segments(t, lvl, p, v, pct, min_duration):
    n = len(t)
    if n == 0:
        return []
    sv = sorted(v)
    idx = n * pct
    idx = 0 if not idx > 0 else min(int(idx), n - 1)
    thr = sv[idx]
    groups = {}
    for i in range(n):
        groups.setdefault(int(t[i]), []).append(i)
    open_, done = {}, []

    def close_all():
        for s in sorted(open_.values(), key=lambda s: s["start"]):
            if s["dur"] >= min_duration:
                done.append(s)
        open_.clear()

    for key in sorted(groups):
        best, cand = 0.0, None
        for i in groups[key]:
            if v[i] > best and 3 <= lvl[i] <= 9 and v[i] >= thr:
                best, cand = v[i], i
        if cand is None:
            close_all()
            continue
        new = dict(start=cand, price=p[cand], t0=t[cand], t1=t[cand], dur=1, level=lvl[cand])
        k = "%.6f" % p[cand]
        s = open_.get(k)
        if s is None:
            open_[k] = new
        elif abs(lvl[cand] - s["level"]) < 2 and abs(p[cand] - s["price"]) < EPS:
            s["t1"], s["dur"] = t[cand], s["dur"] + 1
        else:
            if s["dur"] >= min_duration:
                done.append(s)
            open_[k] = new
    close_all()
    return done


def ref_series(t, lvl, p, v, t0, t1):
    recs = {}
    for i in range(len(t)):
        if t0 <= t[i] <= t1:
            r = recs.setdefault(int(t[i]), {"time": t[i], "v": [0.0] * 10, "p": [0.0] * 10})
            if 1 <= lvl[i] <= 10:
                r["v"][lvl[i] - 1], r["p"][lvl[i] - 1] = v[i], p[i]
    return sorted(recs.values(), key=lambda r: r["time"])


def mean(xs):
    return sum(xs) / len(xs) if xs else 0.0


def pearson(a, b):
    ma, mb = mean(a), mean(b)
    d = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))
    return 0.0 if d < EPS else sum((x - ma) * (y - mb) for x, y in zip(a, b)) / d


def cv(xs):
    m = mean(xs)
    if abs(m) <= EPS:
        return 0.0
    return math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1)) / m


def ref_features(x, dur, t0, t1, ser):
    m = len(ser)
    V = [r["v"] for r in ser]
    f = [0.0] * 24
    f[7], f[8] = (t1 - t0) / 1e9, float(dur)
    if m == 0:
        return f
    vol = lambda s, lv: V[s][lv - 1]  # noqa: E731
    tot = [sum(r) for r in V]
    f[9] = mean([vol(s, x) / tot[s] for s in range(m) if tot[s] > 0])
    f[10] = mean(tot)
    sds, sk, ku = [], [], []
    for r in V:
        mu = sum(r) / 10
        sd = math.sqrt(sum((a - mu) ** 2 for a in r) / 9)
        sds.append(sd)
        z = [(a - mu) / sd for a in r] if sd >= EPS else None
        sk.append(0.0 if z is None else sum(q ** 3 for q in z) / 10 * math.sqrt(90) / 8)
        ku.append(0.0 if z is None else (sum(q ** 4 for q in z) / 10 * 11 - 27) * 9 / 56)
    f[14], f[15], f[16] = mean(sds), mean(sk), mean(ku)
    f[18] = mean([cv(r[:x]) for r in V])
    f[19] = mean([cv(r[x - 1:]) for r in V])
    if m < 2:
        return f
    dm = lambda lv: mean([vol(s, lv) - vol(s - 1, lv) for s in range(1, m)])  # noqa: E731
    f[0], f[1], f[2] = dm(x), dm(x - 1), dm(x + 1)
    f[3] = mean([dm(lv) for lv in range(1, x)])
    f[4] = mean([dm(lv) for lv in range(x + 1, 11)])
    f[5] = mean([sum(vol(s, lv) - vol(s - 1, lv) for lv in range(1, x)) for s in range(1, m)])
    f[6] = mean([sum(vol(s, lv) - vol(s - 1, lv) for lv in range(x + 1, 11)) for s in range(1, m)])
    f[11] = mean([pearson(r, list(range(1, 11))) for r in V])
    f[12] = mean([pearson(r[:x], list(range(1, x + 1))) for r in V])
    f[13] = mean([pearson(r[x - 1:], list(range(x, 11))) for r in V])
    f[17] = mean([pearson([V[s][lv] for s in range(m - 1)], [V[s][lv] for s in range(1, m)]) for lv in range(10)])
    p0, p1 = ser[0]["p"][x - 1], ser[-1]["p"][x - 1]
    f[20] = 0.0 if abs(p0) <= EPS else (p1 - p0) / p0
    f[21], f[22], f[23] = (cv([r[lv - 1] for r in V]) for lv in (x, x - 1, x + 1))
    return f


def ref_ratio(x, ser):
    m = len(ser)
    if m < 2:
        return [0.0] * 14
    V = [r["v"] for r in ser]
    d = lambda s, lv: V[s][lv - 1] - V[s - 1][lv - 1]  # noqa: E731
    dm = lambda lv: mean([d(s, lv) for s in range(1, m)])  # noqa: E731
    mt = mean([sum(r) for r in V])
    mb = mean([sum(r[:x - 1]) for r in V])
    ma = mean([sum(r[x:]) for r in V])
    div = lambda a, b: 0.0 if abs(b) <= EPS else a / b  # noqa: E731

    def rate(lv):
        return mean([d(s, lv) / V[s - 1][lv - 1] for s in range(1, m) if abs(V[s - 1][lv - 1]) > EPS])

    def range_rate(lo, hi):
        out = []
        for s in range(1, m):
            before = sum(V[s - 1][lv - 1] for lv in range(lo, hi + 1))
            if abs(before) > EPS:
                out.append(sum(d(s, lv) for lv in range(lo, hi + 1)) / before)
        return mean(out)

    low, high = range(1, x), range(x + 1, 11)
    return [div(dm(x), mt), div(dm(x - 1), mt), div(dm(x + 1), mt),
            div(mean([dm(lv) for lv in low]), mb), div(mean([dm(lv) for lv in high]), ma),
            div(mean([sum(d(s, lv) for lv in low) for s in range(1, m)]), mb),
            div(mean([sum(d(s, lv) for lv in high) for s in range(1, m)]), ma),
            rate(x), rate(x - 1), rate(x + 1), mean([rate(lv) for lv in low]), mean([rate(lv) for lv in high]),
            range_rate(1, x - 1), range_rate(x + 1, 10)]


def reference(t, lvl, p, v, pct=0.9, min_duration=1, ratio=False):
    rows = []
    for s in ref_segments(t, lvl, p, v, pct, min_duration):
        ser = ref_series(t, lvl, p, v, s["t0"], s["t1"])
        rows.append(ref_ratio(s["level"], ser) if ratio else ref_features(s["level"], s["dur"], s["t0"], s["t1"], ser))
    return np.array(rows).reshape(-1, 14 if ratio else 24)


def call(t, lvl, p, v, **kw):
    return korvanta.analyze_asks(np.asarray(t, float), np.asarray(lvl, np.int32), np.asarray(p, float),
                                 np.asarray(v, float), **kw)


def random_day(seed, snapshots=40):
    """A shuffled long-form ask book whose large orders sit at a few prices, some levels missing."""
    rng = np.random.default_rng(seed)
    t, lvl, p, v = [], [], [], []
    for s in range(snapshots):
        stamp = 1.7e18 + s * 3e9 + rng.integers(0, 1000)
        base = 10.0 + 0.01 * rng.integers(0, 3)
        for level in range(1, 11):
            if rng.random() < 0.08:
                continue
            t.append(stamp)
            lvl.append(level)
            p.append(round(base + 0.01 * level, 2))
            v.append(float(rng.integers(0, 8) * 100 if rng.random() < 0.85 else rng.integers(20, 40) * 100))
    order = rng.permutation(len(t))
    return [np.asarray(a)[order] for a in (t, lvl, p, v)]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("kw", [{}, {"ratio_mode": True}, {"volume_percentile": 0.7, "min_duration": 2},
                                {"volume_percentile": 0.8, "min_duration": 0, "ratio_mode": True}])
def test_matches_python_reference(seed, kw):
    t, lvl, p, v = random_day(seed)
    values, names = call(t, lvl, p, v, **kw)
    expected = reference(t.tolist(), lvl.tolist(), p.tolist(), v.tolist(), kw.get("volume_percentile", 0.9),
                         kw.get("min_duration", 1), kw.get("ratio_mode", False))
    assert len(names) == values.shape[1]
    assert values.shape == expected.shape
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12)


def test_random_days_keep_segments():
    # The random days above are not vacuous: they keep several multi-snapshot segments.
    t, lvl, p, v = random_day(0)
    values, _ = call(t, lvl, p, v, volume_percentile=0.7, min_duration=2)
    assert values.shape[0] >= 2


def snap(stamp, vols, prices=None, *, level_numbers=range(1, 11)):
    prices = prices or [10.0 + 0.01 * k for k in range(10)]
    return [(stamp, lv, prices[lv - 1], vols[lv - 1]) for lv in level_numbers]


def run(snaps, **kw):
    rows = [r for s in snaps for r in s]
    t, lvl, p, v = zip(*rows)
    return call(t, lvl, p, v, **kw), reference(list(t), list(lvl), list(p), list(v),
                                               kw.get("volume_percentile", 0.9), kw.get("min_duration", 1),
                                               kw.get("ratio_mode", False))


def book(big_level=None, big=5000.0, base=100.0):
    vols = [base] * 10
    if big_level:
        vols[big_level - 1] = big
    return vols


def test_names_and_empty_input():
    for ratio, cols in ((False, 24), (True, 14)):
        values, names = call([], [], [], [], ratio_mode=ratio)
        assert values.shape == (0, cols) and len(names) == cols
    assert korvanta.analyze_asks(np.zeros(0), np.zeros(0, np.int32), np.zeros(0), np.zeros(0))[1][0] == "x档volume变化量均值"
    assert call([], [], [], [], ratio_mode=True)[1][-1] == "x+1到10档各档位变化率总和的多期均值"


def test_level_one_away_extends_two_away_reopens():
    prices = [10.0 + 0.01 * k for k in range(10)]
    shifted = [10.0 + 0.01 * (k - 1) for k in range(10)]  # the price of level 5 now sits at level 6
    (values, _), expected = run([snap(1e9, book(5), prices), snap(2e9, book(6), shifted),
                                 snap(3e9, book(8, base=100.0), [10.0 + 0.01 * (k - 3) for k in range(10)])],
                                volume_percentile=0.99)
    # One segment extended once (level 5 -> 6), then closed by the level-8 candidate at the same price.
    assert values.shape[0] == 2
    assert values[0, 8] == 2.0 and values[1, 8] == 1.0
    np.testing.assert_allclose(values, expected)


def test_price_key_shared_but_prices_differ():
    a = [10.0 + 0.01 * k for k in range(10)]
    b = list(a)
    b[4] = a[4] + 1e-7  # same six-decimal key, a different price
    (values, _), expected = run([snap(1e9, book(5), a), snap(2e9, book(5), b)], volume_percentile=0.99)
    assert values[:, 8].tolist() == [1.0, 1.0]
    np.testing.assert_allclose(values, expected)


def test_equal_largest_volumes_earliest_row_wins():
    vols = book(4)
    vols[6] = 5000.0
    rows = snap(1e9, vols)
    rows = [rows[6]] + rows[:6] + rows[7:]  # level 7 comes first in input order
    t, lvl, p, v = zip(*rows)
    values, _ = call(t, lvl, p, v, volume_percentile=0.99)
    assert values.shape[0] == 1
    # Level 7 is the abnormal level: its share of the total is column 9.
    assert values[0, 9] == pytest.approx(5000.0 / sum(vols))


def test_candidates_at_levels_one_two_and_ten_close_segments():
    (values, _), expected = run([snap(1e9, book(5)), snap(2e9, book(5)), snap(3e9, book(10)),
                                 snap(4e9, book(5))], volume_percentile=0.99)
    assert values[:, 8].tolist() == [2.0, 1.0]
    np.testing.assert_allclose(values, expected)


def test_other_price_keeps_first_segment_open():
    a = [10.0 + 0.01 * k for k in range(10)]
    b = [11.0 + 0.01 * k for k in range(10)]
    a_up = [10.0 + 0.01 * (k + 1) for k in range(10)]  # the price of level 5 of `a` at level 4
    (values, _), expected = run([snap(1e9, book(5), a), snap(2e9, book(5), b), snap(3e9, book(4), a_up)],
                                volume_percentile=0.99)
    assert values[:, 8].tolist() == [2.0, 1.0]  # closed together at the end, by start row
    np.testing.assert_allclose(values, expected)


@pytest.mark.parametrize("min_duration, kept", [(0, 2), (1, 2), (2, 1), (3, 0)])
def test_min_duration(min_duration, kept):
    snaps = [snap(1e9, book(5)), snap(2e9, book(5)), snap(3e9, book()), snap(4e9, book(6))]
    (values, _), expected = run(snaps, volume_percentile=0.99, min_duration=min_duration)
    assert values.shape[0] == kept
    np.testing.assert_allclose(values, expected)


@pytest.mark.parametrize("pct, kept", [(1.5, 1), (-1.0, 2)])
def test_percentile_beyond_range(pct, kept):
    # 1.5: only the single largest volume qualifies; -1: the smallest is the threshold, yet a
    # zero volume still never qualifies.
    vols_a = book(5, big=9000.0, base=0.0)
    vols_b = book(6, big=50.0, base=0.0)
    (values, _), expected = run([snap(1e9, vols_a), snap(2e9, book(base=0.0)), snap(3e9, vols_b)],
                                volume_percentile=pct)
    assert values.shape[0] == kept
    np.testing.assert_allclose(values, expected)


def test_single_snapshot_segment():
    (values, _), _ = run([snap(1e9, book(5))], volume_percentile=0.99)
    (ratio, _), _ = run([snap(1e9, book(5))], volume_percentile=0.99, ratio_mode=True)
    assert (ratio == 0.0).all()
    assert values[0, 7] == 0.0 and values[0, 8] == 1.0 and values[0, 10] == 5900.0
    assert (values[0, [0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 17, 20, 21, 22, 23]] == 0.0).all()


def test_length_mismatch_and_nan_volume():
    with pytest.raises(ValueError, match="^输入数组长度不一致: volume holds 4 values, fewer than the 5 of exchtime$"):
        korvanta.analyze_asks(np.zeros(5), np.zeros(5, np.int32), np.zeros(5), np.zeros(4))
    with pytest.raises(ValueError, match="NaN"):
        korvanta.analyze_asks(np.zeros(3), np.full(3, 5, np.int32), np.ones(3), np.array([1.0, np.nan, 2.0]))


def test_argument_errors():
    z, i = np.zeros(3), np.zeros(3, np.int32)
    with pytest.raises(TypeError, match="number"):
        korvanta.analyze_asks(z, z, z, z)
    with pytest.raises(TypeError, match="ratio_mode"):
        korvanta.analyze_asks(z, i, z, z, ratio_mode=None)
    with pytest.raises(TypeError, match="volume_percentile"):
        korvanta.analyze_asks(z, i, z, z, volume_percentile=None)
    with pytest.raises(OverflowError):
        korvanta.analyze_asks(z, i, z, z, min_duration=-1)
    with pytest.raises(TypeError):
        korvanta.analyze_asks(np.zeros(6)[::2], i, z, z)

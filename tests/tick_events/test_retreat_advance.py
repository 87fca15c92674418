"""Retreat-and-advance episodes, both versions, against references written from their rules."""
import math

import numpy as np
import pytest

import korvanta

EPS = 2.220446049250313e-16


def key(p):
    if math.isnan(p):
        return 0
    r = math.floor(abs(p) * 1000 + 0.5) * (1 if p >= 0 else -1)
    return int(r)


def extremes(prices, lows=False):
    out = []
    n = len(prices)
    for i in range(1, n - 1):
        x = prices[i]
        before = next((prices[k] for k in range(i - 1, -1, -1) if abs(prices[k] - x) > EPS), None)
        after = next((prices[k] for k in range(i + 1, n) if abs(prices[k] - x) > EPS), None)
        if before is None or after is None:
            continue
        if (x < before and x < after) if lows else (x > before and x > after):
            out.append(i)
    return out


def threshold(volumes, pct):
    s = sorted([v for v in volumes if math.isfinite(v)]) + [v for v in volumes if not math.isfinite(v)]
    q = pct * len(s) / 100
    k = 0 if not q > 0 else (2**64 - 1 if q >= 2**64 else int(q))
    return s[min(k, len(s) - 1)]


def ref_v1(tt, tp, tv, tf, bt, bp, bv, pct=99.0):
    cols = [[] for _ in range(6)]
    if not len(bt):
        return cols
    thr = threshold(bv, pct)
    n, m = len(tt), len(bt)
    for s in extremes(tp):
        x, t0 = tp[s], tt[s]
        j = next((j for j in range(m) if abs(bt[j] - t0) <= 1 / 60 and abs(bp[j] - x) < 0.001 * x and bv[j] >= thr),
                 None)
        if j is None:
            continue
        e = None
        for k in range(s + 1, n):
            if tp[k] > 1.001 * x:
                e = k
                break
            if tt[k] - t0 > 1 / 15:
                break
        if e is None:
            continue
        rng = range(s, e + 1)
        vol = sum(tv[k] for k in rng)
        buy = sum(tv[k] for k in rng if tf[k] > 0)
        rest = next((bv[j] for j in range(m) if t0 <= bt[j] <= tt[e] and abs(bp[j] - x) < 0.001 * x), 0.0)
        win = 0.0
        for k in range(s, n):
            if not tt[k] - t0 <= 1 / 60:
                break
            win += tv[k]
        decline = 0.0
        for k in rng:
            d = (x - tp[k]) / x
            if d > decline:
                decline = d
        for c, v in zip(cols, [vol, rest, win, buy / vol if vol > 0 else 0.0, len({key(tp[k]) for k in rng}), decline]):
            c.append(v)
    return cols


def ref_v2(tt, tp, tv, tf, bt, bp, bv, pct=99.0, minutes=1.0, brk=0.0, dedup=30.0, lows=False, mode="full"):
    cols = [[] for _ in range(9)]
    n, m = len(tt), len(bt)
    w, gap = minutes * 60 * 1e9, dedup * 1e9
    mult = 1 + (-(brk / 100) if lows else brk / 100)
    tol = 0.0015 if lows else 0.001
    groups = {}
    for i in extremes(tp, lows):
        groups.setdefault(key(tp[i]), []).append(i)
    kept = []
    for members in groups.values():
        members = sorted([i for i in members if math.isfinite(tt[i])], key=lambda i: tt[i]) + \
            [i for i in members if not math.isfinite(tt[i])]
        kept.append(members[0])
        kept += [members[k] for k in range(1, len(members)) if not tt[members[k]] - tt[members[k - 1]] <= gap]
    if m == 0:
        return cols
    thr = threshold(bv, pct)
    for s in sorted(kept):
        v, t0 = tp[s], tt[s]
        if not any(abs(bt[j] - t0) <= w and abs(bp[j] - v) < tol and bv[j] >= thr for j in range(m)):
            continue
        e = None
        if mode == "full":
            for k in range(s + 1, n):
                if (tp[k] < mult * v) if lows else (tp[k] > mult * v):
                    e = k
                    break
                if tt[k] - t0 > 1.44e13:
                    break
        elif (mode == "retreat") == (not lows):
            retreat = not lows
            y, z = s + 1, v
            while y < n:
                if tt[y] - t0 > 1.44e13 or ((tp[y] >= v) if retreat else (tp[y] <= v)):
                    break
                if (tp[y] < z) if retreat else (tp[y] > z):
                    z = tp[y]
                y += 1
            if (z < v) if retreat else (z > v):
                e = next((k for k in range(s + 1, y) if abs(tp[k] - z) < EPS), None)
        if e is None:
            continue
        rng = range(s, e + 1)
        vol = sum(tv[k] for k in rng)
        buy = sum(tv[k] for k in rng if not math.isnan(tf[k]) and int(tf[k]) == 66)
        rising = mode == "advance" or (mode == "full" and lows)
        change = 0.0
        for k in rng:
            c = (tp[k] - v) / v if rising else (v - tp[k]) / v
            if c > change:
                change = c
        cands = [(abs(bt[j] - t0), j) for j in range(m) if abs(bp[j] - v) < 0.001 * v]
        rest = bv[min(cands)[1]] if cands else 0.0
        win = 0.0
        for k in range(s, n):
            if not tt[k] - t0 <= w:
                break
            win += tv[k]
        vals = [vol, rest, win, buy / vol if vol > 0 else 0.0, len({key(tp[k]) for k in rng}), change,
                (tt[e] - t0) / 1e9, t0, v]
        for c, val in zip(cols, vals):
            c.append(val)
    return cols


def random_day(seed, n=400, unit=1.0):
    rng = np.random.default_rng(seed)
    tt = np.cumsum(rng.choice([0.0, 0.002, 0.004, 0.01], size=n)) * unit
    tp = np.round(10 + 0.01 * np.cumsum(rng.choice([-2, -1, 0, 0, 1, 2], size=n)), 2)
    tp[rng.choice(n, size=n // 50, replace=False)] = np.nan
    tv = rng.choice([100.0, 200.0, 500.0, 3000.0], size=n)
    tf = rng.choice([66.0, 83.0, 66.5, -1.0, 0.0], size=n)
    m = 600
    idx = rng.integers(0, n, size=m)
    bt = tt[idx] + rng.choice([0.0, 0.0, 0.005, -0.01], size=m) * unit
    bp = np.nan_to_num(tp[idx], nan=10.0) + rng.choice([0.0, 0.0, 0.0005, 0.0012, 0.02], size=m)
    bv = rng.choice([100.0, 1000.0, 5000.0, 20000.0, 20000.0], size=m)
    return tt, tp, tv, tf, bt, bp, bv


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("pct", [99.0, 50.0, 0.0, 150.0])
def test_v1_matches_reference(seed, pct):
    day = random_day(seed)
    got = korvanta.analyze_retreat_advance(*day, volume_percentile=pct)
    expected = ref_v1(*[list(a) for a in day], pct=pct)
    assert len(got) == 6 and all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in got)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=1e-12)
    if pct == 50.0:
        assert len(got[0]) > 0  # the data hold episodes


OPTION_CASES = [
    {},
    {"find_local_lows": True},
    {"interval_mode": "retreat"},
    {"interval_mode": "advance", "find_local_lows": True},
    {"interval_mode": "retreat", "find_local_lows": True},
    {"interval_mode": "advance"},
    {"breakthrough_threshold": 0.1, "dedup_time_seconds": 5.0, "time_window_minutes": 0.2},
    {"volume_percentile": 30.0, "dedup_time_seconds": 0.0},
]


@pytest.mark.parametrize("seed", [4, 5])
@pytest.mark.parametrize("options", OPTION_CASES)
def test_v2_matches_reference(seed, options):
    day = random_day(seed, unit=3.6e12)  # the same shape in nanoseconds (time unit: hours)
    names = {"volume_percentile": "pct", "time_window_minutes": "minutes", "breakthrough_threshold": "brk",
             "dedup_time_seconds": "dedup", "find_local_lows": "lows", "interval_mode": "mode"}
    got = korvanta.analyze_retreat_advance_v2(*[list(a) for a in day], **options)
    expected = ref_v2(*[list(a) for a in day], **{names[k]: v for k, v in options.items()})
    assert len(got) == 9 and all(isinstance(c, list) for c in got)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=1e-12)
    if options in ({}, {"interval_mode": "retreat"}):
        assert len(got[0]) > 0


def test_flat_top_gives_two_episodes_with_one_breakthrough():
    tt = np.array([0.0, 0.001, 0.002, 0.003, 0.004])
    tp = np.array([10.0, 10.5, 10.5, 10.0, 11.0])
    tv = np.array([100.0, 200.0, 300.0, 400.0, 500.0])
    tf = np.array([66.0, 83.0, -1.0, 0.0, 66.0])
    bt, bp, bv = np.array([0.0015]), np.array([10.5]), np.array([1000.0])
    got = korvanta.analyze_retreat_advance(tt, tp, tv, tf, bt, bp, bv)
    np.testing.assert_allclose(got[0], [1400.0, 1200.0])
    np.testing.assert_allclose(got[3], [(200 + 500) / 1400, 500 / 1200])
    np.testing.assert_allclose(got[4], [3.0, 3.0])
    np.testing.assert_allclose(got[5], [0.5 / 10.5, 0.5 / 10.5])
    # the unused window argument changes nothing
    again = korvanta.analyze_retreat_advance(tt, tp, tv, tf, bt, bp, bv, time_window_minutes=5.0)
    for a, b in zip(got, again):
        np.testing.assert_array_equal(a, b)


def test_empty_order_book_gives_empty_results():
    tt, tp, tv, tf = (np.array(v, dtype=float) for v in ([0, 1, 2], [1, 2, 1], [1, 1, 1], [66, 66, 66]))
    empty = np.zeros(0)
    got = korvanta.analyze_retreat_advance(tt, tp, tv, tf, empty, empty, empty)
    assert len(got) == 6 and all(a.shape == (0,) for a in got)
    got = korvanta.analyze_retreat_advance_v2(tt, tp, tv, tf, [], [], [])
    assert got == tuple([] for _ in range(9))


def test_nan_book_volumes_sort_after_finite_ones():
    # With NaN first in the book, a 0th-percentile threshold is still the smallest finite volume.
    tp = np.array([10.0, 10.5, 10.0, 11.0])
    tt = np.array([0.0, 0.001, 0.002, 0.003])
    tv = np.ones(4)
    tf = np.ones(4)
    bt, bp, bv = np.array([0.001, 0.001]), np.array([10.5, 10.5]), np.array([np.nan, 50.0])
    assert len(korvanta.analyze_retreat_advance(tt, tp, tv, tf, bt, bp, bv, volume_percentile=0.0)[0]) == 1
    # the 100th percentile is the last entry: NaN, which no volume reaches
    assert len(korvanta.analyze_retreat_advance(tt, tp, tv, tf, bt, bp, bv, volume_percentile=100.0)[0]) == 0


def test_v2_dedup_chain_and_price_key():
    s = 1e9
    # highs at 10.0001 and 10.0004 (one key), 20 s apart, then another 20 s later: one cluster
    tt = [0.0, 1 * s, 2 * s, 21 * s, 22 * s, 41 * s, 42 * s, 43 * s]
    tp = [9.9, 10.0001, 9.9, 10.0004, 9.9, 10.0001, 9.9, 10.2]
    tv = [1.0] * 8
    tf = [66.0] * 8
    bt, bp, bv = [1 * s, 21 * s, 41 * s], [10.0001, 10.0004, 10.0001], [5.0, 5.0, 5.0]
    got = korvanta.analyze_retreat_advance_v2(tt, tp, tv, tf, bt, bp, bv)
    assert got[7] == [1 * s]
    got = korvanta.analyze_retreat_advance_v2(tt, tp, tv, tf, bt, bp, bv, dedup_time_seconds=10.0)
    assert got[7] == [1 * s, 21 * s, 41 * s]


def test_checks_and_argument_errors():
    a = np.zeros(3)
    with pytest.raises(ValueError, match="^逐笔成交数据各列长度不一致: trade_flags holds 2 values, fewer than the 3 of trade_times$"):
        korvanta.analyze_retreat_advance(a, a, a, np.zeros(2), a, a, np.zeros(1))
    with pytest.raises(ValueError,
                       match="^盘口快照数据各列长度不一致: orderbook_volumes holds 1 value, fewer than the 3 of orderbook_times$"):
        korvanta.analyze_retreat_advance(a, a, a, a, a, a, np.zeros(1))
    with pytest.raises(TypeError, match="argument 'trade_flags'"):
        korvanta.analyze_retreat_advance(a, a, a, a.astype(np.int64), a, a, a)
    with pytest.raises(TypeError, match="argument 'volume_percentile'"):
        korvanta.analyze_retreat_advance(a, a, a, a, a, a, a, volume_percentile="x")
    with pytest.raises(ValueError, match="^interval_mode 必须是 'full', 'retreat', 或 'advance'$"):
        korvanta.analyze_retreat_advance_v2([1.0], [], [], [], [], [], [], interval_mode="Full")
    with pytest.raises(ValueError, match="^逐笔成交数据各列长度不一致: trade_times holds 1 value, more than the 0 of trade_prices$"):
        korvanta.analyze_retreat_advance_v2([1.0], [], [], [], [], [], [])
    with pytest.raises(TypeError, match="argument 'trade_prices'"):
        korvanta.analyze_retreat_advance_v2([1.0], "abc", [], [], [], [], [])
    none_options = korvanta.analyze_retreat_advance_v2(
        [0.0, 1.0, 2.0], [1.0, 2.0, 1.0], [1.0] * 3, [66.0] * 3, [1.0], [2.0], [1.0],
        volume_percentile=None, time_window_minutes=None, breakthrough_threshold=None,
        dedup_time_seconds=None, find_local_lows=None, interval_mode=None)
    assert none_options == tuple([] for _ in range(9))

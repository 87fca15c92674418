"""Order-number neighbourhoods against a brute-force model (float32 volume
sums, Python integers for the windows, so no bound can overflow)."""

import math

import numpy as np
import pytest

import korvanta as k

ANALYSE = k.order_neighborhood_analysis
NAMES = ["订单编号", "订单类型", "同向成交量比", "异向成交量比", "同向均量比", "异向均量比", "总成交量比", "总均量比",
         "同向邻居数", "异向邻居数", "同向时差总和", "异向时差总和", "同向时差均值", "异向时差均值", "同向时差量相关",
         "异向时差量相关", "同向时间量相关", "异向时间量相关"]
I64_MAX = 2**63 - 1


def ref_orders(ask, bid, volume, exchtime):
    orders = {}
    for i in range(len(ask)):
        for number, side in ((int(ask[i]), 1), (int(bid[i]), 0)):
            if number == 0:
                continue
            v = np.float32(volume[i])
            if number in orders:
                o = orders[number]
                o[0] = np.float32(o[0] + v)
                o[1] = max(o[1], int(exchtime[i]))
            else:
                orders[number] = [v, int(exchtime[i]), side]
    return orders


def corr(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    if math.sqrt(sxx) < 1e-15 or math.sqrt(syy) < 1e-15:
        return 0.0
    return sxy / (math.sqrt(sxx) * math.sqrt(syy))


def ref_analysis(ask, bid, volume, exchtime, neighborhood_type="fixed", fixed_range=1000, percentage_range=10.0):
    orders = ref_orders(ask, bid, volume, exchtime)
    ids = sorted(orders)
    rows = []
    for kk in ids:
        V, T, side = orders[kk]
        row = [float(kk), float(side)] + [0.0] * 16
        if neighborhood_type == "fixed":
            r = fixed_range
        elif neighborhood_type == "percentage":
            x = abs(kk * percentage_range / 100)
            r = max(1, I64_MAX if x >= 2**63 else int(x) if not math.isnan(x) else 0)
        else:
            rows.append(row)
            continue
        nb = [j for j in ids if kk - r <= j <= kk + r and j != kk]
        same = [j for j in nb if orders[j][2] == side]
        opp = [j for j in nb if orders[j][2] != side]
        if not nb:
            rows.append(row)
            continue
        sv = [sum(float(orders[j][0]) for j in s) for s in (same, opp)]
        dist = [[float(abs(orders[j][1] - T)) for j in s] for s in (same, opp)]
        vols = [[float(orders[j][0]) for j in s] for s in (same, opp)]
        if V > 0:
            R = 1.0 / float(V)
            row[2], row[3] = R * sv[0], R * sv[1]
            row[4] = (sv[0] / len(same)) * R if same else 0.0
            row[5] = (sv[1] / len(opp)) * R if opp else 0.0
            row[6] = R * (sv[0] + sv[1])
            row[7] = ((sv[0] + sv[1]) / len(nb)) * R
        row[8], row[9] = float(len(same)), float(len(opp))
        row[10], row[11] = sum(dist[0]) * 1e-9, sum(dist[1]) * 1e-9
        row[12] = sum(dist[0]) / len(same) * 1e-9 if same else 0.0
        row[13] = sum(dist[1]) / len(opp) * 1e-9 if opp else 0.0
        row[14], row[15] = corr(dist[0], vols[0]), corr(dist[1], vols[1])
        row[16] = corr([orders[j][1] / 1e9 for j in same], vols[0])
        row[17] = corr([orders[j][1] / 1e9 for j in opp], vols[1])
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(rows), 18)


def day(seed, n=400):
    rng = np.random.default_rng(seed)
    ask = np.where(rng.random(n) < 0.8, rng.integers(1, 6000, n), 0).astype(np.int64)
    bid = np.where(rng.random(n) < 0.8, rng.integers(1, 6000, n), 0).astype(np.int64)
    volume = rng.integers(1, 50, n) * 100.0
    exchtime = np.sort(rng.integers(0, 3600 * 10**9, n)).astype(np.int64)
    return ask, bid, volume, exchtime


@pytest.mark.parametrize("kind,fixed,pct", [("fixed", 1000, 10.0), ("fixed", 50, 0.0), ("percentage", 0, 10.0),
                                            ("percentage", 0, 0.5), ("fixed", I64_MAX, 0.0),
                                            ("percentage", 0, math.inf), ("fixed", -(2**63), 0.0)])
def test_matches_reference(kind, fixed, pct):
    data = day(seed=fixed % 97)
    table, names = ANALYSE(*data, neighborhood_type=kind, fixed_range=fixed, percentage_range=pct, num_threads=1)
    assert names == NAMES and table.dtype == np.float64
    np.testing.assert_allclose(table, ref_analysis(*data, kind, fixed, pct), rtol=1e-9, atol=1e-12)
    if fixed == I64_MAX or pct == math.inf:
        # an unbounded window: every other order is a neighbour
        assert (table[:, 8] + table[:, 9] == len(table) - 1).all()


def test_thread_count_changes_nothing():
    data = day(seed=3, n=3000)
    one, _ = ANALYSE(*data, num_threads=1)
    eight, _ = ANALYSE(*data, num_threads=8)
    np.testing.assert_array_equal(one, eight)
    # a pool that cannot be built gives way to one of the default size, silently
    np.testing.assert_array_equal(ANALYSE(*data, num_threads=100_000)[0], one)


def one_trade_per_order(numbers, sides=None):
    n = len(numbers)
    numbers = np.asarray(numbers, np.int64)
    is_ask = np.ones(n, bool) if sides is None else np.asarray(sides, bool)
    return (np.where(is_ask, numbers, 0), np.where(is_ask, 0, numbers), np.full(n, 100.0),
            np.arange(n, dtype=np.int64) * 10**9)


@pytest.mark.parametrize("numbers,neighbours", [([100, 1100], 1), ([100, 1101], 0)])
def test_fixed_window_edges(numbers, neighbours):
    table, _ = ANALYSE(*one_trade_per_order(numbers))
    np.testing.assert_array_equal(table[:, 8], [neighbours, neighbours])


def test_percentage_windows():
    # order 1000: [900, 1100]; order 5: [4, 6] (0.5 truncates to 0, raised to 1)
    table, _ = ANALYSE(*one_trade_per_order([4, 5, 7, 899, 900, 1000, 1100, 1101]), neighborhood_type="percentage")
    assert table[1, 8] == 1 and table[5, 8] == 2


@pytest.mark.parametrize("kwargs", [{"neighborhood_type": "Fixed"}, {"fixed_range": 0}, {"fixed_range": -5}])
def test_no_neighbours_give_zero_measures(kwargs):
    table, _ = ANALYSE(*one_trade_per_order([1, 2, 3]), **kwargs)
    np.testing.assert_array_equal(table[:, 2:], 0.0)
    np.testing.assert_array_equal(table[:, :2], [[1, 1], [2, 1], [3, 1]])


def test_number_met_on_both_sides_is_one_order_of_its_first_side():
    table, _ = ANALYSE(i64(7, 0), i64(0, 7), f64(100, 300), i64(1, 2))
    np.testing.assert_array_equal(table, [[7, 1] + [0] * 16])


def test_volumes_are_32_bit_sums():
    table, _ = ANALYSE(i64(1, 1, 2), i64(0, 0, 0), f64(16_777_216, 1, 1), i64(0, 1, 2), num_threads=1)
    # 16,777,216 + 1 rounds back to 16,777,216 in 32 bits
    assert table[1, 2] == 16_777_216.0
    assert table[0, 2] == 1 / 16_777_216


def test_time_budget():
    data = day(seed=1)
    assert ANALYSE(*data, timeout_ms=0) is None
    assert ANALYSE(*data, timeout_ms=0, num_threads=4) is None
    assert ANALYSE(*data, timeout_ms=60_000) is not None
    zeros = np.zeros(5, np.int64)
    table, names = ANALYSE(zeros, zeros, np.ones(5), zeros, timeout_ms=0)
    assert table.shape == (0, 18) and names == NAMES


def test_empty_input():
    e = np.zeros(0, np.int64)
    table, names = ANALYSE(e, e, np.zeros(0), e, timeout_ms=0)
    assert table.shape == (0, 18) and names == NAMES


def test_errors():
    a, f = np.zeros(3, np.int64), np.zeros(3)
    for args in [(a, a, np.zeros(2), a), (a, np.zeros(2, np.int64), f, a), (a, a, f, np.zeros(4, np.int64))]:
        with pytest.raises(ValueError, match="输入数组长度不一致"):
            ANALYSE(*args)
    with pytest.raises(TypeError, match="argument 'fixed_range'"):
        ANALYSE(a, a, f, a, fixed_range=1.5)
    with pytest.raises(TypeError, match="argument 'num_threads'"):
        ANALYSE(a, a, f, a, num_threads=None)
    with pytest.raises(OverflowError):
        ANALYSE(a, a, f, a, num_threads=-1)
    with pytest.raises(OverflowError):
        ANALYSE(a, a, f, a, timeout_ms=-1)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        ANALYSE(np.zeros(6, np.int64)[::2], a, f, a)


def i64(*v):
    return np.array(v, dtype=np.int64)


def f64(*v):
    return np.array(v, dtype=np.float64)

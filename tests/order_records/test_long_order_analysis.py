"""Long-order analysis and its comparison form against a brute-force model."""

import math

import numpy as np
import pytest

import korvanta as k

ANALYSE = k.analyze_long_orders
REFERENCE = k.analyze_long_orders_python


def ref_long_orders(exchtime, order, volume):
    """{kind: [(number, ratio, interleaved, total, span, count)]} by definition."""
    trades = {}
    for i, o in enumerate(order):
        trades.setdefault(int(o), []).append(i)
    out = {"time": [], "count": [], "both": []}
    for number, idx in trades.items():
        n = len(idx)
        if n < 2:
            continue
        times = [int(exchtime[i]) for i in idx]
        time_long = len(set(times)) > 1
        count_long = idx[-1] - idx[0] > n - 1
        if not (time_long or count_long):
            continue
        total = sum(float(volume[i]) for i in idx)
        inter = sum(float(volume[i]) for i in range(idx[0], idx[-1] + 1) if order[i] != number)
        entry = (number, inter / total if total > 0 else 0.0, inter, total, max(times) - min(times), n)
        if time_long:
            out["time"].append(entry)
        if count_long:
            out["count"].append(entry)
        if time_long and count_long:
            out["both"].append(entry)
    return out


def totals(entries):
    s = sum(e[3] for e in entries)
    return sum(e[2] for e in entries) / s if s > 0 else 0.0


def day(seed, n=400):
    rng = np.random.default_rng(seed)
    exchtime = np.sort(rng.integers(0, 600, n)).astype(np.int64) * 10**9
    order = rng.integers(1, 80, n).astype(np.int64)
    volume = rng.integers(1, 30, n) * 100.0
    return exchtime, order, volume


@pytest.mark.parametrize("fn", [ANALYSE, REFERENCE])
def test_matches_reference(fn):
    data = day(seed=2)
    got = fn(*data)
    want = ref_long_orders(*data)
    for j, kind in enumerate(["time", "count", "both"]):
        assert sorted(got[j]) == pytest.approx(sorted(e[1] for e in want[kind]), rel=1e-9)
        assert got[3 + j].shape == (1,)
        assert got[3 + j][0] == pytest.approx(totals(want[kind]), rel=1e-9)
        assert len(want[kind]) > 0


@pytest.mark.parametrize("top_ratio", [0.5, 0.01, 0.3])
def test_top_ratio_keeps_the_longest(top_ratio):
    # Both list the orders by first appearance, so the stable sorts agree.
    data = day(seed=5)
    got = ANALYSE(*data, top_ratio=top_ratio)
    want = ref_long_orders(*data)
    for j, (kind, key) in enumerate([("time", 4), ("count", 5), ("both", 4)]):
        entries = sorted(want[kind], key=lambda e: -e[key])[:math.ceil(top_ratio * len(want[kind]))]
        assert got[j].tolist() == pytest.approx([e[1] for e in entries], rel=1e-12)
        assert got[3 + j][0] == pytest.approx(totals(entries), rel=1e-9)


def test_worked_example():
    # order 7 at trades 0 and 2, order 8 at trade 1, all at different times
    got = ANALYSE(np.array([1, 2, 3], np.int64), np.array([7, 8, 7], np.int64), np.array([100.0, 50.0, 300.0]))
    for j in range(3):
        np.testing.assert_array_equal(got[j], [50.0 / 400.0])


def test_time_long_only_and_count_long_only():
    # order 1: consecutive trades at two times; order 2: one time, interleaved with order 3
    got = ANALYSE(np.array([1, 2, 5, 5, 5], np.int64), np.array([1, 1, 2, 3, 2], np.int64), np.ones(5))
    np.testing.assert_array_equal(got[0], [0.0])
    np.testing.assert_array_equal(got[1], [0.5])
    assert got[2].size == 0 and got[5][0] == 0.0


def test_no_long_orders_and_empty_input():
    got = ANALYSE(np.array([1, 2], np.int64), np.array([1, 2], np.int64), np.ones(2))
    assert all(a.size == 0 for a in got[:3]) and all(list(a) == [0.0] for a in got[3:])
    e = np.zeros(0, np.int64)
    for fn in (ANALYSE, REFERENCE):
        got = fn(e, e, np.zeros(0), top_ratio=5)
        assert len(got) == 6 and all(a is got[0] for a in got) and got[0].size == 0


def test_top_ratio_bounds():
    data = day(seed=1, n=50)
    got = ANALYSE(*data, top_ratio=0.0)
    assert all(a.size == 0 for a in got[:3]) and all(list(a) == [0.0] for a in got[3:])
    assert [a.tolist() for a in ANALYSE(*data, top_ratio=None)] == [a.tolist() for a in ANALYSE(*data)]
    for fn in (ANALYSE, REFERENCE):
        for bad in (-0.1, 1.5, math.nan):
            with pytest.raises(ValueError, match="top_ratio 必须在 0.0 到 1.0 之间"):
                fn(*data, top_ratio=bad)
        with pytest.raises(TypeError, match="argument 'top_ratio'"):
            fn(*data, top_ratio="half")


def test_reference_form_keeps_every_long_order():
    data = day(seed=3)
    a = REFERENCE(*data, top_ratio=0.5)
    b = ANALYSE(*data, top_ratio=1.0)
    for j in range(6):
        assert sorted(a[j].tolist()) == sorted(b[j].tolist())


def test_reference_form_sums_start_from_negative_zero():
    got = REFERENCE(np.array([1, 2], np.int64), np.array([1, 1], np.int64), np.ones(2))
    assert got[0][0] == 0.0 and math.copysign(1.0, got[0][0]) == -1.0
    assert math.copysign(1.0, ANALYSE(np.array([1, 2], np.int64), np.array([1, 1], np.int64), np.ones(2))[0][0]) == 1


def test_errors():
    a = np.zeros(3, np.int64)
    with pytest.raises(ValueError, match="输入数组长度必须相等"):
        ANALYSE(a, a, np.zeros(2))
    with pytest.raises(ValueError, match="volume"):
        REFERENCE(a, a, np.zeros(2))
    with pytest.raises(TypeError, match="argument 'volume'"):
        ANALYSE(a, a, a)
    with pytest.raises(TypeError, match="not contiguous"):
        ANALYSE(np.zeros(6, np.int64)[::2], a, np.zeros(3))

"""Order contamination, single-threaded, parallel and bilateral, against a
brute-force model in Python integers (no bound can overflow there)."""

import math
from collections import defaultdict

import numpy as np
import pytest

import korvanta as k

SINGLE = k.order_contamination
PARALLEL = k.order_contamination_parallel
BILATERAL = k.order_contamination_bilateral
I64_MAX = 2**63 - 1


def i64(*v):
    return np.array(v, dtype=np.int64)


def half_width(seconds):
    x = seconds * 1e9
    if math.isnan(x):
        return 0
    return max(-(2**63), min(I64_MAX, int(x))) if math.isfinite(x) else (I64_MAX if x > 0 else -(2**63))


def threshold(totals, top):
    p = top / 100
    if not p < 1:
        p = 1.0
    if not p > 0.01:
        p = 0.01
    m = len(totals)
    kk = min(max(math.ceil(m * p), 1), m)
    return sorted(totals, reverse=True)[kk - 1]


def large_of(numbers, volume, top):
    totals = defaultdict(int)
    for o, v in zip(numbers, volume):
        totals[int(o)] += int(v)
    thr = threshold(list(totals.values()), top)
    return [i for i, o in enumerate(numbers) if totals[int(o)] >= thr]


def nearest(t, large, times, w):
    best, best_d = None, None
    for j in large:
        d = abs(int(times[j]) - t)
        if d <= w and (best is None or d < best_d):
            best, best_d = j, d
    return best


def ref_contamination(exchtime, order, volume, top=10.0, window=1.0):
    w = half_width(window)
    large = large_of(order, volume, top)
    marks = set(large)
    out = order.copy()
    for i in range(len(order)):
        if i not in marks:
            j = nearest(int(exchtime[i]), large, exchtime, w)
            if j is not None:
                out[i] = order[j]
    return out


def ref_bilateral(exchtime, bid, ask, volume, top=10.0, window=1.0):
    w = half_width(window)
    large_bid, large_ask = large_of(bid, volume, top), large_of(ask, volume, top)
    bid_out, ask_out = bid.copy(), ask.copy()
    for i in range(len(bid)):
        if i not in set(large_ask):
            j = nearest(int(exchtime[i]), large_bid, exchtime, w)
            if j is not None:
                ask_out[i] = bid[j]
        if i not in set(large_bid):
            j = nearest(int(exchtime[i]), large_ask, exchtime, w)
            if j is not None:
                bid_out[i] = ask[j]
    return bid_out, ask_out


def day(seed, n=300, orders=60):
    rng = np.random.default_rng(seed)
    exchtime = np.sort(rng.integers(0, 60 * 10**9, n)).astype(np.int64)  # ties in time occur
    order = rng.integers(1, orders, n).astype(np.int64)
    ask = rng.integers(1, orders, n).astype(np.int64)
    volume = (rng.integers(1, 20, n) * 100).astype(np.int64)
    return exchtime, order, ask, volume


CASES = [(10.0, 1.0), (30.0, 0.2), (1.0, 5.0), (100.0, 1.0), (10.0, math.inf), (10.0, 1e12), (25.0, 0.0),
         (10.0, -1.0), (math.nan, 1.0), (-math.inf, 2.0)]


@pytest.mark.parametrize("top,window", CASES, ids=[f"{t}-{w}" for t, w in CASES])
def test_matches_reference(top, window):
    exchtime, order, ask, volume = day(seed=CASES.index((top, window)))
    want = ref_contamination(exchtime, order, volume, top, window)
    for fn in (SINGLE, PARALLEL):
        got = fn(exchtime, order, volume, top_percentile=top, time_window_seconds=window)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want)
    bid_out, ask_out = BILATERAL(exchtime, order, ask, volume, top_percentile=top, time_window_seconds=window)
    want_bid, want_ask = ref_bilateral(exchtime, order, ask, volume, top, window)
    np.testing.assert_array_equal(bid_out, want_bid)
    np.testing.assert_array_equal(ask_out, want_ask)


@pytest.mark.parametrize("window", [math.inf, 1e12])
def test_unbounded_window_gives_every_trade_its_nearest_large_trade(window):
    # Large orders 1 and 2 at 10 s and 100 s; small orders far away on both sides.
    exchtime = i64(0, 10, 40, 70, 100, 10**6) * 10**9
    order = i64(5, 1, 6, 7, 2, 8)
    volume = i64(1, 1000, 1, 1, 1000, 1)
    want = i64(1, 1, 1, 2, 2, 2)
    for fn in (SINGLE, PARALLEL):
        np.testing.assert_array_equal(fn(exchtime, order, volume, 30.0, window), want)
    bid_out, ask_out = BILATERAL(exchtime, order, order, volume, 30.0, window)
    np.testing.assert_array_equal(bid_out, want)
    np.testing.assert_array_equal(ask_out, want)


@pytest.mark.parametrize("orders,top,large", [(25, 10.0, 3), (200, 7.0, 15), (7, 0.0, 1), (7, -5.0, 1),
                                              (7, 100.0, 7), (7, math.nan, 7)])
def test_number_of_large_orders(orders, top, large):
    # One trade per order, distinct totals; an infinite window rewrites every
    # non-large trade, so the output holds exactly the large orders' numbers.
    order = np.arange(1, orders + 1, dtype=np.int64)
    out = SINGLE(order * 10**9, order, order * 10, top_percentile=top, time_window_seconds=math.inf)
    assert sorted(set(out.tolist())) == list(range(orders - large + 1, orders + 1))


def test_orders_tied_at_the_threshold_are_all_large():
    # totals 500, 300, 300, 100 with k = 2: the threshold is 300 and three orders are large
    out = SINGLE(i64(0, 1, 2, 3) * 10**9, i64(1, 2, 3, 4), i64(500, 300, 300, 100), 50.0, math.inf)
    np.testing.assert_array_equal(out, [1, 2, 3, 3])


def test_window_ties_take_the_earlier_large_trade():
    # large orders 1 (at t - w) and 2 (at t + w) around a small trade at t
    out = SINGLE(i64(0, 1, 2) * 10**9, i64(1, 9, 2), i64(100, 1, 100), 50.0, 1.0)
    np.testing.assert_array_equal(out, [1, 1, 2])
    # two large trades at one time: the first in trade order
    out = SINGLE(i64(0, 0, 1) * 10**9, i64(2, 1, 9), i64(100, 100, 1), 50.0, 1.0)
    np.testing.assert_array_equal(out, [2, 1, 2])


def test_zero_window_rewrites_only_trades_at_a_large_trade_time():
    out = SINGLE(i64(5, 5, 6), i64(1, 9, 8), i64(100, 1, 1), 10.0, 1e-10)
    np.testing.assert_array_equal(out, [1, 1, 8])


def test_bilateral_thresholds_are_independent():
    # bid totals 900, 100 (k = 1: threshold 900); ask totals 800, 100, 100 (k = 2: threshold 100)
    exchtime = i64(0, 1, 2, 3) * 10**9
    bid = i64(1, 1, 2, 1)
    ask = i64(7, 7, 8, 9)
    volume = i64(300, 500, 100, 100)
    bid_out, ask_out = BILATERAL(exchtime, bid, ask, volume, top_percentile=50.0)
    np.testing.assert_array_equal(ask_out, ask)
    np.testing.assert_array_equal(bid_out, [1, 1, 8, 1])


def walk_reference(exchtime, order, volume, top=10.0, window=1.0):
    """The parallel form's search, for trades in any order: each trade that is
    not large walks the large-trade list (in trade order) from its start,
    passes over entries below t - w, ends at the first entry above t + w, and
    takes the nearest entry reached, the first of equals."""
    w = half_width(window)
    large = large_of(order, volume, top)
    marks = set(large)
    out = order.copy()
    for i in range(len(order)):
        if i in marks:
            continue
        t, best, best_d = int(exchtime[i]), None, None
        for j in large:
            tj = int(exchtime[j])
            if tj < t - w:
                continue
            if tj > t + w:
                break
            if best is None or abs(t - tj) < best_d:
                best, best_d = j, abs(t - tj)
        if best is not None:
            out[i] = order[best]
    return out


def grid_day(seed, n=300, orders=40):
    """Times on a 0.1 s grid over a minute: equal times and equally near
    large trades on both sides are common."""
    rng = np.random.default_rng(seed)
    exchtime = np.sort(rng.integers(0, 600, n) * 10**8).astype(np.int64)
    order = rng.integers(1, orders, n).astype(np.int64)
    volume = (rng.integers(1, 20, n) * 100).astype(np.int64)
    return exchtime, order, volume


def out_of_order(seed, arrays, how):
    """The trades in another order: shuffled whole, or with one in ten
    arriving 5 to 30 trades late."""
    rng = np.random.default_rng(seed)
    n = len(arrays[0])
    if how == "shuffled":
        perm = rng.permutation(n)
    else:
        delay = np.where(rng.random(n) < 0.1, rng.integers(5, 30, n), 0)
        perm = np.argsort(np.arange(n) + delay, kind="stable")
    return [a[perm] for a in arrays]


WALK_CASES = [(10.0, 1.0), (30.0, 0.2), (30.0, 5.0), (50.0, 0.0), (30.0, -1.0), (30.0, math.inf), (5.0, 2.0)]


@pytest.mark.parametrize("how", ["shuffled", "late ticks"])
@pytest.mark.parametrize("top,window", WALK_CASES, ids=[f"{t}-{w}" for t, w in WALK_CASES])
def test_parallel_walks_trades_out_of_time_order(how, top, window):
    seed = WALK_CASES.index((top, window))
    exchtime, order, volume = out_of_order(seed, grid_day(seed), how)
    large_times = exchtime[large_of(order, volume, top)]
    assert np.any(np.diff(large_times) < 0)  # the large trades themselves are out of order
    got = PARALLEL(exchtime, order, volume, top_percentile=top, time_window_seconds=window)
    np.testing.assert_array_equal(got, walk_reference(exchtime, order, volume, top, window))


def test_parallel_walk_takes_the_first_candidate_reached_and_stops_past_the_window():
    # Large orders 101..105 at -5, +0.2, -4, -3 and +5 s; small trades at 0 s,
    # -4.2 s and +4.5 s. At 0 s, +0.2 s is the one entry in the window that the
    # walk reaches (a binary search over these times finds none). At -4.2 s the
    # walk takes -5 s and stops at +0.2 s, before the nearer -4 s.
    exchtime = (np.array([-5, 0.2, -4, -3, 5, 0, -4.2, 4.5]) * 10**9).round().astype(np.int64)
    order = i64(101, 102, 103, 104, 105, 900, 901, 902)
    volume = i64(1000, 1000, 1000, 1000, 1000, 1, 1, 1)
    got = PARALLEL(exchtime, order, volume, top_percentile=60.0, time_window_seconds=1.0)
    np.testing.assert_array_equal(got, [101, 102, 103, 104, 105, 102, 101, 105])


@pytest.mark.parametrize("top,window", CASES, ids=[f"{t}-{w}" for t, w in CASES])
def test_parallel_walk_and_binary_search_agree_on_time_ordered_trades(top, window):
    # A trade of the largest order without volume, at the end and before
    # every window, changes no total and no candidate, but puts the large
    # trades out of time order: the parallel form then walks. Every other
    # trade must come out as the binary search over the ordered list gives it.
    exchtime, order, volume = grid_day(CASES.index((top, window)))
    totals = defaultdict(int)
    for o, v in zip(order.tolist(), volume.tolist()):
        totals[o] += v
    largest = max(totals, key=totals.get)
    walked = PARALLEL(np.append(exchtime, -(2**63)), np.append(order, largest), np.append(volume, 0),
                      top_percentile=top, time_window_seconds=window)
    searched = PARALLEL(exchtime, order, volume, top_percentile=top, time_window_seconds=window)
    np.testing.assert_array_equal(searched, ref_contamination(exchtime, order, volume, top, window))
    np.testing.assert_array_equal(walked, np.append(searched, largest))


def test_empty_and_strided_input():
    empty = np.zeros(0, np.int64)
    for fn in (SINGLE, PARALLEL):
        out = fn(empty, empty, empty)
        assert out.dtype == np.int64 and out.shape == (0,)
    bid_out, ask_out = BILATERAL(empty, empty, empty, empty)
    assert bid_out.shape == ask_out.shape == (0,)
    exchtime, order, _, volume = day(seed=1, n=200)
    np.testing.assert_array_equal(SINGLE(exchtime[::2], order[::2], volume[::2]),
                                  SINGLE(exchtime[::2].copy(), order[::2].copy(), volume[::2].copy()))


def test_errors():
    a5, a4 = np.zeros(5, np.int64), np.zeros(4, np.int64)
    for fn in (SINGLE, PARALLEL):
        with pytest.raises(ValueError, match="输入数组长度不一致"):
            fn(a5, a5, a4)
        with pytest.raises(TypeError, match="argument 'volume'"):
            fn(a5, a5, np.zeros(5))
        with pytest.raises(TypeError, match="argument 'top_percentile'"):
            fn(a5, a5, a5, top_percentile=None)
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        BILATERAL(a5, a5, a4, a5)
    with pytest.raises(TypeError, match="argument 'time_window_seconds'"):
        BILATERAL(a5, a5, a5, a5, time_window_seconds=None)

"""Time-gap and price-percentile indicators of trades and orders, against the
brute-force models of peer_reference and against each other."""

import numpy as np
import pytest

import korvanta as k
from peer_reference import (check_argument_errors, f64, i32, i64, BUY, SELL, order_day, ref_order_indicators, ref_order_indicators_v3,
                            ref_trade_indicators, trade_day)

BASE = k.calculate_order_time_gap_and_price_percentile_ultra_sorted
V6 = k.calculate_order_time_gap_and_price_percentile_ultra_sorted_v6
V3 = k.calculate_order_time_gap_and_price_percentile_ultra_sorted_v3
V2 = k.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2
BUCKETED = k.calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed
V2_BUCKETED = k.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed
TRADES = k.calculate_trade_time_gap_and_price_percentile_ultra_sorted
ORDER_FUNCTIONS = [BASE, V6, V3, V2, BUCKETED, V2_BUCKETED]

GAP = ["1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"]
GAP_V3 = ["1%", "2%", "5%", "10%", "15%", "20%", "25%", "30%", "40%", "50%"]
PRICE = [f"价格分位数_{p}%" for p in range(10, 100, 10)]
TAIL = ["订单编号", "买单标识", "订单总量", "订单时间", "订单价格"]
NAMES = (["最近时间间隔"] + [f"平均时间间隔_{s}" for s in GAP] + ["平均时间间隔_全部"] + PRICE
         + ["价格分位数_全部"] + TAIL)
NAMES_V3 = (["最近时间间隔"] + [f"平均时间间隔_{s}" for s in GAP_V3] + ["平均时间间隔_全部"] + PRICE
            + ["价格分位数_100%"] + TAIL)





def same(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-15)


def indicator_day(seed, n=400, volumes=(100.0, 200.0, 300.0)):
    volume, exchtime, price, flag, ask, bid = order_day(seed, n=n, volumes=volumes)
    return volume, exchtime.astype(np.float64), price, flag, ask, bid


def active_side_day(seed, n=400):
    """Flags 66/83/32 and the order number on the active side only."""
    rng = np.random.default_rng(seed)
    volume, exchtime, price, _, ask, bid = indicator_day(seed, n)
    flag = rng.choice([BUY, SELL, 32], n, p=[0.45, 0.45, 0.1]).astype(np.int32)
    number = np.where(ask != 0, ask, bid)
    bid = np.where(flag == BUY, number, 0).astype(np.int64)
    ask = np.where(flag != BUY, number, 0).astype(np.int64)
    return volume, exchtime, price, flag, ask, bid


# ---- against the reference -------------------------------------------------------------

CASES = [("ignore", 5), ("same", 3), ("diff", 3), ("xyz", 30)]


@pytest.mark.parametrize("use_flag,min_count", CASES)
def test_trade_indicators_match_reference(use_flag, min_count):
    volume, exchtime, price, flag = trade_day(seed=min_count, n=300)
    got, names = TRADES(volume, exchtime.astype(np.float64), price, flag, min_count=min_count, use_flag=use_flag)
    assert names == NAMES[:22] and got.shape == (300, 22)
    same(got, ref_trade_indicators(volume, exchtime, price, flag, min_count=min_count, use_flag=use_flag))
    assert np.isfinite(got).any()


@pytest.mark.parametrize("use_flag,min_count", CASES)
@pytest.mark.parametrize("fn,both,buckets", [(BASE, False, None), (V6, True, None), (V2, True, None),
                                             (BUCKETED, False, 2), (V2_BUCKETED, True, 2)])
def test_order_indicators_match_reference(fn, both, buckets, use_flag, min_count):
    day = indicator_day(seed=min_count) if both else active_side_day(seed=min_count)
    kwargs = {} if buckets is None else {"num_buckets": buckets}
    got, names = fn(*day, min_count=min_count, use_flag=use_flag, **kwargs)
    assert names == NAMES and got.shape == (400, 27)
    want = ref_order_indicators(*day, min_count=min_count, use_flag=use_flag, both_sides=both, num_buckets=buckets)
    same(got, want)
    assert np.isfinite(got[:, :22]).any()


@pytest.mark.parametrize("use_flag,min_count", [("ignore", 5), ("ignore", 0), ("same", 3), ("diff", 1)])
def test_v3_matches_reference(use_flag, min_count):
    volume, exchtime, price, flag, ask, bid = indicator_day(seed=min_count + 20, n=500)
    got, names = V3(volume, exchtime, price, flag, ask, bid, min_count=min_count, use_flag=use_flag)
    assert names == NAMES_V3
    same(got, ref_order_indicators_v3(volume, exchtime, price, ask, bid, min_count=min_count, use_flag=use_flag))
    # groups of more than 50 orders: the walk caps the peers at 50
    assert np.isfinite(got[:, 0]).any()


# ---- cross-checks --------------------------------------------------------------------------


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_both_sides_variants_agree(use_flag):
    day = indicator_day(seed=9)
    v6 = V6(*day, min_count=2, use_flag=use_flag)[0]
    np.testing.assert_array_equal(V2(*day, min_count=2, use_flag=use_flag)[0], v6)
    np.testing.assert_array_equal(V2_BUCKETED(*day, min_count=2, use_flag=use_flag, num_buckets=10**6)[0], v6)


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_bucketed_with_many_buckets_is_base(use_flag):
    day = active_side_day(seed=4)
    np.testing.assert_array_equal(BUCKETED(*day, min_count=2, use_flag=use_flag, num_buckets=10**6)[0],
                                  BASE(*day, min_count=2, use_flag=use_flag)[0])


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_v6_is_base_when_only_active_side_numbers_are_set(use_flag):
    # Every order keeps one flag, and only its active-side number is set.
    volume, exchtime, price, _, ask, bid = indicator_day(seed=6)
    number = ask + bid
    flag = np.where(number % 2 == 0, BUY, SELL).astype(np.int32)
    day = (volume, exchtime, price, flag, np.where(flag == SELL, number, 0), np.where(flag == BUY, number, 0))
    np.testing.assert_array_equal(V6(*day, min_count=2, use_flag=use_flag)[0],
                                  BASE(*day, min_count=2, use_flag=use_flag)[0])


# ---- kernel examples and thresholds -------------------------------------------------------


def trades_at(seconds, prices):
    n = len(seconds)
    return np.full(n, 100.0), np.asarray(seconds, np.float64) * 1e9, np.asarray(prices, np.float64), \
        np.full(n, BUY, np.int32)


@pytest.mark.parametrize("seconds,prices,want", [
    # four peers at gaps 1..4 s, VWAPs 10..13 around an own price of 12
    ([0, 1, 2, 3, 4], [12, 10, 11, 12, 13],
     [1] * 8 + [1.5] * 3 + [2.5] + [1.0] * 5 + [2 / 3] * 2 + [0.5] * 3),
    # three peers all at the own price
    ([0, 1, 2, 3], [5, 5, 5, 5], [1] * 9 + [1.5] * 2 + [2.0] + [0.0] * 3 + [0.5] * 3 + [2 / 3] * 4),
    # two peers at gaps 2 and 6 s, prices 10.0 and 10.2 around 10.1
    ([10, 8, 16], [10.1, 10.0, 10.2], [2] * 11 + [4] + [1.0] * 5 + [0.5] * 5),
])
def test_kernel_examples(seconds, prices, want):
    got, _ = TRADES(*trades_at(seconds, prices), min_count=1)
    np.testing.assert_allclose(got[0], want, rtol=1e-12)


@pytest.mark.parametrize("fn", [BASE, V6, V2])
@pytest.mark.parametrize("orders,filled", [(100, False), (101, True)])
def test_default_min_count_needs_a_hundred_peers(fn, orders, filled):
    n = orders
    got, _ = fn(np.full(n, 100.0), np.arange(n) * 1e9, np.full(n, 10.0), np.full(n, BUY, np.int32),
                np.zeros(n, np.int64), np.arange(1, n + 1, dtype=np.int64))
    assert np.isfinite(got[:, :22]).all() == filled
    assert np.isfinite(got[:, 22:]).all()


def test_v3_examples():
    # three orders at 1, 2 and 3 ns
    got, _ = V3(f64(1, 1, 1), f64(1, 2, 3), f64(1, 2, 3), i32(0, 0, 0), i64(0, 0, 0), i64(7, 8, 9), min_count=1)
    assert got[2, 0] == pytest.approx(1e-9) and got[2, 11] == pytest.approx(1.5e-9)
    assert got[1, 11] == pytest.approx(1e-9) and got[0, 11] == pytest.approx(1.5e-9)
    np.testing.assert_allclose(got[:, 25], [1e-9, 2e-9, 3e-9])
    # peers' VWAPs 1, 2, 2, 3 around an own VWAP of 2, 2.5, or below all
    for own, want in [(2.0, 0.5), (2.5, 0.75), (0.5, 0.0)]:
        got, _ = V3(np.ones(5), np.arange(5.0), f64(own, 1, 2, 2, 3), np.zeros(5, np.int32), np.zeros(5, np.int64),
                    np.arange(1, 6, dtype=np.int64), min_count=1)
        assert got[0, 21] == want


def test_v3_group_of_61_takes_fifty_peers():
    n = 61
    got, _ = V3(np.ones(n), np.arange(n) * 1e9, np.arange(n, dtype=np.float64), np.zeros(n, np.int32),
                np.zeros(n, np.int64), np.arange(1, n + 1, dtype=np.int64), min_count=61)
    # member 0 walks forward only: peers 1..50, mean gap 25.5 s
    assert got[0, 11] == pytest.approx(25.5)
    assert np.isfinite(got[:, :22]).all()


def test_v3_diff_needs_two_other_side_orders():
    args = (np.ones(3), f64(1, 2, 3), f64(1, 2, 3), i32(0, 0, 0), i64(1, 2, 0), i64(0, 0, 3))
    got, _ = V3(*args, min_count=1, use_flag="diff")
    # order 1 (ask) sees one bid order: no result; order 3 (bid) sees two ask orders
    assert np.isnan(got[0, :22]).all() and np.isfinite(got[2, :22]).all()


def test_rows_show_bid_over_ask_and_active_order():
    volume, exchtime, price = f64(100, 100, 100), f64(1, 2, 3) * 1e9, f64(10, 11, 12)
    ask, bid, flag = i64(5, 6, 0), i64(0, 7, 0), i32(83, 66, 83)
    got, _ = V6(volume, exchtime, price, flag, ask, bid, min_count=0)
    np.testing.assert_array_equal(got[:2, 22:24], [[5, 0], [7, 1]])
    assert np.isnan(got[2]).all()
    got, _ = BASE(volume, exchtime, price, flag, ask, bid, min_count=0)
    np.testing.assert_array_equal(got[:2, 22:], [[5, 0, 100, 1, 10], [7, 1, 100, 2, 11]])
    assert np.isnan(got[2]).all()


def test_same_number_with_two_flags_makes_two_active_orders():
    got, _ = BASE(f64(100, 300), f64(1, 2) * 1e9, f64(10, 12), i32(83, 32), i64(9, 9), i64(0, 0), min_count=0)
    np.testing.assert_array_equal(got[:, 24], [100, 300])


# ---- errors -----------------------------------------------------------------------------


def args_of(fn, n=3):
    base = [np.ones(n), np.arange(n, dtype=np.float64), np.ones(n), np.full(n, BUY, np.int32)]
    if fn is TRADES:
        return base
    return base + [np.zeros(n, np.int64), np.arange(1, n + 1, dtype=np.int64)]


@pytest.mark.parametrize("fn", ORDER_FUNCTIONS + [TRADES])
def test_errors(fn):
    check_argument_errors(fn, lambda n: args_of(fn, n))
    nan_price = args_of(fn)
    nan_price[2] = f64(1, np.nan, 1)
    with pytest.raises(ValueError, match="NaN"):
        fn(*nan_price, min_count=1)


@pytest.mark.parametrize("fn", ORDER_FUNCTIONS)
def test_nan_volume_cannot_be_ordered(fn):
    args = args_of(fn)
    args[0] = f64(1, np.nan, 1)
    with pytest.raises(ValueError, match="NaN"):
        fn(*args)

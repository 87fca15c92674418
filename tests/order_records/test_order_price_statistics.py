"""Same-volume peer price statistics of trades and orders, against the
brute-force models of peer_reference and against each other."""

import numpy as np
import pytest

import korvanta as k
from peer_reference import (check_argument_errors, f64, i32, i64, BUY, SELL, order_day, ref_order_price_statistics, ref_trade_price_statistics,
                            trade_day)

BASE = k.calculate_trade_price_statistics_by_volume
OPTIMIZED = k.calculate_trade_price_statistics_by_volume_optimized
ULTRA_FAST = k.calculate_trade_price_statistics_by_volume_ultra_fast
V3 = k.calculate_trade_price_statistics_by_volume_v3
BUCKETED = k.calculate_trade_price_statistics_by_volume_bucketed
BUCKETED_V3 = k.calculate_trade_price_statistics_by_volume_bucketed_v3
V2 = k.calculate_trade_price_statistics_by_volume_v2
ORDER_LEVEL = k.calculate_trade_price_statistics_by_volume_order_level
V2_BUCKETED = k.calculate_trade_price_statistics_by_volume_v2_bucketed

SUFFIXES = ["1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"]
NAMES = [f"价格均值_{s}" for s in SUFFIXES] + [f"价格标准差_{s}" for s in SUFFIXES]


def close(a, b, running=False):
    """Means to 1e-9 relative; running-sum deviations to 1e-6 absolute."""
    np.testing.assert_allclose(a[0], b[0], rtol=1e-9, atol=0)
    if running:
        np.testing.assert_allclose(a[1], b[1], rtol=0, atol=1e-6)
    else:
        np.testing.assert_allclose(a[1], b[1], rtol=1e-9, atol=1e-12)





# ---- trades against the reference ----------------------------------------------------

TRADE_CASES = [(flag, mc) for flag in ("same", "diff", "ignore", "xyz") for mc in (1, 4, 10)]


@pytest.mark.parametrize("use_flag,min_count", TRADE_CASES)
@pytest.mark.parametrize("fn,variant", [(BASE, "base"), (OPTIMIZED, "optimized"), (ULTRA_FAST, "optimized"),
                                        (V3, "v3")])
def test_trade_variants_match_reference(fn, variant, use_flag, min_count):
    day = trade_day(seed=min_count, n=320)
    means, stds, names = fn(*day, min_count=min_count, use_flag=use_flag)
    assert names == NAMES
    want = ref_trade_price_statistics(*day, min_count=min_count, use_flag=use_flag, variant=variant)
    close((means, stds), want, running=variant == "v3")
    if use_flag in ("same", "diff"):
        assert np.isfinite(means).any()


@pytest.mark.parametrize("num_buckets", [0, 1, 3, 20])
@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
@pytest.mark.parametrize("fn,variant", [(BUCKETED, "bucketed"), (BUCKETED_V3, "bucketed_v3")])
def test_bucketed_trades_match_reference(fn, variant, use_flag, num_buckets):
    volumes = tuple(float(v) for v in range(100, 1100, 100))
    day = trade_day(seed=num_buckets + 7, n=300, volumes=volumes, by_volume=False)
    got = fn(*day, min_count=3, use_flag=use_flag, num_buckets=num_buckets)
    want = ref_trade_price_statistics(*day, min_count=3, use_flag=use_flag, variant=variant,
                                      num_buckets=num_buckets)
    close(got[:2], want, running=variant == "bucketed_v3")


@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
def test_optimized_and_ultra_fast_equal_base(use_flag):
    day = trade_day(seed=3)
    base = BASE(*day, min_count=2, use_flag=use_flag)
    for fn in (OPTIMIZED, ULTRA_FAST):
        got = fn(*day, min_count=2, use_flag=use_flag)
        np.testing.assert_array_equal(got[0], base[0])
        np.testing.assert_array_equal(got[1], base[1])


@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
def test_bucketed_with_enough_buckets_is_base_on_sorted_trades(use_flag):
    volume, exchtime, price, flag = trade_day(seed=11, by_volume=False)
    order = np.lexsort((exchtime, volume))
    sorted_day = (volume[order], exchtime[order], price[order], flag[order])
    base = BASE(*sorted_day, min_count=2, use_flag=use_flag)
    got = BUCKETED(volume, exchtime, price, flag, min_count=2, use_flag=use_flag, num_buckets=4)
    np.testing.assert_allclose(got[0][order], base[0], rtol=1e-12)
    np.testing.assert_allclose(got[1][order], base[1], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("use_flag", ["same", "diff"])
def test_bucketed_v3_equals_bucketed_when_side_lists_are_large(use_flag):
    # Only buy and sell flags, and every side list far above min_count: the
    # two rules select the same peers.
    volume, exchtime, price, _ = trade_day(seed=5, n=400, volumes=(100.0, 200.0), by_volume=False)
    flag = np.where(np.arange(400) % 2 == 0, BUY, SELL).astype(np.int32)
    a = BUCKETED(volume, exchtime, price, flag, min_count=5, use_flag=use_flag)
    b = BUCKETED_V3(volume, exchtime, price, flag, min_count=5, use_flag=use_flag)
    close(a[:2], b[:2], running=True)


# ---- worked examples and thresholds -----------------------------------------------------


def one_run(n, flag=BUY):
    return (np.full(n, 100.0), np.arange(n, dtype=np.int64) * 10**9, 10 + np.arange(n) * 0.01,
            np.full(n, flag, np.int32))


@pytest.mark.parametrize("fn", [BASE, OPTIMIZED, BUCKETED])
def test_nineteen_peers_fill_only_the_fifty_percent_level(fn):
    means, _, _ = fn(*one_run(19), use_flag="ignore")
    assert np.isnan(means).all()
    means, stds, _ = fn(*one_run(20), use_flag="ignore")
    assert np.isnan(means[:, :9]).all() and np.isfinite(means[:, 9]).all()
    # the first trade's 10 nearest are trades 1..10
    assert means[0, 9] == pytest.approx(np.mean(10 + np.arange(1, 11) * 0.01), rel=1e-12)


def test_three_trade_example():
    means, stds, _ = BASE(f64(5, 5, 5), i64(0, 10**9, 3 * 10**9), f64(11, 10, 12), i32(66, 66, 83),
                          min_count=1, use_flag="ignore")
    np.testing.assert_array_equal(means, np.repeat([[10.0], [11.0], [10.0]], 10, axis=1))
    np.testing.assert_array_equal(stds, np.zeros((3, 10)))


def test_runs_follow_input_order():
    means, _, _ = BASE(f64(100, 200, 100), i64(0, 1, 2), f64(1, 2, 3), i32(66, 66, 66), min_count=1,
                       use_flag="ignore")
    assert np.isnan(means).all()


@pytest.mark.parametrize("fn,filled", [(BASE, True), (V3, False)])
def test_diff_with_one_other_side_trade(fn, filled):
    # min_count 1: the base takes the one sell trade; v3 needs a list longer than 1.
    means, stds, _ = fn(f64(1, 1), i64(0, 1), f64(10, 20), i32(66, 83), min_count=1, use_flag="diff")
    assert np.isfinite(means[0]).all() == filled
    if filled:
        assert (means[0] == 20).all() and (stds[0] == 0).all()


def test_v3_lone_buy_with_min_count_zero_has_nan_mean_and_zero_std():
    means, stds, _ = V3(f64(1, 1), i64(0, 1), f64(10, 20), i32(66, 83), min_count=0, use_flag="same")
    assert np.isnan(means[0]).all() and (stds[0] == 0).all()


@pytest.mark.parametrize("fn", [OPTIMIZED, ULTRA_FAST, V3, BUCKETED_V3])
def test_texts_that_compute_nothing(fn):
    means, stds, _ = fn(*one_run(30), min_count=1, use_flag="xyz")
    assert np.isnan(means).all() and np.isnan(stds).all()
    assert means.shape == (30, 10)


def test_v3_and_bucketed_v3_ignore_computes_nothing():
    for fn in (V3, BUCKETED_V3):
        assert np.isnan(fn(*one_run(30), min_count=1, use_flag="ignore")[0]).all()


def test_buckets_of_one_to_hundred():
    # width 24.75: 1..25 | 26..50 | 51..75 | 76..100 (100 lowered into the last bucket)
    n = 100
    volume = np.arange(1, n + 1, dtype=np.float64)
    exchtime = np.arange(n, dtype=np.int64) * 10**9
    price = np.arange(n, dtype=np.float64)
    means, _, _ = BUCKETED(volume, exchtime, price, np.full(n, BUY, np.int32), min_count=1, use_flag="same",
                           num_buckets=4)
    # the nearest peer of trade 24 (volume 25) is trade 23; of trade 25 (volume 26) trade 26
    assert means[24, 0] == 23 and means[25, 0] == 26 and means[99, 0] == 98


# ---- orders --------------------------------------------------------------------------


@pytest.mark.parametrize("use_flag,min_count", [("same", 1), ("same", 3), ("diff", 2), ("diff", 5)])
def test_order_level_and_v2_match_reference(use_flag, min_count):
    volume, exchtime, price, flag, ask, bid = order_day(seed=min_count)
    means, stds, sides, numbers = ref_order_price_statistics(volume, exchtime, price, ask, bid,
                                                             min_count=min_count, use_flag=use_flag)
    got = ORDER_LEVEL(volume, exchtime, price, flag, ask, bid, min_count=min_count, use_flag=use_flag)
    close(got[:2], (means, stds), running=True)
    assert got[2] == NAMES
    assert np.isfinite(got[0]).any()

    buy_means, sell_means, buy_stds, sell_stds, names = V2(volume, exchtime, price, flag, ask, bid,
                                                           min_count=min_count, use_flag=use_flag)
    is_buy = np.array([s == "buy" for s in sides])
    close((buy_means, buy_stds), (got[0][is_buy], got[1][is_buy]))
    close((sell_means, sell_stds), (got[0][~is_buy], got[1][~is_buy]))


@pytest.mark.parametrize("num_buckets", [1, 4, 1000])
@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
def test_v2_bucketed_matches_reference(use_flag, num_buckets):
    volume, exchtime, price, flag, ask, bid = order_day(seed=num_buckets, n=300)
    means, stds, _, numbers = ref_order_price_statistics(volume, exchtime, price, ask, bid, min_count=2,
                                                         use_flag=use_flag, num_buckets=num_buckets)
    row_of = {o: r for r, o in enumerate(numbers)}
    rows = [row_of.get(int(b) if b else int(a)) for a, b in zip(ask, bid)]
    got = V2_BUCKETED(volume, exchtime, price, flag, ask, bid, min_count=2, use_flag=use_flag,
                      num_buckets=num_buckets)
    close(got[:2], (means[rows], stds[rows]))


def test_order_level_example_of_three_lone_orders():
    means, stds, names = ORDER_LEVEL(f64(100, 100, 200, 200, 100), i64(1, 2, 3, 4, 5), f64(1, 2, 3, 4, 5),
                                     i32(66, 66, 83, 83, 66), i64(0, 0, 1001, 1001, 0),
                                     i64(2001, 2001, 0, 0, 2002), min_count=2)
    assert means.shape == stds.shape == (3, 10)
    assert np.isnan(means).all() and np.isnan(stds).all()


def test_orders_without_numbers_give_zero_by_zero_tables():
    day = (f64(1, 2), i64(1, 2), f64(1, 2), i32(66, 83), i64(0, 0), i64(0, 0))
    assert all(a.shape == (0, 0) for a in V2(*day)[:4])
    assert all(a.shape == (0, 0) for a in ORDER_LEVEL(*day)[:2])
    means, stds, _ = V2_BUCKETED(*day)
    assert means.shape == (2, 10) and np.isnan(means).all()
    only_bid = V2(f64(1, 2), i64(1, 2), f64(1, 2), i32(66, 83), i64(0, 0), i64(5, 6))
    assert only_bid[0].shape == (2, 10) and only_bid[1].shape == (0, 0)


def test_order_vwap_and_first_met_side():
    # Order 7: ask in trade 0 (100 @ 10), bid in trade 1 (200 @ 11), ask in trade 2 (100 @ 12):
    # one sell order, total 400, VWAP 11; a second sell order of 400 makes it a peer.
    volume = f64(100, 200, 100, 400)
    price = f64(10, 11, 12, 20)
    exchtime = i64(1, 2, 3, 9) * 10**9
    ask, bid = i64(7, 0, 7, 8), i64(0, 7, 0, 0)
    buy_means, sell_means, _, _, _ = V2(volume, exchtime, price, i32(0, 0, 0, 0), ask, bid, min_count=1)
    assert buy_means.shape == (0, 0)
    np.testing.assert_array_equal(sell_means, [[20.0] * 10, [11.0] * 10])


def test_v2_bucketed_trade_row_prefers_bid_order():
    volume, price = f64(100, 100, 100), f64(10, 11, 12)
    exchtime = i64(1, 2, 3) * 10**9
    ask, bid = i64(1, 2, 3), i64(4, 0, 0)
    means, _, _ = V2_BUCKETED(volume, exchtime, price, i32(0, 0, 0), ask, bid, min_count=1, use_flag="ignore")
    # order 4 (bid, time 1, VWAP 10): its nearest other order is order 1 at the same time
    assert means[0, 0] == 10 and means[1, 0] == 10 and means[2, 0] == 11


# ---- errors --------------------------------------------------------------------------

ALL_TRADE_FUNCTIONS = [BASE, OPTIMIZED, ULTRA_FAST, V3, BUCKETED, BUCKETED_V3]
ALL_ORDER_FUNCTIONS = [V2, ORDER_LEVEL, V2_BUCKETED]


def trade_args(n=3):
    return [np.ones(n), np.arange(n, dtype=np.int64), np.ones(n), np.full(n, BUY, np.int32)]


def order_args(n=3):
    return trade_args(n) + [np.arange(1, n + 1, dtype=np.int64), np.zeros(n, np.int64)]


def every_function():
    return [(fn, trade_args) for fn in ALL_TRADE_FUNCTIONS] + [(fn, order_args) for fn in ALL_ORDER_FUNCTIONS]


@pytest.mark.parametrize("fn,make", every_function())
def test_errors(fn, make):
    check_argument_errors(fn, make)


@pytest.mark.parametrize("fn,make", [(BUCKETED, trade_args), (BUCKETED_V3, trade_args), (V2, order_args),
                                     (ORDER_LEVEL, order_args), (V2_BUCKETED, order_args)])
def test_nan_volume_cannot_be_ordered(fn, make):
    args = make()
    args[0] = f64(1, np.nan, 2)
    with pytest.raises(ValueError, match="NaN"):
        fn(*args)


def test_nan_volume_forms_its_own_run_in_input_order():
    means, _, _ = BASE(f64(1, np.nan, 1), i64(0, 1, 2), f64(1, 2, 3), i32(66, 66, 66), min_count=1,
                       use_flag="ignore")
    assert np.isnan(means).all()


def test_nan_price_propagates():
    means, stds, _ = BASE(f64(1, 1, 1), i64(0, 1, 5), f64(10, np.nan, 30), i32(66, 66, 66), min_count=1,
                          use_flag="ignore")
    assert np.isnan(means[0]).all() and means[1, 0] == 10 and np.isnan(means[2]).all()

import math

import numpy as np
import pytest
import scipy.stats

import korvanta

NAN = math.nan
BUY, SELL, CANCEL = 66, 83, 32
SUFFIXES = ["mean", "std", "skew", "kurtosis", "autocorr", "trend", "lz_complexity"]
BASE = [
    "passive_all_order", "passive_bid_order", "passive_ask_order",
    "order_volume", "bid_order_volume", "ask_order_volume",
    "passive_all_order_dedup", "passive_bid_order_dedup", "passive_ask_order_dedup",
]
DIRECTION = ["direction_ratio_all", "direction_ratio_bid", "direction_ratio_ask"]
FLAG = ["flag_ratio_all", "flag_ratio_bid", "flag_ratio_ask"]
OPTIONS = [(True, True), (True, False), (False, True), (False, False)]


# ---- a brute-force reference, written from the definitions ------------------

def ref_lz(text):
    n = len(text)
    c, p = 1, 1
    if p <= n - 1:
        c += 1
    while p <= n - 1:
        length = 1
        while p + length <= n and text[p:p + length] in text[:p + length - 1]:
            length += 1
        p += length
        if p <= n - 1:
            c += 1
    return c / n


def ref_statistics(x):
    n = len(x)
    if n == 0:
        return [NAN] * 7
    total = 0.0
    for v in x:
        total += v
    m = total / n
    s2 = s3 = s4 = 0.0
    for v in x:
        d = v - m
        s2 += d * d
        s3 += d * d * d
        s4 += d * d * d * d
    sd = math.sqrt(s2 / n)
    skew = kurt = NAN
    if s2 / n > 0:
        skew = (s3 / n) / (sd * sd * sd)
        kurt = (s4 / n) / (sd * sd * sd * sd) - 3.0
    autocorr, trend = NAN, 0.0
    if n >= 2:
        t = 0.0
        for v in x[1:]:
            t += v
        t /= n - 1
        p = e = h = 0.0
        for i in range(n - 1):
            p += x[i] * x[i + 1]
            e += (x[i] - m) ** 2
        for i in range(1, n):
            h += (x[i] - t) ** 2
        if e > 0 and h > 0:
            autocorr = (p - m * (n - 1) * t) / math.sqrt(e * h)
        c = (n - 1) / 2
        num = den = 0.0
        for i in range(n):
            num += i * x[i]
            den += (i - c) ** 2
        trend = (num - c * n * m) / den
    median = sorted(x)[n // 2]
    lz = ref_lz("".join("1" if v >= median else "0" for v in x))
    return [m, sd, skew, kurt, autocorr, trend, lz]


def ref_ratios(orders, last, flags, counts):
    out = []
    for order in orders:
        x, side = last[order]
        members = [j for j in range(max(x - 50, 0), min(x + 50, len(flags))) if j != x]
        if members:
            out.append(sum(counts(flags[j], flags[x], side) for j in members) / len(members))
    return out


def direction_counts(neighbour, own, side):
    return neighbour == SELL if side == "bid" else neighbour != SELL


def flag_counts(neighbour, own, side):
    return neighbour == own


def ref_features(times, flags, bids, asks, volumes, market, direction=True, flag=True):
    """One row per pair of consecutive snapshot times: trades in (earlier, later]."""
    rows = []
    for lo, hi in zip(market[:-1], market[1:]):
        window = [j for j in range(len(times)) if lo < times[j] <= hi]
        series = {"all": [], "bid": [], "ask": []}
        last = {}
        for j in window:
            if flags[j] == SELL:
                order, side = bids[j], "bid"
            elif flags[j] == BUY:
                order, side = asks[j], "ask"
            else:
                continue
            series["all"].append((order, volumes[j]))
            series[side].append((order, volumes[j]))
            last[order] = (j, side)
        row = []
        for key in ("all", "bid", "ask"):
            row += ref_statistics([float(o) for o, _ in series[key]])
        for key in ("all", "bid", "ask"):
            sums = {}
            for o, v in series[key]:
                sums[o] = sums.get(o, 0) + v
            row += ref_statistics([float(sums[o]) for o in sorted(sums)])
        for key in ("all", "bid", "ask"):
            orders = [o for o, _ in series[key]]
            last_pos = {o: i for i, o in enumerate(orders)}
            row += ref_statistics([float(o) for o in sorted(last_pos, key=last_pos.get)])
        for enabled, counts in ((direction, direction_counts), (flag, flag_counts)):
            if enabled:
                for key in ("all", "bid", "ask"):
                    orders = [o for o, _ in series[key]]
                    row += ref_statistics(ref_ratios(orders, last, flags, counts))
        if not window:
            row = [NAN] * len(row)
        rows.append(row)
    return rows


def random_day(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, 260))
    times = np.sort(rng.integers(0, 60, n))
    flags = rng.choice([BUY, SELL, CANCEL], n, p=[0.45, 0.4, 0.15]).astype(np.int32)
    # Few distinct order numbers: orders are hit repeatedly and the same
    # number shows up on both sides.
    bids = rng.integers(1, 25, n)
    asks = rng.integers(1, 25, n)
    volumes = rng.integers(1, 900, n)
    market = np.sort(rng.integers(-3, 64, int(rng.integers(0, 14))))
    return times, flags, bids, asks, volumes, market


def features(times, flags, bids, asks, volumes, market, **options):
    return korvanta.calculate_passive_order_features(times, flags, bids, asks, volumes, market, **options)


# ---- whole days against the reference ---------------------------------------

@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("direction, flag", OPTIONS)
def test_random_days_match_reference(seed, direction, flag):
    day = random_day(seed)
    matrix, names = features(*day, compute_direction_ratio=direction, compute_flag_ratio=flag)
    expected = ref_features(*(d.tolist() for d in day), direction=direction, flag=flag)
    assert matrix.dtype == np.float64 and matrix.flags.c_contiguous
    assert matrix.shape == (max(len(day[5]) - 1, 0), len(names))
    if expected:
        np.testing.assert_allclose(matrix, np.array(expected), rtol=1e-9, atol=1e-12, equal_nan=True)


def test_long_window_neighbourhoods_reach_past_the_window():
    # One window holding the middle of a long day: the neighbourhoods of its
    # trades reach 50 back and 49 ahead into trades outside the window.
    rng = np.random.default_rng(7)
    n = 400
    times = np.arange(n)
    flags = rng.choice([BUY, SELL, CANCEL, 0], n).astype(np.int32)
    bids, asks = rng.integers(1, 60, n), rng.integers(1, 60, n)
    volumes = rng.integers(1, 50, n)
    market = np.array([-1, 30, 200, 399, 500])
    matrix, _ = features(times, flags, bids, asks, volumes, market)
    expected = ref_features(times.tolist(), flags.tolist(), bids.tolist(), asks.tolist(), volumes.tolist(),
                            market.tolist())
    np.testing.assert_allclose(matrix, np.array(expected), rtol=1e-9, atol=1e-12, equal_nan=True)


def test_order_number_statistics_against_scipy():
    rng = np.random.default_rng(3)
    n = 40
    times = np.arange(1, n + 1)
    flags = np.full(n, SELL, dtype=np.int32)
    bids = rng.integers(1000, 100000, n)
    matrix, names = features(times, flags, bids, bids, np.ones(n, dtype=np.int64), [0, n])
    row = dict(zip(names, matrix[0]))
    x = bids.astype(float)
    assert row["passive_bid_order_mean"] == pytest.approx(np.mean(x), rel=1e-12)
    assert row["passive_bid_order_std"] == pytest.approx(np.std(x), rel=1e-12)
    assert row["passive_bid_order_skew"] == pytest.approx(scipy.stats.skew(x, bias=True), rel=1e-9)
    assert row["passive_bid_order_kurtosis"] == pytest.approx(scipy.stats.kurtosis(x, bias=True), rel=1e-9)
    assert row["passive_bid_order_trend"] == pytest.approx(np.polyfit(np.arange(n), x, 1)[0], rel=1e-9)
    # The lag-one autocorrelation measures the head from the whole series' mean.
    m, t = x.mean(), x[1:].mean()
    autocorr = (x[:-1] @ x[1:] - m * (n - 1) * t) / np.sqrt(((x[:-1] - m) ** 2).sum() * ((x[1:] - t) ** 2).sum())
    assert row["passive_bid_order_autocorr"] == pytest.approx(autocorr, rel=1e-9)
    assert np.isnan(row["passive_ask_order_mean"])


# ---- column names ------------------------------------------------------------

@pytest.mark.parametrize("direction, flag", OPTIONS)
def test_column_names(direction, flag):
    prefixes = BASE + (DIRECTION if direction else []) + (FLAG if flag else [])
    _, names = features([], [], [], [], [], [], compute_direction_ratio=direction, compute_flag_ratio=flag)
    assert names == [f"{p}_{s}" for p in prefixes for s in SUFFIXES]
    assert len(names) == 63 + 21 * direction + 21 * flag
    assert names[62] == "passive_ask_order_dedup_lz_complexity"


def test_flag_ratio_columns_follow_dedup_groups_directly():
    _, names = features([], [], [], [], [], [], compute_direction_ratio=False)
    assert len(names) == 84
    assert names[63] == "flag_ratio_all_mean" and names[-1] == "flag_ratio_ask_lz_complexity"


# ---- windows and series --------------------------------------------------------

def one_window_row(times, flags, bids, asks, volumes, market=(0, 100)):
    matrix, names = features(times, flags, bids, asks, volumes, list(market))
    return dict(zip(names, matrix[0]))


@pytest.mark.parametrize("market", [[], [5]])
@pytest.mark.parametrize("direction, flag", OPTIONS)
def test_fewer_than_two_snapshots_give_no_rows(market, direction, flag):
    matrix, names = features([1, 2], [BUY, SELL], [1, 2], [3, 4], [5, 6], market,
                             compute_direction_ratio=direction, compute_flag_ratio=flag)
    assert matrix.shape == (0, len(names)) and matrix.dtype == np.float64


def test_trade_at_a_snapshot_time_belongs_to_the_window_ending_there():
    matrix, names = features([10, 20], [SELL, SELL], [7, 9], [0, 0], [1, 1], [10, 20, 30])
    col = names.index("passive_bid_order_mean")
    assert matrix.shape == (2, 105)
    assert matrix[0, col] == 9.0  # the trade at 10 is in no window; 20 ends the first
    assert np.isnan(matrix[1]).all()


def test_window_without_passive_trades_is_all_nan():
    matrix, _ = features([1, 2, 3], [CANCEL, CANCEL, 0], [1, 2, 3], [4, 5, 6], [1, 1, 1], [0, 5, 9])
    assert np.isnan(matrix).all()


def test_single_passive_trade():
    row = one_window_row([5], [BUY], [3], [42], [7])
    for prefix in ("passive_all_order", "passive_ask_order", "passive_all_order_dedup"):
        values = [row[f"{prefix}_{s}"] for s in SUFFIXES]
        assert values[:2] == [42.0, 0.0] and values[5:] == [0.0, 1.0]
        assert np.isnan(values[2:5]).all()
    assert row["order_volume_mean"] == 7.0
    assert np.isnan(row["passive_bid_order_mean"])
    # The only trade of the day has no neighbours.
    assert all(np.isnan(row[f"{p}_mean"]) for p in DIRECTION + FLAG)


def test_order_hit_three_times():
    row = one_window_row([1, 2, 3, 4], [SELL, SELL, BUY, SELL], [8, 8, 0, 8], [0, 0, 5, 0], [10, 20, 1, 30])
    assert row["passive_bid_order_mean"] == 8.0 and row["passive_bid_order_std"] == 0.0
    assert row["passive_all_order_mean"] == pytest.approx((8 * 3 + 5) / 4)
    assert row["bid_order_volume_mean"] == 60.0 and row["bid_order_volume_trend"] == 0.0
    assert row["order_volume_mean"] == pytest.approx(30.5)  # orders 5 and 8: [1, 60]
    assert row["passive_bid_order_dedup_mean"] == 8.0
    assert row["passive_all_order_dedup_trend"] == pytest.approx(3.0)  # dedup [5, 8]


def test_dedup_keeps_each_order_at_its_last_occurrence():
    # [5, 7, 5, 9, 7] deduplicates to [5, 9, 7], not to [5, 7, 9].
    row = one_window_row([1, 2, 3, 4, 5], [SELL] * 5, [5, 7, 5, 9, 7], [0] * 5, [1] * 5)
    assert row["passive_bid_order_dedup_mean"] == 7.0
    assert row["passive_bid_order_dedup_trend"] == pytest.approx(1.0)


def test_volume_series_is_ordered_by_order_number():
    # Trades hit orders 9, 3, 5; the series is the volumes of 3, 5, 9.
    row = one_window_row([1, 2, 3], [BUY] * 3, [0] * 3, [9, 3, 5], [100, 300, 200])
    assert row["ask_order_volume_trend"] == pytest.approx(-100.0)


# ---- neighbourhood ratios -------------------------------------------------------

def test_neighbourhood_spans_fifty_back_and_forty_nine_ahead():
    # Trades 0 and 60 are buyer-initiated and alone in their windows; the
    # others are seller-initiated except markers (flag 1) around the edges
    # of both neighbourhoods: 1..49 for trade 0, 10..109 for trade 60.
    n = 200
    flags = np.full(n, SELL, dtype=np.int32)
    flags[[9, 10, 49, 50, 109, 110]] = 1
    flags[[0, 60]] = BUY
    times = orders = np.arange(n)
    matrix, names = features(times, flags, orders, orders, np.ones(n, dtype=np.int64), [-1, 0, 59, 60])
    ask = names.index("direction_ratio_ask_mean")
    assert matrix[0, ask] == pytest.approx(3 / 49)  # markers 9, 10, 49
    assert matrix[2, ask] == pytest.approx(4 / 99)  # markers 10, 49, 50, 109


def test_ask_side_direction_ratio_counts_cancellations_bid_side_equals_flag_ratio():
    flags = [BUY, CANCEL, SELL, CANCEL, SELL, BUY]
    n = len(flags)
    row = one_window_row(list(range(1, n + 1)), flags, [0, 0, 11, 0, 12, 0], [21, 0, 0, 0, 0, 22], [1] * n)
    # Ask-side order 21 (trade 0): neighbours 1..5 -> not-83: 32, 32, 66 = 3/5; same flag: 66 = 1/5.
    # Ask-side order 22 (trade 5): neighbours 0..4 -> not-83: 66, 32, 32 = 3/5; same flag: 1/5.
    assert row["direction_ratio_ask_mean"] == pytest.approx(3 / 5)
    assert row["flag_ratio_ask_mean"] == pytest.approx(1 / 5)
    # Bid-side orders: 83 neighbours counted by both rules.
    assert row["direction_ratio_bid_mean"] == row["flag_ratio_bid_mean"] == pytest.approx(1 / 5)


# ---- argument errors -------------------------------------------------------------

GOOD = dict(trade_times=[1, 2], trade_flags=[BUY, SELL], trade_bid_orders=[1, 2], trade_ask_orders=[3, 4],
            trade_volumes=[5, 6], market_times=[0, 3])


@pytest.mark.parametrize("name, value, error, text", [
    ("trade_volumes", np.array([5.0, 6.0]), TypeError, "argument 'trade_volumes'"),
    ("trade_volumes", [5, 6.5], TypeError, "argument 'trade_volumes'"),
    ("trade_times", "12", TypeError, "argument 'trade_times': Can't extract `str` to `Vec`"),
    ("market_times", 3, TypeError, "argument 'market_times'"),
    ("compute_flag_ratio", None, TypeError, "argument 'compute_flag_ratio'"),
    ("compute_direction_ratio", 1, TypeError, "argument 'compute_direction_ratio'"),
    ("trade_flags", [BUY, 2**31], OverflowError, None),
])
def test_bad_arguments(name, value, error, text):
    with pytest.raises(error, match=text):
        korvanta.calculate_passive_order_features(**{**GOOD, name: value})


def test_numpy_integer_arrays_are_accepted():
    as_arrays = {k: np.asarray(v, dtype=np.int32 if k == "trade_flags" else np.int64) for k, v in GOOD.items()}
    np.testing.assert_array_equal(korvanta.calculate_passive_order_features(**as_arrays)[0],
                                  korvanta.calculate_passive_order_features(**GOOD)[0])


@pytest.mark.parametrize("name, market, fails", [
    ("trade_flags", [0, 3], True),       # the window reaches trade 1
    ("trade_flags", [0, 1], False),      # only trade 0 is in a window
    ("trade_volumes", [0, 3], True),
    ("trade_bid_orders", [0, 3], True),  # trade 1 is seller-initiated
    ("trade_ask_orders", [0, 3], False),  # only trade 0 reads an ask order
])
def test_short_sequences_fail_only_when_a_window_reaches_past_them(name, market, fails):
    args = {**GOOD, "trade_ask_orders": [3, 4], name: GOOD[name][:1], "market_times": market}
    if fails:
        with pytest.raises(ValueError, match=f"^{name} holds 1 value, fewer than the 2 of trade_times$"):
            korvanta.calculate_passive_order_features(**args)
    else:
        assert korvanta.calculate_passive_order_features(**args)[0].shape == (1, 105)


def test_longer_sequences_are_read_only_as_far_as_trade_times():
    base, _ = korvanta.calculate_passive_order_features(**GOOD)
    longer = {k: v + [9] if k.startswith("trade_") and k != "trade_times" else v for k, v in GOOD.items()}
    longer["trade_flags"] = [BUY, SELL, BUY]
    matrix, _ = korvanta.calculate_passive_order_features(**longer)
    # The extra flag only changes the neighbourhoods (ratio groups).
    np.testing.assert_array_equal(matrix[:, :63], base[:, :63])

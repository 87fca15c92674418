"""Local peaks, follow-trade groups and large-order gaps against brute-force references."""
import math

import numpy as np
import pytest

import korvanta


def eq(a, b):
    return abs(float(a) - float(b)) < 1e-10


def random_tape(seed, n=600):
    rng = np.random.default_rng(seed)
    steps = rng.choice([0, 0, 20, 50, 100, 100, 150], size=n)  # milliseconds; many exact 0.1 s gaps
    times = (34_200_000 + np.cumsum(steps)).astype(np.float64) * 1e6
    prices = 10 + 0.01 * rng.integers(0, 4, size=n)
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0], size=n)
    flags = rng.choice([66, 83], size=n).astype(np.int64)
    prices[rng.choice(n, size=8, replace=False)] = np.nan
    volumes[rng.choice(n, size=5, replace=False)] = np.inf
    return times, prices, volumes, flags


# ---- local peaks --------------------------------------------------------------------------

def ref_peaks(times, prices, window):
    t = times / 1e9
    out = []
    for i in range(len(t)):
        peak = True
        for k in range(i + 1, len(t)):
            if t[k] - t[i] > window:
                break
            if prices[k] > prices[i]:
                peak = False
                break
        out.append(peak)
    return out


@pytest.mark.parametrize("window", [0.0, 0.1, 0.3, 2.0])
def test_local_peaks_match_reference(window):
    times, prices, _, _ = random_tape(1)
    got = korvanta.find_local_peaks_within_window(times, prices, window)
    assert got == ref_peaks(times, prices, window)
    assert all(type(v) is bool for v in got)


@pytest.mark.parametrize("prices, expected", [
    ([1.0, 2.0, 3.0], [False, False, True]),
    ([3.0, 2.0, 1.0], [True, True, True]),
    ([2.0, 2.0, 2.0], [True, True, True]),
    ([math.nan, 5.0, math.nan], [True, True, True]),
])
def test_local_peak_shapes(prices, expected):
    times = np.array([0.0, 1e9, 2e9])
    assert korvanta.find_local_peaks_within_window(times, np.array(prices), 5) == expected


def test_local_peak_window_edge_and_arguments():
    times = np.array([0.0, 1e9])
    prices = np.array([1.0, 2.0])
    assert korvanta.find_local_peaks_within_window(times, prices, 1.0) == [False, True]
    assert korvanta.find_local_peaks_within_window(times, prices, 0.999) == [True, True]
    assert korvanta.find_local_peaks_within_window(np.array([0.0, 0.0]), prices, 0) == [False, True]
    assert korvanta.find_local_peaks_within_window(np.zeros(1), np.ones(1), 1) == [True]
    assert korvanta.find_local_peaks_within_window(np.zeros(0), np.zeros(0), 1) == []
    with pytest.raises(TypeError, match="argument 'window'"):
        korvanta.find_local_peaks_within_window(times, prices, "1")
    with pytest.raises(ValueError, match="^prices holds 1 value, fewer than the 2 of times$"):
        korvanta.find_local_peaks_within_window(times, prices[:1], 1.0)


# ---- follow groups ----------------------------------------------------------------------

def ref_groups(times, prices, volumes, window, flags=None):
    t = times / 1e9
    n = len(t)
    group, counter = [0] * n, 0
    for i in range(n):
        if group[i]:
            continue
        opened = False
        for j in range(i, n):
            if j > i and t[j] - t[i] > window:
                break
            if eq(prices[j], prices[i]) and eq(volumes[j], volumes[i]) and (flags is None or flags[j] == flags[i]):
                if not opened:
                    counter += 1
                    opened = True
                group[j] = counter
    return group


def ref_follow_sum(times, prices, volumes, window, check_price=True, filter_ratio=0.0):
    t = times / 1e9
    n = len(t)
    out = []
    for i in range(n):
        if i == n - 1:
            out.append(math.nan)
            continue
        total, found = volumes[i], False
        for j in range(i + 1, n):
            if t[j] - t[i] > window:
                break
            if eq(volumes[j], volumes[i]) and (not check_price or eq(prices[j], prices[i])):
                total += volumes[j]
                found = True
        out.append(total if found else math.nan)
    if filter_ratio > 0:
        counts = {}
        for i in range(n):
            if not math.isnan(out[i]):
                counts[volumes[i]] = counts.get(volumes[i], 0) + 1
        if counts:
            ranked = sorted(sorted(counts), key=lambda v: -counts[v])
            k = min(max(math.ceil(filter_ratio * len(ranked)), 1), len(ranked))
            top = ranked[:k]
            out = [math.nan if any(eq(volumes[i], v) for v in top) else out[i] for i in range(n)]
    return out


def ref_follow_sum_flag(times, prices, volumes, flags, window):
    t = times / 1e9
    out = []
    for i in range(len(t)):
        total = volumes[i]
        for j in range(i + 1, len(t)):
            if t[j] - t[i] > window:
                break
            if eq(prices[j], prices[i]) and eq(volumes[j], volumes[i]) and flags[j] == flags[i]:
                total += volumes[j]
        out.append(total)
    return out


@pytest.mark.parametrize("window", [0.1, 0.25])
def test_follow_groups_match_reference(window):
    times, prices, volumes, flags = random_tape(2)
    assert korvanta.mark_follow_groups(times, prices, volumes, time_window=window) == \
        ref_groups(times, prices, volumes, window)
    assert korvanta.mark_follow_groups_with_flag(times, prices, volumes, flags, time_window=window) == \
        ref_groups(times, prices, volumes, window, flags)


def test_follow_group_worked_example():
    times = np.array([1.0, 1.05, 1.08, 1.15, 1.2])
    prices = np.array([10.0, 10, 10, 11, 10])
    volumes = np.array([100.0, 100, 100, 200, 100])
    assert korvanta.mark_follow_groups(times * 1e9, prices, volumes) == [1, 1, 1, 2, 3]
    assert korvanta.mark_follow_groups(times, prices, volumes) == [1, 1, 1, 2, 1]
    nan_price = prices.copy()
    nan_price[0] = np.nan
    assert korvanta.mark_follow_groups(times * 1e9, nan_price, volumes) == [0, 1, 1, 2, 3]


@pytest.mark.parametrize("check_price", [True, False])
@pytest.mark.parametrize("filter_ratio", [0.0, -1.0, math.nan, 0.3, 1.0])
def test_follow_sums_match_reference(check_price, filter_ratio):
    times, prices, volumes, flags = random_tape(3)
    got = korvanta.find_follow_volume_sum_same_price(times, prices, volumes, time_window=0.1,
                                                     check_price=check_price, filter_ratio=filter_ratio)
    np.testing.assert_array_equal(got, ref_follow_sum(times, prices, volumes, 0.1, check_price, filter_ratio))
    got = korvanta.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags, time_window=0.1)
    np.testing.assert_array_equal(got, ref_follow_sum_flag(times, prices, volumes, flags, 0.1))


def test_follow_sum_edges():
    times = np.array([0.0, 0.1, 0.5]) * 1e9
    prices = np.array([10.0, 10.0, 10.0])
    volumes = np.array([100.0, 100.0, 100.0])
    flags = np.array([66, 66, 66])
    # the row exactly 0.1 s later is inside; the last row and the lone row get NaN / their own volume
    np.testing.assert_array_equal(korvanta.find_follow_volume_sum_same_price(times, prices, volumes),
                                  [200.0, math.nan, math.nan])
    assert korvanta.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags) == [200.0, 100.0, 100.0]
    assert all(math.isnan(v) for v in korvanta.find_follow_volume_sum_same_price(
        times, prices, volumes, timeout_seconds=0.0))
    for f in (korvanta.mark_follow_groups, korvanta.find_follow_volume_sum_same_price):
        assert f(np.zeros(0), np.zeros(0), np.zeros(0)) == []


def test_follow_argument_errors():
    times, prices, volumes, flags = random_tape(4, n=10)
    with pytest.raises(ValueError, match="^volumes holds 3 values, fewer than the 10 of times$"):
        korvanta.mark_follow_groups(times, prices, volumes[:3])
    with pytest.raises(ValueError, match="^flags holds 3 values, fewer than the 10 of times$"):
        korvanta.mark_follow_groups_with_flag(times, prices, volumes, flags[:3])
    with pytest.raises(TypeError, match="argument 'check_price'"):
        korvanta.find_follow_volume_sum_same_price(times, prices, volumes, check_price=1)
    with pytest.raises(TypeError, match="argument 'filter_ratio'"):
        korvanta.find_follow_volume_sum_same_price(times, prices, volumes, filter_ratio=None)
    with pytest.raises(TypeError, match="argument 'flags'"):
        korvanta.mark_follow_groups_with_flag(times, prices, volumes, flags.astype(np.int32))
    # strided arrays are read through their strides
    assert korvanta.mark_follow_groups(times[::2], prices[::2], volumes[::2]) == \
        korvanta.mark_follow_groups(times[::2].copy(), prices[::2].copy(), volumes[::2].copy())


# ---- large-order gaps ---------------------------------------------------------------------

def ref_gaps(volumes, times, lq, sq, near, exclude_same_time=False, order_type="small", flags=None,
             flag_filter="ignore", only_after=False, large_to_large=False):
    n = len(volumes)
    if n == 0:
        return []
    s = sorted(volumes)
    clamp = lambda i: min(max(i, 0), n - 1)
    large, small = s[clamp(math.ceil(lq * n))], s[clamp(math.floor(sq * n))]
    t = [x / 1e9 for x in times]
    flags = [0] * n if flags is None else list(flags)
    is_large = [v >= large for v in volumes]

    def neighbour(v, j):
        if large_to_large:
            return is_large[j]
        return {"mid": small < v < large, "full": v < large}.get(order_type, v <= small)

    def ok(i, j):
        if not neighbour(volumes[j], j):
            return False
        if flag_filter == "same" and flags[j] != flags[i]:
            return False
        if flag_filter == "diff" and flags[j] == flags[i]:
            return False
        return not (exclude_same_time and t[i] - t[j] == 0)

    k = max(near, 1)
    out = []
    for i in range(n):
        if not is_large[i]:
            out.append(math.nan)
            continue
        back = [] if only_after else [abs(t[i] - t[j]) for j in range(i - 1, -1, -1) if ok(i, j)][:k]
        fwd = [abs(t[j] - t[i]) for j in range(i + 1, n) if ok(i, j)][:k]
        gaps = sorted(back + fwd)
        m = min(len(gaps), near)
        out.append(sum(gaps[:m]) / m if m else math.nan)
    return out


def test_large_order_gap_worked_example():
    got = korvanta.calculate_large_order_nearby_small_order_time_gap(
        np.array([100.0, 10, 200, 20, 150]), np.array([1.0, 1.1, 1.2, 1.3, 1.4]) * 1e9, 0.7, 0.3, 2)
    assert math.isnan(got[0]) and math.isnan(got[1]) and math.isnan(got[3]) and math.isnan(got[4])
    assert got[2] == pytest.approx(0.1)


OPTION_CASES = [
    {},
    {"order_type": "mid"},
    {"order_type": "full", "only_after": True},
    {"order_type": "Mid"},
    {"exclude_same_time": True},
    {"flag_filter": "same"},
    {"flag_filter": "diff", "exclude_same_time": True},
    {"flag_filter": "SAME"},
    {"large_to_large": True, "order_type": "mid"},
]


@pytest.mark.parametrize("options", OPTION_CASES)
@pytest.mark.parametrize("lq, sq, near", [(0.9, 0.2, 3), (1.0, 0.0, 1), (0.8, 0.5, 0), (0.95, -0.5, 2)])
def test_large_order_gaps_match_reference(options, lq, sq, near):
    rng = np.random.default_rng(5)
    n = 300
    volumes = rng.choice([100.0, 200.0, 500.0, 1000.0, 5000.0, 20000.0], size=n)
    times = (34200 + np.cumsum(rng.choice([0.0, 0.0, 1.0, 3.0], size=n))) * 1e9
    flags = rng.choice([66, 83], size=n).astype(np.int64)
    got = korvanta.calculate_large_order_nearby_small_order_time_gap(volumes, times, lq, sq, near, flags=flags,
                                                                     **options)
    expected = ref_gaps(list(volumes), list(times), lq, sq, near, flags=flags, **options)
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_large_order_gap_clamps_negative_quantiles():
    # a quantile below 0 selects the smallest volume as the threshold instead of reading before the start
    volumes = np.array([5.0, 1.0, 3.0, 2.0])
    times = np.array([0.0, 1.0, 2.0, 3.0]) * 1e9
    got = korvanta.calculate_large_order_nearby_small_order_time_gap(volumes, times, -2.0, -1.0, 1)
    # every row is large (>= 1.0); only the volume 1.0 is small, and it is not its own neighbour
    np.testing.assert_allclose(got, [1.0, math.nan, 1.0, 2.0])


def test_large_order_gap_flags_default_and_errors():
    volumes = np.array([100.0, 10, 200, 20, 150])
    times = np.array([1.0, 1.1, 1.2, 1.3, 1.4]) * 1e9
    f = korvanta.calculate_large_order_nearby_small_order_time_gap
    assert f(volumes, times, 0.7, 0.3, 2, flag_filter="same")[2] == pytest.approx(0.1)
    assert all(math.isnan(v) for v in f(volumes, times, 0.7, 0.3, 2, flag_filter="diff"))
    assert f(np.zeros(0), times, 0.7, 0.3, 2) == []
    with pytest.raises(ValueError,
                       match=rf"^volumes和exchtimes的长度必须一致: exchtimes holds 3 values, fewer than the {len(volumes)} of volumes$"):
        f(volumes, times[:3], 0.7, 0.3, 2)
    with pytest.raises(ValueError,
                       match=rf"^flags的长度必须与volumes和exchtimes一致: flags holds 3 values, fewer than the {len(volumes)} of volumes$"):
        f(volumes, times, 0.7, 0.3, 2, flags=np.zeros(3, dtype=np.int64))
    with pytest.raises(ValueError, match="near_number"):
        f(volumes, times, 0.7, 0.3, -1)
    with pytest.raises(TypeError, match="argument 'only_after'"):
        f(volumes, times, 0.7, 0.3, 2, only_after=0)
    with pytest.raises(TypeError, match="argument 'order_type'"):
        f(volumes, times, 0.7, 0.3, 2, order_type=None)
    for option in ("order_type", "flag_filter"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            f(volumes, times, 0.7, 0.3, 2, **{option: "mid\0x"})
    strided = np.array([66, 0, 83, 0, 66, 0, 66, 0, 83, 0], dtype=np.int64)[::2]
    np.testing.assert_array_equal(f(volumes, times, 0.7, 0.3, 2, flags=strided, flag_filter="diff"),
                                  f(volumes, times, 0.7, 0.3, 2, flags=strided.copy(), flag_filter="diff"))

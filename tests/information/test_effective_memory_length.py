"""Effective memory length and per-lag information gain of a two-state series."""
import math
import os

import numpy as np
import pytest

import korvanta

NAN = float("nan")


def states_of(data, q=0.5):
    s = sorted(data)
    q = 0.0 if math.isnan(q) else min(max(q, 0.0), 1.0)
    t = s[min(int(len(data) * q), len(data) - 1)]
    return [1 if v > t else 0 for v in data]


def entropy(window):
    j, w = sum(window), len(window)
    if j in (0, w):
        return 0.0
    p = j / w
    return -p * math.log2(p) - (1 - p) * math.log2(1 - p)


def conditional_entropy(window, k):
    w = len(window)
    if k >= w:
        return 0.0
    h = min(k, 32)
    ctx, pair = {}, {}
    for t in range(h, w):
        c = tuple(window[t - h:t])
        ctx[c] = ctx.get(c, 0) + 1
        pair[(c, window[t])] = pair.get((c, window[t]), 0) + 1
    n = w - h
    total = 0.0
    for c, count in ctx.items():
        hc = -sum(pair[(c, o)] / count * math.log2(pair[(c, o)] / count) for o in (0, 1) if (c, o) in pair)
        total += count / n * hc
    return total


def gains(window, max_lag):
    h = entropy(window)
    return [h - conditional_entropy(window, k) for k in range(1, min(max_lag, 32) + 1)]


def memory_length(window, max_lag, ratio):
    if max_lag == 0:
        return 0.0
    g = gains(window, max_lag)
    best = max([0.0] + [x for x in g if not math.isnan(x)])
    if best <= 0:
        return float(max_lag)
    return float(next((k + 1 for k, x in enumerate(g) if x >= ratio * best), max_lag))


def reference_rolling(data, window_size, max_lag, ratio=0.9, q=0.5, step=1):
    n, w = len(data), window_size + max_lag
    out_len, out_gain = np.zeros(n), np.zeros(n * max_lag)
    if n < w + 1:
        return out_len, out_gain
    s = states_of(list(data), q)
    for t in range(w, n, step):
        window = s[t - w:t]
        out_len[t] = memory_length(window, max_lag, ratio)
        g = gains(window, max_lag)
        out_gain[t * max_lag:t * max_lag + len(g)] = g
    return out_len, out_gain


def test_repeating_series_worked_example():
    data = np.array([0, 1, 2] * 20, float)
    assert korvanta.calculate_effective_memory_length(data, 20, 4) == 2.0
    assert gains(states_of(list(data))[-24:], 4) == pytest.approx([0.222644, 0.918296, 0.918296, 0.918296], abs=1e-6)


@pytest.mark.parametrize("data, window_size, max_lag, kwargs, expected", [
    (np.ones(30), 10, 3, {}, 3.0),                                   # constant: every gain 0
    (np.array([0.0, 1.0] * 15), 10, 3, {}, 3.0),                     # threshold is the upper middle value: all 0
    (np.array([0, 1, 2] * 20, float), 20, 4, {"threshold_ratio": 1.5}, 4.0),
    (np.array([0, 1, 2] * 20, float), 20, 0, {}, 0.0),
    (np.arange(10.0), 5, 5, {}, 0.0),                                 # n < W + 1
])
def test_effective_memory_length_cases(data, window_size, max_lag, kwargs, expected):
    assert korvanta.calculate_effective_memory_length(data, window_size, max_lag, **kwargs) == expected


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("window_size, max_lag, step, q", [(12, 3, 1, 0.5), (5, 6, 2, 0.3), (30, 40, 3, 0.7)])
def test_rolling_functions_match_the_reference(seed, window_size, max_lag, step, q):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=130).cumsum()
    want_len, want_gain = reference_rolling(data, window_size, max_lag, 0.8, q, step)
    got_len = korvanta.rolling_effective_memory_length(data, window_size, max_lag, threshold_ratio=0.8, quantile=q,
                                                       step=step)
    np.testing.assert_array_equal(got_len, want_len)
    for fn in (korvanta.rolling_information_gain, korvanta.rolling_information_gain_fast):
        np.testing.assert_allclose(fn(data, window_size, max_lag, quantile=q, step=step), want_gain,
                                   rtol=1e-12, atol=1e-12)
    w = window_size + max_lag
    whole = korvanta.calculate_effective_memory_length(data, window_size, max_lag, 0.8, q)
    assert whole == memory_length(states_of(list(data), q)[-w:], max_lag, 0.8)


def test_lags_above_32_stay_zero_and_the_fallback_is_max_lag():
    data = np.ones(100)
    out = korvanta.rolling_information_gain(np.random.default_rng(1).normal(size=100), 10, 40)
    rows = out.reshape(100, 40)
    assert np.all(rows[:, 32:] == 0.0) and np.any(rows[50:, :32] != 0.0)
    assert korvanta.calculate_effective_memory_length(data, 10, 40) == 40.0


def test_only_position_w_is_evaluated_when_n_is_w_plus_one():
    data = np.array([0, 1, 2] * 8 + [5.0], float)   # n = 25, W = 24
    out = korvanta.rolling_effective_memory_length(data, 20, 4)
    assert np.count_nonzero(out) == 1 and out[24] == memory_length(states_of(list(data))[:24], 4, 0.9)


def test_large_lags_on_a_short_series_are_quick_and_equal_the_plain_function():
    data = np.random.default_rng(3).normal(size=200)
    fast = korvanta.rolling_information_gain_fast(data, 40, 30)
    np.testing.assert_array_equal(fast, korvanta.rolling_information_gain(data, 40, 30))


def test_fast_variant_corner_with_window_size_zero():
    data = np.random.default_rng(4).normal(size=20)
    fast = korvanta.rolling_information_gain_fast(data, 0, 4).reshape(20, 4)
    plain = korvanta.rolling_information_gain(data, 0, 4).reshape(20, 4)
    s = states_of(list(data))
    for t in range(4, 20):
        assert np.all(fast[t] == entropy(s[t - 4:t]))
        np.testing.assert_allclose(plain[t], gains(s[t - 4:t], 4), atol=1e-12)


PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.rolling_effective_memory_length(np.ones(50), 5, 2, step=0), ValueError, "step must be positive"),
    (lambda: korvanta.rolling_information_gain(np.ones(50), 5, 2, step=0), ValueError, "step must be positive"),
    (lambda: korvanta.rolling_information_gain_fast(np.ones(5), 5, 2, step=0), ValueError, "step must be positive"),
    (lambda: korvanta.calculate_effective_memory_length(np.array([1.0, NAN] * 10), 3, 2), ValueError,
     "^NaN cannot be ordered$"),
    (lambda: korvanta.calculate_effective_memory_length(np.ones(20)[::2], 3, 2), TypeError,
     "The given array is not contiguous"),
    (lambda: korvanta.calculate_effective_memory_length(np.ones(20, np.float32), 3, 2), TypeError, "argument 'data'"),
    (lambda: korvanta.calculate_effective_memory_length(np.ones(20), -3, 2), OverflowError, None),
    (lambda: korvanta.calculate_effective_memory_length(np.ones(20), 3, 2, threshold_ratio=None), TypeError,
     "argument 'threshold_ratio'"),
    (lambda: korvanta.rolling_information_gain(np.ones(20), 3, 2, quantile="x"), TypeError, "argument 'quantile'"),
    (lambda: korvanta.rolling_information_gain(np.ones(4), 3, 2**62), OverflowError, None),
    # n * max_lag values: the result itself, refused before it is touched when the machine cannot hold it
    (lambda: korvanta.rolling_information_gain(np.ones(4), 3, PHYSICAL_MEMORY // 32 + 1), MemoryError,
     "^n \\* max_lag is too large$"),
    (lambda: korvanta.rolling_information_gain_fast(np.ones(4), 3, 2**60), MemoryError, None),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_short_data_is_no_error_even_with_nan():
    assert korvanta.calculate_effective_memory_length(np.array([NAN, 1.0]), 3, 2) == 0.0
    assert korvanta.rolling_information_gain(np.array([NAN, 1.0]), 3, 2).tolist() == [0.0] * 4
    assert korvanta.rolling_information_gain(np.ones(30), 5, 0).size == 0
    assert korvanta.calculate_effective_memory_length(np.ones(5), 2**64 - 1, 1) == 0.0

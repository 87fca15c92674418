"""Ordinal-pattern time irreversibility, static and transfer, simple and detailed."""
import itertools
import math

import numpy as np
import ordpy
import pytest

import korvanta

NAN = float("nan")


def pattern(window):
    """Insertion sort: a value moves left past values strictly greater than it (NaN never moves, is never passed)."""
    order = list(range(len(window)))
    for i in range(1, len(order)):
        v, j = order[i], i
        while j > 0 and window[v] < window[order[j - 1]]:
            order[j] = order[j - 1]
            j -= 1
        order[j] = v
    return tuple(p + 1 for p in order)


def reversed_pattern(p):
    return tuple(len(p) + 1 - s for s in p)


def reference_static(data, m):
    windows = [pattern(data[t:t + m]) for t in range(len(data) - m + 1)]
    catalogue = list(itertools.permutations(range(1, m + 1)))
    index = {p: k for k, p in enumerate(catalogue)}
    n = len(windows)
    p = np.zeros(len(catalogue))
    for w in windows:
        p[index[w]] += 1
    p /= n
    q = np.array([p[index[reversed_pattern(c)]] for c in catalogue])
    kl = 0.0
    for pk, qk in zip(p, q):
        if pk > 0:
            if qk == 0:
                kl = math.inf
                break
            kl += pk * math.log(pk / qk)
    h = -sum(x * math.log(x) for x in p if x > 0)
    local = np.full(len(data), NAN)
    signed, bias, freq = local.copy(), local.copy(), local.copy()
    for t, w in enumerate(windows):
        k = index[w]
        local[t + m - 1], signed[t + m - 1] = abs(p[k] - q[k]), p[k] - q[k]
        bias[t + m - 1] = p[k] / (p[k] + q[k]) - 0.5
        freq[t + m - 1] = p[k]
    counts = {}
    for w in windows:
        counts[w] = counts.get(w, 0) + 1
    simple = 0.5 * sum(abs(c / n - counts.get(reversed_pattern(w), 0) / n) for w, c in counts.items())
    forbidden = int((p == 0).sum())
    return simple, {
        "i_ord": 0.5 * np.abs(p - q).sum(), "permutation_entropy": h,
        "normalized_permutation_entropy": h / math.log(len(catalogue)), "forbidden_count": forbidden,
        "forbidden_ratio": forbidden / len(catalogue), "kl_divergence": kl, "local_irreversibility": local,
        "local_irreversibility_signed": signed, "relative_bias": bias, "pattern_frequencies": freq,
        "pattern_frequency_all": p,
    }


def reference_transfer(data, m):
    catalogue = list(itertools.permutations(range(1, m + 1)))
    index = {p: k for k, p in enumerate(catalogue)}
    s = [index[pattern(data[t:t + m])] for t in range(len(data) - m + 1)]
    size = len(catalogue)
    c = np.zeros((size, size))
    for a, b in zip(s, s[1:]):
        c[a, b] += 1
    r = c.sum(axis=1)
    t = np.divide(c, r[:, None], out=np.zeros_like(c), where=r[:, None] > 0)
    pi = r / r.sum() if r.sum() > 0 else np.zeros(size)
    f = pi[:, None] * t
    active = pi > 0
    simple = 0.5 * np.abs(f - f.T)[np.ix_(active, active)].sum()
    rate = sum(pi[a] * -sum(x * math.log(x) for x in t[a] if x > 0) for a in range(size) if pi[a] > 0)
    diff = np.full(len(data), NAN)
    direction = diff.copy()
    for i, (a, b) in enumerate(zip(s, s[1:])):
        diff[i + m], direction[i + m] = abs(f[a, b] - f[b, a]), f[a, b] - f[b, a]
    return simple, {"i_trans": 0.5 * np.abs(f - f.T).sum(), "entropy_rate": rate, "transition_entropy": rate,
                    "stationary_distribution": pi, "transition_matrix": t, "flow_differences": diff,
                    "flow_direction": direction}


def assert_dicts_close(got, want):
    assert list(got) == list(want)
    for key, value in want.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_allclose(got[key], value, rtol=1e-12, atol=1e-15, err_msg=key)
        elif key == "forbidden_count":
            assert type(got[key]) is int and got[key] == value
        else:
            assert got[key] == pytest.approx(value, rel=1e-12, abs=1e-15), key


SERIES = {
    "random": np.random.default_rng(0).normal(size=80),
    "ties": np.random.default_rng(1).integers(0, 3, 60).astype(float),
    "nan and inf": np.array([1.0, NAN, 3.0, -np.inf, 2.0, 2.0, np.inf, NAN, 0.5, 4.0, 1.5, NAN, 2.5]),
    "walk": np.random.default_rng(2).normal(size=300).cumsum(),
}


@pytest.mark.parametrize("name", SERIES)
@pytest.mark.parametrize("m", [2, 3, 4, 5])
def test_all_forms_match_the_reference(name, m):
    data = SERIES[name]
    simple, detailed = reference_static(list(data), m)
    assert korvanta.time_irreversibility_static_simple(data, m) == pytest.approx(simple, rel=1e-12)
    assert_dicts_close(korvanta.time_irreversibility_static_detailed(data, m), detailed)
    simple, detailed = reference_transfer(list(data), m)
    assert korvanta.time_irreversibility_transfer_simple(data, m) == pytest.approx(simple, rel=1e-12, abs=1e-15)
    assert_dicts_close(korvanta.time_irreversibility_transfer_detailed(data, m), detailed)


@pytest.mark.parametrize("m", [3, 4, 6])
def test_permutation_entropy_matches_the_libraries(m):
    antropy = pytest.importorskip("antropy")  # imported here: its compiled kernels load slowly
    data = np.random.default_rng(m).normal(size=500)   # no ties, so every argsort agrees
    got = korvanta.time_irreversibility_static_detailed(data, m)
    assert got["permutation_entropy"] == pytest.approx(ordpy.permutation_entropy(data, dx=m, base="e",
                                                                                 normalized=False), rel=1e-12)
    assert got["normalized_permutation_entropy"] == pytest.approx(antropy.perm_entropy(data, order=m,
                                                                                       normalize=True), rel=1e-12)


def test_worked_examples():
    d = np.array([1, 2, 3, 2, 1.0])
    assert korvanta.time_irreversibility_transfer_simple(d, 3) == 0.5
    assert korvanta.time_irreversibility_transfer_detailed(d, 3)["i_trans"] == 1.0
    for series in (np.ones(12), np.arange(12.0)):
        s = korvanta.time_irreversibility_static_detailed(series, 4)
        assert korvanta.time_irreversibility_static_simple(series, 4) == 0.5
        assert (s["i_ord"], s["permutation_entropy"], s["forbidden_count"], s["kl_divergence"]) == (1.0, 0.0, 23,
                                                                                                    math.inf)
        assert np.all(s["relative_bias"][3:] == 0.5)
    t = korvanta.time_irreversibility_transfer_detailed(np.ones(12), 4)
    assert t["stationary_distribution"][0] == 1.0 and t["transition_matrix"][0, 0] == 1.0
    assert t["i_trans"] == 0.0 and t["entropy_rate"] == 0.0
    assert np.all(np.isnan(t["flow_differences"][:4])) and np.all(t["flow_differences"][4:] == 0.0)


def test_one_window():
    d = np.array([3.0, 1.0, 2.0])
    assert korvanta.time_irreversibility_static_simple(d, 3) == 0.5
    assert korvanta.time_irreversibility_static_detailed(d, 3)["i_ord"] == 1.0
    assert korvanta.time_irreversibility_transfer_simple(d, 3) == 0.0
    t = korvanta.time_irreversibility_transfer_detailed(d, 3)
    assert t["i_trans"] == 0.0 and t["entropy_rate"] == 0.0
    assert not t["stationary_distribution"].any() and not t["transition_matrix"].any()
    assert np.all(np.isnan(t["flow_direction"]))


def test_positions_before_the_first_window_end_stay_nan():
    d = np.random.default_rng(3).normal(size=10)
    s = korvanta.time_irreversibility_static_detailed(d)
    t = korvanta.time_irreversibility_transfer_detailed(d)
    assert np.isnan(s["pattern_frequencies"][:4]).all() and not np.isnan(s["pattern_frequencies"][4:]).any()
    assert np.isnan(t["flow_direction"][:5]).all() and not np.isnan(t["flow_direction"][5:]).any()
    assert s["pattern_frequency_all"].sum() == pytest.approx(1.0)
    assert t["transition_matrix"].shape == (120, 120)


def simple_by_counts(data, m):
    windows = [pattern(list(data[t:t + m])) for t in range(len(data) - m + 1)]
    counts = {}
    for w in windows:
        counts[w] = counts.get(w, 0) + 1
    n = len(windows)
    return 0.5 * sum(abs(c / n - counts.get(reversed_pattern(w), 0) / n) for w, c in counts.items())


@pytest.mark.parametrize("data", [
    np.tile([0.0, 1.0, 2.0, 3.0, 2.0, 1.0, 5.0], 12),           # repeating windows, ties
    np.tile([4.0, 1.0, 3.0, 1.0, 2.0], 15) + np.repeat(np.arange(15.0), 5) * 1e-3,
])
def test_windows_beyond_twenty_values_use_the_same_stable_order(data):
    for m in (21, 25, 30):
        assert korvanta.time_irreversibility_static_simple(data, m) == pytest.approx(simple_by_counts(data, m))


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.time_irreversibility_static_simple(np.array([]), 1), ValueError, "嵌入维度m必须大于等于2"),
    (lambda: korvanta.time_irreversibility_transfer_detailed(np.ones(3), 0), ValueError, "嵌入维度m必须大于等于2"),
    (lambda: korvanta.time_irreversibility_static_detailed(np.ones(4)), ValueError, "数据长度必须大于等于嵌入维度m"),
    (lambda: korvanta.time_irreversibility_transfer_detailed(np.ones(4)), ValueError,
     "数据长度必须大于等于嵌入维度m"),
    (lambda: korvanta.time_irreversibility_static_detailed(np.ones(4), 11), ValueError, "嵌入维度m过大"),
    (lambda: korvanta.time_irreversibility_transfer_simple(np.ones(4), 8), ValueError, "嵌入维度m过大"),
    (lambda: korvanta.time_irreversibility_transfer_detailed(np.ones(4), 8), ValueError, "嵌入维度m过大"),
    (lambda: korvanta.time_irreversibility_static_simple(np.ones(4), None), TypeError, "argument 'm'"),
    (lambda: korvanta.time_irreversibility_static_simple(np.ones(4), -1), OverflowError, None),
    (lambda: korvanta.time_irreversibility_static_simple(np.ones(4, np.int64)), TypeError, "argument 'data'"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_bounds_and_their_neighbours():
    data = np.random.default_rng(6).normal(size=30)
    assert math.isnan(korvanta.time_irreversibility_static_simple(np.ones(4)))
    assert math.isnan(korvanta.time_irreversibility_transfer_simple(np.ones(4)))
    assert korvanta.time_irreversibility_static_simple(data, 11) == pytest.approx(0.5)  # no bound on the simple static form
    assert korvanta.time_irreversibility_static_detailed(data, 10)["pattern_frequency_all"].size == 3628800
    assert korvanta.time_irreversibility_transfer_simple(data, 7) >= 0.0
    assert korvanta.time_irreversibility_static_detailed(data[::2], 3)["i_ord"] == \
        korvanta.time_irreversibility_static_detailed(data[::2].copy(), 3)["i_ord"]

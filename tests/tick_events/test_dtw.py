"""DTW distances against two independent implementations, and the rolling form against a brute force."""
import math
import re

import numpy as np
import pytest

import korvanta

dtaidistance_dtw = pytest.importorskip("dtaidistance.dtw")
dtw_python = pytest.importorskip("dtw")

PAIR_FORMS = [korvanta.dtw_distance, korvanta.fast_dtw_distance, korvanta.super_dtw_distance]


def reference_unbanded(a, b):
    return dtw_python.dtw(a, b, dist_method="cityblock", step_pattern="symmetric1").distance


def reference_banded(a, b, r):
    return dtw_python.dtw(a, b, dist_method="cityblock", step_pattern="symmetric1",
                          window_type="sakoechiba", window_args={"window_size": r}).distance


@pytest.mark.parametrize("n, m, seed", [(1, 1, 0), (1, 9, 1), (17, 5, 2), (30, 41, 3), (64, 64, 4)])
def test_unbanded_forms_match_both_references(n, m, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=n), rng.normal(size=m) * 3
    expected = dtaidistance_dtw.distance(a, b, inner_dist="euclidean")
    assert reference_unbanded(a, b) == pytest.approx(expected, rel=1e-12)
    for form in PAIR_FORMS:
        assert form(a, b) == pytest.approx(expected, rel=1e-12), form.__name__
        assert form(list(b), tuple(a)) == pytest.approx(expected, rel=1e-12), form.__name__


@pytest.mark.parametrize("radius", [0, 1, 2, 5, 39])
def test_band_matches_sakoe_chiba_window_on_equal_lengths(radius):
    rng = np.random.default_rng(radius)
    a, b = rng.normal(size=40), np.cumsum(rng.normal(size=40))
    expected = reference_banded(a, b, radius)
    assert dtaidistance_dtw.distance(a, b, window=radius + 1, inner_dist="euclidean") == pytest.approx(expected)
    for form in PAIR_FORMS:
        assert form(a, b, radius=radius) == pytest.approx(expected, rel=1e-12), form.__name__


def test_band_of_radius_one_ignores_cells_outside_it():
    # A huge value reachable only off the band's diagonals leaves the banded result untouched.
    a = [0.0, 0.0, 0.0, 0.0, 0.0]
    b = [0.0, 0.0, 0.0, 0.0, 0.0]
    assert korvanta.dtw_distance(a, b, radius=1) == 0.0
    a2 = [1.0, 2.0, 3.0, 4.0, 5.0]
    b2 = [1.0, 2.0, 3.0, 4.0, 1e9]
    # The last element must match somewhere: inside the band only cells |i - j| <= 1 count.
    assert korvanta.dtw_distance(a2, b2, radius=1) == pytest.approx(reference_banded(a2, b2, 1))


def test_identical_series_give_zero():
    s = [1.0, 5.0, -2.0, 3.5]
    for form in PAIR_FORMS:
        assert form(s, s) == 0.0


@pytest.mark.parametrize("form, both_empty, one_empty", [
    (korvanta.dtw_distance, 0.0, math.inf),
    (korvanta.fast_dtw_distance, math.nan, math.nan),
    (korvanta.super_dtw_distance, 0.0, 0.0),
])
def test_empty_inputs(form, both_empty, one_empty):
    for value, expected in ((form([], []), both_empty), (form([], [1.0]), one_empty), (form([1.0], []), one_empty)):
        if math.isnan(expected):
            assert math.isnan(value)
        else:
            assert value == expected


def test_radius_zero_on_lengths_four_and_six():
    a, b = [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 1.5, 2.0, 2.5, 3.0]
    assert korvanta.dtw_distance(a, b, radius=0) == math.inf
    assert korvanta.super_dtw_distance(a, b, radius=0) == math.inf
    # radius 1 still leaves the end cell 2 off the diagonal; radius 3 (= 6 // 2) reaches it
    assert korvanta.fast_dtw_distance(a, b, radius=1) == pytest.approx(korvanta.dtw_distance(a, b, radius=3))
    assert korvanta.fast_dtw_distance(a, b, radius=0) == pytest.approx(korvanta.dtw_distance(a, b, radius=3))


def nan_skipping_dtw(a, b):
    """The recurrence written out: a NaN neighbour is passed over (NaN only when all three are)."""
    n, m = len(a), len(b)
    d = [[math.inf] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0.0
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            finite = [v for v in (d[i - 1][j], d[i][j - 1], d[i - 1][j - 1]) if not math.isnan(v)]
            d[i][j] = abs(a[i - 1] - b[j - 1]) + (min(finite) if finite else math.nan)
    return d[n][m]


@pytest.mark.parametrize("a, b", [
    ([0.0, math.nan, 1.0], [0.0, 1.0]),
    ([math.nan], [math.nan]),
    ([0.0, math.nan], [0.0]),
    ([1.0, 2.0, math.nan, 2.0, 1.0], [1.0, math.nan, 2.0, 1.0]),
])
def test_nan_neighbours_are_passed_over(a, b):
    expected = nan_skipping_dtw(a, b)
    for form in PAIR_FORMS:
        got = form(a, b)
        assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected), form.__name__


def test_super_threshold_and_lower_bound():
    assert korvanta.super_dtw_distance([0.0], [1.0], early_termination_threshold=1.5) == math.inf
    assert korvanta.super_dtw_distance([0.0], [1.0], early_termination_threshold=1.5,
                                       lower_bound_pruning=False) == 1.0
    rng = np.random.default_rng(7)
    a, b = rng.normal(size=20), rng.normal(size=25)
    d = korvanta.dtw_distance(a, b)
    assert korvanta.super_dtw_distance(a, b, early_termination_threshold=d, lower_bound_pruning=False) == \
        pytest.approx(d)
    assert korvanta.super_dtw_distance(a, b, early_termination_threshold=d * 0.5,
                                       lower_bound_pruning=False) == math.inf
    assert korvanta.super_dtw_distance(a, b, early_termination_threshold=1e-9,
                                       lower_bound_pruning=False) == math.inf


@pytest.mark.parametrize("form, message", [
    (korvanta.dtw_distance, "DTW距离计算超时"),
    (korvanta.fast_dtw_distance, "快速DTW距离计算超时"),
    (korvanta.super_dtw_distance, "超级DTW距离计算超时"),
])
def test_zero_budget_raises_time_out_value_error(form, message):
    with pytest.raises(ValueError) as info:
        form([1.0, 2.0], [1.0, 3.0], timeout_seconds=0)
    text = str(info.value)
    match = re.fullmatch(re.escape(message) + r"\(([0-9.]+)s\)", text)
    assert match, text
    assert "e" not in match.group(1) and float(match.group(1)) > 0


def test_lower_bound_answers_before_the_budget():
    assert korvanta.super_dtw_distance([0.0], [1.0], timeout_seconds=0, early_termination_threshold=1.5) == math.inf


@pytest.mark.parametrize("kwargs, error", [
    ({"radius": -1}, OverflowError),
    ({"radius": 1.5}, TypeError),
    ({"timeout_seconds": "x"}, TypeError),
])
def test_argument_errors(kwargs, error):
    with pytest.raises(error):
        korvanta.dtw_distance([1.0], [2.0], **kwargs)


def test_sequence_arguments_refuse_text_and_non_numbers():
    with pytest.raises(TypeError, match="argument 's1'"):
        korvanta.dtw_distance("abc", [1.0])
    with pytest.raises(TypeError, match="argument 's2'"):
        korvanta.fast_dtw_distance([1.0], [1.0, "x"])
    for bad in (None, 1):
        with pytest.raises(TypeError, match="lower_bound_pruning"):
            korvanta.super_dtw_distance([1.0], [1.0], lower_bound_pruning=bad)


# ---- rolling form -------------------------------------------------------------------------

def zscore(v):
    v = np.asarray(v, dtype=float)
    return (v - v.mean()) / v.std()


def rolling_reference(son, dragon, times, minute_back):
    with np.errstate(invalid="ignore", divide="ignore"):
        template = zscore(dragon) if len(dragon) else np.array([])
    out = []
    for i in range(len(son)):
        lo = times[i] - minute_back * 6e10
        window = [son[h] for h in range(i + 1) if lo < times[h] <= times[i]]
        if len(window) < 2 or len(template) < 2 or not np.var(window) > 0:
            out.append(math.nan)
            continue
        out.append(reference_unbanded(zscore(window), template))
    return np.array(out)


@pytest.mark.parametrize("sort_times", [True, False])
def test_rolling_matches_brute_force(sort_times):
    rng = np.random.default_rng(11)
    n = 60
    steps = rng.choice([0.0, 5e9, 1e10, 3e10], size=n)
    times = 1.7e18 + np.cumsum(steps)
    if not sort_times:
        rng.shuffle(times)
    son = rng.normal(size=n).round(1)
    son[10:14] = 2.0  # a constant stretch
    dragon = rng.normal(size=7)
    got = korvanta.rolling_dtw_distance(son, dragon, times, 1.0)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, rolling_reference(son, dragon, times, 1.0), rtol=1e-12)
    assert math.isnan(got[0])


def test_rolling_window_edges_and_degenerate_templates():
    times = np.array([0.0, 6e10, 6e10, 1.2e11, 1.5e11])
    son = np.array([1.0, 2.0, 4.0, 3.0, 7.0])
    dragon = np.array([0.0, 1.0, 3.0])
    got = korvanta.rolling_dtw_distance(son, dragon, times, 1.0)
    # row 1: the row exactly one minute back is outside; row 2 shares row 1's stamp
    np.testing.assert_allclose(got, rolling_reference(son, dragon, times, 1.0))
    assert math.isnan(got[1]) and not math.isnan(got[2])
    assert np.isnan(korvanta.rolling_dtw_distance(son, np.array([2.0, 2.0]), times, 1.0)).all()
    assert np.isnan(korvanta.rolling_dtw_distance(son, np.array([2.0]), times, 1.0)).all()


def test_rolling_errors():
    with pytest.raises(ValueError, match="^son和exchtime长度必须相同: exchtime holds 2 values, fewer than the 3 of son$"):
        korvanta.rolling_dtw_distance(np.zeros(3), np.zeros(3), np.zeros(2), 1.0)
    with pytest.raises(TypeError, match="argument 'exchtime'"):
        korvanta.rolling_dtw_distance(np.zeros(3), np.zeros(3), np.zeros(3, dtype=np.int64), 1.0)
    assert korvanta.rolling_dtw_distance(np.zeros(0), np.zeros(3), np.zeros(0), 1).shape == (0,)


def test_full_matrix_larger_than_memory_is_refused():
    long = np.zeros(2_000_000)
    with pytest.raises(MemoryError, match="DTW matrix too large"):
        korvanta.dtw_distance(long, long)
    # the rolling-row forms keep two rows only
    assert korvanta.fast_dtw_distance(long[:20000], long[:300]) == 0.0

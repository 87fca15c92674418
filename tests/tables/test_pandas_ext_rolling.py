"""Rolling time-window statistics against a window-by-window reference."""
import math

import numpy as np
import pandas as pd
import pytest

import korvanta

NAN = float("nan")
ALL = ["sum", "mean", "count", "std", "skew", "max", "min", "median", "rank", "last", "first",
       "trend_time", "trend_oneton"]


def window_of(times, i, window, forward, include, stat):
    n = len(times)
    if forward:
        test = (lambda j: times[j] <= times[i] + window) if stat == "skew" else (lambda j: times[j] - times[i] <= window)
        js = [j for j in range(i, n) if test(j)]
    else:
        js = [j for j in range(0, i + 1) if times[j] >= times[i] - window]
    keeps = stat == "rank" or (forward and stat == "trend_oneton")
    if not include and not keeps:
        js = [j for j in js if j != i]
    return js


def reference(times, values, window, stat, include, forward):
    out = []
    for i in range(len(times)):
        js = window_of(times, i, window, forward, include, stat)
        x = [values[j] for j in js]
        t = [times[j] for j in js]
        k = len(x)
        r = NAN
        if stat == "sum":
            r = sum(x) if (k or forward) else NAN
        elif stat == "mean":
            r = sum(x) / k if k else NAN
        elif stat == "count":
            r = float(k)
        elif stat == "std" and k >= 2:
            var = (sum(a * a for a in x) - sum(x) ** 2 / k) / (k - 1)
            r = math.sqrt(var) if var > 0 else NAN
        elif stat == "skew" and k >= 3:
            m = sum(x) / k
            m2 = sum((a - m) ** 2 for a in x) / k
            m3 = sum((a - m) ** 3 for a in x) / k
            r = m3 / m2 ** 1.5 if m2 > 0 else NAN
        elif stat in ("max", "min") and k:
            r = max(x) if stat == "max" else min(x)
        elif stat == "median" and k:
            s = sorted(x)
            r = s[k // 2] if k % 2 else (s[k // 2 - 1] + s[k // 2]) * 0.5
        elif stat == "rank" and k >= 2:
            s = sorted(x)
            v = values[i]
            if forward:
                places = [p for p, a in enumerate(s) if abs(a - v) < 1e-10]
                r = (places[0] + places[-1]) * 0.5 / (k - 1)
            else:
                r = (sum(a <= v for a in x) - 1) / (k - 1)
        elif stat == "last" and k:
            r = x[-1]
        elif stat == "first" and k:
            r = x[0]
        elif stat == "trend_time" and k >= 2:
            vt = sum(a * a for a in t) - sum(t) ** 2 / k
            vx = sum(a * a for a in x) - sum(x) ** 2 / k
            if vt > 0 and vx > 0:
                r = (sum(a * b for a, b in zip(t, x)) - sum(t) * sum(x) / k) / (math.sqrt(vx) * math.sqrt(vt))
        elif stat == "trend_oneton" and k >= 2:
            m = sum(x) / k
            e = (k * k - 1) / 12
            d = sum(a * a for a in x) - m * k * m
            w = sum((p + 1) * a for p, a in enumerate(x))
            if d > 0:
                r = (w + (k + 1) * -0.5 * k * m) / (math.sqrt(d) * math.sqrt(e))
        out.append(r)
    return out


def close(a, b, tol=1e-7):
    assert len(a) == len(b)
    for i, (x, y) in enumerate(zip(a, b)):
        if math.isnan(y):
            assert math.isnan(x), (i, x, y)
        else:
            assert x == pytest.approx(y, rel=tol, abs=tol), (i, x, y)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(3)
    times = np.cumsum(rng.choice([0.0, 0.5, 1.0, 1.5], size=120))
    values = np.round(rng.normal(size=120), 3)  # distinct enough, with some ties
    return times, values


@pytest.mark.parametrize("stat", ALL)
@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("forward", [True, False])
def test_matches_reference(series, stat, include, forward):
    if forward and stat == "first":
        pytest.skip("forward has no first")
    times, values = series
    fn = korvanta.rolling_window_stat if forward else korvanta.rolling_window_stat_backward
    got = fn(times, values, 3.0, stat, include)
    close(got, reference(list(times), list(values), 3.0, stat, include, forward))
    # any sequence is accepted, with the same result
    assert fn(list(times), tuple(values), 3, stat, include) == pytest.approx(got, nan_ok=True)


@pytest.mark.parametrize("stat", ["sum", "mean", "count", "std", "max", "min", "median"])
def test_backward_matches_pandas_time_rolling(stat):
    rng = np.random.default_rng(11)
    ns = np.cumsum(rng.integers(1, 900, size=400)) * 1_000_000
    values = rng.normal(size=400)
    s = pd.Series(values, index=pd.to_datetime(ns))
    expected = getattr(s.rolling("3s", closed="both"), stat)().to_numpy()
    got = korvanta.rolling_window_stat_backward(ns.astype(np.float64), values, 3e9, stat, True)
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9)


EXAMPLE = dict(times=[0, 1, 2, 3, 4], values=[1, 2, 3, 4, 5], window=2)


@pytest.mark.parametrize("forward, stat, include, expected", [
    (True, "mean", True, [2.0, 3.0, 4.0, 4.5, 5.0]),
    (True, "mean", False, [2.5, 3.5, 4.5, 5.0, NAN]),
    (False, "mean", True, [1.0, 1.5, 2.0, 3.0, 4.0]),
    (False, "mean", False, [NAN, 1.0, 1.5, 2.5, 3.5]),
    (True, "count", True, [3, 3, 3, 2, 1]),
    (True, "count", False, [2, 2, 2, 1, 0]),
    (False, "count", False, [0, 1, 2, 2, 2]),
    (True, "sum", False, [5.0, 7.0, 9.0, 5.0, 0.0]),
    (False, "sum", False, [NAN, 1.0, 3.0, 5.0, 7.0]),
])
def test_worked_values(forward, stat, include, expected):
    fn = korvanta.rolling_window_stat if forward else korvanta.rolling_window_stat_backward
    close(fn(**EXAMPLE, stat_type=stat, include_current=include), [float(e) for e in expected])


def test_rank_ties_and_extremes():
    assert korvanta.rolling_window_stat([0, 1, 2], [5, 5, 7], 10, "rank", False)[0] == 0.25
    assert korvanta.rolling_window_stat_backward([0, 1, 2], [7, 5, 5], 10, "rank", False)[2] == 0.5
    assert korvanta.rolling_window_stat_backward([0, 1], [NAN, NAN], 10, "max", True) == [-math.inf, -math.inf]
    assert math.isnan(korvanta.rolling_window_stat_backward([0], [1.0], 10, "max", False)[0])
    # forward queue keeps a smaller value in front of a NaN; backward skips the NaN
    assert korvanta.rolling_window_stat([0, 1, 2], [1, NAN, 5], 10, "max", True)[0] == 1
    assert korvanta.rolling_window_stat_backward([0, 1, 2], [1, NAN, 5], 10, "max", True)[2] == 5
    assert math.isnan(korvanta.rolling_window_stat([0, 1], [2, 2], 5, "std", True)[0])
    assert math.isnan(korvanta.rolling_window_stat([0, 1], [2, 3], 5, "skew", True)[0])


@pytest.mark.parametrize("bad", [NAN, math.inf])
def test_results_recover_once_a_non_finite_value_left(bad):
    times = list(range(12))
    values = [float(v) for v in range(1, 13)]
    values[2] = bad
    fwd = korvanta.rolling_window_stat(times, values, 2, "mean", True)
    bwd = korvanta.rolling_window_stat_backward(times, values, 2, "std", True)
    for got, forward, stat in [(fwd, True, "mean"), (bwd, False, "std")]:
        for i in range(12):
            js = window_of(times, i, 2, forward, True, stat)
            if 2 in js:
                assert not math.isfinite(got[i])
            else:
                clean = reference(times, values, 2, stat, True, forward)[i]
                assert got[i] == pytest.approx(clean, nan_ok=True), i
    for stat in ["sum", "mean", "std", "skew", "trend_time"]:
        for forward in [True, False]:
            fn = korvanta.rolling_window_stat if forward else korvanta.rolling_window_stat_backward
            got = fn(times, values, 2, stat, False)
            ref = reference(times, [0.0 if not math.isfinite(v) else v for v in values], 2, stat, False, forward)
            for i in range(12):
                if 2 not in window_of(times, i, 2, forward, False, stat):
                    assert got[i] == pytest.approx(ref[i], nan_ok=True), (stat, forward, i)


def test_options_and_errors():
    for fn in [korvanta.rolling_window_stat, korvanta.rolling_window_stat_backward]:
        assert fn([], [], 1.0, "mean", True) == []
        # an unknown name is refused whatever the data, empty times included
        for times, values in [([0.0], [1.0]), ([], [])]:
            with pytest.raises(ValueError, match="^不支持的统计类型: Mean$"):
                fn(times, values, 1.0, "Mean", True)
        with pytest.raises(ValueError):
            fn([0.0, 1.0, 2.0], [1.0, 2.0], 1.0, "mean", True)
        with pytest.raises(TypeError):
            fn([0.0], [1.0], 1.0, "mean", 1)
        with pytest.raises(TypeError):
            fn("01", [1.0, 2.0], 1.0, "mean", True)
        assert len(fn([0.0, 1.0], [1.0, 2.0, 3.0], 1.0, "mean", True)) == 2
    with pytest.raises(ValueError, match="^不支持的统计类型: first$"):
        korvanta.rolling_window_stat([0.0], [1.0], 1.0, "first", True)
    assert korvanta.rolling_window_stat_backward([0.0, 1.0], [1.0, 2.0], 1.0, "first", True) == [1.0, 1.0]


def test_equal_times_join_their_own_side():
    times = [0.0, 1.0, 1.0, 2.0]
    values = [1.0, 2.0, 3.0, 4.0]
    assert korvanta.rolling_window_stat(times, values, 0.0, "count", True) == [1, 2, 1, 1]
    assert korvanta.rolling_window_stat_backward(times, values, 0.0, "count", True) == [1, 1, 2, 1]

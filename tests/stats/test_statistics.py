"""Least squares, sampled rolling dispersion, frame column correlation, range loops."""
import math

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import korvanta

NAN = math.nan


# ---- least squares ------------------------------------------------------------

@pytest.fixture
def regression():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 3))
    y = 1.5 + x @ np.array([0.5, -2.0, 0.25]) + rng.normal(scale=0.3, size=60)
    return x, y


def test_ols_matches_statsmodels(regression):
    x, y = regression
    fit = sm.OLS(y, sm.add_constant(x)).fit()
    out = korvanta.ols(x, y)
    np.testing.assert_allclose(out[:-1], fit.params, rtol=1e-10)
    assert out[-1] == pytest.approx(fit.rsquared, rel=1e-10)
    x_pred = np.random.default_rng(1).normal(size=(5, 3))
    np.testing.assert_allclose(korvanta.ols_predict(x, y, x_pred), fit.predict(sm.add_constant(x_pred)), rtol=1e-10)
    np.testing.assert_allclose(korvanta.ols_residuals(x, y), fit.resid, rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("flag, length", [(False, 4), (True, 5), (None, 5)])
def test_ols_r2_flag(regression, flag, length):
    x, y = regression
    assert korvanta.ols(x, y, flag).shape == (length,)
    assert korvanta.ols(x, y).shape == (5,)


def test_ols_intercept_only_and_degenerate_fits():
    y = np.array([1.0, 2.0, 4.0, 9.0])
    out = korvanta.ols(np.empty((4, 0)), y)
    assert out[0] == pytest.approx(y.mean()) and abs(out[1]) < 1e-12
    assert math.isnan(korvanta.ols(np.empty((3, 0)), np.full(3, 2.0))[1])
    # A column of ones duplicates the intercept: singular, no error.
    x = np.column_stack([np.ones(4), [1.0, 2.0, 3.0, 5.0]])
    assert not np.all(np.isfinite(korvanta.ols(x, y)))
    # A perfect fit.
    x = np.arange(6.0).reshape(-1, 1)
    assert korvanta.ols(x, 3 * x[:, 0] - 1)[-1] == pytest.approx(1.0)


def test_ols_residuals_skip_rows_with_nan(regression):
    x, y = (a.copy() for a in regression)
    y[3] = NAN
    x[10, 1] = NAN
    keep = np.ones(len(y), bool)
    keep[[3, 10]] = False
    out = korvanta.ols_residuals(x, y)
    assert math.isnan(out[3]) and math.isnan(out[10])
    fit = sm.OLS(y[keep], sm.add_constant(x[keep])).fit()
    np.testing.assert_allclose(out[keep], fit.resid, rtol=1e-8, atol=1e-12)
    # An infinite row is not excluded: it takes part in the fit.
    x[20, 0] = math.inf
    assert not np.isfinite(korvanta.ols_residuals(x, y)[keep]).all()
    assert np.isnan(korvanta.ols_residuals(np.full((3, 1), NAN), np.ones(3))).all()
    assert korvanta.ols_residuals(np.empty((0, 2)), np.empty(0)).shape == (0,)
    assert korvanta.ols_predict(x, y, np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("call", [
    lambda: korvanta.ols(np.ones((4, 1)), np.ones(3)),
    lambda: korvanta.ols_predict(np.ones((4, 1)), np.ones(5), np.ones((2, 1))),
    lambda: korvanta.ols_predict(np.ones((4, 1)), np.ones(4), np.ones((2, 2))),
    lambda: korvanta.ols_residuals(np.ones((4, 1)), np.ones(3)),
])
def test_ols_mismatched_shapes_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_ols_argument_types():
    with pytest.raises(TypeError, match="calculate_r2"):
        korvanta.ols(np.ones((3, 1)), np.ones(3), 1)
    with pytest.raises(TypeError, match="'x'"):
        korvanta.ols(np.ones(3), np.ones(3))


# ---- sampled rolling dispersion -------------------------------------------------

def ref_dispersion(values, lookback, interval, min_periods, kind):
    out = [NAN] * len(values)
    for i in range(len(values)):
        if lookback == 0 or i + 1 < lookback:
            continue
        start = i + 1 - lookback
        samples = [values[j] for j in range(start, i + 1, interval)]
        if len(samples) < max(min_periods, 1):
            continue
        with np.errstate(all="ignore"):
            r = np.log(np.array(samples[1:]) / np.array(samples[:-1]))
        m = len(r)
        with np.errstate(all="ignore"):
            mean = r.sum() / m if m else NAN
            var = ((r - mean) ** 2).sum() / m if m else NAN
        if kind == "vol":
            out[i] = math.sqrt(var) if var > 0 else 0.0
        elif kind == "cv":
            if abs(mean) < 2.220446049250313e-16:
                continue
            out[i] = math.sqrt(var) / abs(mean) if var > 0 else 0.0
        else:
            if m == 0:
                continue
            s = sorted(r)
            h = m // 2
            med = abs(s[h] if m % 2 else (s[h - 1] + s[h]) * 0.5)
            if med < 2.220446049250313e-16:
                continue
            a, b = m // 4, 3 * m // 4
            q1, q3 = (s[a], s[b]) if m % 4 else ((s[a - 1] + s[a]) * 0.5, (s[b - 1] + s[b]) * 0.5)
            if q3 - q1 >= 0:
                out[i] = (q3 - q1) / med
    return np.array(out)


FUNCS = {"vol": korvanta.rolling_volatility, "cv": korvanta.rolling_cv, "qcv": korvanta.rolling_qcv}


@pytest.mark.parametrize("kind", ["vol", "cv", "qcv"])
@pytest.mark.parametrize("lookback, interval, min_periods", [
    (5, 2, 2), (5, 3, 2), (9, 2, 3), (12, 1, 3), (8, 3, 1), (1, 1, 1), (6, 10, 1), (0, 1, 2),
])
def test_rolling_dispersion_matches_reference(kind, lookback, interval, min_periods):
    rng = np.random.default_rng(3)
    values = 10 * np.exp(np.cumsum(rng.normal(scale=0.02, size=40)))
    got = FUNCS[kind](values, lookback, interval, min_periods)
    want = ref_dispersion(list(values), lookback, interval, min_periods, kind)
    np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True)


def test_rolling_dispersion_edge_cases():
    const = np.full(10, 5.0)
    assert np.all(korvanta.rolling_volatility(const, 5, 1)[4:] == 0.0)
    assert np.isnan(korvanta.rolling_cv(const, 5, 1)).all()
    assert np.isnan(korvanta.rolling_qcv(const, 5, 1)).all()
    # lookback 5, interval 3: one return, volatility 0.0 with the default minimum.
    v = np.arange(1.0, 8.0)
    assert list(korvanta.rolling_volatility(v, 5, 3)[4:]) == [0.0, 0.0, 0.0]
    # a window holding a NaN, a zero or a sign change gives 0.0
    for bad in (NAN, 0.0, -3.0):
        w = np.array([1.0, 2.0, bad, 4.0, 5.0])
        assert korvanta.rolling_volatility(w, 5, 1)[4] == 0.0
        assert korvanta.rolling_cv(w, 5, 1)[4] == 0.0 or bad == 0.0
    # two samples: volatility written, qcv NaN with its default minimum of 3
    v = np.array([1.0, 1.1, 1.3])
    assert not math.isnan(korvanta.rolling_volatility(v, 3, 2)[2])
    assert math.isnan(korvanta.rolling_qcv(v, 3, 2)[2])
    assert korvanta.rolling_volatility(np.empty(0), 3, 1).shape == (0,)
    assert np.isnan(korvanta.rolling_volatility(v, 10, 1)).all()


def test_rolling_dispersion_refuses_interval_zero_and_negative_counts():
    v = np.arange(1.0, 20.0)
    for f in FUNCS.values():
        with pytest.raises(ValueError, match="interval"):
            f(v, 5, 0)
        with pytest.raises(OverflowError):
            f(v, -1, 1)


def test_rolling_qcv_single_sample_window_stays_nan():
    # min_periods 1 with one sample per window: no return, no median.
    assert np.isnan(korvanta.rolling_qcv(np.arange(1.0, 8.0), 3, 5, 1)).all()
    assert list(korvanta.rolling_volatility(np.arange(1.0, 8.0), 3, 5, 1)[2:]) == [0.0] * 5


def test_rolling_qcv_orders_nan_returns_without_failing():
    v = np.array([1.0, 1.2, NAN, 1.1, 1.3, 1.25, 1.4, 1.35, 1.5])
    out = korvanta.rolling_qcv(v, 9, 1, 3)
    assert out.shape == (9,)  # NaN returns are ordered by a total order; any value is fine


def test_min_periods_zero_imposes_no_minimum():
    v = np.arange(1.0, 10.0)
    np.testing.assert_array_equal(korvanta.rolling_volatility(v, 4, 1, 0), korvanta.rolling_volatility(v, 4, 1, 1))


# ---- frame column correlation ----------------------------------------------------

@pytest.fixture
def frames():
    rng = np.random.default_rng(11)
    a = rng.normal(size=(50, 4))
    b = a[:, :3] * 0.5 + rng.normal(size=(50, 3))
    a[[2, 7], 0] = NAN
    b[[9], 1] = NAN
    return a, b


@pytest.mark.parametrize("func", [korvanta.dataframe_corrwith, korvanta.dataframe_corrwith_single_thread])
def test_corrwith_matches_pandas(frames, func):
    a, b = frames
    want = pd.DataFrame(a[:, :3]).corrwith(pd.DataFrame(b)).to_numpy()
    np.testing.assert_allclose(func(a, b), want, rtol=1e-12)
    np.testing.assert_allclose(func(a, b, None, None), want, rtol=1e-12)
    strict = func(a, b, 0, False)
    assert math.isnan(strict[0]) and math.isnan(strict[1])
    assert strict[2] == pytest.approx(want[2], rel=1e-12)


def test_corrwith_variants_agree_and_degenerate_columns(frames):
    a, b = frames
    assert np.array_equal(korvanta.dataframe_corrwith(a, b), korvanta.dataframe_corrwith_single_thread(a, b),
                          equal_nan=True)
    b = b.copy()
    b[:, 0] = 2.0
    b[4, 2] = math.inf
    out = korvanta.dataframe_corrwith(a, b)
    assert math.isnan(out[0]) and math.isnan(out[2])
    assert np.isnan(korvanta.dataframe_corrwith(np.ones((1, 2)), np.ones((1, 2)))).all()
    assert korvanta.dataframe_corrwith(np.ones((3, 0)), np.ones((3, 2))).shape == (0,)


@pytest.mark.parametrize("func", [korvanta.dataframe_corrwith, korvanta.dataframe_corrwith_single_thread])
def test_corrwith_errors(func):
    with pytest.raises(ValueError, match=r"axis=0"):
        func(np.ones((3, 2)), np.ones((4, 2)), axis=1)
    with pytest.raises(ValueError, match="两个数据框的行数必须相同"):
        func(np.ones((3, 2)), np.ones((4, 2)))
    with pytest.raises(TypeError, match="drop_na"):
        func(np.ones((3, 2)), np.ones((3, 2)), drop_na=1)


# ---- range loops --------------------------------------------------------------------

@pytest.mark.parametrize("func, s, allow_equal, want", [
    (korvanta.max_range_loop, [1, 2, 3, 2, 1], True, [1, 2, 3, 1, 1]),
    (korvanta.max_range_loop, [1, 2, 3, 2, 1], False, [1, 2, 3, 1, 1]),
    (korvanta.min_range_loop, [1, 2, 3, 2, 1], True, [1, 1, 1, 3, 5]),
    (korvanta.min_range_loop, [1, 2, 3, 2, 1], False, [1, 1, 1, 2, 4]),
    (korvanta.max_range_loop, [2, 2], True, [1, 2]),
    (korvanta.max_range_loop, [2, 2], False, [1, 1]),
    (korvanta.max_range_loop, [5, NAN, 3], True, [1, 2, 3]),
    (korvanta.max_range_loop, [], True, []),
    (korvanta.max_range_loop, [1, 2, 3, 4], True, [1, 2, 3, 4]),
    (korvanta.min_range_loop, [1, 2, 3, 4], True, [1, 1, 1, 1]),
])
def test_range_loop_examples(func, s, allow_equal, want):
    assert func(s, allow_equal) == want


def ref_range(s, allow_equal, maximum):
    out = []
    for i, v in enumerate(s):
        p = i - 1
        while p >= 0:
            stop = (s[p] > v if allow_equal else s[p] >= v) if maximum else (s[p] < v if allow_equal else s[p] <= v)
            if stop:
                break
            p -= 1
        out.append(i - p if p >= 0 else i + 1)
    return out


@pytest.mark.parametrize("allow_equal", [True, False])
def test_range_loop_matches_brute_force(allow_equal):
    s = list(np.random.default_rng(5).integers(0, 6, size=200).astype(float))
    assert korvanta.max_range_loop(s, allow_equal) == ref_range(s, allow_equal, True)
    assert korvanta.min_range_loop(tuple(s), allow_equal) == ref_range(s, allow_equal, False)


def test_range_loop_argument_errors():
    with pytest.raises(TypeError, match="'s'"):
        korvanta.max_range_loop("123")
    with pytest.raises(TypeError, match="allow_equal"):
        korvanta.min_range_loop([1.0], None)

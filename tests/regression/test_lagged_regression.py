"""Rolling lagged regressions: the five members against a brute-force table of
per-window fits (numpy lstsq for least squares, scikit-learn Ridge for the
ridge members), their geometry, penalties and errors."""

import math
import os

import numpy as np
import pytest
from sklearn.linear_model import Ridge

import korvanta
from regression_panels import ar1_series

LS = korvanta.rolling_lagged_regression
RIDGE = korvanta.rolling_lagged_regression_ridge
SIMD = korvanta.rolling_lagged_regression_ridge_simd
FAST = korvanta.rolling_lagged_regression_ridge_fast
INCREMENTAL = korvanta.rolling_lagged_regression_ridge_incremental
RIDGE_MEMBERS = [RIDGE, SIMD, FAST, INCREMENTAL]


# ---- the reference ------------------------------------------------------------

def guarded_r2(pred, actual):
    pred, actual = np.asarray(pred, float), np.asarray(actual, float)
    if not np.all(np.isfinite(pred)) or not np.all(np.isfinite(actual)):
        return np.nan
    ss_tot = float(((actual - actual.mean()) ** 2).sum())
    ss_res = float(((actual - pred) ** 2).sum())
    if ss_tot < 1e-15:
        return 1.0 if ss_res < 1e-15 else np.nan
    r = 1.0 - ss_res / ss_tot
    return np.nan if not math.isfinite(r) or r < -100 else r


def rows_factor(rows):
    return 2.0 if rows < 50 else 1.0 if rows < 100 else 0.5


def exact_penalty(y, cols):
    v = np.var(y, ddof=1) if len(y) > 1 else np.nan
    b = 2.0 if v > 1e6 else 1.0 if v > 1e3 else 0.5
    return b * rows_factor(len(y)) * math.sqrt(cols)


def quantised_penalty(y, cols):
    v = np.var(y, ddof=1) if len(y) > 1 else np.nan
    q = 0 if not math.isfinite(v) or v < 0 else math.floor(1000 * v + 0.5)
    b = 2.0 if q / 1000 > 1e6 else 1.0 if q / 1000 > 1e3 else 0.5
    return b * rows_factor(len(y)) * math.sqrt(cols)


def lstsq_fit(x, y, alpha):
    beta = np.linalg.lstsq(x, y, rcond=None)[0]
    return beta


def sklearn_ridge_fit(x, y, alpha):
    # The column of ones is a regressor: its coefficient is penalised like
    # every lag, exactly as XᵀX + αI does.
    return Ridge(alpha=alpha, fit_intercept=False).fit(x, y).coef_


def numpy_ridge_fit(x, y, alpha):
    return np.linalg.solve(x.T @ x + alpha * np.eye(x.shape[1]), x.T @ y)


def reference_table(series, past, future, fit, penalty=None, alpha=None, underdetermined=False):
    n = len(series)
    x = past - future + 1
    out = np.full((n, 2 * x), np.nan) if n else np.empty((0, 0))
    for t in range(past + future - 1, n):
        w = series[t + 1 - past - future:t + 1]
        for k in range(1, min(x, past - 1) + 1):
            rows = past - k
            if rows < k + 1 and not underdetermined:
                continue
            design = np.column_stack([np.ones(rows)] + [w[k - j:k - j + rows] for j in range(1, k + 1)])
            y = w[k:past]
            a = alpha if alpha is not None else (penalty(y, k + 1) if penalty else 0.0)
            if not np.all(np.isfinite(design)) or not np.all(np.isfinite(y)):
                continue
            beta = fit(design, y, a)
            out[t, k - 1] = guarded_r2(design @ beta, y)
            if future:
                pred = [beta[0] + sum(beta[j] * w[past + f - j] for j in range(1, k + 1)) for f in range(future)]
                out[t, x + k - 1] = guarded_r2(pred, w[past:])
    return out


MEMBERS = {
    "least squares": (LS, lstsq_fit, None, False),
    "ridge": (RIDGE, sklearn_ridge_fit, exact_penalty, False),
    "simd": (SIMD, sklearn_ridge_fit, exact_penalty, True),
    "fast": (FAST, sklearn_ridge_fit, quantised_penalty, True),
    "incremental": (INCREMENTAL, sklearn_ridge_fit, quantised_penalty, True),
}


def assert_table(got, want, atol=1e-8):
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-7, atol=atol, equal_nan=True)


# ---- against the reference ----------------------------------------------------

@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("past, future, n", [
    (4, 2, 10),    # the worked geometry: only lag count 1 has enough rows by inversion
    (5, 1, 16),    # lag counts 3 and 4 have fewer rows than columns
    (8, 0, 20),    # no future window: x = P + 1
    (6, 6, 20),    # F = P: one lag count
    (20, 3, 45),   # more than 15 values per R², at least four columns
])
def test_members_match_per_window_fits(member, past, future, n):
    function, fit, penalty, underdetermined = MEMBERS[member]
    series = ar1_series(n, seed=past * 31 + future, scale=3.0)
    want = reference_table(series, past, future, fit, penalty, underdetermined=underdetermined)
    assert_table(function(series, past, future), want, atol=1e-7 if member == "incremental" else 1e-8)


@pytest.mark.parametrize("function", RIDGE_MEMBERS)
@pytest.mark.parametrize("alpha", [0.3, 5])
def test_given_alpha_is_used_for_every_fit(function, alpha):
    series = ar1_series(30, seed=3)
    underdetermined = function is not RIDGE
    want = reference_table(series, 6, 2, sklearn_ridge_fit, alpha=float(alpha), underdetermined=underdetermined)
    assert_table(function(series, 6, 2, alpha), want)
    assert_table(function(series=series, past_periods=6, future_periods=2, alpha=alpha), want)


def test_cached_penalties_over_many_distinct_keys():
    # Well over 1000 distinct (rows, cols, variance) keys: the cache empties
    # itself and results stay those of uncached penalties.
    series = ar1_series(1400, seed=11, scale=40.0)
    want = reference_table(series, 6, 1, numpy_ridge_fit, quantised_penalty, underdetermined=True)
    assert_table(FAST(series, 6, 1), want)


# ---- geometry -----------------------------------------------------------------

def test_worked_geometry():
    s = np.array([0.3, -1.2, 0.8, 2.0, -0.4, 1.1, 0.0, 0.6, -0.9, 1.7])
    table = LS(s, 4, 2)
    assert table.shape == (10, 6)
    assert np.isnan(table[:5]).all()
    # Row 5: past window s[0..3], lag count 1 fitted on targets s[1..3].
    x = np.column_stack([np.ones(3), s[0:3]])
    b0, b1 = np.linalg.lstsq(x, s[1:4], rcond=None)[0]
    assert table[5, 0] == pytest.approx(guarded_r2(b0 + b1 * s[0:3], s[1:4]))
    assert table[5, 3] == pytest.approx(guarded_r2([b0 + b1 * s[3], b0 + b1 * s[4]], s[4:6]))
    # Lag counts 2 and 3 have fewer rows than columns.
    assert np.isnan(table[:, [1, 2, 4, 5]]).all()


@pytest.mark.parametrize("function", [LS] + RIDGE_MEMBERS)
def test_alternating_series_is_explained_by_one_lag(function):
    s = np.empty(12)
    s[0] = 0.25
    for i in range(1, 12):
        s[i] = 3.0 - s[i - 1]
    table = function(s, 4, 2, **({} if function is LS else {"alpha": 0.0}))
    np.testing.assert_allclose(table[5:, 0], 1.0, atol=1e-9)
    np.testing.assert_allclose(table[5:, 3], 1.0, atol=1e-9)


@pytest.mark.parametrize("function", [LS] + RIDGE_MEMBERS)
@pytest.mark.parametrize("n, past, future, shape", [
    (0, 3, 1, (0, 0)),     # empty series
    (3, 3, 1, (3, 6)),     # shorter than one window
    (7, 0, 0, (7, 2)),     # P = 0: nothing can be fitted
    (5, 5, 5, (5, 2)),     # one lag count, never a complete window
])
def test_tables_without_computed_cells(function, n, past, future, shape):
    table = function(np.linspace(0.0, 1.0, n) ** 2, past, future)
    assert table.shape == shape and np.isnan(table).all()


@pytest.mark.parametrize("function", [LS] + RIDGE_MEMBERS)
def test_future_geometry(function):
    s = ar1_series(20, seed=5)
    no_future = function(s, 5, 0)
    assert no_future.shape == (20, 12)
    assert np.isnan(no_future[:, 6:]).all()
    assert np.isnan(no_future[:, 4:6]).all()   # k = P and k = P + 1
    assert not np.isnan(no_future[4:, 0]).any()
    one = function(s, 7, 1)[7:, 7]              # a single future value: SStot = 0
    assert set(np.unique(one[~np.isnan(one)])) <= {1.0}


@pytest.mark.parametrize("function", [LS] + RIDGE_MEMBERS)
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_values_spoil_only_their_windows(function, bad):
    s = ar1_series(40, seed=8)
    s[15] = bad
    past, future = 6, 2
    table = function(s, past, future)
    clean = function(np.where(np.isfinite(s), s, 0.0), past, future)
    x = past - future + 1
    for t in range(past + future - 1, 40):
        start = t + 1 - past - future
        if start <= 15 < start + past:          # in the past window: the whole row
            assert np.isnan(table[t]).all(), t
        elif start + past <= 15 <= t:           # in the future window: the future cells
            assert np.isnan(table[t, x:]).all(), t
            np.testing.assert_allclose(table[t, :x], clean[t, :x], rtol=1e-7, atol=1e-7, equal_nan=True)
        else:                                    # later windows are unaffected
            np.testing.assert_allclose(table[t], clean[t], rtol=1e-7, atol=1e-7, equal_nan=True)


def test_incremental_recovers_after_non_finite_values():
    s = ar1_series(120, seed=9, scale=5.0)
    s[[20, 21, 70]] = [np.nan, np.inf, -np.inf]
    for past, future in [(8, 2), (5, 1), (6, 0)]:
        got, want = INCREMENTAL(s, past, future), FAST(s, past, future)
        starts = np.arange(len(s)) + 1 - past - future
        later = starts > 70
        assert later.any()
        np.testing.assert_allclose(got[later], want[later], rtol=1e-7, atol=1e-8, equal_nan=True)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))


# ---- penalties ----------------------------------------------------------------

def targets_with_variance(variance, rows=7):
    z = np.linspace(-1.0, 1.0, rows) ** 3
    z = (z - z.mean()) / z.std(ddof=1)
    return 5.0 + math.sqrt(variance) * z


@pytest.mark.parametrize("variance, members_agree", [(1000.0004, False), (1000.0006, True)])
def test_quantised_penalty_near_the_threshold(variance, members_agree):
    # One window, P = 8: the targets of lag count 1 are s[1..7].
    s = np.concatenate([[4.0], targets_with_variance(variance), [7.0]])
    exact, quantised = RIDGE(s, 8, 1)[8, 0], FAST(s, 8, 1)[8, 0]
    assert SIMD(s, 8, 1)[8, 0] == pytest.approx(exact, rel=1e-10)
    assert INCREMENTAL(s, 8, 1)[8, 0] == pytest.approx(quantised, rel=1e-10)
    design = np.column_stack([np.ones(7), s[0:7]])
    for got, b in [(exact, 1.0), (quantised, 1.0 if members_agree else 0.5)]:
        beta = sklearn_ridge_fit(design, s[1:8], b * 2.0 * math.sqrt(2))
        assert got == pytest.approx(guarded_r2(design @ beta, s[1:8]), rel=1e-9)
    assert (exact == pytest.approx(quantised, rel=1e-12)) == members_agree


@pytest.mark.parametrize("function", RIDGE_MEMBERS)
def test_alpha_none_is_the_adaptive_penalty(function):
    s = ar1_series(30, seed=4)
    np.testing.assert_array_equal(function(s, 6, 2), function(s, 6, 2, None))
    np.testing.assert_array_equal(function(s, 6, 2), function(s, 6, 2, alpha=None))


def test_zero_alpha_reproduces_least_squares():
    s = ar1_series(30, seed=6)
    np.testing.assert_allclose(RIDGE(s, 8, 2, 0.0), LS(s, 8, 2), rtol=1e-9, atol=1e-10, equal_nan=True)
    # Cholesky with alpha 0: the underdetermined lag counts are singular.
    assert np.isnan(SIMD(s, 8, 2, 0.0)[:, [4, 5, 6]]).all()


def test_constant_windows():
    ones = np.ones(20)
    assert np.isnan(RIDGE(ones, 6, 2)[7:, :2]).all()     # the penalty pulls off the constant
    assert (RIDGE(np.zeros(20), 6, 2)[7:, :2] == 1.0).all()
    assert np.isnan(LS(np.zeros(20), 6, 2)).all()                # XᵀX is singular


# ---- errors -------------------------------------------------------------------

@pytest.mark.parametrize("function", [LS] + RIDGE_MEMBERS)
@pytest.mark.parametrize("args, error, text", [
    ((np.arange(10.0)[::2], 2, 1), TypeError, "The given array is not contiguous"),
    ((np.arange(10.0), 1, 2), ValueError, "future_periods must be <= past_periods"),
    ((np.arange(10.0), -1, 0), OverflowError, None),
    ((np.arange(10.0), 2, -1), OverflowError, None),
    ((np.arange(10), 2, 1), TypeError, "argument 'series'"),
    ((np.arange(10.0).reshape(2, 5), 2, 1), TypeError, "argument 'series'"),
    ([1.0, 2.0, 3.0], TypeError, "argument 'series'"),
    ((np.arange(10.0), 2.5, 1), TypeError, "argument 'past_periods'"),
    ((np.arange(10.0), 2, "1"), TypeError, "argument 'future_periods'"),
    ((np.arange(10.0), 2**64 - 1, 0), OverflowError, None),
    ((np.arange(10.0), 2**40, 0), MemoryError, None),       # a table of 10 x 2^41 cells
    # a table the machine cannot hold, refused before it is touched
    ((np.arange(10.0), os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 160 + 1, 0), MemoryError,
     "the result table is too large"),
])
def test_errors(function, args, error, text):
    if not isinstance(args, tuple):
        args = (args, 2, 1)
    with pytest.raises(error) as info:
        function(*args)
    if text:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("function", RIDGE_MEMBERS)
def test_alpha_is_converted_before_the_data_checks(function):
    with pytest.raises(TypeError, match="argument 'alpha'"):
        function(np.arange(10.0)[::2], 1, 2, "strong")
    with pytest.raises(TypeError, match="not contiguous"):
        function(np.arange(10.0)[::2], 1, 2, 1)


@pytest.mark.parametrize("function", [SIMD, FAST, INCREMENTAL])
def test_negative_alpha_that_leaves_the_matrix_indefinite(function):
    assert np.isnan(function(ar1_series(20, seed=2), 6, 2, -1e6)).all()


def test_docstrings_and_signatures():
    import inspect
    assert str(inspect.signature(LS)) == "(series, past_periods, future_periods)"
    assert LS.__doc__.startswith("滞后自回归分析函数")
    for function, title in [(RIDGE, "Ridge回归版本的滞后自回归分析函数"), (SIMD, "SIMD优化版本的主函数"),
                            (FAST, "高性能Ridge回归版本的滞后自回归分析函数"),
                            (INCREMENTAL, "增量更新版本的滞后自回归分析")]:
        assert str(inspect.signature(function)) == "(series, past_periods, future_periods, alpha=Ellipsis)"
        assert function.__doc__.startswith(title)
    assert "- alpha: Ridge正则化参数，默认使用自适应选择" in RIDGE.__doc__
    assert "核心优化：" in INCREMENTAL.__doc__

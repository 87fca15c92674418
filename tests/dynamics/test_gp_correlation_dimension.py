"""Correlation dimension: options and result records, the estimator against a plain reference, the short
path, the embedding fit, the refusals."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
import gp_reference as ref  # noqa: E402

OPTION_FIELDS = {
    "ami_max_lag": 200, "ami_n_bins": 32, "ami_quantile_bins": True, "tau_override": None, "fnn_m_max": 12,
    "fnn_rtol": 10.0, "fnn_atol": 2.0, "fnn_threshold": 0.02, "m_override": None, "theiler_override": None,
    "n_r": 48, "r_percentile_lo": 5.0, "r_percentile_hi": 90.0, "fit_min_len": 6, "fit_max_len": 14,
    "c_lo": 0.0001, "c_hi": 0.999, "stability_alpha": 0.05,
}
RESULT_FIELDS = ["tau", "m", "optimal_tau", "optimal_m", "theiler", "rs", "cs", "log_r", "log_c", "local_slopes",
                 "fit_start", "fit_end", "d2_est", "fit_intercept", "fit_r2", "ami_lags", "ami_values", "fnn_ms",
                 "fnn_ratios"]
FAIL = "GP 相关维数计算失败: "


def logistic(n, x0=0.3, r=4.0):
    out = np.empty(n)
    out[0] = x0
    for i in range(n - 1):
        out[i + 1] = r * out[i] * (1 - out[i])
    return out


def noisy_sine(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.sin(0.3 * np.arange(n)) + 0.2 * rng.standard_normal(n)


def options(**kw):
    return korvanta.gp_create_options(**kw)


def as_dict(result):
    return {name: getattr(result, name) for name in RESULT_FIELDS}


def assert_matches(got, want):
    for key in ("tau", "m", "theiler", "fit_start", "fit_end", "ami_lags", "fnn_ms"):
        assert got[key] == want[key], key
    assert got["optimal_tau"] == got["tau"] and got["optimal_m"] == got["m"]
    for key in ("rs", "cs", "log_r", "log_c", "ami_values", "fnn_ratios"):
        np.testing.assert_allclose(got[key], want[key], rtol=1e-11, atol=1e-13, err_msg=key)
    assert [s is None for s in got["local_slopes"]] == [s is None for s in want["local_slopes"]]
    np.testing.assert_allclose([s for s in got["local_slopes"] if s is not None],
                               [s for s in want["local_slopes"] if s is not None], rtol=1e-9)
    for key in ("d2_est", "fit_intercept", "fit_r2"):
        assert got[key] == pytest.approx(want[key], rel=1e-9, abs=1e-10), key


# ---- the records ---------------------------------------------------------------------------

def test_default_options_and_created_options_agree_field_by_field():
    made, default = korvanta.gp_create_options(), korvanta.gp_create_default_options()
    for name, value in OPTION_FIELDS.items():
        assert getattr(made, name) == value and getattr(default, name) == value, name
        assert type(getattr(made, name)) is type(value), name
    assert type(made).__name__ == "GpOptions"
    assert not hasattr(korvanta, "GpOptions") and not hasattr(korvanta, "GpResult")


def test_options_store_what_they_are_given_without_range_checks():
    o = options(tau_override=0, fnn_rtol=5, c_lo=0.9, c_hi=0.1, ami_quantile_bins=False, m_override=None)
    assert o.tau_override == 0 and o.m_override is None
    assert o.fnn_rtol == 5.0 and type(o.fnn_rtol) is float
    assert (o.c_lo, o.c_hi, o.ami_quantile_bins) == (0.9, 0.1, False)
    positional = korvanta.gp_create_options(7, 9)
    assert (positional.ami_max_lag, positional.ami_n_bins) == (7, 9)


@pytest.mark.parametrize("kw, error, text", [
    ({"ami_quantile_bins": 1}, TypeError, "argument 'ami_quantile_bins': 'int' object cannot be converted to 'bool'"),
    ({"ami_quantile_bins": None}, TypeError, "argument 'ami_quantile_bins'"),
    ({"ami_max_lag": -1}, OverflowError, None),
    ({"ami_max_lag": None}, TypeError, "argument 'ami_max_lag'"),
    ({"ami_n_bins": 2.5}, TypeError, "argument 'ami_n_bins'"),
    ({"fnn_rtol": None}, TypeError, "argument 'fnn_rtol'"),
    ({"fnn_rtol": "x"}, TypeError, "argument 'fnn_rtol'"),
    ({"tau_override": -2}, OverflowError, None),
    ({"ami_max_lag": -1, "fnn_rtol": None}, OverflowError, None),  # the first parameter in order fails
    ({"bogus": 1}, TypeError, "gp_create_options() got an unexpected keyword argument 'bogus'"),
])
def test_create_options_errors(kw, error, text):
    with pytest.raises(error) as info:
        korvanta.gp_create_options(**kw)
    if text:
        assert str(info.value).startswith(text)


def test_records_are_read_only_and_have_no_constructor():
    o = korvanta.gp_create_default_options()
    with pytest.raises(AttributeError):
        o.fnn_rtol = 1.0
    with pytest.raises(TypeError):
        type(o)()
    r = korvanta.gp_correlation_dimension_auto(noisy_sine(40))
    with pytest.raises(AttributeError):
        r.tau = 3
    with pytest.raises(TypeError):
        type(r)()


def test_result_lists_are_new_on_every_read():
    r = korvanta.gp_correlation_dimension_auto(noisy_sine(40))
    first = r.rs
    first.append(1.0)
    assert r.rs is not r.rs and r.rs == first[:-1]
    slopes = r.local_slopes
    assert slopes[0] is None and slopes[-1] is None and len(slopes) == 12


# ---- against the reference -------------------------------------------------------------------

@pytest.mark.parametrize("name, x, kw", [
    ("logistic, overrides", logistic(400), dict(tau_override=1, m_override=4, theiler_override=2)),
    ("sine, overrides", noisy_sine(300), dict(tau_override=5, m_override=3, theiler_override=10)),
    ("logistic, full", logistic(250), {}),
    ("sine, full, equal-width bins", noisy_sine(220, seed=3), dict(ami_quantile_bins=False)),
    ("sine, small lag cap", noisy_sine(180, seed=1), dict(ami_max_lag=6, fnn_m_max=6)),
])
def test_full_estimator_matches_reference(name, x, kw):
    got = as_dict(korvanta.gp_correlation_dimension(x, options(**kw)))
    assert_matches(got, ref.estimate(list(x), **kw))


@pytest.mark.parametrize("x", [noisy_sine(30), noisy_sine(47, seed=2), logistic(60, x0=0.21)])
def test_short_path_matches_reference(x):
    got = as_dict(korvanta.gp_correlation_dimension_auto(x))
    assert_matches(got, ref.estimate_short(list(x)))
    assert (got["tau"], got["m"], got["theiler"], got["fit_start"], got["fit_end"]) == (1, 10, 1, 3, 9)
    assert got["ami_lags"] == got["ami_values"] == got["fnn_ms"] == got["fnn_ratios"] == []


def test_auto_uses_the_full_estimator_from_61_values():
    x = noisy_sine(61, seed=4)
    auto = as_dict(korvanta.gp_correlation_dimension_auto(x))
    assert len(auto["rs"]) == 16 and auto["ami_lags"]
    assert auto == as_dict(korvanta.gp_correlation_dimension(x))


def test_none_missing_and_default_options_agree():
    x = logistic(120)
    results = [as_dict(korvanta.gp_correlation_dimension(x)), as_dict(korvanta.gp_correlation_dimension(x, None)),
               as_dict(korvanta.gp_correlation_dimension(x, korvanta.gp_create_default_options())),
               as_dict(korvanta.gp_correlation_dimension(x, options(n_r=5, fit_min_len=99)))]
    assert all(r == results[0] for r in results)


# ---- worked examples ---------------------------------------------------------------------------

@pytest.mark.parametrize("n, kw, expect", [
    # short series: the overrides give way to tau 1, m 10, with R = 12
    (40, dict(tau_override=1, m_override=5), dict(tau=1, m=10, radii=12, lists_empty=True)),
    # the embedding is fitted by lowering m to 20
    (100, dict(tau_override=5, m_override=40, theiler_override=1), dict(tau=5, m=20, radii=16, theiler=1)),
    # a delay of 10^15 with m 3 is cut to floor(99 / 2) in one step
    (100, dict(tau_override=10**15, m_override=3, theiler_override=1), dict(tau=49, m=3)),
    (100, dict(tau_override=49, m_override=3, theiler_override=1), dict(tau=49, m=3)),
    # 4·2^62 would wrap to 0 without saturation: m falls to its floor 3, then tau to 49
    (100, dict(tau_override=2**62, m_override=5, theiler_override=1), dict(tau=49, m=3)),
    # Theiler window 0 is kept; without an override it is at least 1
    (200, dict(tau_override=1, m_override=3, theiler_override=0), dict(theiler=0)),
    (200, dict(tau_override=1, m_override=3), dict(theiler=10)),
    # no AMI lag at all: tau 1 and empty AMI lists
    (150, dict(ami_max_lag=0, m_override=3), dict(tau=1, lists_empty=True)),
])
def test_worked_examples(n, kw, expect):
    r = korvanta.gp_correlation_dimension(noisy_sine(n, seed=5), options(**kw))
    for key in ("tau", "m", "theiler"):
        if key in expect:
            assert getattr(r, key) == expect[key], key
    if "radii" in expect:
        assert len(r.rs) == expect["radii"]
    if expect.get("lists_empty"):
        assert r.ami_lags == r.ami_values == []
        if "m_override" in kw:
            assert r.fnn_ms == r.fnn_ratios == []


def test_forty_values_with_default_options():
    for seed in range(6):
        x = noisy_sine(40, seed=seed)
        z = ref.standardise(list(x))
        tau = ref.delay_rule(ref.ami_curve(z, 32, True, 200)[1])
        if tau >= 4:
            with pytest.raises(ValueError, match="无效的 τ 或 m 组合"):
                korvanta.gp_correlation_dimension(x)
        else:
            r = korvanta.gp_correlation_dimension(x)
            assert (r.tau, r.m) == (1, 10) and r.ami_lags and r.fnn_ms


# ---- refusals ------------------------------------------------------------------------------------

INVALID = FAIL + "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度"


@pytest.mark.parametrize("call, x, error, text", [
    ("full", np.zeros(29), ValueError, FAIL + "输入序列过短，需要至少 30 个点，得到 29"),
    ("auto", np.zeros(29), ValueError, FAIL + "输入序列过短，需要至少 30 个点，得到 29"),
    ("auto", np.array([]), ValueError, FAIL + "输入序列过短，需要至少 30 个点，得到 0"),
    ("full", np.full(100, 3.0), ValueError, FAIL + "输入序列过于恒定，标准差为 0"),
    ("auto", np.full(45, 3.0), ValueError, FAIL + "输入序列过于恒定，标准差为 0"),
    ("full", np.r_[noisy_sine(99), np.nan], ValueError, FAIL + "数值计算问题：输入包含非有限值"),
    ("auto", np.r_[noisy_sine(40), np.inf], ValueError, FAIL + "数值计算问题：输入包含非有限值"),
    ("auto", np.r_[noisy_sine(80), -np.inf], ValueError, FAIL + "数值计算问题：输入包含非有限值"),
    ("full", noisy_sine(100)[::2], TypeError, "The given array is not contiguous"),
    ("auto", noisy_sine(100)[::2], TypeError, "The given array is not contiguous"),
    ("full", [1.0] * 40, TypeError, "argument 'x': 'list' object cannot be converted to 'ndarray'"),
    ("auto", np.arange(40), TypeError, "argument 'x'"),
    ("auto", np.zeros((40, 2)), TypeError, "argument 'x'"),
])
def test_errors(call, x, error, text):
    fn = korvanta.gp_correlation_dimension if call == "full" else korvanta.gp_correlation_dimension_auto
    with pytest.raises(error) as info:
        fn(x)
    assert str(info.value).startswith(text)


def test_too_short_comes_before_the_non_finite_test():
    with pytest.raises(ValueError, match="得到 5"):
        korvanta.gp_correlation_dimension(np.full(5, np.nan))


@pytest.mark.parametrize("opts, text", [
    (1, "argument 'opts': 'int' object cannot be converted to 'GpOptions'"),
    ({}, "argument 'opts': 'dict' object cannot be converted to 'GpOptions'"),
])
def test_opts_must_be_gp_options(opts, text):
    with pytest.raises(TypeError) as info:
        korvanta.gp_correlation_dimension(noisy_sine(50), opts)
    assert str(info.value) == text


@pytest.mark.parametrize("n, kw", [
    (300, dict(tau_override=30)),          # 12·30 + 1 > 300 in the FNN step
    (100, dict(tau_override=10**15)),      # no m_override: the FNN embedding cannot fit
    (100, dict(m_override=0)),
    (40, dict(m_override=0, tau_override=1)),
])
def test_invalid_embedding(n, kw):
    with pytest.raises(ValueError) as info:
        korvanta.gp_correlation_dimension(noisy_sine(n), options(**kw))
    assert str(info.value) == INVALID


def test_delay_fitted_to_the_floor_of_m_leaves_a_single_vector():
    # n = 300: m falls to 2 and tau to 299, so one vector and no pair distance
    with pytest.raises(ValueError) as info:
        korvanta.gp_correlation_dimension(noisy_sine(300), options(tau_override=2**63, m_override=4))
    assert str(info.value) == FAIL + "数值计算问题：距离列表为空"


def test_too_many_pairs_are_refused_before_any_work():
    x = noisy_sine(70_000)
    with pytest.raises(ValueError) as info:
        korvanta.gp_correlation_dimension(x, options(tau_override=1, m_override=2, theiler_override=1))
    assert str(info.value) == FAIL + "数值计算问题：序列过长"

"""Copulas: kernels, the four families, tail dependence and the analysis report."""
import math

import numpy as np
import pytest
import scipy.integrate
import scipy.stats as st
from statsmodels.distributions.copula.api import (ClaytonCopula, GaussianCopula, GumbelCopula,
                                                  StudentTCopula)

import korvanta as k

NEIGHBOURS_X = np.arange(1.0, 21.0)
NEIGHBOURS_Y = np.array([2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15, 18, 17, 20, 19], dtype=float)


@pytest.fixture
def rng():
    return np.random.default_rng(20240517)


# ---- kernels -------------------------------------------------------------------------


def test_kendall_tau_matches_scipy_with_ties(rng):
    for n in (7, 200, 3000):
        x = np.round(rng.normal(size=n), 1)
        y = np.round(0.5 * x + rng.normal(size=n), 1)
        assert k.copula_kendall_tau(x, y) == pytest.approx(st.kendalltau(x, y).statistic, abs=1e-12)


@pytest.mark.parametrize("x, y, expected", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
    ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
    ([1.0, 1.0, 2.0], [1.0, 2.0, 3.0], 2 / math.sqrt(6)),
    ([1.0, 2.0, 3.0, 9.0, 9.0], [1.0, 2.0, 3.0], 1.0),  # common prefix
    ([1.0], [2.0], 0.0),
    ([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], 0.0),
])
def test_kendall_tau_cases(x, y, expected):
    assert k.copula_kendall_tau(np.array(x), np.array(y)) == pytest.approx(expected, abs=1e-15)


def test_to_uniform_is_the_ordinal_rank(rng):
    data = np.round(rng.normal(size=500), 1)
    np.testing.assert_array_equal(k.to_uniform(data), st.rankdata(data, method="ordinal") / 501)
    np.testing.assert_allclose(k.to_uniform(np.array([3.0, 1.0, 2.0])), [0.75, 0.25, 0.5])
    np.testing.assert_allclose(k.to_uniform(np.array([1.0, 1.0])), [1 / 3, 2 / 3])
    assert k.to_uniform(np.array([])).shape == (0,)


def test_sorts_with_nan_stay_in_bounds():
    x = np.array([np.nan, 1.0, np.nan, 3.0, 2.0] * 40)
    y = np.array([2.0, np.nan, 1.0, 3.0, np.nan] * 40)
    assert isinstance(k.copula_kendall_tau(x, y), float)
    ranks = k.to_uniform(x)
    np.testing.assert_allclose(np.sort(ranks), np.arange(1, 201) / 201)
    assert isinstance(k.estimate_all_copulas(x, y)["empirical_lower_tail"], float)


# ---- families -----------------------------------------------------------------------

GRID = [(u1, u2) for u1 in (0.1, 0.35, 0.6, 0.9) for u2 in (0.15, 0.5, 0.85)]


@pytest.mark.parametrize("ours, copula, method, rtol", [
    (lambda a, b: k.gaussian_copula_pdf_py(a, b, 0.6), GaussianCopula(corr=0.6), "pdf", 1e-6),
    (lambda a, b: k.gaussian_copula_pdf_py(a, b, -0.4), GaussianCopula(corr=-0.4), "pdf", 1e-6),
    (lambda a, b: k.t_copula_pdf_py(a, b, 0.5, 4.0), StudentTCopula(corr=0.5, df=4), "pdf", 1e-6),
    (lambda a, b: k.clayton_copula_pdf_py(a, b, 2.5), ClaytonCopula(theta=2.5), "pdf", 1e-6),
    (lambda a, b: k.gumbel_copula_pdf_py(a, b, 1.8), GumbelCopula(theta=1.8), "pdf", 1e-6),
    (lambda a, b: k.clayton_copula_cdf_py(a, b, 2.5), ClaytonCopula(theta=2.5), "cdf", 1e-9),
    (lambda a, b: k.gumbel_copula_cdf_py(a, b, 1.8), GumbelCopula(theta=1.8), "cdf", 1e-9),
])
def test_families_against_statsmodels(ours, copula, method, rtol):
    for u1, u2 in GRID:
        expected = getattr(copula, method)(np.array([u1, u2]))
        assert ours(u1, u2) == pytest.approx(expected, rel=rtol)


def test_integrated_cdfs_against_quadrature():
    rho, df = 0.55, 5.0
    for u1, u2 in GRID:
        x1, x2 = st.norm.ppf(u1), st.norm.ppf(u2)
        gauss = scipy.integrate.quad(lambda s: st.norm.pdf(s) * st.norm.cdf((x2 - rho * s) / math.sqrt(1 - rho**2)),
                                     -8, x1)[0]
        assert k.gaussian_copula_cdf_py(u1, u2, rho) == pytest.approx(gauss, abs=1e-6)
        t1, t2 = st.t.ppf(u1, df), st.t.ppf(u2, df)
        t = scipy.integrate.quad(
            lambda s: st.t.pdf(s, df) * st.t.cdf(math.sqrt((df + 1) / (df + s * s)) * (t2 - rho * s)
                                                 / math.sqrt(1 - rho**2), df + 1), -15, t1)[0]
        assert k.t_copula_cdf_py(u1, u2, rho, df) == pytest.approx(t, abs=1e-6)


@pytest.mark.parametrize("call, expected", [
    (lambda: k.gaussian_copula_cdf_py(0.5, 0.5, 0.0), 0.25),
    (lambda: k.gaussian_copula_cdf_py(0.5, 0.5, 0.5), 1 / 3),
    (lambda: k.gaussian_copula_cdf_py(0.3, 0.7, 1.0), 0.3),
    (lambda: k.t_copula_cdf_py(0.3, 0.7, 1.0, 4.0), 0.3),
    (lambda: k.gaussian_copula_pdf_py(0.5, 0.5, 0.0), 1.0),
    (lambda: k.t_copula_pdf_py(0.0, 0.5, 0.5, 4.0), 0.0),
    (lambda: k.t_copula_pdf_py(0.5, 1.0, 0.5, 4.0), 0.0),
    (lambda: k.t_copula_pdf_py(0.5, 0.5, 1.0, 4.0), 0.0),
    (lambda: k.clayton_copula_cdf_py(0.5, 0.5, 2.0), 7 ** -0.5),
    (lambda: k.clayton_copula_cdf_py(0.5, 0.5, 0.0), 0.25),
    (lambda: k.clayton_copula_pdf_py(0.3, 0.6, -1.0), 1.0),
    (lambda: k.gumbel_copula_cdf_py(0.5, 0.5, 2.0), 0.5 ** math.sqrt(2)),
    (lambda: k.gumbel_copula_cdf_py(0.5, 0.5, 0.5), 0.25),
    (lambda: k.gumbel_copula_pdf_py(0.3, 0.7, 1.0), 1.0),
    (lambda: k.gumbel_copula_pdf_py(0.3, 0.7, 2.0), 0.663678),
    (lambda: k.gumbel_copula_pdf_py(0.3, 0.7, 0.9), 0.0),
    (lambda: k.clayton_lower_tail_dependence_py(2.0), 2 ** -0.5),
    (lambda: k.clayton_lower_tail_dependence_py(0.0), 0.0),
    (lambda: k.gumbel_upper_tail_dependence_py(2.0), 2 - math.sqrt(2)),
    (lambda: k.gumbel_upper_tail_dependence_py(1.0), 0.0),
    (lambda: k.gumbel_upper_tail_dependence_py(0.5), 0.0),
])
def test_family_cases(call, expected):
    assert call() == pytest.approx(expected, rel=1e-6, abs=1e-7)


@pytest.mark.parametrize("cdf", [
    lambda u1, u2, rho: k.gaussian_copula_cdf_py(u1, u2, rho),
    lambda u1, u2, rho: k.t_copula_cdf_py(u1, u2, rho, 4.0),
])
def test_perfect_negative_dependence_gives_the_lower_bound(cdf):
    for u1, u2 in [(0.3, 0.4), (0.3, 0.9), (0.8, 0.6)]:
        assert cdf(u1, u2, -1.0) == max(u1 + u2 - 1, 0.0)
        assert cdf(u1, u2, -1.5) == max(u1 + u2 - 1, 0.0)
        assert cdf(u1, u2, 1.0) == min(u1, u2)


def test_batches_equal_the_scalar_functions(rng):
    u1, u2 = rng.uniform(0.01, 0.99, 5), rng.uniform(0.01, 0.99, 3)
    cases = [
        (k.gaussian_copula_cdf_batch(u1, u2, 0.4), lambda a, b: k.gaussian_copula_cdf_py(a, b, 0.4)),
        (k.gaussian_copula_pdf_batch(u1, u2, 0.4), lambda a, b: k.gaussian_copula_pdf_py(a, b, 0.4)),
        (k.t_copula_cdf_batch(u1, u2, 0.4, 6.0), lambda a, b: k.t_copula_cdf_py(a, b, 0.4, 6.0)),
        (k.clayton_copula_cdf_batch(u1, u2, 1.5), lambda a, b: k.clayton_copula_cdf_py(a, b, 1.5)),
        (k.gumbel_copula_cdf_batch(u1, u2, 1.5), lambda a, b: k.gumbel_copula_cdf_py(a, b, 1.5)),
    ]
    for batch, scalar in cases:
        assert batch.shape == (3,)
        assert list(batch) == [scalar(a, b) for a, b in zip(u1, u2)]
    assert np.isnan(k.gaussian_copula_pdf_batch(u1, u2, 1.0)).all()


@pytest.mark.parametrize("x, y, gaussian, clayton, gumbel", [
    (np.arange(10.0), np.arange(10.0), 0.9999, math.inf, math.inf),
    (np.arange(10.0), np.arange(10.0)[::-1].copy(), -0.9999, 0.1, 1.0),
    (np.array([1.0, 2, 3, 4]), np.array([1.0, 3, 2, 4]), None, None, None),
])
def test_estimators_invert_kendalls_tau(x, y, gaussian, clayton, gumbel):
    tau = k.copula_kendall_tau(x, y)
    rho = min(max(math.sin(math.pi * tau / 2), -0.9999), 0.9999)
    assert k.gaussian_copula_estimate(x, y) == pytest.approx(gaussian if gaussian is not None else rho)
    assert k.t_copula_estimate(x, y) == k.gaussian_copula_estimate(x, y)
    expected_clayton = clayton if clayton is not None else (0.1 if tau <= 0 else 2 * tau / (1 - tau))
    expected_gumbel = gumbel if gumbel is not None else (1.0 if tau <= 0 else 1 / (1 - tau))
    assert k.clayton_copula_estimate(x, y) == pytest.approx(expected_clayton)
    assert k.gumbel_copula_estimate(x, y) == pytest.approx(expected_gumbel)


# ---- samplers ---------------------------------------------------------------------------


@pytest.mark.parametrize("sample, tau", [
    (lambda n: k.gaussian_copula_sample_py(0.6, n), 2 / math.pi * math.asin(0.6)),
    (lambda n: k.t_copula_sample_py(0.6, 5.0, n), 2 / math.pi * math.asin(0.6)),
    (lambda n: k.clayton_copula_sample_py(2.0, n), 2.0 / 4.0),
    (lambda n: k.gumbel_copula_sample_py(2.0, n), 0.5),
    (lambda n: k.gumbel_copula_sample_py(1.0, n), 0.0),
])
def test_samplers_have_uniform_margins_and_the_familys_tau(sample, tau):
    u1, u2 = sample(20000)
    assert len(u1) == len(u2) == 20000
    for margin in (u1, u2):
        assert st.kstest(margin, "uniform").statistic < 0.02
    assert st.kendalltau(u1, u2).statistic == pytest.approx(tau, abs=0.02)
    assert sample(0) == ([], [])


def test_sampler_corners():
    u1, u2 = k.gumbel_copula_sample_py(3.0, 5000)
    assert min(u1 + u2) >= 1e-15 and max(u1 + u2) <= 0.999999999999999
    u1, u2 = k.t_copula_sample_py(0.5, 0.0, 4)
    assert all(math.isnan(v) for v in u1 + u2)


@pytest.mark.parametrize("sampler", [
    lambda n: k.gaussian_copula_sample_py(0.5, n),
    lambda n: k.clayton_copula_sample_py(2.0, n),
])
def test_sampler_refuses_a_size_it_cannot_reserve(sampler):
    with pytest.raises(MemoryError):
        sampler(2**62)
    with pytest.raises(OverflowError):
        sampler(-1)


# ---- tail dependence ------------------------------------------------------------------


@pytest.mark.parametrize("x, y, lower, upper", [
    (np.arange(1.0, 11.0), np.arange(1.0, 11.0), 1.0, 1.0),
    (np.arange(1.0, 11.0), np.arange(10.0, 0.0, -1.0), 0.0, 0.0),
    (NEIGHBOURS_X, NEIGHBOURS_Y, 2 / 3, 1.0),
])
def test_empirical_tail_dependence_cases(x, y, lower, upper):
    assert k.empirical_tail_dependence(x, y) == {"lower_tail": pytest.approx(lower),
                                                 "upper_tail": pytest.approx(upper), "quantile": 0.1}
    assert list(k.empirical_tail_dependence(x, y, 0.2)) == ["lower_tail", "upper_tail", "quantile"]


def test_empty_series_have_nan_tails():
    d = k.empirical_tail_dependence(np.array([]), np.array([]), q=0.3)
    assert math.isnan(d["lower_tail"]) and math.isnan(d["upper_tail"]) and d["quantile"] == 0.3


def test_estimate_all_copulas_worked_example():
    d = k.estimate_all_copulas(NEIGHBOURS_X, NEIGHBOURS_Y)
    expected = {"kendall_tau": 17 / 19, "gaussian_rho": 0.986361, "t_rho": 0.986361, "clayton_theta": 17.0,
                "gumbel_theta": 9.5, "clayton_lower_tail_param": 0.960047, "gumbel_upper_tail_param": 0.924309,
                "empirical_lower_tail": 2 / 3, "empirical_upper_tail": 1.0, "quantile": 0.1}
    assert list(d) == list(expected)
    for key, value in expected.items():
        assert d[key] == pytest.approx(value, rel=1e-6), key
    reverse = k.estimate_all_copulas(np.arange(10.0), np.arange(10.0)[::-1].copy())
    assert reverse["kendall_tau"] == -1.0 and reverse["clayton_lower_tail_param"] == pytest.approx(2 ** -10)
    assert reverse["gumbel_upper_tail_param"] == 0.0


@pytest.mark.parametrize("q", [0.0, 1.0, -0.5, 1.5, math.nan, 1e-17])
@pytest.mark.parametrize("call", [
    lambda x, y, q: k.empirical_tail_dependence(x, y, q),
    lambda x, y, q: k.estimate_all_copulas(x, y, q),
    lambda x, y, q: k.copula_analysis(x, y, q),
])
def test_tail_quantile_outside_its_range_is_refused(call, q):
    with pytest.raises(ValueError, match="尾部分位数"):
        call(NEIGHBOURS_X, NEIGHBOURS_Y, q)


# ---- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, text", [
    (lambda: k.estimate_all_copulas(NEIGHBOURS_X, NEIGHBOURS_Y, None), TypeError, "argument 'q'"),
    (lambda: k.copula_analysis(NEIGHBOURS_X, NEIGHBOURS_Y, None), TypeError, "argument 'q'"),
    (lambda: k.copula_analysis(NEIGHBOURS_X, NEIGHBOURS_Y, 0.1, "x"), TypeError, "argument 'df'"),
    (lambda: k.copula_kendall_tau(NEIGHBOURS_X.astype(np.float32), NEIGHBOURS_Y), TypeError, "argument 'x'"),
    (lambda: k.to_uniform([1.0, 2.0]), TypeError, "argument 'data'"),
    (lambda: k.gaussian_copula_cdf_py(0.5, "a", 0.1), TypeError, "argument 'u2'"),
    (lambda: k.copula_kendall_tau(NEIGHBOURS_X[::2], NEIGHBOURS_Y), TypeError, "The given array is not contiguous"),
    (lambda: k.copula_analysis(NEIGHBOURS_X, NEIGHBOURS_Y[:5]), ValueError, "y的长度不能小于x的长度"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


# ---- the analysis report ----------------------------------------------------------------------


def test_analysis_worked_example():
    r = k.copula_analysis(NEIGHBOURS_X, NEIGHBOURS_Y)
    assert list(r) == ["params", "estimates", "evaluation"]
    assert r["params"] == {"quantile": 0.1, "t_df_auto": True, "t_df": 50.0, "n_samples": 20}
    e, v = r["estimates"], r["evaluation"]
    expected = {"gaussian_rho": 0.986361, "gaussian_log_likelihood": 27.710, "t_log_likelihood": 27.451,
                "frank_theta": 36.277, "frank_log_likelihood": 30.989, "clayton_theta": 17.0,
                "clayton_log_likelihood": 9.186, "gumbel_theta": 9.5, "gumbel_log_likelihood": 23.051,
                "empirical_lower_tail": 2 / 3, "empirical_upper_tail": 1.0, "empirical_cross_lower_tail": 0.0,
                "empirical_cross_upper_tail": 0.0}
    for key, value in expected.items():
        assert e[key] == pytest.approx(value, abs=1e-3), key
    assert (e["clayton_type"], e["gumbel_type"]) == ("Clayton", "Gumbel")
    assert v["best_copula"] == "Frank" and v["best_aic"] == pytest.approx(-59.979, abs=1e-3)
    assert v["best_avg_loglik"] == pytest.approx(1.549, abs=1e-3)
    assert v["tail_asymmetry"] == pytest.approx(-1 / 3) and v["tail_type"] == "共涨型（牛市联动更强）"
    assert list(e)[:3] == ["gaussian_rho", "gaussian_log_likelihood", "t_rho"]
    assert list(v) == ["gaussian_aic", "t_aic", "frank_aic", "clayton_aic", "gumbel_aic", "best_copula",
                       "best_aic", "best_avg_loglik", "tail_asymmetry", "tail_type"]

    reversed_r = k.copula_analysis(NEIGHBOURS_X, 21 - NEIGHBOURS_Y)
    re_, rv = reversed_r["estimates"], reversed_r["evaluation"]
    assert (re_["clayton_type"], re_["gumbel_type"]) == ("Rotated-Clayton-90", "Rotated-Gumbel-90")
    for key in ("clayton_theta", "clayton_log_likelihood", "gumbel_theta", "gumbel_log_likelihood"):
        assert re_[key] == pytest.approx(e[key], rel=1e-12), key
    assert (re_["empirical_cross_lower_tail"], re_["empirical_cross_upper_tail"]) == (1.0, pytest.approx(2 / 3))
    assert rv["tail_type"] == "负相关-反向下尾型（X涨时Y跌联动更强）"


def test_analysis_of_empty_series():
    r = k.copula_analysis(np.array([]), np.array([]))
    e, v = r["estimates"], r["evaluation"]
    assert r["params"]["n_samples"] == 0 and r["params"]["t_df"] == 4.0
    assert e["frank_log_likelihood"] == 0.0 and e["gaussian_log_likelihood"] == -math.inf
    assert e["clayton_theta"] == pytest.approx(0.02 / 0.99) and e["gumbel_theta"] == pytest.approx(1 / 0.99)
    assert (v["best_copula"], v["best_aic"]) == ("Frank", 2.0) and math.isnan(v["best_avg_loglik"])
    assert v["tail_type"] == "负相关-弱联动（极端行情反向性不显著）"


@pytest.mark.parametrize("df, auto, used, finite", [(None, True, None, True), (7, False, 7.0, True),
                                                    (0, False, 0.0, False), (-2.0, False, -2.0, False)])
def test_analysis_degrees_of_freedom(df, auto, used, finite):
    r = k.copula_analysis(NEIGHBOURS_X, NEIGHBOURS_Y, df=df)
    assert r["params"]["t_df_auto"] is auto
    assert r["params"]["t_df"] == used if used is not None else r["params"]["t_df"] in (3.0, 5.0, 10.0, 20.0, 50.0)
    assert math.isfinite(r["estimates"]["t_log_likelihood"]) is finite
    assert math.isinf(r["evaluation"]["t_aic"]) is not finite


def reference_analysis(x, y, q=0.1):
    """The report from its definitions, with exact distributions (scipy) for the quantiles."""
    tau = st.kendalltau(x, y).statistic
    u = st.rankdata(x, method="ordinal") / (len(x) + 1)
    v = st.rankdata(y, method="ordinal") / (len(y) + 1)

    def ll(c):
        d = c(u, v)
        ok = np.isfinite(d) & (d > 0)
        return np.clip(np.log(d[ok]), -100, 100).sum() if ok.any() else -math.inf

    rho = min(max(math.sin(tau * math.pi / 2), -0.9999), 0.9999)
    gauss = ll(lambda a, b: GaussianCopula(corr=rho).pdf(np.column_stack([a, b])))
    positive = tau > 0
    a = tau if positive else (abs(tau) if abs(tau) > 0.01 else 0.01)
    theta_c = max(2 * a / (1 - a), 0.01)
    theta_g = max(1 / (1 - a), 1.0)
    orient = (lambda w: w) if positive else (lambda w: 1 - w)
    clayton = ll(lambda s, t: (1 + theta_c) * (orient(s) * t) ** (-1 - theta_c)
                 * (orient(s) ** -theta_c + t ** -theta_c - 1) ** (-1 / theta_c - 2))
    return {"gaussian_log_likelihood": gauss, "clayton_log_likelihood": clayton, "clayton_theta": theta_c,
            "gumbel_theta": theta_g, "gaussian_rho": rho}


def test_analysis_against_a_reference(rng):
    for correlation in (0.7, -0.5):
        x = rng.normal(size=300)
        y = correlation * x + rng.normal(size=300)
        ours = k.copula_analysis(x, y)
        ref = reference_analysis(x, y)
        for key, value in ref.items():
            assert ours["estimates"][key] == pytest.approx(value, rel=1e-6), key
        ev = ours["evaluation"]
        aics = {"Gaussian": ev["gaussian_aic"], "t-Copula": ev["t_aic"], "Frank": ev["frank_aic"],
                ours["estimates"]["clayton_type"]: ev["clayton_aic"], ours["estimates"]["gumbel_type"]: ev["gumbel_aic"]}
        assert ev["best_aic"] == min(aics.values()) and aics[ev["best_copula"]] == ev["best_aic"]
        assert ev["frank_aic"] == pytest.approx(2 - 2 * ours["estimates"]["frank_log_likelihood"])
        assert math.copysign(1, ours["estimates"]["frank_theta"]) == math.copysign(1, correlation)

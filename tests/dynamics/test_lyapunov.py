"""Largest Lyapunov exponent: a brute-force reference of each mode on the logistic map, the edge cases,
the refusals."""

import math

import numpy as np
import pytest

import korvanta

KEYS = ["lyapunov_exponent", "divergence_sequence", "optimal_m", "optimal_tau", "method_used", "intercept",
        "r_squared", "phase_space_size", "data_length"]


def logistic(n, x0=0.4):
    out = [x0]
    for _ in range(n - 1):
        out.append(4.0 * out[-1] * (1 - out[-1]))
    return np.array(out)


# ---- reference ---------------------------------------------------------------------------------

def scale(v):
    finite = [a for a in v if not math.isnan(a)]
    lo, hi = (min(finite), max(finite)) if finite else (math.inf, -math.inf)
    return [(a - lo) / (hi - lo) for a in v] if hi - lo > 0 else list(v)


def cap(n, max_tau):
    if n < 20:
        return 1
    if n < 50:
        return max(min(max_tau, (n - 10) // 10), 1)
    if n < 100:
        return max(min(max_tau, (n - 10) // 5), 1)
    return max_tau


def tau_autocorr(x, max_tau):
    n, L = len(x), cap(len(x), max_tau)
    if L == 0:
        return 1
    mean = sum(x) / n
    var = sum((a - mean) ** 2 for a in x) / n
    for i in range(1, L + 1):
        if i >= n // 2:
            break
        if var == 0:
            continue
        r = sum((x[k] - mean) * (x[k + i] - mean) for k in range(n - i)) / (n - i) / var
        if r <= 0.36787944117144233:
            return i
    return min(max(L, 1), 3)


def tau_mi(x, max_tau, bins):
    n, L = len(x), cap(len(x), max_tau)
    if L == 0 or n < 4:
        return 1
    mi = []
    for lag in range(1, L + 1):
        if lag >= n // 2:
            break
        a, b = x[: n - lag], x[lag:]
        if max(a) - min(a) == 0 or max(b) - min(b) == 0:
            mi.append(0.0)
            continue
        ba = [min(bins - 1, max(0, math.floor((v - min(a)) / (max(a) - min(a)) * (bins - 1)))) for v in a]
        bb = [min(bins - 1, max(0, math.floor((v - min(b)) / (max(b) - min(b)) * (bins - 1)))) for v in b]
        joint = np.zeros((bins, bins), int)
        for p, q in zip(ba, bb):
            joint[p, q] += 1
        rows, cols, N = joint.sum(1), joint.sum(0), len(a)
        s = 0.0
        for i in range(bins):
            for j in range(bins):
                if joint[i, j]:
                    pij = joint[i, j] / N
                    s += pij * math.log(pij / ((rows[i] / N) * (cols[j] / N)))
        mi.append(s)
    K = len(mi)
    if K <= 1:
        return 1
    for k in range(1, K - 1):
        if mi[k - 1] > mi[k] and mi[k + 1] > mi[k]:
            return k + 1
    best, lag = 0.0, 1
    for k in range(1, K):
        if mi[k - 1] - mi[k] > best:
            best, lag = mi[k - 1] - mi[k], k + 1
    return min(lag, L)


def dim_rule(n, tau, max_m):
    c = 2 if n < 20 else 3 if n < 50 else 4 if n < 100 else 5 if n < 200 else 6
    start = min(max_m, c)
    for m in range(start, 2, -1):
        rows = n - (m - 1) * tau
        if (m - 1) * tau < n and rows >= 5 and m * rows <= 10_000:
            return m
    return 2


def adjust(n, m, tau):
    if n < 10:
        return 2, 1
    mc = min(m if m >= 3 else 2, 10)
    t0 = max(min(tau, n // 5), 1)
    tc = t0
    for _ in range(20):
        span = (mc - 1) * tc
        if span < n and n - span >= 5:
            if mc * (n - span) <= 10_000:
                return mc, tc
            if mc > 2:
                mc -= 1
            elif tc >= 2:
                tc -= 1
            else:
                break
        elif tc > 1:
            tc -= 1
        else:
            tc = t0
            if mc > 2:
                mc -= 1
            else:
                break
    return 2, 1


def estimate(x, m, tau, max_t):
    n = len(x)
    rows = n - (m - 1) * tau
    y = np.array([[x[i + j * tau] for j in range(m)] for i in range(rows)])

    def d2(a, b):
        s = 0.0
        for k in range(m):
            s += (y[a, k] - y[b, k]) ** 2
        return s

    nn = []
    for i in range(rows):
        if rows <= 200:
            lo, hi, best = 0, rows, 0
        else:
            w = min(rows // 10, 100)
            lo, hi, best = max(0, i - w), min(rows, i + w), (1 if i == 0 else i - 1)
        bd = math.inf
        for j in range(lo, hi):
            if j != i and d2(i, j) < bd:
                bd, best = d2(i, j), j
        nn.append(best)
    div = []
    for s in range(1, min(rows // 2, max_t)):
        vals = [math.log(d2(k + s, nn[k] + s)) / 2 for k in range(rows - s) if nn[k] + s < rows
                and d2(k + s, nn[k] + s) > 1e-24]
        if not vals:
            break
        div.append(sum(vals) / len(vals))
    h = len(div)
    ss = sum(range(1, h + 1))
    slope = (h * sum(s * d for s, d in zip(range(1, h + 1), div)) - ss * sum(div)) / \
        (h * sum(s * s for s in range(1, h + 1)) - ss * ss)
    return slope, div, rows


def reference(data, method="auto", m=None, tau=None, max_t=30, max_tau=20, max_m=10, mi_bins=20):
    x, n = scale(list(data)), len(data)
    if method == "manual":
        mm, tt = m, tau
    elif method in ("autocorrelation", "mutual_info"):
        tt = tau_autocorr(x, max_tau) if method == "autocorrelation" else tau_mi(x, max_tau, mi_bins)
        mm = dim_rule(n, tt, max_m)
    else:
        tt = tau if tau is not None else (tau_mi(x, max_tau, mi_bins) + tau_autocorr(x, max_tau)) // 2
        mm = m if m is not None else dim_rule(n, tt, max_m)
    mm, tt = adjust(n, mm, tt)
    return (mm, tt) + estimate(x, mm, tt, max_t)


# ---- tests --------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, kw", [
    (400, dict(method="autocorrelation")),
    (400, dict(method="mutual_info")),
    (400, dict()),
    (150, dict(method="auto", mi_bins=7)),
    (80, dict(method="mutual_info", max_tau=3)),
    (150, dict(method="mutual_info", mi_bins=300)),  # beyond the dense histogram
    (300, dict(method="manual", m=3, tau=2, max_t=12)),
    (250, dict(method="combined-by-typo", tau=3)),
])
def test_modes_match_brute_force(n, kw):
    data = logistic(n) * 7.0 - 2.0
    got = korvanta.calculate_lyapunov_exponent(data, **kw)
    assert list(got) == KEYS
    m, tau, slope, div, rows = reference(data, **kw)
    assert (got["optimal_m"], got["optimal_tau"], got["phase_space_size"], got["data_length"]) == (m, tau, rows, n)
    assert got["method_used"] == kw.get("method", "auto")
    np.testing.assert_allclose(got["divergence_sequence"], div, rtol=1e-10)
    assert got["lyapunov_exponent"] == pytest.approx(slope, rel=1e-9, abs=1e-12)
    assert 0 <= got["r_squared"] <= 1


def test_autocorrelation_mode_ignores_m_and_tau():
    data = logistic(300)
    a = korvanta.calculate_lyapunov_exponent(data, method="autocorrelation", m=7, tau=9)
    b = korvanta.calculate_lyapunov_exponent(data, method="autocorrelation")
    assert a["optimal_m"] == b["optimal_m"] and a["optimal_tau"] == b["optimal_tau"]
    np.testing.assert_array_equal(a["divergence_sequence"], b["divergence_sequence"])


def nan_dict(result, m, tau, size, n):
    assert math.isnan(result["lyapunov_exponent"]) and math.isnan(result["intercept"])
    assert math.isnan(result["r_squared"]) and result["divergence_sequence"].shape == (0,)
    assert (result["optimal_m"], result["optimal_tau"], result["phase_space_size"], result["data_length"]) == \
        (m, tau, size, n)


@pytest.mark.parametrize("data, kw, expect", [
    (np.array([]), {}, (2, 1, 0, 0)),
    (logistic(5), {}, (2, 1, 0, 5)),
    (logistic(6), {}, (2, 1, 5, 6)),
    (np.full(50, 3.0), {}, None),
    (logistic(100), dict(max_t=0), None),
    (logistic(100), dict(max_t=1), None),
    (logistic(100), dict(max_t=2), None),
])
def test_edge_cases_give_the_nan_dict(data, kw, expect):
    r = korvanta.calculate_lyapunov_exponent(data, **kw)
    if expect is None:
        assert math.isnan(r["lyapunov_exponent"]) and r["phase_space_size"] > 0
    else:
        nan_dict(r, *expect)


@pytest.mark.parametrize("n, m, tau, expect", [
    (10_000, 12, 3, (2, 1, 9999)),
    (12, 3, 5, (3, 2, 8)),
    (5020, 2, 20, (2, 20, 5000)),
    (5021, 2, 20, (2, 1, 5020)),
])
def test_manual_parameter_adjustment(n, m, tau, expect):
    r = korvanta.calculate_lyapunov_exponent(logistic(n), method="manual", m=m, tau=tau, max_t=4)
    assert (r["optimal_m"], r["optimal_tau"], r["phase_space_size"]) == expect


def test_nan_values_do_not_win_and_long_fallback_is_refused():
    data = logistic(300)
    data[[10, 50, 120]] = np.nan
    r = korvanta.calculate_lyapunov_exponent(data, method="manual", m=2, tau=1)
    assert np.isfinite(r["lyapunov_exponent"])
    big = korvanta.calculate_lyapunov_exponent(np.linspace(0, 1, 500_002), method="manual", m=2, tau=1, max_t=3)
    nan_dict(big, 2, 1, 0, 500_002)


def test_huge_bin_count_needs_no_huge_table():
    r = korvanta.calculate_lyapunov_exponent(logistic(200), method="mutual_info", mi_bins=2**40)
    assert r["data_length"] == 200 and r["optimal_tau"] >= 1


def test_strided_input():
    data = logistic(600)
    a = korvanta.calculate_lyapunov_exponent(data[::2])
    b = korvanta.calculate_lyapunov_exponent(data[::2].copy())
    np.testing.assert_array_equal(a["divergence_sequence"], b["divergence_sequence"])


@pytest.mark.parametrize("kw, error, text", [
    (dict(method="manual"), ValueError, "手动模式下必须指定m和tau参数"),
    (dict(method="manual", m=3), ValueError, "手动模式下必须指定m和tau参数"),
    (dict(method="mutual_info", mi_bins=0), ValueError, "mi_bins必须大于0"),
    (dict(method="auto", mi_bins=0), ValueError, "mi_bins必须大于0"),
    (dict(method=3), TypeError, "argument 'method'"),
    (dict(method=None), TypeError, "argument 'method'"),
    (dict(method="auto\0x"), ValueError, "embedded null byte"),
    (dict(m=-1), OverflowError, None),
    (dict(max_t=None), TypeError, "argument 'max_t'"),
    (dict(max_tau=1.5), TypeError, "argument 'max_tau'"),
    (dict(_fnn_rtol=None), TypeError, "argument '_fnn_rtol'"),
    (dict(_fnn_atol="x"), TypeError, "argument '_fnn_atol'"),
])
def test_errors(kw, error, text):
    with pytest.raises(error) as info:
        korvanta.calculate_lyapunov_exponent(logistic(60), **kw)
    if text:
        assert str(info.value).startswith(text)


def test_zero_bins_allowed_where_unused_and_data_type_checked():
    r = korvanta.calculate_lyapunov_exponent(logistic(60), method="autocorrelation", mi_bins=0)
    assert r["data_length"] == 60
    with pytest.raises(TypeError, match="argument 'data'"):
        korvanta.calculate_lyapunov_exponent([1.0, 2.0])
    with pytest.raises(TypeError, match="argument 'data'"):
        korvanta.calculate_lyapunov_exponent(np.arange(5))

"""Cross-stock transfer regressions: the 38 statistics, the plain, fast,
weighted and peak-window forms against numpy/statsmodels references, the
density peaks against a loop reference, and the argument errors."""

import math

import numpy as np
import pytest
import scipy.stats
import statsmodels.api as sm
from statsmodels.stats.weightstats import DescrStatsW

import korvanta
from regression_panels import ar1_panel

NAN = np.nan


# ---- reference of the 38 statistics -------------------------------------------------

def moments(x):
    x = np.asarray(x, float)
    n = len(x)
    if n < 3:
        return [NAN] * 4
    m = x.sum() / n
    s2 = ((x - m) ** 2).sum()
    if s2 <= 0:
        return [m, 0.0, NAN, NAN]
    var = s2 / (n - 1)
    if not var > 0:
        return [m, math.sqrt(var) if var == var else NAN, NAN, NAN]
    return [m, math.sqrt(var), scipy.stats.skew(x, bias=True), scipy.stats.kurtosis(x, bias=True)]


def weighted_moments(x, w):
    x, w = np.asarray(x, float), np.asarray(w, float)
    n = len(x)
    if n < 3 or w.sum() <= 0:
        return [NAN] * 4
    d = DescrStatsW(x, weights=w)
    m, v = d.mean, d.var
    if v <= 0:
        return [m, 0.0, NAN, NAN]
    s = math.sqrt(v * n / (n - 1))
    m3 = (w * (x - m) ** 3).sum() / w.sum()
    m4 = (w * (x - m) ** 4).sum() / w.sum()
    return [m, s, math.sqrt(n - 1) * m3 / s**3, m4 * n / (v * v * (n - 1)) - 3]


def median(x):
    x = np.asarray([v for v in x if math.isfinite(v)])
    return float(np.median(x)) if len(x) >= 2 else NAN


def weighted_median(x, w):
    if not len(x) or sum(w) <= 0:
        return NAN
    order = np.argsort(x, kind="stable")
    xs, cum = np.asarray(x)[order], np.cumsum(np.asarray(w)[order])
    hit = np.nonzero(cum >= cum[-1] * 0.5)[0]
    return float(xs[hit[0]] if len(hit) else xs[-1])


def finite_extreme(x, f):
    x = [v for v in x if math.isfinite(v)]
    return f(x) if x else NAN


def pearson(pairs):
    if len(pairs) < 3:
        return NAN
    x, y = np.array(pairs).T
    sxx, syy = ((x - x.mean()) ** 2).sum(), ((y - y.mean()) ** 2).sum()
    if sxx <= 0 or syy <= 0:
        return NAN
    return ((x - x.mean()) * (y - y.mean())).sum() / (math.sqrt(syy) * math.sqrt(sxx))


def stats38(m, own, weights=None):
    n = len(own)
    out = np.zeros((38, n))
    usable = None
    if weights is not None:
        usable = [w > 0 and math.isfinite(w) for w in weights]
        if n == 0 or sum(w for w, u in zip(weights, usable) if u) <= 0:
            return out
    fin = math.isfinite
    for i in range(n):
        own_i = own[i] if fin(own[i]) else NAN
        lists = [[], [], [], [], []]   # R, C, RE, CE, D as (value, weight)
        pairs, counts = [], [0, 0, 0]
        for k in range(n):
            a, b = m[i, k], m[k, i]
            counts[0] += fin(a) and a > own_i and a > 0
            counts[1] += fin(b) and b > own_i and b > 0
            if fin(a) and fin(b):
                counts[2] += a > b
                pairs.append((a, b))
            if usable is not None and not usable[k]:
                continue
            w = 1.0 if weights is None else weights[k]
            own_k = own[k] if fin(own[k]) else NAN
            if fin(a):
                lists[0].append((a, w))
                if weights is None or fin(own_i):
                    lists[2].append((a - own_i, w))
            if fin(b):
                lists[1].append((b, w))
                if weights is None or fin(own_k):
                    lists[3].append((b - own_k, w))
            if fin(a) and fin(b):
                lists[4].append((a - b, w))
        col = out[:, i]
        col[0] = pearson(pairs)
        col[1:4] = np.array(counts) / max(1, len(lists[0]))
        for li, lst in enumerate(lists):
            vals = [v for v, _ in lst]
            ws = [w for _, w in lst]
            mo = moments(vals) if weights is None else weighted_moments(vals, ws)
            for q in range(4):
                col[4 + 5 * q + li] = mo[q]
            col[24 + li] = median(vals) if weights is None else weighted_median(vals, ws)
            col[33 + li] = finite_extreme(vals, min)
        for q, li in enumerate([0, 2, 3, 4]):
            col[29 + q] = finite_extreme([v for v, _ in lists[li]], max)
    return out


# ---- reference fits and transfer matrices ---------------------------------------------

def design(y, x, stock, first, count, lags):
    rows = [[y[t - 1 - k, stock] for k in range(lags)] + ([x[t - 1 - k, stock] for k in range(lags)] if x is not None else [])
            for t in range(first, first + count)]
    p = lags * (2 if x is not None else 1)
    return np.array(rows, float).reshape(count, p), y[first:first + count, stock].astype(float)


def own_fit(X, y):
    """The stabilised normal equations (diagonal + 1e-8·max(|d|, 1e-8)) solved by
    LAPACK; the R² over the complete rows."""
    p = X.shape[1]
    ok = np.isfinite(y) & np.all(np.isfinite(X), axis=1)
    if ok.sum() < p + 3:
        return np.full(p + 1, NAN), NAN
    xt = np.column_stack([np.ones(ok.sum()), X[ok]])
    a = xt.T @ xt
    a[np.diag_indices(p + 1)] += 1e-8 * np.maximum(np.abs(np.diag(a)), 1e-8)
    beta = np.linalg.solve(a, xt.T @ y[ok])
    tss = ((y[ok] - y[ok].mean()) ** 2).sum()
    return beta, (1 - ((y[ok] - xt @ beta) ** 2).sum() / tss if tss > 0 else NAN)


def record_r2(beta, X, y):
    """1 − SSres/SStot from the sums of the finite terms, as the records keep them."""
    rows = len(y)
    if rows < 3 or not np.all(np.isfinite(beta)):
        return NAN
    fy = np.isfinite(y)
    y_sum, y_sq = y[fy].sum(), (y[fy] ** 2).sum()
    ss_tot = ((y[fy] - y_sum / rows) ** 2).sum()
    if not ss_tot > 0:
        return NAN
    X0 = np.where(np.isfinite(X), X, 0.0)
    y0 = np.where(fy, y, 0.0)
    b0, b = beta[0], beta[1:]
    xtx = X0.T @ X0
    ss = rows * b0 * b0 - 2 * b0 * y_sum + y_sq + b @ xtx @ b + 2 * (b * (X0.sum(0) * b0 - X0.T @ y0)).sum()
    return 1 - ss / ss_tot if math.isfinite(ss) else NAN


def single_precision_r2(beta, X, y):
    y32 = y.astype(np.float32)
    s = np.float32(0)
    for v in y32:
        s = np.float32(s + v)
    mean = np.float32(s / np.float32(len(y32)))
    ss_tot = np.float32(0)
    for v in y32:
        ss_tot = np.float32(ss_tot + (v - mean) * (v - mean))
    if not ss_tot > 0:
        return NAN
    pred = (X @ beta[1:] + beta[0]).astype(np.float32)
    ss = np.float32(0)
    for p, v in zip(pred, y32):
        ss = np.float32(ss + (p - v) * (p - v))
    return float(np.float32(1) - ss / ss_tot)


def reference_transfer(fit, ev, lags, single=False, weights=None):
    y, x = fit
    t_rows, n = y.shape
    if t_rows < lags + 3 or n == 0:
        return np.full((38, n), NAN)
    fits = [own_fit(*design(y, x, s, lags, t_rows - lags, lags)) for s in range(n)]
    m = np.full((n, n), NAN)
    for t in range(n):
        X, target = design(ev[0], ev[1], t, lags, t_rows - lags, lags)
        for s in range(n):
            m[t, s] = (single_precision_r2 if single else record_r2)(fits[s][0], X, target)
    return stats38(m, np.array([f[1] for f in fits]), weights)


def reference_peak(fit, ev, lags, fit_ends, pred_starts):
    y, x = fit
    t_rows, n = y.shape
    if n and t_rows <= lags:
        return np.full((38, n), NAN)
    p = lags * (2 if x is not None else 1)
    fits = []
    for i in range(n):
        e = min(max(fit_ends[i], lags + 1), t_rows - 1)
        fits.append((np.full(p + 1, NAN), NAN) if e <= lags else own_fit(*design(y, x, i, lags, e - lags + 1, lags)))
    m = np.full((n, n), NAN)
    for j in range(n):
        s = min(max(pred_starts[j], 0), t_rows - lags - 1)
        X, target = design(ev[0], ev[1], j, s + lags, t_rows - s - lags, lags)
        for i in range(n):
            m[j, i] = record_r2(fits[i][0], X, target)
    return stats38(m, np.array([f[1] for f in fits]))


def assert_stats(got, want, rtol=1e-6, atol=1e-7):
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)


# ---- panels ---------------------------------------------------------------------------

def panels(t=48, n=10, seed=0):
    """Fitting and evaluation panels of y and x, with NaN cells in a few
    columns (one fit column fails outright) and a constant evaluation column."""
    fy, fx = ar1_panel(t, n, seed), ar1_panel(t, n, seed + 1, phi=0.2)
    ey, ex = ar1_panel(t, n, seed + 2), ar1_panel(t, n, seed + 3, phi=0.2)
    fy[5, 1] = NAN
    fx[::2, 2] = NAN          # too few complete rows: stock 2 is not fitted (cross-variable)
    fy[::3, 3] = NAN          # too few complete rows for the self-regression too
    ey[7, 4] = NAN
    ex[20, 5] = np.inf
    ey[:, 6] = 1.0            # no spread
    return (fy, fx), (ey, ex)


AUTOREG = {"plain": korvanta.cross_stock_autoreg_38, "fast": korvanta.cross_stock_autoreg_38_fast}
CROSSVAR = {"plain": korvanta.cross_stock_crossvar_38, "fast": korvanta.cross_stock_crossvar_38_fast}


# Intercept-only models (L = 0) are left to the fast form: their transfer R²
# values are 1 − (almost 1), which single precision cannot resolve.
@pytest.mark.parametrize("form, lags", [("plain", 1), ("plain", 3), ("fast", 0), ("fast", 1), ("fast", 3)])
def test_autoreg_against_reference(form, lags):
    (fy, _), (ey, _) = panels()
    if lags == 0:
        # Intercepts against standardised data give R² values of rounding
        # size around 0; offsets make them clearly negative.
        fy, ey = fy + 0.2 * np.arange(10), ey - 0.1 * np.arange(10)
    want = reference_transfer((fy, None), (ey, None), lags, single=form == "plain")
    tol = dict(rtol=2e-4, atol=2e-5) if form == "plain" else {}
    assert_stats(AUTOREG[form](fy, ey, lags), want, **tol)


@pytest.mark.parametrize("form", ["plain", "fast"])
@pytest.mark.parametrize("lags", [1, 2])
def test_crossvar_against_reference(form, lags):
    (fy, fx), (ey, ex) = panels(seed=4)
    want = reference_transfer((fy, fx), (ey, ex), lags, single=form == "plain")
    tol = dict(rtol=2e-4, atol=2e-5) if form == "plain" else {}
    assert_stats(CROSSVAR[form](fy, fx, ey, ex, lags), want, **tol)


@pytest.mark.parametrize("weights", [
    np.linspace(0.5, 3.0, 10),
    np.array([1.0, 0.0, -2.0, np.nan, np.inf, 2.0, 1.0, 5e-324, 3.0, 1.0]),   # some unusable
])
def test_weighted_against_reference(weights):
    (fy, fx), (ey, ex) = panels(seed=8)
    want = reference_transfer((fy, None), (ey, None), 2, weights=weights)
    assert_stats(korvanta.cross_stock_autoreg_38_weighted(fy, ey, 2, weights), want)
    want = reference_transfer((fy, fx), (ey, ex), 1, weights=weights)
    assert_stats(korvanta.cross_stock_crossvar_38_weighted(fy, fx, ey, ex, 1, weights), want)


def test_weighted_with_no_usable_weight_is_zero_and_short_data_nan():
    (fy, _), (ey, _) = panels()
    bad = np.array([0.0, -1.0, np.nan, np.inf, -np.inf, 0.0, 0.0, 0.0, 0.0, 0.0])
    assert (korvanta.cross_stock_autoreg_38_weighted(fy, ey, 2, bad) == 0.0).all()
    short = korvanta.cross_stock_autoreg_38_weighted(fy[:4], ey[:4], 2, np.ones(10))
    assert short.shape == (38, 10) and np.isnan(short).all()


def test_unit_weights_keep_the_unweighted_counts_and_extremes():
    (fy, _), (ey, _) = panels(seed=12)
    plain = korvanta.cross_stock_autoreg_38_fast(fy, ey, 2)
    weighted = korvanta.cross_stock_autoreg_38_weighted(fy, ey, 2, np.ones(10))
    rows = [0, 1, 2, 3] + list(range(29, 38))
    np.testing.assert_array_equal(weighted[rows], plain[rows])


@pytest.mark.parametrize("lags", [0, 2, 5])
def test_own_fits_match_statsmodels(lags):
    fy, ey = ar1_panel(80, 6, seed=40 + lags), ar1_panel(80, 6, seed=50 + lags)
    table = korvanta.cross_stock_autoreg_38_fast(fy, ey, lags)
    own = table[4] - table[6]              # mean of R minus mean of R − own
    for s in range(6):
        X, y = design(fy, None, s, lags, 80 - lags, lags)
        want = sm.OLS(y, sm.add_constant(X, has_constant="add")).fit().rsquared
        assert own[s] == pytest.approx(want, rel=1e-6, abs=1e-8)


def test_own_model_on_its_own_data_gives_its_own_fit():
    y = ar1_panel(60, 6, seed=21)
    table = korvanta.cross_stock_autoreg_38_fast(y, y, 3)
    # M[s][s] = own[s]: the row excess list holds 0 at k = i.
    assert (table[30] >= -1e-9).all() and (table[35] <= 1e-9).all()   # max and min of RE


@pytest.mark.parametrize("function, n_args", [
    (korvanta.cross_stock_autoreg_38, 2), (korvanta.cross_stock_autoreg_38_fast, 2),
    (korvanta.cross_stock_crossvar_38, 4), (korvanta.cross_stock_crossvar_38_fast, 4),
])
@pytest.mark.parametrize("t, lags, expect", [
    (4, 2, "nan"),          # T = L + 2
    (6, 2, "unfitted"),     # every fit lacks rows
    (1, 5, "nan"),          # L beyond T
])
def test_short_data(function, n_args, t, lags, expect):
    panel = ar1_panel(t, 5, seed=2, standardise=False)
    table = function(*([panel] * n_args), lags)
    assert table.shape == (38, 5)
    if expect == "nan":
        assert np.isnan(table).all()
    else:
        assert (table[1:4] == 0.0).all() and np.isnan(np.delete(table, [1, 2, 3], axis=0)).all()


@pytest.mark.parametrize("function, n_args", [
    (korvanta.cross_stock_autoreg_38, 2), (korvanta.cross_stock_crossvar_38, 4),
    (korvanta.cross_stock_autoreg_38_fast, 2), (korvanta.cross_stock_crossvar_38_fast, 4),
    (korvanta.cross_stock_autoreg_peak_38_fast, 2),
])
def test_no_stocks(function, n_args):
    empty = np.empty((30, 0))
    extra = (np.empty(0, np.int64), np.empty(0, np.int64)) if "peak" in function.__name__ else ()
    assert function(*([empty] * n_args), *extra, 2).shape == (38, 0)


def test_strided_inputs_are_read_through_their_strides():
    (fy, _), (ey, _) = panels()
    want = korvanta.cross_stock_autoreg_38_fast(fy, ey, 2)
    got = korvanta.cross_stock_autoreg_38_fast(np.asfortranarray(fy), np.repeat(ey, 2, axis=0)[::2], 2)
    np.testing.assert_array_equal(got, want)
    wide = np.zeros((fy.shape[0], 2 * fy.shape[1]))
    wide[:, ::2] = fy
    np.testing.assert_array_equal(korvanta.cross_stock_autoreg_38_fast(wide[:, ::2], ey, 2), want)


# ---- peak windows ------------------------------------------------------------------

@pytest.mark.parametrize("lags", [0, 1, 3])
def test_peak_forms_against_reference(lags):
    (fy, fx), (ey, ex) = panels(t=40, seed=30)
    rng = np.random.default_rng(lags)
    fit_ends = rng.integers(-5, 50, 10)             # clamped both ways
    pred_starts = rng.integers(-5, 45, 10)
    fit_ends[0], pred_starts[0] = 39, 0
    want = reference_peak((fy, None), (ey, None), lags, fit_ends, pred_starts)
    assert_stats(korvanta.cross_stock_autoreg_peak_38_fast(fy, ey, fit_ends, pred_starts, lags), want)
    want = reference_peak((fy, fx), (ey, ex), lags, fit_ends, pred_starts)
    assert_stats(korvanta.cross_stock_crossvar_peak_38_fast(fy, fx, ey, ex, fit_ends, pred_starts, lags), want)


@pytest.mark.parametrize("t, lags", [(3, 3), (0, 2), (3, 7), (4, 3)])
def test_peak_forms_with_too_few_rows(t, lags):
    y = ar1_panel(t, 4, seed=1, standardise=False)
    idx = np.zeros(4, np.int64)
    table = korvanta.cross_stock_autoreg_peak_38_fast(y, y, idx, idx, lags)
    assert table.shape == (38, 4)
    # T ≤ L: the NaN table; T = L + 1: nothing fitted, shares 0.
    assert np.isnan(table).all() if t <= lags else (np.isnan(np.delete(table, [1, 2, 3], 0)).all())


# ---- density peaks ----------------------------------------------------------------

def trimmed(run, min_len):
    if sum(v > 0 for v in run) < min_len:
        return None
    k = max(1, len(run) // 2)
    top = sorted(run, key=lambda v: -np.inf if math.isnan(v) else v, reverse=True)[:k]
    return sum(top) / k


def reference_peaks(sell, buy, window, min_len):
    t_rows, n = sell.shape
    ends = np.full(n, window - 1, np.int64)
    starts = np.full(n, t_rows - window, np.int64)
    for j in range(n):
        best = -1.0
        for t in range(min_len, t_rows):
            a = max(0, t - window)
            if a == t:
                continue
            s = trimmed(list(sell[a:t, j]), min_len)
            if s is not None and s > best:
                best, ends[j] = s, t
        best = -1.0
        for u in range(0, t_rows - min_len):
            b = min(u + window, t_rows)
            if b == u:
                continue
            s = trimmed(list(buy[u:b, j]), min_len)
            if s is not None and s > best:
                best, starts[j] = s, u
    return ends, starts


def volumes(t, n, seed):
    rng = np.random.default_rng(seed)
    v = np.round(rng.exponential(3.0, (t, n))) * (rng.random((t, n)) < 0.6)   # zeros and ties
    return v


@pytest.mark.parametrize("t, window, min_len", [
    (40, 8, 3), (40, 1, 1), (40, 0, 0), (40, 5, 0), (6, 10, 2), (5, 3, 5), (4, 3, 9), (0, 3, 2), (30, 60, 10),
])
def test_density_peaks_against_loop_reference(t, window, min_len):
    sell, buy = volumes(t, 5, 1), volumes(t, 5, 2)
    buy[:, 4] = 0.0
    got = korvanta.find_density_peaks(sell, buy, window, min_len)
    want = reference_peaks(sell, buy, window, min_len)
    assert all(g.dtype == np.int64 for g in got)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_density_peaks_defaults_nan_and_huge_window():
    sell, buy = volumes(70, 3, 5), volumes(70, 3, 6)
    np.testing.assert_array_equal(np.concatenate(korvanta.find_density_peaks(sell, buy)),
                                  np.concatenate(reference_peaks(sell, buy, 60, 10)))
    # A NaN inside a run sorts below every number.
    sell[[10, 11, 12], 0] = NAN
    np.testing.assert_array_equal(korvanta.find_density_peaks(sell, buy, 6, 2)[0],
                                  reference_peaks(sell, buy, 6, 2)[0])
    ends, starts = korvanta.find_density_peaks(sell, buy, window=2**40, min_len=100)
    assert (ends == 2**40 - 1).all() and (starts == 70 - 2**40).all()
    ends, starts = korvanta.find_density_peaks(np.empty((5, 0)), np.empty((5, 0)))
    assert ends.shape == starts.shape == (0,)


# ---- errors ------------------------------------------------------------------------

P = ar1_panel(20, 4, seed=3)
IDX = np.zeros(4, np.int64)


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.cross_stock_autoreg_38(P.tolist(), P, 2), TypeError, "argument 'data_prev'"),
    (lambda: korvanta.cross_stock_autoreg_38_fast(P, P.astype(np.float32), 2), TypeError, "argument 'data_today'"),
    (lambda: korvanta.cross_stock_crossvar_38(P, P, P[:, 0], P, 2), TypeError, "argument 'y_today'"),
    (lambda: korvanta.cross_stock_autoreg_38_fast(P, P, -1), OverflowError, None),
    (lambda: korvanta.cross_stock_autoreg_38_fast(P, P, 1.5), TypeError, "argument 'n_lags'"),
    (lambda: korvanta.cross_stock_autoreg_38_weighted(P, P, 2, [1.0] * 4), TypeError, "argument 'weights'"),
    (lambda: korvanta.cross_stock_autoreg_peak_38_fast(P, P, IDX.astype(np.int32), IDX, 2), TypeError,
     "argument 'fit_ends'"),
    (lambda: korvanta.find_density_peaks(P, P, -1), OverflowError, None),
    (lambda: korvanta.find_density_peaks(P, P, None), TypeError, "argument 'window'"),
    (lambda: korvanta.find_density_peaks(P, P, 5, 2.0), TypeError, "argument 'min_len'"),
    # Short vectors.
    (lambda: korvanta.cross_stock_autoreg_38_weighted(P, P, 2, np.ones(3)), ValueError,
     "weights holds 3 values, fewer than the 4 of data_fit's columns"),
    (lambda: korvanta.cross_stock_autoreg_peak_38_fast(P, P, IDX[:3], IDX, 2), ValueError, "fit_ends"),
    (lambda: korvanta.cross_stock_crossvar_peak_38_fast(P, P, P, P, IDX, IDX[:2], 2), ValueError, "pred_starts"),
    (lambda: korvanta.find_density_peaks(P, P[:, :2]), ValueError, "buy_vol must have at least 20 rows and 4"),
])
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text:
        assert str(info.value).startswith(text)


# Every panel has the stock count of the first one; the plain, fast and
# weighted forms read every panel whole, so its rows agree too, while the
# peak-window forms read the first T rows of a longer evaluation panel.
PLAIN_FORMS = [
    (korvanta.cross_stock_autoreg_38, ["data_prev", "data_today"], ()),
    (korvanta.cross_stock_crossvar_38, ["y_prev", "x_prev", "y_today", "x_today"], ()),
    (korvanta.cross_stock_autoreg_38_fast, ["data_prev", "data_today"], ()),
    (korvanta.cross_stock_crossvar_38_fast, ["y_prev", "x_prev", "y_today", "x_today"], ()),
    (korvanta.cross_stock_autoreg_38_weighted, ["data_fit", "data_pred"], (np.ones(4),)),
    (korvanta.cross_stock_crossvar_38_weighted, ["y_fit", "x_fit", "y_pred", "x_pred"], (np.ones(4),)),
]
PEAK_FORMS = [
    (korvanta.cross_stock_autoreg_peak_38_fast, ["data_fit", "data_pred"]),
    (korvanta.cross_stock_crossvar_peak_38_fast, ["y_fit", "x_fit", "y_pred", "x_pred"]),
]
OTHER_SHAPES = [(20, 3), (20, 5), (19, 4), (21, 4), (0, 4), (20, 0)]


@pytest.mark.parametrize("function, names, extra", PLAIN_FORMS)
@pytest.mark.parametrize("shape", OTHER_SHAPES)
def test_plain_forms_refuse_any_other_shape(function, names, extra, shape):
    for i in range(1, len(names)):
        panels = [P] * len(names)
        panels[i] = np.zeros(shape)
        with pytest.raises(ValueError) as info:
            function(*panels, 2, *extra)
        assert str(info.value) == f"{names[i]} must have the shape (20, 4) of {names[0]}, got {shape}"


@pytest.mark.parametrize("function, names", PEAK_FORMS)
@pytest.mark.parametrize("shape", [(20, 3), (20, 5), (19, 4), (0, 4), (20, 0)])
def test_peak_forms_refuse_other_stock_counts_and_fewer_rows(function, names, shape):
    for i in range(1, len(names)):
        panels = [P] * len(names)
        panels[i] = np.zeros(shape)
        with pytest.raises(ValueError) as info:
            function(*panels, IDX, IDX, 2)
        assert str(info.value) == f"{names[i]} must have 4 columns and at least 20 rows like {names[0]} (20, 4), " \
                                  f"got {shape}"


def test_a_first_panel_of_another_shape_is_refused_by_the_others():
    # (5, 0) against (60, 1) used to crash the plain forms; (60, 7) against
    # (60, 8) gave a (38, 7) table; a fitting panel of 0 rows a NaN table.
    one = np.ones((60, 1))
    with pytest.raises(ValueError, match=r"^data_today must have the shape \(5, 0\) of data_prev, got \(60, 1\)$"):
        korvanta.cross_stock_autoreg_38(np.zeros((5, 0)), one, 2)
    with pytest.raises(ValueError, match=r"^x_prev must have the shape \(5, 0\) of y_prev, got \(60, 1\)$"):
        korvanta.cross_stock_crossvar_38(np.zeros((5, 0)), one, one, one, 2)
    with pytest.raises(ValueError, match=r"^data_today must have the shape \(60, 7\) of data_prev, got \(60, 8\)$"):
        korvanta.cross_stock_autoreg_38(np.ones((60, 7)), np.ones((60, 8)), 2)
    with pytest.raises(ValueError, match=r"^data_pred must have the shape \(0, 7\) of data_fit, got \(60, 7\)$"):
        korvanta.cross_stock_autoreg_38_weighted(np.ones((0, 7)), np.ones((60, 7)), 2, np.ones(7))
    # Arguments are converted first: a wrong type is still the TypeError.
    with pytest.raises(TypeError, match="argument 'n_lags'"):
        korvanta.cross_stock_autoreg_38(np.zeros((5, 0)), one, None)


def test_peak_forms_read_the_first_rows_of_longer_evaluation_panels():
    want = korvanta.cross_stock_autoreg_peak_38_fast(P, P, IDX, IDX, 2)
    longer = np.vstack([P, np.full((7, 4), np.nan)])
    np.testing.assert_array_equal(korvanta.cross_stock_autoreg_peak_38_fast(P, longer, IDX, IDX, 2), want)


def test_docstrings():
    import inspect
    assert str(inspect.signature(korvanta.find_density_peaks)) == "(sell_vol, buy_vol, window=Ellipsis, min_len=Ellipsis)"
    assert korvanta.cross_stock_autoreg_38.__doc__.startswith("跨股票自回归因子（用前一日系数在今日数据上做迁移预测）")
    assert korvanta.cross_stock_crossvar_38_weighted.__doc__ == "跨股票交叉变量回归因子（加权版）"
    for f in (korvanta.cross_stock_autoreg_38_fast, korvanta.cross_stock_crossvar_peak_38_fast):
        assert not f.__doc__

"""A plain Python/numpy reference of the correlation-dimension estimator, written from its description
(same summation orders where they are fixed), for the tests only."""

import math

import numpy as np

E = 2.718281828459045


def moments(x):
    s = 0.0
    for v in x:
        s += v
    mean = s / len(x)
    ss = 0.0
    for v in x:
        ss += (v - mean) * (v - mean)
    return mean, math.sqrt(ss / len(x))


def standardise(x):
    mean, sd = moments(x)
    return np.array([(v - mean) / sd for v in x])


def embed(s, m, tau):
    n_vec = len(s) - (m - 1) * tau
    return np.array([[s[i + k * tau] for k in range(m)] for i in range(n_vec)])


def sq_dist_rows(a, b):
    """Squared distances of rows, coordinates summed in order."""
    d = np.zeros(np.broadcast_shapes(a.shape, b.shape)[:-1])
    for k in range(a.shape[-1]):
        d = d + (a[..., k] - b[..., k]) ** 2
    return d


def linear_bins(v, bins):
    lo, hi = min(v), max(v)
    if hi - lo < 1e-12:
        return [0] * len(v)
    return [min(bins - 1, max(0, math.floor((a - lo) / (hi - lo) * bins))) for a in v]


def quantile_bins(v, bins):
    srt = np.sort(v)
    ranks = np.searchsorted(srt, v, side="right") - 1
    return [min(bins - 1, math.floor(r / len(v) * bins)) for r in ranks]


def ami(a_bins, b_bins):
    n = len(a_bins)
    joint = np.zeros((64, 64), dtype=np.int64)
    for p, q in zip(a_bins, b_bins):
        joint[p, q] += 1
    pa, pb = joint.sum(1), joint.sum(0)
    total = 0.0
    for j in range(64):
        for k in range(64):
            c = joint[j, k]
            if c and pa[j] and pb[k]:
                pjk = c / n
                total += pjk * math.log(pjk / ((pa[j] / n) * (pb[k] / n)))
    return total


def ami_curve(z, bins, quantile, max_lag):
    binning = quantile_bins if quantile else linear_bins
    lags, values = [], []
    n = len(z)
    lag = 1
    while lag <= max_lag and lag < n:
        lags.append(lag)
        values.append(ami(binning(z[: n - lag], bins), binning(z[lag:], bins)))
        lag += 1
    return lags, values


def delay_rule(a):
    if not a:
        return 1
    for k in range(1, len(a) - 1):
        if a[k - 1] > a[k] and a[k + 1] > a[k]:
            return k + 1
    for k, v in enumerate(a):
        if v <= a[0] / E:
            return k + 1
    return max(len(a) // 10, 1)


def fnn_ratio(z, m, tau, rtol, atol, sigma):
    e, f = embed(z, m, tau), embed(z, m + 1, tau)
    if len(e) < 2 or len(f) == 0:
        return 1.0
    false = total = 0
    for i in range(len(f)):
        d2 = sq_dist_rows(e, e[i][None, :])
        d2[i] = np.inf
        j = int(np.argmin(d2))
        if j >= len(f):
            continue
        d = math.sqrt(d2[j])
        fd = math.sqrt(sq_dist_rows(f[i][None, :], f[j][None, :])[0])
        if d > 1e-12 and (fd - d) / d > rtol:
            false += 1
        elif abs(z[i + m * tau] - z[j + m * tau]) / sigma > atol:
            false += 1
        total += 1
    return false / total if total else 1.0


def correlation_sum(e, w, radii, p_lo, p_hi):
    n = len(e)
    i, j = np.triu_indices(n, 1)
    d2 = sq_dist_rows(e[i], e[j])
    dist = np.sort(np.sqrt(d2))
    pairs = len(dist)
    lo = min(pairs - 1, max(0, math.floor(p_lo / 100 * (pairs - 1))))
    hi = min(pairs - 1, max(0, math.floor(p_hi / 100 * (pairs - 1))))
    r_min, r_max = max(0.5 * dist[lo], 1e-12), dist[hi]
    assert r_min < r_max
    l_min, l_max = math.log(r_min), math.log(r_max)
    step = (l_max - l_min) / (radii - 1)
    rs = [math.exp(l_min + step * k) for k in range(radii)]
    counted = np.sort(d2[(j - i) > w])
    if len(counted) == 0:
        return rs, [0.0] * radii
    cs = []
    for r in rs:
        r2 = r * r
        le = int(np.searchsorted(counted, r2, side="right"))
        exact = le > int(np.searchsorted(counted, r2, side="left"))
        cs.append(2.0 * (le if exact else le + 1) / len(counted))
    return rs, cs


def regression(x, y):
    k = len(x)
    if k < 2 or k != len(y):
        return None
    sx = sy = sxx = sxy = 0.0
    for a, b in zip(x, y):
        sx += a
        sy += b
        sxx += a * a
        sxy += a * b
    den = k * sxx - sx * sx
    if abs(den) < 1e-12:
        return None
    slope = (k * sxy - sx * sy) / den
    intercept = (sy - sx * slope) / k
    mean = sy / k
    tot = res = 0.0
    for a, b in zip(x, y):
        tot += (b - mean) ** 2
        res += (b - (slope * a + intercept)) ** 2
    if abs(tot) < 1e-12:
        r2 = 1.0
    else:
        r2 = 1.0 - res / tot
        r2 = 0.0 if math.isnan(r2) else min(max(r2, 0.0), 1.0)
    return slope, intercept, r2


def plain_fit(x, y):
    k = len(x)
    sx, sy = sum(x), sum(y)
    sxx = sum(a * a for a in x)
    sxy = sum(a * b for a, b in zip(x, y))
    slope = (k * sxy - sx * sy) / (k * sxx - sx * sx)
    intercept = (sy - slope * sx) / k
    mean = sy / k
    tot = sum((b - mean) ** 2 for b in y)
    res = sum((b - (slope * a + intercept)) ** 2 for a, b in zip(x, y))
    return slope, intercept, (1.0 - res / tot) if tot > 0 else 0.0


def local_slopes(x, y, window):
    n = len(x)
    out = [None] * n
    half = window // 2
    if n < window or half >= n - half:
        return out
    for i in range(n - 2 * half):
        fit = regression(x[i : i + 2 * half + 1], y[i : i + 2 * half + 1])
        if fit:
            out[i + half] = fit[0]
    return out


def spread(values):
    v = [a for a in values if a is not None]
    if len(v) < 2:
        return 0.0
    mean = sum(v) / len(v)
    return math.sqrt(sum((a - mean) ** 2 for a in v) / (len(v) - 1))


def scaling_range(rs, cs, m, c_lo, c_hi, alpha, w_max, w_min):
    cmin, cmax = min(cs), max(cs)
    if m >= 11:
        alpha = 0.8 * alpha
    lo, hi = c_lo, c_hi
    if cmax - cmin < 0.1:
        alpha = 0.5 * alpha
        lo, hi = 0.5 * cmin, cmax + 0.5 * (1 - cmax)
    log_r = [math.log(r) for r in rs]
    log_c = [math.log(c) if c > 0 else -690.7755 for c in cs]
    s7, s5 = local_slopes(log_r, log_c, 7), local_slopes(log_r, log_c, 5)
    n = len(rs)
    for a, b in [(lo, hi), (1.1 * cmin, 0.9 * cmax), (1.01 * cmin, 0.99 * cmax), (0.0, 1.0)]:
        valid = [k for k in range(n) if a < cs[k] < b]
        if not valid or len(valid) < w_min:
            continue
        best, taken = -math.inf, None
        for width in range(w_max, w_min - 1, -1):
            for s in valid:
                e = s + width
                if e > n or not all(a < cs[k] < b for k in range(s, e)):
                    continue
                fit = regression(log_r[s:e], log_c[s:e])
                if fit is None:
                    continue
                score = fit[2] - alpha * spread(s5[s:e])
                take = False
                if score > best + 1e-12:
                    take, best = True, score
                elif abs(score - best) <= 1e-12:
                    tl = taken[1] - taken[0]
                    take = width > tl or (width == tl and s < taken[0])
                if take:
                    icpt = sum(log_c[s:e]) / width - fit[0] * (sum(log_r[s:e]) / width)
                    taken = (s, e, fit[0], icpt, fit[2])
        if taken:
            return log_r, log_c, s7, taken
    start, end = n // 4, 3 * n // 4
    fit = plain_fit(log_r[start:end], log_c[start:end])
    return log_r, log_c, s7, (start, end) + fit


def radius_count(n):
    return 12 if n <= 60 else 16 if n <= 100 else 20 if n <= 200 else 24 if n <= 500 else 32


def estimate(x, tau_override=None, m_override=None, theiler_override=None, **o):
    """The full estimator with the default options (a subset may be changed through `o`)."""
    opts = dict(ami_max_lag=200, ami_n_bins=32, ami_quantile_bins=True, fnn_m_max=12, fnn_rtol=10.0,
                fnn_atol=2.0, fnn_threshold=0.02, r_percentile_lo=5.0, r_percentile_hi=90.0, fit_max_len=14,
                c_lo=0.0001, c_hi=0.999, stability_alpha=0.05)
    opts.update(o)
    n = len(x)
    bins = min(max(opts["ami_n_bins"], 8), 64)
    max_lag = min(max(n // 10, 200), opts["ami_max_lag"])
    max_dim = min(max(n // 50, 20), opts["fnn_m_max"])
    radii = radius_count(n)
    w_max = max(min(radii // 2, opts["fit_max_len"]), radii // 10 + 2)
    w_min = radii // 10
    z = standardise(x)
    lags, values = [], []
    if tau_override is not None:
        tau = tau_override
    else:
        lags, values = ami_curve(z, bins, opts["ami_quantile_bins"], max_lag)
        tau = delay_rule(values)
    ms, ratios = [], []
    if m_override is not None:
        m = m_override
    else:
        sigma = moments(z)[1]
        ms = list(range(2, max_dim + 1))
        ratios = [fnn_ratio(z, d, tau, opts["fnn_rtol"], opts["fnn_atol"], sigma) for d in ms]
        m = next((d for d, r in zip(ms, ratios) if r <= opts["fnn_threshold"]), len(ratios) + 1)
    if n <= 60:
        tau, m = 1, 10
    else:
        floor = 3 if n <= 100 else 2
        while (m - 1) * tau + 1 > n:
            if m > floor:
                m -= 1
            elif tau >= 2:
                tau -= 1
            else:
                m, tau = 12, 1
                break
    if theiler_override is not None:
        w = theiler_override
    else:
        w = 10 * tau
        for k in range(len(values)):
            if values[k] <= values[0] / E:
                w = min(lags[k], 10 * tau)
                break
        w = max(w, 1)
    rs, cs = correlation_sum(embed(z, m, tau), w, radii, opts["r_percentile_lo"], opts["r_percentile_hi"])
    log_r, log_c, slopes, (start, end, slope, icpt, r2) = scaling_range(
        rs, cs, m, opts["c_lo"], opts["c_hi"], opts["stability_alpha"], w_max, w_min)
    return dict(tau=tau, m=m, theiler=w, rs=rs, cs=cs, log_r=log_r, log_c=log_c, local_slopes=slopes,
                fit_start=start, fit_end=end, d2_est=slope, fit_intercept=icpt, fit_r2=r2, ami_lags=lags,
                ami_values=values, fnn_ms=ms, fnn_ratios=ratios)


def estimate_short(x):
    z = standardise(x)
    rs, cs = correlation_sum(embed(z, 10, 1), 1, 12, 0.1, 0.9)
    log_r = [math.log(r) for r in rs]
    log_c = [math.log(c) if c > 0 else -math.inf for c in cs]
    slopes = [None] * 12
    for k in range(1, 11):
        dx = log_r[k + 1] - log_r[k - 1]
        if log_c[k] != -math.inf and rs[k] > 0 and abs(dx) > 1e-12:
            slopes[k] = (log_c[k + 1] - log_c[k - 1]) / dx
    slope, icpt, r2 = plain_fit(log_r[3:9], log_c[3:9])
    return dict(tau=1, m=10, theiler=1, rs=rs, cs=cs, log_r=log_r, log_c=log_c, local_slopes=slopes,
                fit_start=3, fit_end=9, d2_est=slope, fit_intercept=icpt, fit_r2=r2, ami_lags=[],
                ami_values=[], fnn_ms=[], fnn_ratios=[])

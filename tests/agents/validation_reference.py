"""A plain-Python computation of the interaction-validation factors, written
from the rules; the tests compare the native vector with it block by block
and the benchmark times it.

`reference_factors(day, fwd, pt)` returns the full flat list.
"""
import math
from bisect import bisect_left, bisect_right

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
SECOND = 1_000_000_000
HALF_SECOND = 500_000_000
WINDOW_SLOTS = [1.0, 3.0, 5.0, 10.0, 30.0]
EXTENDED_SLOTS = [1.0, 3.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0]
NO_TRADE = None


def sat(v):
    return max(I64_MIN, min(I64_MAX, v))


def to_ns(seconds):
    v = seconds * 1e9
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return I64_MAX
    if v <= -(2.0**63):
        return I64_MIN
    return int(v)


def trunc_div(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def ieee_div(a, b):
    """a / b with the float rules of a zero divisor."""
    if b != 0:
        return a / b
    if a == 0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def finite(v):
    return math.isfinite(v)


def mean_finite(xs):
    vals = [v for v in xs if finite(v)]
    if not vals:
        return 0.0
    s = 0.0
    for v in vals:
        s += v
    return s / len(vals)


def safe_std(xs):
    if len(xs) < 2:
        return 0.0
    vals = [v for v in xs if finite(v)]
    if len(vals) < 2:
        return 0.0
    s = 0.0
    for v in vals:
        s += v
    mean = s / len(vals)
    q = 0.0
    for v in vals:
        q += (v - mean) * (v - mean)
    return math.sqrt(q / len(vals))


def clamp100(x):
    return min(max(x, -100.0), 100.0) if finite(x) else 0.0


def guarded_ratio(num, den):
    if not finite(den) or abs(den) < 1e-15:
        return 0.0
    return clamp100(num / den)


def lower(ts, x):
    """Last index of a stamp equal to x, else the number of stamps below x."""
    r = bisect_right(ts, x)
    if r > 0 and ts[r - 1] == x:
        return r - 1
    return bisect_left(ts, x)


def upper(ts, x):
    return bisect_right(ts, x)


def last_at_or_before(ts, x):
    r = bisect_right(ts, x)
    return r - 1 if r > 0 else 0


def sign_of(code):
    return 1.0 if code == 66 else (-1.0 if code == 83 else 0.0)


def find_horizon(horizons, h):
    for j, v in enumerate(horizons):
        if abs(v - h) < 1e-9:
            return j
    return None


def plain_sum(xs):
    s = 0.0
    for v in xs:
        s += v
    return s


class Day:
    def __init__(self, day, fwd, pt):
        self.ts = [int(v) for v in day["market_timestamps"]]
        self.p = [float(v) for v in day["market_prices"]]
        self.v = [float(v) for v in day["market_volumes"]]
        self.flags = [int(v) for v in day["market_flags"]]
        self.ob_ts = [int(v) for v in day["ob_timestamps"]]
        self.bid_prc = [float(v) for v in day["ob_bid_prc1"]]
        self.ask_prc = [float(v) for v in day["ob_ask_prc1"]]
        self.bid_vol = [float(v) for v in day["ob_bid_vol1"]]
        self.ask_vol = [float(v) for v in day["ob_ask_vol1"]]
        self.bid_ids = [int(v) for v in day["bid_order_ids"]]
        self.ask_ids = [int(v) for v in day["ask_order_ids"]]
        self.idx = [[int(i) for i in a] for a in day["per_agent_market_indices"]]
        self.dirs = [[int(d) for d in a] for a in day["per_agent_directions"]]
        self.avol = [[float(x) for x in a] for a in day["per_agent_volumes"]]
        self.fwd = [float(h) for h in fwd]
        self.pt = [float(h) for h in pt]
        self.n = len(self.ts)
        self.n_ob = len(self.ob_ts)
        self.A = len(self.idx)
        self.sign = [[sign_of(d) for d in a] for a in self.dirs]
        self.spread = [a - b for a, b in zip(self.ask_prc, self.bid_prc)]
        self.depth = [b + a for b, a in zip(self.bid_vol, self.ask_vol)]
        self.imb = [((b - a) / (b + a) if b + a > 0 else 0.0) for b, a in zip(self.bid_vol, self.ask_vol)]
        self.snap = [last_at_or_before(self.ob_ts, t) if self.n_ob >= 2 else 0 for t in self.ts]
        self.fwd_price, self.fwd_index = [], []
        for h in self.fwd:
            hn = to_ns(h)
            fp, fi = [math.nan] * self.n, [NO_TRADE] * self.n
            for i in range(self.n):
                j = bisect_left(self.ts, sat(self.ts[i] + hn))
                if j < self.n:
                    fp[i], fi[i] = self.p[j], j
            self.fwd_price.append(fp)
            self.fwd_index.append(fi)

    def fwd_ret(self, j, i, d):
        fp, p0 = self.fwd_price[j][i], self.p[i]
        if not finite(fp) or not p0 > 0:
            return None
        return (fp - p0) / p0 * d


# ---- the six families ------------------------------------------------------


def side_mean(values, signs, buys):
    picked = [values[k] for k in range(min(len(values), len(signs))) if (signs[k] > 0 if buys else signs[k] < 0)]
    return mean_finite(picked)


def forward_block(D, a):
    out = []
    idx, sign, vols = D.idx[a], D.sign[a], D.avol[a]
    for h in range(len(D.fwd)):
        vals = [0.0] * 13
        rets, tv, fav, adv = [], [], [], []
        for k, j in enumerate(idx):
            ep, fp = D.p[j], D.fwd_price[h][j]
            if not (finite(fp) and finite(ep) and ep > 0):
                continue
            rets.append((fp - ep) / ep * sign[k])
            tv.append(vols[k])
            e = D.fwd_index[h][j]
            if e is None or e <= j:
                fav.append(0.0)
                adv.append(0.0)
                continue
            window = [x for x in D.p[j:e + 1] if not math.isnan(x)]
            hi, lo = max(window), min(window)
            up, down = max((hi - ep) / ep, 0.0), max((ep - lo) / ep, 0.0)
            fav.append(up if sign[k] > 0 else down)
            adv.append(down if sign[k] > 0 else up)
        if len(rets) >= 2:
            vals[0] = mean_finite(rets)
            vals[1] = safe_std(rets)
            fr = [r for r in rets if finite(r)]
            if len(fr) >= 3:
                mu = plain_sum(fr) / len(fr)
                s = math.sqrt(plain_sum([(r - mu) ** 2 for r in fr]) / len(fr))
                if s >= 1e-15:
                    vals[2] = plain_sum([((r - mu) / s) ** 3 for r in fr]) / len(fr)
            gains = [r for r in rets if r > 0]
            losses = [r for r in rets if r <= 0]
            vals[3] = len(gains) / len(rets)
            vals[4] = mean_finite(gains)
            vals[5] = abs(mean_finite(losses))
            vals[6] = guarded_ratio(vals[4], vals[5])
            if losses:
                vals[7] = guarded_ratio(plain_sum(gains), plain_sum([abs(x) for x in losses]))
            vals[8] = mean_finite(fav)
            vals[9] = mean_finite(adv)
            vals[10] = guarded_ratio(vals[8], vals[9])
            V = plain_sum(tv)
            if V > 1e-15:
                vals[11] = plain_sum([r * w for r, w in zip(rets, tv)]) / V
            if len(rets) >= 4:
                mu = mean_finite(rets)
                num = plain_sum([(rets[i] - mu) * (rets[i + 1] - mu) for i in range(len(rets) - 1)])
                d1 = plain_sum([(rets[i] - mu) ** 2 for i in range(len(rets) - 1)])
                d2 = plain_sum([(rets[i] - mu) ** 2 for i in range(1, len(rets))])
                den = math.sqrt(d1 * d2)
                if den > 1e-15:
                    vals[12] = num / den
        out += vals
    return out


def neighbourhood(D, t):
    lo, hi = lower(D.ts, sat(t - SECOND)), upper(D.ts, sat(t + SECOND))
    if hi <= lo:
        return None
    nw = hi - lo
    buys = sum(1 for i in range(lo, hi) if D.flags[i] == 66)
    vol = plain_sum(D.v[lo:hi])
    bv = plain_sum([D.v[i] for i in range(lo, hi) if D.flags[i] == 66])
    sv = plain_sum([D.v[i] for i in range(lo, hi) if D.flags[i] == 83])
    share = bv / (bv + sv) if bv + sv > 0 else 0.5
    return buys / nw, vol / nw, share


def samples(n):
    step = max(n // 1000, 1)
    return list(range(0, n, step))[:1000]


def market_block(D, a, base_avg_volume):
    m = len(D.idx[a])
    sign = D.sign[a]
    ratio, avgv, share, align = [0.0] * m, [0.0] * m, [0.0] * m, [0.0] * m
    for k, j in enumerate(D.idx[a]):
        nb = neighbourhood(D, D.ts[j])
        if nb is None:
            continue
        ratio[k], avgv[k], share[k] = nb
        align[k] = (nb[0] - 0.5) * 2 * sign[k]
    return [mean_finite(align), safe_std(align), mean_finite(ratio), mean_finite(avgv) - base_avg_volume,
            mean_finite(share), side_mean(ratio, sign, True), side_mean(ratio, sign, False),
            side_mean(avgv, sign, True), side_mean(avgv, sign, False)]


def book_block(D, a, base_spread, base_depth):
    if D.n_ob == 0:
        return [0.0] * 11
    sign = D.sign[a]
    sp = [D.spread[D.snap[j]] for j in D.idx[a]]
    im = [D.imb[D.snap[j]] for j in D.idx[a]]
    de = [D.depth[D.snap[j]] for j in D.idx[a]]
    si = [im[k] * sign[k] for k in range(min(len(sign), len(im)))]
    return [mean_finite(sp), mean_finite(sp) - base_spread, mean_finite(im), mean_finite(de),
            mean_finite(de) - base_depth, side_mean(im, sign, True), side_mean(im, sign, False),
            side_mean(sp, sign, True), side_mean(sp, sign, False), mean_finite(si), safe_std(si)]


def post_trade_block(D, a):
    out = []
    sign = D.sign[a]
    for h in D.pt:
        H = to_ns(h)
        m = len(D.idx[a])
        rets, dsp, dim, ratio = [0.0] * m, [0.0] * m, [0.0] * m, [0.0] * m
        for k, j in enumerate(D.idx[a]):
            t = D.ts[j]
            q = lower(D.ts[j:], sat(t + H))
            if q > 0 and j + q < D.n:
                rets[k] = ieee_div(D.p[j + q] - D.p[j], D.p[j]) * sign[k]
            if D.n_ob >= 1:
                s0, r = D.snap[j], lower(D.ob_ts, sat(t + H))
                if r < D.n_ob and s0 < r:
                    dsp[k] = D.spread[r] - D.spread[s0]
                    dim[k] = D.imb[r] - D.imb[s0]
            lo, hi = lower(D.ts, sat(t - H)), upper(D.ts, sat(t + H))
            before = plain_sum(D.v[lo:j]) if lo < j else 0.0
            after = plain_sum(D.v[j + 1:hi]) if hi > j + 1 else 0.0
            if finite(before) and abs(before) >= 1e-15:
                ratio[k] = after / before
        out += [mean_finite(rets), mean_finite(dsp), mean_finite(dim), clamp100(mean_finite(ratio))]
    return out


def agent_stats_block(D, a):
    idx, dirs, vols = D.idx[a], D.dirs[a], D.avol[a]
    m = len(idx)
    buys = sum(1 for d in dirs if d == 66)
    sells = sum(1 for d in dirs if d == 83)
    bv = plain_sum([vols[k] for k in range(min(len(dirs), len(vols))) if dirs[k] == 66])
    sv = plain_sum([vols[k] for k in range(min(len(dirs), len(vols))) if dirs[k] == 83])
    times = [(D.ts[i] - D.ts[0]) / 1e9 for i in idx]
    return [float(m), float(buys), float(sells), buys / m if m else 0.0, bv, sv, bv - sv,
            mean_finite(times) if m else 0.0, safe_std(times) if m else 0.0, mean_finite(vols), safe_std(vols)]


def cross_agent_block(D, a, b):
    ia, ib = D.idx[a], D.idx[b]
    times_b = [D.ts[i] for i in ib]
    sa, sb = D.sign[a], D.sign[b]
    matched = [0.0] * len(ia)
    for k, i in enumerate(ia):
        t = D.ts[i]
        p = lower(times_b, t)
        if 0 < p < len(ib):
            near = p - 1 if abs(times_b[p - 1] - t) < abs(times_b[p] - t) else p
            if near < len(sb):
                matched[k] = sb[near]
    L = min(len(ia), len(sa))
    agrees = [abs(sa[k] - matched[k]) < 1e-12 and matched[k] != 0 for k in range(L)]
    opposes = [sa[k] != 0 and not agrees[k] and matched[k] != 0 for k in range(L)]
    out = [sum(agrees) / L if L else 0.0, 0.0, 0.0, 0.0]
    if len(D.fwd) < 4:
        return out
    rets = []
    for k in range(L):
        j, fp = ia[k], D.fwd_price[3][ia[k]]
        rets.append(ieee_div(fp - D.p[j], D.p[j]) * sa[k] if finite(fp) else None)

    def flagged(flags):
        picked = [rets[k] for k in range(L) if flags[k] and rets[k] is not None]
        return mean_finite(picked) if len(picked) >= 2 else 0.0

    if any(agrees):
        out[1] = flagged(agrees)
    if any(opposes):
        out[2] = flagged(opposes)
    out[3] = clamp100(out[1] - out[2])
    return out


def pairs(A):
    return [(a, b) for a in range(A) for b in range(a + 1, A)]


def main_factors(D):
    B = 13 * len(D.fwd) + 4 * len(D.pt) + 31
    out = [0.0] * (D.A * B + 4 * len(pairs(D.A)))
    if D.n < 10:
        return out
    nb_samples = [neighbourhood(D, D.ts[i]) for i in samples(D.n)]
    base_avg_volume = mean_finite([s[1] for s in nb_samples if s is not None])
    base_spread = mean_finite([D.spread[i] for i in samples(D.n_ob)])
    base_depth = mean_finite([D.depth[i] for i in samples(D.n_ob)])
    F = len(D.fwd)
    for a in range(D.A):
        start = a * B
        if len(D.idx[a]) >= 2:
            out[start:start + 13 * F] = forward_block(D, a)
            out[start + 13 * F:start + 13 * F + 9] = market_block(D, a, base_avg_volume)
            out[start + 13 * F + 9:start + 13 * F + 20] = book_block(D, a, base_spread, base_depth)
            out[start + 13 * F + 20:start + 13 * F + 20 + 4 * len(D.pt)] = post_trade_block(D, a)
        out[start + B - 11:start + B] = agent_stats_block(D, a)
    for q, (a, b) in enumerate(pairs(D.A)):
        if len(D.idx[a]) >= 2 and len(D.idx[b]) >= 2:
            out[D.A * B + 4 * q:D.A * B + 4 * q + 4] = cross_agent_block(D, a, b)
    return out


# ---- extra factors -------------------------------------------------------------


def favourable(p, p0, d):
    return (p - p0) / p0 if d > 0 else (p0 - p) / p0


def horizon_window_block(D, a):
    out = [0.0] * 30
    for s, h in enumerate(WINDOW_SLOTS):
        j = find_horizon(D.fwd, h)
        if j is None:
            continue
        h_ns, half_ns = to_ns(h), to_ns(h * 0.5)
        m = len(D.idx[a])
        V = [[0.0] * m for _ in range(6)]
        for k, i in enumerate(D.idx[a]):
            p0, d, t0 = D.p[i], D.sign[a][k], D.ts[i]
            if p0 <= 0:
                continue
            lo = lower(D.ts, sat(t0 - half_ns))
            if i > lo + 2 and D.p[lo] > 0:
                ticks = [0.0 if D.p[r - 1] <= 0 else (D.p[r] - D.p[r - 1]) / D.p[r - 1] for r in range(lo + 1, i + 1)]
                sd = safe_std(ticks)
                if sd > 1e-15:
                    V[0][k] = ((p0 - D.p[lo]) / D.p[lo]) / (math.sqrt(i - lo) * sd)
            hi = upper(D.ts, sat(t0 + h_ns))
            if hi > lo:
                window = [x for x in D.p[lo:hi] if not math.isnan(x)]
                if window and max(window) > min(window):
                    V[1][k] = min(max((p0 - min(window)) / (max(window) - min(window)), 0.0), 1.0)
            j2 = lower(D.ts, sat(t0 + HALF_SECOND))
            if j2 < D.n and j2 > i and D.p[j2] > 0:
                V[2][k] = (D.p[j2] - p0) / p0 * d
            fp, fi = D.fwd_price[j][i], D.fwd_index[j][i]
            if fi is None or fi <= i or not finite(fp):
                continue
            ret = (fp - p0) / p0 * d
            moves = [favourable(D.p[r], p0, d) for r in range(i, fi + 1)]
            mfe = max([0.0] + [x for x in moves if not math.isnan(x)])
            mae = max([0.0] + [-x for x in moves if not math.isnan(x)])
            if ret > 0:
                V[3][k] = ret / mfe if mfe > 1e-15 else 1.0
            V[4][k] = mfe / (mfe + mae) if mfe + mae > 1e-15 else 0.5
            first = next((c for c, x in enumerate(moves) if x > 0), None)
            if first is not None:
                V[5][k] = first / (fi - i + 1)
        out[6 * s:6 * s + 6] = [mean_finite(v) for v in V]
    return out


def hurst(s):
    m = len(s)
    if m < 16:
        return 0.5
    sizes, w = [], 4
    while w <= m // 2 and len(sizes) < 20:
        sizes.append(w)
        w = math.floor(1.5 * w) + 1
    if len(sizes) < 3:
        return 0.5
    xs, ys = [], []
    for w in sizes:
        ratios = []
        for c in range(m // w):
            chunk = s[c * w:(c + 1) * w]
            mu = plain_sum(chunk) / w
            y, ymax, ymin, q = 0.0, 0.0, 0.0, 0.0
            for v in chunk:
                y += v - mu
                ymax, ymin = max(ymax, y), min(ymin, y)
                q += (v - mu) * (v - mu)
            ratios.append((ymax - ymin) / max(math.sqrt(q / w), 1e-15))
        rs = plain_sum(ratios) / len(ratios)
        if rs > 0:
            xs.append(math.log(w))
            ys.append(math.log(rs))
    if len(xs) < 3:
        return 0.5
    P = len(xs)
    sx, sy = plain_sum(xs), plain_sum(ys)
    sxx = plain_sum([x * x for x in xs])
    sxy = plain_sum([x * y for x, y in zip(xs, ys)])
    den = P * sxx - sx * sx
    if abs(den) < 1e-15:
        return 0.5
    return min(max((P * sxy - sx * sy) / den, 0.0), 1.0)


def perm_entropy(s):
    m = len(s)
    if m < 4:
        return 1.0
    counts = {}
    for t in range(m - 2):
        pattern = tuple(sorted(range(3), key=lambda r: s[t + r]))
        counts[pattern] = counts.get(pattern, 0) + 1
    H = 0.0
    for c in counts.values():
        H -= (c / (m - 2)) * math.log(c / (m - 2))
    return H / math.log(6)


def curvature(s):
    m = len(s)
    mu = plain_sum(s) / m
    sigma = math.sqrt(plain_sum([(v - mu) ** 2 for v in s]) / m)
    if sigma < 1e-15:
        return 0.0
    c = (m - 1) / 2
    x = [(k - c) / c for k in range(m)]
    z = [(v - mu) / sigma for v in s]
    s1 = plain_sum(x)
    s2 = plain_sum([t * t for t in x])
    s3 = plain_sum([t * t * t for t in x])
    s4 = plain_sum([t * t * t * t for t in x])
    z0 = plain_sum(z)
    z1 = plain_sum([a * b for a, b in zip(z, x)])
    z2 = plain_sum([a * b * b for a, b in zip(z, x)])

    def det3(M):
        return (M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0])
                + M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]))

    M = [[float(m), s1, s2], [s1, s2, s3], [s2, s3, s4]]
    det = det3(M)
    if abs(det) < 1e-15:
        return 0.0
    return det3([[M[0][0], M[0][1], z0], [M[1][0], M[1][1], z1], [M[2][0], M[2][1], z2]]) / det


def path_block(D, a):
    out = [0.0] * 30
    for s, h in enumerate(WINDOW_SLOTS):
        j = find_horizon(D.fwd, h)
        if j is None:
            continue
        m = len(D.idx[a])
        W = [[0.0] * m for _ in range(6)]
        for k, i in enumerate(D.idx[a]):
            p0, fi = D.p[i], D.fwd_index[j][i]
            if p0 <= 0 or fi is None or fi <= i:
                continue
            path = [favourable(D.p[i + r], p0, D.sign[a][k]) for r in range(fi - i + 1)]
            N = len(path)
            if N <= 200:
                shape = path
            else:
                step = N // 200
                shape = path[::step][:min(-(-N // step), 200)]
            W[0][k] = hurst(shape)
            length = plain_sum([abs(shape[q] - shape[q - 1]) for q in range(1, len(shape))])
            reach = max(abs(v - shape[0]) for v in shape)
            W[1][k] = 1.0 if reach < 1e-15 or length < 1e-15 else min(ieee_div(math.log(length), math.log(reach)), 2.0)
            W[2][k] = perm_entropy(shape)
            W[3][k] = curvature(shape)
            peak = max([0.0] + path)
            if path[-1] > 0 and peak > 1e-15:
                W[4][k] = path[-1] / peak
            W[5][k] = sum(1 for x in path if x < -1e-10) / N
        out[6 * s:6 * s + 6] = [mean_finite(w) for w in W]
    return out


def lz_count(w):
    n, c, i = len(w), 0, 0
    text = "".join(str(x) for x in w)
    while True:
        l = 1
        while True:
            cand = text[i:i + l]
            if any(text[j:j + l] == cand for j in range(i)):
                l += 1
                if i + l > n:
                    return c + 1
            else:
                break
        c += 1
        i += l
        if i + l > n:
            return c + 1


def outcomes(D, a, j):
    R, W = [], []
    for k, i in enumerate(D.idx[a]):
        r = D.fwd_ret(j, i, D.sign[a][k])
        if r is not None:
            R.append(r)
            W.append(1 if r > 0 else 0)
    return R, W


def outcome_block(D, a, j):
    R, W = outcomes(D, a, j)
    N = len(W)
    out = [0.0] * 9
    if N < 4:
        return out
    trans = [(W[t - 1], W[t]) for t in range(1, N)]

    def q(num, den):
        return num / den if den else 0.0

    out[0] = q(trans.count((1, 1)), sum(1 for x in trans if x[0] == 1))
    out[1] = q(trans.count((0, 1)), sum(1 for x in trans if x[0] == 0))
    two = [t for t in range(2, N) if W[t - 2] == W[t - 1] == 1]
    out[2] = q(sum(W[t] for t in two), len(two))
    wins = sum(W)
    losses = N - wins
    if wins >= 2 and losses >= 2:
        runs = 1 + sum(1 for t in range(1, N) if W[t] != W[t - 1])
        mu = 2 * wins * losses / N + 1
        var = max(2 * wins * losses * (2 * wins * losses - N) / (N * N * (N - 1)), 1e-15)
        out[3] = (runs - mu) / math.sqrt(var)
    H = 0.0
    for kind in [(0, 0), (0, 1), (1, 0), (1, 1)]:
        p = trans.count(kind) / (N - 1)
        if p > 0:
            H -= p * math.log(p)
    out[4] = H / math.log(4)
    out[5] = min(lz_count(W) * math.log(N) / N, 1.0)
    out[6] = out[1] - out[0]
    mu = plain_sum(R) / N
    den = plain_sum([(R[t] - mu) ** 2 for t in range(N - 1)])
    if den > 1e-15:
        out[7] = plain_sum([(R[t - 1] - mu) * (R[t] - mu) for t in range(1, N)]) / den
    after_win = [R[t + 1] for t in range(N - 1) if W[t] == 1]
    after_loss = [R[t + 1] for t in range(N - 1) if W[t] == 0]
    sd_l = safe_std(after_loss)
    out[8] = safe_std(after_win) / sd_l if sd_l > 1e-15 else 1.0
    return out


def tail_block(D, a, j):
    R, _ = outcomes(D, a, j)
    N = len(R)
    if N < 10:
        return [0.0] * 4
    R = sorted(R, key=lambda v: (math.isnan(v), v))
    lo, hi = int(N * 0.1), int(N * 0.9)
    top = mean_finite(R[hi:])
    bottom = mean_finite(R[:lo]) if lo else 0.0
    return [top / bottom if bottom > 1e-15 else 0.0, bottom, R[-1], R[0]]


def market_state(D):
    """Running window sums in trade order (entries join as their trade comes,
    leave as the window start passes them)."""
    n, ts, p, v = D.n, D.ts, D.p, D.v
    M = [[0.0] * n for _ in range(10)]
    prices = [x for x in p if not math.isnan(x)]
    smallest, largest = min(prices), max(prices)
    rng = largest - smallest
    w300 = w60 = w1 = 0
    sr = sr2 = sto = svo = 0.0
    v60 = v1 = 0.0
    b1 = 0

    def tick(j):
        return 0.0 if p[j - 1] <= 0 else (p[j] - p[j - 1]) / p[j - 1]

    for i in range(n):
        t = ts[i]
        if i >= 1:
            r = tick(i)
            sr += r
            sr2 += r * r
            sto += p[i] * v[i]
            svo += v[i]
            v1 += v[i - 1]
        v60 += v[i]
        b1 += D.flags[i] == 66
        while w300 < i and ts[w300] < sat(t - 300 * SECOND):
            w300 += 1
            r = tick(w300)
            sr -= r
            sr2 -= r * r
            sto -= p[w300] * v[w300]
            svo -= v[w300]
        while w60 < i and ts[w60] < sat(t - 60 * SECOND):
            v60 -= v[w60]
            w60 += 1
        while w1 < i and ts[w1] < sat(t - SECOND):
            v1 -= v[w1]
            b1 -= D.flags[w1] == 66
            w1 += 1
        nr = i - w300
        if nr >= 5:
            M[0][i] = math.sqrt(max(0.0, (sr2 - sr * sr / nr) / nr))
            if p[w300] > 0:
                den = math.sqrt(nr) * max(M[0][i], 1e-15)
                if den > 1e-15:
                    M[1][i] = abs((p[i] - p[w300]) / p[w300]) / den
        if svo > 0:
            vwap = sto / svo
            if vwap > 0:
                M[2][i] = (p[i] - vwap) / vwap
        M[3][i] = (p[i] - smallest) / rng if rng > 1e-15 else 0.5
        if i > w60:
            rate = v60 / max(t - ts[w60], 1)
            den = M[0][i] if nr >= 6 else rate
            M[4][i] = rate / den if den > 0 else 1.0
        else:
            M[4][i] = 1.0
        M[5][i] = b1 / (i - w1) if i > w1 else 0.5
        row = D.snap[i]
        if row < min(len(D.bid_prc), len(D.ask_prc)):
            if D.bid_prc[row] > 0:
                M[6][i] = (D.ask_prc[row] - D.bid_prc[row]) / D.bid_prc[row]
            M[7][i] = D.imb[row]
            if i > w1:
                depth = D.bid_vol[row] + D.ask_vol[row]
                if depth > 0:
                    M[8][i] = v1 / depth
            M[9][i] = float(D.ask_ids[i] - D.bid_ids[i])
    return M


def state_block(D, a, M):
    out = [0.0] * 160
    for f in range(10):
        pairs_ = [(k, M[f][i]) for k, i in enumerate(D.idx[a]) if finite(M[f][i])]
        c = len(pairs_)
        if c < 10:
            continue
        pairs_.sort(key=lambda kv: kv[1])  # stable: ties keep trade order
        groups = (pairs_[:c // 2], pairs_[c // 2:])
        for s, h in enumerate(EXTENDED_SLOTS):
            j = find_horizon(D.fwd, h)
            if j is None:
                continue
            stats = []
            for g in groups:
                rs = [D.fwd_ret(j, D.idx[a][k], D.sign[a][k]) for k, _ in g]
                rs = [r for r in rs if r is not None]
                stats.append((rs, sum(1 for r in rs if r > 0)))
            (lr, lw), (hr, hw) = stats
            out[16 * f + 2 * s] = mean_finite(hr) - mean_finite(lr)
            if lr and hr:
                out[16 * f + 2 * s + 1] = hw / len(hr) - lw / len(lr)
    return out


def agreement_block(D, a, j):
    m = len(D.idx[a])
    X, Y = [0.0] * m, [0.0] * m
    for k, i in enumerate(D.idx[a]):
        d, t0 = D.sign[a][k], D.ts[i]
        r = D.fwd_ret(j, i, d)
        if r is not None:
            Y[k] = r
        nb = same = 0
        for b in range(D.A):
            if b == a:
                continue
            for kb, ib in enumerate(D.idx[b]):
                if abs(D.ts[ib] - t0) <= HALF_SECOND:
                    nb += 1
                    same += D.sign[b][kb] * d > 0
                    break
        if nb:
            X[k] = same / nb
    fx = sorted(x for x in X if finite(x))
    med = fx[len(fx) // 2] if fx else 0.0
    high = [k for k in range(m) if X[k] > med]
    low = [k for k in range(m) if X[k] <= med]
    wh = sum(1 for k in high if Y[k] > 0) / len(high) if high else 0.0
    wl = sum(1 for k in low if Y[k] > 0) / len(low) if low else 0.0
    return [mean_finite(X), wh, wl, wh - wl, 0.0]


def level(v):
    return 1 if v > 0.3 else (-1 if v < -0.3 else 0)


def transfer_entropy(source, target):
    N = min(len(source), len(target))
    if N < 20:
        return 0.0
    trip, past, own, prior = {}, {}, {}, {}
    for t in range(1, N):
        y1, y0, x0 = level(target[t]), level(target[t - 1]), level(source[t - 1])
        trip[(y1, y0, x0)] = trip.get((y1, y0, x0), 0) + 1
        past[(y0, x0)] = past.get((y0, x0), 0) + 1
        own[(y1, y0)] = own.get((y1, y0), 0) + 1
        prior[y0] = prior.get(y0, 0) + 1
    te = 0.0
    for (y1, y0, x0), c in trip.items():
        r1, r2 = c / past[(y0, x0)], own[(y1, y0)] / prior[y0]
        if r1 > 0 and r2 > 0:
            te += c / (N - 1) * math.log(r1 / r2)
    return te if te > 0 else 0.0


def event_sync(A, B):
    gaps = [A[k] - A[k - 1] for k in range(1, len(A))]
    g = min(gaps) if gaps else I64_MAX
    tau = trunc_div(g, 2)
    if tau <= 1_000_000:
        tau = 1_000_000
    C = 0
    for e in A:
        p = bisect_left(B, e)
        if p < len(B) and B[p] == e:
            dist = 0
        else:
            cands = []
            if p > 0:
                cands.append(abs(e - B[p - 1]))
            if p < len(B):
                cands.append(abs(B[p] - e))
            dist = min(cands)
        C += dist <= tau
    span = B[-1] - B[0]
    if span < 2:
        span = 1
    x = (float(len(B)) / float(span)) * (float(len(A)) * 2.0 * float(tau)) / 1e9
    return (C - x) / math.sqrt(max(x, 1.0))


def pair_block(D, a, b, one_second):
    out = [0.0] * 7
    if len(D.idx[a]) < 5 or len(D.idx[b]) < 5:
        return out
    t_first = D.ts[0]
    span = D.ts[-1] - t_first
    last = min(max(trunc_div(span, SECOND), 0), 14399)
    nbins = last + 1

    def flow(x):
        F = [0.0] * nbins
        for k, i in enumerate(D.idx[x]):
            F[min(max(trunc_div(D.ts[i] - t_first, SECOND), 0), last)] += D.sign[x][k]
        return [min(max(v, -1.0), 1.0) for v in F]

    Fa, Fb = flow(a), flow(b)
    out[0] = transfer_entropy(Fa, Fb) - transfer_entropy(Fb, Fa)
    Ta, Tb = [D.ts[i] for i in D.idx[a]], [D.ts[i] for i in D.idx[b]]
    out[1] = event_sync(Ta, Tb) - event_sync(Tb, Ta)
    best, best_lag = 0.0, 0
    for lag in range(-10, 11):
        prods = [Fa[t] * Fb[t + lag] for t in range(nbins) if 0 <= t + lag < nbins]
        C = plain_sum(prods) / len(prods) if prods else 0.0
        if C > best:
            best, best_lag = C, lag
    out[2], out[3] = best, best_lag / 10.0
    if not D.fwd or one_second is None:
        return out
    j = one_second
    P, Q = [], []
    for k, i in enumerate(D.idx[a]):
        ra = D.fwd_ret(j, i, D.sign[a][k])
        if ra is None:
            continue
        sa = 1 if ra > 0 else -1
        t0 = D.ts[i]
        lo, hi = lower(D.ts, t0), min(upper(D.ts, sat(t0 + 5 * SECOND)), D.n)
        kb = next((q for q, ib in enumerate(D.idx[b]) if lo <= ib < hi), None)
        if kb is None:
            continue
        rb = D.fwd_ret(j, D.idx[b][kb], D.sign[b][kb])
        if rb is None:
            continue
        P.append(sa * rb)
        Q.append(1.0 if (sa == 1 and rb > 0) or (sa == -1 and rb < 0) else 0.0)
    if len(P) >= 4:
        out[4], out[5] = mean_finite(P), mean_finite(Q)
        if len(P) >= 10:
            S = [math.nan if math.isnan(x) else (-1.0 if math.copysign(1.0, x) < 0 else 1.0) for x in P]
            out[6] = transfer_entropy(Fa, S)
    return out


def extra_factors(D):
    A = D.A
    out = []
    has_fwd = bool(D.fwd)
    one = find_horizon(D.fwd, 1.0)
    M = market_state(D)
    for a in range(A):
        m = len(D.idx[a])
        block = [0.0] * 238
        if has_fwd and m >= 2:
            block[0:30] = horizon_window_block(D, a)
            block[30:60] = path_block(D, a)
        if has_fwd and one is not None and m >= 4:
            block[60:69] = outcome_block(D, a, one)
            block[229:233] = tail_block(D, a, one)
            block[233:238] = agreement_block(D, a, one)
        if has_fwd and m >= 10:
            block[69:229] = state_block(D, a, M)
        out += block
    for a, b in pairs(A):
        out += pair_block(D, a, b, one)
    return out


def reference_factors(day, fwd, pt):
    D = Day(day, fwd, pt)
    out = main_factors(D)
    if D.n >= 10:
        out += extra_factors(D)
    return out

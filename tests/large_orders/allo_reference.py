"""A plain-Python reference of the large resting-order event features.

Written over simple records, one literal step after another, with Python's
unbounded integers for every time bound. Slow; for small generated days.
"""
import bisect
import math

GUARD = 1e-9
FIVE_MINUTES = 300_000_000_000
MODES = ["horizontal", "vertical", "both"]
SIDES = ["bid", "ask", "both"]
I64_MIN, I64_MAX = -(2 ** 63), 2 ** 63 - 1

FEATURE_NAMES = [
    "M1_relative_prominence", "M3_flicker_frequency", "M7_queue_loitering_duration", "M8_frontrun_passive",
    "M9_frontrun_active", "M10_ally_retreat_rate", "M11a_attack_skewness_opponent",
    "M12a_peak_latency_ratio_opponent", "M13a_courage_acceleration_opponent", "M14a_rhythm_entropy_opponent",
    "M11b_attack_skewness_ally", "M12b_peak_latency_ratio_ally", "M13b_courage_acceleration_ally",
    "M14b_rhythm_entropy_ally", "M15_fox_tiger_index", "M16_shadow_projection_ratio",
    "M17_gravitational_redshift", "M19_shielding_thickness_ratio", "M20_oxygen_saturation",
    "M21_suffocation_integral", "M22_local_survivor_bias",
]


class Trade:
    __slots__ = ("time", "price", "volume", "turnover", "flag")

    def __init__(self, time, price, volume, turnover, flag):
        self.time, self.price, self.volume, self.turnover, self.flag = int(time), price, volume, turnover, int(flag)


class Snap:
    __slots__ = ("time", "bids", "asks")

    def __init__(self, time, bids, asks):
        self.time, self.bids, self.asks = int(time), bids, asks  # lists of (price, volume), best first

    def side(self, bid):
        return self.bids if bid else self.asks


class Event:
    def __init__(self, start_idx, end_idx, start_time, end_time, level, price, peak, is_bid, initial=None):
        self.start_idx, self.end_idx = start_idx, end_idx
        self.start_time, self.end_time = start_time, end_time
        self.level, self.price, self.peak, self.is_bid, self.initial = level, price, peak, is_bid, initial


def records_from_arrays(a):
    """Trades and snapshots from the dict of 46 arrays."""
    trades = [Trade(*row) for row in zip(a["trade_exchtime"].tolist(), a["trade_price"].tolist(),
                                         a["trade_volume"].tolist(), a["trade_turnover"].tolist(),
                                         a["trade_flag"].tolist())]
    cols = {name: a[name].tolist() for name in a}
    snaps = []
    for i, t in enumerate(cols["snap_exchtime"]):
        bids = [(cols[f"bid_prc{k}"][i], cols[f"bid_vol{k}"][i]) for k in range(1, 11)]
        asks = [(cols[f"ask_prc{k}"][i], cols[f"ask_vol{k}"][i]) for k in range(1, 11)]
        snaps.append(Snap(t, bids, asks))
    return trades, snaps


def fmax(a, b):
    """The larger of two values, a NaN operand giving the other one."""
    if a != a:
        return b
    if b != b:
        return a
    return a if a > b else b


def sides_of(side_filter):
    return {"bid": [True], "ask": [False], "both": [True, False]}.get(side_filter, [])


# ---- detection, level following -------------------------------------------------------------


def detect_v1(snaps, mode, side_filter, k1, k2, w, decay):
    n = len(snaps)
    if n <= w:
        return []

    def horizontal(e, bid, k):
        levels = snaps[e].side(bid)
        s = 0.0
        for j in range(10):
            if j != k:
                s += levels[j][1]
        return s > GUARD and levels[k][1] > k1 * s

    def vertical(e, bid, k):
        if w == 0:
            return False
        s = 0.0
        for i in range(e - w, e):
            s += snaps[i].side(bid)[k][1]
        m = s / w
        return m > GUARD and snaps[e].side(bid)[k][1] > k2 * m

    def trigger(e, bid, k):
        if mode == "horizontal":
            return horizontal(e, bid, k)
        if mode == "vertical":
            return vertical(e, bid, k)
        return horizontal(e, bid, k) or vertical(e, bid, k)

    sides = sides_of(side_filter)
    slots = {}
    events = []
    for e in range(w, n):
        for k in range(10):
            for bid in (True, False):
                if bid not in sides:
                    continue
                levels = snaps[e].side(bid)
                v = levels[k][1]
                slot = slots.get((bid, k))
                if slot is None:
                    if trigger(e, bid, k):
                        slots[(bid, k)] = [e, levels[k][0], v, v]
                    continue
                start, price, v0, peak = slot
                if v > peak:
                    slot[3] = peak = v
                absent = all(abs(p - price) > GUARD for p, _ in levels)
                if absent or v < v0 * decay:
                    events.append(Event(start, e, snaps[start].time, snaps[e].time, k, price, peak, bid))
                    del slots[(bid, k)]
    for k in range(10):
        for bid in (True, False):
            slot = slots.get((bid, k))
            if slot is not None:
                events.append(Event(slot[0], n - 1, snaps[slot[0]].time, snaps[n - 1].time, k, slot[1], slot[3], bid))
    return events


def detect_labeled_v1(snaps, modes, sides, k1, k2, w, decay):
    out = []
    for mi, mode in enumerate(modes):
        for si, side in enumerate(sides):
            out += [(mi, si, e) for e in detect_v1(snaps, mode, side, k1, k2, w, decay)]
    return out


# ---- detection, price anchored --------------------------------------------------------------


def round_half_away(x):
    t = math.trunc(x)
    if abs(x - t) >= 0.5:
        t += 1 if x > 0 else -1
    return t


def price_key(p):
    if p != p:
        return 0
    x = p * 10000.0
    if x >= 2.0 ** 63:
        return I64_MAX
    if x < -(2.0 ** 63):
        return I64_MIN
    return max(I64_MIN, min(I64_MAX, round_half_away(x)))


def history_map(snaps, bid):
    m = {}
    for i, s in enumerate(snaps):
        for p, v in s.side(bid):
            if v > GUARD:
                m.setdefault(price_key(p), []).append((i, v))
    return m


def history_mean(hist, key, w_idx, window):
    """Mean of the entries lo <= i < w_idx, read from the list's first entry."""
    lst = hist.get(key)
    if lst is None:
        return 0.0
    c, s = 0, 0.0
    for i, v in lst:
        if i >= w_idx:
            break
        if i >= w_idx - window:
            c += 1
            s += v
    return s / c if c > 0 else 0.0


class MovingAvgCache:
    def __init__(self, snaps, bid, window):
        self.window = window
        self.map = {}
        for i, s in enumerate(snaps):
            for p, v in s.side(bid):
                if v > GUARD:
                    idx, vols = self.map.setdefault(price_key(p), ([], []))
                    idx.append(i)
                    vols.append(v)
        for idx, vols in self.map.values():
            for k in range(1, len(vols)):
                vols[k] = vols[k - 1] + vols[k]

    @staticmethod
    def position(index, b):
        base, size = 0, len(index)
        while size > 1:
            half = size // 2
            mid = base + half
            if index[mid] <= b:
                base = mid
            size -= half
        if index[base] == b:
            return base
        return base + 1 if index[base] < b else base

    def get_avg(self, key, t):
        if not self.map or key not in self.map:
            return 0.0
        index, cum = self.map[key]
        end = self.position(index, t)
        if end == 0:
            return 0.0
        lo = t - self.window if t >= self.window else 0
        start = self.position(index, lo)
        if end == start:
            return 0.0
        s = cum[end - 1] - cum[start - 1] if start > 0 else cum[end - 1]
        return s / (end - start)


def detect_price(snaps, k1, k2, window, decay, version, modes=MODES, sides=SIDES):
    n = len(snaps)
    if n <= window:
        return []
    if version == 2:
        hist = {True: history_map(snaps, True), False: history_map(snaps, False)}
        mean_of = lambda bid, key, w: history_mean(hist[bid], key, w, window)
    else:
        cache = {True: MovingAvgCache(snaps, True, window), False: MovingAvgCache(snaps, False, window)}
        mean_of = lambda bid, key, w: cache[bid].get_avg(key, w)

    out = []
    for mi, mode in enumerate(modes):
        for si, side in enumerate(sides):
            enabled = sides_of(side)
            active = {True: {}, False: {}}

            def emit(bid, st, end, price, peak, init, level):
                out.append((mi, si, Event(st, end, snaps[st].time, snaps[end].time, level, price, peak, bid, init)))

            for w in range(window, n):
                for bid in (True, False):
                    if bid not in enabled:
                        continue
                    levels = snaps[w].side(bid)
                    table = active[bid]
                    for j in range(10):
                        p, v = levels[j]
                        key = price_key(p)
                        if key in table:
                            ev = table[key]
                            ev[2] = fmax(ev[2], v)
                            if v < ev[1] * decay:
                                emit(bid, ev[0], w, p, ev[2], ev[1], j)
                                del table[key]
                            continue
                        if version == 2:
                            s = 0.0
                            for k in range(10):
                                if k != j:
                                    s += levels[k][1]
                        else:
                            total = 0.0
                            for k in range(10):
                                total += levels[k][1]
                            s = total - v
                        h = s > GUARD and v > s * k1
                        m = mean_of(bid, key, w)
                        vt = m > GUARD and v > m * k2
                        fire = h if mode == "horizontal" else vt if mode == "vertical" else (h or vt)
                        if fire:
                            table[key] = [w, v, v]
                    for key in list(table):
                        q = key / 10000.0
                        if not any(abs(p - q) < GUARD for p, _ in levels):
                            ev = table.pop(key)
                            emit(bid, ev[0], w, q, ev[2], ev[1], 0)
            for bid in (True, False):
                for key, ev in active[bid].items():
                    emit(bid, ev[0], n - 1, key / 10000.0, ev[2], ev[1], 0)
    out.sort(key=lambda x: (x[0], x[1], x[2].start_idx, float(round_half_away(x[2].price * 10000.0))))
    return out


# ---- morphology -------------------------------------------------------------------------------


def morphology(trades, start, end):
    n = len(trades)
    d = end - start
    if n == 0 or d <= 0:
        return [0.0, 0.0, 0.0, 0.0]
    r = [float(t.time - start) for t in trades]
    if n < 3:
        skew = 0.0
    else:
        mu = sum(r) / n
        m2 = 0.0
        m3 = 0.0
        for x in r:
            m2 += (x - mu) ** 2
            m3 += (x - mu) * (x - mu) * (x - mu)
        var = m2 / n
        skew = 0.0 if var < GUARD else (m3 / n) / var ** 1.5
    best, tstar = 0.0, start
    for t in trades:
        if t.volume > best:
            best, tstar = t.volume, t.time
    peak = float(tstar - start) / float(d)
    if n == 1:
        courage = 0.0
        entropy = 0.0
    else:
        xs = [float(i) for i in range(n)]
        ys = [t.volume for t in trades]
        xm, ym = sum(xs) / n, sum(ys) / n
        sxy = sum((y - ym) * (x - xm) for x, y in zip(xs, ys))
        sxx = sum((x - xm) ** 2 for x in xs)
        syy = sum((y - ym) ** 2 for y in ys)
        courage = 0.0 if (sxx < GUARD or syy < GUARD) else sxy / (math.sqrt(sxx) * math.sqrt(syy))
        gaps = [float(trades[j + 1].time - trades[j].time) for j in range(n - 1)]
        lo, hi = min(gaps), max(gaps)
        if abs(hi - lo) < GUARD:
            entropy = 0.0
        else:
            width = (hi - lo) / 10.0
            bins = [0] * 10
            for g in gaps:
                q = math.floor((g - lo) / width)
                bins[min(max(q, 0), 9)] += 1
            entropy = 0.0
            for c in bins:
                if c:
                    p = c / len(gaps)
                    entropy -= p * math.log(p)
    return [skew, peak, courage, entropy]


# ---- features ----------------------------------------------------------------------------------


def lower_pos(times, x):
    u, l = bisect.bisect_right(times, x), bisect.bisect_left(times, x)
    return u - 1 if u > l else l


def in_range(times, lo, hi, version):
    """Positions of times within lo..hi: a scan, or the binary-search range of version 3."""
    if version == 3:
        return list(range(lower_pos(times, lo), bisect.bisect_right(times, hi)))
    return [i for i, t in enumerate(times) if lo <= t <= hi]


def features(ev, snaps, trades, version):
    """The 21 raw values of one event (version 1, 2 or 3)."""
    st, et, P, L, bid = ev.start_time, ev.end_time, ev.price, ev.level, ev.is_bid
    stimes = [s.time for s in snaps]
    ttimes = [t.time for t in trades]
    anchored = version >= 2
    z = 0.0 if version == 3 else -0.0
    es = in_range(stimes, st, et, version)
    if not es:
        return [0.0] * 21
    n = len(es)
    etr = [trades[i] for i in in_range(ttimes, st, et, version)]
    ally_flag, opp_flag = (66, 83) if bid else (83, 66)
    ally = [t for t in etr if t.flag == ally_flag]
    opp = [t for t in etr if t.flag == opp_flag]
    T = float(et - st) / 1e9

    own = lambda s: s.bids if bid else s.asks
    other = lambda s: s.asks if bid else s.bids

    def ahead(s):
        total = -0.0
        if anchored:
            up, down = P + GUARD, P - GUARD
            for p, v in own(s):
                if (p > up) if bid else (p < down):
                    total += v
        else:
            for j in range(L):
                total += own(s)[j][1]
        return total

    # M1
    a = -0.0
    for i in es:
        five = -0.0
        for j in range(5):
            five += other(snaps[i])[j][1]
        a += five / 5.0
    a /= n
    m1 = ev.peak / a if a > GUARD else 0.0

    # M3
    if anchored:
        series = []
        for i in es:
            for p, v in own(snaps[i]):
                if abs(p - P) < GUARD:
                    series.append(v)
                    break
    else:
        series = [own(snaps[i])[L][1] for i in es]
    m = len(series)
    count, sd = 0, 0.0
    mean = series[0] if m == 1 else 0.0
    if m >= 2:
        mean = sum(series) / m
        sd = math.sqrt(sum((v - mean) ** 2 for v in series) / (m - 1))
        count = sum(1 for i in range(1, m) if abs(series[i] - series[i - 1]) > 0.1 * mean)
    rate = count / T if T > GUARD else 0.0
    m3 = rate if sd < 0.2 * mean else 0.5 * rate

    # M7
    m7 = T
    for i in es:
        if abs(own(snaps[i])[0][0] - P) < GUARD:
            m7 = float(snaps[i].time - st) / 1e9
            break

    # M8, M19
    s_ahead = z
    for i in es:
        s_ahead += ahead(snaps[i])
    m8 = (s_ahead / n) / ev.peak if ev.peak > GUARD else 0.0

    # M9
    m9 = z
    for t in ally:
        m9 += t.volume

    # M10
    vs = sum(v for _, v in own(snaps[ev.start_idx]))
    ve = sum(v for _, v in own(snaps[ev.end_idx]))
    m10 = fmax(vs - ve, 0.0) / vs if vs > GUARD else 0.0

    mo = morphology(opp, st, et)
    ma = morphology(ally, st, et)

    # M15, M16
    if not anchored and L == 0:
        m15 = m16 = 1.0
    else:
        per = (lambda s: ahead(s)) if anchored else (lambda s: ahead(s) / L)
        d_event = z
        for i in es:
            d_event += per(snaps[i])
        d_event /= n
        lo = max(ev.start_idx - 100, 0)
        window = list(range(lo, ev.start_idx))
        if not window:
            d_before = d_event
        else:
            acc = z
            for i in window:
                acc += per(snaps[i])
            d_before = acc / len(window)
        m15 = d_event / d_before if d_before > GUARD else 1.0
        beyond = (lambda t: t.price > P) if bid else (lambda t: t.price < P)
        r_event = sum(1 for t in etr if beyond(t)) / T if T > GUARD else 0.0
        pre = [trades[i] for i in in_range(ttimes, st - FIVE_MINUTES, st, version)]
        r_before = sum(1 for t in pre if beyond(t)) / 300.0
        m16 = r_event / r_before if r_before > GUARD else 1.0

    # M17
    gap = (lambda s: s.asks[0][0] - P) if bid else (lambda s: P - s.bids[0][0])
    vals = []
    for a_, b_ in zip(es, es[1:]):
        dt = float(snaps[b_].time - snaps[a_].time) / 1e9
        if dt > GUARD:
            vals.append((gap(snaps[a_]) - gap(snaps[b_])) / dt)
        elif version != 3:
            vals.append(0.0)
    m17 = 0.0
    if vals:
        acc = -0.0
        for x in vals:
            acc += x
        m17 = acc / len(vals)

    # M20, M21
    F = W = 0.0
    m21 = 0.0
    for t in ally:
        if version == 3:
            later = list(range(lower_pos(stimes, t.time + 1), len(snaps)))
        else:
            later = [i for i, s in enumerate(snaps) if s.time > t.time]
        for j, si in enumerate(later):
            s = snaps[si]
            mid = (s.bids[0][0] + s.asks[0][0]) * 0.5
            if j + 1 < len(later):
                w_ = float(snaps[later[j + 1]].time - s.time)
                u = w_ / 1e9
            else:
                w_, u = 1e9, 0.0
            W += w_
            if (mid > t.price) if bid else (mid < t.price):
                F += w_
            adverse = fmax(t.price - mid, 0.0) if bid else fmax(mid - t.price, 0.0)
            m21 += u * adverse / t.price
    m20 = F / W if W > GUARD else 0.5

    # M22
    tv = vv = -0.0
    for t in etr:
        tv += t.turnover
        vv += t.volume
    vwap_event = tv / vv if vv > GUARD else 0.0
    if version == 3:
        around = [trades[i] for i in in_range(ttimes, st - FIVE_MINUTES, st - 1, 3)]
        around += [trades[i] for i in in_range(ttimes, et + 1, et + FIVE_MINUTES, 3)]
    else:
        around = [t for t in trades if (st - FIVE_MINUTES <= t.time < st) or (et < t.time <= et + FIVE_MINUTES)]
    at = av = z
    for t in around:
        at += t.turnover
        av += t.volume
    if version == 3:
        vwap_around = at / av if av > GUARD else vwap_event
    elif not around:
        vwap_around = vwap_event
    else:
        vwap_around = at / av if av > GUARD else 0.0
    m22 = vwap_event - vwap_around

    return [m1, m3, m7, m8, m9, m10, *mo, *ma, m15, m16, m17, m8, m20, m21, m22]


# ---- drivers -------------------------------------------------------------------------------------


def finite(x):
    return x if math.isfinite(x) else 0.0


def expanded(trades, snaps, version, k1=2.0, k2=5.0, window=100, decay=0.5, raw=False):
    """Nine lists of rows (finite values unless raw) in combination order."""
    if version == 1:
        labeled = detect_labeled_v1(snaps, MODES, SIDES, k1, k2, window, decay)
    else:
        labeled = detect_price(snaps, k1, k2, window, decay, version)
    rows = [[] for _ in range(9)]
    for mi, si, ev in labeled:
        vals = features(ev, snaps, trades, version)
        rows[mi * 3 + si].append(vals if raw else [finite(x) for x in vals])
    return rows


def names_of(mode, side):
    return [f"{mode}_{side}_{name}" for name in FEATURE_NAMES]

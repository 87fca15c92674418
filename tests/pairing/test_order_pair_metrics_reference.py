"""A plain-Python model of the pairing tables, checked against the native
calculators on small random two-day cases.

The model follows the definitions of the metrics one by one (dicts, lists
and `bisect`, no shared code with the extension), so it also serves the
record-slice tests as the independent expectation.
"""

import bisect
import math

import numpy as np
import pytest

import korvanta

BUY, SELL = 66, 83
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def _trunc(v, lo, hi):
    if math.isnan(v):
        return 0
    if v <= lo:
        return lo
    if v >= hi:
        return hi
    return int(v)


def parse(matrix):
    return [
        (float(r[0]), float(r[1]), float(r[2]), float(r[3]),
         _trunc(r[4], -(2**31), 2**31 - 1), _trunc(r[5], I64_MIN, I64_MAX), _trunc(r[6], I64_MIN, I64_MAX))
        for r in np.asarray(matrix, dtype=np.float64)
    ]


class Day:
    """Sorted columns, whole-day values and orders of one day."""

    def __init__(self, records, both_sides):
        recs = sorted(records, key=lambda r: r[0])  # stable; the cases hold no NaN times
        self.t = [r[0] for r in recs]
        self.p = [r[1] for r in recs]
        self.v = [r[2] for r in recs]
        self.to = [r[3] for r in recs]
        self.f = [r[4] for r in recs]
        self.bid = [r[5] for r in recs]
        self.ask = [r[6] for r in recs]
        self.start, self.end = self.t[0], self.t[-1]
        total = 0.0
        for x in self.p:
            total += x
        self.mean_price = total / len(self.p)
        self.price_range = max(self.p) - min(self.p)
        self.orders = aggregate(records, both_sides)

    # windows as index ranges
    def after(self, x):
        return bisect.bisect_right(self.t, x), bisect.bisect_right(self.t, x + 10.0)

    def before(self, x):
        return bisect.bisect_left(self.t, x - 10.0), bisect.bisect_left(self.t, x)

    def trailing(self, x):
        b = bisect.bisect_left(self.t, x)
        return max(0, b - 100), b


def aggregate(records, both_sides):
    orders = {}

    def add(key, counterparty, r, is_buy):
        o = orders.get(key)
        if o is None:
            o = orders[key] = dict(id=key, cp=[], flags=[], vols=[], prices=[], turnover=0.0, volume=0.0,
                                   first=r[0], last=r[0], count=0, is_buy=is_buy)
        o["turnover"] += r[3]
        o["volume"] += r[2]
        o["first"] = min(o["first"], r[0])
        o["last"] = max(o["last"], r[0])
        o["cp"].append(counterparty)
        o["flags"].append(r[4])
        o["vols"].append(r[2])
        o["prices"].append(r[1])
        o["count"] += 1

    for r in records:
        if both_sides:
            add(r[5], r[6], r, True)
            add(r[6], r[5], r, False)
        elif r[4] == BUY:
            add(r[5], r[6], r, True)
        else:
            add(r[6], r[5], r, False)
    for o in orders.values():
        o["vwap"] = o["turnover"] / o["volume"]
        o["mid"] = (o["first"] + o["last"]) * 0.5
        if both_sides:
            buy = sell = 0.0
            for fl, vo, pr in zip(o["flags"], o["vols"], o["prices"]):
                if fl == BUY:
                    buy += vo * pr
                elif fl == SELL:
                    sell += vo * pr
            o["is_buy"] = buy >= sell
    return orders


def find_pairs(today, yesterday, tol):
    keys = sorted(yesterday)
    out = []
    if not keys:
        return out
    for x in today:
        upper = _trunc(float(x) * (tol + 1.0), I64_MIN, I64_MAX)
        lower = _trunc((1.0 - tol) * float(x), I64_MIN, I64_MAX)
        cands = [k for k in keys if lower <= k <= upper]
        if cands:
            out.append((x, min(cands, key=lambda k: (abs(x - k), k))))
    return out


def shadows(orders):
    spans = sorted(orders.values(), key=lambda o: (o["first"], o["id"]))
    out = {}
    for i, u in enumerate(spans):
        got = []
        for j in range(i - 1, -1, -1):
            if spans[j]["last"] < u["first"]:
                break
            got.append(spans[j]["id"])
        for j in range(i + 1, len(spans)):
            if spans[j]["first"] > u["last"]:
                break
            got.append(spans[j]["id"])
        out[u["id"]] = sorted(set(got))
    return out


# ---- window functions --------------------------------------------------------


def impact1(d, x, ref):
    a, b = d.after(x)
    if a >= b:
        return 0.0
    m = 0.0
    for i in range(a, b):
        term = abs((d.p[i] - ref) / ref)
        if term > m:
            m = term
    return m if ref < d.p[b - 1] else -m


def impact2(d, x, vwap):
    a = bisect.bisect_right(d.t, x)
    if a >= len(d.t):
        return 0.0
    best = min(range(a, len(d.t)), key=lambda i: (abs(d.t[i] - (x + 10.0)), i))
    return (d.p[best] - vwap) / vwap


def buy_ratio(d, x):
    a, b = d.before(x)
    total = sum(d.to[a:b])
    buy = sum(d.to[i] for i in range(a, b) if d.f[i] == BUY)
    return buy / total if a < b and total > 0 else 0.5


def radiation(d, x):
    a, b = d.after(x)
    if d.price_range == 0 or a >= b:
        return 0.0
    return (max(d.p[a:b]) - min(d.p[a:b])) / d.price_range


def trend(d, buy_side, x):
    a, b = d.after(x)
    flag = BUY if buy_side else SELL
    vals = [float(d.bid[i] if buy_side else d.ask[i]) for i in range(a, b) if d.f[i] == flag]
    n = len(vals)
    if n < 2:
        return 0.0
    mi = (n + 1) / 2.0
    mv = sum(vals) / n
    cov = sum((i + 1 - mi) * (v - mv) for i, v in enumerate(vals))
    sxx = sum((i + 1 - mi) ** 2 for i in range(n))
    syy = sum((v - mv) ** 2 for v in vals)
    if sxx == 0 or syy == 0:
        return 0.0
    return cov / (math.sqrt(sxx) * math.sqrt(syy))


# ---- market measures -------------------------------------------------------------


def interval_cv(d, x):
    a, b = d.trailing(x)
    if b - a < 3:
        return 0.0
    iv = [d.t[i + 1] - d.t[i] for i in range(a, b - 1)]
    mean = sum(iv) / len(iv)
    if mean < 1e-9:
        return 0.0
    return math.sqrt(sum((v - mean) ** 2 for v in iv) / len(iv)) / mean


def lz(d, x):
    a, b = d.trailing(x)
    if b - a < 3:
        return 0.0
    syms = [(2 if d.p[i + 1] >= d.p[i] else 0) + (1 if d.v[i + 1] >= d.v[i] else 0) for i in range(a, b - 1)]
    phrases, cur = set(), ()
    count = 0
    for s in syms:
        if cur + (s,) in phrases:
            cur = cur + (s,)
        else:
            phrases.add(cur + (s,))
            count += 1
            cur = ()
    if cur:
        count += 1
    n = len(syms)
    return count / (n / max(math.log2(n), 1.0))


def rs_hurst(prices):
    r = [math.log(prices[i + 1] / prices[i]) for i in range(len(prices) - 1)]
    m = len(r)
    mu = sum(r) / m
    acc, ys = 0.0, []
    for v in r:
        acc += v - mu
        ys.append(acc)
    s = math.sqrt(sum((v - mu) ** 2 for v in r) / m)
    if s < 1e-12:
        return 0.5
    h = math.log((max(ys) - min(ys)) / s) / max(math.log(m * 0.5), 1e-9)
    return min(max(h, 0.0), 1.0)


def hurst(d, x):
    a, b = d.after(x)
    return 0.5 if b - a < 10 else rs_hurst(d.p[a:b])


def box_dimension(times, prices, levels):
    tr = max(max(times) - min(times), 1e-9)
    pr = max(max(prices) - min(prices), 1e-9)
    xs = [(t - min(times)) / tr for t in times]
    ys = [(p - min(prices)) / pr for p in prices]
    fit, coverage = [], []
    for k in levels:
        eps = 1.0 / k
        cells = {(min(max(math.floor(x / eps), 0), k - 1), min(max(math.floor(y / eps), 0), k - 1))
                 for x, y in zip(xs, ys)}
        coverage.append(len(cells) / (k * k))
        fit.append((math.log(1.0 / eps), math.log(len(cells))))
    n = len(fit)
    sx = sum(a for a, _ in fit)
    sy = sum(b for _, b in fit)
    sxy = sum(a * b for a, b in fit)
    sxx = sum(a * a for a, _ in fit)
    den = n * sxx - sx * sx
    dim = 0.0 if n < 2 or abs(den) < 1e-12 else (n * sxy - sx * sy) / den
    return dim, coverage


def fractal(d, x):
    a, b = d.trailing(x)
    return 0.0 if b - a < 5 else box_dimension(d.t[a:b], d.p[a:b], range(2, 9))[0]


def predation(d, x):
    a, b = d.trailing(x)
    if b == 0 or b - a < 3:
        return 0.5
    total = sum(d.to[a:b])
    buy = sum(d.to[i] for i in range(a, b) if d.f[i] == BUY)
    return 0.5 if total < 1e-9 else buy / total


def market(d, o):
    return [lz(d, o["first"]), fractal(d, o["first"]), hurst(d, o["last"]), predation(d, o["first"]),
            interval_cv(d, o["first"])]


# ---- the table ---------------------------------------------------------------------


def overlap(a, b):
    union = set(a) | set(b)
    return len(set(a) & set(b)) / len(union) if union else 0.0


def metrics(t, y, T, Y, sT, sY):
    def signed(o):
        return o["turnover"] if o["is_buy"] else -o["turnover"]

    def tr(ys, ts):
        return trend(Y, ys, y["last"]) - trend(T, ts, t["last"])

    return [
        (y["mid"] - Y.start) / (Y.end - Y.start) - (t["mid"] - T.start) / (T.end - T.start),
        y["turnover"] - t["turnover"],
        signed(y) - signed(t),
        y["vwap"] / Y.mean_price - t["vwap"] / T.mean_price,
        impact1(Y, y["last"], y["vwap"]) - impact1(T, t["last"], t["vwap"]),
        impact2(Y, y["last"], y["vwap"]) - impact2(T, t["last"], t["vwap"]),
        abs(buy_ratio(Y, y["first"]) - buy_ratio(T, t["first"])),
        y["turnover"] / y["count"] - t["turnover"] / t["count"],
        (y["last"] - y["first"]) - (t["last"] - t["first"]),
        overlap(sT[t["id"]], sY[y["id"]]),
        radiation(Y, y["last"]) - radiation(T, t["last"]),
        sum(y["cp"]) / len(y["cp"]) - sum(t["cp"]) / len(t["cp"]),
        tr(y["is_buy"], t["is_buy"]),
        tr(not y["is_buy"], not t["is_buy"]),
        tr(True, True),
        tr(False, False),
    ]


def reference_table(today, yesterday, tol=0.001, both_sides=False, columns=44):
    """The pairing table of two trade matrices as a (rows, columns) array."""
    T, Y = Day(parse(today), both_sides), Day(parse(yesterday), both_sides)

    def keys(d, side):
        return sorted(k for k, o in d.orders.items() if side is None or o["is_buy"] == side)

    if both_sides:
        pairs = find_pairs(keys(T, None), keys(Y, None), tol)
    else:
        pairs = find_pairs(keys(T, True), keys(Y, True), tol) + find_pairs(keys(T, False), keys(Y, False), tol)
    sT, sY = shadows(T.orders), shadows(Y.orders)
    rows = []
    for tid, yid in pairs:
        t, y = T.orders[tid], Y.orders[yid]
        m = metrics(t, y, T, Y, sT, sY)
        row = [float(tid)] + m + [abs(v) for v in m]
        if columns == 44:
            mk = [a - b for a, b in zip(market(Y, y), market(T, t))]
            row += mk + [abs(v) for v in mk] + [float(t["count"])]
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(rows), columns)


# ---- random two-day cases ---------------------------------------------------------


def random_day(rng, n=260, span=120.0, first_order=10_000, orders=70, other_flags=True):
    """Trades at whole and half seconds (so times repeat), prices on a tick
    grid, order numbers drawn from a small range so that orders repeat and
    find partners the next day."""
    times = np.round(rng.uniform(0, span, n) * 2) / 2
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 2)
    volumes = rng.integers(1, 20, n) * 100.0
    flags = rng.choice([BUY, SELL, 32] if other_flags else [BUY, SELL], n,
                       p=[0.47, 0.47, 0.06] if other_flags else [0.5, 0.5])
    bids = rng.integers(first_order, first_order + orders, n)
    asks = rng.integers(first_order, first_order + orders, n)
    return np.column_stack([times, prices, volumes, prices * volumes, flags, bids, asks]).astype(np.float64)


SIDE_AWARE = [korvanta.calculate_order_pair_metrics_more]
AGNOSTIC = [korvanta.calculate_order_pair_metrics_more_v2, korvanta.calculate_order_pair_metrics_more_v2_faster]


def assert_tables_close(got, want):
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("tol", [0.0, 0.001, 0.003])
def test_side_aware_table_matches_reference(seed, tol):
    rng = np.random.default_rng(seed)
    today, yesterday = random_day(rng), random_day(rng, first_order=10_010)
    arr, names = korvanta.calculate_order_pair_metrics_more(today, yesterday, tol)
    want = reference_table(today, yesterday, tol, both_sides=False)
    assert len(want) > 0 or tol == 0.0
    assert_tables_close(arr, want)
    assert len(names) == 44


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("tol", [0.0, 0.001, 0.003])
@pytest.mark.parametrize("func", AGNOSTIC, ids=lambda f: f.__name__)
def test_direction_agnostic_tables_match_reference(seed, tol, func):
    rng = np.random.default_rng(100 + seed)
    today, yesterday = random_day(rng), random_day(rng, first_order=10_010)
    arr, _ = func(today, yesterday, tol)
    assert_tables_close(arr, reference_table(today, yesterday, tol, both_sides=True))


@pytest.mark.parametrize("seed", range(3))
def test_dense_days_exercise_every_market_measure(seed):
    # Many trades per second: forward windows of 10+ trades (Hurst) and full
    # trailing windows of 100 trades (the other four measures).
    rng = np.random.default_rng(200 + seed)
    today = random_day(rng, n=600, span=60.0, orders=40, other_flags=False)
    yesterday = random_day(rng, n=600, span=60.0, orders=40, other_flags=False)
    want = reference_table(today, yesterday, 0.002)
    market = want[:, 33:38]
    assert np.count_nonzero(market[:, 2]) > 0 and np.count_nonzero(market[:, 0]) > 0
    assert_tables_close(korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.002)[0], want)


def test_short_table_is_the_prefix_of_the_full_one():
    rng = np.random.default_rng(7)
    today, yesterday = random_day(rng), random_day(rng, first_order=10_005)
    short, short_names = korvanta.calculate_order_pair_metrics(today, yesterday, 0.002)
    full, full_names = korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.002)
    assert short.shape == (full.shape[0], 33) and full.shape[0] > 0
    np.testing.assert_array_equal(short, full[:, :33])
    assert short_names == full_names[:33]


@pytest.mark.parametrize("seed", range(4))
def test_faster_variant_equals_per_pair_variant(seed):
    rng = np.random.default_rng(300 + seed)
    today = random_day(rng, n=500, span=90.0)
    yesterday = random_day(rng, n=500, span=90.0)
    a, na = korvanta.calculate_order_pair_metrics_more_v2(today, yesterday, 0.002)
    b, nb = korvanta.calculate_order_pair_metrics_more_v2_faster(today, yesterday, 0.002)
    np.testing.assert_array_equal(a, b)
    assert na == nb

"""Plain-Python reference of the peer meeting features.

Written from the description of the features, independently of the native
code: the csv module reads the files, dicts hold the per-minute aggregates,
lists hold every per-minute event. Used only by the tests.
"""
from __future__ import annotations

import csv
import math
import os
import re
import struct
from pathlib import Path

NAN = float("nan")
GRID = [570 + i for i in range(121)] + [780 + i for i in range(118)]
SLOT = {minute: i for i, minute in enumerate(GRID)}
T = len(GRID)

PROFILES = [  # name, peer_count, burst_window, hot_quantile, lonely_threshold, horizon
    ("base", 8, 5, 0.9, 0.25, 3),
    ("sensitive", 6, 3, 0.85, 0.35, 2),
    ("smooth", 12, 8, 0.95, 0.2, 5),
    ("crowded", 16, 5, 0.85, 0.4, 4),
]

# ---- reading ----------------------------------------------------------------------


def data_root() -> str:
    return os.environ.get("KORVANTA_LEVEL2_PATH", "/ssd_data/stock")


def day_path(kind: str, date: int, code: str) -> str:
    folder = "transaction" if kind == "trade" else "market_data"
    suffix = "_transaction.csv" if kind == "trade" else "_market_data.csv"
    return f"{data_root()}/{date}/{folder}/{code}_{date}{suffix}"


def records(path):
    """Header and data records; empty lines are no records."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = [row for row in csv.reader(f) if row]
    return rows[0], rows[1:]


def column_map(header):
    return {name: i for i, name in enumerate(header)}  # a later duplicate wins


_FLOAT = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_SPECIAL = re.compile(r"[+-]?(inf|infinity|nan)", re.IGNORECASE)


def parse_f64(row, i):
    if i >= len(row):
        return None
    text = row[i].strip()
    if _FLOAT.fullmatch(text) or _SPECIAL.fullmatch(text):
        return float(text)
    return None


def round_half_away(x: float) -> float:
    fl = math.floor(abs(x))
    r = fl + 1 if abs(x) - fl >= 0.5 else fl
    return math.copysign(r, x)


def parse_i64(row, i):
    if i >= len(row):
        return None
    text = row[i].strip()
    if re.fullmatch(r"[+-]?\d+", text) and -2**63 <= int(text) < 2**63:
        return int(text)
    x = parse_f64(row, i)
    if x is None or not math.isfinite(x):
        return None
    r = round_half_away(x)
    if abs(x - r) > 1e-9 or abs(r) > 9.223372036854776e18:
        return None
    return max(-2**63, min(2**63 - 1, int(r)))


def tdiv(a: int, b: int) -> int:
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def minute_of_day(t: int) -> int:
    return tdiv(t, 10_000_000) * 60 + (tdiv(t, 100_000) - 100 * tdiv(tdiv(t, 100_000), 100))


def low32(v: int) -> int:
    return ((v & 0xFFFFFFFF) ^ 0x80000000) - 0x80000000


def fmax_nan(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return max(a, b)


def fmin_nan(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return min(a, b)


def load_symbol(date: int, code: str) -> dict:
    """Per-minute trade and snapshot aggregates of every minute in the files."""
    header, rows = records(day_path("trade", date, code))
    cols = column_map(header)
    c = [cols[n] for n in ("time", "price", "volume", "turnover", "flag")]
    trades, previous = {}, None
    for row in rows:
        flag = parse_i64(row, c[4])
        if flag is None or low32(flag) == 32:
            continue
        time, price, volume, turnover = parse_i64(row, c[0]), parse_f64(row, c[1]), parse_f64(row, c[2]), parse_f64(row, c[3])
        if time is None or price is None or volume is None or turnover is None:
            continue
        flag = low32(flag)
        a = trades.setdefault(minute_of_day(time), dict(open=price, high=price, low=price, close=price, turnover=0.0,
                                                        volume=0.0, count=0.0, buy=0.0, sell=0.0, up=0.0, down=0.0))
        a["high"], a["low"], a["close"] = fmax_nan(a["high"], price), fmin_nan(a["low"], price), price
        a["turnover"] += turnover
        a["volume"] += volume
        a["count"] += 1.0
        if flag == 83:
            a["sell"] += turnover
        if flag == 66:
            a["buy"] += turnover
        if previous is not None:
            a["up"] += 1.0 if price > previous else 0.0
            a["down"] += 1.0 if price < previous else 0.0
        previous = price
    header, rows = records(day_path("snapshot", date, code))
    cols = column_map(header)
    c = [cols[n] for n in ("time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10")]
    books = {}
    for row in rows:
        last = parse_f64(row, c[1])
        if last is None or last <= 0:
            continue
        time = parse_i64(row, c[0])
        vols = [parse_f64(row, k) for k in c[2:]]
        if time is None or any(v is None for v in vols):
            continue
        b = books.setdefault(minute_of_day(time), dict(open=last, high=last, low=last, last=last, sums=[0.0] * 4, n=0))
        b["high"], b["low"], b["last"] = fmax_nan(b["high"], last), fmin_nan(b["low"], last), last
        b["sums"] = [s + v for s, v in zip(b["sums"], vols)]
        b["n"] += 1
    return dict(symbol=code, trades=trades, books=books)


# ---- universe -----------------------------------------------------------------------


def fill_forward_backward(s):
    for m in range(1, len(s)):
        if math.isnan(s[m]) and not math.isnan(s[m - 1]):
            s[m] = s[m - 1]
    for m in range(len(s) - 2, -1, -1):
        if math.isnan(s[m]) and not math.isnan(s[m + 1]):
            s[m] = s[m + 1]


def filled(data: dict) -> dict:
    f = {k: [NAN] * T for k in ("open", "high", "low", "close", "bid1", "ask1", "bid10", "ask10")}
    f.update({k: [0.0] * T for k in ("turnover", "volume", "count", "buy", "sell", "up", "down")})
    for m, minute in enumerate(GRID):
        book = data["books"].get(minute)
        if book is None:
            continue
        trade = data["trades"].get(minute)
        if trade is not None:
            for k in ("open", "high", "low", "close", "turnover", "volume", "count", "buy", "sell", "up", "down"):
                f[k][m] = trade[k]
        else:
            f["open"][m], f["high"][m], f["low"][m], f["close"][m] = book["open"], book["high"], book["low"], book["last"]
        for k, s in zip(("bid1", "ask1", "bid10", "ask10"), book["sums"]):
            f[k][m] = s / max(book["n"], 1)
    for k in ("close", "bid1", "ask1", "bid10", "ask10"):
        fill_forward_backward(f[k])
    for k in ("open", "high", "low"):
        f[k] = [f["close"][m] if math.isnan(v) else v for m, v in enumerate(f[k])]
    return f


def trailing(x, w):
    out, total = [], 0.0
    for m in range(len(x)):
        total += x[m]
        if m >= w:
            total -= x[m - w]
        out.append(total / min(m + 1, w))
    return out


def universe(loaded: list[dict], anchor: str) -> dict:
    members = [filled(d) for d in loaded]
    codes = [d["symbol"] for d in loaded]
    if anchor not in codes:
        raise ValueError(f"未找到锚点股票: {anchor}")
    u = dict(members=members, anchor=codes.index(anchor), ret=[], amp=[], buy=[], tick=[], l1=[], l10=[],
             tburst={3: [], 5: [], 8: []}, cburst={3: [], 5: [], 8: []})
    for f in members:
        ret, amp, buy, tick, l1, l10 = [], [], [], [], [], []
        for m in range(T):
            prev = f["close"][m - 1] if m else f["close"][0]
            o = f["open"][m]
            d = o if abs(o) > 1e-12 else (1e-6 if math.isnan(prev) else max(prev, 1e-6))
            ret.append(f["close"][m] / d - 1)
            amp.append((f["high"][m] - f["low"][m]) / (abs(prev) + 1e-6))
            buy.append(f["buy"][m] / (f["buy"][m] + f["sell"][m] + 1e-6))
            tick.append((f["up"][m] - f["down"][m]) / (f["up"][m] + f["down"][m] + 1.0))
            l1.append((f["bid1"][m] - f["ask1"][m]) / (f["bid1"][m] + f["ask1"][m] + 1e-6))
            l10.append((f["bid10"][m] - f["ask10"][m]) / (f["bid10"][m] + f["ask10"][m] + 1e-6))
        for key, row in zip(("ret", "amp", "buy", "tick", "l1", "l10"), (ret, amp, buy, tick, l1, l10)):
            u[key].append(row)
        for w in (3, 5, 8):
            tm, cm = trailing(f["turnover"], w), trailing(f["count"], w)
            u["tburst"][w].append([f["turnover"][m] / (tm[m] + 1e-6) for m in range(T)])
            u["cburst"][w].append([f["count"][m] / (cm[m] + 1e-6) for m in range(T)])
    return u


# ---- frame and features ----------------------------------------------------------------


def total_key(x: float) -> int:
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


def quantile_linear(values, q):
    v = sorted((x for x in values if math.isfinite(x)), key=total_key)
    if not v:
        return 0.0
    q = min(1.0, max(0.0, q))
    pos = (len(v) - 1) * q
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return v[lo]
    w = pos - lo
    return w * v[hi] + (1 - w) * v[lo]


def rank_pct_average(values):
    n = len(values)
    order = sorted(range(n), key=lambda i: total_key(values[i]))
    ranks = [0.0] * n
    b = 0
    while b < n:
        e = b + 1
        while e < n and abs(values[order[e]] - values[order[b]]) < 1e-12:
            e += 1
        for k in range(b, e):
            ranks[order[k]] = ((b + 1) + e) / 2 / n
        b = e
    return ranks


def mean(xs):
    total = 0.0
    for x in xs:
        total += x
    return total / len(xs) if xs else 0.0


def sample_std(xs):
    if len(xs) < 2:
        return 0.0
    m = mean(xs)
    total = 0.0
    for x in xs:
        total += (x - m) * (x - m)
    return math.sqrt(total / (len(xs) - 1))


def overlap(a, b):
    a, b = set(a), set(b)
    return len(a & b) / max(len(a | b), 1)


def role_features(u: dict, profile) -> tuple[list[float], list[list[float]]]:
    _, peer_count, window, hot_q, lonely_threshold, h = profile
    S, a = len(u["members"]), u["anchor"]
    dims = [u["ret"], u["amp"], u["tburst"][window], u["buy"], u["cburst"][window], u["tick"], u["l1"], u["l10"]]
    peers, sims, mean_sim, score, thr, hot = [], [], [], [], [], []
    self_rank, heat, ranks_of_anchor = [], [], []
    for t in range(T):
        rank = []
        for d in range(8):
            col = [dims[d][s][t] for s in range(S)]
            lo, hi = quantile_linear(col, 0.01), quantile_linear(col, 0.99)
            rank.append(rank_pct_average([min(hi, max(lo, x)) if math.isfinite(x) else (lo + hi) * 0.5 for x in col]))

        def norm(s):
            total = 0.0
            for d in range(8):
                total += rank[d][s] * rank[d][s]
            return max(math.sqrt(total), 1e-8)

        pairs = []
        for j in range(S):
            if j != a:
                dot = 0.0
                for d in range(8):
                    dot += rank[d][a] * rank[d][j]
                pairs.append((j, dot / (norm(j) * norm(a))))
        pairs = sorted(pairs, key=lambda p: total_key(p[1]), reverse=True)[:min(peer_count, S - 1)]
        peers.append([j for j, _ in pairs])
        sims.append([s for _, s in pairs])
        mean_sim.append(mean(sims[-1]))
        sc = [(((rank[2][s] + rank[4][s]) + rank[3][s]) + rank[5][s]) * 0.25 for s in range(S)]
        score.append(sc)
        thr.append(quantile_linear(sc, hot_q))
        hot.append([x >= thr[-1] for x in sc])
        ranks_of_anchor.append((rank[7][a], rank[2][a], rank[5][a]))
        self_rank.append(rank_pct_average(sc)[a])
        heat.append(mean(sc))
    everything = [x for row in score for x in row]
    high_cut, low_cut = quantile_linear(everything, 0.8), quantile_linear(everything, 0.4)
    anchor_score = [score[t][a] for t in range(T)]
    peer_score = [mean([score[t][p] for p in peers[t]]) for t in range(T)]

    def future(t):
        return range(t + 1, min(T, t + h + 1))

    def past(t):
        return range(max(0, t - h), t)

    def peer_hot(t, window_):
        return mean([1.0 if hot[v][p] else 0.0 for v in window_ for p in peers[t]])

    fut = [peer_hot(t, future(t)) for t in range(T)]
    pas = [peer_hot(t, past(t)) for t in range(T)]
    lonely = [lonely_threshold > mean_sim[t] for t in range(T)]
    ret_a = u["ret"][a]
    half = T // 2
    L = {k: [] for k in ("jac", "sync", "disp", "contra", "latent", "solo", "reverse", "r1", "r2", "leader",
                         "follower", "false", "relay", "echo", "conv", "remorse", "amp", "late")}
    for t in range(T):
        ah = hot[t][a]
        if t >= 1:
            L["jac"].append(overlap(peers[t], peers[t - 1]))
        L["sync"].append(mean([1.0 if hot[t][p] else 0.0 for p in peers[t]]))
        L["disp"].append(sample_std(score[t]) if S >= 2 else 0.0)
        L["contra"].append(float((ah and peer_score[t] <= low_cut) or (peer_score[t] >= high_cut and anchor_score[t] <= low_cut)))
        L["latent"].append(float(peer_score[t] >= high_cut and not ah))
        L["solo"].append(float(ah and peer_score[t] <= low_cut))
        L["reverse"].append(float(peer_score[t] >= high_cut and anchor_score[t] <= low_cut))
        (L["r1"] if t < half else L["r2"]).append(self_rank[t])
        if ah:
            leader = float(pas[t] < fut[t] and fut[t] >= 0.3)
            follower = float(fut[t] < pas[t] and pas[t] >= 0.3)
            false = float(fut[t] < 0.15)
            L["leader"].append(leader)
            L["follower"].append(follower)
            L["false"].append(false)
            count, recorded = 0, []
            for k in range(1, h + 1):
                if t + k >= T:
                    break
                f = mean([1.0 if hot[t + k][p] else 0.0 for p in peers[t]])
                recorded.append(f)
                if f >= 0.3:
                    count += 1
                else:
                    break
            L["relay"].append(float(count))
            L["echo"].append(float(next((i + 1 for i, f in enumerate(recorded) if f >= 0.3), 0)))
            ahead = mean([ret_a[v] for v in future(t)])
            if leader:
                L["conv"].append(ahead)
            if follower:
                L["remorse"].append(1.0 if ahead < 0 else 0.0)
            if false:
                L["amp"].append(abs(anchor_score[t] - heat[t]))
        if peer_score[t] >= high_cut and not ah:
            L["late"].append(1.0 if mean([1.0 if hot[v][a] else 0.0 for v in future(t)]) >= 0.5 else 0.0)

    vol = [m["volume"] for m in u["members"]]
    tb = u["cburst"][window]
    vectors = [[0.0] * T for _ in range(20)]
    for t in range(T):
        P = peers[t]

        def pm(x):
            return mean([x[p][t] for p in P])

        weights = [v if v > 0 else 0.0 for v in (vol[p][t] for p in P)]
        den = sum(weights)
        row = [
            mean_sim[t], anchor_score[t], peer_score[t], 1 - mean_sim[t], anchor_score[t] - thr[t], ranks_of_anchor[t][0],
            u["ret"][a][t] - pm(u["ret"]),
            None,  # volume share, below
            1.0 if t == 0 else overlap(peers[t], peers[t - 1]),
            u["buy"][a][t] - pm(u["buy"]), tb[a][t] - pm(tb),
            u["amp"][a][t] / (pm(u["amp"]) + 1e-6),
            ranks_of_anchor[t][1], ranks_of_anchor[t][2], self_rank[t], float(len(P)), fut[t] - pas[t],
            sample_std([u["ret"][p][t] for p in P]),
            u["l10"][a][t] - pm(u["l10"]),
            sum(w * s for w, s in zip(weights, sims[t])) / den if den > 0 else mean_sim[t],
        ]
        total = 0.0
        for p in P:
            total += vol[p][t]
        row[7] = vol[a][t] / (total + 1e-6)
        for k in range(20):
            vectors[k][t] = row[k]

    def longest(flags):
        best = run = 0
        for f in flags:
            run = run + 1 if f else 0
            best = max(best, run)
        return best

    first_union = {p for t in range(half) for p in peers[t]}
    second_union = {p for t in range(half, T) for p in peers[t]}
    hh = min(h, T)
    scalars = [
        mean(L["jac"]), mean(mean_sim), max([0.0] + [x for x in mean_sim if not math.isnan(x)]),
        sum(lonely) / max(T, 1), mean(L["leader"]), mean(L["follower"]), mean(L["false"]), mean(L["relay"]),
        1 - overlap(first_union, second_union), overlap(peers[0], peers[T - 1]),
        mean(L["latent"]), mean(L["solo"]), mean(L["reverse"]), mean(L["late"]),
        mean(heat), mean(heat[T - hh:]), sample_std(mean_sim), float(longest(lonely)), mean(L["sync"]),
        mean(L["conv"]), mean(L["remorse"]), mean(L["amp"]), max([0.0] + L["relay"]),
        mean(peer_score[half:]) - mean(peer_score[:half]), mean(L["contra"]), mean(L["echo"]),
        mean(L["r2"]) - mean(L["r1"]), mean(vectors[17]), mean(L["disp"]),
        mean(peer_score[T - hh:]) - mean(peer_score[:hh]),
    ]
    return scalars, vectors


# ---- selection --------------------------------------------------------------------------


def bucket(code: str) -> str:
    if not code:
        return ""
    return "68" if code.startswith("68") else code[0]


def listed_codes(date: int, folder: str):
    names = os.listdir(f"{data_root()}/{date}/{folder}")
    return [n.split("_", 1)[0] for n in names]


def code_window(codes, anchor, size):
    w = min(len(codes), max(size, 1))
    j = codes.index(anchor)
    start = j - min(j, (w - 1) // 2)
    end = min(start + w, len(codes))
    if end - start < w:
        start = max(end - w, 0)
    return codes[start:end]


def finite_pairs(a, b):
    return [(x, y) for x, y in zip(a, b) if math.isfinite(x) and math.isfinite(y)]


def correlation(a, b):
    pairs = finite_pairs(a, b)
    if len(pairs) < 2:
        return 0.0
    ma, mb = mean([x for x, _ in pairs]), mean([y for _, y in pairs])
    sxx = syy = sxy = 0.0
    for x, y in pairs:
        sxx += (x - ma) * (x - ma)
        syy += (y - mb) * (y - mb)
        sxy += (x - ma) * (y - mb)
    d = math.sqrt(sxx * syy)
    return 0.0 if d <= 1e-12 else sxy / d


def fill_missing(s):
    fill_forward_backward(s)
    return [0.0 if math.isnan(x) else x for x in s]


def prepared(date: int, code: str, trades: bool, snapshots: bool) -> dict:
    p = {k: [0.0] * T for k in ("returns", "volume", "volume_ratio", "turnover_ratio", "buy_ratio", "amplitude",
                                "book_tilt")}
    if trades:
        header, rows = records(day_path("trade", date, code))
        cols = column_map(header)
        c = [cols[n] for n in ("time", "volume", "turnover", "flag")]
        vol, tov, buy, sell = ([0.0] * T for _ in range(4))
        for row in rows:
            flag = parse_i64(row, c[3])
            if flag is None or flag == 32:
                continue
            time = parse_i64(row, c[0])
            if time is None or minute_of_day(time) not in SLOT:
                continue
            v, tv = parse_f64(row, c[1]), parse_f64(row, c[2])
            if v is None or tv is None:
                continue
            m = SLOT[minute_of_day(time)]
            vol[m] += v
            tov[m] += tv
            buy[m] += tv if flag == 66 else 0.0
            sell[m] += tv if flag == 83 else 0.0
        mv, mt = trailing(vol, 5), trailing(tov, 5)
        p["volume"] = vol
        p["volume_ratio"] = [vol[i] / (mv[i] + 1e-6) for i in range(T)]
        p["turnover_ratio"] = [tov[i] / (mt[i] + 1e-6) for i in range(T)]
        p["buy_ratio"] = [buy[i] / (buy[i] + sell[i] + 1e-6) for i in range(T)]
    if snapshots:
        header, rows = records(day_path("snapshot", date, code))
        cols = column_map(header)
        c = [cols[n] for n in ("time", "last_prc", "bid_vol10", "ask_vol10")]
        o, hi, lo, cl = ([NAN] * T for _ in range(4))
        bid, ask, n = [0.0] * T, [0.0] * T, [0] * T
        for row in rows:
            price = parse_f64(row, c[1])
            if price is None or not price > 0:
                continue
            time = parse_i64(row, c[0])
            if time is None or minute_of_day(time) not in SLOT:
                continue
            b, k = parse_f64(row, c[2]), parse_f64(row, c[3])
            if b is None or k is None:
                continue
            m = SLOT[minute_of_day(time)]
            if n[m] == 0:
                o[m] = hi[m] = lo[m] = price
            else:
                hi[m], lo[m] = max(hi[m], price), min(lo[m], price)
            cl[m] = price
            bid[m] += b
            ask[m] += k
            n[m] += 1
        cl = fill_missing(cl)
        bid = fill_missing([bid[m] / n[m] if n[m] else NAN for m in range(T)])
        ask = fill_missing([ask[m] / n[m] if n[m] else NAN for m in range(T)])
        o, hi, lo = ([cl[m] if math.isnan(x[m]) else x[m] for m in range(T)] for x in (o, hi, lo))
        for m in range(T):
            prev = cl[m - 1] if m else cl[0]
            d = o[m] if abs(o[m]) > 1e-12 else max(prev, 1e-6)
            p["returns"][m] = cl[m] / d - 1
            p["amplitude"][m] = (hi[m] - lo[m]) / (abs(prev) + 1e-6)
            p["book_tilt"][m] = (bid[m] - ask[m]) / (bid[m] + ask[m] + 1e-6)
    return p


CORRELATION_FIELDS = {
    "ret_corr": ("returns", False, True), "vol_corr": ("volume", True, False),
    "turnover_corr": ("turnover_ratio", True, False), "amplitude_corr": ("amplitude", False, True),
    "book_tilt_corr": ("book_tilt", False, True), "buy_ratio_corr": ("buy_ratio", True, False),
}
OTHER_METHODS = {"co_move": (False, True), "co_burst": (True, False), "granger": (False, True),
                 "multidim": (True, True)}


def mean_finite(xs):
    return mean([x for x in xs if math.isfinite(x)])


def std_finite(xs):
    return sample_std([x for x in xs if math.isfinite(x)])


def co_move(a, c):
    pairs = finite_pairs(a, c)
    same_sign = [1 for x, y in pairs if (x >= 0 and y >= 0) or (x <= 0 and y <= 0)]
    return len(same_sign) / len(pairs) if pairs else 0.0


def co_burst(a, c):
    n = min(len(a), len(c))
    hits = sum(1 for x, y in zip(a, c) if math.isfinite(x) and math.isfinite(y) and x >= 1.5 and y >= 1.5)
    return hits / n if n else 0.0


def granger(a, c):
    values = [0.0]
    for lag in (1, 2, 3):
        r1 = correlation(a[lag:], c[:-lag]) if len(a) > lag and len(c) > lag else 0.0
        r2 = correlation(c[lag:], a[:-lag]) if len(a) > lag and len(c) > lag else 0.0
        values += [abs(r) for r in (r1, r2) if not math.isnan(r)]
    return max(values)


def moment(x, power):
    n = len(x)
    if n < power:
        return 0.0
    m = sum(x) / n
    s = math.sqrt(sum((v - m) ** 2 for v in x) / (n - 1))
    if s <= 1e-12:
        return 0.0
    return sum(((v - m) / s) ** power for v in x) / n - (3.0 if power == 4 else 0.0)


def multidim_scores(series: list[dict], anchor_index: int) -> list[float]:
    vectors = [[std_finite(p["returns"]), math.log(mean_finite(p["volume"]) + 1), mean_finite(p["turnover_ratio"]),
                mean_finite(p["amplitude"]), mean_finite(p["buy_ratio"]), mean_finite(p["book_tilt"]),
                moment(p["returns"], 3), moment(p["returns"], 4)] for p in series]
    for j in range(8):
        column = [v[j] for v in vectors]
        m, sd = mean_finite(column), max(std_finite(column), 1e-6)
        for v in vectors:
            v[j] = (v[j] - m) / sd
    za = vectors[anchor_index]
    return [-math.sqrt(sum((x - y) ** 2 for x, y in zip(za, z))) for z in vectors]


def select(date: int, anchor: str, size: int, method: str) -> list[str]:
    """The "code" window or a similarity method (optionally code_ pooled)."""
    trade_codes = set(listed_codes(date, "transaction"))
    both = sorted(c for c in listed_codes(date, "market_data") if c in trade_codes)
    same = [c for c in both if bucket(c) == bucket(anchor)]
    if method == "code":
        return code_window(same, anchor, size)
    candidates = same
    if method.startswith("code_"):
        candidates = code_window(same, anchor, min(max(3 * size, 300), len(same)))
        method = method[len("code_"):]
    field, trades, snapshots = CORRELATION_FIELDS.get(method, (None,) + OTHER_METHODS.get(method, (True, True)))
    loaded = [prepared(date, c, trades, snapshots) for c in candidates]
    target = min(len(candidates), size)
    if target == len(candidates):
        return sorted(candidates)
    a = candidates.index(anchor)
    if method == "multidim":
        scored = multidim_scores(loaded, a)
    else:
        score, key = {"co_move": (co_move, "returns"), "co_burst": (co_burst, "volume_ratio"),
                      "granger": (granger, "returns")}.get(method, (correlation, field))
        scored = [score(loaded[a][key], p[key]) for p in loaded]
    scores = {c: scored[i] for i, c in enumerate(candidates) if i != a}
    ranked = sorted(scores.items(), key=lambda kv: (-total_key(kv[1]), kv[0]))
    return sorted([c for c, _ in ranked[:target - 1]] + [anchor])


def features(date: int, anchor: str, size: int = 100, method: str = "code"):
    """(scalars, vectors) of every profile, profile-major."""
    codes = select(date, anchor, size, method)
    u = universe([load_symbol(date, c) for c in codes], anchor)
    scalars, vectors = [], []
    for profile in PROFILES:
        s, v = role_features(u, profile)
        scalars += s
        vectors += v
    return scalars, vectors

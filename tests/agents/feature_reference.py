"""A plain-Python reference of the agent trading features, written from the rules.

Sums run in the same order as the rules state them, so that on the test days
(prices on a 1/8 grid, whole-hundred volumes) the results agree exactly.
"""
import math
from bisect import bisect_left, bisect_right

from agent_replay import sat, stamps_in_ns

INF = math.inf


def sign(d):
    return 1.0 if d == 66 else -1.0 if d == 83 else 0.0


class Tape:
    def __init__(self, timestamps, prices, volumes, turnovers, flags, bid_ids, ask_ids):
        self.ts = stamps_in_ns(timestamps)
        self.price = [float(p) for p in prices]
        self.volume = [float(v) for v in volumes]
        self.turnover = [float(t) for t in turnovers]
        self.bid = [int(b) for b in bid_ids]
        self.ask = [int(a) for a in ask_ids]

    def __len__(self):
        return len(self.ts)


def agent_trades(tape, indices, directions, volumes, label="Agent"):
    if len(indices) == 0:
        raise ValueError(f"{label}交易数据为空")
    if len(directions) != len(indices) or len(volumes) != len(indices):
        raise ValueError(f"{label}的 market_indices/directions/volumes 长度必须一致")
    out = []
    for j, m in enumerate(indices):
        m = int(m)
        if m >= len(tape):
            raise ValueError(f"{label}交易索引 {m} 超出市场数据范围")
        if j > 0 and m < int(indices[j - 1]):
            raise ValueError(f"{label}的 market_indices 必须按升序排列")
        out.append(dict(t=tape.ts[m], m=m, v=float(volumes[j]), p=tape.price[m], d=int(directions[j])))
    return out


def window_stats(tape, i, w, backward):
    if backward:
        rows = range(bisect_left(tape.ts, sat(tape.ts[i] - w), 0, i), i)
    else:
        rows = range(i + 1, bisect_right(tape.ts, sat(tape.ts[i] + w), i + 1))
    p = [tape.price[j] for j in rows]
    if len(p) < 2:
        return len(p), 0.0, 0.0
    r = [math.log(p[j + 1] / p[j]) for j in range(len(p) - 1) if p[j] > 0]
    vol = 0.0
    if len(r) >= 2:
        mean = sum_seq(r) / len(r)
        vol = math.sqrt(sum_seq([(x - mean) * (x - mean) for x in r]) / len(r))
    trend = (p[-1] - p[0]) / p[0] if abs(p[0]) > 1e-12 else 0.0
    return len(p), vol, trend


def sum_seq(xs):
    total = 0.0
    for x in xs:
        total += x
    return total


def pstd(xs):
    mean = sum_seq(xs) / len(xs)
    return mean, math.sqrt(sum_seq([(x - mean) * (x - mean) for x in xs]) / len(xs))


def match(queue, q, p, closing_shorts):
    r = 0.0
    while queue:
        e = queue[0]
        gain = e[1] - p if closing_shorts else p - e[1]
        if q < e[2]:
            r += gain * q
            e[2] -= q
            return r, 0.0
        r += gain * e[2]
        q -= e[2]
        queue.pop(0)
        if q <= 1e-10:
            return r, 0.0
    return r, q


def base_rows(tape, trades, window_ns, others=None):
    vol_sum = sum_seq(tape.volume)
    vwap = sum_seq(tape.turnover) / vol_sum if not vol_sum < 1e-10 else sum_seq(tape.price) / len(tape)
    longs, shorts = [], []
    realized_total = 0.0
    pnls, gains, losses, increments = [], [], [], []
    peak = peak_time = 0
    max_dd, max_dd_dur = 0.0, 0
    exposure, notional, cum_vol = 0, 0.0, 0.0
    prev_t = prev_pos = prev_ret = None
    t0, p0 = trades[0]["t"], trades[0]["p"]
    rows = []
    for i, tr in enumerate(trades):
        now, p, d, v, m = tr["t"], tr["p"], tr["d"], tr["v"], tr["m"]
        pre = window_stats(tape, m, window_ns, True)
        post = window_stats(tape, m, window_ns, False)
        if i > 0 and abs(prev_pos) > 1e-10 and now - prev_t > 0:
            exposure = sat(exposure + now - prev_t)
        r = 0.0
        if d in (66, 83):
            q = 0.0 if math.isnan(v) else max(v, 0.0)
            if q > 1e-10:
                if d == 66:
                    r, q = match(shorts, q, p, True)
                    if q > 1e-10:
                        longs.append([now, p, q])
                else:
                    r, q = match(longs, q, p, False)
                    if q > 1e-10:
                        shorts.append([now, p, q])
        realized_total += r
        if abs(r) > 1e-10:
            pnls.append(r)
            (gains if r > 0 else losses).append(r)
        unreal_l = sum_seq([(p - e[1]) * e[2] for e in longs])
        unreal_s = sum_seq([(e[1] - p) * e[2] for e in shorts])
        equity = realized_total + (unreal_l + unreal_s)
        pos = sum_seq([e[2] for e in longs]) - sum_seq([e[2] for e in shorts])
        if i == 0 or equity >= peak:
            peak, peak_time = equity, now
        elif peak - equity > max_dd:
            max_dd, max_dd_dur = peak - equity, now - peak_time
        positive = [x for x in pnls if x > 0]
        psum = sum_seq(positive)
        if not pnls or psum < 1e-10:
            conc = 0.0
        else:
            k = min(max(math.ceil(0.1 * len(positive)), 1), len(positive))
            conc = sum_seq(sorted(positive, reverse=True)[:k]) / psum
        if not gains or not losses:
            glr = 1.0
        else:
            a = sum_seq(gains) / len(gains)
            b = abs(sum_seq(losses)) / len(losses)
            glr = (INF if a > 0 else 1.0) if b < 1e-10 else a / b
        open_entries = longs + shorts
        qsum = sum_seq([e[2] for e in open_entries])
        hold = 0.0 if qsum < 1e-10 else sum_seq([max(now - e[0], 0) * e[2] for e in open_entries]) / qsum
        elapsed = now - t0
        if elapsed > 0:
            expo_util = exposure / elapsed
            density = (i + 1) / (elapsed / 60_000_000_000)
        else:
            expo_util = 1.0 if abs(pos) > 1e-10 else 0.0
            density = 0.0
        notional += abs(p * v)
        cum_ret = equity / notional if notional > 1e-10 else 0.0
        if i > 0:
            increments.append(cum_ret - prev_ret)
        sharpe = sortino = 0.0
        if len(increments) >= 2:
            mean, sd = pstd(increments)
            sharpe = 0.0 if sd < 1e-10 else mean / sd
            neg = [x for x in increments if x < 0]
            if len(neg) < 2:
                sortino = INF if mean > 0 else 0.0
            else:
                sdn = pstd(neg)[1]
                sortino = (INF if mean > 0 else 0.0) if sdn < 1e-10 else mean / sdn
        calmar = equity / max_dd if max_dd > 1e-10 else 0.0
        if others is None:
            sync = 1.0
        else:
            h = window_ns // 2
            lo, hi = sat(now - h), sat(now + h)
            considered = synced = 0
            for other in others:
                same = [o["t"] for o in other if o["d"] == d]
                if same:
                    considered += 1
                    synced += any(lo <= t <= hi for t in same)
            sync = synced / considered if considered else 0.0
        excess = 0.0 if abs(p0) <= 1e-12 else cum_ret - (p - p0) / p0
        cum_vol += v
        dev = 0.0 if abs(vwap) <= 1e-12 else (p - vwap) / vwap
        rows.append([float(now), post[2], float(abs(tape.bid[m] - tape.ask[m])), float(pre[0]), float(post[0]),
                     dev, pre[1], post[1], sync, max_dd, float(max_dd_dur), conc, glr, hold, expo_util, density,
                     sharpe, sortino, calmar, cum_ret, excess, pos, cum_vol])
        prev_t, prev_pos, prev_ret = now, pos, cum_ret
    return rows


def impact(tape, trades, horizon):
    out = []
    for tr in trades:
        k = bisect_left(tape.ts, sat(tr["t"] + horizon), tr["m"] + 1)
        if k >= len(tape) or abs(tr["p"]) < 1e-12:
            out.append(0.0)
        else:
            out.append((tape.price[k] - tr["p"]) / tr["p"] * sign(tr["d"]))
    return out


def event_rows(tape, trades, base):
    i1, i5 = impact(tape, trades, 1_000_000_000), impact(tape, trades, 5_000_000_000)
    rows = []
    run = 0
    spacings = []
    for i, tr in enumerate(trades):
        dt = float(max(tr["t"] - trades[i - 1]["t"], 0)) if i else 0.0
        same = i > 0 and tr["d"] == trades[i - 1]["d"]
        run = run + 1 if same else 1
        if i:
            spacings.append(dt)
        # Burstiness by a plain mean and deviation of the spacings so far.
        mu = sigma = 0.0
        if spacings:
            mu = sum_seq(spacings) / len(spacings)
        if len(spacings) > 1:
            sigma = math.sqrt(sum_seq([(x - mu) * (x - mu) for x in spacings]) / len(spacings))
        burst = 0.0 if abs(sigma + mu) < 1e-12 else (sigma - mu) / (sigma + mu)
        mv = tape.volume[tr["m"]]
        rev = 0.0 if abs(i1[i]) < 1e-12 else (i1[i] - i5[i]) / i1[i]
        rows.append(base[i] + [dt, sign(tr["d"]) * tr["v"], 1.0 if i > 0 and not same else 0.0, float(run),
                               0.0 if abs(mv) < 1e-12 else tr["v"] / mv, i1[i], i5[i], rev, burst])
    return rows


def grid_rows(trades, events, grid_ns):
    if not trades:
        return []
    origin = trades[0]["t"] - trades[0]["t"] % grid_ns  # Python's % lies in [0, grid)
    bins = (trades[-1]["t"] - origin) // grid_ns + 1
    acc = [dict(n=0, buys=0, sv=0.0, flips=0.0, i1=0.0, i5=0.0, last=None) for _ in range(bins)]
    for tr, ev in zip(trades, events):
        b = acc[(tr["t"] - origin) // grid_ns]
        b["n"] += 1
        b["buys"] += tr["d"] == 66
        b["sv"] += ev[24]
        b["flips"] += ev[25]
        b["i1"] += ev[28]
        b["i5"] += ev[29]
        b["last"] = (ev[21], ev[19], ev[22])
    rows = []
    pos = ret = vol = 0.0
    for k, b in enumerate(acc):
        n = b["n"]
        if b["last"]:
            new_pos, new_ret, new_vol = b["last"]
        else:
            new_pos, new_ret, new_vol = pos, ret, vol
        rows.append([float(origin + k * grid_ns), float(n), n * 1e9 / grid_ns, b["sv"], b["buys"] / n if n else 0.0,
                     b["flips"] / (n - 1) if n >= 2 else 0.0, b["i1"] / n if n else 0.0, b["i5"] / n if n else 0.0,
                     new_pos, new_ret - ret, new_vol - vol])
        pos, ret, vol = new_pos, new_ret, new_vol
    return rows


def param_axis_rows(target, target_index, all_trades, param_window_ns, params=None):
    K = len(all_trades)
    if not target or K == 0:
        return []
    if params is not None and len(params) != K:
        raise ValueError("all_agent_params 长度必须与Agent数量一致")
    x = list(params) if params is not None else [float(k) for k in range(K)]
    order = sorted(range(K), key=lambda k: (math.isnan(x[k]), 0.0 if math.isnan(x[k]) else x[k]))
    X = [x[k] for k in order]
    h = max(param_window_ns // 2, 1)
    rows = []
    for tr in target:
        P, s = tr["t"], sign(tr["d"])
        lo, hi = sat(P - h), sat(P + h)
        n, F = [], []
        active = others = lagging = same = 0
        for k, trades in enumerate(all_trades):
            inside = [t for t in trades if lo <= t["t"] <= hi]
            n.append(float(len(inside)))
            F.append(sum_seq([sign(t["d"]) * t["v"] for t in inside]))
            if inside:
                active += 1
                if k != target_index:
                    others += 1
                    lagging += inside[0]["t"] >= P
            same += F[-1] * s > 0
        Y = [F[k] for k in order]
        disp = (lambda v: pstd(v)[1] if K > 1 else 0.0)
        S = sum_seq(F)
        crowd = 1 if S > 1e-12 else -1 if S < -1e-12 else 0
        slope = 0.0
        if K >= 2:
            mx, my = sum_seq(X) / K, sum_seq(Y) / K
            den = sum_seq([(a - mx) * (a - mx) for a in X])
            slope = 0.0 if den < 1e-12 else sum_seq([(a - mx) * (b - my) for a, b in zip(X, Y)]) / den
        terms = []
        for j in range(1, K - 1):
            d1, d2, mid = X[j] - X[j - 1], X[j + 1] - X[j], (X[j + 1] - X[j - 1]) * 0.5
            if abs(d1) >= 1e-12 and abs(d2) >= 1e-12 and abs(mid) >= 1e-12:
                terms.append(((Y[j + 1] - Y[j]) / d2 - (Y[j] - Y[j - 1]) / d1) / mid)
        curv = sum_seq(terms) / len(terms) if terms else 0.0
        steps = [Y[j] - Y[j - 1] for j in range(1, K)]
        signs = [1 if st > 1e-12 else -1 for st in steps if st > 1e-12 or st < -1e-12]
        ups, downs = signs.count(1), signs.count(-1)
        mono = max(ups, downs) / (ups + downs) if signs else 0.0
        turns = float(sum(a != b for a, b in zip(signs, signs[1:])))
        rows.append([float(P), same / K, active / K, disp(n), disp(F),
                     1.0 if crowd != 0 and crowd != s else 0.0, lagging / others if others else 0.0,
                     slope, curv, mono, turns, abs(curv) / (abs(slope) + 1e-12),
                     sum(f <= F[target_index] for f in F) / K])
    return rows

"""A plain-Python replay of the thematic agents, written from the rules.

Serves the tests as the reference and the benchmark as the replay a
researcher would write.
"""
from bisect import bisect_left, bisect_right

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def sat(v):
    return max(I64_MIN, min(I64_MAX, v))


def wrap(v):
    return (v + 2**63) % 2**64 - 2**63


def stamps_in_ns(ts):
    ts = [int(t) for t in ts]
    n = len(ts)
    millis = True
    if n >= 2:
        span = sat(max(ts) - min(ts))
        steps = [sat(ts[i] - ts[i - 1]) for i in range(1, min(n - 1, 20000) + 1)]
        positive = [s for s in steps if s > 0]
        min_step = min(positive) if positive else I64_MAX
        millis = not (span > 99_999_999_999 or min_step > 999_999)
    return [sat(t * 1_000_000) for t in ts] if millis else ts


class Tape:
    def __init__(self, timestamps, prices, volumes, flags):
        self.ts = stamps_in_ns(timestamps)
        self.price = [float(p) for p in prices]
        self.amount = [float(p) * float(v) for p, v in zip(prices, volumes)]
        self.flag = [int(f) for f in flags]
        self.volume = [float(v) for v in volumes]

    def reference_price(self, j, w):
        k = bisect_right(self.ts, sat(self.ts[j] - w))
        return self.price[0] if k == 0 else self.price[k - 1]

    def active(self, first, end):
        buy = sell = 0.0
        for i in range(first, end):
            if self.flag[i] == 66:
                buy += self.amount[i]
            elif self.flag[i] == 83:
                sell += self.amount[i]
        return buy, sell

    def turnover(self, j, w):
        return self.active(bisect_left(self.ts, sat(self.ts[j] - max(w, 0))), j + 1)

    def two_windows(self, j, w):
        if w <= 0:
            return 0.0, 0.0, 0.0, 0.0
        r = bisect_left(self.ts, sat(self.ts[j] - w))
        p = bisect_left(self.ts, sat(self.ts[j] - sat(2 * w)))
        return self.active(r, j + 1) + self.active(p, min(r, j + 1))


def follow_flow(tape, j, a):
    change = tape.price[j] - tape.reference_price(j, a["trend"])
    buy, sell = tape.turnover(j, a["short"])
    if change < 0 and sell > a["threshold"]:
        return 83
    if change > 0 and buy > a["threshold"]:
        return 66
    return None


def bottom_fishing(tape, j, a):
    change = tape.price[j] - tape.reference_price(j, a["trend"])
    buy, sell = tape.turnover(j, a["short"])
    if change < 0 and sell <= 1e-9:
        return 66
    if change > 0 and buy <= 1e-9:
        return 83
    return None


def acceleration_follow(tape, j, a):
    change = tape.price[j] - tape.reference_price(j, a["trend"])
    rb, rs, pb, ps = tape.two_windows(j, a["short"])
    f, t = a["factor"], a["threshold"]
    if ps > 1e-9 and rs > t and change < 0 and rs >= ps * f:
        return 83
    if pb > 1e-9 and rb > t and change > 0 and rb >= pb * f:
        return 66
    return None


def exhaustion_reversal(tape, j, a):
    change = tape.price[j] - tape.reference_price(j, a["trend"])
    rb, rs, pb, ps = tape.two_windows(j, a["short"])
    f, t = a["factor"], a["threshold"]
    if ps > t and change < 0 and rs <= ps * f:
        return 66
    if pb > t and change > 0 and rb <= pb * f:
        return 83
    return None


def momentum(tape, j, a):
    ref = tape.reference_price(j, a["lookback"])
    change = tape.price[j] - ref
    if a["pct"]:
        if abs(ref) < 1e-10:
            return None
        change /= ref
    if change > a["threshold"]:
        return 66
    if change < -a["threshold"] and a["short_ok"]:
        return 83
    return None


def buy_ratio(tape, j, a):
    first = bisect_left(tape.ts, sat(tape.ts[j] - a["lookback"]))
    buy = 0.0
    total = 0.0
    for i in range(first, j + 1):
        total += tape.volume[i]
        if tape.flag[i] == 66:
            buy += tape.volume[i]
    ratio = 0.0 if first > j or total < 1e-10 else buy / total
    if ratio > a["threshold"]:
        return 66
    if ratio < 1 - a["threshold"] and a["short_ok"]:
        return 83
    return None


RULES = {"momentum": momentum, "buy_ratio": buy_ratio, "follow_flow": follow_flow, "bottom_fishing": bottom_fishing,
         "acceleration_follow": acceleration_follow, "exhaustion_reversal": exhaustion_reversal}


def replay(timestamps, prices, volumes, flags, agents):
    """agents: dicts with family, name, short/trend/lookback/cooldown in ms, threshold, factor,
    and for momentum and buy ratio agents pct, size and short_ok."""
    tape = Tape(timestamps, prices, volumes, flags)
    state = []
    for a in agents:
        state.append(dict(a, short=sat(a.get("short_ms", 0) * 1_000_000), trend=sat(a.get("trend_ms", 0) * 1_000_000),
                          lookback=sat(a.get("lookback_ms", 0) * 1_000_000), size=a.get("size", 100),
                          cooldown=sat(a["cooldown_ms"] * 1_000_000), last=-1,
                          out={"name": a["name"], "n_trades": 0, "total_buy_volume": 0.0,
                               "total_sell_volume": 0.0, "final_position": 0, "market_indices": [],
                               "directions": [], "volumes": [], "prices": []}))
    for j, now in enumerate(tape.ts):
        for a in state:
            if a["cooldown"] > 0 and wrap(now - a["last"]) < a["cooldown"]:
                continue
            side = RULES[a["family"]](tape, j, a)
            if side is None:
                continue
            a["last"] = now
            out = a["out"]
            out["n_trades"] += 1
            size = float(a["size"])
            if side == 66:
                out["total_buy_volume"] += size
                out["final_position"] += a["size"]
            else:
                out["total_sell_volume"] += size
                out["final_position"] -= a["size"]
            out["market_indices"].append(j)
            out["directions"].append(side)
            out["volumes"].append(size)
            out["prices"].append(tape.price[j])
    return [a["out"] for a in state]

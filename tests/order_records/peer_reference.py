"""Plain-Python models of the same-volume peer statistics, written from their
definitions (lists, dicts and full sorts; no shared code with the extension),
and small random stock-days for them.

Days have distinct times and, for order variants, one order number per trade,
so no tie between equal distances or equal sort keys decides a value.
"""

import math

import numpy as np
import pytest

BUY, SELL = 66, 83
PERCENT_LEVELS = [0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5]
GAP_LEVELS = PERCENT_LEVELS
GAP_LEVELS_V3 = [0.01, 0.02, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50]
PRICE_LEVELS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
EPS = 2.220446049250313e-16


def f64(*v):
    return np.array(v, dtype=np.float64)


def i64(*v):
    return np.array(v, dtype=np.int64)


def i32(*v):
    return np.array(v, dtype=np.int32)


def k_of(p, n):
    return min(n, max(1, math.ceil(p * n)))


# ---- random days -----------------------------------------------------------------


def trade_day(seed, n=300, volumes=(100.0, 200.0, 300.0, 500.0), by_volume=True):
    """Trades with distinct times; sorted by volume (not by time) when asked,
    so that input runs are whole volume groups."""
    rng = np.random.default_rng(seed)
    volume = rng.choice(volumes, n).astype(np.float64)
    exchtime = rng.choice(10**13, n, replace=False).astype(np.int64)
    price = np.round(10 + rng.normal(0, 0.2, n), 3)
    flag = rng.choice([BUY, SELL, 32], n, p=[0.45, 0.45, 0.1]).astype(np.int32)
    if by_volume:
        order = np.argsort(volume, kind="stable")
        volume, exchtime, price, flag = volume[order], exchtime[order], price[order], flag[order]
    return volume, exchtime, price, flag


def order_day(seed, n=400, volumes=(100.0, 200.0, 300.0), repeat=0.15):
    """Trades that each carry one order number (ask or bid, the other 0); a
    share of the trades adds to an order met before on the same side."""
    rng = np.random.default_rng(seed)
    volume = rng.choice(volumes, n).astype(np.float64)
    exchtime = rng.choice(10**13, n, replace=False).astype(np.int64)
    price = np.round(10 + rng.normal(0, 0.2, n), 3)
    flag = rng.choice([BUY, SELL], n).astype(np.int32)
    ask = np.zeros(n, np.int64)
    bid = np.zeros(n, np.int64)
    seen = {True: [], False: []}
    for i in range(n):
        is_bid = bool(rng.random() < 0.5)
        if seen[is_bid] and rng.random() < repeat:
            number = seen[is_bid][rng.integers(len(seen[is_bid]))]
        else:
            number = 1000 + i
            seen[is_bid].append(number)
        (bid if is_bid else ask)[i] = number
    return volume, exchtime, price, flag, ask, bid


# ---- units and groups ----------------------------------------------------------


def side_of_flag(f):
    return "buy" if f == BUY else "sell" if f == SELL else "neither"


def orders_both_sides(volume, times, price, ask, bid):
    """{number: [total, vwap, side, last]} in first-seen order, and per trade
    the numbers of its ask and bid orders."""
    orders = {}

    def add(number, side, i):
        v, p, t = float(volume[i]), float(price[i]), times[i]
        if number not in orders:
            orders[number] = [v, p, side, t]
        else:
            o = orders[number]
            o[1] = (o[0] * o[1] + v * p) / (o[0] + v)
            o[0] = o[0] + v
            o[3] = max(o[3], t)

    for i in range(len(volume)):
        if ask[i] != 0:
            add(int(ask[i]), "sell", i)
        if bid[i] != 0:
            add(int(bid[i]), "buy", i)
    return orders


def orders_active_side(volume, times, price, flag, ask, bid):
    orders = {}
    for i in range(len(volume)):
        number = int(bid[i]) if flag[i] == BUY else int(ask[i])
        if number == 0:
            continue
        key = (number, int(flag[i]))
        v, p, t = float(volume[i]), float(price[i]), times[i]
        if key not in orders:
            orders[key] = [v, p, side_of_flag(flag[i]), t]
        else:
            o = orders[key]
            o[1] = (v * p + o[0] * o[1]) / (o[0] + v)
            o[0] = o[0] + v
            o[3] = max(o[3], t)
    return orders


def input_runs(keys):
    groups, start = [], 0
    for i in range(1, len(keys) + 1):
        if i == len(keys) or keys[i] != keys[i - 1]:
            groups.append(list(range(start, i)))
            start = i
    return groups


def buckets(volumes, num_buckets):
    distinct = sorted(set(volumes))
    lo, hi = distinct[0], distinct[-1]
    if len(distinct) <= num_buckets or lo == hi:
        return list(volumes)
    w = (hi - lo) / num_buckets if num_buckets else math.inf
    out = []
    for v in volumes:
        q = math.floor((v - lo) / w) if math.isfinite(w) else 0
        k = min(max(q, 0), num_buckets - 1) if num_buckets else 0
        out.append((k + 0.5) * w + lo)
    return out


def sorted_groups(keys, times, bucketed):
    """Unit positions ordered by (key, time), cut into exact or bucket runs."""
    order = sorted(range(len(keys)), key=lambda u: (keys[u], times[u]))
    groups = []
    for u in order:
        if groups and (not abs(keys[u] - keys[groups[-1][0]]) > EPS if bucketed else keys[u] == keys[groups[-1][0]]):
            groups[-1].append(u)
        else:
            groups.append([u])
    return order, groups


# ---- peer selection --------------------------------------------------------------


def peers_of(u, group, side, use_flag, other_texts_take_all):
    """The peers of unit u by the two-pass rule (None: nothing computed)."""
    if use_flag == "same":
        own = "buy" if side[u] == "buy" else "sell"
        return [c for c in group if side[c] == own and c != u]
    if use_flag == "diff":
        other = "sell" if side[u] == "buy" else "buy"
        return [c for c in group if side[c] == other]
    if other_texts_take_all(use_flag):
        return [c for c in group if c != u]
    return None


def side_list_peers(u, group, side, use_flag, min_count):
    """The running-sum rule: the chosen side list must exceed min_count."""
    if use_flag not in ("same", "diff"):
        return None
    want = ("buy" if side[u] == "buy" else "sell") if use_flag == "same" else ("sell" if side[u] == "buy" else "buy")
    chosen = [c for c in group if side[c] == want]
    if len(chosen) <= min_count:
        return None
    return [c for c in chosen if c != u]


# ---- price statistics ------------------------------------------------------------


def level_stats(prices_nearest, n, min_count, running):
    means, stds = [math.nan] * 10, [math.nan] * 10
    for j, p in enumerate(PERCENT_LEVELS):
        k = k_of(p, n)
        if k < min_count:
            continue
        xs = np.asarray(prices_nearest[:k], dtype=np.float64)
        if k == 0:
            means[j] = math.nan
            stds[j] = 0.0 if running else math.nan
            continue
        means[j] = float(np.mean(xs))
        stds[j] = float(np.std(xs, ddof=0))
    return means, stds


def price_statistics(times, prices, side, groups, min_count, use_flag, method, other_texts_take_all, rows):
    means = np.full((rows, 10), np.nan)
    stds = np.full((rows, 10), np.nan)
    for g in groups:
        if len(g) < min_count:
            continue
        for u in g:
            if method == "running":
                peers = side_list_peers(u, g, side, use_flag, min_count)
            else:
                peers = peers_of(u, g, side, use_flag, other_texts_take_all)
            if peers is None or len(peers) < min_count:
                continue
            nearest = sorted(peers, key=lambda c: abs(times[u] - times[c]))
            m, s = level_stats([prices[c] for c in nearest], len(peers), min_count, method == "running")
            means[u], stds[u] = m, s
    return means, stds


def ref_trade_price_statistics(volume, exchtime, price, flag, min_count=10, use_flag="same", variant="base",
                               num_buckets=None):
    """variant: base, optimized, v3, bucketed, bucketed_v3."""
    n = len(volume)
    multiply = variant in ("v3", "bucketed_v3")
    times = [float(t) * 1e-9 if multiply else float(t) / 1e9 for t in exchtime]
    side = [side_of_flag(f) for f in flag]
    method = "running" if variant in ("v3", "bucketed_v3") else "two_pass"
    takes_all = {"base": lambda s: True, "bucketed": lambda s: True,
                 "optimized": lambda s: s == "ignore"}.get(variant, lambda s: False)
    if variant in ("bucketed", "bucketed_v3"):
        keys = buckets([float(v) for v in volume], num_buckets)
        _, groups = sorted_groups(keys, times, True)
    else:
        groups = input_runs(list(volume))
    return price_statistics(times, list(price), side, groups, min_count, use_flag, method, takes_all, n)


def ref_order_price_statistics(volume, exchtime, price, ask, bid, min_count=10, use_flag="same",
                               num_buckets=None):
    """Rows per sorted order (exact runs, running sums) or, with num_buckets,
    the bucketed two-pass statistics; returns (means, stds, sides, numbers,
    order) with rows in sorted order."""
    times = [float(t) / 1e9 for t in exchtime]
    orders = orders_both_sides(volume, times, price, ask, bid)
    numbers = list(orders)
    totals = [orders[o][0] for o in numbers]
    last = [orders[o][3] for o in numbers]
    bucketed = num_buckets is not None
    keys = buckets(totals, num_buckets) if bucketed else totals
    order, groups = sorted_groups(keys, last, bucketed)
    pos = {u: s for s, u in enumerate(order)}
    side = [orders[numbers[u]][2] for u in order]
    t_sorted = [last[u] for u in order]
    p_sorted = [orders[numbers[u]][1] for u in order]
    groups = [[pos[u] for u in g] for g in groups]
    method = "two_pass" if bucketed else "running"
    means, stds = price_statistics(t_sorted, p_sorted, side, groups, min_count, use_flag, method,
                                   lambda s: True, len(order))
    return means, stds, side, [numbers[u] for u in order]


# ---- indicators ------------------------------------------------------------------


def indicator_row(gaps, peer_prices, own, gap_levels):
    """The 22 indicator values from ascending gaps and the peer prices."""
    n = len(gaps)
    row = [gaps[0]]
    for g in gap_levels:
        k = k_of(g, n)
        row.append(sum(gaps[:k]) / k)
    row.append(sum(gaps) / n)
    lowest = sorted(peer_prices)
    for q in PRICE_LEVELS:
        y = n if q == 1.0 else k_of(q, n)
        s = lowest[:y]
        equal = [i for i, x in enumerate(s) if x == own]
        r = equal[-1] if equal else sum(1 for x in s if x < own)
        row.append(r / y)
    return row


def indicator_rows(times, prices, side, groups, min_count, use_flag, rows):
    out = np.full((rows, 22), np.nan)
    for g in groups:
        if len(g) < min_count:
            continue
        for u in g:
            peers = peers_of(u, g, side, use_flag, lambda s: True)
            if len(peers) < min_count or not peers:
                continue
            gaps = sorted(abs(times[u] - times[c]) for c in peers)
            out[u] = indicator_row(gaps, [prices[c] for c in peers], prices[u], GAP_LEVELS)
    return out


def ref_trade_indicators(volume, exchtime, price, flag, min_count=100, use_flag="ignore"):
    times = [float(t) / 1e9 for t in exchtime]
    side = [side_of_flag(f) for f in flag]
    return indicator_rows(times, list(price), side, input_runs(list(volume)), min_count, use_flag, len(volume))


def _order_rows(orders, keys, indicators, columns_of_trade, n, seconds=lambda t: t):
    """Per-trade 27-column rows from per-order indicator rows."""
    out = np.full((n, 27), np.nan)
    for i in range(n):
        for key, number, mark in columns_of_trade(i):
            o = orders[key]
            out[i, :22] = indicators[keys.index(key)]
            out[i, 22:] = [number, mark, o[0], seconds(o[3]), o[1]]
    return out


def ref_order_indicators(volume, exchtime, price, flag, ask, bid, min_count=100, use_flag="ignore",
                         both_sides=True, num_buckets=None):
    n = len(volume)
    times = [float(t) / 1e9 for t in exchtime]
    if both_sides:
        orders = orders_both_sides(volume, times, price, ask, bid)
    else:
        orders = orders_active_side(volume, times, price, flag, ask, bid)
    keys = list(orders)
    totals = [orders[o][0] for o in keys]
    last = [orders[o][3] for o in keys]
    bucketed = num_buckets is not None
    _, groups = sorted_groups(buckets(totals, num_buckets) if bucketed else totals, last, bucketed)
    side = [orders[o][2] for o in keys]
    vwap = [orders[o][1] for o in keys]
    indicators = indicator_rows(last, vwap, side, groups, min_count, use_flag, len(keys))

    def columns_of_trade(i):
        if both_sides:
            if ask[i]:
                yield int(ask[i]), int(ask[i]), 0.0
            if bid[i]:
                yield int(bid[i]), int(bid[i]), 1.0
        else:
            number = int(bid[i]) if flag[i] == BUY else int(ask[i])
            if number:
                yield (number, int(flag[i])), number, 1.0 if flag[i] == BUY else 0.0

    return _order_rows(orders, keys, indicators, columns_of_trade, n)


def ref_order_indicators_v3(volume, exchtime, price, ask, bid, min_count=100, use_flag="ignore"):
    """The v3 walk: alternating steps in member order, at most 50 peers."""
    n = len(volume)
    times = [int(t) for t in exchtime]
    orders = orders_both_sides(volume, times, price, ask, bid)
    keys = list(orders)
    totals = [orders[o][0] for o in keys]
    last = [orders[o][3] for o in keys]
    _, groups = sorted_groups(totals, last, False)
    indicators = np.full((len(keys), 22), np.nan)
    for g in groups:
        if len(g) < max(min_count, 1):
            continue
        side = [orders[keys[u]][2] for u in g]
        t = [last[u] for u in g]
        for i in range(len(g)):
            if use_flag == "same":
                members = [j for j in range(len(g)) if side[j] == side[i]]
            elif use_flag == "diff":
                members = [j for j in range(len(g)) if side[j] != side[i]]
            else:
                members = list(range(len(g)))
            if len(members) < 2:
                continue
            p = max(j for j in range(len(g)) if t[j] == t[i])
            pairs, back, fwd = [], p - 1, p

            def visit(j):
                if j in members and j != i:
                    pairs.append((abs(t[i] - t[j]), orders[keys[g[j]]][1]))

            while True:
                if back < 0 and fwd >= len(g):
                    break
                if back >= 0:
                    visit(back)
                    back -= 1
                if fwd < len(g):
                    if len(pairs) == 50:
                        break
                    visit(fwd)
                    fwd += 1
                if len(pairs) == 50:
                    break
            pairs.sort()
            gaps = [d / 1e9 for d, _ in pairs]
            indicators[g[i]] = indicator_row(gaps, [x for _, x in pairs], orders[keys[g[i]]][1], GAP_LEVELS_V3)

    def columns_of_trade(i):
        if ask[i]:
            yield int(ask[i]), int(ask[i]), 0.0
        if bid[i]:
            yield int(bid[i]), int(bid[i]), 1.0

    return _order_rows(orders, keys, indicators, columns_of_trade, n, seconds=lambda t: t / 1e9)


def check_argument_errors(fn, make):
    """The errors every peer-statistics function shares: `make(n)` gives
    valid arguments for n trades (price third, exchtime second)."""
    with pytest.raises(ValueError, match="输入数组不能为空"):
        fn(*make(0))
    args = make(3)

    def with_arg(i, value):
        changed = list(args)
        changed[i] = value
        return changed

    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(*with_arg(2, np.ones(6)[::2]))
    with pytest.raises(OverflowError):
        fn(*args, min_count=-1)
    with pytest.raises(TypeError, match="argument 'min_count'"):
        fn(*args, min_count=None)
    with pytest.raises(TypeError, match="argument 'use_flag'"):
        fn(*args, use_flag=None)
    # A NUL would end the option word early in native code.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        fn(*args, use_flag="same\0x")
    with pytest.raises(TypeError, match="argument 'exchtime'"):
        fn(*with_arg(1, np.arange(3, dtype=np.int32)))
    with pytest.raises(ValueError, match="price"):
        fn(*with_arg(2, np.ones(2)))

"""Cross-day order pairing against a vectorised pandas/numpy peer on two days of
100,000 trades (about 40,000 orders each), single-threaded.

The peer computes 10 of the 43 metrics (groupby aggregation, merge_asof on
order numbers with a tolerance, cumulative sums for the buy ratio and the
interval coefficient of variation, np.fmax.reduceat windows for the price
radiation and the first impact, searchsorted for the second impact); it
leaves out the shadow lists, the order trends and the per-order market
measures. Goals: calculate_order_pair_metrics_more_v2_faster no slower than
the peer; calculate_order_pair_metrics (33 columns) at least 3x faster.

    KORVANTA_BUILD_DIR=build/py python bench/pairing/bench_order_pair_metrics.py
"""

import math
import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
import korvanta  # noqa: E402

TRADES, ORDERS, SESSION = 100_000, 40_000, 14_400.0
TOLERANCE = 0.001


def make_day(seed, first_order):
    """Orders numbered in arrival order; each trade meets two recent orders."""
    rng = np.random.default_rng(seed)
    arrivals = np.sort(rng.uniform(0, SESSION, ORDERS))
    times = np.sort(np.floor(rng.uniform(0, SESSION, TRADES)))
    newest = np.clip(np.searchsorted(arrivals, times, side="right") - 1, 0, ORDERS - 1)
    bid = np.clip(newest - rng.geometric(0.08, TRADES) + 1, 0, None)
    ask = np.clip(newest - rng.geometric(0.08, TRADES) + 1, 0, None)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.002, TRADES)), 2)
    volumes = rng.integers(1, 50, TRADES) * 100.0
    flags = rng.choice([66.0, 83.0], TRADES)
    return np.column_stack([times, prices, volumes, prices * volumes, flags,
                            bid + first_order, ask + first_order]).astype(np.float64)


# ---- the pandas way -------------------------------------------------------------


def orders_of(day):
    df = pd.DataFrame(day[:, :7], columns=["time", "price", "volume", "turnover", "flag", "bid", "ask"])
    both = pd.concat([
        df.assign(order=df.bid, counterparty=df.ask),
        df.assign(order=df.ask, counterparty=df.bid),
    ])
    both["buy_amount"] = np.where(both.flag == 66, both.volume * both.price, 0.0)
    both["sell_amount"] = np.where(both.flag == 83, both.volume * both.price, 0.0)
    g = both.groupby("order")
    o = g.agg(turnover=("turnover", "sum"), volume=("volume", "sum"), first=("time", "min"),
              last=("time", "max"), count=("time", "size"), counterparty=("counterparty", "mean"),
              buy_amount=("buy_amount", "sum"), sell_amount=("sell_amount", "sum")).reset_index()
    o["vwap"] = o.turnover / o.volume
    o["is_buy"] = o.buy_amount >= o.sell_amount
    return df.sort_values("time", kind="stable").reset_index(drop=True), o


def window_max_min(values, starts, ends):
    """max and min of values[s:e] per window (empty windows give NaN)."""
    idx = np.column_stack([starts, np.maximum(ends, starts)]).ravel()
    safe = np.append(values, np.nan)
    mx = np.fmax.reduceat(safe, idx)[::2]
    mn = np.fmin.reduceat(safe, idx)[::2]
    empty = ends <= starts
    mx[empty] = np.nan
    mn[empty] = np.nan
    return mx, mn


def day_statistics(trades, orders):
    t, p, v = trades.time.to_numpy(), trades.price.to_numpy(), trades.volume.to_numpy()
    to = trades.turnover.to_numpy()
    buy_to = np.where(trades.flag.to_numpy() == 66, to, 0.0)
    cum_to, cum_buy = np.r_[0, np.cumsum(to)], np.r_[0, np.cumsum(buy_to)]
    first, last = orders["first"].to_numpy(), orders["last"].to_numpy()
    a0, a1 = np.searchsorted(t, last, "right"), np.searchsorted(t, last + 10, "right")
    b0, b1 = np.searchsorted(t, first - 10, "left"), np.searchsorted(t, first, "left")
    out = pd.DataFrame({"order": orders.order})
    tot = cum_to[b1] - cum_to[b0]
    out["buy_ratio"] = np.where(tot > 0, (cum_buy[b1] - cum_buy[b0]) / np.where(tot > 0, tot, 1), 0.5)
    mx, mn = window_max_min(p, a0, a1)
    out["radiation"] = np.nan_to_num((mx - mn) / (p.max() - p.min()))
    vw = orders.vwap.to_numpy()
    out["impact1"] = np.nan_to_num(np.fmax(np.abs(mx - vw), np.abs(mn - vw)) / vw)
    nearest = np.clip(np.searchsorted(t, last + 10), 0, len(t) - 1)
    out["impact2"] = np.where(a0 < len(t), (p[nearest] - vw) / vw, 0.0)
    tr0 = np.maximum(b1 - 100, 0)
    iv = np.diff(t)
    civ, civ2 = np.r_[0, np.cumsum(iv)], np.r_[0, np.cumsum(iv * iv)]
    n_iv = np.maximum(b1 - tr0 - 1, 1)
    mean = (civ[np.maximum(b1 - 1, 0)] - civ[tr0]) / n_iv
    var = (civ2[np.maximum(b1 - 1, 0)] - civ2[tr0]) / n_iv - mean * mean
    out["interval_cv"] = np.where((b1 - tr0 >= 3) & (mean >= 1e-9), np.sqrt(np.maximum(var, 0)) / np.where(mean > 0, mean, 1), 0.0)
    return out


# The ten metrics of the peer: everything that has a vectorised form (the
# shadow lists, order trends and the three per-order market measures have none).
METRICS = ["turnover", "price_ratio", "avg_amount", "duration", "counterparty", "buy_ratio", "radiation",
           "impact1", "impact2", "interval_cv"]


def pandas_pairing(today, yesterday, tol):
    t_trades, t_orders = orders_of(today)
    y_trades, y_orders = orders_of(yesterday)
    tolerance = int(tol * t_orders.order.median())
    pairs = pd.merge_asof(t_orders.sort_values("order"), y_orders.sort_values("order").rename(
        columns=lambda c: c if c == "order" else "y_" + c).assign(y_order=lambda d: d.order),
        on="order", direction="nearest", tolerance=tolerance).dropna(subset=["y_order"])
    t_stats = day_statistics(t_trades, t_orders[t_orders.order.isin(pairs.order)])
    y_stats = day_statistics(y_trades, y_orders[y_orders.order.isin(pairs.y_order)])
    table = pairs.merge(t_stats, on="order").merge(y_stats.rename(columns=lambda c: "y_" + c), on="y_order")
    t_mean, y_mean = t_trades.price.mean(), y_trades.price.mean()
    table["price_ratio"], table["y_price_ratio"] = table.vwap / t_mean, table.y_vwap / y_mean
    table["avg_amount"], table["y_avg_amount"] = table.turnover / table["count"], table.y_turnover / table.y_count
    table["duration"] = table["last"] - table["first"]
    table["y_duration"] = table.y_last - table.y_first
    for c in METRICS:
        table[c + "_diff"] = table["y_" + c] - table[c]
        table["abs_" + c + "_diff"] = table[c + "_diff"].abs()
    return table


def best_of(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    os.environ.setdefault("KORVANTA_NUM_THREADS", "1")
    today, yesterday = make_day(1, 10_000_000), make_day(2, 10_000_000 - 3_000)
    runs = [
        ("calculate_order_pair_metrics_more_v2_faster", korvanta.calculate_order_pair_metrics_more_v2_faster),
        ("calculate_order_pair_metrics_more_v2", korvanta.calculate_order_pair_metrics_more_v2),
        ("calculate_order_pair_metrics_more", korvanta.calculate_order_pair_metrics_more),
        ("calculate_order_pair_metrics", korvanta.calculate_order_pair_metrics),
    ]
    seconds = {}
    for name, fn in runs:
        seconds[name], (arr, _) = best_of(lambda: fn(today, yesterday, TOLERANCE), 5)
    pandas, table = best_of(lambda: pandas_pairing(today, yesterday, TOLERANCE), 3)
    orders = len(np.unique(today[:, 5:7]))
    print("load average at the end: " + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    print(f"{TRADES} trades and {orders} orders a day, {len(arr)} pairs (pandas: {len(table)}), best of 5 / 3")
    for name, _ in runs:
        print(f"{name:45} {seconds[name] * 1e3:9.1f} ms")
    print(f"{'pandas peer (10 metrics)':45} {pandas * 1e3:9.1f} ms")
    faster = pandas / seconds["calculate_order_pair_metrics_more_v2_faster"]
    short = pandas / seconds["calculate_order_pair_metrics"]
    print(f"ratio peer / more_v2_faster: {faster:.2f}x (goal: at least 1x)")
    print(f"ratio peer / 33 columns:     {short:.2f}x (goal: at least 3x)")


if __name__ == "__main__":
    main()

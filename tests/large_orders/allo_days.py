"""Stock-days for the large resting-order tests and benchmark.

`generate_day` builds a drifting ten-level book with injected large resting
orders (persisting, decaying, or carried out of the ten levels by the drift
or a jump) and trades between the snapshots. `worked_example_day` is the
six-snapshot bid-event example with its eight trades.
"""
import numpy as np

ARRAY_NAMES = (
    ["trade_exchtime", "trade_price", "trade_volume", "trade_turnover", "trade_flag", "snap_exchtime"]
    + [f"{col}{k}" for col in ("bid_prc", "bid_vol", "ask_prc", "ask_vol") for k in range(1, 11)]
)
DTYPES = {"trade_exchtime": np.int64, "trade_flag": np.int32, "snap_exchtime": np.int64}
DAY0 = 1_700_000_000 * 10 ** 9
SECOND = 10 ** 9


def empty_day():
    return {name: np.zeros(0, dtype=DTYPES.get(name, np.float64)) for name in ARRAY_NAMES}


def arrays_from(trades, snapshot_times, bids, asks):
    """trades: (time, price, volume, turnover, flag) rows; bids/asks: [snapshot][level] -> (price, volume)."""
    day = {}
    t = list(zip(*trades)) if trades else [[], [], [], [], []]
    for name, col in zip(ARRAY_NAMES[:5], t):
        day[name] = np.array(col, dtype=DTYPES.get(name, np.float64))
    day["snap_exchtime"] = np.array(snapshot_times, dtype=np.int64)
    for side, book in (("bid", bids), ("ask", asks)):
        for k in range(10):
            day[f"{side}_prc{k + 1}"] = np.array([s[k][0] for s in book], dtype=np.float64)
            day[f"{side}_vol{k + 1}"] = np.array([s[k][1] for s in book], dtype=np.float64)
    return day


def positional(day):
    return [day[name] for name in ARRAY_NAMES]


def generate_day(seed, n_snaps=300, n_trades=1500, start_ns=DAY0, orders=14, step_ns=3 * SECOND,
                 repeat_fraction=0.0, zero_volume_fraction=0.0):
    """A day with whole-number volumes and one price per level; its stamps are
    distinct and increasing unless a fraction of snapshots and trades repeats
    the stamp before it. A fraction of trades can be given zero volume."""
    rng = np.random.default_rng(seed)
    times = start_ns + np.arange(n_snaps, dtype=np.int64) * step_ns + rng.integers(0, SECOND // 2, n_snaps)
    for i in np.nonzero(rng.random(n_snaps) < repeat_fraction)[0]:
        if i > 0:
            times[i] = times[i - 1]
    moves = rng.choice([-1, 0, 1], size=n_snaps, p=[0.12, 0.76, 0.12])
    jumps = rng.random(n_snaps) < 0.02
    moves = np.where(jumps, rng.choice([-5, 5], size=n_snaps), moves)
    moves[0] = 0
    best_bid = 1000 + np.cumsum(moves)  # in ticks of 0.01
    spread = np.where(rng.random(n_snaps) < 0.8, 1, 2)
    best_ask = best_bid + spread
    volumes = rng.integers(1, 40, size=(n_snaps, 2, 10)).astype(np.float64) * 100

    for _ in range(orders):
        bid = bool(rng.integers(0, 2))
        start = int(rng.integers(0, n_snaps - 10))
        length = int(rng.integers(8, 140))
        offset = int(rng.integers(0, 6))
        tick = best_bid[start] - offset if bid else best_ask[start] + offset
        size = float(rng.integers(12, 100) * 1000)
        kind = rng.choice(["persist", "decay", "cancel"])
        for i in range(start, min(start + length, n_snaps)):
            part = i - start
            if kind == "cancel" and part > length // 2:
                break
            v = size * (0.3 if kind == "decay" and part > length // 2 else 1.0)
            level = best_bid[i] - tick if bid else tick - best_ask[i]
            if 0 <= level < 10:
                volumes[i, 0 if bid else 1, level] += v

    bids = [[((best_bid[i] - k) / 100.0, volumes[i, 0, k]) for k in range(10)] for i in range(n_snaps)]
    asks = [[((best_ask[i] + k) / 100.0, volumes[i, 1, k]) for k in range(10)] for i in range(n_snaps)]

    span = int(times[-1] - times[0]) + 400 * SECOND
    stamps = np.unique(times[0] - 200 * SECOND + rng.integers(0, span, n_trades * 2))
    stamps = np.sort(rng.choice(stamps, size=min(n_trades, len(stamps)), replace=False))
    for i in np.nonzero(rng.random(len(stamps)) < repeat_fraction)[0]:
        if i > 0:
            stamps[i] = stamps[i - 1]
    trades = []
    for t in stamps.tolist():
        i = max(int(np.searchsorted(times, t, side="right")) - 1, 0)
        flag = int(rng.choice([66, 83, 32], p=[0.45, 0.45, 0.1]))
        if flag == 66:
            tick = best_ask[i] + int(rng.random() < 0.1)
        elif flag == 83:
            tick = best_bid[i] - int(rng.random() < 0.1)
        else:
            tick = best_bid[i]
        price = tick / 100.0
        volume = 0.0 if rng.random() < zero_volume_fraction else float(rng.integers(1, 30) * 100)
        trades.append((t, price, volume, price * volume, flag))
    return arrays_from(trades, times.tolist(), bids, asks)


def worked_example_day(drop_best_at_12s=False):
    """Six snapshots 3 s apart: 9.99 holds a large bid at level 2 from 6 s to 12 s."""
    times = [s * SECOND for s in (0, 3, 6, 9, 12, 15)]
    best_vol = [20000, 20000, 20000, 10000, 6000, 6000]
    second_vol = [8000, 9000, 50000, 30000, 50000, 40000]
    ask_best = [10.03, 10.03, 10.03, 10.02, 10.01, 10.05]
    bids, asks = [], []
    for i in range(6):
        levels = [(10.00, best_vol[i]), (9.99, second_vol[i])] + [(round(9.98 - 0.01 * j, 2), 10000) for j in range(8)]
        if drop_best_at_12s and i == 4:
            levels = levels[1:] + [(9.90, 10000)]
        bids.append(levels)
        asks.append([(round(ask_best[i] + 0.01 * j, 2), 10000) for j in range(10)])
    trades = [(1, 10.00, 83, 100, 1000), (2, 10.03, 66, 200, 2006), (4, 10.00, 66, 100, 1000),
              (7, 10.00, 83, 300, 3000), (8, 10.02, 66, 500, 5010), (10, 9.99, 83, 1000, 9990),
              (11, 10.01, 66, 200, 2002), (13, 10.01, 66, 100, 1001)]
    rows = [(s * SECOND, p, float(v), float(tv), f) for s, p, f, v, tv in trades]
    return arrays_from(rows, times, bids, asks)

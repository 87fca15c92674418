"""Seeded trade days with level-1 snapshots and agent trades, for the
validation-factor tests and their benchmark.

Stamps are nanoseconds and tie often; the first snapshot comes after the
first trades; agents hold 1 to 40 trades (or `agent_trades`), ascending
positions, and some directions carry a code that is neither buy nor sell.
"""
import numpy as np

NS_BASE = 1_700_000_000_000_000_000
SECOND = 1_000_000_000


def validation_day(seed, n_trades=200, n_agents=3, agent_trades=None, n_snapshots=None):
    rng = np.random.default_rng(seed)
    steps = rng.choice([0, 0, 1_000_000, 50_000_000, 200_000_000, 500_000_000, SECOND, 2 * SECOND, 5 * SECOND],
                       size=n_trades)
    steps[0] = 0
    ts = (NS_BASE + np.cumsum(steps)).astype(np.int64)
    prices = 10.0 + np.cumsum(rng.integers(-2, 3, size=n_trades)) / 8.0
    prices = np.where(prices > 1.0, prices, 2.0 - prices).astype(np.float64)  # long days stay above 1
    volumes = (rng.integers(1, 20, size=n_trades) * 100.0).astype(np.float64)
    flags = rng.choice([66, 66, 83, 83, 32], size=n_trades).astype(np.int32)
    bid_ids = rng.integers(1, 10**6, size=n_trades).astype(np.int64)
    ask_ids = rng.integers(1, 10**6, size=n_trades).astype(np.int64)

    n_ob = n_snapshots if n_snapshots is not None else max(n_trades // 3, 2)
    span = int(ts[-1] - ts[0])
    ob_ts = np.sort(ts[0] + span // 20 + rng.integers(0, max(span, 1), size=n_ob)).astype(np.int64)
    if n_ob > 3:
        ob_ts[2] = ob_ts[1]  # a tied snapshot stamp
        ob_ts[3] = ts[min(n_trades - 1, n_trades // 2)]  # a snapshot stamped at a trade
        ob_ts.sort()
    mid = np.interp(ob_ts, ts, prices) if n_ob else np.zeros(0)
    spread = rng.integers(1, 4, size=n_ob) / 8.0
    bid_prc = (mid - spread / 2).astype(np.float64)
    ask_prc = (mid + spread / 2).astype(np.float64)
    bid_vol = (rng.integers(0, 50, size=n_ob) * 100.0).astype(np.float64)
    ask_vol = (rng.integers(0, 50, size=n_ob) * 100.0).astype(np.float64)
    if n_ob > 1:
        bid_vol[0] = ask_vol[0] = 0.0  # an empty book side sum

    indices, directions, agent_volumes = [], [], []
    for a in range(n_agents):
        m = agent_trades[a] if agent_trades is not None else int(rng.integers(1, 41))
        m = min(m, n_trades)
        idx = np.sort(rng.choice(n_trades, size=m, replace=False)).astype(np.int64)
        d = rng.choice([66, 66, 83, 83, 66, 83, 32], size=m).astype(np.int32)
        indices.append(idx)
        directions.append(d)
        agent_volumes.append((rng.integers(1, 10, size=m) * 100.0).astype(np.float64))
    return dict(
        market_timestamps=ts, market_prices=prices, market_volumes=volumes, market_flags=flags,
        ob_timestamps=ob_ts, ob_bid_prc1=bid_prc, ob_ask_prc1=ask_prc, ob_bid_vol1=bid_vol, ob_ask_vol1=ask_vol,
        bid_order_ids=bid_ids, ask_order_ids=ask_ids,
        per_agent_market_indices=indices, per_agent_directions=directions, per_agent_volumes=agent_volumes,
    )


def follower_day():
    """Agent 0 buys once a minute, agent 1 buys 2 s after each of its trades."""
    n_minutes = 30
    ts = []
    for k in range(n_minutes):
        base = NS_BASE + k * 60 * SECOND
        ts += [base, base + SECOND, base + 2 * SECOND, base + 3 * SECOND]
    ts = np.array(ts, dtype=np.int64)
    n = len(ts)
    prices = 10.0 + (np.arange(n) % 5) / 8.0
    lead = np.arange(0, n, 4, dtype=np.int64)
    return dict(
        market_timestamps=ts, market_prices=prices, market_volumes=np.full(n, 100.0),
        market_flags=np.full(n, 66, dtype=np.int32), ob_timestamps=ts.copy(), ob_bid_prc1=prices - 0.01,
        ob_ask_prc1=prices + 0.01, ob_bid_vol1=np.full(n, 100.0), ob_ask_vol1=np.full(n, 100.0),
        bid_order_ids=np.arange(n, dtype=np.int64), ask_order_ids=np.arange(n, dtype=np.int64),
        per_agent_market_indices=[lead, lead + 2],
        per_agent_directions=[np.full(len(lead), 66, dtype=np.int32)] * 2,
        per_agent_volumes=[np.full(len(lead), 100.0)] * 2,
    )

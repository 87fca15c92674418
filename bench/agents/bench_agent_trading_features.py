"""Trading features of a target agent among the eight benchmark agents on a
20,000-trade day: the native multi-agent features against the plain-Python
reference of the tests."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "agents"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "common"))

import korvanta  # noqa: E402
from timing import best_of  # noqa: E402
import feature_reference as ref  # noqa: E402
from bench_agent_simulator import native as simulate  # noqa: E402
from trade_days import trade_day  # noqa: E402

TARGET = 0
WINDOW_MS, GRID_MS, PARAM_WINDOW_MS = 10_000, 1_000, 2_000


def market(n):
    stamps, prices, volumes, flags = trade_day(2024, n)
    rng = np.random.default_rng(7)
    bid = rng.integers(0, 10**6, size=n).astype(np.int64)
    ask = rng.integers(0, 10**6, size=n).astype(np.int64)
    return [stamps, prices, volumes, prices * volumes, flags, bid, ask]


def native(m, agents):
    return korvanta.compute_agent_trading_features_multi(
        *m, [a["market_indices"] for a in agents], [a["directions"] for a in agents],
        [a["volumes"] for a in agents], TARGET, window_ms=WINDOW_MS, grid_ms=GRID_MS,
        param_window_ms=PARAM_WINDOW_MS)


def python(m, agents):
    tape = ref.Tape(*m)
    trades = [ref.agent_trades(tape, a["market_indices"], a["directions"], a["volumes"]) for a in agents]
    others = [t for k, t in enumerate(trades) if k != TARGET]
    base = ref.base_rows(tape, trades[TARGET], WINDOW_MS * 1_000_000, others)
    events = ref.event_rows(tape, trades[TARGET], base)
    grid = ref.grid_rows(trades[TARGET], events, GRID_MS * 1_000_000)
    axis = ref.param_axis_rows(trades[TARGET], TARGET, trades, PARAM_WINDOW_MS * 1_000_000)
    return events, grid, axis


def main():
    m = market(20_000)
    agents = simulate(m[:3] + [m[4]])
    n_target = len(agents[TARGET]["market_indices"])
    t_native, _ = best_of(lambda: native(m, agents), 5)
    got = native(m, agents)
    events, grid, axis = python(m, agents)
    assert got[0].shape == (len(events), 32) and got[2].shape == (len(grid), 11) and got[4].shape == (len(axis), 13)
    t_python, _ = best_of(lambda: python(m, agents), 1)
    print(f"agents: {len(agents)}, target trades: {n_target}, all trades: "
          f"{sum(len(a['market_indices']) for a in agents)}")
    print(f"compute_agent_trading_features_multi : {t_native * 1e3:.2f} ms")
    print(f"python reference                     : {t_python * 1e3:.2f} ms")
    print(f"ratio: {t_python / t_native:.1f}x")


if __name__ == "__main__":
    main()

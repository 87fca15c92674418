"""Eight thematic agents (two per family) on a 20,000-trade day: the native
single-family simulators against a plain-Python replay with bisect windows."""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "agents"))

import korvanta  # noqa: E402
from agent_replay import replay  # noqa: E402
from trade_days import trade_day  # noqa: E402

AGENTS = [
    dict(family="follow_flow", name="ff1", short_ms=500, trend_ms=3000, cooldown_ms=1000, threshold=50000.0, factor=1.0),
    dict(family="follow_flow", name="ff2", short_ms=2000, trend_ms=10000, cooldown_ms=0, threshold=200000.0, factor=1.0),
    dict(family="bottom_fishing", name="bf1", short_ms=500, trend_ms=3000, cooldown_ms=1000, threshold=0.0, factor=1.0),
    dict(family="bottom_fishing", name="bf2", short_ms=100, trend_ms=10000, cooldown_ms=0, threshold=0.0, factor=1.0),
    dict(family="acceleration_follow", name="af1", short_ms=500, trend_ms=3000, cooldown_ms=1000, threshold=50000.0, factor=1.5),
    dict(family="acceleration_follow", name="af2", short_ms=2000, trend_ms=10000, cooldown_ms=0, threshold=0.0, factor=2.0),
    dict(family="exhaustion_reversal", name="er1", short_ms=500, trend_ms=3000, cooldown_ms=1000, threshold=50000.0, factor=0.5),
    dict(family="exhaustion_reversal", name="er2", short_ms=2000, trend_ms=10000, cooldown_ms=0, threshold=0.0, factor=0.3),
]


def native(day):
    out = []
    for family, function in [("follow_flow", korvanta.simulate_follow_flow_agents_py),
                             ("bottom_fishing", korvanta.simulate_bottom_fishing_agents_py),
                             ("acceleration_follow", korvanta.simulate_acceleration_follow_agents_py),
                             ("exhaustion_reversal", korvanta.simulate_exhaustion_reversal_agents_py)]:
        agents = [a for a in AGENTS if a["family"] == family]
        kwargs = dict(agent_names=[a["name"] for a in agents], short_window_ms_list=[a["short_ms"] for a in agents],
                      trend_window_ms_list=[a["trend_ms"] for a in agents],
                      cooldown_ms_list=[a["cooldown_ms"] for a in agents])
        if family != "bottom_fishing":
            kwargs["amount_thresholds"] = [a["threshold"] for a in agents]
        if family == "acceleration_follow":
            kwargs["acceleration_factors"] = [a["factor"] for a in agents]
        if family == "exhaustion_reversal":
            kwargs["decay_factors"] = [a["factor"] for a in agents]
        out += function(*day, **kwargs)
    return out


def best_of(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    day = trade_day(2024, 20_000)
    t_native = best_of(lambda: native(day), 5)
    t_python = best_of(lambda: replay(*day, AGENTS), 1)
    print(f"native (four single-family calls, 8 agents): {t_native * 1e3:.2f} ms")
    print(f"python replay (bisect windows):              {t_python * 1e3:.2f} ms")
    print(f"ratio: {t_python / t_native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

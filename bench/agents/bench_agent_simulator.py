"""Eight thematic agents (two per family) on a 20,000-trade day: the native
mixed batch against a plain-Python replay with bisect windows."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "agents"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "common"))

import korvanta  # noqa: E402
from timing import best_of  # noqa: E402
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
    return korvanta.simulate_thematic_agents_py(
        *day, agent_names=[a["name"] for a in AGENTS], agent_types=[a["family"] for a in AGENTS],
        short_window_ms_list=[a["short_ms"] for a in AGENTS], trend_window_ms_list=[a["trend_ms"] for a in AGENTS],
        amount_thresholds=[a["threshold"] for a in AGENTS],
        acceleration_factors=[a["factor"] if a["family"] == "acceleration_follow" else 1.0 for a in AGENTS],
        decay_factors=[a["factor"] if a["family"] == "exhaustion_reversal" else 1.0 for a in AGENTS],
        cooldown_ms_list=[a["cooldown_ms"] for a in AGENTS])


def main():
    day = trade_day(2024, 20_000)
    t_native, _ = best_of(lambda: native(day), 5)
    assert [r["n_trades"] for r in native(day)] == [r["n_trades"] for r in replay(*day, AGENTS)]
    t_python, _ = best_of(lambda: replay(*day, AGENTS), 1)
    print(f"simulate_thematic_agents_py (8 agents)      : {t_native * 1e3:.2f} ms")
    print(f"python replay (bisect windows):              {t_python * 1e3:.2f} ms")
    print(f"ratio: {t_python / t_native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

"""The single-family thematic agent simulators against a plain-Python replay."""
import inspect
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
from agent_replay import replay, stamps_in_ns  # noqa: E402
from trade_days import MS_BASE, trade_day  # noqa: E402

FAMILIES = {
    "follow_flow": (korvanta.simulate_follow_flow_agents_py, ["threshold"], None),
    "bottom_fishing": (korvanta.simulate_bottom_fishing_agents_py, [], None),
    "acceleration_follow": (korvanta.simulate_acceleration_follow_agents_py, ["threshold", "factor"],
                            "acceleration_factors"),
    "exhaustion_reversal": (korvanta.simulate_exhaustion_reversal_agents_py, ["threshold", "factor"],
                            "decay_factors"),
}


def call(family, day, agents):
    function, extra, factor_name = FAMILIES[family]
    kwargs = dict(agent_names=[a["name"] for a in agents],
                  short_window_ms_list=[a["short_ms"] for a in agents],
                  trend_window_ms_list=[a["trend_ms"] for a in agents],
                  cooldown_ms_list=[a["cooldown_ms"] for a in agents])
    if "threshold" in extra:
        kwargs["amount_thresholds"] = [a["threshold"] for a in agents]
    if factor_name:
        kwargs[factor_name] = [a["factor"] for a in agents]
    return function(*day, **kwargs)


def agents_for(family, seed):
    rng = np.random.default_rng(seed)
    factor = {"acceleration_follow": [1.0, 1.5, 3.0], "exhaustion_reversal": [0.0, 0.4, 1.0]}.get(family, [1.0])
    agents = []
    for k in range(5):
        agents.append(dict(family=family, name=f"a{k}", short_ms=int(rng.choice([0, 1, 5, 50, 400])),
                           trend_ms=int(rng.choice([0, 2, 100, 3000])), cooldown_ms=int(rng.choice([0, 0, 3, 200])),
                           threshold=float(rng.choice([0.0, 500.0, 20000.0])), factor=float(rng.choice(factor))))
    return agents


def assert_same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert list(g) == ["name", "n_trades", "total_buy_volume", "total_sell_volume", "final_position",
                           "market_indices", "directions", "volumes", "prices"]
        for key in ("name", "n_trades", "total_buy_volume", "total_sell_volume", "final_position"):
            assert g[key] == e[key], key
        assert g["market_indices"].dtype == np.uint64 and g["directions"].dtype == np.int32
        for key in ("market_indices", "directions", "volumes", "prices"):
            assert g[key].tolist() == e[key], key


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("seed,unit", [(1, "ms"), (2, "ms"), (3, "ns"), (4, "ns")])
def test_matches_replay(family, seed, unit):
    day = trade_day(seed, 300, unit)
    agents = agents_for(family, seed)
    assert_same(call(family, day, agents), replay(*day, agents))


@pytest.mark.parametrize("family", list(FAMILIES))
def test_decreasing_stamps_give_well_formed_results(family):
    ts, px, vol, fl = trade_day(7, 200)
    day = (ts[::-1].copy(), px, vol, fl)
    agents = agents_for(family, 7)
    got = call(family, day, agents)
    assert_same(got, replay(*day, agents))
    for r in got:
        assert r["n_trades"] == len(r["market_indices"]) and all(r["market_indices"] < 200)


@pytest.mark.parametrize("stamps,expected_ns", [
    ([MS_BASE], [MS_BASE * 10**6]),
    ([1_700_000_000_000_000_000], [2**63 - 1]),                 # one trade: milliseconds, saturating
    ([5 * 10**18, 5 * 10**18], [5 * 10**18, 5 * 10**18]),       # no increasing pair: nanoseconds
    ([0, 1_000_000], [0, 1_000_000]),                           # step above 999,999: nanoseconds
    ([0, 999_999], [0, 999_999 * 10**6]),                       # milliseconds
    ([0, 1, 99_999_999_999], [0, 10**6, 99_999_999_999 * 10**6]),
    ([0, 1, 100_000_000_000], [0, 1, 100_000_000_000]),        # span above 100 s of nanoseconds
])
def test_unit_rule(stamps, expected_ns):
    assert stamps_in_ns(stamps) == expected_ns


def test_unit_rule_reads_only_the_first_20000_pairs():
    # The first 20,000 pairs step by a millisecond's worth of nanoseconds, so
    # the stamps stay nanoseconds although the 20,001st and later steps are 1
    # (steps rather than ties keep each window a trade or two, not the day).
    stamps = [k * 1_000_000 for k in range(20001)]
    stamps += [stamps[-1] + 1, stamps[-1] + 2, stamps[-1] + 3]
    assert stamps_in_ns(stamps) == stamps
    n = len(stamps)
    day = (np.array(stamps, np.int64), 10.0 + (np.arange(n) % 3) / 8.0, np.full(n, 100.0),
           np.where(np.arange(n) % 2 == 0, 66, 83).astype(np.int32))
    agents = [dict(family="follow_flow", name="f", short_ms=1, trend_ms=1, cooldown_ms=0, threshold=0.0, factor=1.0)]
    assert_same(call("follow_flow", day, agents), replay(*day, agents))


def base_kwargs(family):
    kwargs = dict(agent_names=["x"], short_window_ms_list=[1], trend_window_ms_list=[1], cooldown_ms_list=[0])
    if family != "bottom_fishing":
        kwargs["amount_thresholds"] = [0.0]
    factor_name = FAMILIES[family][2]
    if factor_name:
        kwargs[factor_name] = [1.0]
    return kwargs


DAY = trade_day(5, 20)
EMPTY = (np.zeros(0, np.int64), np.zeros(0), np.zeros(0), np.zeros(0, np.int32))


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("day,change,error,message", [
    (EMPTY, dict(agent_names=[]), ValueError, "市场数据为空"),
    ((DAY[0], DAY[1][:5], DAY[2], DAY[3]), {}, ValueError,
     "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长"),
    (DAY, "all_empty", ValueError, "agent_names 不能为空"),
    (DAY, dict(agent_names=["x", "y"]), ValueError, "所有配置参数列表的长度必须相同"),
    (DAY, dict(short_window_ms_list=[-1], cooldown_ms_list=[-1]), ValueError, "short_window_ms_list 不能为负数"),
    (DAY, dict(trend_window_ms_list=[-1], cooldown_ms_list=[-1]), ValueError, "trend_window_ms_list 不能为负数"),
    (DAY, dict(cooldown_ms_list=[-5]), ValueError, "cooldown_ms_list 不能为负数"),
    (DAY, dict(short_window_ms_list=[1.0]), TypeError, "short_window_ms_list"),
    (DAY, dict(short_window_ms_list=[2**63]), OverflowError, None),
    (DAY, dict(agent_names="x"), TypeError, "agent_names"),
    ((DAY[0].astype(np.int32), *DAY[1:]), {}, TypeError, "timestamps"),
    ((DAY[0], DAY[1], DAY[2], DAY[3].astype(np.int64)), {}, TypeError, "flags"),
    ((DAY[0].reshape(4, 5), *DAY[1:]), {}, TypeError, "timestamps"),
    ((DAY[0], np.repeat(DAY[1], 2)[::2], DAY[2], DAY[3]), {}, TypeError, "The given array is not contiguous"),
])
def test_checks_and_messages(family, day, change, error, message):
    kwargs = base_kwargs(family)
    if change == "all_empty":
        kwargs = {k: [] for k in kwargs}
    else:
        kwargs.update(change)
    with pytest.raises(error, match=message):
        FAMILIES[family][0](*day, **kwargs)


@pytest.mark.parametrize("family,change,message", [
    ("follow_flow", dict(amount_thresholds=[-0.5]), "amount_thresholds 不能为负数"),
    ("acceleration_follow", dict(amount_thresholds=[-0.5], acceleration_factors=[0.5]),
     "amount_thresholds 不能为负数"),
    ("acceleration_follow", dict(acceleration_factors=[0.999]), "acceleration_factors 的每个值都必须 >= 1$"),
    ("exhaustion_reversal", dict(decay_factors=[-0.1]), r"decay_factors 的每个值都必须在 \[0, 1\] 区间内"),
    ("exhaustion_reversal", dict(decay_factors=[1.5]), r"decay_factors 的每个值都必须在 \[0, 1\] 区间内"),
    ("exhaustion_reversal", dict(cooldown_ms_list=[-1], decay_factors=[2.0]), "cooldown_ms_list 不能为负数"),
])
def test_float_checks(family, change, message):
    kwargs = base_kwargs(family)
    kwargs.update(change)
    with pytest.raises(ValueError, match=message):
        FAMILIES[family][0](*DAY, **kwargs)


@pytest.mark.parametrize("family,change", [
    ("acceleration_follow", dict(acceleration_factors=[1.0])),
    ("acceleration_follow", dict(acceleration_factors=[float("nan")], amount_thresholds=[float("nan")])),
    ("exhaustion_reversal", dict(decay_factors=[0.0])),
    ("exhaustion_reversal", dict(decay_factors=[1.0])),
    ("exhaustion_reversal", dict(decay_factors=[float("nan")])),
    ("follow_flow", dict(amount_thresholds=[3])),
])
def test_accepted_boundaries(family, change):
    kwargs = base_kwargs(family)
    kwargs.update(change)
    assert len(FAMILIES[family][0](*DAY, **kwargs)) == 1


def test_huge_cooldown_saturates_and_never_trades():
    ts, px, vol, fl = trade_day(9, 100)
    got = korvanta.simulate_follow_flow_agents_py(ts, px, vol, fl, ["slow", "fast"], [400, 400], [100, 100],
                                                  [0.0, 0.0], [10**13, 0])
    assert got[0]["n_trades"] == 0 and got[0]["market_indices"].shape == (0,)
    assert got[0]["prices"].dtype == np.float64 and got[0]["final_position"] == 0
    assert got[1]["n_trades"] > 0


def test_zero_short_window_never_fires_for_two_window_families():
    day = trade_day(11, 200)
    for family in ("acceleration_follow", "exhaustion_reversal"):
        agents = [dict(family=family, name="z", short_ms=0, trend_ms=100, cooldown_ms=0, threshold=0.0, factor=1.0)]
        assert call(family, day, agents)[0]["n_trades"] == 0


def test_signature_and_doc():
    assert korvanta.simulate_bottom_fishing_agents_py.__doc__.endswith("Python可调用的抄底型Agent模拟函数")
    assert list(inspect.signature(korvanta.simulate_follow_flow_agents_py).parameters) == [
        "timestamps", "prices", "volumes", "flags", "agent_names", "short_window_ms_list",
        "trend_window_ms_list", "amount_thresholds", "cooldown_ms_list"]


def thematic(day, agents, types=None, **override):
    kwargs = dict(agent_names=[a["name"] for a in agents],
                  agent_types=types or [a["family"] for a in agents],
                  short_window_ms_list=[a["short_ms"] for a in agents],
                  trend_window_ms_list=[a["trend_ms"] for a in agents],
                  amount_thresholds=[a["threshold"] for a in agents],
                  acceleration_factors=[a["factor"] if a["family"] == "acceleration_follow" else 0.5 for a in agents],
                  decay_factors=[a["factor"] if a["family"] == "exhaustion_reversal" else -3.0 for a in agents],
                  cooldown_ms_list=[a["cooldown_ms"] for a in agents])
    kwargs.update(override)
    return korvanta.simulate_thematic_agents_py(*day, **kwargs)


@pytest.mark.parametrize("seed,unit", [(21, "ms"), (22, "ns")])
def test_thematic_batch_equals_single_family_runs(seed, unit):
    day = trade_day(seed, 300, unit)
    agents = [a for k, family in enumerate(FAMILIES) for a in agents_for(family, seed + k)[:3]]
    agents = agents[::2] + agents[1::2]  # families interleaved
    got = thematic(day, agents)
    assert_same(got, replay(*day, agents))
    by_name = {}
    for family in FAMILIES:
        mine = [dict(a, name=f"{family}{i}") for i, a in enumerate(agents) if a["family"] == family]
        for r in call(family, day, mine):
            by_name[r["name"]] = r
    singles = [by_name[f"{a['family']}{i}"] for i, a in enumerate(agents)]
    for g, s in zip(got, singles):
        assert g["n_trades"] == s["n_trades"] and g["market_indices"].tolist() == s["market_indices"].tolist()


@pytest.mark.parametrize("text,family", [
    (" follow ", "follow_flow"), ("FOLLOW_FLOW_AGENT", "follow_flow"), ("\u3000跟随\u3000", "follow_flow"),
    ("gensui", "follow_flow"), ("Bottom", "bottom_fishing"), ("抄底", "bottom_fishing"), ("chaodi", "bottom_fishing"),
    ("bottom_fishing_agent", "bottom_fishing"), ("accel_follow", "acceleration_follow"),
    ("加速跟随", "acceleration_follow"), ("\tJIASU_GENSUI\n", "acceleration_follow"),
    ("acceleration_follow_agent", "acceleration_follow"), ("exhaustion", "exhaustion_reversal"),
    ("衰竭抄底", "exhaustion_reversal"), ("衰竭反转", "exhaustion_reversal"),
    ("shuaijie_fanzhuan", "exhaustion_reversal"), ("Exhaustion_Reversal_Agent", "exhaustion_reversal"),
    ("follow-flow", None), ("followflow", None), ("", None), ("   ", None), ("跟 随", None),
])
def test_thematic_aliases(text, family):
    day = trade_day(31, 120)
    agent = dict(family=family or "follow_flow", name="a", short_ms=50, trend_ms=300, cooldown_ms=0,
                 threshold=0.0, factor=1.0 if family != "exhaustion_reversal" else 0.5)
    if family is None:
        with pytest.raises(ValueError) as info:
            thematic(day, [agent], types=[text])
        assert str(info.value) == (f"agent_types[0] 无效: {text}，可选: bottom_fishing/follow_flow/"
                                   "acceleration_follow/exhaustion_reversal（含中英文别名）")
    else:
        assert_same(thematic(day, [agent], types=[text]), replay(*day, [agent]))


A3 = [dict(family="follow_flow", name=n, short_ms=1, trend_ms=1, cooldown_ms=0, threshold=0.0, factor=1.0)
      for n in "abc"]


@pytest.mark.parametrize("types,override,message", [
    (["follow", "bottom", " nope "], {}, r"^agent_types\[2\] 无效:  nope ，"),
    (["follow", "accel_follow", "bottom"], dict(acceleration_factors=[1.0, 0.99, 1.0]),
     r"^acceleration_factors\[1\] 必须 >= 1\.0$"),
    (["exhaustion", "follow", "bottom"], dict(decay_factors=[float("nan"), 0.0, 0.0]),
     r"^decay_factors\[0\] 必须在 \[0, 1\] 区间内$"),
    (["follow", "bottom", "nope"], dict(amount_thresholds=[0.0, -1.0, 0.0]), "^amount_thresholds 不能为负数$"),
    (["follow", "bottom", "nope"], dict(cooldown_ms_list=[0, 0, -1]), "^cooldown_ms_list 不能为负数$"),
    (["follow", "bottom"], {}, "^所有配置参数列表的长度必须相同: agent_types holds 2 values, fewer than the 3 of agent_names$"),
])
def test_thematic_checks(types, override, message):
    with pytest.raises(ValueError, match=message):
        thematic(trade_day(5, 20), A3, types=types, **override)


def test_thematic_ignores_unused_factors_and_accepts_nan_acceleration():
    day = trade_day(5, 40)
    got = thematic(day, A3, types=["follow", "accel_follow", "bottom"],
                   acceleration_factors=[0.5, float("nan"), -1.0], decay_factors=[-1.0, 5.0, float("nan")])
    assert [r["name"] for r in got] == ["a", "b", "c"]
    assert all(v == 100.0 for r in got for v in r["volumes"].tolist())


def gated_agents(family, seed):
    rng = np.random.default_rng(seed)
    thresholds = [-0.1, 0.0, 0.125, 0.01] if family == "momentum" else [0.5, 0.3, 0.7, 1.0]
    return [dict(family=family, name=f"g{k}", lookback_ms=int(rng.choice([0, 2, 50, 2000])),
                 threshold=float(rng.choice(thresholds)), pct=bool(rng.integers(2)), size=int(rng.choice([0, 1, 300])),
                 cooldown_ms=int(rng.choice([0, 5, 400])), short_ok=bool(rng.integers(2))) for k in range(6)]


def call_gated(family, day, agents):
    common = dict(agent_names=[a["name"] for a in agents], lookback_ms_list=[a["lookback_ms"] for a in agents],
                  thresholds=[a["threshold"] for a in agents], fixed_trade_sizes=[a["size"] for a in agents],
                  cooldown_ms_list=[a["cooldown_ms"] for a in agents], allow_shorts=[a["short_ok"] for a in agents])
    if family == "momentum":
        return korvanta.simulate_momentum_agents_py(*day, is_percentages=[a["pct"] for a in agents], **common)
    return korvanta.simulate_buy_ratio_agents_py(*day, **common)


@pytest.mark.parametrize("family", ["momentum", "buy_ratio"])
@pytest.mark.parametrize("seed,unit,reverse", [(41, "ms", False), (42, "ns", False), (43, "ms", True)])
def test_momentum_and_buy_ratio_match_replay(family, seed, unit, reverse):
    ts, px, vol, fl = trade_day(seed, 300, unit)
    if reverse:
        ts = ts[::-1].copy()
    px[:3] = 0.0  # a zero reference price never fires a percentage agent
    agents = gated_agents(family, seed)
    got = call_gated(family, (ts, px, vol, fl), agents)
    assert_same(got, replay(ts, px, vol, fl, agents))
    for a, r in zip(agents, got):
        if not a["short_ok"]:
            assert 83 not in r["directions"].tolist()


@pytest.mark.parametrize("family", ["momentum", "buy_ratio"])
@pytest.mark.parametrize("change,error,message", [
    (dict(fixed_trade_sizes=[-1]), ValueError, "^fixed_trade_sizes 不能为负数$"),
    (dict(fixed_trade_sizes=[-1], cooldown_ms_list=[-1]), ValueError, "^cooldown_ms_list 不能为负数$"),
    (dict(fixed_trade_sizes=[-1], lookback_ms_list=[-1]), ValueError, "^lookback_ms_list 不能为负数$"),
    (dict(allow_shorts=[1]), TypeError, "allow_shorts"),
    (dict(thresholds=[0.5, 0.5]), ValueError,
     "^所有配置参数列表的长度必须相同: thresholds holds 2 values, more than the 1 of agent_names$"),
])
def test_momentum_and_buy_ratio_checks(family, change, error, message):
    agent = dict(family=family, name="g", lookback_ms=1, threshold=0.5, pct=False, size=100, cooldown_ms=0,
                 short_ok=True)
    common = dict(agent_names=["g"], lookback_ms_list=[1], thresholds=[0.5], fixed_trade_sizes=[100],
                  cooldown_ms_list=[0], allow_shorts=[True])
    common.update(change)
    if family == "momentum":
        common["is_percentages"] = [False]
        function = korvanta.simulate_momentum_agents_py
    else:
        function = korvanta.simulate_buy_ratio_agents_py
    with pytest.raises(error, match=message):
        function(*DAY, **common)
    assert call_gated(family, DAY, [agent])[0]["name"] == "g"

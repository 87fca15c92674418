"""The agent trading features against a plain-Python reference of their rules,
their worked examples, the messages and the safe forms."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
import feature_reference as ref  # noqa: E402
from trade_days import MS_BASE, trade_day  # noqa: E402

I64_MAX = 2**63 - 1
SECOND_MS = 1000
BURSTINESS = 31  # a running update in the module, a plain mean and deviation in the reference


def market(seed, n, unit="ms"):
    stamps, prices, volumes, flags = trade_day(seed, n, unit)
    rng = np.random.default_rng(seed + 1)
    turnovers = prices * volumes + 12.5  # the caller's turnover, not price * volume
    bid = rng.integers(0, 10**6, size=n).astype(np.int64)
    ask = rng.integers(0, 10**6, size=n).astype(np.int64)
    return [stamps, prices, volumes, turnovers, flags, bid, ask]


def random_agent(seed, n_market, n_trades):
    rng = np.random.default_rng(seed)
    idx = np.sort(rng.integers(0, n_market, size=n_trades)).astype(np.uint64)
    directions = rng.choice([66, 66, 83, 83, 0], size=n_trades).astype(np.int32)
    volumes = rng.choice([100.0, 200.0, 300.0, 100.0, 0.0, -100.0], size=n_trades)
    return idx, directions, volumes


def tape_of(m):
    return ref.Tape(*m)


def expected(m, agents, target, window_ms, grid_ms, param_window_ms=None, params=None):
    tape = tape_of(m)
    trades = [ref.agent_trades(tape, *a) for a in agents]
    others = None if param_window_ms is None else [t for k, t in enumerate(trades) if k != target]
    base = ref.base_rows(tape, trades[target], window_ms * 1_000_000, others)
    events = ref.event_rows(tape, trades[target], base)
    grid = ref.grid_rows(trades[target], events, grid_ms * 1_000_000)
    axis = None
    if param_window_ms is not None:
        axis = ref.param_axis_rows(trades[target], target, trades, param_window_ms * 1_000_000, params)
    return np.array(events), np.array(grid).reshape(-1, 11), axis


def assert_events(got, want):
    assert got.shape == want.shape
    keep = [c for c in range(32) if c != BURSTINESS]
    np.testing.assert_array_equal(got[:, keep], want[:, keep])
    np.testing.assert_allclose(got[:, BURSTINESS], want[:, BURSTINESS], rtol=1e-12, atol=1e-15)


def single(m, agent, **kw):
    return korvanta.compute_agent_trading_features(*m, *agent, **kw)


def multi(m, agents, target, **kw):
    return korvanta.compute_agent_trading_features_multi(
        *m, [a[0] for a in agents], [a[1] for a in agents], [a[2] for a in agents], target, **kw)


# ---- against the reference ---------------------------------------------------------------

@pytest.mark.parametrize("seed, unit, window_ms, grid_ms", [
    (1, "ms", 10_000, 1_000), (2, "ns", 50, 7), (3, "ms", 1, 250), (4, "ns", 3_000, 60_000),
])
def test_single_agent_matches_reference(seed, unit, window_ms, grid_ms):
    m = market(seed, 400, unit)
    agent = random_agent(seed, 400, 60)
    ev, ev_names, grid, grid_names, axis, axis_names = single(m, agent, window_ms=window_ms, grid_ms=grid_ms)
    want_ev, want_grid, _ = expected(m, [agent], 0, window_ms, grid_ms)
    assert_events(ev, want_ev)
    np.testing.assert_array_equal(grid, want_grid)
    assert ev.flags.c_contiguous and ev.dtype == np.float64 and grid.dtype == np.float64
    assert ev_names == korvanta.get_agent_feature_names()
    assert grid_names == korvanta.get_agent_time_grid_feature_names()
    assert axis.shape == (60, 0) and axis_names == []
    assert (ev[:, 8] == 1.0).all()


@pytest.mark.parametrize("seed, unit, target, params", [
    (5, "ms", 0, None), (6, "ns", 2, [0.3, -1.0, 2.5, 0.3]), (7, "ms", 3, [1.0, 1.0, 1.0, 1.0]),
    (8, "ms", 1, [2.0, float("nan"), 0.5, -3.0]), (9, "ns", 0, [0.5, 2.0, 1.0, 4.0]),
])
def test_multi_agent_matches_reference(seed, unit, target, params):
    m = market(seed, 300, unit)
    agents = [random_agent(seed * 10 + k, 300, 25 + 10 * k) for k in range(4)]
    ev, _, grid, _, axis, axis_names = multi(m, agents, target, window_ms=4_000, grid_ms=500,
                                             param_window_ms=3_000, all_agent_params=params)
    want_ev, want_grid, want_axis = expected(m, agents, target, 4_000, 500, 3_000, params)
    assert_events(ev, want_ev)
    np.testing.assert_array_equal(grid, want_grid)
    np.testing.assert_array_equal(axis, np.array(want_axis))
    assert axis.shape == (len(agents[target][0]), 13)
    assert axis_names == korvanta.get_agent_param_axis_feature_names()


def test_simulated_agents_feed_the_features():
    m = market(11, 2_000)
    agents = korvanta.simulate_thematic_agents_py(
        m[0], m[1], m[2], m[4], agent_names=["f", "b", "a"], agent_types=["follow", "bottom", "accel_follow"],
        short_window_ms_list=[500, 200, 1000], trend_window_ms_list=[3000, 2000, 5000],
        amount_thresholds=[20000.0, 0.0, 10000.0], acceleration_factors=[1.0, 1.0, 1.2],
        decay_factors=[1.0, 1.0, 1.0], cooldown_ms_list=[0, 100, 0])
    lists = [(r["market_indices"], r["directions"], r["volumes"]) for r in agents]
    assert all(len(a[0]) > 5 for a in lists)
    ev, _, grid, _, axis, _ = multi(m, lists, 1)
    want_ev, want_grid, want_axis = expected(m, lists, 1, 10_000, 1_000, 2_000)
    assert_events(ev, want_ev)
    np.testing.assert_array_equal(grid, want_grid)
    np.testing.assert_array_equal(axis, np.array(want_axis))


# ---- worked examples ---------------------------------------------------------------------

COL = {name: i for i, name in enumerate(korvanta.get_agent_feature_names())}
GRID = {name: i for i, name in enumerate(korvanta.get_agent_time_grid_feature_names())}
AXIS = {name: i for i, name in enumerate(korvanta.get_agent_param_axis_feature_names())}


def small_market(prices, stamps_ms=None, volumes=None):
    n = len(prices)
    stamps = np.array(stamps_ms if stamps_ms is not None else [MS_BASE + 1000 * k for k in range(n)], dtype=np.int64)
    prices = np.array(prices, dtype=np.float64)
    volumes = np.array(volumes if volumes is not None else [1000.0] * n)
    return [stamps, prices, volumes, prices * volumes, np.full(n, 66, np.int32),
            np.arange(n, dtype=np.int64) * 7, np.arange(n, dtype=np.int64)]


def agent(idx, directions, volumes):
    return (np.array(idx, np.uint64), np.array(directions, np.int32), np.array(volumes, np.float64))


@pytest.mark.parametrize("prices, directions, volumes, checks", [
    # Buy 100 at 10.0, sell 100 at 10.5: 50 realized, flat, no losses.
    ([10.0, 10.5], [66, 83], [100, 100],
     {"current_position": [100, 0], "profit_concentration": [0, 1.0], "gain_loss_ratio": [1.0, 1.0],
      "cumulative_return": [0.0, 50 / 2050], "max_drawdown": [0, 0]}),
    # Buy 100 at 10.0, sell 150 at 9.0: 100 lost, 50 short left at 9.0.
    ([10.0, 9.0], [66, 83], [100, 150], {"current_position": [100, -50], "cumulative_return": [0.0, -100 / 2350]}),
    # A trade of direction 0 marks the position: equity -50 is the drawdown.
    ([10.0, 9.5], [66, 0], [100, 100],
     {"max_drawdown": [0, 50.0], "max_drawdown_duration": [0, 1e9], "calmar_ratio": [0, -1.0],
      "current_position": [100, 100], "cumulative_volume": [100, 200]}),
    # A negative volume opens nothing but counts in notional and volume.
    ([10.0, 10.0], [66, 83], [-100, 100],
     {"current_position": [0, -100], "cumulative_volume": [-100, 0], "exposure_utilization": [0.0, 0.0]}),
])
def test_profit_and_loss_examples(prices, directions, volumes, checks):
    m = small_market(prices)
    ev = single(m, agent(range(len(prices)), directions, volumes))[0]
    for name, values in checks.items():
        np.testing.assert_allclose(ev[:, COL[name]], values, rtol=1e-15, err_msg=name)


def test_first_trade_row():
    m = small_market([10.0, 10.5, 11.0])
    ev = single(m, agent([0], [66], [100]))[0][0]
    assert ev[COL["pre_trade_count"]] == 0 and ev[COL["pre_trade_volatility"]] == 0
    for name in ("max_drawdown", "max_drawdown_duration", "sharpe_ratio", "sortino_ratio", "trading_density",
                 "inter_trade_dt_ns", "direction_flip", "burstiness_running"):
        assert ev[COL[name]] == 0, name
    assert ev[COL["exposure_utilization"]] == 1.0 and ev[COL["run_length_same_direction"]] == 1
    # window 10 s around row 0: rows 1 and 2 lie 1 s and 2 s later
    assert ev[COL["post_trade_count"]] == 2 and ev[COL["post_trade_price_trend"]] == pytest.approx(11 / 10.5 - 1)
    assert ev[COL["order_id_diff"]] == 0.0


def test_zero_volume_tape_uses_mean_price():
    m = small_market([10.0, 12.0], volumes=[0.0, 0.0])
    ev = single(m, agent([1], [66], [100]))[0]
    assert ev[0, COL["price_deviation"]] == pytest.approx(12 / 11 - 1)


def test_sync_rate_example():
    # Window 10 s (half 5 s), target buy at T: buys at T-3 s sync; a buy only at T+20 s
    # is considered but not synced; sells only are not considered.
    stamps = [MS_BASE + s * 1000 for s in (0, 7, 10, 30)]
    m = small_market([10.0] * 4, stamps)
    target = agent([2], [66], [100])
    near, far, sells = agent([1], [66], [100]), agent([3], [66], [100]), agent([1, 2], [83, 83], [100, 100])
    ev = multi(m, [target, near, far, sells], 0, window_ms=10_000)[0]
    assert ev[0, COL["sync_rate_same_direction"]] == 0.5
    # one agent alone: 0 in the multi version, 1.0 in the single one
    assert multi(m, [target], 0)[0][0, COL["sync_rate_same_direction"]] == 0.0
    assert single(m, target)[0][0, COL["sync_rate_same_direction"]] == 1.0


def test_trade_sequence_columns():
    m = small_market([10.0, 10.0, 10.5, 10.5, 10.0, 10.0, 10.0])
    ev = single(m, agent([0, 1, 2, 3, 4], [66, 66, 83, 83, 83], [100, 100, 100, 100, 500]))[0]
    assert ev[:, COL["run_length_same_direction"]].tolist() == [1, 2, 1, 2, 3]
    assert ev[:, COL["direction_flip"]].tolist() == [0, 0, 1, 0, 0]
    assert ev[:, COL["signed_volume"]].tolist() == [100, 100, -100, -100, -500]
    assert ev[:, COL["volume_participation"]].tolist() == [0.1, 0.1, 0.1, 0.1, 0.5]
    # equal spacings: sigma stays 0, so burstiness is -1 from the second trade on
    assert ev[:, COL["burstiness_running"]].tolist() == [0, -1, -1, -1, -1]
    # 1 s later the buy at row 1 sees 10.5: +5 %; the sell at row 3 sees 10.0: +1/21 in its direction
    assert ev[1, COL["impact_inst_1s"]] == pytest.approx(0.05)
    assert ev[3, COL["impact_inst_1s"]] == pytest.approx(0.5 / 10.5)
    # row 4 is 2 s before the end: no row 5 s later, impact and reversion 0
    assert ev[4, COL["impact_inst_5s"]] == 0 and ev[4, COL["impact_reversion_5s"]] == 0
    assert ev[0, COL["impact_reversion_5s"]] == 0  # no move after 1 s


def test_time_grid_three_bins():
    stamps = [10_200, 11_000, 12_900]
    m = small_market([10.0, 10.0, 10.5], stamps)
    _, _, grid, _, _, _ = single(m, agent([0, 2], [66, 83], [100, 100]), grid_ms=1000)
    assert grid[:, GRID["grid_timestamp"]].tolist() == [10e9, 11e9, 12e9]
    assert grid[:, GRID["trade_count"]].tolist() == [1, 0, 1]
    assert grid[:, GRID["position_last"]].tolist() == [100, 100, 0]
    assert grid[1, GRID["cum_return_delta"]] == 0 and grid[1, GRID["cum_volume_delta"]] == 0
    assert grid[:, GRID["cum_volume_delta"]].tolist() == [100, 0, 100]
    assert grid[:, GRID["buy_ratio"]].tolist() == [1, 0, 0]


def test_time_grid_flip_rate_and_density():
    # Trades at 0, 600, 700, 800, 900, 950 ms on a 500 ms grid: the second bin holds 5.
    stamps = [MS_BASE + s for s in (0, 600, 700, 800, 900, 950)]
    m = small_market([10.0] * 6, stamps)
    _, _, grid, _, _, _ = single(m, agent(range(6), [66, 83, 66, 66, 66, 66], [100] * 6), grid_ms=500)
    assert grid[:, GRID["trade_count"]].tolist() == [1, 5]
    assert grid[:, GRID["trade_density"]].tolist() == [2.0, 10.0]
    assert grid[:, GRID["flip_rate"]].tolist() == [0.0, 2 / 4]
    # two trades that both changed direction: 2.0; a lone flip counts 0
    stamps = [MS_BASE, MS_BASE + 600, MS_BASE + 700, MS_BASE + 1200]
    m = small_market([10.0] * 4, stamps)
    grid = single(m, agent(range(4), [66, 83, 66, 83], [100] * 4), grid_ms=500)[2]
    assert grid[:, GRID["flip_rate"]].tolist() == [0.0, 2.0, 0.0]
    assert grid[0, GRID["cum_return_delta"]] == single(m, agent(range(4), [66, 83, 66, 83], [100] * 4))[0][
        0, COL["cumulative_return"]]


def axis_rows(volumes, directions, params=None, target=0):
    """Each agent trades once at the same time; the target is agent `target`."""
    m = small_market([10.0, 10.0])
    agents = [agent([1], [d], [v]) for v, d in zip(volumes, directions)]
    return multi(m, agents, target, all_agent_params=params)[4]


@pytest.mark.parametrize("volumes, directions, params, checks", [
    ([100], [66], None, {"param_dispersion_trade_count": 0, "param_dispersion_signed_flow": 0,
                         "param_slope_signed_flow": 0, "param_curvature_signed_flow": 0,
                         "param_monotonicity_signed_flow": 0, "param_turning_points_signed_flow": 0,
                         "target_flow_rank": 1.0, "lead_lag_score": 0, "active_agent_ratio": 1.0}),
    ([0, 1, 2], [0, 66, 66], None, {"param_slope_signed_flow": 1.0, "param_curvature_signed_flow": 0,
                                    "param_monotonicity_signed_flow": 1.0, "param_turning_points_signed_flow": 0,
                                    "response_nonlinearity": 0, "lead_lag_score": 1.0}),
    ([3, 1, 2], [66, 66, 66], [3.0, 1.0, 2.0], {"param_slope_signed_flow": 1.0,
                                                "param_turning_points_signed_flow": 0, "target_flow_rank": 1.0}),
    ([3, 1, 2], [66, 66, 66], None, {"param_slope_signed_flow": -0.5, "param_turning_points_signed_flow": 1}),
    ([1, 2, 2, 1], [66] * 4, None, {"param_monotonicity_signed_flow": 0.5, "param_turning_points_signed_flow": 1}),
    ([1, 5, 2], [66] * 3, [4.0, 4.0, 4.0], {"param_slope_signed_flow": 0, "param_curvature_signed_flow": 0}),
    ([100, 150], [66, 83], None, {"minority_score": 1.0, "crowding_index_same_direction": 0.5}),
    ([100, 100], [66, 83], None, {"minority_score": 0.0}),
])
def test_param_axis_examples(volumes, directions, params, checks):
    row = axis_rows(volumes, directions, params)[0]
    for name, value in checks.items():
        assert row[AXIS[name]] == value, name


def test_nan_parameter_sorts_behind_numbers():
    rows = axis_rows([1, 7, 2, 3], [66] * 4, [0.0, float("nan"), 1.0, 2.0])
    assert rows.shape == (1, 13)
    # along the axis the flows are 1, 2, 3, then the NaN agent's 7: all steps up
    assert rows[0, AXIS["param_monotonicity_signed_flow"]] == 1.0
    assert rows[0, AXIS["param_turning_points_signed_flow"]] == 0
    assert math.isnan(rows[0, AXIS["param_slope_signed_flow"]])


# ---- time stamps and tapes -----------------------------------------------------------------

@pytest.mark.parametrize("stamps, first_ns", [
    ([5], 5_000_000),                                   # one stamp: milliseconds
    ([7, 7, 7], 7),                                     # no rising pair: nanoseconds
    ([MS_BASE, MS_BASE + 3], MS_BASE * 1_000_000),      # a trading day in milliseconds
    ([0, 150 * 10**9], 0),                              # a span of 150 s in nanoseconds
    ([10**13, 10**13 + 500], I64_MAX),                  # small nanosecond steps read as ms: saturates
])
def test_stamp_unit_rule(stamps, first_ns):
    m = small_market([10.0] * len(stamps), stamps)
    ev = single(m, agent([0], [66], [100]))[0]
    assert ev[0, COL["timestamp"]] == float(first_ns)


def test_decreasing_stamps_give_well_formed_rows():
    m = market(21, 200)
    m[0] = m[0][::-1].copy()
    agents = [random_agent(21 + k, 200, 30) for k in range(3)]
    ev, _, grid, _, axis, _ = multi(m, agents, 0, window_ms=2_000, grid_ms=50)
    assert ev.shape == (30, 32) and axis.shape == (30, 13)
    pre, post = ev[:, COL["pre_trade_count"]], ev[:, COL["post_trade_count"]]
    idx = agents[0][0].astype(np.int64)
    assert (pre <= idx).all() and (post <= 199 - idx).all()
    assert grid[:, GRID["trade_count"]].sum() == 30


def test_extreme_stamps_and_windows_saturate():
    stamps = [I64_MAX - 3 * 10**12, I64_MAX - 2 * 10**12, I64_MAX]  # nanoseconds near the top
    m = small_market([10.0, 10.5, 11.0], stamps)
    ev, _, grid, *_ = single(m, agent([0, 1, 2], [66, 66, 83], [100] * 3), window_ms=2**62, grid_ms=2**62)
    assert ev[:, COL["pre_trade_count"]].tolist() == [0, 1, 2]
    assert ev[:, COL["post_trade_count"]].tolist() == [2, 1, 0]
    # the grid saturates at 2^63 - 1 ns: bin 0 from stamp 0, the last trade alone in bin 1
    assert grid[:, GRID["trade_count"]].tolist() == [2, 1]
    assert grid[:, GRID["grid_timestamp"]].tolist() == [0.0, float(I64_MAX)]


@pytest.mark.parametrize("stamps, grid_ms", [
    ([MS_BASE, MS_BASE + 1, MS_BASE + 2 * 86_400_000], 1),  # milliseconds, two days apart on a 1 ms grid
    ([-(2**63), 0, I64_MAX], 1),                            # nanoseconds whose span exceeds 64 bits
    ([-(2**63), 0, I64_MAX], 10**5),
])
def test_time_grid_refuses_too_many_bins(stamps, grid_ms):
    m = small_market([10.0] * 3, stamps)
    with pytest.raises(ValueError, match="^grid_ms 过小"):
        single(m, agent([0, 2], [66, 83], [100, 100]), grid_ms=grid_ms)


def test_grid_of_one_millisecond_bins():
    m = small_market([10.0, 10.0], [MS_BASE, MS_BASE + 999])
    assert single(m, agent([0, 1], [66, 83], [100, 100]), grid_ms=1)[2].shape == (1000, 11)


# ---- names, defaults, messages --------------------------------------------------------------

def test_names_and_defaults():
    names = korvanta.get_agent_feature_names()
    assert len(names) == 32 and names[:2] == ["timestamp", "post_trade_price_trend"]
    assert names[-1] == "burstiness_running"
    assert len(korvanta.get_agent_time_grid_feature_names()) == 11
    assert len(korvanta.get_agent_param_axis_feature_names()) == 13
    m = market(31, 200)
    a = random_agent(31, 200, 20)
    got, explicit = single(m, a), single(m, a, window_ms=10_000, grid_ms=1_000)
    for g, e in zip(got[::2], explicit[::2]):
        np.testing.assert_array_equal(g, e)
    got = multi(m, [a, a], 1)
    explicit = multi(m, [a, a], 1, window_ms=10_000, grid_ms=1_000, param_window_ms=2_000, all_agent_params=None)
    for g, e in zip(got[::2], explicit[::2]):
        np.testing.assert_array_equal(g, e)


def test_docstrings():
    assert korvanta.compute_agent_trading_features.__doc__.splitlines()[0] == "Python可调用的特征计算函数（单Agent版本）"
    assert "3) 参数轴特征矩阵 + 列名（单Agent版本为空矩阵）" in korvanta.compute_agent_trading_features.__doc__
    assert korvanta.get_agent_param_axis_feature_names.__doc__ == "获取参数轴特征列名"


M10 = small_market([10.0] * 10)
GOOD = agent([1, 2], [66, 83], [100, 100])


def shorter(position):
    m = list(M10)
    m[position] = m[position][:-1].copy()
    return m


@pytest.mark.parametrize("call, message", [
    (lambda: single([a[:0].copy() for a in M10], GOOD), "市场数据为空"),
    *[(lambda p=p: single(shorter(p), GOOD),
       "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长: "
       f"{name} holds 9 values, fewer than the 10 of market_timestamps")
      for p, name in enumerate(["market_prices", "market_volumes", "market_turnovers", "market_flags",
                                "bid_order_ids", "ask_order_ids"], start=1)],
    (lambda: single(M10, agent([3, 2], [66], [1.0]), window_ms=0), "window_ms 必须为正数"),
    (lambda: single(M10, agent([3, 2], [66], [1.0]), window_ms=-5), "window_ms 必须为正数"),
    (lambda: single(M10, GOOD, grid_ms=0), "grid_ms 必须为正数"),
    (lambda: single(M10, agent([], [], [])), "Agent交易数据为空"),
    (lambda: single(M10, agent([1, 2], [66], [1.0, 2.0])),      "Agent的 market_indices/directions/volumes 长度必须一致: "
     "agent_directions holds 1 value, fewer than the 2 of agent_market_indices"),
    (lambda: single(M10, agent([1, 10], [66, 66], [1.0, 1.0])), "Agent交易索引 10 超出市场数据范围"),
    (lambda: single(M10, agent([3, 2], [66, 66], [1.0, 1.0])), "Agent的 market_indices 必须按升序排列"),
    (lambda: single(M10, agent([3, 20], [66, 66], [1.0, 1.0])), "Agent交易索引 20 超出市场数据范围"),
    (lambda: multi(M10, [GOOD], 0, param_window_ms=0), "param_window_ms 必须为正数"),
    (lambda: multi(M10, [], 0), "没有Agent数据"),
    (lambda: korvanta.compute_agent_trading_features_multi(*M10, [GOOD[0]], [], [GOOD[2]], 0),
     "all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致: "
     "all_agent_directions holds 0 values, fewer than the 1 of all_agent_market_indices"),
    (lambda: multi(M10, [GOOD] * 3, 3), "目标Agent索引 3 超出范围"),
    (lambda: multi(M10, [GOOD, GOOD, agent([3, 2], [66, 66], [1.0, 1.0])], 0),
     "Agent 2的 market_indices 必须按升序排列"),
    (lambda: multi(M10, [GOOD, agent([], [], [])], 0), "Agent 1交易数据为空"),
    (lambda: multi(M10, [GOOD, GOOD], 0, all_agent_params=[1.0]), "all_agent_params 长度必须与Agent数量一致"),
])
def test_messages(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_first_failing_check_wins_across_agents():
    # agent 0 fails its range check before agent 1 its order check; the target index comes first
    with pytest.raises(ValueError, match="^目标Agent索引 5 超出范围$"):
        multi(M10, [agent([11], [66], [1.0]), agent([3, 2], [66, 66], [1, 1])], 5)
    with pytest.raises(ValueError, match="^Agent 0交易索引 11 超出市场数据范围$"):
        multi(M10, [agent([11], [66], [1.0]), agent([3, 2], [66, 66], [1, 1])], 1)


@pytest.mark.parametrize("call, error, text", [
    (lambda: single([M10[0][::2], *[a[::2].copy() for a in M10[1:]]], GOOD), TypeError,
     "The given array is not contiguous"),
    (lambda: single(M10, (GOOD[0][::-1], GOOD[1], GOOD[2])), TypeError, "The given array is not contiguous"),
    (lambda: single(M10, (GOOD[0].astype(np.int64), GOOD[1], GOOD[2])), TypeError, "agent_market_indices"),
    (lambda: single(M10, GOOD, window_ms=None), TypeError, "window_ms"),
    (lambda: multi(M10, [GOOD], -1), OverflowError, None),
])
def test_argument_types(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_order_number_gap_beyond_63_bits():
    m = small_market([10.0, 10.0])
    m[5] = np.array([-(2**63), 0], np.int64)
    m[6] = np.array([I64_MAX, 0], np.int64)
    ev = single(m, agent([0, 1], [66, 83], [100, 100]))[0]
    assert ev[:, COL["order_id_diff"]].tolist() == [float(2**64 - 1), 0.0]


def test_non_finite_values_give_a_full_result():
    m = market(41, 120)
    m[1][5:9] = np.nan
    m[2][10] = np.inf
    m[3][11] = np.nan
    idx, directions, volumes = random_agent(41, 120, 30)
    volumes[::4] = np.nan
    volumes[1] = np.inf
    ev, _, grid, _, axis, _ = multi(m, [(idx, directions, volumes), random_agent(42, 120, 10)], 0,
                                    all_agent_params=[np.nan, np.inf])
    assert ev.shape == (30, 32) and axis.shape == (30, 13) and grid[:, GRID["trade_count"]].sum() == 30


def test_equal_indices_and_other_directions_are_accepted():
    ev = single(M10, agent([3, 3, 5], [66, 0, 83], [100, 100, 100]))[0]
    assert ev.shape == (3, 32)
    assert ev[:, COL["signed_volume"]].tolist() == [100, 0, -100]
    assert ev[1, COL["impact_inst_1s"]] == 0 and ev[1, COL["current_position"]] == 100

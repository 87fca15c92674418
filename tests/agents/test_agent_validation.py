"""Interaction-validation factors of agent trades against a plain-Python
computation of the same rules, their layout, the argument checks and the
edge cases that pin the rules."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parent))
from validation_days import follower_day, validation_day  # noqa: E402
from validation_reference import reference_factors  # noqa: E402

f = korvanta.compute_agent_validation_factors_py
FULL_FWD = [1, 3, 5, 10, 30]


def run(day, fwd=FULL_FWD, pt=(1, 5)):
    return np.array(f(**day, fwd_horizons_sec=list(fwd), pt_horizons_sec=list(pt)))


def blocks(n_agents, n_fwd, n_pt):
    """(name, positions) of every family and extra block of the layout."""
    B = 13 * n_fwd + 4 * n_pt + 31
    P = n_agents * (n_agents - 1) // 2
    named = []
    for a in range(n_agents):
        s = a * B
        named += [(f"FV[{a}]", range(s, s + 13 * n_fwd)),
                  (f"MC[{a}]", range(s + 13 * n_fwd, s + 13 * n_fwd + 9)),
                  (f"OB[{a}]", range(s + 13 * n_fwd + 9, s + 13 * n_fwd + 20)),
                  (f"PT[{a}]", range(s + 13 * n_fwd + 20, s + 13 * n_fwd + 20 + 4 * n_pt)),
                  (f"AG[{a}]", range(s + B - 11, s + B))]
    named.append(("CA", range(n_agents * B, n_agents * B + 4 * P)))
    e = n_agents * B + 4 * P
    for a in range(n_agents):
        s = e + 238 * a
        named += [(f"horizon windows[{a}]", range(s, s + 30)), (f"path shape[{a}]", range(s + 30, s + 60)),
                  (f"one-second outcomes[{a}]", range(s + 60, s + 69)),
                  (f"state spreads[{a}]", range(s + 69, s + 229)), (f"return tails[{a}]", range(s + 229, s + 233)),
                  (f"agreement[{a}]", range(s + 233, s + 238))]
    named.append(("pair factors", range(e + 238 * n_agents, e + 238 * n_agents + 7 * P)))
    return named


def assert_matches_reference(day, fwd, pt):
    got = run(day, fwd, pt)
    want = np.array(reference_factors(day, fwd, pt))
    assert got.shape == want.shape
    for name, pos in blocks(len(day["per_agent_market_indices"]), len(fwd), len(pt)):
        np.testing.assert_allclose(got[list(pos)], want[list(pos)], rtol=1e-9, atol=1e-12, err_msg=name)
    return got


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("fwd, pt", [
    (FULL_FWD, [1, 5]),
    ([1, 300, 60, 120, 3], [0.5, 30]),   # extended slots, CA on the fourth horizon (120 s)
    ([2.0, 10.0], [1]),                  # no 1-second horizon
    ([], []),
])
def test_matches_reference_on_random_days(seed, fwd, pt):
    rng = np.random.default_rng(100 + seed)
    day = validation_day(seed, int(rng.integers(40, 301)), int(rng.integers(1, 5)))
    assert_matches_reference(day, fwd, pt)


def test_busy_agents_fill_every_block():
    # Forty trades per agent reach every block's thresholds.
    day = validation_day(7, 300, 3, agent_trades=[40, 40, 40])
    got = assert_matches_reference(day, FULL_FWD, [1, 5])
    for name, pos in blocks(3, 5, 2):
        assert np.count_nonzero(got[list(pos)]) > 0, name


@pytest.mark.parametrize("n_snapshots", [0, 1, 2])
def test_few_snapshots(n_snapshots):
    # With fewer than two snapshots every trade maps to snapshot 0; with none
    # the order-book values stay 0.0 while market confirmation is computed.
    day = validation_day(9, 120, 2, agent_trades=[15, 15], n_snapshots=n_snapshots)
    got = assert_matches_reference(day, [1, 3], [1])
    B = 13 * 2 + 4 + 31
    mc, ob = slice(26, 35), slice(35, 46)
    assert got[mc].any()
    assert got[ob].any() == (n_snapshots > 0)
    assert got[B + 35:B + 46].any() == (n_snapshots > 0)


# ---- layout ---------------------------------------------------------------------


@pytest.mark.parametrize("n_trades, n_agents, fwd, pt, expected", [
    (9, 2, [1], [1], 100),          # short tape: zeros, no extra block
    (10, 2, [1], [1], 583),
    (40, 2, [1, 3, 5, 10, 30], [1, 5, 10], 703),
    (40, 0, [1], [1], 0),
    (40, 1, [], [], 31 + 238),
])
def test_result_length(n_trades, n_agents, fwd, pt, expected):
    day = validation_day(3, n_trades, n_agents, agent_trades=[5] * n_agents)
    got = run(day, fwd, pt)
    assert isinstance(f(**day, fwd_horizons_sec=fwd, pt_horizons_sec=pt), list)
    assert len(got) == expected
    if n_trades < 10:
        assert not got.any()


def test_agents_below_two_trades_keep_only_their_statistics():
    day = validation_day(4, 120, 3, agent_trades=[1, 0, 12])
    got = run(day, [1, 3, 5, 10], [1])
    B = 13 * 4 + 4 + 31
    for a in (0, 1):
        assert not got[a * B:a * B + B - 11].any()
    assert got[B - 11] == 1.0 and got[2 * B - 11] == 0.0  # AG_n_trades
    assert not got[3 * B:3 * B + 12].any()  # every pair holds agent 0 or 1


# ---- arguments --------------------------------------------------------------------


def with_(day, **changes):
    d = dict(day)
    d.update(changes)
    return d


DAY = validation_day(5, 60, 2, agent_trades=[6, 4])
STRIDED = np.arange(120, dtype=np.float64)[::2]


@pytest.mark.parametrize("changes, fwd, error, text", [
    (dict(market_timestamps=DAY["market_timestamps"].astype(np.int32)), [1], TypeError, "market_timestamps"),
    (dict(ob_bid_prc1=DAY["ob_bid_prc1"].reshape(1, -1)), [1], TypeError, "ob_bid_prc1"),
    (dict(ob_bid_prc1=np.arange(2 * len(DAY["ob_timestamps"]), dtype=np.float64)[::2]), [1], TypeError,
     "The given array is not contiguous"),
    (dict(per_agent_volumes=[DAY["per_agent_volumes"][0], np.arange(8, dtype=np.float64)[::2]]), [1], TypeError,
     "The given array is not contiguous"),
    (dict(per_agent_directions=[np.array([66] * 6, dtype=np.int64), DAY["per_agent_directions"][1]]), [1],
     TypeError, "per_agent_directions"),
    (dict(per_agent_market_indices="01"), [1], TypeError, "per_agent_market_indices"),
    ({}, "1.0", TypeError, "fwd_horizons_sec"),
    ({}, [1, "x"], TypeError, "fwd_horizons_sec"),
])
def test_binding_errors(changes, fwd, error, text):
    with pytest.raises(error, match=text):
        f(**with_(DAY, **changes), fwd_horizons_sec=fwd, pt_horizons_sec=[1])


def test_missing_argument_is_a_type_error():
    d = dict(DAY)
    del d["ask_order_ids"]
    with pytest.raises(TypeError):
        f(**d, fwd_horizons_sec=[1], pt_horizons_sec=[1])


@pytest.mark.parametrize("fwd", [(1, 3), [1, 3], np.array([1.0, 3.0]), [np.float64(1), 3]])
def test_horizon_sequences_of_any_kind(fwd):
    assert f(**DAY, fwd_horizons_sec=fwd, pt_horizons_sec=[1]) == f(**DAY, fwd_horizons_sec=[1.0, 3.0],
                                                                    pt_horizons_sec=[1.0])


def test_shared_arrays_and_two_dimensional_agent_lists():
    rows = np.array([DAY["per_agent_market_indices"][0][:4], DAY["per_agent_market_indices"][1]], dtype=np.int64)
    dirs = [d[:4] for d in DAY["per_agent_directions"]]
    vols = [v[:4] for v in DAY["per_agent_volumes"]]
    as_rows = f(**with_(DAY, per_agent_market_indices=rows, per_agent_directions=dirs, per_agent_volumes=vols),
                fwd_horizons_sec=[1], pt_horizons_sec=[1])
    as_list = f(**with_(DAY, per_agent_market_indices=list(rows), per_agent_directions=dirs,
                        per_agent_volumes=vols), fwd_horizons_sec=[1], pt_horizons_sec=[1])
    assert as_rows == as_list
    same = with_(DAY, ob_ask_prc1=DAY["ob_bid_prc1"], ob_ask_vol1=DAY["ob_bid_vol1"])
    assert len(f(**same, fwd_horizons_sec=[1], pt_horizons_sec=[1])) == len(as_list)


N = len(DAY["market_timestamps"])


@pytest.mark.parametrize("changes, text", [
    (dict(per_agent_market_indices=[np.array([0, N], dtype=np.int64), DAY["per_agent_market_indices"][1]]),
     r"per_agent_market_indices\[0\]: position 60"),
    (dict(per_agent_market_indices=[DAY["per_agent_market_indices"][0], np.array([-1, 3], dtype=np.int64)]),
     r"per_agent_market_indices\[1\]: position -1"),
    (dict(market_volumes=DAY["market_volumes"][:-1]), "market_volumes"),
    (dict(ask_order_ids=DAY["ask_order_ids"][:-2]), "ask_order_ids"),
    (dict(ob_ask_vol1=DAY["ob_ask_vol1"][:-1]), "ob_ask_vol1"),
    (dict(per_agent_volumes=DAY["per_agent_volumes"][:1]), "per_agent_volumes"),
    (dict(per_agent_directions=DAY["per_agent_directions"] * 2), "per_agent_directions"),
    (dict(per_agent_directions=[DAY["per_agent_directions"][0][:3], DAY["per_agent_directions"][1]]),
     r"^per_agent_directions\[0\] holds 3 values, fewer than the 6 of per_agent_market_indices\[0\]$"),
    (dict(per_agent_volumes=[DAY["per_agent_volumes"][0], DAY["per_agent_volumes"][1][:1]]),
     r"^per_agent_volumes\[1\] holds 1 value, fewer than the 4 of per_agent_market_indices\[1\]$"),
])
def test_inputs_outside_the_limits_are_refused(changes, text):
    with pytest.raises(ValueError, match=text):
        f(**with_(DAY, **changes), fwd_horizons_sec=[1], pt_horizons_sec=[1])


def test_stamps_out_of_order_stay_inside_the_tape():
    # Order is a promise of the caller, not checked; breaking it gives
    # arbitrary values but a full-length result.
    day = validation_day(17, 200, 3, agent_trades=[30, 30, 30])
    rng = np.random.default_rng(0)
    shuffled = with_(day, market_timestamps=rng.permutation(day["market_timestamps"]),
                     ob_timestamps=rng.permutation(day["ob_timestamps"]),
                     per_agent_market_indices=[rng.permutation(i) for i in day["per_agent_market_indices"]])
    assert len(run(shuffled)) == len(run(day))


def test_longer_agent_sequences_are_accepted():
    longer = with_(DAY, per_agent_directions=[np.append(d, 66).astype(np.int32) for d in DAY["per_agent_directions"]],
                   per_agent_volumes=[np.append(v, 100.0) for v in DAY["per_agent_volumes"]])
    assert_matches_reference(longer, [1, 3], [1])


# ---- mended faults -----------------------------------------------------------------


def ca_values(day, fwd):
    n_agents = len(day["per_agent_market_indices"])
    B = 13 * len(fwd) + 4 + 31
    return run(day, fwd, [1])[n_agents * B:n_agents * B + 4]


def test_cross_agent_returns_need_a_fourth_horizon():
    day = validation_day(11, 300, 2, agent_trades=[40, 40])
    four = ca_values(day, [1, 3, 5, 10])
    one = ca_values(day, [10])
    assert four[0] > 0 and four[1] != 0.0
    assert one[0] == four[0]  # the agree rate does not depend on the horizons
    assert list(one[1:]) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("fwd, pt", [
    ([1, 3, 5, 10], [-5.0]), ([1, 3, 5, 10], [0.0]), ([1, 3, 5, 10], [1e300]), ([1, 3, 5, 10], [-1e300]),
    ([1, 3, 5, 10], [math.nan]), ([1, -2.0, 0.0, 1e300], [2.0]), ([-1e300, 1, 3, math.nan], [2.0]),
])
def test_horizons_outside_the_day(fwd, pt):
    # Reversed post-trade windows are empty; stamp-plus-horizon sums saturate.
    day = validation_day(12, 150, 2, agent_trades=[20, 20])
    got = assert_matches_reference(day, fwd, pt)
    assert len(got) == 2 * (13 * 4 + 4 + 31) + 4 + 2 * 238 + 7
    assert np.isfinite(got).all()


def test_non_finite_one_second_returns_sort_last():
    # A trade without side whose price jumps from 1e-300 to 1e300 gives
    # inf * 0 = NaN as its one-second return: the tails sort it last.
    day = validation_day(13, 120, 1, agent_trades=[30])
    i = int(day["per_agent_market_indices"][0][3])
    prices = day["market_prices"].copy()
    prices[i] = 1e-300
    prices[i + 1:] = 1e300
    dirs = day["per_agent_directions"][0].copy()
    dirs[3] = 32
    day = with_(day, market_prices=prices, per_agent_directions=[dirs])
    got = run(day, [1, 3], [1])
    want = np.array(reference_factors(day, [1, 3], [1]))
    tails = slice(13 * 2 + 4 + 31 + 229, 13 * 2 + 4 + 31 + 233)
    np.testing.assert_allclose(got[tails], want[tails], rtol=1e-9, equal_nan=True)
    assert math.isnan(got[tails][2])  # max_return: the NaN sorted last
    assert math.isfinite(got[tails][3])


def test_agent_trades_at_non_positive_prices():
    day = validation_day(16, 150, 2, agent_trades=[20, 20])
    prices = day["market_prices"].copy()
    for k in (2, 5):
        prices[day["per_agent_market_indices"][0][k]] = 0.0
    prices[day["per_agent_market_indices"][1][4]] = -1.0
    assert_matches_reference(with_(day, market_prices=prices), [1, 3, 5, 10], [1, 5])


# ---- worked examples ----------------------------------------------------------------


def extra_block(got, n_agents, n_fwd, n_pt, a):
    B = 13 * n_fwd + 4 * n_pt + 31
    start = n_agents * B + 2 * n_agents * (n_agents - 1) + 238 * a
    return got[start:start + 238]


@pytest.mark.parametrize("second, filled", [(10.0000000005, True), (10.00000001, False)])
def test_horizon_lookup_tolerance(second, filled):
    day = validation_day(14, 200, 1, agent_trades=[30])
    block = extra_block(run(day, [2.0, second], [1]), 1, 2, 1, 0)
    assert not block[0:18].any() and not block[24:30].any()  # only the 10-second slot
    assert block[18:24].any() == filled


def test_two_second_follower():
    day = follower_day()
    got = run(day, [1, 3], [1])
    pair = got[-7:]
    assert pair[3] == pytest.approx(0.2)
    assert pair[2] > 0


def test_identical_agents_have_no_net_pair_flow():
    day = follower_day()
    day = with_(day, per_agent_market_indices=[day["per_agent_market_indices"][0]] * 2)
    pair = run(day, [1, 3], [1])[-7:]
    assert pair[0] == 0.0 and pair[1] == 0.0 and pair[3] == 0.0


def test_zero_slot_and_short_day_entropies():
    # A day of under 20 seconds has fewer than 20 flow bins: no transfer entropy.
    day = validation_day(15, 15, 2, agent_trades=[8, 8])
    day["market_timestamps"] = day["market_timestamps"][0] + np.arange(15, dtype=np.int64) * 1_000_000_000
    got = run(day, [1], [1])
    assert got[-7] == 0.0
    for a in range(2):
        assert extra_block(got, 2, 1, 1, a)[237] == 0.0

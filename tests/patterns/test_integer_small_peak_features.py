"""Round-number small-peak features: worked cases, the smoothing against
pandas, and the validation order."""
import math

import numpy as np
import pandas as pd
import pytest

import korvanta

SEC = 10**9
T0 = 1_700_000_000 * SEC
FN = korvanta.compute_integer_small_peak_features


def book(last, ask_vol=None, bid_vol=None, tick=0.01):
    n = len(last)
    levels = np.arange(1, 11)
    ask_prc = np.asarray(last)[:, None] + tick * levels
    bid_prc = np.asarray(last)[:, None] - tick * levels
    ask_vol = np.full((n, 10), 100.0) if ask_vol is None else ask_vol
    bid_vol = np.full((n, 10), 100.0) if bid_vol is None else bid_vol
    return ask_prc, ask_vol, bid_prc, bid_vol


def call(trade_t, trade_p, trade_v, trade_f, market_t, last, books=None):
    trade_t = np.asarray(trade_t, dtype=np.int64)
    trade_p = np.asarray(trade_p, dtype=float)
    trade_v = np.asarray(trade_v, dtype=float)
    last = np.asarray(last, dtype=float)
    matrix, names = FN(trade_t, trade_p, trade_v, trade_p * trade_v, np.asarray(trade_f, dtype=np.int32),
                       np.asarray(market_t, dtype=np.int64), last, *(books or book(last)))
    return matrix, names


def col(names, name):
    return names.index(name)


def test_names():
    m, names = FN(*(np.array([T0, T0], np.int64), np.array([10.0, 10.01]), np.ones(2), np.ones(2),
                    np.array([66, 83], np.int32), np.array([], np.int64), np.array([])),
                  *(np.zeros((0, 10)),) * 4)
    assert m.shape == (0, 91) and len(names) == 91
    assert names[0] == "peak_context_smooth" and names[42] == "trough_depth_gap_smooth"
    assert names[43] == "tick_2_roundness" and names[90] == "range_6_round_near_event_bias_smooth"
    assert names[75] == "range_8_roundness" and names[83] == "range_6_roundness"


def test_tick_is_the_finest_trade_price_gap():
    # Tick 0.02 from 10.00, 10.00, 10.02, 10.05; the VWAP gap is counted in ticks.
    prices = [10.00, 10.00, 10.02, 10.05]
    matrix, names = call([T0] * 4, prices, [100, 100, 100, 100], [66] * 4, [T0], [10.00])
    vwap = sum(prices) / 4
    assert matrix[0, col(names, "trade_vwap_gap_tick_smooth")] == pytest.approx((vwap - 10.0) / 0.02, rel=1e-9)


def test_peak_at_the_top_of_its_window():
    path = [10.00, 10.01, 10.05, 10.03, 10.02, 10.01, 10.00]
    times = [T0 + k * 3 * SEC for k in range(7)]
    matrix, names = call([T0, T0], [10.00, 10.01], [100, 100], [66, 83], times, path)
    # Raw peak context 0, 0, 1, e^-1, e^-1.5, 0, 0; the event at snapshot 2 only.
    context = pd.Series([0, 0, 1, math.exp(-1), math.exp(-1.5), 0, 0]).ewm(alpha=0.2, adjust=False).mean()
    np.testing.assert_allclose(matrix[:, col(names, "peak_context_smooth")], context, rtol=1e-9)
    event = pd.Series([0, 0, 1, 0, 0, 0, 0.0]).ewm(alpha=0.2, adjust=False).mean()
    np.testing.assert_allclose(matrix[:, col(names, "peak_event_smooth")], event, rtol=1e-9)
    # Falls 5 ticks within ten snapshots: strength 5 at the peak.
    assert matrix[2, col(names, "peak_strength_short_smooth")] == pytest.approx(0.2 * 5, rel=1e-9)


def test_trades_attach_to_the_latest_snapshot_within_three_seconds():
    snaps = [T0, T0 + 10 * SEC]
    trades = [(T0 - 1, 1), (T0, 2), (T0 + 3 * SEC, 4), (T0 + 3 * SEC + 1, 8), (T0 + 10 * SEC, 16),
              (T0 + 5 * SEC, 32)]  # the last one arrives late: the cursor has passed it
    t = [x for x, _ in trades]
    v = [x for _, x in trades]
    matrix, names = call(t, [10.0, 10.01] * 3, v, [66] * 6, snaps, [10.0, 10.0])
    raw = [(6 + 1000) / (6 + 2000), (16 + 1000) / (16 + 2000)]
    want = pd.Series(raw).ewm(alpha=0.2, adjust=False).mean()
    np.testing.assert_allclose(matrix[:, col(names, "trade_buy_ratio_smooth")], want, rtol=1e-12)


def test_roundness_at_ten_oh_five():
    matrix, names = call([T0, T0], [10.00, 10.01], [1, 1], [66, 83], [T0], [10.05])
    got = [matrix[0, col(names, f"tick_{k}_roundness")] for k in (2, 3, 4, 5)]
    np.testing.assert_allclose(got, [math.exp(-1), 1.0, math.exp(-0.5), 1.0], rtol=1e-9)


def test_range_grid_steps():
    # Last prices spanning 0.50 with tick 0.01: steps 0.06 and 0.08.
    matrix, names = call([T0, T0], [10.00, 10.01], [1, 1], [66, 83], [T0, T0 + SEC, T0 + 2 * SEC],
                         [10.00, 10.50, 10.03])
    assert matrix[2, col(names, "range_8_roundness")] == pytest.approx(math.exp(-0.01 / 0.03), rel=1e-9)
    assert matrix[2, col(names, "range_6_roundness")] == pytest.approx(math.exp(-0.03 / 0.04), rel=1e-9)


def test_flat_day_range_grids_repeat_tick_2():
    n = 30
    rng = np.random.default_rng(4)
    last = 10 + rng.choice([0.0, 0.01, 0.02], n)
    matrix, names = call([T0, T0], [10.00, 10.01], [1, 1], [66, 83], T0 + np.arange(n) * SEC, last)
    tick2 = matrix[:, 43:51]
    np.testing.assert_array_equal(matrix[:, 75:83], tick2)
    np.testing.assert_array_equal(matrix[:, 83:91], tick2)


def random_day(n, nt, seed):
    rng = np.random.default_rng(seed)
    mt = T0 + np.arange(n, dtype=np.int64) * 3 * SEC
    tt = np.sort(rng.integers(-SEC, n * 3 * SEC, nt)).astype(np.int64) + T0
    tp = np.round(10 + rng.normal(0, 0.03, nt), 2)
    tv = rng.integers(1, 20, nt) * 100.0
    tf = rng.choice([66, 83, 32], nt).astype(np.int32)
    last = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], n)), 2)
    av = rng.integers(0, 50, (n, 10)) * 100.0
    bv = rng.integers(0, 50, (n, 10)) * 100.0
    return tt, tp, tv, tp * tv, tf, mt, last, av, bv


def test_smoothing_and_ratios_against_pandas():
    tt, tp, tv, to, tf, mt, last, av, bv = random_day(200, 1500, seed=1)
    ap, _, bp, _ = book(last)
    matrix, names = FN(tt, tp, tv, to, tf, mt, last, ap, av, bp, bv)
    trades = pd.DataFrame({"t": tt, "v": tv, "f": tf})
    snaps = pd.DataFrame({"t": mt, "snap": np.arange(len(mt))})
    joined = pd.merge_asof(trades, snaps, on="t", direction="backward", tolerance=3 * SEC).dropna()
    total = joined.groupby("snap").v.sum().reindex(range(len(mt)), fill_value=0.0)
    buy = joined[joined.f == 66].groupby("snap").v.sum().reindex(range(len(mt)), fill_value=0.0)
    raw = (buy + 1000) / (total + 2000)
    want = raw.ewm(alpha=0.2, adjust=False).mean().to_numpy()
    np.testing.assert_allclose(matrix[:, col(names, "trade_buy_ratio_smooth")], want, rtol=1e-9)
    with np.errstate(invalid="ignore", divide="ignore"):
        near = np.nan_to_num(av[:, :3].sum(axis=1) / av.sum(axis=1), nan=0.0)
    np.testing.assert_allclose(matrix[:, col(names, "ask_near_ratio")], near, rtol=1e-12)


def test_no_nan_anywhere():
    tt, tp, tv, to, tf, mt, last, av, bv = random_day(60, 300, seed=2)
    last[[5, 6, 30]] = np.nan
    last[40] = np.inf
    ap, _, bp, _ = book(last)
    ap[10, :] = 0.0
    av[11, :] = np.nan
    bv[12, :] = 0.0
    tv[3] = np.nan
    matrix, _ = FN(tt, tp, tv, to, tf, mt, last, ap, av, bp, bv)
    assert matrix.shape == (60, 91) and np.isfinite(matrix).all()
    # A single snapshot: peak and trough columns are 0, the book columns hold its values.
    one, names = FN(tt, tp, tv, to, tf, mt[:1], last[:1], ap[:1], av[:1], bp[:1], bv[:1])
    assert np.isfinite(one).all() and (one[0, :12] == 0).all()


def test_validation_order():
    tt, tp, tv, to, tf, mt, last, av, bv = random_day(10, 40, seed=3)
    ap, _, bp, _ = book(last)
    ok = [tt, tp, tv, to, tf, mt, last, ap, av, bp, bv]

    def with_(**changes):
        args = list(ok)
        for k, v in changes.items():
            args[int(k[1:])] = v
        return args

    cases = [
        (with_(a0=tt[:0], a1=tp[:3], a5=mt[:0]), "trade 数据不能为空"),
        (with_(a1=tp[:-1]), "trade 输入数组长度不一致"),
        (with_(a6=last[:-1], a7=ap[:1]), "market 输入数组长度不一致"),
        (with_(a9=bp[:, :9]), r"盘口矩阵形状必须是 \(n_snapshots, 10\)"),
        (with_(a1=np.full_like(tp, 10.0)), "无法从 trade_price 中推断有效 tick_size"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError, match=message):
            FN(*args)
    # An empty snapshot side wins over unequal trade arrays.
    assert FN(*with_(a1=tp[:3], a5=mt[:0]))[0].shape == (0, 91)
    with pytest.raises(TypeError, match="ask_prc"):
        FN(*with_(a7=ap[:, 0]))

"""Price-grid segment features: grids, event rules and a small day checked
against a hand-built segment table."""
import numpy as np
import pytest

import korvanta

SEC = 10**9
MS = 10**6
FN = korvanta.compute_price_cycle_features_b_segments_enhanced
KEYS = ["prices", "buy_feature_names", "sell_feature_names", "buy_features", "sell_features",
        "buy_segment_counts", "sell_segment_counts"]


def rows(snapshots, side):
    """Long-form rows of one side from {time: [(level, price, volume), ...]}."""
    t, p, v, lv = [], [], [], []
    for time, levels in snapshots:
        for level, price, volume in levels[side]:
            t.append(time)
            p.append(price)
            v.append(volume)
            lv.append(level)
    return (np.array(t, np.int64), np.array(p, float), np.array(v, float), np.array(lv, np.int32))


def call(trades, snapshots=(), tick=0.01, drop=0.02, rise=0.02, use_trade_prices=False, grid=None, side=None):
    t, p, v, f = (np.array([x[i] for x in trades], dt) for i, dt in
                  enumerate([np.int64, float, float, np.int32]))
    bt, bp, bv, bn = rows(snapshots, 0)
    at, ap, av, an = rows(snapshots, 1)
    return FN(t, p, v, f, at, bt, bp, bv, bn, ap, av, an, tick, drop, rise, use_trade_prices,
              None if grid is None else np.array(grid, float), side)


# Trades (time, price, volume, flag) around the level 10.00 with thresholds 0.02:
# drops at trades 1, 4 and 10, rises at 3 and 9; trade 7 starts a run short of
# the threshold and trade 8 continues it, so neither records a drop.
DAY = [(0 * SEC, 10.00, 100, 66), (1 * SEC, 9.98, 200, 83), (2 * SEC, 10.00, 300, 66), (3 * SEC, 10.03, 400, 66),
       (4 * SEC, 9.97, 500, 83), (5 * SEC, 9.99, 600, 66), (6 * SEC, 10.00, 700, 83), (7 * SEC, 9.99, 800, 66),
       (8 * SEC, 9.97, 900, 83), (9 * SEC, 10.02, 1000, 66), (10 * SEC, 9.98, 1100, 83)]
# Snapshots (time, (bids, asks)); levels listed out of order on purpose.
BOOK = [(SEC // 2, ([(2, 10.00, 20), (1, 9.99, 10)], [(1, 10.01, 30), (2, 10.02, 40)])),
        (4 * SEC + SEC // 2, ([(1, 10.00, 50)], [(1, 10.01, 60)])),
        (8 * SEC, ([(1, 9.98, 70), (2, 9.97, 80)], [(1, 10.00, 90)]))]


def segment(first, last, ts, te, spread0, spread1, mid0, mid1, depths):
    window = [x for x in DAY[first:last + 1] if ts <= x[0] <= te]
    vol = sum(x[2] for x in window)
    at = [x for x in window if abs(x[1] - 10.0) <= 0.001]
    start, end = DAY[first][1], DAY[last][1]
    return [(te - ts) / MS, vol, len(window), sum(x[1] * x[2] for x in window) / vol,
            min(x[1] for x in window), max(x[1] for x in window),
            sum(x[2] for x in window if x[3] == 66) / vol, sum(x[2] for x in window if x[3] == 83) / vol,
            spread0, spread1 - spread0, (mid1 - mid0) / 10.0 * 10000, abs(mid0 - 10.0), abs(mid1 - 10.0),
            np.mean(depths) if depths else 0.0, max(depths) if depths else 0.0, min(depths) if depths else 0.0,
            sum(x[2] for x in at), len(at), (te - ts) / MS, last - first, start, end, (end - start) / start * 10000]


def corr(x, y):
    n = len(x)
    sx, sy, sxy, sxx, syy = sum(x), sum(y), sum(a * b for a, b in zip(x, y)), sum(a * a for a in x), sum(b * b for b in y)
    product = (n * sxx - sx * sx) * (n * syy - sy * sy)
    return (n * sxy - sx * sy) / np.sqrt(product) if product > 0 else np.nan


def aggregate(table):
    out = []
    for values in zip(*table):
        v = [x for x in values if not np.isnan(x)]
        n = len(v)
        if n == 0:
            out += [np.nan] * 6
        elif n == 1:
            out += [v[0], np.nan, v[0], np.nan, np.nan, np.nan]
        else:
            mean = sum(v) / n
            cv = np.sqrt(sum((x - mean) ** 2 for x in v) / (n - 1)) / mean if abs(mean) > 1e-10 else np.nan
            c = corr(list(range(1, n + 1)), v)
            auto = corr(v[:-1], v[1:]) if n >= 3 else np.nan
            out += [mean, cv, max(v), c, abs(c), auto]
    return out


def test_small_day_against_hand_built_segments():
    r = call(DAY, BOOK, grid=[10.0])
    assert list(r) == KEYS
    spread0, spread1 = 10.01 - 9.99, 10.00 - 9.98
    mid0, mid1 = (9.99 + 10.01) * 0.5, (9.98 + 10.00) * 0.5
    buy = [segment(1, 4, 1 * SEC, 4 * SEC, spread0, spread0, mid0, mid0, []),
           segment(4, 10, 4 * SEC, 10 * SEC, spread0, spread1, mid0, mid1, [50.0])]
    sell = [segment(3, 9, 3 * SEC, 9 * SEC, spread0, spread1, mid0, mid1, [90.0])]
    np.testing.assert_array_equal(r["buy_segment_counts"], [2.0])
    np.testing.assert_array_equal(r["sell_segment_counts"], [1.0])
    np.testing.assert_allclose(r["buy_features"][0], aggregate(buy), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(r["sell_features"][0], aggregate(sell), rtol=1e-9, atol=1e-9)
    names = r["buy_feature_names"]
    assert len(names) == 138 and names[:7] == ["duration_ms_mean", "duration_ms_cv", "duration_ms_max",
                                              "duration_ms_corr_seq", "duration_ms_abs_corr_seq",
                                              "duration_ms_autocorr", "total_volume_mean"]
    assert names[6 * 13] == "avg_bid_depth_mean" and r["sell_feature_names"][6 * 13] == "avg_ask_depth_mean"
    assert names[-1] == "total_return_bp_autocorr"


@pytest.mark.parametrize("side,buy_nan,sell_nan", [("buy", False, True), ("sell", True, False), ("BUY", False, False),
                                                   (None, False, False)])
def test_side_selection_keeps_counts(side, buy_nan, sell_nan):
    r = call(DAY, BOOK, grid=[10.0, 10.0], side=side)
    assert np.isnan(r["buy_features"]).all() == buy_nan
    assert np.isnan(r["sell_features"]).all() == sell_nan
    np.testing.assert_array_equal(r["buy_segment_counts"], [2, 2])
    np.testing.assert_array_equal(r["buy_features"][0], r["buy_features"][1])


def test_event_rules():
    # At-level trades reset the state: every excursion beyond the threshold is an event.
    osc = [(k * SEC, p, 100, 66) for k, p in enumerate([10.05, 10.00, 10.05, 10.00, 10.05, 9.95, 10.05, 9.95])]
    r = call(osc, grid=[10.0])
    assert r["sell_segment_counts"][0] == 3 and r["buy_segment_counts"][0] == 1
    # A run that starts short of the threshold records nothing however far it goes;
    # a NaN price resets the state without an event.
    short = [(k * SEC, p, 100, 66) for k, p in enumerate([10.01, 10.05, 10.00, 10.03, np.nan, 10.04, 10.00, 10.03])]
    r = call(short, grid=[10.0])
    assert r["sell_segment_counts"][0] == 2
    assert np.isnan(r["sell_features"][0]).sum() < 138
    # A level crossed downward only once has no buy segment.
    assert np.isnan(r["buy_features"][0]).all() and r["buy_segment_counts"][0] == 0


def test_grids():
    trades = [(k * SEC, p, 100, 66) for k, p in enumerate([10.004, 10.0, 10.01])]
    np.testing.assert_allclose(call(trades, use_trade_prices=True)["prices"], [10.0, 10.01])
    stepped = [(k * SEC, p, 100, 66) for k, p in enumerate([10.003, 10.021, np.nan])]
    np.testing.assert_allclose(call(stepped)["prices"], [10.0, 10.01, 10.02])
    np.testing.assert_array_equal(call(trades, grid=[10.01, 10.0, 10.01])["prices"], [10.01, 10.0, 10.01])
    for tick in (0.0, -0.01):
        r = call(stepped, tick=tick)
        assert r["prices"].shape == (0,) and r["buy_features"].shape == (0, 138)
    assert call([])["prices"].shape == (0,)


def test_tiny_tick_is_refused_promptly():
    with pytest.raises(ValueError, match="10000000 levels"):
        call(DAY, tick=1e-20)


def test_error_texts():
    t, p, v, f = (np.array([x[i] for x in DAY], dt) for i, dt in enumerate([np.int64, float, float, np.int32]))
    bt, bp, bv, bn = rows(BOOK, 0)
    at, ap, av, an = rows(BOOK, 1)
    with pytest.raises(ValueError,
                       match="^trade arrays length mismatch: price_trade holds 10 values, fewer than the 11 of exchtime_trade$"):
        FN(t, p[:-1], v, f, at, bt, bp, bv, bn, ap, av, an, 0.01, 0.02, 0.02, False)
    with pytest.raises(ValueError,
                       match="^snapshot arrays length mismatch: bid_number holds 4 values, fewer than the 5 of bid_exchtime$"):
        FN(t, p, v, f, at, bt, bp, bv, bn[:-1], ap, av, an, 0.01, 0.02, 0.02, False)
    with pytest.raises(ValueError,
                       match="^snapshot arrays length mismatch: ask_exchtime holds 3 values, fewer than the 4 of ask_price$"):
        FN(t, p, v, f, at[:-1], bt, bp, bv, bn, ap, av, an, 0.01, 0.02, 0.02, False)
    with pytest.raises(TypeError, match="not contiguous"):
        FN(t, p, v, f, at, bt, bp, bv, bn, ap, av, an, 0.01, 0.02, 0.02, False, np.arange(6.0)[::2])
    with pytest.raises(TypeError, match="not contiguous"):
        FN(t, np.repeat(p, 2)[::2], v, f, at, bt, bp, bv, bn, ap, av, an, 0.01, 0.02, 0.02, False)
    with pytest.raises(TypeError, match="use_trade_prices_as_grid"):
        FN(t, p, v, f, at, bt, bp, bv, bn, ap, av, an, 0.01, 0.02, 0.02, 1)

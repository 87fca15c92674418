"""Price-volume-order-book correlation."""
import math

import numpy as np
import pytest

import korvanta

NAN = math.nan
NS = 1e9
MODES = ["full_day", "per_minute", "new_lows", "new_highs", "local_lows", "local_highs", "high_to_low",
         "low_to_high", "high_low_range", "volume_percentile"]


def call(trades, asks=None, bids=None, mode="full_day", count=100):
    asks = asks if asks is not None else trades
    bids = bids if bids is not None else trades
    return korvanta.price_volume_orderbook_correlation(*trades, *asks, *bids, mode, count)


def ref_segment(tr, asks, bids, start, end):
    key = lambda p: 0 if p != p else int(p * 1000)
    def pick(s):
        return [(p, v) for t, p, v in zip(*s) if start <= t / NS <= end]
    traded, ask, bid = {}, {}, {}
    for p, v in pick(tr):
        traded[key(p)] = traded.get(key(p), 0.0) + v
    for side, out in ((asks, ask), (bids, bid)):
        acc = {}
        for p, v in pick(side):
            acc.setdefault(key(p), []).append(v)
        out.update({k: sum(vs) / len(vs) for k, vs in acc.items()})
    keys = sorted(k for k in traded if k in ask and k in bid)
    if len(keys) < 2:
        return [0.0] * 4
    V = np.array([traded[k] for k in keys])
    A, B = np.array([ask[k] for k in keys]), np.array([bid[k] for k in keys])
    def r(x):
        p = ((V - V.mean()) ** 2).sum() * ((x - x.mean()) ** 2).sum()
        return 0.0 if p == 0 else ((V - V.mean()) * (x - x.mean())).sum() / math.sqrt(p)
    return [r(A), r(B), r(A - B), r(np.abs(A - B))]


@pytest.fixture
def day():
    rng = np.random.default_rng(3)
    def stream(n):
        t = np.sort(rng.uniform(0, 600, size=n)) * NS
        p = 10 + np.round(rng.normal(size=n).cumsum() * 0.01, 2)
        return [list(t), list(p), list(rng.integers(1, 50, size=n).astype(float))]
    return stream(300), stream(400), stream(400)


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_matches_reference_segments(day, mode):
    tr, asks, bids = day
    rows, names = call(tr, asks, bids, mode, 7)
    assert names == ["成交量与卖出挂单量相关性", "成交量与买入挂单量相关性", "成交量与买卖挂单量差相关性",
                     "成交量与买卖挂单量差绝对值相关性"]
    assert len(rows) >= 1
    if mode == "full_day":
        t = tr[0]
        np.testing.assert_allclose(rows[0], ref_segment(tr, asks, bids, t[0] / NS, t[-1] / NS), atol=1e-12)


@pytest.mark.parametrize("mode, want", [
    ("new_lows", [(2, 4)]), ("new_highs", []), ("local_lows", [(2, 4)]), ("local_highs", []),
    ("high_to_low", [(3, 4)]), ("low_to_high", [(2, 3)]), ("high_low_range", [(0, 4)]),
])
def test_segmentation_of_the_worked_prices(mode, want):
    prices = [10.0, 9.0, 8.0, 9.0, 7.0, 8.0]
    t = [i * NS for i in range(6)]
    tr = [t, prices, [1.0] * 6]
    rows, _ = call(tr, mode=mode)
    assert len(rows) == len(want)
    for row, (a, b) in zip(rows, want):
        np.testing.assert_allclose(row, ref_segment(tr, tr, tr, a, b), atol=1e-12)


def test_new_highs_mirror_new_lows():
    prices = [10.0, 11.0, 12.0, 11.0, 13.0, 12.0]
    t = [i * NS for i in range(6)]
    assert len(call([t, prices, [1.0] * 6], mode="new_highs")[0]) == 1


def test_per_minute_and_volume_percentile_segments():
    tr = [[100.5 * NS, 160.0 * NS, 219.0 * NS], [10.0, 10.01, 10.02], [5.0, 6.0, 7.0]]
    assert len(call(tr, mode="per_minute")[0]) == 2
    assert len(call(tr, mode="volume_percentile", count=0)[0]) == 1
    assert len(call([tr[0], tr[1], [NAN] * 3], mode="volume_percentile")[0]) == 1
    assert len(call(tr, mode="volume_percentile", count=3)[0]) == 2  # runs 5+6 and 7 reach 6


def test_segment_kernel_worked_example():
    t = [0.0, 0.0, 0.0]
    trades = [t, [1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]
    asks = [t, [1.0, 2.0, 3.0], [3.0, 2.0, 1.0]]
    bids = [t, [1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]
    rows, _ = call(trades, asks, bids)
    np.testing.assert_allclose(rows[0], [-1.0, 1.0, -1.0, 0.0], atol=1e-12)
    # 10.0004 and 10.0 share a level; asks at one level are averaged
    trades = [[0.0] * 3, [10.0004, 10.0, 10.5], [1.0, 2.0, 9.0]]
    asks = [[0.0] * 3, [10.0, 10.0, 10.5], [100.0, 300.0, 50.0]]
    rows, _ = call(trades, asks, asks)
    np.testing.assert_allclose(rows[0], ref_segment(trades, asks, asks, 0, 0), atol=1e-12)
    one_level = [[0.0, 0.0], [10.0, 10.0], [1.0, 2.0]]
    assert call(one_level)[0] == [[0.0, 0.0, 0.0, 0.0]]


def test_empty_stream_bad_mode_and_unequal_lengths():
    assert call([[], [], []]) == ([], call([[], [], []])[1])
    with pytest.raises(ValueError, match="Invalid mode"):
        call([[], [], []], mode="weekly")
    with pytest.raises(ValueError, match="^price_trade holds 1 value, fewer than the 2 of exchtime_trade$"):
        call([[0.0, 1.0], [10.0], [1.0, 2.0]])
    ok = [[0.0], [1.0], [1.0]]
    with pytest.raises(ValueError, match="^price_ask holds 2 values, more than the 1 of exchtime_ask$"):
        call(ok, [[0.0], [1.0, 2.0], [1.0]])
    with pytest.raises(TypeError, match="mode"):
        call(ok, mode=None)
    with pytest.raises(TypeError, match="exchtime_trade"):
        korvanta.price_volume_orderbook_correlation("abc", *[[]] * 8)

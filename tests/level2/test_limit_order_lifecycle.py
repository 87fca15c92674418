import math
import threading

import numpy as np
import pytest
import scipy.stats

import korvanta

NAN = math.nan
BUY, SELL, CANCEL = 66, 83, 32
LIFECYCLES = [korvanta.reconstruct_limit_order_lifecycle, korvanta.reconstruct_limit_order_lifecycle_v2]
COLUMNS = ["timestamp", "side_flag", "level_index", "vol_sum", "vol_mean", "vol_std", "vol_skew",
           "vol_autocorr", "vol_trend", "id_count", "id_span", "id_mean_diff", "id_std_diff",
           "id_skew_diff", "id_trend"]
COL = {name: i for i, name in enumerate(COLUMNS)}
BID_PRICE, ASK_PRICE = 10.0, 10.05


# ---- a brute-force reference, with the statistics from numpy and scipy -----

def as_int(v):
    return 0 if math.isnan(v) else int(v)


def pearson(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if np.all(a == a[0]) or np.all(b == b[0]):
        return NAN
    return float(np.corrcoef(a, b)[0, 1])


def skew_rule(x):
    sd = np.std(x)
    return float(scipy.stats.skew(x, bias=True)) if len(x) >= 3 and sd != 0 and np.isfinite(sd) else NAN


def summarise(volumes, orders, max_order):
    if not volumes:
        return [0.0, NAN, NAN, NAN, NAN, NAN, 0.0, NAN, NAN, NAN, NAN, NAN]
    v, ids = np.array(volumes), np.array(orders, float)
    n = len(v)
    d = max_order - ids
    positions = np.arange(1, n + 1)
    return [
        v.sum(), v.mean(), np.std(v) if n >= 2 else NAN, skew_rule(v),
        pearson(v[:-1], v[1:]) if n >= 3 else NAN, pearson(v, positions) if n >= 2 else NAN,
        float(n), d.max() - d.min() if n >= 2 else 0.0, d.mean(), np.std(d) if n >= 2 else NAN, skew_rule(d),
        pearson(ids, positions) if n >= 2 else NAN,
    ]


def ref_lifecycle(ticks, snaps):
    ticks, snaps = np.asarray(ticks, float).tolist(), np.asarray(snaps, float).tolist()
    n = len(ticks)
    flags = [as_int(t[4]) for t in ticks]
    asks = [as_int(t[5]) for t in ticks]
    bids = [as_int(t[6]) for t in ticks]
    rows = []
    c, max_bid, max_ask = 0, 0, 0
    for snap in snaps:
        when = snap[0]
        while c < n and ticks[c][0] < when:
            max_bid, max_ask = max(max_bid, bids[c]), max(max_ask, asks[c])
            c += 1
        start = c
        while c < n and ticks[c][0] == when:
            max_bid, max_ask = max(max_bid, bids[c]), max(max_ask, asks[c])
            c += 1
        for side in (0, 1):
            max_order = max_ask if side else max_bid
            for level in range(1, 11):
                price = snap[20 + level] if side else snap[level]
                volumes, orders = [], []
                for j in range(start, n):
                    p = ticks[j][1]
                    if (p > price) if side else (p < price):
                        break
                    if p != price:
                        continue
                    order = asks[j] if side else bids[j]
                    if flags[j] == (BUY if side else SELL) and order <= max_order:
                        volumes.append(ticks[j][2])
                        orders.append(order)
                rows.append([when, side, level] + summarise(volumes, orders, max_order))
    return np.array(rows, float).reshape(len(rows), 15)


# ---- inputs ------------------------------------------------------------------

def tick(time, price, flag, ask_order=0, bid_order=0, volume=100.0):
    return [time, price, volume, price * volume, flag, ask_order, bid_order]


def snapshot(time, bid=(BID_PRICE,), ask=(ASK_PRICE,)):
    bids = list(bid) + [1.0 - i for i in range(10 - len(bid))]
    asks = list(ask) + [90.0 + i for i in range(10 - len(ask))]
    return [time] + bids + [0.0] * 10 + asks + [0.0] * 10


def ticks_of(*rows):
    return np.array(rows, float).reshape(len(rows), 7)


def snaps_of(*rows):
    return np.array(rows, float).reshape(len(rows), 41)


def random_day(seed):
    rng = np.random.default_rng(seed)
    grid = [round(10.0 + 0.01 * i, 2) for i in range(8)]
    n = int(rng.integers(0, 150))
    path = np.clip(np.cumsum(rng.integers(-1, 2, n)) + 4, 0, len(grid) - 1)
    ticks = np.column_stack([
        np.sort(rng.integers(0, 40, n)).astype(float),
        np.array(grid)[path] if n else np.zeros(0),
        rng.integers(1, 10, n) * 100.0,
        rng.random(n),
        rng.choice([BUY, SELL, CANCEL], n, p=[0.45, 0.45, 0.1]),
        rng.integers(1, 300, n),
        rng.integers(1, 300, n),
        rng.random((n, int(rng.integers(0, 3)))),  # extra columns are ignored
    ]) if n else np.zeros((0, 7))
    m = int(rng.integers(0, 7))
    snaps = np.column_stack([
        np.sort(rng.integers(-2, 42, m)).astype(float),
        rng.choice(grid, (m, 10)), rng.random((m, 10)),
        rng.choice(grid, (m, 10)), rng.random((m, 10)),
    ]) if m else np.zeros((0, 41))
    # Now and then a NaN where the day may carry one.
    for array, columns in ((ticks, [0, 1, 4, 5, 6]), (snaps, [0, 1, 21])):
        if len(array) and rng.random() < 0.4:
            array[rng.integers(len(array)), rng.choice(columns)] = NAN
    return ticks, snaps


# ---- whole days against the reference -----------------------------------------

@pytest.mark.parametrize("lifecycle", LIFECYCLES)
@pytest.mark.parametrize("seed", range(25))
def test_random_days_match_reference(lifecycle, seed):
    ticks, snaps = random_day(seed)
    out = lifecycle(ticks, snaps)
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.shape == (20 * len(snaps), 15)
    np.testing.assert_allclose(out, ref_lifecycle(ticks, snaps), rtol=1e-9, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("seed", range(25))
def test_both_versions_agree_cell_for_cell(seed):
    ticks, snaps = random_day(seed)
    np.testing.assert_array_equal(korvanta.reconstruct_limit_order_lifecycle(ticks, snaps),
                                  korvanta.reconstruct_limit_order_lifecycle_v2(ticks, snaps))


def test_rows_run_snapshot_side_level():
    out = korvanta.reconstruct_limit_order_lifecycle(np.zeros((0, 7)), snaps_of(snapshot(5.0), snapshot(6.0)))
    expected = [(t, side, level) for t in (5.0, 6.0) for side in (0, 1) for level in range(1, 11)]
    np.testing.assert_array_equal(out[:, :3], expected)


@pytest.mark.parametrize("layout", ["fortran", "strided"])
def test_any_memory_layout_gives_the_same_result(layout):
    ticks, snaps = random_day(4)
    expected = korvanta.reconstruct_limit_order_lifecycle(ticks, snaps)
    if layout == "fortran":
        ticks, snaps = np.asfortranarray(ticks), np.asfortranarray(snaps)
    else:
        ticks = np.repeat(np.hstack([ticks, ticks]), 2, axis=0)[::2, : ticks.shape[1]]
        snaps = np.repeat(snaps, 2, axis=0)[::2]
        assert not ticks.flags.c_contiguous
    np.testing.assert_array_equal(korvanta.reconstruct_limit_order_lifecycle(ticks, snaps), expected)


# ---- matching rules ------------------------------------------------------------

def counts(out, snapshot_index=0, side=0, level=1):
    row = out[20 * snapshot_index + 10 * side + level - 1]
    return row[COL["vol_sum"]], row[COL["id_count"]]


# Each case: trades around one snapshot at time 5 (bid 10.00, ask 10.05),
# the row's side and the expected (vol_sum, id_count).
MATCH_CASES = {
    "seller at bid, resting order": ([tick(1, 10.0, SELL, bid_order=7), tick(6, 10.0, SELL, bid_order=7, volume=300)],
                                     0, (300.0, 1.0)),
    "trade at the snapshot time matches and sets the threshold": ([tick(5, 10.0, SELL, bid_order=9)], 0, (100.0, 1.0)),
    "order placed after the snapshot is skipped, the scan goes on": (
        [tick(1, 10.0, SELL, bid_order=5), tick(6, 10.0, SELL, bid_order=6), tick(7, 10.0, SELL, bid_order=4, volume=200)],
        0, (200.0, 1.0)),
    "a trade below the bid ends the scan": (
        [tick(1, 10.0, SELL, bid_order=5), tick(6, 9.99, SELL, bid_order=5), tick(7, 10.0, SELL, bid_order=5)],
        0, (0.0, 0.0)),
    "a trade above the bid is skipped": (
        [tick(1, 10.0, SELL, bid_order=5), tick(6, 10.02, SELL, bid_order=5), tick(7, 10.0, SELL, bid_order=5)],
        0, (100.0, 1.0)),
    "buyer at the bid never matches": ([tick(1, 10.0, BUY, ask_order=5, bid_order=5), tick(6, 10.0, BUY, 5, 5)],
                                       0, (0.0, 0.0)),
    "buyer at the ask, resting order": ([tick(1, 10.05, BUY, ask_order=8), tick(6, 10.05, BUY, ask_order=3)],
                                        1, (100.0, 1.0)),
    "seller at the ask never matches": ([tick(1, 10.05, SELL, 5, 5), tick(6, 10.05, SELL, 5, 5)], 1, (0.0, 0.0)),
    "a trade above the ask ends the scan": (
        [tick(1, 10.05, BUY, ask_order=8), tick(6, 10.06, BUY, ask_order=3), tick(7, 10.05, BUY, ask_order=3)],
        1, (0.0, 0.0)),
    "trades before the snapshot do not count": ([tick(1, 10.0, SELL, bid_order=7)], 0, (0.0, 0.0)),
    "NaN flag and order number read as 0": ([tick(1, 10.0, SELL, bid_order=4), tick(6, 10.0, NAN, bid_order=NAN)],
                                            0, (0.0, 0.0)),
}


@pytest.mark.parametrize("case", MATCH_CASES, ids=list(MATCH_CASES))
def test_matching_rules(case):
    trades, side, expected = MATCH_CASES[case]
    out = korvanta.reconstruct_limit_order_lifecycle(ticks_of(*trades), snaps_of(snapshot(5.0)))
    assert counts(out, side=side) == expected


def test_equal_snapshot_times_second_starts_after_the_trades_at_that_time():
    trades = ticks_of(tick(1, 10.0, SELL, bid_order=3), tick(5, 10.0, SELL, bid_order=3))
    out = korvanta.reconstruct_limit_order_lifecycle(trades, snaps_of(snapshot(5.0), snapshot(5.0)))
    assert counts(out, 0) == (100.0, 1.0)
    assert counts(out, 1) == (0.0, 0.0)


def test_nan_snapshot_time_leaves_the_cursor_where_it_was():
    trades = ticks_of(tick(1, 10.0, SELL, bid_order=3), tick(4, 10.0, SELL, bid_order=2),
                      tick(6, 10.0, SELL, bid_order=1))
    out = korvanta.reconstruct_limit_order_lifecycle(trades, snaps_of(snapshot(3.0), snapshot(NAN), snapshot(5.0)))
    np.testing.assert_array_equal(out[20:40, 1:], out[0:20, 1:])
    assert np.isnan(out[20:40, 0]).all()
    assert counts(out, 0) == (200.0, 2.0) and counts(out, 2) == (100.0, 1.0)


# ---- features of the matched trades -------------------------------------------

def bid_row(trades, max_order_trade=None):
    before = [max_order_trade] if max_order_trade else []
    out = korvanta.reconstruct_limit_order_lifecycle(ticks_of(*before, *trades), snaps_of(snapshot(5.0)))
    return dict(zip(COLUMNS, out[0]))


def test_no_trades_gives_zero_sums_and_nan_features():
    out = korvanta.reconstruct_limit_order_lifecycle(np.zeros((0, 7)), snaps_of(snapshot(5.0)))
    assert out.shape == (20, 15)
    np.testing.assert_array_equal(out[:, [COL["vol_sum"], COL["id_count"]]], 0.0)
    rest = [i for i in range(3, 15) if i not in (COL["vol_sum"], COL["id_count"])]
    assert np.isnan(out[:, rest]).all()


@pytest.mark.parametrize("lifecycle", LIFECYCLES)
def test_no_snapshots(lifecycle):
    assert lifecycle(ticks_of(tick(1, 10.0, SELL, bid_order=1)), np.zeros((0, 41))).shape == (0, 15)


def test_one_matched_trade():
    row = bid_row([tick(6, 10.0, SELL, bid_order=4, volume=700)], tick(1, 9.0, SELL, bid_order=10))
    assert (row["vol_sum"], row["vol_mean"], row["id_count"], row["id_span"], row["id_mean_diff"]) == \
        (700.0, 700.0, 1.0, 0.0, 6.0)
    assert np.isnan([row[c] for c in ("vol_std", "vol_skew", "vol_autocorr", "vol_trend",
                                      "id_std_diff", "id_skew_diff", "id_trend")]).all()


@pytest.mark.parametrize("volumes, trend", [((100, 300), 1.0), ((300, 100), -1.0), ((200, 200), NAN)])
def test_two_matched_trades(volumes, trend):
    trades = [tick(6 + i, 10.0, SELL, bid_order=2 + 3 * i, volume=v) for i, v in enumerate(volumes)]
    row = bid_row(trades, tick(1, 9.0, SELL, bid_order=10))
    assert row["vol_std"] == pytest.approx(abs(volumes[0] - volumes[1]) / 2)
    np.testing.assert_equal(row["vol_trend"], trend)
    assert np.isnan(row["vol_skew"]) and np.isnan(row["vol_autocorr"])
    assert (row["id_span"], row["id_mean_diff"], row["id_std_diff"], row["id_trend"]) == (3.0, 6.5, 1.5, 1.0)


def test_equal_volumes_and_evenly_rising_order_numbers():
    trades = [tick(6 + i, 10.0, SELL, bid_order=1 + 2 * i, volume=500) for i in range(5)]
    row = bid_row(trades, tick(1, 9.0, SELL, bid_order=20))
    assert np.isnan(row["vol_trend"]) and np.isnan(row["vol_skew"]) and np.isnan(row["vol_autocorr"])
    assert row["vol_std"] == 0.0
    assert row["id_trend"] == pytest.approx(1.0) and row["id_span"] == 8.0


# ---- errors ----------------------------------------------------------------------

SHORT_TICKS_V1 = "ticks_array需要至少7列"
SHORT_TICKS_V2 = "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)"
SHORT_SNAPS = "snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)"


@pytest.mark.parametrize("lifecycle, tick_columns, snap_columns, message", [
    (korvanta.reconstruct_limit_order_lifecycle, 6, 41, SHORT_TICKS_V1),
    (korvanta.reconstruct_limit_order_lifecycle_v2, 6, 41, SHORT_TICKS_V2),
    (korvanta.reconstruct_limit_order_lifecycle, 6, 40, SHORT_TICKS_V1),  # trades are checked first
    (korvanta.reconstruct_limit_order_lifecycle, 7, 40, SHORT_SNAPS),
    (korvanta.reconstruct_limit_order_lifecycle_v2, 7, 40, SHORT_SNAPS),
])
def test_too_few_columns(lifecycle, tick_columns, snap_columns, message):
    with pytest.raises(ValueError) as raised:
        lifecycle(np.zeros((2, tick_columns)), np.zeros((1, snap_columns)))
    assert str(raised.value) == message


@pytest.mark.parametrize("lifecycle", LIFECYCLES)
@pytest.mark.parametrize("ticks, snaps, name", [
    (np.zeros((2, 7), np.float32), np.zeros((1, 41)), "ticks_array"),
    (np.zeros(7), np.zeros((1, 41)), "ticks_array"),
    (np.zeros((2, 7)), [[0.0] * 41], "snaps_array"),
    (np.zeros((2, 7)), np.zeros((1, 41), np.int64), "snaps_array"),
])
def test_wrong_array_types(lifecycle, ticks, snaps, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        lifecycle(ticks, snaps)


@pytest.mark.parametrize("lifecycle", LIFECYCLES)
def test_signature(lifecycle):
    assert lifecycle.__text_signature__ == "(ticks_array, snaps_array)"


def test_docstrings():
    # The first carries its signature alone; the second documents its layout.
    assert korvanta.reconstruct_limit_order_lifecycle.__doc__ is None
    doc = korvanta.reconstruct_limit_order_lifecycle_v2.__doc__.split("\n")
    assert len(doc) == 40 and doc[0] == "限价单生命周期重建 v2" and doc[1] == ""
    assert doc[-1] == "  - 列14: id_trend (订单ID趋势相关性)"


# ---- the interpreter lock ---------------------------------------------------------

def slow_day():
    # Every level scan runs to the end of the day: no trade falls below the
    # bid prices or rises above the ask prices.
    n, m = 20000, 300
    ticks = np.zeros((n, 7))
    ticks[:, 0] = np.arange(n)
    ticks[:, 1] = 50.0
    snaps = np.zeros((m, 41))
    snaps[:, 0] = np.arange(m)
    snaps[:, 1:11] = 1.0
    snaps[:, 21:31] = 99.0
    return ticks, snaps


def test_lock_is_released_while_computing():
    ticks, snaps = slow_day()
    done = threading.Event()
    ticks_seen = []

    def count():
        while not done.is_set():
            ticks_seen.append(None)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks_seen)
        out = korvanta.reconstruct_limit_order_lifecycle(ticks, snaps)
        during = len(ticks_seen) - before
    finally:
        done.set()
        counter.join()
    assert out.shape == (20 * len(snaps), 15)
    assert during > 1000


def test_concurrent_calls_agree():
    days = [random_day(seed) for seed in range(8)]
    expected = [korvanta.reconstruct_limit_order_lifecycle(*day) for day in days]
    results = [None] * len(days)

    def run(i):
        results[i] = korvanta.reconstruct_limit_order_lifecycle_v2(*days[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(days))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)

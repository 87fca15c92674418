"""Large resting-order event features: the four functions against a plain-Python
reference, the promised cross-checks between versions and paths, and the
argument errors."""
import math

import numpy as np
import pytest

import korvanta
import allo_days as days
import allo_reference as ref

EXPANDED = {
    1: korvanta.compute_allo_microstructure_features_tris_expanded,
    2: korvanta.compute_allo_microstructure_features_tris_expanded_v2,
    3: korvanta.compute_allo_microstructure_features_tris_expanded_v3,
}
FUNCTIONS = [korvanta.compute_allo_microstructure_features, *EXPANDED.values()]
I64_MIN, I64_MAX = -(2 ** 63), 2 ** 63 - 1


def expanded(version, day, **params):
    return EXPANDED[version](*days.positional(day), **params)


def reference_tables(day, version, **params):
    trades, snaps = ref.records_from_arrays(day)
    return ref.expanded(trades, snaps, version, **params)


def assert_tables_match_reference(day, version, **params):
    arrays, names = expanded(version, day, **{k: v for k, v in _kw(params).items()})
    rows = reference_tables(day, version, **params)
    assert len(arrays) == len(names) == 9
    for c in range(9):
        want = np.array(rows[c], dtype=np.float64).reshape(-1, 21)
        assert arrays[c].shape == want.shape, f"combination {c}"
        np.testing.assert_allclose(arrays[c], want, rtol=1e-7, atol=1e-12, err_msg=f"combination {c}")
        assert names[c] == ref.names_of(ref.MODES[c // 3], ref.SIDES[c % 3])
    return arrays


def _kw(params):
    """Reference parameter names to the functions' keywords."""
    names = {"k1": "k1_horizontal", "k2": "k2_vertical", "window": "window_size", "decay": "decay_threshold"}
    return {names[k]: v for k, v in params.items()}


@pytest.fixture(scope="module")
def generated():
    return {seed: days.generate_day(seed) for seed in (3, 4)}


# ---- the reference on the worked examples ------------------------------------------------------


def worked_event():
    sec = days.SECOND
    return ref.Event(2, 4, 6 * sec, 12 * sec, 1, 9.99, 50000.0, True)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_reference_gives_the_worked_example_values(version):
    trades, snaps = ref.records_from_arrays(days.worked_example_day())
    f = dict(zip(ref.FEATURE_NAMES, ref.features(worked_event(), snaps, trades, version)))
    expected = {
        "M1_relative_prominence": 5.0, "M3_flicker_frequency": 1 / 6, "M7_queue_loitering_duration": 6.0,
        "M8_frontrun_passive": 0.24, "M19_shielding_thickness_ratio": 0.24, "M9_frontrun_active": 700.0,
        "M10_ally_retreat_rate": 14000 / 150000, "M15_fox_tiger_index": 0.6, "M16_shadow_projection_ratio": 50.0,
        "M17_gravitational_redshift": 0.01 / 3, "M20_oxygen_saturation": 2 / 11,
        "M21_suffocation_integral": 0.0089835, "M22_local_survivor_bias": 10.001 - 10.014,
    }
    for name, want in expected.items():
        assert f[name] == pytest.approx(want, rel=1e-4), name


def test_reference_without_the_best_level_at_12s_parts_versions():
    trades, snaps = ref.records_from_arrays(days.worked_example_day(drop_best_at_12s=True))
    v1 = dict(zip(ref.FEATURE_NAMES, ref.features(worked_event(), snaps, trades, 1)))
    v2 = dict(zip(ref.FEATURE_NAMES, ref.features(worked_event(), snaps, trades, 2)))
    assert v2["M8_frontrun_passive"] == pytest.approx(0.2) and v2["M19_shielding_thickness_ratio"] == pytest.approx(0.2)
    assert v2["M15_fox_tiger_index"] == pytest.approx(0.5)
    assert v1["M8_frontrun_passive"] == pytest.approx(0.533333, rel=1e-5)
    assert v1["M15_fox_tiger_index"] == pytest.approx(1.333333, rel=1e-5)


def test_reference_morphology_worked_example():
    sec = days.SECOND
    trades = [ref.Trade(t * sec, 10.0, v, 10.0 * v, 66) for t, v in ((0, 100), (1, 300), (3, 200), (6, 400))]
    skew, peak, courage, entropy = ref.morphology(trades, 0, 10 * sec)
    assert skew == pytest.approx(0.498784, rel=1e-5)
    assert (peak, courage) == (pytest.approx(0.6), pytest.approx(0.8))
    assert entropy == pytest.approx(math.log(3))


def test_reference_cache_averages_the_entries_in_the_window():
    # The price 10.00 stands on 3 of the 100 snapshots before snapshot 150.
    level = lambda p, v: [(p, v)] + [(9.0 - 0.01 * k, 1.0) for k in range(9)]
    snaps = [ref.Snap(i, level(9.5, 1.0), level(11.0, 1.0)) for i in range(200)]
    for i, v in ((60, 10.0), (90, 20.0), (120, 30.0), (40, 1000.0)):
        snaps[i].bids = level(10.0, v)
    cache = ref.MovingAvgCache(snaps, True, 100)
    assert cache.get_avg(ref.price_key(10.0), 150) == 20.0
    assert cache.get_avg(ref.price_key(10.0), 60) == 1000.0  # the current snapshot is not its own history
    assert cache.get_avg(ref.price_key(12.34), 150) == 0.0


# ---- the functions against the reference --------------------------------------------------------


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("seed, params", [
    (3, dict(window=30)),
    (4, dict(window=30, k1=1.5, k2=4.0, decay=0.6)),
    (3, dict()),  # the defaults: window 100
])
def test_generated_days_match_reference(generated, version, seed, params):
    arrays = assert_tables_match_reference(generated[seed], version, **params)
    assert sum(a.shape[0] for a in arrays) > 0


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("window", [0, 1, 2])
@pytest.mark.parametrize("drop", [False, True])
def test_worked_example_day_matches_reference(version, window, drop):
    assert_tables_match_reference(days.worked_example_day(drop), version, window=window, k1=1.2, k2=2.0)


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("edge", ["low", "high"])
def test_windows_reaching_past_the_time_range_end_at_it(version, edge):
    # The 300 s windows around events and the pre-window would wrap around
    # the 64-bit range; they must end at it, as with exact integer bounds.
    n, step = 120, 3 * days.SECOND
    if edge == "low":
        start = I64_MIN + 200 * days.SECOND
    else:
        start = I64_MAX - 250 * days.SECOND - (n - 1) * step - days.SECOND
    day = days.generate_day(7, n_snaps=n, n_trades=500, start_ns=start, step_ns=step)
    arrays = assert_tables_match_reference(day, version, window=20)
    assert sum(a.shape[0] for a in arrays) > 0


@pytest.mark.parametrize("version", [1, 2, 3])
def test_repeated_stamps_and_zero_volumes_match_reference(version):
    # Equal stamps at range bounds, simultaneous snapshot pairs and surrounding
    # trades without volume: where the indexed version parts from the scans.
    day = days.generate_day(8, n_snaps=160, n_trades=900, repeat_fraction=0.2, zero_volume_fraction=0.3)
    arrays = assert_tables_match_reference(day, version, window=20)
    assert sum(a.shape[0] for a in arrays) > 0


@pytest.mark.parametrize("version", [1, 2, 3])
def test_non_finite_inputs_become_zero_cells_only(version):
    day = days.generate_day(5, n_snaps=150, n_trades=600)
    rng = np.random.default_rng(0)
    day["trade_volume"][rng.choice(600, 20, replace=False)] = np.nan
    day["trade_price"][rng.choice(600, 5, replace=False)] = 0.0
    day["bid_vol4"][rng.choice(150, 5, replace=False)] = np.inf
    day["ask_prc2"][rng.choice(150, 5, replace=False)] = np.nan
    day["ask_vol1"][rng.choice(150, 5, replace=False)] = np.nan
    day["bid_prc1"][rng.choice(150, 3, replace=False)] = np.inf
    arrays = assert_tables_match_reference(day, version, window=20)
    assert all(np.isfinite(a).all() for a in arrays)


# ---- cross-checks between paths and versions ------------------------------------------------------


def test_mean_path_equals_column_means_of_expanded_tables(generated):
    day = generated[3]
    trades, snaps = ref.records_from_arrays(day)
    raw = ref.expanded(trades, snaps, 1, window=30, raw=True)
    assert all(math.isfinite(x) for rows in raw for row in rows for x in row)  # the equality needs finite values
    tables, _ = expanded(1, day, window_size=30)
    f = korvanta.compute_allo_microstructure_features
    for mode, side, combos in [("tris", "tris", range(9)), ("tris", "ask", [1, 4, 7]), ("vertical", "tris", [3, 4, 5])]:
        means, names = f(*days.positional(day), mode, side, window_size=30)
        assert means.shape == (1, 21 * len(combos))
        for block, c in enumerate(combos):
            table = tables[c]
            want = [sum(table[:, k].tolist()) / table.shape[0] if table.shape[0] else 0.0 for k in range(21)]
            assert means[0, block * 21:(block + 1) * 21].tolist() == want
            assert names[block * 21:(block + 1) * 21] == ref.names_of(ref.MODES[c // 3], ref.SIDES[c % 3])


def test_mean_path_writes_a_non_finite_mean_as_zero():
    day = days.generate_day(5, n_snaps=150, n_trades=600)
    day["trade_volume"][::7] = np.nan
    trades, snaps = ref.records_from_arrays(day)
    raw = ref.expanded(trades, snaps, 1, window=20, raw=True)
    want = []
    for rows in raw:
        for k in range(21):
            if rows:
                acc = -0.0
                for row in rows:
                    acc += row[k]
                want.append(ref.finite(acc / len(rows)))
            else:
                want.append(0.0)
    got, _ = korvanta.compute_allo_microstructure_features(*days.positional(day), "tris", "tris", window_size=20)
    np.testing.assert_allclose(got[0], want, rtol=1e-7, atol=1e-12)
    assert any(not math.isfinite(row[4]) for rows in raw for row in rows)  # the day does hold non-finite values


@pytest.mark.parametrize("c", range(9))
def test_single_combination_path_equals_its_expanded_table(generated, c):
    day = generated[4]
    tables, _ = expanded(1, day, window_size=30)
    table, names = korvanta.compute_allo_microstructure_features(
        *days.positional(day), ref.MODES[c // 3], ref.SIDES[c % 3], window_size=30)
    np.testing.assert_array_equal(table, tables[c])
    assert names == ref.FEATURE_NAMES


@pytest.mark.parametrize("seed", [3, 4])
def test_version_3_equals_version_2_on_whole_volumes_and_distinct_stamps(generated, seed):
    v2, n2 = expanded(2, generated[seed], window_size=30)
    v3, n3 = expanded(3, generated[seed], window_size=30)
    assert n2 == n3
    for a, b in zip(v2, v3):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_window_zero_finds_nothing_vertically_and_both_is_horizontal(generated, version):
    tables, _ = expanded(version, generated[3], window_size=0)
    assert [tables[c].shape for c in (3, 4, 5)] == [(0, 21)] * 3
    for c in range(3):
        np.testing.assert_array_equal(tables[6 + c], tables[c])
    assert tables[2].shape[0] > 0


def sorted_rows(a):
    return a[np.lexsort(a.T[::-1])] if a.shape[0] else a


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_side_both_is_the_union_of_bid_and_ask(generated, version, mode):
    tables, _ = expanded(version, generated[4], window_size=30)
    union = np.vstack([tables[3 * mode], tables[3 * mode + 1]])
    np.testing.assert_array_equal(sorted_rows(tables[3 * mode + 2]), sorted_rows(union))


def test_unordered_stamps_are_accepted():
    day = days.generate_day(6, n_snaps=120, n_trades=400)
    rng = np.random.default_rng(1)
    order = rng.permutation(400)
    for name in days.ARRAY_NAMES[:5]:
        day[name] = day[name][order]
    day["snap_exchtime"] = day["snap_exchtime"][rng.permutation(120)]
    for version in (1, 2, 3):
        tables, _ = expanded(version, day, window_size=20)
        assert all(t.shape[1] == 21 and np.isfinite(t).all() for t in tables)
    assert_tables_match_reference(day, 1, window=20)


# ---- shapes and names --------------------------------------------------------------------------------


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("day", ["empty", "window"])
def test_days_without_events_give_nine_empty_tables(version, day):
    data = days.empty_day() if day == "empty" else days.generate_day(3, n_snaps=100, n_trades=50)
    tables, names = expanded(version, data)
    assert [t.shape for t in tables] == [(0, 21)] * 9
    assert all(t.dtype == np.float64 for t in tables)
    assert names[0][0] == "horizontal_bid_M1_relative_prominence"
    assert names[8][0] == "both_both_M1_relative_prominence" and names[8][-1] == "both_both_M22_local_survivor_bias"


def test_single_function_on_days_without_events():
    f = korvanta.compute_allo_microstructure_features
    empty = days.positional(days.empty_day())
    table, names = f(*empty)
    assert table.shape == (0, 21) and names == ref.FEATURE_NAMES
    means, names = f(*empty, "tris", "tris")
    assert means.shape == (1, 189) and not means.any()
    assert names[0] == "horizontal_bid_M1_relative_prominence" and names[-1] == "both_both_M22_local_survivor_bias"
    day = days.positional(days.generate_day(3))
    assert f(*day, "both", "xyz", window_size=30)[0].shape == (0, 21)
    assert f(*day, "both", "TRIS", window_size=30)[0].shape == (0, 21)


@pytest.mark.parametrize("mode, side, count, first, col22", [
    ("tris", "ask", 63, "horizontal_ask_M1_relative_prominence", "vertical_ask_M1_relative_prominence"),
    ("vertical", "tris", 63, "vertical_bid_M1_relative_prominence", "vertical_ask_M1_relative_prominence"),
    ("tris", "tris", 189, "horizontal_bid_M1_relative_prominence", "horizontal_ask_M1_relative_prominence"),
    ("xyz", "tris", 63, "xyz_bid_M1_relative_prominence", "xyz_ask_M1_relative_prominence"),
])
def test_mean_path_column_names(mode, side, count, first, col22):
    table, names = korvanta.compute_allo_microstructure_features(*days.positional(days.empty_day()), mode, side)
    assert table.shape == (1, count) and len(names) == count
    assert names[0] == first and names[21] == col22


def test_defaults_are_those_documented(generated):
    day = days.positional(generated[3])
    f = korvanta.compute_allo_microstructure_features
    np.testing.assert_array_equal(f(*day)[0], f(*day, "both", "both", 2.0, 5.0, 100, 0.5)[0])
    for fn in EXPANDED.values():
        a = fn(*day)[0]
        b = fn(*day, k1_horizontal=2.0, k2_vertical=5.0, window_size=100, decay_threshold=0.5)[0]
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


def test_trade_and_snapshot_counts_are_independent():
    day = days.generate_day(3, n_snaps=50, n_trades=100)
    for fn in FUNCTIONS:
        fn(*days.positional(day), window_size=10)


# ---- argument errors -----------------------------------------------------------------------------------


def replaced(name, value):
    def make(arrays):
        arrays = dict(arrays)
        arrays[name] = value(arrays[name]) if callable(value) else value
        return [arrays[n] for n in days.ARRAY_NAMES], {}
    return make


def keyword(**kw):
    return lambda arrays: ([arrays[n] for n in days.ARRAY_NAMES], kw)


ERRORS = [
    ("int64 flags", replaced("trade_flag", lambda a: a.astype(np.int64)), TypeError,
     "argument 'trade_flag': type mismatch"),
    ("float32 price", replaced("bid_prc3", lambda a: a.astype(np.float32)), TypeError,
     "argument 'bid_prc3': type mismatch"),
    ("two dimensions", replaced("trade_price", lambda a: a.reshape(1, -1)), TypeError,
     "argument 'trade_price': dimensionality mismatch"),
    ("None array", replaced("ask_vol10", None), TypeError, "argument 'ask_vol10'"),
    ("list", replaced("snap_exchtime", lambda a: a.tolist()), TypeError, "argument 'snap_exchtime'"),
    ("None parameter", keyword(k2_vertical=None), TypeError, "argument 'k2_vertical'"),
    ("negative window", keyword(window_size=-1), OverflowError, None),
    ("huge window", keyword(window_size=2 ** 64), OverflowError, None),
    ("fractional window", keyword(window_size=2.5), TypeError, "argument 'window_size'"),
    ("strided view", replaced("ask_prc5", lambda a: np.repeat(a, 2)[::2]), TypeError,
     "^The given array is not contiguous$"),
    ("strided view and bad lengths", lambda a: (
        [a[n] if n not in ("trade_price", "bid_vol2") else
         (a[n][:-1] if n == "trade_price" else np.repeat(a[n], 2)[::2]) for n in days.ARRAY_NAMES], {}),
     TypeError, "^The given array is not contiguous$"),
    ("trade lengths", replaced("trade_turnover", lambda a: a[:-1]), ValueError,
     r"^逐笔成交数据各列长度不一致: trade_turnover holds (\d+) values, fewer than the \d+ of trade_exchtime$"),
    ("trade and book lengths", lambda a: (
        [a[n][:-1] if n in ("trade_flag", "ask_vol1") else a[n] for n in days.ARRAY_NAMES], {}),
     ValueError, r"^逐笔成交数据各列长度不一致: trade_flag holds \d+ values, fewer than the \d+ of trade_exchtime$"),
    ("book lengths", replaced("ask_vol7", lambda a: a[:-1]), ValueError,
     r"^盘口快照数据各列长度不一致: ask_vol7 holds \d+ values, fewer than the \d+ of snap_exchtime$"),
    ("missing array", lambda a: ([a[n] for n in days.ARRAY_NAMES[:-1]], {}), TypeError, "ask_vol10"),
]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("case, build, exc, match", ERRORS, ids=[e[0] for e in ERRORS])
def test_argument_errors(fn, case, build, exc, match):
    args, kw = build(days.worked_example_day())
    with pytest.raises(exc, match=match):
        fn(*args, **kw)


@pytest.mark.parametrize("fn", list(EXPANDED.values()), ids=lambda f: f.__name__)
@pytest.mark.parametrize("word", ["detection_mode", "side_filter"])
def test_expanded_functions_refuse_mode_and_side(fn, word):
    with pytest.raises(TypeError, match=f"{fn.__name__}.*unexpected keyword argument '{word}'"):
        fn(*days.positional(days.worked_example_day()), **{word: "both"})


def test_single_function_refuses_a_non_string_mode():
    with pytest.raises(TypeError, match="argument 'side_filter'"):
        korvanta.compute_allo_microstructure_features(*days.positional(days.empty_day()), "both", 3)


def test_docstrings_open_with_their_titles():
    lines = {fn.__name__: fn.__doc__.splitlines()[0] for fn in FUNCTIONS}
    assert lines == {
        "compute_allo_microstructure_features": "计算非对称大挂单微观结构特征",
        "compute_allo_microstructure_features_tris_expanded": "计算非对称大挂单微观结构特征 - tris扩展版本",
        "compute_allo_microstructure_features_tris_expanded_v2": "计算非对称大挂单微观结构特征 v2 - 价格锚定版本",
        "compute_allo_microstructure_features_tris_expanded_v3": "计算非对称大挂单微观结构特征 v3 - 性能优化版本",
    }


class Marked(np.ndarray):
    pass


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_read_only_subclassed_and_equivalent_dtype_arrays_are_accepted(fn):
    day = days.worked_example_day()
    plain = fn(*days.positional(day), window_size=1)
    for name in days.ARRAY_NAMES:
        day[name].setflags(write=False)
    day["bid_vol2"] = day["bid_vol2"].view(Marked)
    day["trade_exchtime"] = day["trade_exchtime"].astype("<i8")
    again = fn(*days.positional(day), window_size=1)
    for a, b in zip(plain[0] if isinstance(plain[0], list) else [plain[0]],
                    again[0] if isinstance(again[0], list) else [again[0]]):
        np.testing.assert_array_equal(a, b)

"""Grid theme factors: batch, multi-segment, from-minute, names, errors."""
import math

import numpy as np
import pytest

import korvanta
import theme_cluster_reference as ref
from test_theme_cluster_factors import N_STOCKS, day_matrices

GRID = dict(k_values=[3], align_methods=["hungarian"], distance_metrics=["euclidean"], distance_thresholds=[-1.0],
            lookback_values=[5])


def batch(features, micro, n_threads=2, **grid):
    g = {**GRID, **grid}
    return korvanta.theme_cluster_factors_batch(features, micro, g["k_values"], g["align_methods"],
                                                g["distance_metrics"], g["distance_thresholds"],
                                                g["lookback_values"], n_threads)


def multi(segments, n_threads=2, **grid):
    g = {**GRID, **grid}
    return korvanta.theme_cluster_factors_batch_multi_segments(segments, g["k_values"], g["align_methods"],
                                                               g["distance_metrics"], g["distance_thresholds"],
                                                               g["lookback_values"], n_threads)


def from_minute(block, segments, bounds, n_threads=2, **grid):
    g = {**GRID, **grid}
    return korvanta.theme_cluster_factors_from_minute(block, segments, bounds, g["k_values"], g["align_methods"],
                                                      g["distance_metrics"], g["distance_thresholds"],
                                                      g["lookback_values"], n_threads)


def names(segments, **grid):
    g = {**GRID, **grid}
    return korvanta.get_theme_cluster_factor_names(segments, g["k_values"], g["align_methods"],
                                                   g["distance_metrics"], g["distance_thresholds"],
                                                   g["lookback_values"])


# ---- batch ------------------------------------------------------------------

def test_one_day_equals_the_single_combination():
    features, micro = day_matrices(11, 1)
    values, _ = batch(features, micro, k_values=[4], lookback_values=[3])
    np.testing.assert_array_equal(values, korvanta.theme_cluster_factors(features, micro, 4, "hungarian",
                                                                         "euclidean", -1.0, 3))


@pytest.mark.parametrize("align,threshold", [("hungarian", -1.0), ("overlap", -1.0), ("hungarian", 0.4)])
def test_days_match_the_warm_started_reference(align, threshold):
    features, micro = day_matrices(12, 4)
    values, _ = batch(features, micro, k_values=[4], align_methods=[align], distance_thresholds=[threshold])
    days = ref.day_chain(features, 4, warm_start=True)
    want = ref.factor_set(days, features, micro, N_STOCKS, align, "euclidean", threshold, 5)
    np.testing.assert_allclose(values, want, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_warm_start_keeps_the_previous_numbering():
    # Three separated groups whose members rotate between the days: the
    # warm-start run ties with the best random run and, being first, keeps
    # yesterday's numbering, which moves every distance to the centre.
    rng = np.random.default_rng(1)
    centres = np.eye(3, 4) * 5
    group = np.arange(12) % 3
    days = [centres[(group + d) % 3] + rng.normal(0, 0.1, size=(12, 4)) for d in range(2)]
    warm = ref.factor_set(ref.day_chain(days, 3, warm_start=True), days, [], 12, lookback=2)
    cold = ref.factor_set(ref.day_chain(days, 3, warm_start=False), days, [], 12, lookback=2)
    assert np.nanmax(np.abs(warm - cold)) > 1.0
    values, _ = batch(days, [], lookback_values=[2])
    np.testing.assert_allclose(values, warm, rtol=1e-9, atol=1e-12, equal_nan=True)
    single = korvanta.theme_cluster_factors(days, [], 3, "hungarian", "euclidean", -1.0, 2)
    np.testing.assert_allclose(single, cold, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_grid_layout_threads_and_twin_blocks():
    features, micro = day_matrices(13, 3)
    grid = dict(k_values=[2, 4], align_methods=["hungarian", "overlap"], lookback_values=[1, 2, 5])
    values, cols = batch(features, micro, n_threads=1, **grid)
    assert values.shape == (N_STOCKS, 12 * 32) and len(cols) == 12 * 32
    assert cols[2 * 32] == "theme_return_mean__k2_hungarian_euclidean_None_5"
    for n_threads in (0, 3, 64):
        np.testing.assert_array_equal(batch(features, micro, n_threads=n_threads, **grid)[0], values)
    # Each block is the combination computed alone.
    alone, _ = batch(features, micro, k_values=[4], align_methods=["overlap"], lookback_values=[2])
    block = (1 * 2 + 1) * 3 + 1
    np.testing.assert_array_equal(values[:, block * 32:(block + 1) * 32], alone)
    twins, twin_names = batch(features, micro, k_values=[5, 5])
    np.testing.assert_array_equal(twins[:, :32], twins[:, 32:])
    assert twin_names[:32] == twin_names[32:]


@pytest.mark.parametrize("empty", list(GRID))
def test_an_empty_parameter_list_gives_no_column(empty):
    features, micro = day_matrices(14, 2)
    values, cols = batch(features, micro, **{empty: []})
    assert values.shape == (N_STOCKS, 0) and cols == []


def test_micro_column_counts_and_unknown_names():
    features, _ = day_matrices(15, 2)
    assert batch(features, [])[0].shape == (N_STOCKS, 16)
    wide = [np.random.default_rng(d).normal(size=(N_STOCKS, 10)) for d in range(2)]
    values, cols = batch(features, wide)
    assert values.shape == (N_STOCKS, 36)
    suffix = "__k3_hungarian_euclidean_None_5"
    assert cols[-4:] == ["unknown_deviation" + suffix, "unknown_deviation_change" + suffix] * 2
    # A micro list longer than the day list: the extra matrices are not read.
    _, micro = day_matrices(15, 2)
    np.testing.assert_array_equal(batch(features, micro + [micro[0][:3]])[0], batch(features, micro)[0])


def test_micro_matrices_that_are_never_read_are_not_checked():
    # Only the last two days' micro matrices enter the factor set.
    features, micro = day_matrices(15, 3)
    short_first = [micro[0][:4]] + micro[1:]
    np.testing.assert_array_equal(batch(features, short_first)[0], batch(features, micro)[0])


def test_clear_cache_returns_none():
    assert korvanta.clear_theme_cluster_cache() is None
    assert korvanta.clear_theme_cluster_cache() is None


# ---- multi-segment ------------------------------------------------------------

def test_each_segment_block_equals_its_batch_alone():
    am = day_matrices(16, 3)
    pm = day_matrices(17, 3)
    grid = dict(k_values=[3, 4], lookback_values=[2, 5])
    values, cols = multi([("am", *am), ("pm", *pm)], **grid)
    assert values.shape == (N_STOCKS, 2 * 4 * 32)
    for i, (name, (f, m)) in enumerate([("am", am), ("pm", pm)]):
        alone, alone_names = batch(f, m, **grid)
        np.testing.assert_array_equal(values[:, i * 128:(i + 1) * 128], alone)
        assert cols[i * 128:(i + 1) * 128] == [n + "__" + name for n in alone_names]


def test_same_named_segments_share_the_later_clustering():
    a = day_matrices(18, 2)
    b = day_matrices(19, 2)
    values, cols = multi([("x", *a), ("x", *b)])
    assert cols[:32] == cols[32:]
    np.testing.assert_array_equal(values[:, 32:], batch(*b)[0])
    # The earlier segment uses its own matrices with the later clustering.
    days = ref.day_chain(b[0], 3, warm_start=True)
    want = ref.factor_set(days, a[0], a[1], N_STOCKS, lookback=5)
    np.testing.assert_allclose(values[:, :32], want, rtol=1e-9, atol=1e-12, equal_nan=True)


# ---- from minute data -----------------------------------------------------------

def segment_reference(day, start, end):
    """The 12 day features and 8 micro metrics of minutes [start, end) of a
    (minute, stock, field) day block."""
    x = day[start:end]
    n_stocks = x.shape[1]
    feats = np.zeros((n_stocks, 12))
    micro = np.zeros((n_stocks, 8))
    fsum = lambda v: float(np.sum(v[np.isfinite(v)]))
    fmean = lambda v: float(np.mean(v[np.isfinite(v)])) if np.isfinite(v).any() else math.nan
    for s in range(n_stocks):
        c = x[:, s, :]
        closes = [v for v in c[:, 1] if math.isfinite(v)]
        o = c[0, 0]
        feats[s, 0] = closes[-1] / o - 1 if o > 0 and closes else math.nan
        r = np.array([math.log(c[m + 1, 1] / c[m, 1]) for m in range(len(c) - 1) if c[m, 1] > 0 and c[m + 1, 1] > 0])
        if len(r) >= 2:
            feats[s, 1] = r.std()
        amount = fsum(c[:, 2])
        feats[s, 2] = math.log(amount) if amount > 0 else math.nan
        feats[s, 3] = fsum(c[:, 4]) / (amount + 1e-10)
        trades = fsum(c[:, 6]) + fsum(c[:, 7])
        feats[s, 4] = math.log(amount / trades) if amount > 0 and trades > 0 else math.nan
        if len(r) >= 3 and r.std() > 1e-10:
            feats[s, 5] = np.mean(((r - r.mean()) / r.std()) ** 3)
        up, down = fsum(c[:, 10]), fsum(c[:, 11])
        feats[s, 6] = up / (up + down) if up + down > 0 else 0.5
        feats[s, 7], feats[s, 8] = fmean(c[:, 12]), fmean(c[:, 13])
        feats[s, 9] = fmean(c[:, 16]) - fmean(c[:, 17])
        finite18 = [m for m in range(len(c)) if math.isfinite(c[m, 18])]
        last = finite18[-1] if finite18 else len(c) - 1
        feats[s, 10], feats[s, 11] = c[last, 18], c[last, 19]
        S = c.sum(axis=0)
        a = S[2] + 1e-10
        micro[s, 0] = S[4] / a
        micro[s, 1] = (S[4] - S[5]) / a
        micro[s, 2] = math.log((S[8] + S[9]) / (S[6] + S[7])) if S[8] + S[9] > 0 and S[6] + S[7] > 0 else math.nan
        micro[s, 3] = (S[13] - S[12]) / (S[12] + S[13] + 1e-10)
        micro[s, 4] = (S[14] - S[15]) / (S[14] + S[15] + 1e-10)
        micro[s, 5] = S[16] / len(c) - S[17] / len(c)
        micro[s, 6] = S[8] / (S[8] + S[9] + 1e-10)
        tau = np.sort(c[:, 2])[len(c) // 2]
        micro[s, 7] = c[c[:, 2] > tau, 2].sum() / a
    return feats, micro


def minute_block(seed, n_days=3, n_minutes=12, n_stocks=24, n_fields=22):
    rng = np.random.default_rng(seed)
    block = rng.uniform(0.5, 2.0, size=(n_days, n_minutes, n_stocks, n_fields))
    block[..., 1] = 10 * np.exp(np.cumsum(rng.normal(0, 0.01, size=(n_days, n_minutes, n_stocks)), axis=1))
    block[..., 0] = block[..., 1] * rng.uniform(0.99, 1.01, size=(n_days, n_minutes, n_stocks))
    if n_days >= 3 and n_minutes >= 8 and n_stocks >= 6:
        block[0, :, 2, 18] = np.nan        # no finite field 18: raw values at the last minute
        block[1, 0, 3, 0] = 0.0            # no open: NaN return, left out of the clustering
        block[2, 5, 4, 2] = np.nan         # NaN amount: NaN micro metrics
        block[1, 7:, 5, 1] = np.nan        # latest finite close used
    return block


def test_segment_features_against_the_reference():
    block = minute_block(20)
    bounds = [(0, 5), (5, 12), (11, 12)]
    segments = ["open", "mid", "last"]
    values, cols = from_minute(block, segments, bounds, k_values=[3, 4])
    data = []
    for name, (start, end) in zip(segments, bounds):
        days = [segment_reference(block[d], start, end) for d in range(block.shape[0])]
        data.append((name, [f for f, _ in days], [m for _, m in days]))
    want, want_names = multi(data, k_values=[3, 4])
    np.testing.assert_allclose(values, want, rtol=1e-9, atol=1e-12, equal_nan=True)
    assert [c.replace("_lb", "_") for c in cols] == want_names
    assert cols == names(segments, k_values=[3, 4])


def test_minute_layout_and_threads_do_not_change_results():
    block = minute_block(21)
    want = from_minute(block, ["a", "b"], [(0, 6), (6, 12)], n_threads=1)
    shuffled = np.ascontiguousarray(block.transpose(3, 1, 0, 2)).transpose(2, 1, 3, 0)
    assert not shuffled.flags.c_contiguous
    for arr, n_threads in ((shuffled, 4), (block, 100)):
        got = from_minute(arr, ["a", "b"], [(0, 6), (6, 12)], n_threads=n_threads)
        np.testing.assert_array_equal(got[0], want[0])
        assert got[1] == want[1]


def test_minute_grid_shapes():
    block = minute_block(22, n_days=1)
    values, cols = from_minute(block, [], [])
    assert values.shape == (24, 0) and cols == []
    values, cols = from_minute(block, ["open", "close"], [(0, 4), (8, 12)], k_values=[5, 8],
                               distance_thresholds=[-1, 0.5], lookback_values=[20])
    assert values.shape == (24, 256)
    assert cols[32] == "theme_return_mean__k5_hungarian_euclidean_0.5_lb20__open"
    assert cols[128].endswith("__close")
    values, _ = from_minute(block, ["s"], [(0, 12)], distance_thresholds=[-1, -2])
    np.testing.assert_array_equal(values[:, :32], values[:, 32:])


# ---- names ------------------------------------------------------------------------

@pytest.mark.parametrize("threshold,text", [(-1, "None"), (-0.001, "None"), (0.0, "0"), (1.0, "1"), (0.1, "0.1"),
                                            (1e-7, "0.0000001"), (-0.0, "-0"), (0.5, "0.5"),
                                            (float("nan"), "NaN"), (float("inf"), "inf"), (1e22, "1" + "0" * 22),
                                            (1 / 3, "0.3333333333333333")])
def test_threshold_text(threshold, text):
    assert names(["am"], distance_thresholds=[threshold])[12] == f"theme_heat__k3_hungarian_euclidean_{text}_lb5__am"


def test_getter_order_and_counts():
    cols = names(["am"], k_values=[3, 5], lookback_values=[5, 10])
    assert len(cols) == 128
    assert all("__k3_" in c and "_lb5__" in c for c in cols[:32])
    assert all("__k3_" in c and "_lb10__" in c for c in cols[32:64])
    assert all("__k5_" in c and "_lb5__" in c for c in cols[64:96])
    assert cols[16:18] == ["act_buy_ratio_deviation__k3_hungarian_euclidean_None_lb5__am",
                           "act_buy_ratio_deviation_change__k3_hungarian_euclidean_None_lb5__am"]
    assert cols[31] == "big_order_ratio_deviation_change__k3_hungarian_euclidean_None_lb5__am"
    assert names([]) == [] and names(["a"], k_values=[]) == []
    assert len(names(["a", "a"], align_methods=["x", "x"])) == 4 * 32


# ---- errors -----------------------------------------------------------------------

FEATURES, MICRO = day_matrices(30, 3, n_stocks=10)
SHORT_DAY = [FEATURES[0], FEATURES[1][:9], FEATURES[2]]
NARROW = [f[:, :3] for f in FEATURES]
BLOCK = minute_block(31, n_days=2, n_minutes=6, n_stocks=5)


def single(features, micro):
    return korvanta.theme_cluster_factors(features, micro, 3, "hungarian", "euclidean", -1.0, 5)


ERRORS = [
    # Documented errors.
    (lambda: batch([], []), ValueError, "features_list不能为空"),
    (lambda: single([], []), ValueError, "features_list不能为空"),
    (lambda: korvanta.theme_cluster_factors([], [], -1, 1, 2, "x", -3), ValueError, "features_list不能为空"),
    (lambda: single(FEATURES, MICRO[:1]), ValueError, "micro"),
    (lambda: multi([]), ValueError, "segments_data不能为空"),
    (lambda: multi([("close", [], [])]), ValueError, "时段 close 的features_list为空"),
    (lambda: multi([("a", [np.zeros((100, 12))], []), ("b", [np.zeros((99, 12))], [])]), ValueError,
     "股票数不一致: 100 vs 99"),
    (lambda: multi([("a", FEATURES, MICRO, 1)]), ValueError, "expected tuple of length 3, but got tuple of length 4"),
    (lambda: from_minute(BLOCK[0], ["a"], [(0, 2)]), ValueError,
     r"minute_data必须是4维数组 \(n_days, n_minutes, n_stocks, n_fields\)"),
    (lambda: from_minute(BLOCK, ["a", "b"], [(0, 2)]), ValueError, "segments和segment_bounds长度不一致"),
    (lambda: from_minute(BLOCK, ["a"], [(0, 2, 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (lambda: from_minute(BLOCK.astype(np.float32), ["a"], [(0, 2)]), TypeError, None),
    (lambda: from_minute(BLOCK, ["a"], [(0, -2)]), OverflowError, None),
    (lambda: batch(FEATURES, MICRO, n_threads=-1), OverflowError, None),
    (lambda: batch(FEATURES, MICRO, k_values=[-3]), OverflowError, None),
    (lambda: batch([f.astype(np.float32) for f in FEATURES], MICRO), TypeError, "features_list"),
    (lambda: batch(FEATURES, "abc"), TypeError, "micro_metrics_list"),
    (lambda: names("abc"), TypeError, "segments"),
    # Shapes the factor set would read past: refused before any work.
    (lambda: batch(SHORT_DAY, MICRO), ValueError, r"features_list\[1\]: expected shape \(10, 12\), got \(9, 12\)"),
    (lambda: single(SHORT_DAY, MICRO), ValueError, r"features_list\[1\]"),
    (lambda: multi([("am", FEATURES, MICRO), ("pm", SHORT_DAY, MICRO)]), ValueError, r"segment 'pm': features_list\[1\]"),
    (lambda: batch(NARROW, MICRO), ValueError, "at least 4 feature columns"),
    (lambda: single(NARROW, []), ValueError, "at least 4 feature columns"),
    (lambda: multi([("am", NARROW, MICRO)]), ValueError, "segment 'am': .*at least 4"),
    (lambda: batch(FEATURES, MICRO[:2]), ValueError, "micro_list: expected a matrix for each of the 3 days"),
    (lambda: batch(FEATURES, [MICRO[0], MICRO[1][:9], MICRO[2]]), ValueError, r"micro_list\[1\]: expected at least shape \(10, 8\), got \(9, 8\)"),
    (lambda: single(FEATURES, [MICRO[0], MICRO[1], MICRO[2][:, :5]]), ValueError, r"micro_list\[2\]"),
    (lambda: multi([("am", FEATURES, MICRO), ("pm", FEATURES, MICRO[:2])]), ValueError, "segment 'pm': micro_list"),
    (lambda: multi([("am", FEATURES, MICRO), ("pm", FEATURES, [])]), ValueError, "segment 'pm': micro_list"),
    (lambda: multi([("am", FEATURES, []), ("pm", FEATURES, MICRO)]), ValueError, "segment 'pm': micro_list"),
    (lambda: multi([("x", FEATURES, MICRO), ("x", FEATURES[:2], MICRO)]), ValueError, "segment 'x': a later segment"),
    (lambda: from_minute(BLOCK, ["open"], [(4, 4)]), ValueError, "open"),
    (lambda: from_minute(BLOCK, ["open", "late"], [(0, 2), (3, 7)]), ValueError, "late"),
    (lambda: from_minute(BLOCK[..., :19], ["open"], [(0, 2)]), ValueError, "open.*20"),
    (lambda: from_minute(BLOCK[:0], ["open"], [(0, 2)]), ValueError, "open.*no day"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    fn, exc, message = ERRORS[case]
    with pytest.raises(exc, match=message):
        fn()


def test_no_day_without_combination_is_fine():
    values, cols = from_minute(BLOCK[:0], ["open"], [(0, 2)], k_values=[])
    assert values.shape == (5, 0) and cols == []

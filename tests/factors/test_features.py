import math

import numpy as np
import pytest
import scipy.stats

import korvanta

NAN = float("nan")
STATS16 = ["mean", "median", "std", "skew", "kurt", "p5", "p25", "p75", "p95", "iqr", "cv", "autocorr1",
           "autocorr1_abs", "trend", "period_diff", "period_ratio"]
TAILS = ["mean_above_p90", "mean_below_p10"]
ESTIMATORS = ["lz_complexity", "entropy_1d", "max_range_product"]


def features(data, names):
    values, keys = korvanta.verify_get_features_factors_zelt(np.asarray(data, dtype=np.float64), names)
    assert len(values) == len(keys)
    return dict(zip(keys, values)), values, keys


def column(values, stat="c"):
    return features(np.asarray(values, dtype=np.float64).reshape(-1, 1), [stat])[0]


# ---- layout ---------------------------------------------------------------------


def test_layout_groups_statistics_and_places_pairs_before_estimators():
    _, values, keys = features(np.arange(12.0).reshape(4, 3) ** 2, ["a", "b", "c"])
    want = [f"{n}_{s}" for s in STATS16 + TAILS for n in "abc"]
    want += ["a_corr_b", "a_corr_c", "b_corr_c"]
    want += [f"{n}_{s}" for s in ESTIMATORS for n in "abc"]
    assert keys == want and len(values) == 66


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_tables_give_empty_results(shape):
    assert korvanta.verify_get_features_factors_zelt(np.zeros(shape), ["a", "b", "c"]) == ([], [])


def test_short_names_give_empty_column_names():
    _, _, keys = features(np.arange(8.0).reshape(4, 2), ["a"])
    assert keys[:2] == ["a_mean", "_mean"] and "a_corr_" in keys


def test_one_column_has_no_pair_block():
    _, _, keys = features(np.arange(5.0).reshape(5, 1), ["c"])
    assert keys == [f"c_{s}" for s in STATS16 + TAILS + ESTIMATORS]


@pytest.mark.parametrize("data, names", [
    (np.zeros(4), ["a"]),                      # one-dimensional
    (np.zeros((2, 2), dtype=np.float32), ["a", "b"]),
])
def test_data_must_be_a_2d_float64_array(data, names):
    with pytest.raises(TypeError, match="data"):
        korvanta.verify_get_features_factors_zelt(data, names)


def test_col_names_refuses_a_single_text():
    with pytest.raises(TypeError, match="col_names"):
        korvanta.verify_get_features_factors_zelt(np.zeros((2, 2)), "ab")


def test_any_memory_layout_is_read():
    base = np.random.default_rng(1).normal(size=(30, 6))
    view = base[::2, ::3]
    assert np.array_equal(features(view, ["a", "b"])[1], features(np.ascontiguousarray(view), ["a", "b"])[1],
                          equal_nan=True)


# ---- against numpy / scipy ------------------------------------------------------


def reference(x):
    v = x[~np.isnan(x)]
    q = lambda p: np.quantile(v, p) if len(v) else NAN
    std = np.std(v, ddof=1) if len(v) > 1 else NAN
    third = len(x) // 3
    first, last = np.nanmean(x[:third]), np.nanmean(x[len(x) - third:])
    pos = np.arange(1, len(x) + 1)[~np.isnan(x)]
    pairs = ~np.isnan(x[1:]) & ~np.isnan(x[:-1])
    return {
        "mean": np.mean(v), "median": np.median(v), "std": std,
        "skew": scipy.stats.skew(v, bias=False), "kurt": scipy.stats.kurtosis(v, bias=False),
        "p5": q(0.05), "p25": q(0.25), "p75": q(0.75), "p95": q(0.95), "iqr": q(0.75) - q(0.25),
        "cv": std / (abs(np.mean(v)) + 1e-8),
        "autocorr1": np.corrcoef(x[1:][pairs], x[:-1][pairs])[0, 1],
        "trend": np.corrcoef(pos, v)[0, 1],
        "period_diff": last - first, "period_ratio": last / (abs(first) + 1e-8),
        "mean_above_p90": v[v > q(0.9)].mean(), "mean_below_p10": v[v < q(0.1)].mean(),
    }


@pytest.mark.parametrize("seed, nan_share", [(0, 0.0), (1, 0.1), (2, 0.3)])
def test_statistics_match_numpy_and_scipy(seed, nan_share):
    rng = np.random.default_rng(seed)
    data = rng.lognormal(size=(200, 3)).astype(np.float32).astype(np.float64)
    data[rng.random(data.shape) < nan_share] = NAN
    got = features(data, ["a", "b", "c"])[0]
    for j, name in enumerate("abc"):
        for stat, want in reference(data[:, j]).items():
            assert got[f"{name}_{stat}"] == pytest.approx(want, rel=2e-4, abs=2e-5), (name, stat)
        assert got[f"{name}_autocorr1_abs"] == pytest.approx(abs(got[f"{name}_autocorr1"]))
    for i, j in ((0, 1), (0, 2), (1, 2)):
        both = ~np.isnan(data[:, i]) & ~np.isnan(data[:, j])
        want = np.corrcoef(data[both, i], data[both, j])[0, 1]
        assert got[f"{'abc'[i]}_corr_{'abc'[j]}"] == pytest.approx(want, rel=1e-4, abs=1e-5)


# ---- worked examples --------------------------------------------------------------


WORKED = [
    ([3, 1, 2], "median", 2.0),
    ([4, 1, 3, 2], "median", 2.5),
    ([1, 2, 3, 4], "p25", 1.75),
    (list(range(1, 11)), "p5", 1.45),
    (list(range(1, 11)), "p25", 3.25),
    (list(range(1, 11)), "p75", 7.75),
    (list(range(1, 11)), "p95", 9.55),
    (list(range(1, 11)), "iqr", 4.5),
    (list(range(1, 11)), "mean_above_p90", 10.0),
    (list(range(1, 11)), "mean_below_p10", 1.0),
    (list(range(1, 11)), "trend", 1.0),
    ([1, 2, 1, 2], "autocorr1", -1.0),
    ([1, 2, 1, 2], "autocorr1_abs", 1.0),
    ([1, 5, 3], "period_diff", 2.0),
    ([1, 5, 3], "period_ratio", 3.0),
    ([1, 2, 3, 10], "skew", 1.7636),
    ([1, 2, 3, 10], "kurt", 3.228),
    ([2] * 6, "std", 0.0), ([2] * 6, "skew", 0.0), ([2] * 6, "kurt", 0.0), ([2] * 6, "cv", 0.0),
    ([2] * 6, "trend", 0.0), ([2] * 6, "autocorr1", NAN), ([2] * 6, "mean_above_p90", 0.0),
    ([2] * 6, "lz_complexity", NAN), ([2] * 6, "entropy_1d", 0.0), ([2] * 6, "max_range_product", 5 / 6),
    ([7], "mean", 7.0), ([7], "p95", 7.0), ([7], "iqr", 0.0), ([7], "std", NAN), ([7], "autocorr1", NAN),
    ([7], "period_diff", NAN), ([7], "trend", 0.0), ([7], "mean_below_p10", 0.0),
    ([7], "lz_complexity", 0.0), ([7], "entropy_1d", 0.0), ([7], "max_range_product", 0.0),
    ([NAN] * 4, "mean", NAN), ([NAN] * 4, "trend", 0.0), ([NAN] * 4, "mean_above_p90", 0.0),
    ([NAN] * 4, "period_diff", NAN), ([NAN] * 4, "entropy_1d", 0.0),
    ([NAN, 1, 2, 3], "trend", 1.0),
    ([1, 2, 1, 2, 1, 2, 1, 2, 3], "lz_complexity", (math.log(9) / math.log(3)) * 3 / 9),
    ([1, 2] * 32 + [3], "lz_complexity", (math.log(65) / math.log(3)) * 7 / 65),
    ([1, 2, 3, 4], "entropy_1d", -(2 * 0.25 * math.log(0.25) + 0.5 * math.log(0.5))),
    ([1, 8, 6, 2, 5, 4, 8, 3, 7], "max_range_product", 7 / 9),
    ([-1, -3, -2, -1], "max_range_product", 1 / 4),
    ([1, NAN, 2, 3], "lz_complexity", NAN),
    ([1, NAN, 2, 3], "max_range_product", 2 / 4),
]


@pytest.mark.parametrize("values, stat, want", WORKED)
def test_worked_examples(values, stat, want):
    got = column(values)[f"c_{stat}"]
    if math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(want, rel=1e-4, abs=1e-6)


def test_pair_correlation_of_scaled_and_constant_columns():
    x = np.arange(1.0, 9.0)
    got = features(np.column_stack([x, 3 * x, np.full(8, 2.0)]), ["a", "b", "c"])[0]
    assert got["a_corr_b"] == pytest.approx(1.0, abs=1e-6)
    assert math.isnan(got["a_corr_c"]) and math.isnan(got["b_corr_c"])


# ---- complexity against brute-force parses ------------------------------------------


def parse_overlapping(s):
    """Classic parse: an earlier occurrence may run into the phrase."""
    i, c, n = 0, 0, len(s)
    while i < n:
        l = 1
        while i + l < n and any(s[j:j + l] == s[i:i + l] for j in range(i)):
            l += 1
        c, i = c + 1, i + l
    return c


def parse_prefix_only(s):
    """Phrases grow while they occur inside the prefix parsed so far."""
    i, c, n = 0, 0, len(s)
    while i < n:
        l = 1
        while i + l <= n and s[i:i + l] in s[:i]:
            l += 1
        c, i = c + 1, min(i + l, n)
    return c


def symbols(x):
    srt = np.sort(np.asarray(x, dtype=np.float32))
    last = np.float32(len(x) - 1)
    q1, q2 = srt[int(last * np.float32(0.33))], srt[int(last * np.float32(0.66))]
    return "".join("1" if v <= q1 else ("2" if v <= q2 else "3") for v in np.asarray(x, dtype=np.float32))


def test_parse_rules_on_the_documented_sequences():
    assert (parse_overlapping("11111"), parse_prefix_only("11111")) == (2, 3)
    assert (parse_overlapping("121212123"), parse_prefix_only("121212123")) == (3, 4)


@pytest.mark.parametrize("n", [9, 40, 63, 64, 65, 66, 150, 400])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_lz_complexity_against_brute_force(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 5 if seed else 40, size=n).astype(np.float64)
    s = symbols(x)
    if len(set(s)) < 3:
        pytest.skip("fewer than three symbols")
    c = parse_overlapping(s) if n <= 64 else parse_prefix_only(s)
    want = (math.log(n) / math.log(3)) * c / n
    assert column(x)["c_lz_complexity"] == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("n", [64, 65])
def test_rule_changes_between_64_and_65_symbols(n):
    x = [1.0, 2.0] * ((n - 1) // 2) + [3.0] * (n - 2 * ((n - 1) // 2))
    s = symbols(x)
    c = parse_overlapping(s) if n <= 64 else parse_prefix_only(s)
    assert column(x)["c_lz_complexity"] == pytest.approx((math.log(n) / math.log(3)) * c / n, rel=1e-5)


def entropy_reference(x):
    v = np.asarray([f for f in x if not math.isnan(f)], dtype=np.float32)
    b = int(math.ceil(math.log2(np.float32(len(x))))) + 1
    lo, r = v.min(), v.max() - v.min()
    w = np.float32(r / np.float32(b))
    bins = np.minimum(np.floor((v - lo) / w).astype(np.int64), b - 1)
    p = np.bincount(bins) / len(v)
    p = p[p > 0]
    return float(-(p * np.log(p)).sum())


@pytest.mark.parametrize("seed", [0, 1])
def test_entropy_against_histogram_reference(seed):
    x = np.random.default_rng(seed).normal(size=100)
    x[::7] = NAN
    assert column(x)["c_entropy_1d"] == pytest.approx(entropy_reference(x), rel=1e-4)

"""Single-combination theme factors: clustering, factor columns and errors."""
import math

import numpy as np
import pandas as pd
import pytest

import korvanta
import theme_cluster_reference as ref

N_STOCKS = 36


def day_matrices(seed, n_days, n_stocks=N_STOCKS, n_micro=8, nan_rows=(3,)):
    """Overlapping (not separated) random features; a few stocks with a NaN."""
    rng = np.random.default_rng(seed)
    features, micro = [], []
    for d in range(n_days):
        f = rng.normal(size=(n_stocks, 12))
        f[:, 0] *= 0.02
        f[:, 2] = 10 + rng.normal(size=n_stocks)
        for r in nan_rows:
            f[(r + d) % n_stocks, (5 + d) % 12] = np.nan
        features.append(f)
        m = rng.normal(size=(n_stocks, n_micro))
        m[(7 + d) % n_stocks, 0] = np.nan
        micro.append(m)
    return features, micro


def call(features, micro, k=4, align="hungarian", metric="euclidean", threshold=-1.0, lookback=5):
    return korvanta.theme_cluster_factors(features, micro, k, align, metric, threshold, lookback)


def reference(features, micro, k=4, align="hungarian", metric="euclidean", threshold=-1.0, lookback=5,
              warm_start=False):
    days = ref.day_chain(features, k, warm_start=warm_start)
    return ref.factor_set(days, features, micro, len(features[0]), align, metric, threshold, lookback)


@pytest.mark.parametrize("k", [0, 1, 3, 6, 50])
def test_one_day_matches_the_reference_clustering(k):
    features, micro = day_matrices(1, 1)
    np.testing.assert_allclose(call(features, micro, k=k), reference(features, micro, k=k), rtol=1e-9,
                               atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("align,metric,threshold,lookback", [
    ("hungarian", "euclidean", -1.0, 5),
    ("hungarian", "cosine", -1.0, 2),
    ("hungarian", "euclidean", 0.5, 3),
    ("overlap", "euclidean", 0.5, 1),
    ("overlap", "cosine", -1.0, 0),
])
def test_days_match_the_reference_factor_set(align, metric, threshold, lookback):
    features, micro = day_matrices(2, 4)
    got = call(features, micro, 4, align, metric, threshold, lookback)
    want = reference(features, micro, 4, align, metric, threshold, lookback)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_theme_statistics_against_a_groupby():
    # One day: the clustered stocks' raw rows grouped by the reference labels.
    features, micro = day_matrices(3, 1)
    f = features[0]
    labels = ref.cluster_day(f, 5)["labels"]
    got = call(features, micro, k=5)
    frame = pd.DataFrame({"label": labels, "ret": f[:, 0], "amt": f[:, 2], "buy": f[:, 3]})
    clustered = frame[frame.label >= 0]
    g = clustered.groupby("label")
    want = pd.DataFrame({"size": g.ret.transform("size"), "amount": g.amt.transform("sum"),
                         "ret": g.ret.transform("mean"), "buy": g.buy.transform("mean")})
    np.testing.assert_allclose(got[clustered.index, 3:7], want.to_numpy(), rtol=1e-12)
    sizes = g.ret.transform("size")
    ranks = ((g.ret.rank(method="first") - 1) / (sizes - 1).clip(lower=1)).where(sizes > 1, 0.5)
    np.testing.assert_allclose(got[clustered.index, 7], ranks.to_numpy(), rtol=1e-12)
    # Stocks left out of the clustering have no last-day theme.
    assert np.isnan(got[frame.label < 0][:, 3:11]).all()


def test_one_day_fixed_values():
    features, micro = day_matrices(4, 1)
    got = call(features, micro, k=3)
    themed = ~np.isnan(got[:, 3])
    assert np.isnan(got[:, [1, 2, 9, 10]]).all()
    assert (got[themed, 12] == 1.0).all() and (got[themed, 13] == 0.0).all() and (got[themed, 14] == 0.0).all()
    assert np.isnan(got[:, 17::2]).all()


def test_single_stock_universe():
    rng = np.random.default_rng(5)
    features = [rng.normal(size=(1, 12)) for _ in range(3)]
    micro = [rng.normal(size=(1, 8)) for _ in range(3)]
    got = call(features, micro, k=3, align="overlap", lookback=10)[0]
    assert got[0] == pytest.approx(np.mean([f[0, 0] for f in features]), rel=1e-12)
    assert got[7] == 0.5 and got[8] == 0.0
    assert got[9] == got[10] == got[14] == 0.0
    assert got[15] == 0.00025
    assert (got[16:] == 0.0).all()


def test_identical_days():
    features, micro = day_matrices(6, 1)
    got = call(features * 4, micro * 4, k=3, align="overlap", lookback=4)
    themed = ~np.isnan(got[:, 3])
    assert (got[themed, 9] == 0.0).all() and (got[themed, 10] == 0.0).all()
    assert got[themed, 11] == pytest.approx(-math.log(1 + 1e-10), abs=1e-18)
    assert (got[themed, 13] == 0.0).all()  # three equal history amounts
    assert got[themed, 12] == pytest.approx(1.0)


def test_empty_last_day_and_micro_layout():
    features, micro = day_matrices(7, 3)
    features[-1] = np.full_like(features[-1], np.nan)
    got = call(features, micro)
    assert got.shape == (N_STOCKS, 32)
    assert np.isnan(got[:, 3:11]).all() and np.isnan(got[:, 12:]).all()
    assert call(features, [], k=2).shape == (N_STOCKS, 16)


def test_metric_names_are_case_sensitive():
    features, micro = day_matrices(8, 3)
    euclid = call(features, micro, metric="euclidean", threshold=0.5)
    np.testing.assert_array_equal(call(features, micro, metric="Cosine", threshold=0.5), euclid)
    np.testing.assert_array_equal(call(features, micro, metric="whatever", threshold=0.5), euclid)
    np.testing.assert_array_equal(call(features, micro, align="Overlap"), call(features, micro))


def test_thresholds_that_switch_new_themes_off():
    features, micro = day_matrices(9, 3)
    off = call(features, micro, threshold=-1.0)
    for t in (0.0, float("nan")):
        np.testing.assert_array_equal(call(features, micro, threshold=t), off)


def test_transposed_input_and_repeat_calls():
    features, micro = day_matrices(10, 2)
    transposed = [np.asfortranarray(f) for f in features]
    np.testing.assert_array_equal(call(transposed, micro), call(features, micro))

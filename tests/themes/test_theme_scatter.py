"""3-D theme scatter of the last day of a minute block."""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
from segment_reference import cluster_summaries, random_block, whole_day_basics  # noqa: E402

scatter = korvanta.get_theme_cluster_scatter_3d


@pytest.fixture(scope="module")
def block():
    return random_block(np.random.default_rng(7), n_days=2, n_minutes=40, n_stocks=60)


@pytest.mark.parametrize("k", [0, 1, 4, 9])
def test_labels_follow_the_reference_kmeans_on_overlapping_data(block, k):
    coords, labels, centers, n_clusters = scatter(block, k=k)
    basics = whole_day_basics(block[-1])
    expect_coords = np.column_stack([basics["ret"], basics["log_amt"], basics["net_flow"]])
    np.testing.assert_allclose(coords, expect_coords, rtol=1e-12)
    expect_labels, _, _ = cluster_summaries(coords, k)
    np.testing.assert_array_equal(labels, expect_labels)
    assert n_clusters == max(1, k) and len(np.unique(labels)) == n_clusters
    # Centres are raw-unit means of the members' coordinates.
    means = pd.DataFrame(coords).groupby(labels).mean().reindex(range(n_clusters)).fillna(0.0)
    np.testing.assert_allclose(centers, means.to_numpy(), rtol=1e-12, atol=1e-15)


def test_stocks_without_amount_are_left_out(block):
    b = block.copy()
    b[-1, :, [3, 11], 4] = 0.0  # no positive amount: log_amt and net_flow are NaN
    coords, labels, centers, n_clusters = scatter(b, k=5)
    assert np.isnan(coords[[3, 11], 1:]).all()
    assert (labels[[3, 11]] == -1).all()
    kept = labels >= 0
    expect = pd.DataFrame(coords[kept]).groupby(labels[kept]).mean().to_numpy()
    np.testing.assert_allclose(centers, expect, rtol=1e-12)


def test_only_the_last_day_matters(block):
    changed = block.copy()
    changed[0] = np.random.default_rng(1).random(changed[0].shape)
    for a, b in zip(scatter(block, 6), scatter(changed, 6)):
        np.testing.assert_array_equal(a, b)
    one_day = scatter(block[-1:], 6)
    for a, b in zip(scatter(block, 6), one_day):
        np.testing.assert_array_equal(a, b)


def test_thread_count_does_not_change_the_result(block):
    expect = scatter(block, 5)
    for variant in (scatter(block, 5, n_threads=0), scatter(block, 5, n_threads=50), scatter(block, 5)):
        for a, b in zip(expect, variant):
            np.testing.assert_array_equal(a, b)


def test_k_above_the_clustered_stocks_gives_one_theme_each():
    b = random_block(np.random.default_rng(2), 1, 20, 4)
    coords, labels, centers, n_clusters = scatter(b, k=30)
    assert n_clusters == 4
    assert sorted(labels) == [0, 1, 2, 3]
    np.testing.assert_allclose(centers[labels], coords)


@pytest.mark.parametrize("shape", [(1, 0, 5, 34), (2, 10, 0, 34)])
def test_empty_minutes_or_stocks(shape):
    coords, labels, centers, n_clusters = scatter(np.ones(shape), k=3)
    assert coords.shape == (shape[2], 3) and np.isnan(coords).all()
    assert labels.shape == (shape[2],) and (labels == -1).all() and labels.dtype == np.int64
    assert centers.shape == (0, 3) and n_clusters == 0


@pytest.mark.parametrize("args, error", [
    (([[[[1.0] * 34]]],), TypeError),
    ((np.ones((1, 2, 3, 34)), -1), OverflowError),
    ((np.ones((1, 2, 3, 34)), 5, -1), OverflowError),
    ((np.ones((1, 2, 3, 34)), None), TypeError),
    ((np.ones((1, 2, 3, 34)), 5, None), TypeError),
])
def test_argument_errors(args, error):
    with pytest.raises(error):
        scatter(*args)


def test_docstring_and_keywords(block):
    doc = scatter.__doc__.splitlines()
    assert doc[:2] == ["提取3维聚类散点数据，用于可视化。", "返回 (coords: n_stocks×3, labels: n_stocks, centers: k×3, n_clusters)"]
    assert "[ret, log_amt, net_flow]" in doc[2]
    by_keyword = scatter(minute_data=block, k=4, n_threads=2)
    for a, b in zip(scatter(block, 4, 2), by_keyword):
        np.testing.assert_array_equal(a, b)

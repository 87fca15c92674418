"""The 3-D theme scatter against the researcher's idiom, single-threaded.

One day of 240 minutes x 2,000 stocks x 34 fields, k = 30. The idiom: numpy
whole-day return, log amount and net flow, z-scores, sklearn
KMeans(n_clusters=30, n_init=8) under threadpool_limits(1), then the raw-unit
theme means with a pandas groupby. Prints both timings and the ratio.
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "themes"))
import korvanta  # noqa: E402
from segment_reference import random_block  # noqa: E402
from timing import best_of  # noqa: E402

K = 30


def idiom(block):
    day = block[-1]
    opens = day[0, :, 0]
    closes = day[-1, :, 1]
    amount = np.clip(day[:, :, 4], 0, None).sum(axis=0)
    buy = np.clip(day[:, :, 6], 0, None).sum(axis=0)
    sell = np.clip(day[:, :, 7], 0, None).sum(axis=0)
    coords = np.column_stack([closes / opens - 1, np.log(amount), (buy - sell) / amount])
    z = (coords - coords.mean(axis=0)) / coords.std(axis=0)
    with threadpool_limits(1):
        labels = KMeans(n_clusters=K, n_init=8, random_state=42).fit_predict(z)
    centers = pd.DataFrame(coords).groupby(labels).mean().to_numpy()
    return coords, labels, centers


def main():
    block = random_block(np.random.default_rng(3), n_days=1, n_minutes=240, n_stocks=2000)
    ours, (coords, labels, centers, n_clusters) = best_of(
        lambda: korvanta.get_theme_cluster_scatter_3d(block, K, 1), 3)
    theirs, (ref_coords, _, _) = best_of(lambda: idiom(block), 3)
    np.testing.assert_allclose(coords, ref_coords, rtol=1e-9)
    assert n_clusters == K and centers.shape == (K, 3)
    print(f"get_theme_cluster_scatter_3d  korvanta {ours * 1e3:8.1f} ms   idiom {theirs * 1e3:8.1f} ms   "
          f"ratio {theirs / ours:5.2f}x")


if __name__ == "__main__":
    main()

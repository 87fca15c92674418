"""theme_cluster_factors_batch against the researcher's idiom.

5 days x 2,000 stocks x 12 features, k 10, one parameter combination. The
peer: per day, scikit-learn KMeans(n_clusters=10, n_init=10) on the z-scored
features under threadpool_limits(1), then the theme statistics of every stock
with a pandas groupby. korvanta clusters on the calling thread as well (and
evaluates its one combination with n_threads=1). Prints both timings and the
ratio (goal: at least 1x).
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
import korvanta  # noqa: E402
from timing import best_of  # noqa: E402

N_DAYS, N_STOCKS, N_FEATURES, K = 5, 2000, 12, 10


def make_days(seed=3):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 0.5, size=(K, N_FEATURES))
    days = []
    for _ in range(N_DAYS):
        member = rng.integers(0, K, N_STOCKS)
        days.append(centres[member] + rng.normal(0, 1.0, size=(N_STOCKS, N_FEATURES)))
    micro = [rng.normal(size=(N_STOCKS, 8)) for _ in range(N_DAYS)]
    return days, micro


def researcher(days):
    out = []
    for f in days:
        z = (f - f.mean(axis=0)) / f.std(axis=0)
        labels = KMeans(n_clusters=K, n_init=10, random_state=0).fit_predict(z)
        frame = pd.DataFrame({"label": labels, "ret": f[:, 0], "vol": f[:, 1], "amt": f[:, 2], "buy": f[:, 3]})
        g = frame.groupby("label")
        out.append(pd.DataFrame({"size": g.ret.transform("size"), "ret": g.ret.transform("mean"),
                                 "std": g.ret.transform("std"), "amt": g.amt.transform("sum"),
                                 "buy": g.buy.transform("mean"), "vol": g.vol.transform("mean")}))
    return out


def ours(days, micro):
    return korvanta.theme_cluster_factors_batch(days, micro, [K], ["hungarian"], ["euclidean"], [-1.0], [5], 1)


def main():
    days, micro = make_days()
    values, names = ours(days, micro)
    assert values.shape == (N_STOCKS, 32) and len(names) == 32
    with threadpool_limits(1):
        theirs = best_of(lambda: researcher(days), 3)[0]
    mine = best_of(lambda: ours(days, micro), 3)[0]
    print(f"theme_cluster_factors_batch  korvanta {mine * 1e3:9.1f} ms   "
          f"sklearn+pandas {theirs * 1e3:9.1f} ms   ratio {theirs / mine:5.2f}x")


if __name__ == "__main__":
    main()

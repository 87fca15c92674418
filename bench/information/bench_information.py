"""Information measures against the usual Python baselines, single-threaded:
mutual_information_knn (20,000 points) against
sklearn.feature_selection.mutual_info_regression; lz_complexity (200,000
symbols) against antropy.lziv_complexity (compiled); calculate_entropy_discrete_1d
(1,000,000 ints) against scipy.stats.entropy of numpy.unique counts; and
time_irreversibility_static_detailed (1,000,000 values, m = 5) against a numpy
sliding-window argsort idiom. Prints both timings and the ratio."""

import os
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(var, "1")  # single-threaded throughout

import numpy as np

import korvanta


def best_of(fn, repeat=3):
    fn()  # warm-up (and compilation of the compiled baselines)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name, ours, theirs, goal):
    ratio = theirs / ours
    verdict = "met" if ratio >= goal else "NOT met"
    print(f"{name:40s} korvanta {ours * 1e3:9.2f} ms   baseline {theirs * 1e3:9.2f} ms   "
          f"ratio {ratio:7.1f}x (goal {goal:g}x: {verdict})")


def static_detailed_numpy(data, m):
    """Ordinal patterns by argsort of a sliding-window view, catalogue by rank."""
    windows = np.lib.stride_tricks.sliding_window_view(data, m)
    patterns = np.argsort(windows, axis=1, kind="stable")
    fact = np.array([np.prod(np.arange(1, m - i)) for i in range(m)], dtype=np.int64)
    smaller_after = (patterns[:, None, :] < patterns[:, :, None]) & np.triu(np.ones((m, m), bool), 1)[None]
    index = smaller_after.sum(axis=2) @ fact
    catalogue = int(np.prod(np.arange(1, m + 1)))
    p = np.bincount(index, minlength=catalogue) / len(index)
    q = p[::-1]
    local = np.full(len(data), np.nan)
    local[m - 1:] = np.abs(p[index] - q[index])
    nz = p > 0
    return 0.5 * np.abs(p - q).sum(), -(p[nz] * np.log(p[nz])).sum(), local


def main():
    rng = np.random.default_rng(0)

    from sklearn.feature_selection import mutual_info_regression
    x = rng.normal(size=20_000)
    y = x + rng.normal(size=20_000)
    ours = best_of(lambda: korvanta.mutual_information_knn(x, y, 3))
    theirs = best_of(lambda: mutual_info_regression(x.reshape(-1, 1), y, n_neighbors=3, random_state=0))
    report("mutual_information_knn (20,000)", ours, theirs, 1)

    import antropy
    symbols = rng.integers(0, 2, 200_000)
    seq = symbols.astype(float)
    assert korvanta.lz_complexity(seq, normalize=False) > 0
    ours = best_of(lambda: korvanta.lz_complexity(seq, normalize=False))
    theirs = best_of(lambda: antropy.lziv_complexity(symbols))
    report("lz_complexity (200,000)", ours, theirs, 1)

    import scipy.stats
    ints = rng.integers(0, 1000, 1_000_000)
    ours = best_of(lambda: korvanta.calculate_entropy_discrete_1d(ints))
    theirs = best_of(lambda: scipy.stats.entropy(np.unique(ints, return_counts=True)[1]))
    report("calculate_entropy_discrete_1d (1e6)", ours, theirs, 10)

    data = rng.normal(size=1_000_000)
    got = korvanta.time_irreversibility_static_detailed(data, 5)
    want = static_detailed_numpy(data, 5)
    assert abs(got["i_ord"] - want[0]) < 1e-9 and abs(got["permutation_entropy"] - want[1]) < 1e-9
    ours = best_of(lambda: korvanta.time_irreversibility_static_detailed(data, 5))
    theirs = best_of(lambda: static_detailed_numpy(data, 5), repeat=2)
    report("time_irreversibility_static_detailed", ours, theirs, 10)


if __name__ == "__main__":
    main()

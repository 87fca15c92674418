"""Copula kernels against the scipy/numpy way, single-threaded, 1,000,000 pairs.

- copula_kendall_tau against scipy.stats.kendalltau;
- gaussian_copula_pdf_batch against the numpy idiom with scipy.stats.norm.ppf.
Prints both timings and the ratio (goal: at least 1x each).
"""
import sys
from pathlib import Path

import numpy as np
import scipy.stats as st

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
import korvanta  # noqa: E402
from timing import best_of  # noqa: E402

N = 1_000_000


def gaussian_pdf_numpy(u1, u2, rho):
    x1, x2 = st.norm.ppf(u1), st.norm.ppf(u2)
    one_minus = 1 - rho * rho
    return np.exp((2 * rho * x1 * x2 - rho * rho * (x1 * x1 + x2 * x2)) / (2 * one_minus)) / np.sqrt(one_minus)


def report(name, ours, theirs):
    print(f"{name:28s} korvanta {ours * 1e3:9.1f} ms   reference {theirs * 1e3:9.1f} ms   ratio {theirs / ours:5.2f}x")


def main():
    rng = np.random.default_rng(7)
    x = rng.normal(size=N)
    y = 0.6 * x + rng.normal(size=N)
    assert abs(korvanta.copula_kendall_tau(x, y) - st.kendalltau(x, y).statistic) < 1e-12
    report("copula_kendall_tau", best_of(lambda: korvanta.copula_kendall_tau(x, y), 3)[0],
           best_of(lambda: st.kendalltau(x, y), 3)[0])

    u1, u2 = rng.uniform(0.001, 0.999, N), rng.uniform(0.001, 0.999, N)
    np.testing.assert_allclose(korvanta.gaussian_copula_pdf_batch(u1, u2, 0.4), gaussian_pdf_numpy(u1, u2, 0.4),
                               rtol=1e-6)
    report("gaussian_copula_pdf_batch", best_of(lambda: korvanta.gaussian_copula_pdf_batch(u1, u2, 0.4), 3)[0],
           best_of(lambda: gaussian_pdf_numpy(u1, u2, 0.4), 3)[0])


if __name__ == "__main__":
    main()

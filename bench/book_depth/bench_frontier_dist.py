"""distances_to_frontier on 4,800 returns in blocks of 20 against the numpy/scipy idiom
(numpy.cov, scipy.linalg.cho_factor / cho_solve, numpy.roots per block), single-threaded.

    python bench/book_depth/bench_frontier_dist.py
"""

from single_thread import best_of, korvanta  # first: one thread before numpy loads

import numpy as np
from scipy.linalg import cho_factor, cho_solve

RETURNS, GROUP = 4_800, 20


def numpy_idiom(r, g, ridge=1e-6):
    m = len(r) // g
    x = r[:m * g].reshape(m, g)
    mu = x.mean(axis=1)
    sigma = np.cov(x, ddof=1)
    s = np.trace(sigma) / m
    w = sigma + max(ridge, ridge * s) * np.eye(m)
    factor = cho_factor(w, lower=True)
    x1, x2 = cho_solve(factor, np.ones(m)), cho_solve(factor, mu)
    a, b, c = x1.sum(), x2.sum(), mu @ x2
    d = a * c - b * b
    out = np.zeros(m)
    for i in range(m):
        si, ui = np.sqrt(w[i, i]), mu[i]
        z = np.roots([a * a * d * d, 2 * a * b * b - 2 * a * d * ui * ui,
                      d * ui * ui - 2 * b * ui + a * a * c - b * b, 2 * b * d * si * si - 2 * a * c, c - d * si * si])
        z = z[np.abs(z.imag) <= 1e-10].real
        z = z[(np.abs(1 + a * d * z) >= 1e-12) & (np.abs(1 - a * z) >= 1e-12)]
        dist = np.sqrt((si / (1 + d * z) - si) ** 2 + ((ui + b * z) / (1 - a * z) - ui) ** 2)
        best = np.nanmin(dist) if len(dist) and not np.isnan(dist).all() else 0.0
        out[i] = best if np.isfinite(best) else 0.0
    return out


def main():
    rng = np.random.default_rng(0)
    r = rng.normal(0, 1e-3, RETURNS) + rng.normal(0, 2e-4, RETURNS // GROUP).repeat(GROUP)
    native, (_, dist) = best_of(lambda: korvanta.distances_to_frontier(r, GROUP), 20)
    baseline, ref = best_of(lambda: numpy_idiom(r, GROUP), 5)
    np.testing.assert_allclose(dist, ref, rtol=1e-6, atol=1e-12)
    print(f"distances_to_frontier  {RETURNS} returns, blocks of {GROUP}: {native * 1e3:.2f} ms")
    print(f"numpy/scipy idiom                                  : {baseline * 1e3:.2f} ms")
    print(f"ratio {baseline / native:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()

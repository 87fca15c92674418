"""gp_correlation_dimension with all three overrides on 3,000 values (the work is the correlation sum)
against scipy pdist + numpy sort + searchsorted with the Theiler mask, single-threaded; goal at least 1x."""

import math
import sys
from pathlib import Path

import numpy as np
from scipy.spatial.distance import pdist

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from timing import best_of  # noqa: E402

N, M, TAU, W, RADII = 3000, 4, 2, 10, 32


def numpy_correlation_sum(x):
    z = (x - x.mean()) / x.std()
    count = len(z) - (M - 1) * TAU
    emb = np.stack([z[k * TAU: k * TAU + count] for k in range(M)], axis=1)
    d = pdist(emb)
    srt = np.sort(d)
    pairs = len(srt)
    r_min = max(0.5 * srt[math.floor(0.05 * (pairs - 1))], 1e-12)
    r_max = srt[math.floor(0.90 * (pairs - 1))]
    rs = np.exp(np.linspace(math.log(r_min), math.log(r_max), RADII))
    i, j = np.triu_indices(count, 1)
    counted = np.sort(d[(j - i) > W] ** 2)
    le = np.searchsorted(counted, rs * rs, side="right")
    exact = le > np.searchsorted(counted, rs * rs, side="left")
    return rs, 2.0 * (le + ~exact) / len(counted)


def main():
    x = np.sin(0.05 * np.arange(N)) + 0.3 * np.random.default_rng(0).standard_normal(N)
    opts = korvanta.gp_create_options(tau_override=TAU, m_override=M, theiler_override=W)
    ours, result = best_of(lambda: korvanta.gp_correlation_dimension(x, opts), 3)
    base, (rs, cs) = best_of(lambda: numpy_correlation_sum(x), 3)
    assert np.allclose(result.rs, rs, rtol=1e-9) and np.allclose(result.cs, cs, rtol=1e-9)
    print(f"gp_correlation_dimension, {N} values, m={M} tau={TAU} w={W}: korvanta {ours * 1e3:.1f} ms, "
          f"pdist+sort+searchsorted {base * 1e3:.1f} ms, ratio {base / ours:.2f}x (goal >= 1x)")


if __name__ == "__main__":
    main()

"""dtw_distance and fast_dtw_distance on two series of 3,000 against dtaidistance's C implementation
(distance_fast, absolute differences as the inner distance, no window, no pruning)."""

import sys
from pathlib import Path

import numpy as np
from dtaidistance import dtw as dtai

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from timing import best_of  # noqa: E402


def main():
    rng = np.random.default_rng(0)
    a = np.cumsum(rng.normal(size=3000))
    b = np.cumsum(rng.normal(size=3000))
    ref_s, ref = best_of(lambda: dtai.distance_fast(a, b, inner_dist="euclidean"), 5)
    print("DTW of two series of 3000 (single thread)")
    print(f"  dtaidistance distance_fast {ref_s * 1e3:8.1f} ms")
    for fn in (korvanta.fast_dtw_distance, korvanta.dtw_distance):
        s, value = best_of(lambda: fn(a, b), 5)
        assert abs(value - ref) <= 1e-9 * abs(ref), (fn.__name__, value, ref)
        print(f"  {fn.__name__:26s} {s * 1e3:8.1f} ms   ratio dtaidistance/korvanta = {ref_s / s:.2f}x (goal >= 1x)")


if __name__ == "__main__":
    main()

"""tail_v2_neutralize_block_f32 on 200 dates x 5,000 stocks x 41 styles x 4
factors with about 5 % missing values, against numpy.linalg.lstsq per
(date, factor) on the masked rows (with the same ordinal ranks). The numpy
loop takes minutes on all dates: it is timed on the first SAMPLE_DATES dates
and scaled to D (its cost is the same for every date).

The numpy loop runs with one BLAS thread: its problems are small, and a
threaded BLAS makes it many times slower (tens of seconds per run here),
so the peer is measured in its faster setting."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.stats import rankdata  # noqa: E402

import korvanta  # noqa: E402

D, N, K, F = 200, 5000, 41, 4
SAMPLE_DATES = 20


def inputs(seed=0):
    rng = np.random.default_rng(seed)
    style = rng.standard_normal((D, N, K)).astype(np.float32)
    style[rng.random((D, N)) < 0.02, 0] = np.nan
    factor = rng.standard_normal((D, N, F)).astype(np.float32)
    factor[rng.random((D, N, F)) < 0.05] = np.nan
    return style, factor


def numpy_way(style, factor):
    dates = style.shape[0]
    out = np.full((dates, N, F), np.nan)
    for d in range(dates):
        valid = ~np.isnan(style[d]).any(axis=1)
        X_all = style[d].astype(np.float64)
        for f in range(F):
            used = valid & ~np.isnan(factor[d, :, f])
            X = X_all[used]
            y = rankdata(factor[d, used, f], method="ordinal").astype(np.float64)
            beta = np.linalg.lstsq(X, y, rcond=None)[0]
            out[d, used, f] = y - X @ beta
    return out


def best_of(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    style, factor = inputs()
    native_s, native = best_of(lambda: korvanta.tail_v2_neutralize_block_f32(style, factor), 3)
    sample_s, reference = best_of(lambda: numpy_way(style[:SAMPLE_DATES], factor[:SAMPLE_DATES]), 1)
    np.testing.assert_allclose(native[:SAMPLE_DATES], reference, atol=1e-6)
    numpy_s = sample_s * D / SAMPLE_DATES
    print(f"tail_v2_neutralize_block_f32: {D} dates x {N} stocks x {K} styles x {F} factors, ~5 % missing")
    print(f"  korvanta           {native_s * 1e3:9.1f} ms")
    print(f"  numpy lstsq loop   {numpy_s * 1e3:9.1f} ms   ratio numpy/korvanta = {numpy_s / native_s:.1f}x"
          f"   (timed on {SAMPLE_DATES} dates, scaled to {D})")


if __name__ == "__main__":
    main()

"""Shared set-up of the pattern benchmarks: one thread everywhere, the module
from KORVANTA_BUILD_DIR when given, and the best-of timer."""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "KORVANTA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
import korvanta  # noqa: E402,F401


def best_of(fn, repeat):
    """The shortest wall time of `repeat` runs, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result

"""Shared set-up of the book-depth benchmarks: one thread everywhere (set before numpy
loads), the module from KORVANTA_BUILD_DIR when given."""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "KORVANTA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import sys  # noqa: E402
from pathlib import Path  # noqa: E402

_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
import korvanta  # noqa: E402,F401
from timing import best_of  # noqa: E402,F401

"""Shared set-up of the regression benchmarks: one thread everywhere, the
module from KORVANTA_BUILD_DIR when given, the best-of timer and the seeded
AR(1) data of the tests."""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "KORVANTA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import sys  # noqa: E402
from pathlib import Path  # noqa: E402

_root = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(_root / "bench" / "common"), str(_root / "tests" / "regression")]
if os.environ.get("KORVANTA_BUILD_DIR"):
    sys.path.insert(0, str(Path(os.environ["KORVANTA_BUILD_DIR"]).resolve()))

import korvanta  # noqa: E402,F401
from regression_panels import ar1_panel, ar1_series  # noqa: E402,F401
from timing import best_of  # noqa: E402,F401

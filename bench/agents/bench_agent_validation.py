"""Eight agents of about 200 trades on a 20,000-trade day, forward horizons
[1, 3, 5, 10, 30] and post-trade horizons [1, 5]: the native factor vector
against the same factors computed in Python (bisect windows, per-agent loops).
Single-threaded: the native computation runs on the calling thread."""
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "agents"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

import korvanta  # noqa: E402
from timing import best_of  # noqa: E402
from validation_days import validation_day  # noqa: E402
from validation_reference import reference_factors  # noqa: E402

FWD = [1, 3, 5, 10, 30]
PT = [1, 5]


def main():
    day = validation_day(2024, 20_000, 8, agent_trades=[200] * 8, n_snapshots=5_000)
    t_native, got = best_of(lambda: korvanta.compute_agent_validation_factors_py(
        **day, fwd_horizons_sec=FWD, pt_horizons_sec=PT), 5)
    t_python, want = best_of(lambda: reference_factors(day, FWD, PT), 1)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    print(f"compute_agent_validation_factors_py ({len(got)} values): {t_native * 1e3:.2f} ms")
    print(f"python computation (bisect windows, loops):     {t_python * 1e3:.2f} ms")
    print(f"ratio: {t_python / t_native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

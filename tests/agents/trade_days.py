"""Seeded small trade days for the agent tests and the benchmark.

Stamps tie often, prices lie on a 1/8 grid and volumes are whole hundreds, so
every window sum is exact in float64; flags mix buys, sells and cancellations.
"""
import numpy as np

MS_BASE = 1_700_000_000_000


def trade_day(seed, n, unit="ms"):
    rng = np.random.default_rng(seed)
    steps = rng.choice([0, 0, 1, 2, 5, 40, 300, 1500], size=n)
    steps[0] = 0
    stamps = MS_BASE + np.cumsum(steps)
    if unit == "ns":
        # Whole-millisecond nanosecond stamps over more than 100 s stay nanoseconds.
        stamps = stamps * 1_000_000
        stamps[-1] = stamps[0] + 200_000_000_000 if stamps[-1] - stamps[0] <= 100_000_000_000 else stamps[-1]
    prices = 10.0 + np.cumsum(rng.integers(-2, 3, size=n)) / 8.0
    volumes = rng.integers(1, 20, size=n) * 100.0
    flags = rng.choice([66, 66, 83, 83, 32], size=n).astype(np.int32)
    return stamps.astype(np.int64), prices.astype(np.float64), volumes, flags

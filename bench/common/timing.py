"""Timing shared by the benchmarks."""

import time


def best_of(fn, repeats):
    """The shortest of `repeats` runs of fn() in seconds, and the last result."""
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result

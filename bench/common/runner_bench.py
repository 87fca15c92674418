"""What the task-runner benchmarks share: the pool baseline and the report."""

import multiprocessing
import time


def pool_seconds(function, items, n_jobs):
    """Seconds for multiprocessing.Pool.imap_unordered over `items` (results kept in memory).

    Chunks of a quarter of each worker's share keep the pool busy to the end
    while amortising its per-message cost.
    """
    chunksize = max(1, len(items) // (n_jobs * 4))
    t0 = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(n_jobs) as pool:
        results = list(pool.imap_unordered(function, items, chunksize=chunksize))
    seconds = time.perf_counter() - t0
    assert len(results) == len(items)
    return seconds, chunksize


def report(runner_name, runner_seconds, baseline_seconds, count, unit):
    runner_rate = count / runner_seconds
    pool_rate = count / baseline_seconds
    print(f"{runner_name + ':':34} {runner_rate:10.0f} {unit}/s ({runner_seconds:.2f} s incl. start and stop)")
    print(f"{'Pool.imap_unordered (in memory):':34} {pool_rate:10.0f} {unit}/s ({baseline_seconds:.2f} s)")
    print(f"ratio {runner_name} / pool: {runner_rate / pool_rate:.2f}")

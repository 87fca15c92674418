"""Throughput of run_pools_queue against multiprocessing.Pool.imap_unordered.

10,000 tasks of about 1 ms of CPU work at n_jobs = CPU count. The queue runner
also stores every result durably in a backup file; the pool only returns them.
Prints tasks per second of both and their ratio.
"""

import multiprocessing
import os
import sys
import tempfile
import time
from pathlib import Path

import korvanta

N_TASKS = 10_000


def busy_task(date, code):
    import time
    end = time.perf_counter() + 0.001
    x = 0
    while time.perf_counter() < end:
        x += 1
    return [float(date % 100), float(len(code)), float(x % 7)]


def pool_task(task):
    return busy_task(*task)


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    n_jobs = len(os.sched_getaffinity(0))
    tasks = [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(N_TASKS)]

    with tempfile.TemporaryDirectory() as tmp:
        backup = str(Path(tmp) / "bench.bin")
        t0 = time.perf_counter()
        result = korvanta.run_pools_queue(busy_task, tasks, n_jobs, backup, 3, return_results=True)
        runner_seconds = time.perf_counter() - t0
        assert len(result) == N_TASKS

    # Chunks of a quarter of each worker's share keep the pool busy to the end
    # while amortising its per-message cost.
    chunksize = max(1, N_TASKS // (n_jobs * 4))
    t0 = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(n_jobs) as pool:
        pool_results = list(pool.imap_unordered(pool_task, [tuple(t) for t in tasks], chunksize=chunksize))
    pool_seconds = time.perf_counter() - t0
    assert len(pool_results) == N_TASKS

    runner_rate = N_TASKS / runner_seconds
    pool_rate = N_TASKS / pool_seconds
    print(f"n_jobs={n_jobs}, tasks={N_TASKS}, pool chunksize={chunksize}")
    print(f"run_pools_queue (durable backup): {runner_rate:10.0f} tasks/s ({runner_seconds:.2f} s incl. start and stop)")
    print(f"Pool.imap_unordered (in memory):  {pool_rate:10.0f} tasks/s ({pool_seconds:.2f} s)")
    print(f"ratio run_pools_queue / pool: {runner_rate / pool_rate:.2f}")


if __name__ == "__main__":
    main()

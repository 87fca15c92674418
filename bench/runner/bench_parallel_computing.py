"""Throughput of run_pools_queue against multiprocessing.Pool.imap_unordered.

2,000 and 10,000 tasks of about 1 ms of CPU work at n_jobs = CPU count. The
queue runner also stores every result durably in a backup file; the pool only
returns them. Prints tasks per second of both and their ratio (goals: at least
0.9 at 2,000 tasks, at least 1.0 at 10,000).
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import korvanta
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from runner_bench import pool_seconds, report  # noqa: E402

TASK_COUNTS = (2_000, 10_000)


def busy_task(date, code):
    import time
    end = time.perf_counter() + 0.001
    x = 0
    while time.perf_counter() < end:
        x += 1
    return [float(date % 100), float(len(code)), float(x % 7)]


def pool_task(task):
    return busy_task(*task)


def measure(n_tasks, n_jobs):
    tasks = [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(n_tasks)]
    with tempfile.TemporaryDirectory() as tmp:
        backup = str(Path(tmp) / "bench.bin")
        t0 = time.perf_counter()
        result = korvanta.run_pools_queue(busy_task, tasks, n_jobs, backup, 3, return_results=True)
        runner_seconds = time.perf_counter() - t0
        assert len(result) == n_tasks
    baseline, chunksize = pool_seconds(pool_task, [tuple(t) for t in tasks], n_jobs)
    return runner_seconds, baseline, chunksize


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    n_jobs = len(os.sched_getaffinity(0))
    figures = [(n, *measure(n, n_jobs)) for n in TASK_COUNTS]
    for n, runner_seconds, baseline, chunksize in figures:
        print(f"n_jobs={n_jobs}, tasks={n}, pool chunksize={chunksize}")
        report("run_pools_queue", runner_seconds, baseline, n, "tasks")


if __name__ == "__main__":
    main()

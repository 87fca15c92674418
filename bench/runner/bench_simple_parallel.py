"""Throughput of run_pools_simple against multiprocessing.Pool.imap_unordered.

5,000 tasks of about 1 ms of CPU work at n_jobs = CPU count; both discard the
function's results. The minimal runner unpickles the function anew for every
task and waits for each task's acknowledgement. Prints tasks per second of
both and their ratio.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import korvanta
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from runner_bench import pool_seconds, report  # noqa: E402

N_TASKS = 5_000


def busy_task(date, code):
    end = time.perf_counter() + 0.001
    x = 0
    while time.perf_counter() < end:
        x += 1


def pool_task(task):
    busy_task(*task)


def main():
    # The children unpickle the function by module name: make this file importable.
    here = str(Path(__file__).resolve().parent)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    sys.path.insert(0, here)
    import bench_simple_parallel as me

    n_jobs = len(os.sched_getaffinity(0))
    tasks = [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(N_TASKS)]
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        korvanta.run_pools_simple(me.busy_task, tasks, n_jobs, log_path=str(Path(tmp) / "simple.log"))
        runner_seconds = time.perf_counter() - t0

    baseline, chunksize = pool_seconds(pool_task, [tuple(t) for t in tasks], n_jobs)
    print(f"n_jobs={n_jobs}, tasks={N_TASKS}, pool chunksize={chunksize}")
    report("run_pools_simple", runner_seconds, baseline, N_TASKS, "tasks")


if __name__ == "__main__":
    main()

"""Tasks per second of run_pools_queue on tasks of about 1 ms of CPU work.

For side-by-side figures of two builds: run it with each build's interpreter
(KORVANTA_BUILD_DIR points at a build tree instead of the installed module),
alternately, on an otherwise quiet machine. Prints the best of several runs
per worker count.

    python bench/runner/bench_task_throughput.py [tasks] [runs]
"""

import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

if os.environ.get("KORVANTA_BUILD_DIR"):
    sys.path.insert(0, os.environ["KORVANTA_BUILD_DIR"])
import korvanta  # noqa: E402
from bench_parallel_computing import busy_task  # noqa: E402  (the same 1 ms task)


def seconds_of_one_run(n_tasks, n_jobs):
    tasks = [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(n_tasks)]
    with tempfile.TemporaryDirectory() as tmp:
        backup = str(Path(tmp) / "bench.bin")
        started = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            korvanta.run_pools_queue(busy_task, tasks, n_jobs, backup, 3, return_results=False)
        return time.perf_counter() - started


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    n_tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cpus = len(os.sched_getaffinity(0))
    for n_jobs in sorted({max(1, cpus // 2), cpus}):
        best = min(seconds_of_one_run(n_tasks, n_jobs) for _ in range(runs))
        print(f"{korvanta.__file__}: n_jobs={n_jobs}, tasks={n_tasks}: {n_tasks / best:.0f} tasks/s "
              f"(best of {runs}, {best:.2f} s)")


if __name__ == "__main__":
    main()

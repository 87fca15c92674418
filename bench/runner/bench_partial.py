"""Cost of the values a functools.partial binds, for the three runners.

300 tasks on 2 workers, the function bound to an 8 MB table
(numpy.zeros(10**6)) against the same function bound to a small value. The
bound values go to each child once, with its first request, and are
unpickled there once: the large binding should cost at most twice the small
one. Prints the best of several runs of each, side by side, and the ratio.

    python bench/runner/bench_partial.py [runs]
"""

import contextlib
import functools
import os
import sys
import tempfile
import time
from pathlib import Path

if os.environ.get("KORVANTA_BUILD_DIR"):
    sys.path.insert(0, os.environ["KORVANTA_BUILD_DIR"])
import numpy  # noqa: E402

import korvanta  # noqa: E402

N_TASKS = 300
N_JOBS = 2
GOAL = 2.0


def queue_task(date, code, table):
    return [float(len(table))]


def date_task(date, table):
    import pandas as pd
    return [pd.Series([float(len(table))], index=["000001"])]


def simple_task(date, code, table):
    return len(table)


def run(runner, table, folder):
    tasks = [[20240101 + i, "000001"] for i in range(N_TASKS)]
    backup = str(Path(folder) / f"{runner}_{time.monotonic_ns()}.bin")
    if runner == "run_pools_queue":
        korvanta.run_pools_queue(functools.partial(me().queue_task, table=table), tasks, N_JOBS, backup, 1,
                                 return_results=False)
    elif runner == "run_pools_queue_date_only":
        korvanta.run_pools_queue_date_only(functools.partial(me().date_task, table=table),
                                           [t[0] for t in tasks], N_JOBS, backup, 1)
    else:
        korvanta.run_pools_simple(functools.partial(me().simple_task, table=table), tasks, N_JOBS,
                                  log_path=backup + ".log")


def me():
    import bench_partial
    return bench_partial


@contextlib.contextmanager
def quiet():
    # The runners write their lines to the descriptors themselves.
    sys.stdout.flush()
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [null]:
            os.close(fd)


def best_seconds(runner, table, folder, runs):
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        with quiet():
            run(runner, table, folder)
        best = min(best, time.perf_counter() - started)
    return best


def main():
    # The simple runner's children unpickle the function by module name.
    here = str(Path(__file__).resolve().parent)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    sys.path.insert(0, here)
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    small, large = numpy.zeros(1), numpy.zeros(10**6)
    print(f"{N_TASKS} tasks, n_jobs={N_JOBS}, best of {runs} runs, CPUs {len(os.sched_getaffinity(0))}, "
          f"load {os.getloadavg()[0]:.1f}")
    missed = False
    with tempfile.TemporaryDirectory() as folder:
        for runner in ("run_pools_queue", "run_pools_queue_date_only", "run_pools_simple"):
            small_s = best_seconds(runner, small, folder, runs)
            large_s = best_seconds(runner, large, folder, runs)
            ratio = large_s / small_s
            missed |= ratio > GOAL
            print(f"{runner:28s} small binding {small_s:6.2f} s, 8 MB binding {large_s:6.2f} s, "
                  f"ratio {ratio:4.2f} (goal <= {GOAL})")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

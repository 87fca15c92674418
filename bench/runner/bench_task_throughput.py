"""Tasks per second of run_pools_queue on tasks of about 1 ms of CPU work,
side by side with multiprocessing.Pool.

For each worker count (4 and 8 by default) the rounds alternate between the
queue runner (which also stores every result in a backup file), a Pool sent
one task per message (imap_unordered, chunksize 1, as the runner sends them)
and a Pool sent chunks (the shared baseline, bench/common/runner_bench.py);
the best round of each is printed with the load averages seen before it.
For another build, run this file with that build's interpreter
(KORVANTA_BUILD_DIR points at a build tree instead of the installed module),
alternately with this one.

    python bench/runner/bench_task_throughput.py [tasks] [rounds] [n_jobs ...]
"""

import contextlib
import multiprocessing
import os
import sys
import tempfile
import time
from pathlib import Path

if os.environ.get("KORVANTA_BUILD_DIR"):
    sys.path.insert(0, os.environ["KORVANTA_BUILD_DIR"])
import korvanta  # noqa: E402
from bench_parallel_computing import busy_task, pool_task  # noqa: E402  (the same 1 ms task)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from runner_bench import pool_seconds  # noqa: E402


def tasks_of(n_tasks):
    return [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(n_tasks)]


@contextlib.contextmanager
def quiet_stdout():
    """The runner's status lines (written to descriptor 1) go nowhere."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def runner_seconds(n_tasks, n_jobs):
    with tempfile.TemporaryDirectory() as tmp:
        backup = str(Path(tmp) / "bench.bin")
        started = time.perf_counter()
        with quiet_stdout():
            korvanta.run_pools_queue(busy_task, tasks_of(n_tasks), n_jobs, backup, 3, return_results=False)
        return time.perf_counter() - started


def pool_one_by_one_seconds(n_tasks, n_jobs):
    items = tasks_of(n_tasks)
    started = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(n_jobs) as pool:
        done = sum(1 for _ in pool.imap_unordered(pool_task, items, chunksize=1))
    assert done == n_tasks
    return time.perf_counter() - started


def pool_chunked_seconds(n_tasks, n_jobs):
    return pool_seconds(pool_task, tasks_of(n_tasks), n_jobs)[0]


MEASURES = {
    "run_pools_queue": runner_seconds,
    "Pool, chunksize 1": pool_one_by_one_seconds,
    "Pool, chunked": pool_chunked_seconds,
}


def load_text():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    n_tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    worker_counts = [int(a) for a in sys.argv[3:]] or [4, 8]
    print(f"{korvanta.__file__}, {os.cpu_count()} CPUs, {n_tasks} tasks of 1 ms, best of {rounds}")
    for n_jobs in worker_counts:
        best = {name: (float("inf"), "") for name in MEASURES}
        for _ in range(rounds):
            for name, measure in MEASURES.items():
                load = load_text()
                seconds = measure(n_tasks, n_jobs)
                if seconds < best[name][0]:
                    best[name] = (seconds, load)
        runner = best["run_pools_queue"][0]
        for name, (seconds, load) in best.items():
            ratio = "" if name == "run_pools_queue" else f", runner/this {seconds / runner:.2f}"
            print(f"n_jobs={n_jobs} {name + ':':20} {n_tasks / seconds:6.0f} tasks/s ({seconds:.2f} s, "
                  f"load {load}{ratio})")


if __name__ == "__main__":
    main()

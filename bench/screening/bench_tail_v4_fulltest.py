"""Throughput of tail_v4_run_fulltest_queue against concurrent.futures.ProcessPoolExecutor.

400 tasks (100 factors at both gaps and both stages) of about 5 ms of busy
work each, 8 workers on both sides, start-up and shutdown included. The
queue's children run the test stand-in of the researcher's package
(tests/screening/standin), which does the same busy work per task, and the
queue writes every done marker. Prints both timings, tasks per second and
their ratio (best of three runs each), and the fixed cost of both sides: the
same runs with tasks of 0 ms, which leaves start-up (fresh interpreters on the
queue's side, forks on the executor's) and shutdown (the queue polls each
stopped child every 100 ms).
"""

import json
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import korvanta

ROOT = Path(__file__).resolve().parents[2]
N_FACTORS = 100  # four tasks each
N_WORKERS = 8
TASK_MS = 5
REPEATS = 3


def busy(ms):
    end = time.perf_counter() + ms / 1000.0
    while time.perf_counter() < end:
        pass


def queue_seconds(names, task_ms):
    os.environ["TAIL_V4_PROJECT_ROOT"] = str(ROOT / "tests" / "screening" / "standin")
    os.environ["QUORVANE_STANDIN_BEHAVIOURS"] = json.dumps({"*": {"kind": "busy", "ms": task_ms}})
    os.environ.pop("QUORVANE_STANDIN_RECORD", None)
    with tempfile.TemporaryDirectory() as cache:
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        os.dup2(devnull, 1)  # the progress line is printed after every task
        try:
            t0 = time.perf_counter()
            result = korvanta.tail_v4_run_fulltest_queue("v4", names, names, cache, "t", "s", "p",
                                                         fulltest_jobs=N_WORKERS)
            seconds = time.perf_counter() - t0
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        assert result["processed_tasks"] == 4 * len(names)
        assert len(os.listdir(Path(cache) / "postprocess_fulltest" / "done")) == 4 * len(names)
    return seconds


def executor_seconds(n_tasks, task_ms):
    t0 = time.perf_counter()
    with ProcessPoolExecutor(N_WORKERS) as executor:
        done = list(executor.map(busy, [task_ms] * n_tasks))
    seconds = time.perf_counter() - t0
    assert len(done) == n_tasks
    return seconds


def main():
    names = [f"factor_{i:03d}" for i in range(N_FACTORS)]
    n_tasks = 4 * len(names)
    queue = min(queue_seconds(names, TASK_MS) for _ in range(REPEATS))
    executor = min(executor_seconds(n_tasks, TASK_MS) for _ in range(REPEATS))
    queue_fixed = min(queue_seconds(names, 0) for _ in range(REPEATS))
    executor_fixed = min(executor_seconds(n_tasks, 0) for _ in range(REPEATS))
    ideal = n_tasks * TASK_MS / 1000.0 / N_WORKERS
    print(f"tasks={n_tasks} of {TASK_MS} ms, workers={N_WORKERS}, ideal {ideal:.2f} s, best of {REPEATS}")
    print(f"{'tail_v4_run_fulltest_queue:':34} {n_tasks / queue:8.0f} tasks/s ({queue:.3f} s incl. start and stop)")
    print(f"{'ProcessPoolExecutor(8).map:':34} {n_tasks / executor:8.0f} tasks/s ({executor:.3f} s incl. start and stop)")
    print(f"fixed cost with 0 ms tasks: queue {queue_fixed:.3f} s, executor {executor_fixed:.3f} s")
    print(f"ratio queue / executor: {executor / queue:.2f}")


if __name__ == "__main__":
    main()

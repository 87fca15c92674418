"""What syncing the appended data before the header or idx that counts it
costs the writers' throughput, at their default batch sizes:

- run_factor_pipeline ("observable_order", full 61,344-value rows, thread
  mode and the default process mode) into a backup file and into a factor
  store of eight shards (backup_batch_size 500);
- run_pools_queue (about 1 ms of work per task) and run_pools_queue_date_only
  (three Series of 200 codes per date) into a backup file
  (backup_batch_size 5000).

Builds side by side: each --build DIR (a folder holding the module and the
worker program `korvanta_worker`) runs every case in a child interpreter of
its own, the builds in turn, --repeat rounds; the best run of each counts and
the ratio to the first build is printed. Without --build the importable module
is measured. Sizes: KORVANTA_BENCH_PIPELINE_TASKS (1000),
KORVANTA_BENCH_QUEUE_TASKS (10000), KORVANTA_BENCH_DATES (1000).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))
sys.path.insert(0, str(HERE.parent / "runner"))

PIPELINE_TASKS = int(os.environ.get("KORVANTA_BENCH_PIPELINE_TASKS", 1000))
QUEUE_TASKS = int(os.environ.get("KORVANTA_BENCH_QUEUE_TASKS", 10_000))
N_DATES = int(os.environ.get("KORVANTA_BENCH_DATES", 1000))
CODES = [f"{600000 + i:06d}" for i in range(8)]
DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111]
ROW = 61344


def pipeline_tasks():
    pairs = [[d, c] for d in DAYS for c in CODES]
    return (pairs * (PIPELINE_TASKS // len(pairs) + 1))[:PIPELINE_TASKS]


def run_case(case, tmp):
    """Runs one case in this interpreter; returns (seconds, items)."""
    import korvanta

    n_jobs = len(os.sched_getaffinity(0))
    backup = str(Path(tmp) / "backup.bin")
    if case.startswith("pipeline"):
        _, sink, mode = case.split(":")
        tasks = pipeline_tasks()
        store = {"store_dir": str(Path(tmp) / "store")} if sink == "store" else {}
        start = time.perf_counter()
        korvanta.run_factor_pipeline("observable_order", tasks, min(4, n_jobs), backup, ROW, DAYS, mode=mode,
                                     bind_cores=False, **store)
        return time.perf_counter() - start, len(tasks)
    if case == "run_pools_queue":
        from bench_parallel_computing import busy_task

        tasks = [[20240101 + i % 250, "%06d" % (i // 250)] for i in range(QUEUE_TASKS)]
        start = time.perf_counter()
        korvanta.run_pools_queue(busy_task, tasks, n_jobs, backup, 3)
        return time.perf_counter() - start, len(tasks)
    if case == "run_pools_queue_date_only":
        from bench_parallel_computing_date_only import date_task

        dates = [20200101 + i for i in range(N_DATES)]
        start = time.perf_counter()
        korvanta.run_pools_queue_date_only(date_task, dates, n_jobs, backup, 3)
        return time.perf_counter() - start, len(dates)
    raise ValueError(case)


CASES = {
    "pipeline:backup:thread": "run_factor_pipeline -> backup, thread",
    "pipeline:backup:multiprocess": "run_factor_pipeline -> backup, process",
    "pipeline:store:thread": "run_factor_pipeline -> store, thread",
    "pipeline:store:multiprocess": "run_factor_pipeline -> store, process",
    "run_pools_queue": "run_pools_queue (tasks)",
    "run_pools_queue_date_only": "run_pools_queue_date_only (dates)",
}


def child(case, build):
    """Seconds of one case in a fresh interpreter that imports `build` (or the default module)."""
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
        env["KORVANTA_WORKER_BIN"] = str(Path(build) / "korvanta_worker")
    with tempfile.TemporaryDirectory(prefix="kv_bench_sync_") as tmp:
        out = subprocess.run([sys.executable, __file__, "--case", case, "--tmp", tmp], env=env, check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", default=[], help="folder of a build of the module (repeatable)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best run of each counts")
    parser.add_argument("--only", action="append", default=[], choices=sorted(CASES), help="cases to run")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--tmp", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        seconds, items = run_case(args.case, args.tmp)
        print(json.dumps({"seconds": seconds, "items": items}))
        return

    import level2_sample as sample

    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    builds = args.build or [""]
    cases = args.only or list(CASES)
    best = {(b, c): float("inf") for b in builds for c in cases}
    items = {}
    with tempfile.TemporaryDirectory(prefix="kv_bench_l2_") as l2:
        sample.write_tree(Path(l2), CODES, DAYS, seed=11, trades=4000)
        os.environ["KORVANTA_LEVEL2_PATH"] = l2
        for _ in range(max(1, args.repeat)):
            for case in cases:
                for build in builds:  # side by side: the builds in turn within a round
                    run = child(case, build)
                    best[build, case] = min(best[build, case], run["seconds"])
                    items[case] = run["items"]
    print(f"best of {args.repeat}, cpus={len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}")
    for case in cases:
        first = best[builds[0], case]
        for build in builds:
            seconds = best[build, case]
            print(f"{CASES[case]:42} {build or 'module':28} {items[case] / seconds:9.1f}/s ({seconds:7.2f} s)"
                  f"  x{first / seconds:5.3f}")


if __name__ == "__main__":
    main()

"""Tasks per second of run_factor_pipeline (observable_order, full 61,344-value
rows) in thread mode and in process mode, against run_pools_queue running a
Python function that does the same reads and statistics through the module's
Python functions, at the same n_jobs. Prints both timings and the ratios;
with --repeat N, the best of N runs of each (side by side, in turn).
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import level2_sample as sample  # noqa: E402

CODES = [f"{600000 + i:06d}" for i in range(8)]
DATES = [20240102, 20240103, 20240104, 20240105]
ROW = 61344
M = 71


def python_row(date, code):
    import numpy as np
    import korvanta

    nan_block = [float("nan")] * 3834
    try:
        r = korvanta.py_compute_observable_order_metrics(code, date)
    except OSError:
        return [float("nan")] * 61344
    row = []
    for g in ("bid_A", "bid_B", "ask_A", "ask_B"):
        seg = np.asarray(r[g]["seg_flat"], dtype=np.float32).reshape(-1, 71)
        pre = np.asarray(r[g]["pre5_flat"], dtype=np.float32).reshape(-1, 71)
        with np.errstate(invalid="ignore"):
            diff = seg - pre if len(seg) and len(seg) == len(pre) else np.zeros((0, 71), np.float32)
        for view in (seg, pre, diff, np.abs(diff)):
            if len(view) == 0:
                row += nan_block
                continue
            values, _ = korvanta.verify_get_features_factors_zelt(view.astype(np.float64), [""] * 71)
            row += values[:16 * 71] + values[18 * 71:]
    return row


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, the best one counts")
    repeat = max(1, parser.parse_args().repeat)
    n_jobs = min(4, len(os.sched_getaffinity(0)))
    tasks = [[d, c] for d in DATES for c in CODES] * 2
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    with tempfile.TemporaryDirectory() as tmp:
        sample.write_tree(Path(tmp) / "l2", CODES, DATES, seed=11, trades=4000)
        os.environ["KORVANTA_LEVEL2_PATH"] = str(Path(tmp) / "l2")
        runs = {"thread": float("inf"), "multiprocess": float("inf")}
        baseline = float("inf")
        for attempt in range(repeat):
            for mode in runs:
                backup = str(Path(tmp) / f"{mode}_{attempt}.bin")
                runs[mode] = min(runs[mode], timed(lambda: korvanta.run_factor_pipeline(
                    "observable_order", tasks, n_jobs, backup, ROW, DATES, mode=mode, bind_cores=False)))
            backup = str(Path(tmp) / f"queue_{attempt}.bin")
            baseline = min(baseline, timed(lambda: korvanta.run_pools_queue(python_row, tasks, n_jobs, backup, ROW)))
        same = np.array_equal(korvanta.query_backup(str(Path(tmp) / "thread_0.bin"))[:, 3:].shape,
                              korvanta.query_backup(backup)[:, 3:].shape)
    n = len(tasks)
    print(f"n_jobs={n_jobs}, tasks={n}, row={ROW} values, best of {repeat}, same shapes: {same}")
    for mode, seconds in runs.items():
        print(f"run_factor_pipeline {mode:12} {n / seconds:8.2f} tasks/s ({seconds:.2f} s)")
    print(f"run_pools_queue (Python)       {n / baseline:8.2f} tasks/s ({baseline:.2f} s)")
    for mode, seconds in runs.items():
        print(f"ratio {mode} / run_pools_queue: {baseline / seconds:.2f} (goal >= 1.5)")


if __name__ == "__main__":
    main()

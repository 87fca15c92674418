"""Memory and time before the first task of a run over a large version 4 backup.

A backup of 1,000,000 records x 200 factors (chunks of 5,000 records, the
runners' default batch) is read by every call that reads a backup before it
runs its tasks: the pipeline's check with update_mode=False (needs no keys)
and with update_mode=True (the resume), and the queue runners' resumes
(run_pools_queue with and without update_mode, run_pools_queue_date_only).
Each case runs in a fresh child process, next to the same call without a
backup; one task is pending in every case. Printed per case, best of
--repeat runs:

- peak anonymous memory of the child before its first task starts (RssAnon
  of /proc/<pid>/status, read by the parent every millisecond), and its
  growth over the call without a backup;
- seconds from the call to its first task: for the runners the task's own
  start (it writes the time to a file), for the pipeline the line it prints
  before any task runs.

    KORVANTA_BUILD_DIR=build/py python bench/backup/bench_backup_resume_memory.py [--records N] [--repeat R]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import zstandard

FACTORS = 200
BATCH = 5000
DATE0 = 20200101

CHILD = textwrap.dedent(r"""
    import os, sys, time
    build = os.environ.get("KORVANTA_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.abspath(build))
    import korvanta

    case, backup, mark = sys.argv[1], sys.argv[2], sys.argv[3]
    N = int(sys.argv[4])

    def task(date, code):
        import os, time
        with open(os.environ["BENCH_MARK"], "a") as f:
            f.write("%r\n" % time.time())
        return [0.0] * int(os.environ["BENCH_FACTORS"])

    def date_task(date):
        import os, time
        import pandas as pd
        with open(os.environ["BENCH_MARK"], "a") as f:
            f.write("%r\n" % time.time())
        return [pd.Series([0.0], index=["999999"]) for _ in range(int(os.environ["BENCH_FACTORS"]))]

    os.environ["BENCH_MARK"] = mark
    os.environ["BENCH_FACTORS"] = str(N)
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    new_date = 29991231  # in no backup: the one pending task
    print("CALL %r" % time.time(), flush=True)
    if case.startswith("pipeline"):
        korvanta.run_factor_pipeline("observable_order", [[new_date, "999999"]], 1, backup, N, [new_date],
                                     mode="thread", update_mode=case.endswith("update"))
    elif case == "run_pools_queue":
        korvanta.run_pools_queue(task, [[new_date, "999999"]], 1, backup, N, return_results=False)
    elif case == "run_pools_queue update":
        korvanta.run_pools_queue(task, [[new_date, "999999"]], 1, backup, N, update_mode=True,
                                 return_results=False)
    elif case == "run_pools_queue_date_only":
        korvanta.run_pools_queue_date_only(date_task, [new_date], 1, backup, N)
    print("DONE", flush=True)
""")

CASES = ("pipeline", "pipeline update", "run_pools_queue", "run_pools_queue update", "run_pools_queue_date_only")


def record_dtype(n):
    return np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("facs", "<f4", (n,)),
                     ("checksum", "<u4")])


def make_backup(path, records, n, sized=True):
    """Records of 1,000 codes a day; factor values of few significant digits.
    sized=False writes frames that do not state their content size."""
    dt = record_dtype(n)
    size = dt.itemsize
    starts = range(0, records, BATCH)

    def chunk(start):
        count = min(BATCH, records - start)
        rng = np.random.default_rng(start)
        recs = np.zeros(count, dtype=dt)
        index = np.arange(start, start + count)
        recs["date"] = DATE0 + index // 1000
        recs["code"] = np.char.zfill((index % 1000).astype("U6"), 6).astype("S16")
        recs["timestamp"] = 1_700_000_000_000 + index
        recs["facs"] = np.round(rng.standard_normal((count, n)), 3).astype(np.float32)
        return count, zstandard.ZstdCompressor(level=9, write_content_size=sized).compress(recs.tobytes())

    with ThreadPoolExecutor() as ex:
        chunks = list(ex.map(chunk, starts))
    with open(path, "wb") as f:
        f.write(b"KVBACKUP" + struct.pack("<IQIII", 4, records, size, n, len(chunks)) + bytes(32))
        for count, z in chunks:
            f.write(struct.pack("<II", len(z), count))
            f.write(z)
    return records * size


def rss_anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def started(case, mark, lines):
    """Whether the first task has started (for the pipeline: the line it prints before it)."""
    if case.startswith("pipeline"):
        return any(text.startswith("📋") for _, text in list(lines))
    return os.path.exists(mark)


def run_case(case, backup, work):
    """(peak RssAnon in MiB before the first task, seconds from the call to its first task)."""
    mark = os.path.join(work, "mark")
    if os.path.exists(mark):
        os.remove(mark)
    level2 = os.path.join(work, "level2")  # no day files: the task gives a NaN row at once
    os.makedirs(level2, exist_ok=True)
    env = dict(os.environ, KORVANTA_LEVEL2_PATH=level2)
    with open(os.path.join(work, "stderr"), "w+") as err:
        script = os.path.join(work, "child.py")  # the runners' workers read the tasks' source from it
        Path(script).write_text(CHILD)
        child = subprocess.Popen([sys.executable, script, case, backup, mark, str(FACTORS)], env=env,
                                 stdout=subprocess.PIPE, stderr=err, text=True, bufsize=1)
        lines = []  # (arrival time, line), read beside the polling
        reader = threading.Thread(target=lambda: lines.extend((time.time(), line) for line in child.stdout))
        reader.start()
        # Up to the first task: what a run holds after it (the runners' result
        # read at the end) is not the resume's.
        peak = 0
        while child.poll() is None and not started(case, mark, lines):
            peak = max(peak, rss_anon_kib(child.pid))
            time.sleep(0.001)
        child.wait()
        reader.join()
        if child.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{case}: exit {child.returncode}: {err.read()[-2000:]}")
    call = next(float(text.split()[1]) for _, text in lines if text.startswith("CALL"))
    if case.startswith("pipeline"):
        first = next(t for t, text in lines if text.startswith("📋"))
    else:
        first = min(float(x) for x in Path(mark).read_text().split())
    return peak / 1024, first - call


def restored(backup, fn):
    """Runs fn, then takes back what the run appended, so every run reads the same backup."""
    if not os.path.exists(backup):
        try:
            return fn()
        finally:
            if os.path.exists(backup):
                os.remove(backup)
    with open(backup, "rb") as f:
        head = f.read(64)
    size = os.path.getsize(backup)
    try:
        return fn()
    finally:
        os.truncate(backup, size)
        with open(backup, "r+b") as f:
            f.write(head)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case, the best one counts")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        backup = os.path.join(work, "backup.bin")
        t = time.perf_counter()
        raw = make_backup(backup, args.records, FACTORS)
        print(f"{args.records} records x {FACTORS} factors: {raw / 1e6:.0f} MB of records, "
              f"{os.path.getsize(backup) / 1e6:.0f} MB on disk, chunks of {BATCH} "
              f"(written in {time.perf_counter() - t:.1f}s); {os.cpu_count()} CPUs, "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"{'case':28} {'peak anon MiB':>14} {'growth MiB':>11} {'first task s':>13} {'(no backup s)':>14}")
        missing = os.path.join(work, "missing.bin")
        for case in CASES:
            with_backup, without = [], []
            for _ in range(args.repeat):  # side by side, in turn
                without.append(restored(missing, lambda: run_case(case, missing, work)))
                with_backup.append(restored(backup, lambda: run_case(case, backup, work)))
            peak = min(m for m, _ in with_backup)
            base = min(m for m, _ in without)
            first = min(s for _, s in with_backup)
            first_base = min(s for _, s in without)
            print(f"{case:28} {peak:14.0f} {peak - base:11.0f} {first:13.3f} {first_base:14.3f}")
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

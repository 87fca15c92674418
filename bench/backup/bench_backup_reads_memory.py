"""Peak memory and time of the calls that read a whole large version 4 backup.

Backups of N records x 200 factors in chunks of 5,000 records (the runners'
format, 1,000 codes a day) are read by every query that returns stored
records, by the queue runner's read-back (a resume with one pending task and
return_results=True) and by the resumes (run_pools_queue without and with
update_mode, the latter with tasks of every stored date, so that every
stored key is collected). A second backup of the same records whose frames
do not state their content size is read by the resume and the pipeline's
check (update_mode=False), which decode it one frame at a time.

Each measured call runs in a process of its own, once per build given
(--build, e.g. this tree's build/py and the "before" build), in turn. The
parent samples RssAnon of /proc/<pid>/status every 2 ms; printed per call,
best of --repeat runs: the peak growth over the process just before the
call, the bytes the call returns, and the call's seconds.

Large backups use several GB: run it under the shared bench lock, e.g.

    flock /work/.bench.lock python bench/backup/bench_backup_reads_memory.py \\
        --records 1000000 3000000 --dir /work/benchdata/reads \\
        --build before=/work/main/build/py --build after=build/py

A memory check of one call on a moderate backup:

    python bench/backup/bench_backup_reads_memory.py --records 200000 --case query_backup_fast
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_backup_resume_memory import BATCH, DATE0, FACTORS, make_backup, restored, rss_anon_kib  # noqa: E402

CHILD = textwrap.dedent(r"""
    import os, sys, time
    sys.path.insert(0, os.path.abspath(os.environ["KORVANTA_BUILD_DIR"]))
    import numpy as np
    import korvanta

    case, backup, records = sys.argv[1], sys.argv[2], int(sys.argv[3])
    N, DATE0 = int(os.environ["BENCH_FACTORS"]), int(os.environ["BENCH_DATE0"])
    dates = [DATE0 + d for d in range((records + 999) // 1000)]
    new_date = 29991231  # in no backup: the one pending task

    def task(date, code):
        import os
        return [0.0] * int(os.environ["BENCH_FACTORS"])

    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    run = lambda tasks, **kw: korvanta.run_pools_queue(task, tasks, 1, backup, N, **kw)
    CALLS = {
        "query_backup_fast": lambda: korvanta.query_backup_fast(backup),
        "query_backup_fast(dates=all)": lambda: korvanta.query_backup_fast(backup, dates=dates),
        "query_backup": lambda: korvanta.query_backup(backup),
        "single_column(0)": lambda: korvanta.query_backup_single_column(backup, 0),
        "single_column_with_filter(0,dates=all)": lambda: korvanta.query_backup_single_column_with_filter(
            backup, 0, dates=dates),
        "factor_only(0)": lambda: korvanta.query_backup_factor_only(backup, 0),
        "factor_only_ultra_fast(0)": lambda: korvanta.query_backup_factor_only_ultra_fast(backup, 0),
        "columns_range(0..9)": lambda: korvanta.query_backup_columns_range_with_filter(backup, 0, 9),
        "run_pools_queue read-back": lambda: run([[new_date, "999999"]]),
        "resume": lambda: run([[new_date, "999999"]], return_results=False),
        "resume update, dates stored": lambda: run([[d, "000000"] for d in dates] + [[new_date, "999999"]],
                                                   update_mode=True, return_results=False),
        "unsized resume": lambda: run([[new_date, "999999"]], return_results=False),
        "unsized pipeline check": lambda: korvanta.run_factor_pipeline(
            "observable_order", [[new_date, "999999"]], 1, backup, N, [new_date], mode="thread"),
    }

    def returned(out):
        if isinstance(out, dict):
            return sum(v.nbytes for v in out.values())
        return out.nbytes if isinstance(out, np.ndarray) else 0

    sys.stdout.write("READY\n")
    sys.stdout.flush()
    sys.stdin.readline()
    t = time.perf_counter()
    out = CALLS[case]()
    elapsed = time.perf_counter() - t
    sys.stdout.write("DONE %r %d\n" % (elapsed, returned(out)))
    sys.stdout.flush()
""")

CASES = ("query_backup_fast", "query_backup_fast(dates=all)", "query_backup", "single_column(0)",
         "single_column_with_filter(0,dates=all)", "factor_only(0)", "factor_only_ultra_fast(0)",
         "columns_range(0..9)", "run_pools_queue read-back", "resume", "resume update, dates stored",
         "unsized resume", "unsized pipeline check")


def run_call(build, case, backup, records, work):
    """(peak RssAnon growth MiB over the process before the call, MiB returned, seconds)."""
    level2 = os.path.join(work, "level2")  # no day files: the pipeline's task gives a NaN row at once
    os.makedirs(level2, exist_ok=True)
    env = dict(os.environ, KORVANTA_BUILD_DIR=build, KORVANTA_LEVEL2_PATH=level2, BENCH_FACTORS=str(FACTORS),
               BENCH_DATE0=str(DATE0))
    script = os.path.join(work, "child.py")  # the runners' workers read the task's source from it
    Path(script).write_text(CHILD)
    with open(os.path.join(work, "stderr"), "w+") as err:
        child = subprocess.Popen([sys.executable, script, case, backup, str(records)], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True, bufsize=1)
        if child.stdout.readline().strip() != "READY":
            child.wait()
            err.seek(0)
            raise RuntimeError(f"{case}: {err.read()[-2000:]}")
        base = rss_anon_kib(child.pid)
        done = []
        reader = threading.Thread(target=lambda: done.extend(child.stdout))
        reader.start()
        child.stdin.write("go\n")
        child.stdin.flush()
        peak = base
        while not any(x.startswith("DONE") for x in done) and child.poll() is None:  # the runners print too
            peak = max(peak, rss_anon_kib(child.pid))
            time.sleep(0.002)
        child.wait()
        reader.join()
        line = next((x for x in done if x.startswith("DONE")), None)
        if child.returncode != 0 or line is None:
            err.seek(0)
            raise RuntimeError(f"{case}: exit {child.returncode}: {err.read()[-2000:]}")
    _, seconds, nbytes = line.split()
    return (peak - base) / 1024, int(nbytes) / 2**20, float(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, nargs="+", default=[200_000])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each call, the best one counts")
    parser.add_argument("--build", action="append", default=[],
                        help="NAME=KORVANTA_BUILD_DIR, once per build compared (default: this environment's)")
    parser.add_argument("--case", action="append", default=[], help="calls to measure (default: all)")
    parser.add_argument("--dir", default=None, help="where the backups are written (default: a temporary one)")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("KORVANTA_BUILD_DIR", "build/py")]]
    builds = [(name, os.path.abspath(path)) for name, path in builds]
    cases = args.case or CASES
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; chunks of {BATCH} records, "
              f"{FACTORS} factors; best of {args.repeat}")
        names = " ".join(f"{name + ' MiB':>12} {name + ' s':>9}" for name, _ in builds)
        print(f"{'records':>8} {'call':40} {'returned MiB':>12} {names}")
        for records in args.records:
            backups = {}
            for sized in (True, False):
                if not any(c.startswith("unsized") != sized for c in cases):
                    continue
                path = os.path.join(work, f"{records}-{'sized' if sized else 'unsized'}.bin")
                make_backup(path, records, FACTORS, sized=sized)
                backups[sized] = path
            for case in cases:
                backup = backups[not case.startswith("unsized")]
                best = {}
                returned = 0.0
                for _ in range(args.repeat):  # the builds in turn
                    for name, build in builds:
                        growth, returned, seconds = restored(backup, lambda: run_call(build, case, backup, records,
                                                                                      work))
                        g, s = best.get(name, (float("inf"), float("inf")))
                        best[name] = (min(g, growth), min(s, seconds))
                figures = " ".join(f"{best[name][0]:12.0f} {best[name][1]:9.2f}" for name, _ in builds)
                print(f"{records:>8} {case:40} {returned:12.0f} {figures}", flush=True)
            for path in backups.values():
                os.remove(path)
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

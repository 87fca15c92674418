"""Peak memory and time of the column-block cache on large version 4 backups.

For each size (records x 200 factors, chunks of 5,000 records, written as
the runners write them) three calls are measured:

- the cache build at a memory budget of 0.5 GiB, and at the default budget
  (a third of the machine's memory), each rebuilding the cache;
- the cached read of one factor column (query_backup_single_column_compact_cached
  on the cache in place).

Each call runs in a child process of its own, the "before" build (--before,
a tree whose build/py and .venv hold the unchanged module) and this tree's
build in turn, best of --repeat runs. Printed per call: the peak growth of
the child's anonymous memory (RssAnon of /proc/<pid>/status, sampled every
2 ms) over what it held just before the call, against its goal, and the
call's seconds, of the clock and of the CPU (the CPU's are less moved by
the machine's other load). The caches that both builds write are compared file by file.

Every measured call runs under the shared benchmark lock (--lock, the lock
that `flock` takes), so that two large benchmarks never run at once.

    python bench/backup/bench_backup_column_cache_memory.py --before /work/main \\
        [--records 1000000 3000000] [--repeat 3] [--data DIR] [--lock /work/.bench.lock]
"""

import argparse
import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

from bench_backup_resume_memory import FACTORS, make_backup, rss_anon_kib

MIB = 1 << 20
BUDGET_GB = 0.5
COLUMN = 0

CHILD = textwrap.dedent(r"""
    import os, sys, time
    sys.path.insert(0, os.environ["KORVANTA_BUILD_DIR"])
    import korvanta

    case, backup = sys.argv[1], sys.argv[2]
    with open("/proc/self/status") as f:
        base = next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
    print("BASE", base, flush=True)
    sys.stdin.readline()  # the parent samples from here on
    t, cpu = time.perf_counter(), time.process_time()
    if case == "column":
        col = korvanta.query_backup_single_column_compact_cached(backup, int(sys.argv[3]), build_if_missing=False)
        returned = sum(a.nbytes for a in col.values())
    else:
        budget = None if case == "build default" else float(sys.argv[3])
        info = korvanta.build_backup_column_block_cache_single_thread(backup, force_rebuild=True,
                                                                      memory_budget_gb=budget)
        assert info["rebuilt"]
        returned = 0
    print("DONE", time.perf_counter() - t, time.process_time() - cpu, returned, flush=True)
""")


def measure(python, build_dir, case, backup, arg, work):
    """(peak RssAnon growth in MiB, seconds and CPU seconds of the call, bytes returned) of one call in a child."""
    script = Path(work) / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ, KORVANTA_BUILD_DIR=build_dir)
    child = subprocess.Popen([python, str(script), case, backup, str(arg)], env=env, cwd=work,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    base = int(child.stdout.readline().split()[1])
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_anon_kib(child.pid))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    child.stdin.write("go\n")
    child.stdin.flush()
    line = child.stdout.readline()
    done.set()
    sampler.join()
    child.wait()
    if child.returncode != 0 or not line.startswith("DONE"):
        raise RuntimeError(f"{case}: exit {child.returncode}: {line}")
    _, seconds, cpu, returned = line.split()
    return (peak[0] - base) / 1024, float(seconds), float(cpu), int(returned)


def digest_of(folder):
    """Digest of every file of a folder, by name."""
    h = hashlib.sha256()
    for p in sorted(Path(folder).iterdir()):
        h.update(p.name.encode())
        with open(p, "rb") as f:
            while chunk := f.read(1 << 24):
                h.update(chunk)
    return h.hexdigest()


@contextlib.contextmanager
def bench_lock(path):
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def default_budget_mib():
    with open("/proc/meminfo") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
    return kib * 1024 // 3 / MIB


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, help="tree of the unchanged build (build/py and .venv)")
    parser.add_argument("--records", type=int, nargs="+", default=[1_000_000, 3_000_000])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each call, the best one counts")
    parser.add_argument("--data", help="folder for the generated backups (default: a temporary one)")
    parser.add_argument("--lock", default="/work/.bench.lock")
    args = parser.parse_args()
    here = Path(__file__).resolve().parents[2]
    sides = {
        "before": (str(Path(args.before) / ".venv/bin/python"), str(Path(args.before) / "build/py")),
        "after": (str(here / ".venv/bin/python"), str(here / "build/py")),
    }
    data = Path(args.data or tempfile.mkdtemp(prefix="cache-bench-"))
    data.mkdir(parents=True, exist_ok=True)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; default budget {default_budget_mib():.0f} MiB")
    print(f"{'backup':>12} {'call':<22} {'goal MiB':>9} {'before MiB':>11} {'after MiB':>10} "
          f"{'before s':>9} {'after s':>8} {'before cpu':>11} {'after cpu':>10}")
    try:
        for records in args.records:
            backup = str(data / f"backup_{records}.bin")
            with bench_lock(args.lock):
                make_backup(backup, records, FACTORS)
            cases = [("build 0.5 GiB", "build", BUDGET_GB, BUDGET_GB * 1024 + 64),
                     ("build default", "build default", 0, default_budget_mib() + 64),
                     (f"column {COLUMN}", "column", COLUMN, None)]
            for label, case, arg, goal in cases:
                best, digests = {}, {}
                with bench_lock(args.lock):
                    for run in range(args.repeat):  # side by side, in turn
                        for side, (python, build_dir) in sides.items():
                            peak, seconds, cpu, returned = measure(python, build_dir, case, backup, arg, str(data))
                            old = best.get(side, (float("inf"),) * 3 + (0,))
                            best[side] = (min(old[0], peak), min(old[1], seconds), min(old[2], cpu), returned)
                            if case != "column" and run == 0:
                                digests[side] = digest_of(backup + ".colblk_cache_v2")
                if goal is None:
                    goal = best["after"][3] / MIB + 96
                print(f"{records:>12,} {label:<22} {goal:9.0f} {best['before'][0]:11.0f} {best['after'][0]:10.0f} "
                      f"{best['before'][1]:9.2f} {best['after'][1]:8.2f} "
                      f"{best['before'][2]:11.2f} {best['after'][2]:10.2f}"
                      + (f"   column {best['after'][3] / MIB:.0f} MiB" if case == "column" else "")
                      + ("" if case == "column" else
                         "   caches identical" if digests["before"] == digests["after"] else "   CACHES DIFFER"),
                      flush=True)
            for p in data.glob(f"backup_{records}.bin*"):
                shutil.rmtree(p) if p.is_dir() else p.unlink()
    finally:
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

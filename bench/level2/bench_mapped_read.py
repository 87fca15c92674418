"""read_trade_fast and read_market_fast on mapped day files of about 10 MB and
100 MB, side by side for several builds of the module.

Files of at least 8 MiB are mapped and parsed in parallel chunks, with the
mapping guarded against the file getting shorter under the read. Each --build
DIR (a folder holding the module) reads in a child interpreter of its own, the
builds in turn within each of --repeat rounds; each child takes the best of
--runs reads per file. The best of each build counts and the ratio to the first
build is printed (above 1: faster than the first), for the wall time and for
the CPU time of all the process's threads (less swayed by other load). Without --build the
importable module is measured. The sample lines are those of
tools/level2_sample.py, repeated to the size wanted (a snapshot file of
100 MB has more lines than a trading day has seconds).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

CODE, DATE = "000001", 20240105
SIZES_MB = (10, 100)


def write_sized(path, header, lines, size):
    """`header` and then `lines` over and over until the file holds `size` bytes."""
    path.parent.mkdir(parents=True, exist_ok=True)
    body = "".join(line + "\n" for line in lines).encode()
    with open(path, "wb") as f:
        f.write((",".join(header) + "\n").encode())
        written = 0
        while written < size:
            f.write(body)
            written += len(body)


def write_trees(tmp):
    """One tree per size: {tmp}/{mb}mb holding a trade and a snapshot file of that size."""
    import level2_sample as sample

    trades = sample.trade_lines(CODE, DATE, 20_000, seed=1)
    books = sample.market_lines(CODE, DATE, seed=1, step_seconds=3)
    roots = {}
    for mb in SIZES_MB:
        root = Path(tmp) / f"{mb}mb"
        write_sized(sample.trade_path(root, CODE, DATE), sample.TRADE_HEADER, trades, mb * 1_000_000)
        write_sized(sample.market_path(root, CODE, DATE), sample.MARKET_HEADER, books, mb * 1_000_000)
        roots[mb] = str(root)
    return roots


def child(roots, runs):
    """Best seconds of `runs` reads of each file, as JSON."""
    import korvanta

    best = {}
    for mb, root in roots.items():
        os.environ["KORVANTA_LEVEL2_PATH"] = root
        for name, read in (("read_trade_fast", korvanta.read_trade_fast), ("read_market_fast", korvanta.read_market_fast)):
            read(CODE, DATE)  # the page cache and the pool warmed
            wall, cpu = [], []
            for _ in range(runs):
                start, start_cpu = time.perf_counter(), time.process_time()
                read(CODE, DATE)
                wall.append(time.perf_counter() - start)
                cpu.append(time.process_time() - start_cpu)
            best[f"{name} {mb} MB"] = [min(wall), min(cpu)]
    print(json.dumps(best))


def run_child(build, roots, runs):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
        env.pop("KORVANTA_BUILD_DIR", None)
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(roots), "--runs", str(runs)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", default=[], help="folder of a build of the module (repeatable)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best of each build counts")
    parser.add_argument("--runs", type=int, default=5, help="reads per file in each child")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child({int(k): v for k, v in json.loads(args.child).items()}, args.runs)
        return
    builds = args.build or [os.environ.get("KORVANTA_BUILD_DIR", "")]
    with tempfile.TemporaryDirectory(prefix="kv_bench_mapped_") as tmp:
        roots = write_trees(tmp)
        best = {}
        load_before = os.getloadavg()[0]
        for _ in range(max(1, args.repeat)):
            for build in builds:  # side by side: the builds in turn within a round
                for case, (wall, cpu) in run_child(build, roots, args.runs).items():
                    old_wall, old_cpu = best.get((build, case), (float("inf"), float("inf")))
                    best[(build, case)] = (min(old_wall, wall), min(old_cpu, cpu))
        print(f"best of {args.repeat} rounds x {args.runs} reads, cpus={len(os.sched_getaffinity(0))}, "
              f"load {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
        cases = sorted({case for _, case in best}, key=lambda c: (int(c.split()[1]), c))
        for case in cases:
            first_wall, first_cpu = best[(builds[0], case)]
            print(f"{case} (wall; CPU time of all threads)")
            for build in builds:
                wall, cpu = best[(build, case)]
                print(f"  {build or 'module':40} {wall * 1e3:8.1f} ms  x{first_wall / wall:5.3f}   "
                      f"cpu {cpu * 1e3:8.1f} ms  x{first_cpu / cpu:5.3f}")


if __name__ == "__main__":
    main()

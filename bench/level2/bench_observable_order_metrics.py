"""py_compute_observable_order_metrics on a day whose rows are repeated N times.

One sample day (3,000 trades, a snapshot every 3 s) is written N times over
into its two files, in two ways:

- one copy after the other, as a concatenated or duplicated vendor file
  gives it: time runs back N - 1 times, and the day is refused (ValueError
  naming the file and the line) after one pass over its rows;
- each line N times in a row: still in time order, and computed.

Printed per N: the best of several runs of each, and, with --builds, the
same for every build given (side by side: the same files, one interpreter
per build), so that a build whose searches rely on an order nobody checked
shows its time. Goal: a day repeated 16 times ends within a few seconds.

    KORVANTA_BUILD_DIR=build/py python bench/level2/bench_observable_order_metrics.py
    python bench/level2/bench_observable_order_metrics.py --builds build/py /path/to/other/build
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

import level2_sample as sample  # noqa: E402

CODE, DATE = "000001", 20240105

# Times one build on the trees given; prints one JSON line of seconds (None
# for a run cut at its limit).
CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import korvanta
from timing import best_of

def once():
    try:
        korvanta.py_compute_observable_order_metrics("000001", 20240105)
        return "computed"
    except ValueError:
        return "refused"

out = {}
for root in sys.argv[4:]:
    os.environ["KORVANTA_LEVEL2_PATH"] = root
    seconds, outcome = best_of(once, int(sys.argv[3]))
    out[root] = [seconds, outcome]
print(json.dumps(out))
"""


def write_trees(base: Path, copies):
    trees = {}
    for n in copies:
        for in_place in (False, True):
            root = base / f"{'in_place' if in_place else 'after'}_{n}"
            sample.write_day(root, CODE, DATE, seed=1, trades=3000, crlf=False, final_newline=True,
                             edge_rows=False, repeat=n, repeat_in_place=in_place)
            trees[(n, in_place)] = str(root)
    return trees


def time_build(build: str, trees: dict, runs: int, limit: float):
    args = [sys.executable, "-c", CHILD, str(Path(build).resolve()), str(ROOT / "bench" / "common"), str(runs),
            *trees.values()]
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--builds", nargs="+", default=[os.environ.get("KORVANTA_BUILD_DIR", "build/py")])
    parser.add_argument("--copies", nargs="+", type=int, default=[1, 2, 4, 8, 16])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit", type=float, default=600, help="seconds allowed per build and N")
    args = parser.parse_args()
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {os.cpu_count()} CPUs", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.copies:
            trees = write_trees(Path(tmp) / str(n), [n])
            for build in args.builds:
                got = time_build(build, trees, args.runs, args.limit)
                if got is None:
                    print(f"N={n:3d}  {build}: over {args.limit:.0f} s", flush=True)
                    continue
                (after, after_outcome), (in_place, _) = got[trees[(n, False)]], got[trees[(n, True)]]
                print(f"N={n:3d}  {build}: copies one after the other {after * 1e3:9.1f} ms ({after_outcome}),"
                      f" each line N times {in_place * 1e3:9.1f} ms", flush=True)


if __name__ == "__main__":
    main()

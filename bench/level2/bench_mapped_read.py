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

import json
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

from side_by_side import best_of_rounds, best_wall_and_cpu, parse_arguments, print_best, run_child  # noqa: E402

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
            best[f"{name} {mb} MB"] = best_wall_and_cpu(lambda: read(CODE, DATE), runs)
    print(json.dumps(best))


def main():
    args = parse_arguments(__doc__, repeat=3, runs=5, runs_help="reads per file in each child")
    if args.child:
        child({int(k): v for k, v in json.loads(args.child).items()}, args.runs)
        return
    builds = args.builds
    with tempfile.TemporaryDirectory(prefix="kv_bench_mapped_") as tmp:
        roots = write_trees(tmp)
        load_before = os.getloadavg()[0]
        best = best_of_rounds(builds, args.repeat, lambda build: run_child(
            __file__, build, "--child", json.dumps(roots), "--runs", str(args.runs)))
        print(f"best of {args.repeat} rounds x {args.runs} reads, cpus={len(os.sched_getaffinity(0))}, "
              f"load {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
        print_best(builds, best, sorted({case for _, case in best}, key=lambda c: (int(c.split()[1]), c)))


if __name__ == "__main__":
    main()

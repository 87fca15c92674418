"""Every call that builds a pool for itself, and every whole-backup reader,
at a small size (a call of about 0.1-2 ms) and a large one, side by side for
several builds of the module.

Each --build DIR (a folder holding the module) runs in one long-lived child
interpreter for the whole benchmark, so that every case meets a process that
has done other work (the cases before it), as in a researcher's session.
The children take their turns within each of --repeat rounds (A, B, A, B,
...), so that a change in the machine's load meets every build alike; in a
round a child times each case over several calls (--small-runs, --large-runs)
and keeps the best. The best of every build over the rounds counts; the
ratio is the first build's time over this one's (below 1: slower than the
first). Beside each time stand the minor page faults and context switches
a call, of the case's first call in its process and of the timed calls:
memory faulted in anew on every call, or threads woken and waited for,
show there whatever the times say. --cpus binds the children (and the busy
loops) to those CPUs, --busy starts that many busy loops beside them. The
load average is printed before and after.

    python bench/core/bench_pool_calls.py --build OLD/build/py --build NEW/build/py --cpus 0,1 --busy 2
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
for folder in ("tools", "tests/backup", "tests/themes", "bench/common"):
    sys.path.insert(0, str(ROOT / folder))

from side_by_side import BusyLoops, LongLivedChild, best_of_interleaved_rounds, child_loop  # noqa: E402

CODE, DATE = "000001", 20240105


def write_backups(tmp, rng):
    """Flat (version 3) and chunked (version 4) backups, small and large."""
    import backup_files as bf

    paths = {}
    for name, version, records in [("v3_small", 3, 20_000), ("v3_large", 3, 500_000),
                                   ("v4_small", 4, 20_000), ("v4_large", 4, 1_000_000)]:
        stocks = 2000
        codes = [f"{i:06d}" for i in range(stocks)]
        dates = np.repeat(20200101 + np.arange(records // stocks), stocks)
        factors = rng.normal(size=(records, 20))
        path = os.path.join(tmp, f"{name}.bin")
        if version == 3:
            bf.write_v3_arrays(path, dates, codes * (records // stocks), factors)
        else:
            bf.write_v4_arrays(path, dates, codes * (records // stocks), factors.astype(np.float32),
                               chunk_records=10_000)
        paths[name] = path
    return paths


def write_neutralization(tmp, size, stocks, dates, factors):
    from style_factor_sample import stock_codes, trading_dates, write_factor_folder, write_style_file

    root = os.path.join(tmp, f"neutral_{size}")
    os.makedirs(root)
    codes, days = stock_codes(stocks), trading_dates(dates)
    write_style_file(os.path.join(root, "style.parquet"), days, codes, seed=1)
    write_factor_folder(os.path.join(root, "factors"), factors, days, codes)
    return root


def write_export(tmp, size, days, stocks, factors, rng):
    """A backup whose every task is stored, for the pipeline's export."""
    import backup_files as bf

    dates = [int(d.strftime("%Y%m%d")) for d in np.arange("2023-01-02", "2024-01-01", dtype="datetime64[D]")
             .astype(object)][:days]
    codes = [f"{i:06d}" for i in range(stocks)]
    path = os.path.join(tmp, f"export_{size}.bin")
    bf.write_v4_arrays(path, np.repeat(dates, stocks), codes * days,
                       rng.normal(size=(days * stocks, factors)).astype(np.float32))
    return {"backup": path, "dates": dates, "codes": codes, "factors": factors}


def write_inputs(tmp):
    """The files the cases read, once for every build."""
    import level2_sample as sample

    rng = np.random.default_rng(0)
    inputs = {"tmp": tmp, "backups": write_backups(tmp, rng),
              "neutral_small": write_neutralization(tmp, "small", 50, 3, 2),
              "neutral_large": write_neutralization(tmp, "large", 2000, 60, 4),
              "export_small": write_export(tmp, "small", 5, 50, 4, rng),
              "export_large": write_export(tmp, "large", 60, 500, 20, rng),
              "level2": os.path.join(tmp, "level2")}
    sample.write_day(Path(inputs["level2"]), CODE, DATE, seed=1, trades=3000)
    return inputs


def theme_days(rng, days, stocks, k=10, features=12):
    centres = rng.normal(0, 0.5, size=(k, features))
    feats = [centres[rng.integers(0, k, stocks)] + rng.normal(0, 1.0, size=(stocks, features)) for _ in range(days)]
    return feats, [rng.normal(size=(stocks, 8)) for _ in range(days)]


def cases(inputs):
    """Name -> a call, each made ready here (outside the timing)."""
    import contextlib
    import io

    import korvanta
    from segment_reference import random_block

    rng = np.random.default_rng(1)
    b = inputs["backups"]
    out = {}

    def add(name, small, large):
        out[f"{name} [small]"] = small
        out[f"{name} [large]"] = large

    blocks = {s: random_block(rng, *shape) for s, shape in
              {"small": (1, 60, 30, 34), "large": (1, 240, 1000, 34)}.items()}
    add("get_theme_cluster_scatter_3d", lambda: korvanta.get_theme_cluster_scatter_3d(blocks["small"], 4),
        lambda: korvanta.get_theme_cluster_scatter_3d(blocks["large"], 8))
    expansion = {s: random_block(rng, *shape) for s, shape in
                 {"small": (1, 30, 12, 36), "large": (3, 240, 500, 36)}.items()}
    add("compute_theme_feature_expansion_from_minute",
        lambda: korvanta.compute_theme_feature_expansion_from_minute(expansion["small"], 4, 3),
        lambda: korvanta.compute_theme_feature_expansion_from_minute(expansion["large"], 8, 3))
    grids = {"small": theme_days(rng, 3, 50), "large": theme_days(rng, 5, 2000)}
    grid = lambda s, n: korvanta.theme_cluster_factors_batch(grids[s][0], grids[s][1], [3, 5], ["hungarian"],
                                                             ["euclidean"], [-1.0], [2], n)
    add("theme_cluster_factors_batch(n_threads=4)", lambda: grid("small", 4), lambda: grid("large", 4))

    frames = {"small": (rng.normal(size=(500, 40)), rng.normal(size=(500, 40))),
              "large": (rng.normal(size=(5000, 500)), rng.normal(size=(5000, 500)))}
    add("dataframe_corrwith", lambda: korvanta.dataframe_corrwith(*frames["small"]),
        lambda: korvanta.dataframe_corrwith(*frames["large"]))
    eig = {"small": rng.normal(size=(237, 4)), "large": rng.normal(size=(237, 40))}
    add("matrix_eigenvalue_analysis", lambda: korvanta.matrix_eigenvalue_analysis(eig["small"]),
        lambda: korvanta.matrix_eigenvalue_analysis(eig["large"]))
    modified = {"small": rng.normal(size=(30, 4)), "large": rng.normal(size=(237, 40))}
    add("matrix_eigenvalue_analysis_modified", lambda: korvanta.matrix_eigenvalue_analysis_modified(modified["small"]),
        lambda: korvanta.matrix_eigenvalue_analysis_modified(modified["large"]))
    add("matrix_eigenvalue_analysis_modified_ultra",
        lambda: korvanta.matrix_eigenvalue_analysis_modified_ultra(modified["small"]),
        lambda: korvanta.matrix_eigenvalue_analysis_modified_ultra(modified["large"]))
    corr = {"small": rng.normal(size=(200, 30)), "large": rng.normal(size=(5000, 500))}
    add("fast_correlation_matrix(max_workers=2)", lambda: korvanta.fast_correlation_matrix(corr["small"], max_workers=2),
        lambda: korvanta.fast_correlation_matrix(corr["large"], max_workers=2))

    dtw = {n: (rng.normal(size=n), rng.normal(size=30), np.cumsum(rng.uniform(1e7, 3e7, n)), 1.0)
           for n in (20, 5000)}
    add("rolling_dtw_distance", lambda: korvanta.rolling_dtw_distance(*dtw[20]),
        lambda: korvanta.rolling_dtw_distance(*dtw[5000]))
    trades = {n: (np.arange(n, dtype=np.int64) * 10**9, rng.integers(1, n // 10, n).astype(np.int64),
                  rng.integers(1, 1000, n)) for n in (5000, 500_000)}
    add("order_contamination_parallel", lambda: korvanta.order_contamination_parallel(*trades[5000]),
        lambda: korvanta.order_contamination_parallel(*trades[500_000]))
    neighbourhood = {}
    for n in (1000, 130_000):
        orders = np.arange(1, n + 1, dtype=np.int64)
        neighbourhood[n] = (np.where(orders % 2 == 0, orders, 0), np.where(orders % 2 == 1, orders, 0),
                            np.full(n, 100.0), np.sort(rng.integers(0, 10**12, n)).astype(np.int64))
    add("order_neighborhood_analysis(num_threads=8)",
        lambda: korvanta.order_neighborhood_analysis(*neighbourhood[1000], num_threads=8),
        lambda: korvanta.order_neighborhood_analysis(*neighbourhood[130_000], num_threads=8))

    add("query_backup_fast(num_threads=8) v4", lambda: korvanta.query_backup_fast(b["v4_small"], num_threads=8),
        lambda: korvanta.query_backup_fast(b["v4_large"], num_threads=8))
    add("query_backup_fast(num_threads=2) v3", lambda: korvanta.query_backup_fast(b["v3_small"], num_threads=2),
        lambda: korvanta.query_backup_fast(b["v3_large"], num_threads=2))
    for version in ("v3", "v4"):
        small, large = b[f"{version}_small"], b[f"{version}_large"]
        dates = list(range(20200101, 20200101 + 5))
        for name, call in [
            ("query_backup", lambda p: korvanta.query_backup(p)),
            ("query_backup_fast", lambda p: korvanta.query_backup_fast(p)),
            ("query_backup_single_column", lambda p: korvanta.query_backup_single_column(p, 3)),
            ("query_backup_single_column_with_filter",
             lambda p: korvanta.query_backup_single_column_with_filter(p, 3, dates=dates)),
            ("query_backup_factor_only", lambda p: korvanta.query_backup_factor_only(p, 3)),
            ("query_backup_factor_only_with_filter",
             lambda p: korvanta.query_backup_factor_only_with_filter(p, 3, dates=dates)),
            ("query_backup_factor_only_ultra_fast", lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 3)),
            ("query_backup_columns_range_with_filter",
             lambda p: korvanta.query_backup_columns_range_with_filter(p, 2, 9)),
        ]:
            add(f"{name} {version}", lambda call=call, p=small: call(p), lambda call=call, p=large: call(p))

    os.environ["KORVANTA_LEVEL2_PATH"] = inputs["level2"]
    out["read_market_fast"] = lambda: korvanta.read_market_fast(CODE, DATE)

    runs = iter(range(10**9))

    def neutralize(size):
        root = inputs[f"neutral_{size}"]
        with contextlib.redirect_stdout(io.StringIO()):
            korvanta.batch_factor_neutralization_io_optimized(
                os.path.join(root, "style.parquet"), os.path.join(root, "factors"),
                os.path.join(root, f"out_{os.getpid()}_{next(runs)}"), num_threads=4)

    add("batch_factor_neutralization_io_optimized(num_threads=4)", lambda: neutralize("small"),
        lambda: neutralize("large"))

    # Each child exports a copy of its own: the builds keep their column caches apart.
    import shutil

    copies = {}
    for size in ("small", "large"):
        e = dict(inputs[f"export_{size}"])
        e["backup"] = shutil.copy(e["backup"], os.path.join(inputs["tmp"], f"export_{size}_{os.getpid()}.bin"))
        copies[size] = e

    def export(size):
        e = copies[size]
        folder = os.path.join(inputs["tmp"], f"exported_{size}_{os.getpid()}_{next(runs)}")
        with contextlib.redirect_stdout(io.StringIO()):
            korvanta.run_factor_pipeline("observable_order", [[d, c] for d in e["dates"] for c in e["codes"]], 1,
                                         e["backup"], e["factors"], e["dates"], update_mode=True, mode="thread",
                                         export_names=[f"f{k}" for k in range(e["factors"])], export_dir=folder,
                                         export_n_jobs=8)

    add("export of run_factor_pipeline(export_n_jobs=8)", lambda: export("small"), lambda: export("large"))
    return out


def runs_of(name):
    return int(os.environ["BENCH_LARGE_RUNS"] if name.endswith("[large]") or "export" in name
               else os.environ["BENCH_SMALL_RUNS"])


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", default=[], help="folder of a build of the module (repeatable)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds; the best of each build counts")
    parser.add_argument("--small-runs", type=int, default=20, help="calls of a small case in each round")
    parser.add_argument("--large-runs", type=int, default=2, help="calls of a large case in each round")
    parser.add_argument("--cpus", help="CPUs of the children and busy loops, e.g. 0,1 (default: all)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the children")
    parser.add_argument("--only", help="only the cases whose name holds this text")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        inputs = json.loads(args.child)
        chosen = {k: v for k, v in cases(inputs).items() if not inputs.get("only") or inputs["only"] in k}
        child_loop(chosen, runs_of)
        return
    builds = args.build or [os.environ.get("KORVANTA_BUILD_DIR", "")]
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None
    os.environ["BENCH_SMALL_RUNS"], os.environ["BENCH_LARGE_RUNS"] = str(args.small_runs), str(args.large_runs)
    with tempfile.TemporaryDirectory(prefix="kv_bench_pool_calls_") as tmp:
        inputs = write_inputs(tmp) | {"only": args.only}
        children = [LongLivedChild(__file__, build, [json.dumps(inputs)], cpus) for build in builds]
        with BusyLoops(args.busy, cpus or os.sched_getaffinity(0)):
            before = uptime()
            best = best_of_interleaved_rounds(children, args.repeat)
            after = uptime()
        for child in children:
            child.close()
    print(f"best of {args.repeat} rounds (small x{args.small_runs}, large x{args.large_runs} calls), "
          f"cpus={sorted(cpus or os.sched_getaffinity(0))}, busy loops={args.busy}")
    print(f"load before: {before}\nload after:  {after}")
    print("each build: best ms, ratio to the first build, then minor page faults and context switches a"
          " call (the first call in its process / the timed calls)")
    first_calls = {child.build: child.first_call for child in children}
    first = builds[0]
    for case in dict.fromkeys(case for _, case in best):
        base = best[(first, case)][0]
        cells = "  ".join(cell(best[(b, case)], base, first_calls[b].get(case, [0, 0])) for b in builds)
        print(f"{case:70} {cells}")


def cell(costs, base, first_call):
    wall, _, faults, switches = costs
    return (f"{wall * 1e3:9.3f} ms x{base / wall:5.2f} flt {first_call[0]:6d}/{faults:8.1f}"
            f" csw {first_call[1]:4d}/{switches:6.1f}")


if __name__ == "__main__":
    main()

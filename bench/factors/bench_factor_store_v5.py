"""A projected factor store of 2,000 dates x 5,000 codes x 20 factors (10
million records): reading one factor as a dates x stocks matrix and exporting
every factor as a per-factor Parquet file, against the pandas way on a long
Parquet table of the same records (pyarrow.parquet.read_table, DataFrame.pivot,
DataFrame.to_parquet per factor).

Sizes: KORVANTA_BENCH_DATES (2000), KORVANTA_BENCH_CODES (5000),
KORVANTA_BENCH_FACTORS (20). Goals: read at least 10x, export at least 3x.

With --projection: the projection alone (factor_store_v5_project_only of
a fresh copy of the same unprojected store, its data file synced), side by
side: each --build DIR (a folder holding the module) projects in a child
interpreter of its own, the builds in turn, --repeat rounds; the best run of
each counts and the ratio to the first build is printed. Without --build the
importable module is measured.
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

import korvanta

DATES = int(os.environ.get("KORVANTA_BENCH_DATES", 2000))
CODES = int(os.environ.get("KORVANTA_BENCH_CODES", 5000))
FACTORS = int(os.environ.get("KORVANTA_BENCH_FACTORS", 20))

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "factors"))
import store_files as sf  # noqa: E402  the fixture writer's header and idx layouts


def date_values(i):
    """FACTORS x CODES float32 values of date i (rounded, a few missing)."""
    rng = np.random.default_rng(i)
    v = np.round(rng.standard_normal((FACTORS, CODES)), 3).astype(np.float32)
    v[rng.random((FACTORS, CODES)) < 0.02] = np.nan
    return v


def dates_axis():
    return (20100104 + np.arange(DATES) * 7).astype(np.int64)  # distinct YYYYMMDD-like numbers


def codes_axis():
    return [f"{600000 + i:06d}" if i % 3 == 0 else f"{i:06d}" for i in range(CODES)]


def write_store(directory):
    """One raw chunk per date, written in reverse date order, then projected."""
    os.makedirs(directory)
    dates, codes = dates_axis(), codes_axis()
    order = list(range(DATES))[::-1]
    code_ids = np.arange(CODES, dtype="<u4").tobytes()
    with open(os.path.join(directory, "factors.colblk"), "wb") as f:
        f.write(sf.header(DATES * CODES, FACTORS, DATES, DATES, CODES))
        for date_id, i in enumerate(order):
            f.write(struct.pack("<II", 0, CODES))
            f.write(np.full(CODES, date_id, dtype="<u4").tobytes())
            f.write(code_ids)
            f.write(date_values(i).astype("<f4").tobytes())
    names = [f"factor_{k:02d}" for k in range(FACTORS)]
    with open(os.path.join(directory, "factors.idx"), "wb") as f:
        f.write(sf.idx_bytes(names, [int(dates[i]) for i in order], codes))
    return names


def write_long_table(path):
    dates, codes = dates_axis(), np.array(codes_axis())
    schema = pa.schema([("date", pa.int64()), ("code", pa.string())] +
                       [(f"factor_{k:02d}", pa.float32()) for k in range(FACTORS)])
    with pq.ParquetWriter(path, schema) as w:
        for start in range(0, DATES, 100):
            idx = range(start, min(DATES, start + 100))
            vals = np.concatenate([date_values(i) for i in idx], axis=1)
            cols = {"date": np.repeat(dates[list(idx)], CODES), "code": np.tile(codes, len(idx))}
            cols.update({f"factor_{k:02d}": vals[k] for k in range(FACTORS)})
            w.write_table(pa.table(cols, schema=schema))


def median_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def store_matrix(store, k, shape):
    flat = korvanta.factor_store_v5_read_factor(store, k)
    m = np.full(shape, np.nan, dtype=np.float32)
    m[flat["date_id"], flat["code_id"]] = flat["factor"]
    return m


def pandas_matrix(long_path, name):
    df = pq.read_table(long_path, columns=["date", "code", name]).to_pandas()
    return df.pivot(index="date", columns="code", values=name)


def pandas_export(long_path, names, out):
    os.makedirs(out, exist_ok=True)
    for name in names:
        wide = pandas_matrix(long_path, name).astype(np.float64)
        wide.columns = [korvanta_suffix(c) for c in wide.columns]
        wide.reset_index().to_parquet(os.path.join(out, name + ".parquet"), index=False)


def korvanta_suffix(code):
    return code + {"6": ".SH", "9": ".SH", "4": ".BJ", "8": ".BJ"}.get(code[0], ".SZ")


def projection_child(store, build):
    """Seconds of one projection of `store` in a fresh interpreter that imports `build` (or the default module)."""
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, __file__, "--project", store], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def fresh_copy(source, target):
    """The unprojected store copied and synced, so that no build inherits the other's dirty pages."""
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target)
    for name in os.listdir(target):
        fd = os.open(os.path.join(target, name), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def projection_side_by_side(builds, repeat):
    tmp = tempfile.mkdtemp(prefix="kv_bench_project_")
    try:
        base, run = os.path.join(tmp, "base"), os.path.join(tmp, "run")
        write_store(base)
        best = {b: float("inf") for b in builds}
        load_before = os.getloadavg()[0]
        for _ in range(max(1, repeat)):
            for build in builds:  # side by side: the builds in turn within a round
                fresh_copy(base, run)
                best[build] = min(best[build], projection_child(run, build))
        print(f"projection of {DATES * CODES:,} records x {FACTORS} factors, best of {repeat}, "
              f"cpus={len(os.sched_getaffinity(0))}, load {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
        first = best[builds[0]]
        for build in builds:
            print(f"  {build or 'module':40} {best[build]:8.3f} s  x{first / best[build]:5.3f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--projection", action="store_true", help="time the projection alone, side by side")
    parser.add_argument("--build", action="append", default=[], help="folder of a build of the module (repeatable)")
    parser.add_argument("--repeat", type=int, default=5, help="rounds of --projection; the best run of each counts")
    parser.add_argument("--project", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.project:
        start = time.perf_counter()
        korvanta.factor_store_v5_project_only(args.project)
        print(json.dumps({"seconds": time.perf_counter() - start}))
        return
    if args.projection:
        projection_side_by_side(args.build or [""], args.repeat)
        return
    compare_with_pandas()


def compare_with_pandas():
    tmp = tempfile.mkdtemp(prefix="kv_bench_store_")
    try:
        store = os.path.join(tmp, "store")
        long_path = os.path.join(tmp, "long.parquet")
        t = time.perf_counter()
        names = write_store(store)
        korvanta.factor_store_v5_project_only(store)
        setup = time.perf_counter() - t
        write_long_table(long_path)
        shape = (DATES, CODES)
        k = FACTORS // 2

        ours_read, ours_m = median_time(lambda: store_matrix(store, k, shape), 5)
        theirs_read, theirs_df = median_time(lambda: pandas_matrix(long_path, names[k]), 2)
        assert np.array_equal(ours_m, theirs_df.to_numpy(), equal_nan=True)

        ours_export, count = median_time(
            lambda: korvanta.factor_store_v5_export_factors_parquet(store, os.path.join(tmp, "ours"), names), 2)
        assert count == FACTORS
        theirs_export, _ = median_time(lambda: pandas_export(long_path, names, os.path.join(tmp, "theirs")), 1)
        ours_table = pq.read_table(os.path.join(tmp, "ours", names[k] + ".parquet"))
        theirs_table = pq.read_table(os.path.join(tmp, "theirs", names[k] + ".parquet"))
        assert ours_table.column_names == theirs_table.column_names
        assert np.array_equal(ours_table.to_pandas().to_numpy(), theirs_table.to_pandas().to_numpy(), equal_nan=True)

        records = DATES * CODES
        print(f"projected store of {records:,} records x {FACTORS} factors ({DATES} dates x {CODES} codes)")
        print(f"  store written by the fixture writer and projected (once): {setup:8.2f} s")
        print(f"  read one factor as a matrix: korvanta {ours_read * 1e3:9.1f} ms   pandas {theirs_read * 1e3:9.1f} ms"
              f"   ratio {theirs_read / ours_read:6.1f}x (goal 10x)")
        print(f"  export all {FACTORS} factors:       korvanta {ours_export:9.2f} s    pandas {theirs_export:9.2f} s "
              f"   ratio {theirs_export / ours_export:6.1f}x (goal 3x)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

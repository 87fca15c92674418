"""The pools under the calls that use them, side by side for several builds
of the module: dedicated pools built for each call (rolling_dtw_distance,
query_backup_fast with num_threads=8, the column-cache export of
run_factor_pipeline with export_n_jobs) and the process-wide pool (one kernel
of each subsystem that runs on it).

Each --build DIR (a folder holding the module) runs in a child interpreter of
its own, the builds in turn within each of --repeat rounds (A, B, A, B, ...),
so that a change in the machine's load meets every build alike; each child
warms every case once and then takes the best of --runs calls. The best of
each build counts; the ratio is the first build's time over this one's
(above 1: faster than the first), for the wall time and for the CPU time of
all the process's threads. The load average is printed before and after.
"""

import os
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "backup"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

from pipeline_export_case import pipeline_export  # noqa: E402
from side_by_side import cases_side_by_side  # noqa: E402

CODE, DATE = "000001", 20240105


def write_inputs(tmp):
    """The files the cases read, once for every build."""
    import backup_files as bf
    import level2_sample as sample

    rng = np.random.default_rng(0)
    paths = {"backup": os.path.join(tmp, "reads.bin"), "export_backup": os.path.join(tmp, "export.bin"),
             "level2": os.path.join(tmp, "level2")}
    codes = [f"{i:06d}" for i in range(2000)]
    # 1,000,000 records of 20 factors for the reads.
    bf.write_v4_arrays(paths["backup"], np.repeat(20200101 + np.arange(500), 2000), codes * 500,
                       rng.normal(size=(1_000_000, 20)).astype(np.float32), chunk_records=10_000)
    # 120 dates x 1000 stocks of 40 factors for the export: every task stored.
    dates = [int(d.strftime("%Y%m%d")) for d in np.arange("2023-01-02", "2023-06-01", dtype="datetime64[D]")
             .astype(object)][:120]
    stocks = codes[:1000]
    bf.write_v4_arrays(paths["export_backup"], np.repeat(dates, len(stocks)), stocks * len(dates),
                       rng.normal(size=(len(dates) * len(stocks), 40)).astype(np.float32))
    paths["export_dates"] = dates
    paths["export_stocks"] = stocks
    # A trade file of about 30 MB: parsed in parallel chunks.
    lines = sample.trade_lines(CODE, DATE, 20_000, seed=1)
    path = sample.trade_path(Path(paths["level2"]), CODE, DATE)
    path.parent.mkdir(parents=True, exist_ok=True)
    body = "".join(line + "\n" for line in lines).encode()
    with open(path, "wb") as f:
        f.write((",".join(sample.TRADE_HEADER) + "\n").encode())
        for _ in range(max(1, 30_000_000 // len(body))):
            f.write(body)
    return paths


def cases(paths):
    """Name -> a call, each made ready here (outside the timing)."""
    import korvanta

    rng = np.random.default_rng(1)
    n = 20_000
    dtw_inputs = (rng.normal(size=n), rng.normal(size=30), np.cumsum(rng.uniform(1e7, 3e7, n)), 1.0)
    corr = rng.normal(size=(5000, 500))
    rolling = rng.normal(size=(2000, 200))
    half_times = (34200 + np.cumsum(rng.choice([0, 1, 2, 3], size=100_000))).astype(float) * 1e9
    half_prices = 10 + 0.01 * np.cumsum(rng.choice([-1, 0, 1], size=100_000))
    group_dates = np.repeat(np.arange(250, dtype=np.int64), 4000)
    group_factors = rng.normal(size=250 * 4000)
    rank_block = rng.normal(size=(250, 4000)).astype(np.float32)
    export = pipeline_export(paths, export_n_jobs=8)

    return {
        "rolling_dtw_distance 20k (its pool of 10)": lambda: korvanta.rolling_dtw_distance(*dtw_inputs),
        "query_backup_fast 1M x 20 (process-wide)": lambda: korvanta.query_backup_fast(paths["backup"]),
        "query_backup_fast 1M x 20 (num_threads=8)": lambda: korvanta.query_backup_fast(paths["backup"],
                                                                                         num_threads=8),
        "fast_correlation_matrix 5000x500": lambda: korvanta.fast_correlation_matrix(corr),
        "column-cache export 40 factors (export_n_jobs=8)": export,
        "rolling_correlation_mean 2000x200 w=60": lambda: korvanta.rolling_correlation_mean(rolling, 60),
        "super_find_half_extreme_time 100k": lambda: korvanta.super_find_half_extreme_time(
            half_times, half_prices, time_window=8.0),
        "factor_grouping 1M": lambda: korvanta.factor_grouping(group_dates, group_factors, 10),
        "tail_v3_rank_roll_block_f32 250x4000": lambda: korvanta.tail_v3_rank_roll_block_f32(rank_block, [5, 20]),
        "read_trade_fast 30 MB": lambda: korvanta.read_trade_fast(CODE, DATE),
    }


def main():
    cases_side_by_side(__doc__, __file__, cases, write_inputs, "kv_bench_pool_", runs=1)


if __name__ == "__main__":
    main()

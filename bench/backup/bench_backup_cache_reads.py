"""The reads through a backup's column-block cache, side by side for several
builds of the module: one cached factor column by backup and by cache folder
(1,000,000 records x 40 factors, 32 columns a block), and the export of
run_factor_pipeline over the cache (120 dates x 1000 stocks x 40 factors,
every task stored: the run only exports).

Each --build DIR (a folder holding the module) runs in a child interpreter of
its own, the builds in turn within each of --repeat rounds (A, B, A, B, ...);
each child warms every case once (the first build's warm-up builds the
caches, which every build then reads) and takes the best of --runs calls.
The best of each build counts; the ratio is the first build's time over this
one's (above 1: faster than the first). The load average is printed before
and after.

    .venv/bin/python bench/backup/bench_backup_cache_reads.py --build /path/to/main/build/py --build build/py
"""

import os
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "backup"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

from pipeline_export_case import pipeline_export  # noqa: E402
from side_by_side import cases_side_by_side  # noqa: E402


def write_inputs(tmp):
    """The backups the cases read, once for every build."""
    import backup_files as bf

    rng = np.random.default_rng(0)
    paths = {"backup": os.path.join(tmp, "reads.bin"), "export_backup": os.path.join(tmp, "export.bin"),
             "level2": os.path.join(tmp, "level2")}
    os.mkdir(paths["level2"])
    codes = [f"{i:06d}" for i in range(2000)]
    bf.write_v4_arrays(paths["backup"], np.repeat(20200101 + np.arange(500), 2000), codes * 500,
                       np.round(rng.normal(size=(1_000_000, 40)), 3).astype(np.float32), chunk_records=10_000)
    dates = [20230101 + d for d in range(120)]
    stocks = codes[:1000]
    bf.write_v4_arrays(paths["export_backup"], np.repeat(dates, len(stocks)), stocks * len(dates),
                       rng.normal(size=(len(dates) * len(stocks), 40)).astype(np.float32))
    paths["export_dates"] = dates
    paths["export_stocks"] = stocks
    return paths


def cases(paths):
    """Name -> a call, each made ready here (outside the timing)."""
    import korvanta

    folder = paths["backup"] + ".colblk_cache_v2"
    export = pipeline_export(paths, export_n_jobs=4)

    return {
        "cached column 1M x 40, by backup": lambda: korvanta.query_backup_single_column_compact_cached(
            paths["backup"], 21),
        "cached column 1M x 40, by cache folder": lambda: (
            korvanta.query_backup_single_column_compact_cached_from_cache_dir(folder, 21)),
        "export 120 x 1000 x 40 (export_n_jobs=4)": export,
    }


def main():
    cases_side_by_side(__doc__, __file__, cases, write_inputs, "kv_bench_cache_", runs=3)


if __name__ == "__main__":
    main()

"""The load of a style file (TailV4LegacyStyleData), side by side for several
builds of the module: 300 dates x 3,000 stocks (900,000 rows, about 320 MB)
written as one row group, and the same rows in row groups of 65,536.

Each --build DIR (a folder holding the module) runs in a child interpreter of
its own, the builds in turn within each of --repeat rounds (A, B, A, B, ...);
each child loads every file once to warm the page cache and takes the best
of --runs loads. The best of each build counts; the ratio is the first
build's time over this one's (above 1: faster than the first). The load
average is printed before and after.

    .venv/bin/python bench/neutralization/bench_style_load.py --build OLD/build/py --build build/py
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench" / "common"))

from side_by_side import cases_side_by_side  # noqa: E402

DATES, STOCKS = 300, 3000


def write_inputs(tmp):
    """The two style files, once for every build."""
    import pyarrow.parquet as pq
    from style_factor_sample import stock_codes, style_table, trading_dates

    table, _ = style_table(trading_dates(DATES), [c[:6] for c in stock_codes(STOCKS)], seed=1)
    paths = {"one row group": os.path.join(tmp, "whole.parquet"),
             "row groups of 65,536": os.path.join(tmp, "groups.parquet")}
    pq.write_table(table, paths["one row group"], row_group_size=len(table))
    pq.write_table(table, paths["row groups of 65,536"], row_group_size=65_536)
    return paths


def cases(paths):
    """Name -> a call; the load's own lines go nowhere."""
    import korvanta

    devnull = os.open(os.devnull, os.O_WRONLY)

    def load(path):
        saved = os.dup(1)
        os.dup2(devnull, 1)
        try:
            korvanta.TailV4LegacyStyleData(path)
        finally:
            os.dup2(saved, 1)
            os.close(saved)

    return {f"style load, {name}": (lambda p=path: load(p)) for name, path in paths.items()}


def main():
    cases_side_by_side(__doc__, __file__, cases, write_inputs, "kv_bench_style_", runs=3)


if __name__ == "__main__":
    main()

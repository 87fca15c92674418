"""Seeded style files and factor Parquet folders for tests and benchmarks.

A style file holds one row per (date, stock): column 0 the date (Int64 or
Int32), column 1 the code (Utf8 or LargeUtf8), then the 41 style exposures
(Float64 or Float32), optionally followed by extra columns. A factor file
holds one row per date and one Float64 (or Float32) column per stock code, with the dates
in the first column (any name) or in a last column named "date".

    python tools/style_factor_sample.py OUT --seed 3 --dates 20 --stocks 300 --files 4

writes OUT/style.parquet and OUT/factors/factor_{i}.parquet.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

STYLE_COUNT = 41
_INT = {"int64": pa.int64(), "int32": pa.int32()}
_STR = {"utf8": pa.string(), "large_utf8": pa.large_string()}
_FLOAT = {"float64": pa.float64(), "float32": pa.float32()}


def stock_codes(n: int) -> list[str]:
    """n distinct six-digit codes with exchange suffixes, in no sorted order."""
    codes = [f"{600000 + 7 * i:06d}.SH" if i % 2 else f"{1 + 11 * i:06d}.SZ" for i in range(n)]
    return codes[::-1]


def trading_dates(n: int, first: int = 20240102) -> list[int]:
    """n YYYYMMDD dates, one per calendar day from `first` (in January)."""
    return [first + i for i in range(n)]


def style_exposures(rng: np.random.Generator, stocks: int) -> np.ndarray:
    """A (stocks, 41) exposure matrix of full column rank for stocks >= 41."""
    x = rng.standard_normal((stocks, STYLE_COUNT))
    x[:, 0] = 1.0  # a constant style, as a market factor would be
    return x


def style_table(dates, codes, seed: int = 0, date_type: str = "int64", code_type: str = "utf8",
                float_type: str = "float64", extra_columns: int = 0, shuffle: bool = True,
                exposures: dict | None = None) -> tuple[pa.Table, dict]:
    """The style table and, per date, (codes, exposures as float64 of the stored values).

    `exposures` may give a date's (codes, matrix) explicitly; other dates are drawn.
    """
    rng = np.random.default_rng(seed)
    truth, date_col, code_col, rows = {}, [], [], []
    for d in dates:
        if exposures and d in exposures:
            day_codes, x = exposures[d]
        else:
            day_codes, x = list(codes), style_exposures(rng, len(codes))
        x = np.asarray(x, dtype=np.float32 if float_type == "float32" else np.float64)
        truth[d] = (list(day_codes), x.astype(np.float64))
        date_col += [d] * len(day_codes)
        code_col += list(day_codes)
        rows.append(x)
    values = np.vstack(rows) if rows else np.zeros((0, STYLE_COUNT))
    order = rng.permutation(len(date_col)) if shuffle else np.arange(len(date_col))
    arrays = [pa.array(np.asarray(date_col, dtype=np.int64)[order], _INT[date_type]),
              pa.array([code_col[i] for i in order], _STR[code_type])]
    names = ["date", "code"]
    for k in range(STYLE_COUNT):
        arrays.append(pa.array(values[order, k], _FLOAT[float_type], from_pandas=True))
        names.append(f"style_{k:02d}")
    for e in range(extra_columns):
        arrays.append(pa.array(rng.standard_normal(len(order))))
        names.append(f"extra_{e}")
    return pa.Table.from_arrays(arrays, names=names), truth


def write_style_file(path, dates, codes, **kwargs) -> dict:
    table, truth = style_table(dates, codes, **kwargs)
    pq.write_table(table, path)
    return truth


def factor_table(dates, codes, seed: int = 0, missing: float = 0.05, date_last: bool = False,
                 date_name: str = "date", date_type: str = "int64",
                 value_type: str = "float64") -> tuple[pa.Table, np.ndarray]:
    """A factor table (rows = dates, one column per code) and its values (NaN = null)."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((len(dates), len(codes)))
    values[rng.random(values.shape) < missing] = np.nan
    columns = {code: pa.array(values[:, j], _FLOAT[value_type], from_pandas=True) for j, code in enumerate(codes)}
    date_array = pa.array(np.asarray(dates, dtype=np.int64), _INT[date_type])
    if date_last:
        names, arrays = list(columns) + [date_name], list(columns.values()) + [date_array]
    else:
        names, arrays = [date_name] + list(columns), [date_array] + list(columns.values())
    return pa.Table.from_arrays(arrays, names=names), values


def write_factor_folder(folder, files: int, dates, codes, seed: int = 0, **kwargs) -> dict:
    """factor_{i}.parquet for i < files; returns file name -> values."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = {}
    for i in range(files):
        table, values = factor_table(dates, codes, seed=seed * 1000 + i, **kwargs)
        name = f"factor_{i}.parquet"
        pq.write_table(table, folder / name)
        written[name] = values
    return written


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", type=Path)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dates", type=int, default=20)
    ap.add_argument("--stocks", type=int, default=300)
    ap.add_argument("--files", type=int, default=4)
    a = ap.parse_args()
    a.out.mkdir(parents=True, exist_ok=True)
    dates, codes = trading_dates(a.dates), stock_codes(a.stocks)
    write_style_file(a.out / "style.parquet", dates, codes, seed=a.seed)
    write_factor_folder(a.out / "factors", a.files, dates, codes, seed=a.seed)


if __name__ == "__main__":
    main()

"""Small seeded inputs of a candidate run: a style file, the six .npy arrays and
source factor Parquet files whose date columns come in several types.

    world = write_world(tmp_path, dates=40, stocks=44)
    path, values = write_source(world, "alpha", values, date_type="timestamp[ms]")
    korvanta.tail_v4_run_candidates(**world.arguments([...names], [...paths]))
"""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from style_factor_sample import stock_codes, write_style_file


def calendar_dates(n: int, first: str = "2024-01-02") -> list[int]:
    """n consecutive calendar dates as YYYYMMDD integers."""
    days = np.arange(np.datetime64(first), np.datetime64(first) + n)
    return [int(str(d).replace("-", "")) for d in days]


@dataclass
class World:
    root: Path
    dates: list[int]
    stocks: list[str]
    style_path: str
    style_truth: dict
    arrays: dict[str, np.ndarray]
    paths: dict[str, str]
    backtest_start: int
    windows: list[int] = field(default_factory=lambda: [3, 5])
    fold: bool = True
    min_valid: int = 12

    def arguments(self, names, paths, cache_root=None, n_jobs=2, **thresholds) -> dict:
        args = dict(factor_names=list(names), factor_paths=[str(p) for p in paths], dates=self.dates,
                    stocks=self.stocks, windows=self.windows, fold=self.fold, n_jobs=n_jobs,
                    min_valid=self.min_valid, cache_root=str(cache_root or self.root / "cache"),
                    style_data_path=self.style_path, ret_gap1_path=self.paths["ret_gap1"],
                    ret_sum_gap1_path=self.paths["ret_sum_gap1"], ret_gap5_path=self.paths["ret_gap5"],
                    ret_sum_gap5_path=self.paths["ret_sum_gap5"], restrict_path=self.paths["restrict"],
                    index_ret_path=self.paths["index_ret"], backtest_start=self.backtest_start)
        args.update(thresholds)
        return args


def write_world(root, dates: int = 40, stocks: int = 44, seed: int = 0) -> World:
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    day_keys = calendar_dates(dates)
    codes = stock_codes(stocks)
    style_path = root / "style.parquet"
    truth = write_style_file(style_path, day_keys, [c[:6] for c in codes], seed=seed + 1)
    shape = (dates, stocks)
    ret1 = (rng.standard_normal(shape) * 0.02).astype(np.float32)
    ret5 = (rng.standard_normal(shape) * 0.04).astype(np.float32)
    ret1[rng.random(shape) < 0.01] = np.nan
    restrict = np.zeros(shape, np.float32)
    restrict[rng.random(shape) < 0.04] = 1.0
    restrict[rng.random(shape) < 0.01] = np.nan
    restrict[rng.random(shape) < 0.05] = -0.0  # still tradable
    arrays = {
        "ret_gap1": ret1,
        "ret_sum_gap1": (ret1 + rng.standard_normal(shape) * 0.01).astype(np.float32),
        "ret_gap5": ret5,
        "ret_sum_gap5": (ret5 + rng.standard_normal(shape) * 0.02).astype(np.float32),
        "restrict": restrict,
        "index_ret": (rng.standard_normal(dates) * 0.01).astype(np.float32),
    }
    paths = {}
    for name, a in arrays.items():
        paths[name] = str(root / f"{name}_input.npy")
        np.save(paths[name], a)
    return World(root, day_keys, codes, str(style_path), truth, arrays, paths, backtest_start=day_keys[3])


def date_column(dates: list[int], date_type: str) -> pa.Array:
    """The dates in a column of the given type; time stamps at UTC midnight."""
    if date_type in ("int32", "int64"):
        return pa.array(dates, getattr(pa, date_type)())
    days = np.array([np.datetime64(f"{d // 10000:04d}-{d // 100 % 100:02d}-{d % 100:02d}") for d in dates])
    unit = date_type[len("timestamp["):-1]
    tz = None
    if "," in unit:
        unit, tz = unit.split(",")
    stamps = days.astype(f"datetime64[{unit}]").astype(np.int64)
    return pa.array(stamps, pa.timestamp(unit, tz=tz))


def write_source(world: World, name: str, values: np.ndarray, date_type: str = "int32",
                 stocks=None, dates=None, value_type=pa.float64()) -> str:
    """A factor file: a "date" column and one column per stock (NaN written as null)."""
    stocks = world.stocks if stocks is None else stocks
    dates = world.dates if dates is None else dates
    columns = [date_column(dates, date_type)]
    columns += [pa.array(values[:, j], value_type, from_pandas=True) for j in range(len(stocks))]
    path = world.root / f"{name}.parquet"
    pq.write_table(pa.Table.from_arrays(columns, names=["date"] + list(stocks)), path)
    return str(path)


def predictive(world: World, seed: int, strength: float = 1.0) -> np.ndarray:
    """Yesterday's view of today's return plus noise: distinct values with a real IC."""
    rng = np.random.default_rng(seed)
    ret = np.nan_to_num(world.arrays["ret_gap1"].astype(np.float64))
    f = np.roll(ret, -1, axis=0) * strength + rng.standard_normal(ret.shape) * 0.02
    return f


def noise(world: World, seed: int, missing: float = 0.0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    f = rng.standard_normal((len(world.dates), len(world.stocks)))
    f[rng.random(f.shape) < missing] = np.nan
    return f

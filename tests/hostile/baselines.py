"""Valid baseline calls of every public function and class of `korvanta`.

Most come from recorded.pickle, written by record.py while the test suite ran
(the smallest successful call each function saw). The table below adds what a
recording cannot hold: class constructors, the runners (their task must be a
function the children can import) and calls whose test arguments did not pickle.

An entry is {"args": [...], "kwargs": {...}, "files": {key: contents}}, with
"level2": "clock" where the call reads the level-2 tree read by column name; a
method's entry ("Class.method") also has "init": (args, kwargs) for the
instance it runs on, and "prepare": a list of (method, args, kwargs) calls made
on that instance first.
"""
import importlib
import json
import lzma
import os
import pickle
import sys
from pathlib import Path

import numpy as np

from hostile.paths import PathArg

RECORDED = Path(__file__).with_name("recorded.pickle.xz")


def task(date, code):
    """The runners' task: cheap, and the same result for every input."""
    return [1.0, 2.0]


def date_task(date):
    """The date-only runner's task: one series over the codes per factor (sent as source text)."""
    import pandas as pd
    return [pd.Series([1.0, 2.0], index=["000001", "000002"]), pd.Series([3.0, 4.0], index=["000001", "000002"])]


def raise_internal_failure():
    """What a call that reaches the module's internal failure looks like to the sweep."""
    import korvanta
    raise korvanta.InternalFailure("no input can cause this")


def _tools():
    tools = str(Path(__file__).resolve().parents[2] / "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)


def write_level2_trees(root):
    """Small level-2 trees (tools/level2_sample.py) for the readers that find them by KORVANTA_LEVEL2_PATH:
    root/plain in the positional layout, root/clock in the layout read by column name."""
    _tools()
    import level2_sample
    level2_sample.write_tree(Path(root) / "plain", codes=("000001", "600000"), dates=(20240105, 20240108),
                             seed=11, trades=300)
    level2_sample.write_clock_tree(Path(root) / "clock", codes=("000001", "000002", "600000"), dates=(20240105,),
                                   seed=11, trades=300)


def style_file():
    """A small style file (tools/style_factor_sample.py), as bytes; the
    children read the one their parent wrote (KORVANTA_HOSTILE_STYLE)."""
    shared = os.environ.get("KORVANTA_HOSTILE_STYLE")
    if shared:
        return Path(shared).read_bytes()
    import tempfile
    _tools()
    from style_factor_sample import stock_codes, trading_dates, write_style_file
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "style.parquet"
        write_style_file(path, trading_dates(2), [c[:6] for c in stock_codes(48)], seed=5)
        return path.read_bytes()


_RUNNER_TASKS = [[20240101, "000001"], [20240102, "000002"]]

# Series long enough that a quarter of them, one value or none differ from the
# whole (the recorded calls of these functions were empty).
_SERIES_X = [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 2.0, 1.0]
_SERIES_Y = [2.0, 1.0, 4.0, 3.0, 6.0, 5.0, 1.0, 2.0]
_TIMES = np.arange(8, dtype=np.float64)

HAND = {
    "personalized_meeting_features": {"args": [20240105, "000001"], "kwargs": {}, "level2": "clock"},
    "sum_as_string": {"args": [1, 2], "kwargs": {}},
    "PriceTree": {"args": [], "kwargs": {}},
    "PriceTree.build_tree": {
        "init": ([], {}),
        "args": [np.array([1, 2, 3, 4, 5], dtype=np.int64), np.array([10.0, 10.0, 10.0, 9.5, 10.5]),
                 np.array([100.0, 200.0, 300.0, 400.0, 500.0])],
        "kwargs": {}},
    "rank_axis1": {
        "args": [np.array([[3.0, 1.0, np.nan, 2.0], [2.0, 4.0, 1.0, 3.0]])],
        "kwargs": {"method": "min", "na_option": "bottom"}},
    "rolling_window_stat": {"args": [_TIMES, np.array(_SERIES_X), 2.0, "mean", True], "kwargs": {}},
    "rolling_window_stat_backward": {"args": [_TIMES, np.array(_SERIES_X), 2.0, "mean", True], "kwargs": {}},
    "transfer_entropy": {"args": [_SERIES_X, _SERIES_Y, 1, 3], "kwargs": {}},
    # Four trades and a book of three bid and two ask rows (the recorded call was empty).
    "compute_price_cycle_features_b_segments_enhanced": {
        "args": [np.arange(4, dtype=np.int64) * 10 ** 9, np.array([10.0, 9.98, 10.0, 10.03]),
                 np.array([100.0, 200.0, 300.0, 400.0]), np.array([66, 83, 66, 66], dtype=np.int32),
                 np.array([5, 5], dtype=np.int64) * 10 ** 8, np.array([5, 5, 45], dtype=np.int64) * 10 ** 8,
                 np.array([10.0, 9.99, 10.0]), np.array([20.0, 10.0, 50.0]), np.array([2, 1, 1], dtype=np.int32),
                 np.array([10.01, 10.02]), np.array([30.0, 40.0]), np.array([1, 2], dtype=np.int32),
                 0.01, 0.02, 0.02, False, None, None],
        "kwargs": {}},
    "transfer_entropy_safe": {"args": [_SERIES_X, _SERIES_Y, 1, 3], "kwargs": {}},
    "run_pools_simple": {
        "args": [task, _RUNNER_TASKS, 1], "kwargs": {"log_path": "log.txt"}},
    "run_pools_queue": {
        "args": [task, _RUNNER_TASKS, 1, "b.bin", 2], "kwargs": {}},
    "run_pools_queue_date_only": {
        "args": [date_task, [20240101, 20240102], 1, "b.bin", 2], "kwargs": {}},
}

# Targets that start processes: each of their calls runs in a child of its own,
# so threads or processes one call leaves behind cannot fail the next.
ISOLATED = {"run_pools_queue", "run_pools_queue_date_only", "run_pools_simple", "run_factor_pipeline"}

# Where the specified result itself is that large, MemoryError raised at once
# is the right answer: (target, argument).
RESULT_TOO_LARGE = [
    *((f"rolling_lagged_regression{v}", "past_periods")
      for v in ("", "_ridge", "_ridge_fast", "_ridge_simd", "_ridge_incremental")),
    ("rolling_information_gain", "max_lag"),
    ("rolling_information_gain_fast", "max_lag"),
    ("dct_1d", "k"),
    ("dct_2d", "k"),
    *((f"{family}_copula_sample_py", "n") for family in ("gaussian", "t", "clayton", "gumbel")),
]

# Cases excluded from the time limit. (target, argument slot or "*",
# mutation or "*", why)
KNOWN = [
    # Larger lengths are refused before any work; 10**7 values a row is a
    # result as large as asked, padded by the child, and takes about 30 s.
    ("run_pools_queue_date_only", "expected_result_length", "ten_million", "a result as large as asked"),
]


class _Unread(dict):
    """A recorded entry whose arguments are unpickled when first read (what a
    child never calls costs it nothing, the imports of pandas included)."""

    def __init__(self, call, files):
        super().__init__(files=files)
        self._call = call

    def __missing__(self, key):
        if key not in ("args", "kwargs"):
            raise KeyError(key)
        self["args"], self["kwargs"] = pickle.loads(self._call)
        return self[key]


def _recorded(lazy=False):
    if not RECORDED.exists():
        return {}
    table = {}
    for name, entry in pickle.loads(lzma.decompress(RECORDED.read_bytes())).items():
        if lazy:
            table[name] = _Unread(entry["call"], entry["files"])
            continue
        try:
            args, kwargs = pickle.loads(entry["call"])
        except Exception:  # noqa: BLE001  (a recorded argument that no longer loads)
            continue
        table[name] = {"args": args, "kwargs": kwargs, "files": entry["files"]}
    return table


_table = None


def load(lazy=False):
    """The whole table: recorded calls, then the hand-written ones over them.

    KORVANTA_HOSTILE_EXTRA may add entries as JSON, with "module:function"
    targets (the sweep's own tests use it). With `lazy` (the children, which
    run only cases the parent made from a full load) the recorded arguments
    are unpickled when a call first reads them.
    """
    global _table
    if _table is None:
        style = {"style.parquet": style_file()}
        for cls in ("TailV4LegacyStyleData", "TailV5LegacyStyleData"):
            HAND[cls] = {"args": [PathArg("style.parquet", False)], "kwargs": {}, "files": style}
        _table = {**_recorded(lazy), **HAND, **json.loads(os.environ.get("KORVANTA_HOSTILE_EXTRA", "{}"))}
        for target, entry in _table.items():
            entry.setdefault("files", {})
            cls_name = target.split(".")[0]
            if "." in target and "init" not in entry:
                init = HAND.get(cls_name, {"args": [], "kwargs": {}})
                entry["init"] = (init["args"], init["kwargs"])
                entry["files"] = {**init.get("files", {}), **entry["files"]}
    return _table


def resolve_callable(target, entry, folder=None, materialise=lambda v, folder: v):
    """The function to call; for a method, bound to a fresh, prepared instance."""
    import korvanta
    if ":" in target:
        module, name = target.split(":")
        return getattr(importlib.import_module(module), name)
    if "." not in target:
        return getattr(korvanta, target)
    cls_name, method = target.split(".")
    cls = getattr(korvanta, cls_name)
    if folder is None:  # only the signature is wanted
        return getattr(cls, method)
    init_args, init_kwargs = (materialise(v, folder) for v in entry["init"])
    instance = cls(*init_args, **init_kwargs)
    for name, args, kwargs in entry.get("prepare", []):
        getattr(instance, name)(*args, **kwargs)
    return getattr(instance, method)

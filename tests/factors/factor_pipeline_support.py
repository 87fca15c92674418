"""Helpers of the factor pipeline tests."""

import contextlib
import os
from pathlib import Path

import korvanta


@contextlib.contextmanager
def hidden_default_worker():
    """Moves the worker installed beside the extension out of the way."""
    path = Path(korvanta.__file__).with_name("korvanta_worker")
    hidden = path.with_name("korvanta_worker.hidden")
    moved = path.exists()
    if moved:
        os.rename(path, hidden)
    try:
        yield
    finally:
        if moved:
            os.rename(hidden, path)


def linked_tree(root, codes, dates, seed=3, trades=3000):
    """A level-2 tree in which every code of a date shares the first code's day
    files (symbolic links): many tasks of equal rows, written in a moment."""
    import level2_sample as sample

    days = sample.write_tree(root, codes[:1], dates, seed=seed, trades=trades)
    for day in days:
        for code in codes[1:]:
            os.symlink(day.trades, sample.trade_path(root, code, day.date))
            os.symlink(day.market, sample.market_path(root, code, day.date))


def worker_children(pid):
    """The korvanta_worker processes started by process `pid`."""
    import psutil

    out = []
    for child in psutil.Process(pid).children():
        try:
            if child.name() == "korvanta_worker":
                out.append(child.pid)
        except psutil.Error:
            continue
    return out



def linked_tree_of_days(root, codes, dates, seed=3, **day_options):
    """linked_tree with the options of level2_sample.write_day for the day
    written (a larger `step_seconds`, for one, makes a cheaper task)."""
    import level2_sample as sample

    days = sample.write_tree(root, codes[:1], dates, seed=seed, **day_options)
    for day in days:
        for code in codes[1:]:
            os.symlink(day.trades, sample.trade_path(root, code, day.date))
            os.symlink(day.market, sample.market_path(root, code, day.date))

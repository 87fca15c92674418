"""Ctrl-C during a read of a large legacy backup (serialised lists, read whole): the whole-table
queries, the column queries and a resume's read of its keys stop within a small fraction of the
read, early or midway, on the main thread as on another one; the file stays as it was, and the
call made again returns what a call never stopped returns."""

import numpy as np
import pytest

import backup_files as bf
from read_stop_script import read_script
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call
from stopped_midway import MIDWAY_CALL, ctrl_c_midway

ROWS, N = 1_000_000, 4
DATES = [20240102 + k for k in range(ROWS // 1000)]


@pytest.fixture(scope="module")
def legacy_backup(tmp_path_factory):
    """A legacy backup of a million results in four lists: a read of some tenths of a second,
    which grows with the file."""
    path = tmp_path_factory.mktemp("large_legacy") / "b.bin"
    i = np.arange(ROWS)
    values = np.round(np.random.default_rng(3).standard_normal((ROWS, N)), 3).astype(np.float32)
    bf.write_legacy_arrays(path, 20240102 + i // 1000, np.char.mod("%d", 600000 + i % 1000), values, 4)
    return path


READ_CALLS = r"""
    "query_backup": lambda: korvanta.query_backup(path),
    "query_backup_fast": lambda: korvanta.query_backup_fast(path),
    "query_backup_single_column": lambda: korvanta.query_backup_single_column(path, 2),
    "query_backup_factor_only": lambda: korvanta.query_backup_factor_only(path, 2),
    "query_backup_columns_range_with_filter": lambda: korvanta.query_backup_columns_range_with_filter(path, 1, 3),
    # Every task is stored: the run reads the backup's keys and returns.
    "resume": lambda: korvanta.run_pools_queue(task, [[d, "600000"] for d in {dates}], 1, path, {n},
                                               update_mode=True, return_results=False),
"""

READS = ["query_backup", "query_backup_fast", "query_backup_single_column", "query_backup_factor_only",
         "query_backup_columns_range_with_filter", "resume"]


def script(tmp_path, tail):
    return read_script(tmp_path, READ_CALLS.replace("{dates}", repr(DATES)), N, tail)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", READS)
def test_ctrl_c_early_in_a_read_of_a_large_legacy_backup_stops_it_within_moments(tmp_path, legacy_backup, which,
                                                                                 where):
    before = legacy_backup.read_bytes()
    _, after, err, took, whole = ctrl_c_into_a_third_call(
        [script(tmp_path, STOPPED_CALL), which, where, "0", str(legacy_backup)], cwd=tmp_path)
    said = [line for line in after if "✅" not in line]  # the resume's own lines
    assert said == ["KEYBOARD_INTERRUPT", "SAME"], (after, err[-2000:])
    assert legacy_backup.read_bytes() == before
    assert took < whole / 3, (took, whole)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["query_backup", "query_backup_fast", "resume"])
def test_ctrl_c_midway_through_a_read_of_a_large_legacy_backup_stops_it_within_moments(tmp_path, legacy_backup,
                                                                                      which, where):
    before = legacy_backup.read_bytes()
    # The whole-table reads' stop costs some tens of milliseconds of work: up to half a read of a
    # fraction of a second on a busy machine. A read that went on to its end is told by the work
    # it did after the signal.
    run = ctrl_c_midway([script(tmp_path, MIDWAY_CALL), which, where, "0.25", str(legacy_backup)], cwd=tmp_path,
                        bound=lambda run: run.whole / 2)
    assert [w for w in run.outcome if w != "MAIN_KEYBOARD_INTERRUPT"] == ["KEYBOARD_INTERRUPT"], run
    assert [line for line in run.after if "✅" not in line] == ["SAME"], (run.after, run.err[-2000:])
    assert legacy_backup.read_bytes() == before
    assert 0 <= run.took < run.whole / 2, run

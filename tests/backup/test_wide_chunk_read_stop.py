"""Ctrl-C while a chunk of a wide version 4 backup is decoded (thousands of factors in chunks of
thousands of records: one chunk decodes to tens of megabytes): the reads and a resume's read of
its keys stop within a small fraction of the chunk's decoding, on the main thread as on another
one, and the call made again returns what a call never stopped returns."""

import numpy as np
import pytest

import backup_files as bf
from read_stop_script import read_script
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call
from stopped_midway import MIDWAY_CALL, a_third_of_the_whole_call, ctrl_c_midway

ROWS, N = 5000, 4000


@pytest.fixture(scope="module")
def wide_backup(tmp_path_factory):
    """One chunk of 5000 records of 4000 factors: 80 MB decoded, a read of some tenths of a
    second nearly all of it the chunk's decoding."""
    path = tmp_path_factory.mktemp("wide") / "b.bin"
    i = np.arange(ROWS)
    values = np.round(np.random.default_rng(3).standard_normal((ROWS, N)), 2).astype(np.float32)
    bf.write_v4_arrays(path, 20240102 + i // 1000, np.char.mod("%d", 600000 + i % 1000), values,
                       chunk_records=ROWS)
    return path


READ_CALLS = r"""
    "query_backup_factor_only": lambda: korvanta.query_backup_factor_only(path, 3),
    "query_backup_single_column": lambda: korvanta.query_backup_single_column(path, 3),
    # Every task is stored: the run reads the backup's keys and returns.
    "resume": lambda: korvanta.run_pools_queue(task, [[20240102, "600000"]], 1, path, {n}, update_mode=True,
                                               return_results=False),
"""


def script(tmp_path, tail):
    return read_script(tmp_path, READ_CALLS, N, tail)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["query_backup_factor_only", "query_backup_single_column"])
def test_ctrl_c_early_in_the_decoding_of_a_wide_chunk_stops_the_read_within_moments(tmp_path, wide_backup, which,
                                                                                    where):
    before = wide_backup.read_bytes()
    _, after, err, took, whole = ctrl_c_into_a_third_call(
        [script(tmp_path, STOPPED_CALL), which, where, "0", str(wide_backup)], cwd=tmp_path,
        bound=lambda run: run.clean / 2)
    assert after == ["KEYBOARD_INTERRUPT", "SAME"], (after, err[-2000:])
    assert wide_backup.read_bytes() == before
    assert took < whole / 2, (took, whole)  # a stop heard only after the chunk takes nearly the whole


# A resume opens the backup for appending, walking its chunks' heads, before it reads its keys:
# the decoding is the later half of the call.
@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["query_backup_factor_only", "query_backup_single_column", "resume"])
def test_ctrl_c_midway_through_the_decoding_of_a_wide_chunk_stops_the_read_within_moments(tmp_path, wide_backup,
                                                                                         which, where):
    before = wide_backup.read_bytes()
    run = ctrl_c_midway([script(tmp_path, MIDWAY_CALL), which, where, "0.5", str(wide_backup)], cwd=tmp_path,
                        bound=a_third_of_the_whole_call)
    assert [w for w in run.outcome if w != "MAIN_KEYBOARD_INTERRUPT"] == ["KEYBOARD_INTERRUPT"], run
    assert [line for line in run.after if "✅" not in line] == ["SAME"], (run.after, run.err[-2000:])
    assert wide_backup.read_bytes() == before
    assert 0 <= run.took < run.whole / 3, run

"""Ctrl-C while a chunk of a wide version 4 backup is decoded (thousands of factors in chunks of
thousands of records: one chunk decodes to tens of megabytes): the reads and a resume's read of
its keys stop within a small fraction of the chunk's decoding, on the main thread as on another
one, and the call made again returns what a call never stopped returns."""

import numpy as np
import pytest

import backup_files as bf
from stopped_calls import STOPPED_CALL, ctrl_c_into_the_second_call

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


SCRIPT = r"""
import pickle, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, path = sys.argv[1:4]


def task(date, code):
    return [0.0] * {n}


reads = {
    "query_backup_factor_only": lambda: korvanta.query_backup_factor_only(path, 3),
    "query_backup_single_column": lambda: korvanta.query_backup_single_column(path, 3),
    # Every task is stored: the run reads the backup's keys and returns.
    "resume": lambda: korvanta.run_pools_queue(task, [[20240102, "600000"]], 1, path, {n}, update_mode=True,
                                               return_results=False),
}


def prepare():
    global clean  # what the clean call read, once it has
    clean = globals().get("last")


def call():
    global last
    last = pickle.dumps(reads[which]())
""" + STOPPED_CALL + r"""
call()
print("SAME" if last == clean else "DIFFERENT", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["query_backup_factor_only", "query_backup_single_column", "resume"])
def test_ctrl_c_stops_the_decoding_of_a_wide_chunk_within_moments(tmp_path, wide_backup, which, where):
    script = tmp_path / "read.py"  # a file: the runner reads the task function's source
    script.write_text(SCRIPT.replace("{n}", str(N)))
    before = wide_backup.read_bytes()
    _, after, err, took, whole = ctrl_c_into_the_second_call([str(script), which, where, str(wide_backup)],
                                                             cwd=tmp_path)
    assert [line for line in after if "✅" not in line] == ["KEYBOARD_INTERRUPT", "SAME"], (after, err[-2000:])
    assert wide_backup.read_bytes() == before
    assert took < whole / 3, (took, whole)

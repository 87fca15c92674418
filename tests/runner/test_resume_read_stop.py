"""Ctrl-C during a resume's read of the keys of a large backup: both runners stop within a small
fraction of the read, on the main thread as on another one, running no task, and the call made
again returns as one never stopped; the interpreter's exit during such reads on a daemon thread
ends the process cleanly."""

import struct
import sys
from pathlib import Path

import numpy as np
import pytest
import zstandard

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call, exit_during_calls_on_a_daemon_thread  # noqa: E402

N, CHUNK, COPIES = 4, 5000, 600
DATES = [20240102 + k for k in range(CHUNK // 1000)]


@pytest.fixture(scope="module")
def large_backup(tmp_path_factory):
    """A version 4 backup of COPIES chunks of the same CHUNK records (DATES x 1000 codes; a key
    stored twice is one key to a resume): a key read of some tenths of a second."""
    path = tmp_path_factory.mktemp("large_resume") / "b.bin"
    i = np.arange(CHUNK)
    raw = bf.v3_records_of_arrays(np.array(DATES)[i // 1000], np.char.mod("%d", 600000 + i % 1000),
                                  np.ones((CHUNK, N), dtype=np.float32))
    frame = zstandard.ZstdCompressor(level=1).compress(raw)
    chunk = struct.pack("<II", len(frame), CHUNK) + frame
    path.write_bytes(bf.header(4, CHUNK * COPIES, 36 + 4 * N, N, COPIES) + chunk * COPIES)
    return path


SCRIPT = r"""
import signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, backup = sys.argv[1:4]


def task(date, code):
    return [0.0] * {n}


def day(date):
    return [["600000", [0.0] * {n}]]


def call():
    # Every task is stored: the call reads the backup's keys (every record's under the dates'
    # filter) and returns.
    if which == "queue":
        korvanta.run_pools_queue(task, [[d, "600000"] for d in {dates}], 1, backup, {n}, update_mode=True,
                                 return_results=False)
    else:
        korvanta.run_pools_queue_date_only(day, {dates}, 1, backup, {n}, update_mode=True)
""" + STOPPED_CALL + r"""
call()
print("AGAIN", flush=True)
"""

DONE = {"queue": "✅ 所有任务都已完成", "date_only": "✅ 所有日期任务都已完成"}


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["queue", "date_only"])
def test_ctrl_c_stops_a_resumes_read_of_a_large_backup_within_moments(tmp_path, large_backup, which, where):
    script = tmp_path / "resume.py"  # a file: the runners read the task function's source
    script.write_text(SCRIPT.replace("{n}", str(N)).replace("{dates}", repr(DATES)))
    before = large_backup.read_bytes()
    said, after, err, took, whole = ctrl_c_into_a_third_call([str(script), which, where, str(large_backup)],
                                                                 cwd=tmp_path)
    # The stopped call said nothing; the calls before and after it found every task stored.
    assert said and all(DONE[which] in line for line in said), said
    assert after[0] == "KEYBOARD_INTERRUPT" and after[-1] == "AGAIN", (after, err[-2000:])
    assert after[1:-1] and all(DONE[which] in line for line in after[1:-1]), after
    assert large_backup.read_bytes() == before
    assert took < whole / 3, (took, whole)


EXIT = r"""
import sys, threading, time
import korvanta

which, backup, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])


def task(date, code):
    return [0.0] * {n}


def day(date):
    return [["600000", [0.0] * {n}]]


def resumes():
    while True:
        if which == "queue":
            korvanta.run_pools_queue(task, [[d, "600000"] for d in {dates}], 1, backup, {n}, update_mode=True,
                                     return_results=False)
        else:
            korvanta.run_pools_queue_date_only(day, {dates}, 1, backup, {n}, update_mode=True)


threading.Thread(target=resumes, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.3])
@pytest.mark.parametrize("which", ["queue", "date_only"])
def test_the_interpreters_exit_during_resume_reads_on_a_daemon_thread_ends_the_process_cleanly(tmp_path,
                                                                                               large_backup,
                                                                                               which, delay):
    script = tmp_path / "exit.py"
    script.write_text(EXIT.replace("{n}", str(N)).replace("{dates}", repr(DATES)))
    exit_during_calls_on_a_daemon_thread([str(script), which, str(large_backup), str(delay)], cwd=tmp_path)


OWN_HANDLER = r"""
import signal, sys
import korvanta

which, backup, where = sys.argv[1], sys.argv[2], "main"
calls = []


class Mine(Exception):
    pass


def raise_mine(signum, frame):
    raise Mine("mine")


def task(date, code):
    return [0.0] * {n}


def prepare():
    calls.append(1)
    if len(calls) == 3:  # the stopped call's: a handler of the caller's own, Ctrl-C is left to it
        signal.signal(signal.SIGINT, raise_mine)


def call():
    try:
        if which == "queue":
            korvanta.run_pools_queue(task, [[d, "600000"] for d in {dates}], 1, backup, {n}, update_mode=True,
                                     return_results=False)
        else:
            korvanta.run_factor_pipeline("observable_order", [[d, "600000"] for d in {dates}], 1, backup, {n},
                                         {dates}, mode="thread", update_mode=True)
    except Mine:
        print("MINE", flush=True)
""" + STOPPED_CALL


@pytest.mark.slow
@pytest.mark.parametrize("which", ["queue", "pipeline"])
def test_what_a_handler_of_ones_own_raises_during_a_resumes_read_is_the_calls_exception(tmp_path, large_backup,
                                                                                         which):
    script = tmp_path / "own.py"
    script.write_text(OWN_HANDLER.replace("{n}", str(N)).replace("{dates}", repr(DATES)))
    _, after, err, took, whole = ctrl_c_into_a_third_call([str(script), which, str(large_backup)], cwd=tmp_path,
                                                          ends=("MINE", "FINISHED"))
    assert after == ["MINE", "FINISHED"], (after, err[-2000:])
    assert took < whole / 3, (took, whole)

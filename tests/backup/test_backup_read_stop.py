"""Ctrl-C and SIGTERM during a whole read of a large backup: each of the whole-backup reads stops
within a small fraction of its time, on the main thread as on another one, and the read made again
afterwards returns what a read never stopped returns."""

import signal

import numpy as np
import pytest

import backup_files as bf
from stopped_calls import ENDS, STOPPED_CALL, exit_during_calls_on_a_daemon_thread, signal_into_a_third_call


@pytest.fixture(scope="module")
def large_backup(tmp_path_factory):
    """A version 4 backup of a million records × 20 factors: a read of a fraction of a second on
    one thread, most of it the decoding and the copy of its records."""
    path = tmp_path_factory.mktemp("large_read") / "b.bin"
    rows, n = 1_000_000, 20
    i = np.arange(rows)
    values = np.round(np.random.default_rng(7).standard_normal((rows, n)), 3).astype(np.float32)
    bf.write_v4_arrays(path, 20240102 + i // 1000, [f"{600000 + k}" for k in i % 1000], values,
                       chunk_records=5000)
    return path


CALL = r"""
import os, pickle, signal, sys, zlib
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
own_handler = bool(os.environ.get("KV_OWN_TERM_HANDLER"))
if own_handler:  # a SIGTERM handler of the caller's that says it ran
    signal.signal(signal.SIGTERM, lambda signum, frame: print("HANDLER", signum, flush=True))
which, where, path = sys.argv[1:4]
read = {
    "query_backup": lambda: korvanta.query_backup(path),
    "query_backup_fast": lambda: korvanta.query_backup_fast(path),
    "query_backup_single_column": lambda: korvanta.query_backup_single_column(path, 3),
    "query_backup_factor_only": lambda: korvanta.query_backup_factor_only(path, 3),
    "query_backup_factor_only_ultra_fast": lambda: korvanta.query_backup_factor_only_ultra_fast(path, 3),
    "query_backup_columns_range_with_filter": lambda: korvanta.query_backup_columns_range_with_filter(path, 2, 5),
}[which]
results = []


def call():
    try:
        # Its length and checksum: a process the signal ends has no large results of the whole calls
        # to give back as it ends.
        data = pickle.dumps(read())
        results.append((len(data), zlib.crc32(data)))
    except RuntimeError as e:
        if not own_handler:
            raise
        print("RUNTIME_ERROR", e, flush=True)
""" + STOPPED_CALL + r"""
# The read again, whole.
call()
print("SAME" if results[-1] == results[0] else "DIFFERENT", flush=True)
sys.exit(3 if outcome == ["KEYBOARD_INTERRUPT"] else 0)
"""

ONE_THREAD = {"KORVANTA_NUM_THREADS": "1"}


def stopped_read(which, where, backup, signum, **env):
    """Runs `which` on `backup` once whole, then again, sending `signum` a moment into the second
    read; `env` is added to the script's environment."""
    return signal_into_a_third_call(["-c", CALL, which, where, str(backup)], signum=signum,
                                    env={**ONE_THREAD, **env}, ends=ENDS + ("HANDLER",), bound=half_the_clean_call)


def half_the_clean_call(stopped):
    # The read's stop costs some tens of milliseconds of work, a good part of a read of a fraction
    # of a second on a busy machine; a read that went on to its end is told by the work it did.
    return stopped.clean / 2


READS = ["query_backup", "query_backup_fast", "query_backup_single_column", "query_backup_factor_only",
         "query_backup_factor_only_ultra_fast", "query_backup_columns_range_with_filter"]


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", READS)
def test_ctrl_c_stops_a_whole_read_within_moments(large_backup, which, where):
    stopped = stopped_read(which, where, large_backup, signal.SIGINT)
    assert stopped.returncode == 3, (stopped.returncode, stopped.after, stopped.err[-2000:])
    assert stopped.after == ["KEYBOARD_INTERRUPT", "SAME"], stopped.after
    assert stopped.took < stopped.clean / 2, (stopped.took, stopped.clean)


@pytest.mark.slow
@pytest.mark.parametrize("which", ["query_backup", "query_backup_fast"])
def test_sigterm_stops_a_whole_read_and_ends_the_process(large_backup, which):
    stopped = stopped_read(which, "main", large_backup, signal.SIGTERM)
    assert stopped.returncode == -signal.SIGTERM, (stopped.returncode, stopped.after, stopped.err[-2000:])
    assert stopped.after == []
    assert stopped.took < stopped.clean / 2, (stopped.took, stopped.clean)


@pytest.mark.slow
@pytest.mark.parametrize("which", ["query_backup", "query_backup_fast"])
def test_sigterm_with_a_handler_of_the_callers_own_stops_a_whole_read_then_runs_it(large_backup, which):
    stopped = stopped_read(which, "main", large_backup, signal.SIGTERM, KV_OWN_TERM_HANDLER="1")
    # The read stops, the handler runs, and the call raises saying it returned nothing.
    assert stopped.returncode == 0, (stopped.returncode, stopped.after, stopped.err[-2000:])
    assert stopped.after == [f"HANDLER {int(signal.SIGTERM)}",
                             "RUNTIME_ERROR the run was stopped by signal 15; the read returned nothing",
                             "FINISHED", "SAME"], stopped.after
    assert stopped.took < stopped.clean / 2, (stopped.took, stopped.clean)


EXIT = r"""
import sys, threading, time
import korvanta

which, path, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
read = getattr(korvanta, which)


def reads():
    while True:
        read(path)


threading.Thread(target=reads, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.1, 0.3])
@pytest.mark.parametrize("which", ["query_backup", "query_backup_fast"])
def test_the_interpreters_exit_during_reads_on_a_daemon_thread_ends_the_process_cleanly(large_backup, which, delay):
    done = exit_during_calls_on_a_daemon_thread(["-c", EXIT, which, str(large_backup), str(delay)], env=ONE_THREAD)
    assert done.stderr == ""

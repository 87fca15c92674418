"""Ctrl-C and SIGTERM during a whole read of a large backup: each of the whole-backup reads stops
within a small fraction of its time, on the main thread as on another one, and the read made again
afterwards returns what a read never stopped returns."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import backup_files as bf
from process_checks import default_termination_signals, killed_at_the_end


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
import pickle, signal, sys, threading, time
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, path = sys.argv[1:4]
read = {
    "query_backup": lambda: korvanta.query_backup(path),
    "query_backup_fast": lambda: korvanta.query_backup_fast(path),
    "query_backup_single_column": lambda: korvanta.query_backup_single_column(path, 3),
    "query_backup_factor_only": lambda: korvanta.query_backup_factor_only(path, 3),
    "query_backup_factor_only_ultra_fast": lambda: korvanta.query_backup_factor_only_ultra_fast(path, 3),
    "query_backup_columns_range_with_filter": lambda: korvanta.query_backup_columns_range_with_filter(path, 2, 5),
}[which]
start = time.monotonic()
clean = pickle.dumps(read())
print("CLEAN", time.monotonic() - start, flush=True)
outcome = []


def stopped_read():
    print("READING", flush=True)
    try:
        read()
        outcome.append("FINISHED")
    except KeyboardInterrupt:
        outcome.append("KEYBOARD_INTERRUPT")


if where == "main":
    stopped_read()
else:
    thread = threading.Thread(target=stopped_read)
    try:
        thread.start()
        while thread.is_alive():
            thread.join(0.01)
    except KeyboardInterrupt:  # the Ctrl-C goes on to the main thread once the read has stopped
        thread.join()
print(*outcome, flush=True)
# The read again, whole.
print("SAME" if pickle.dumps(read()) == clean else "DIFFERENT", flush=True)
sys.exit(3 if outcome == ["KEYBOARD_INTERRUPT"] else 0)
"""


def stopped_read(which, where, backup, signum):
    """Runs `which` on `backup` once whole, then again, sending `signum` a moment into the second
    read; (process, stdout, stderr, seconds from the signal to the end, seconds of the whole read)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KORVANTA_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, "-c", CALL, which, where, str(backup)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        clean = proc.stdout.readline()
        assert clean.startswith("CLEAN"), (clean, proc.stderr.read()[-2000:])
        assert proc.stdout.readline() == "READING\n"
        time.sleep(0.01)
        proc.send_signal(signum)
        sent = time.monotonic()
        outcome = proc.stdout.readline()  # the stopped read's end (nothing once the signal ended the process)
        took = time.monotonic() - sent
        out, err = proc.communicate(timeout=60)
    return proc, outcome + out, err, took, float(clean.split()[1])


READS = ["query_backup", "query_backup_fast", "query_backup_single_column", "query_backup_factor_only",
         "query_backup_factor_only_ultra_fast", "query_backup_columns_range_with_filter"]


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", READS)
def test_ctrl_c_stops_a_whole_read_within_moments(large_backup, which, where):
    proc, out, err, took, whole = stopped_read(which, where, large_backup, signal.SIGINT)
    assert proc.returncode == 3, (proc.returncode, out, err[-2000:])
    assert out.splitlines() == ["KEYBOARD_INTERRUPT", "SAME"], out
    assert took < whole / 3, (took, whole)


@pytest.mark.slow
@pytest.mark.parametrize("which", ["query_backup", "query_backup_fast"])
def test_sigterm_stops_a_whole_read_and_ends_the_process(large_backup, which):
    proc, out, err, took, whole = stopped_read(which, "main", large_backup, signal.SIGTERM)
    assert proc.returncode == -signal.SIGTERM, (proc.returncode, out, err[-2000:])
    assert out == ""
    assert took < whole / 3, (took, whole)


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
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KORVANTA_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", EXIT, which, str(large_backup), str(delay)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stderr == ""

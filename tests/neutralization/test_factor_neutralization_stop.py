"""Ctrl-C, SIGTERM and SIGHUP during the batch neutralisation of a folder: the call stops within
moments although it holds the interpreter lock, the files it wrote are whole, no temporary is left,
and the next call writes every file as a call never stopped writes it."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pyarrow.parquet as pq
import pytest

import korvanta
from process_checks import (SignalledCall, decided_signalled_call, default_termination_signals, ended_at_its_line,
                            killed_at_the_end, wait_inside_a_call)
from style_factor_sample import stock_codes, trading_dates, write_factor_folder, write_style_file

FILES = 40  # some 30 ms each on one thread


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The style file, the factor folder, the output of a call never stopped and its seconds."""
    root = tmp_path_factory.mktemp("neutralization_stop")
    codes, dates = stock_codes(400), trading_dates(20)
    write_style_file(root / "style.parquet", dates, codes, seed=1)
    write_factor_folder(root / "factors", FILES, dates, codes)
    start = time.monotonic()
    korvanta.batch_factor_neutralization_io_optimized(str(root / "style.parquet"), str(root / "factors"),
                                                      str(root / "clean"), num_threads=1)
    return root, {name: pq.read_table(root / "clean" / name) for name in os.listdir(root / "clean")}, \
        time.monotonic() - start


SCRIPT = r"""
import signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
style, factors, out = sys.argv[1:4]
try:
    print("STARTING", flush=True)
    korvanta.batch_factor_neutralization_io_optimized(style, factors, out, num_threads=1)
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
print("FINISHED", flush=True)
"""
ENDS = ("KEYBOARD_INTERRUPT", "FINISHED")  # the script's lines as the call returns or raises


def check_whole(out, clean):
    """Every file in `out` is one the clean call wrote, whole; none is a temporary. Their count."""
    names = os.listdir(out) if out.exists() else []
    assert set(names) <= set(clean), names
    for name in names:
        assert pq.read_table(out / name).equals(clean[name]), name
    return len(names)


@pytest.mark.slow
@pytest.mark.parametrize("signum, delay", [(signal.SIGINT, 0), (signal.SIGINT, 0.02), (signal.SIGINT, 0.2),
                                           (signal.SIGTERM, 0.2), (signal.SIGHUP, 0.2)],
                         ids=lambda v: signal.Signals(v).name if isinstance(v, signal.Signals) else f"{v}s")
def test_a_signal_stops_the_batch_within_moments_and_the_next_call_writes_the_rest(tmp_path, inputs, signum, delay):
    root, clean, whole = inputs
    out = tmp_path / "out"

    def run_once():
        shutil.rmtree(out, ignore_errors=True)  # a run made again starts as the first did
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        proc = subprocess.Popen([sys.executable, "-c", SCRIPT, str(root / "style.parquet"), str(root / "factors"),
                                 str(out)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=default_termination_signals)
        with killed_at_the_end(proc):
            assert proc.stdout.readline() == "STARTING\n", proc.stderr.read()[-2000:]
            if delay:  # a moment into the call; else at once, maybe before the call has begun
                wait_inside_a_call(proc)
                time.sleep(delay)
            return SignalledCall(proc, *ended_at_its_line(proc, lambda: proc.send_signal(signum), ENDS))

    proc, stdout, stderr, took = decided_signalled_call(run_once, whole, whole / 3)
    if signum == signal.SIGINT:
        assert proc.returncode == 3 and "KEYBOARD_INTERRUPT" in stdout, (proc.returncode, stdout, stderr[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, stdout[-2000:], stderr[-2000:])
    assert "FINISHED" not in stdout and "处理完成" not in stdout
    # At once, the signal may come before the call has begun.
    assert "⚠️ 中性化已中断" in stdout or (delay == 0 and not out.exists()), stdout
    assert took < whole / 3, (took, whole)
    assert check_whole(out, clean) < FILES

    korvanta.batch_factor_neutralization_io_optimized(str(root / "style.parquet"), str(root / "factors"), str(out),
                                                      num_threads=1)
    assert check_whole(out, clean) == FILES


EXIT = r"""
import sys, threading, time
import korvanta

style, factors, out, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])


def batches():
    while True:
        korvanta.batch_factor_neutralization_io_optimized(style, factors, out, num_threads=1)


threading.Thread(target=batches, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.1, 0.4])
def test_the_interpreters_exit_during_a_batch_on_a_daemon_thread_ends_the_process_cleanly(tmp_path, inputs, delay):
    root, clean, _ = inputs
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXIT, str(root / "style.parquet"), str(root / "factors"),
                           str(tmp_path / "out"), str(delay)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-2000:]
    check_whole(tmp_path / "out", clean)

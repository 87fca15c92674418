"""A call of the module stopped by Ctrl-C in an interpreter of its own, on the main thread or on
another one: the script runs `call()` once whole (printing "CLEAN {seconds}"), then again, and
the test sends SIGINT a moment into that second call."""

import os
import signal
import subprocess
import sys
import time

from process_checks import default_termination_signals, killed_at_the_end

# Put after a script's `call` and `where` ("main" or "thread"), and its `prepare` (run before
# each of the two calls, untimed) if it has one: runs call() whole, then again, printing
# "CALLING" as the second call starts and then how it ended.
STOPPED_CALL = r"""
import threading as _threading
import time as _time

_prepare = globals().get("prepare", lambda: None)
_prepare()
_start = _time.monotonic()
call()
print("CLEAN", _time.monotonic() - _start, flush=True)
outcome = []
_prepare()


def _stopped_call():
    print("CALLING", flush=True)
    try:
        call()
        outcome.append("FINISHED")
    except KeyboardInterrupt:
        outcome.append("KEYBOARD_INTERRUPT")


if where == "main":
    _stopped_call()
else:
    _thread = _threading.Thread(target=_stopped_call)
    try:
        _thread.start()
        while _thread.is_alive():
            _thread.join(0.01)
    except KeyboardInterrupt:  # the Ctrl-C goes on to the main thread once the call has stopped
        _thread.join()
print(*outcome, flush=True)
"""


def ctrl_c_into_the_second_call(args, cwd=None):
    """Runs the script `args` (a list for Popen after the interpreter) whose tail is STOPPED_CALL
    and sends SIGINT 10 ms into its second call; (lines before "CLEAN", lines from the stopped
    call's end on, stderr, seconds from the signal to the stopped call's first line, seconds of
    the clean call)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        before = []
        while not (line := proc.stdout.readline()).startswith("CLEAN"):
            assert line, proc.stderr.read()[-2000:]
            before.append(line.rstrip("\n"))
        assert proc.stdout.readline() == "CALLING\n"
        time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        first = proc.stdout.readline()  # the stopped call's end
        took = time.monotonic() - sent
        after = (first + proc.stdout.read()).splitlines()  # read to its end, not past a buffer
        proc.wait(timeout=60)
        err = proc.stderr.read()
    return before, after, err, took, float(line.split()[1])


def exit_during_calls_on_a_daemon_thread(script_args, cwd=None):
    """Runs a script that starts calls on a daemon thread and ends the main thread by sys.exit;
    the finished process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, *script_args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert "Traceback" not in done.stderr and "Fatal" not in done.stderr, done.stderr[-2000:]
    return done

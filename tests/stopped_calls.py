"""A call of the module stopped by Ctrl-C (or another signal) in an interpreter of its own, on the
main thread or on another one: the script runs `call()` twice whole (printing "CLEAN {seconds}
{processor seconds}", the better of the two), then again, and the test sends the signal a moment
into that third call, once the call is inside its `try` and has begun (it has taken over the
signals)."""

import os
import signal
import subprocess
import sys
import time
from typing import NamedTuple

from process_checks import (MODULE_CALL_WATCH, CallTimes, Output, decided_timed_stop, default_termination_signals,
                            ended_at_its_line, killed_at_the_end, process_seconds, wait_inside_a_call)

# Put after a script's `call` and `where` ("main" or "thread"), and its `prepare` (run before
# each of the three calls, untimed) if it has one: runs call() whole twice, then again, printing
# "CALLING" inside the third call's `try` and, the moment that call returns or raises, how it
# ended (its end line, as watched() tells it; also kept in `outcome`), then "STOPPED_CALL_CPU
# {its processor seconds} {the process's processor seconds at its end}". The script leaves SIGTERM to its default action: the test sees the
# call begin by the handler the call sets for it.
STOPPED_CALL = MODULE_CALL_WATCH + r"""
import threading as _threading

_prepare = globals().get("prepare", lambda: None)
whole_calls(call, _prepare)
outcome = []
_prepare()


_ended = _threading.Event()


def _stopped_call():
    print("CALLING", flush=True)
    how, cpu, _, seconds = watched(call)
    outcome.append(how)
    print(*outcome, flush=True)
    print("STOPPED_CALL_CPU", cpu, seconds, flush=True)
    _ended.set()


if where == "main":
    _stopped_call()
else:
    # Waited for by its event, not by join(): a KeyboardInterrupt inside Thread.join() or
    # is_alive() can take a thread still running for one that ended.
    _thread = _threading.Thread(target=_stopped_call)
    try:
        _thread.start()
        while not _ended.is_set():
            _time.sleep(0.01)
    except KeyboardInterrupt:  # the Ctrl-C goes on to the main thread once the call has stopped
        _ended.wait()
    _thread.join()
"""


class StoppedCall(NamedTuple):
    before: list  # the lines before "CLEAN"
    after: list  # the lines after the signal
    err: str
    took: float  # seconds from the signal to the stopped call's end line (or the process's end)
    clean: float  # seconds of a whole call (the better of the two)
    returncode: int
    times: CallTimes


# The end lines of STOPPED_CALL's stopped call.
ENDS = ("FINISHED", "KEYBOARD_INTERRUPT")


def a_third_of_the_clean_call(stopped):
    return stopped.clean / 3


def signal_into_a_third_call(args, cwd=None, signum=signal.SIGINT, env=None, ends=ENDS,
                                bound=a_third_of_the_clean_call):
    """Runs the script `args` (a list for Popen after the interpreter) whose tail is STOPPED_CALL,
    with `env` added to its environment, and sends `signum` 10 ms into its stopped call, once the
    call has begun; what came of it. The stop's time ends at the first line that starts with one
    of `ends`; a signal that ends the process has no end line: its time runs to the end of the
    output, which the call's end raising the signal again brings. The stop is to take less than
    `bound(run)` seconds, the call ending well before a whole call would have; a run a busy
    machine blurred is made again (decided_timed_stop)."""
    def finished_whole(run):
        return run.after[:1] == ["FINISHED"]

    def stopped(run):
        return run.after[:1] != ["FINISHED"] and (run.after[0].startswith(ends) if run.after
                                                  else run.returncode < 0)

    return decided_timed_stop(lambda: _stopped_run(args, cwd, signum, env, ends), lambda run: run.times,
                              finished_whole, stopped, bound)


def _stopped_run(args, cwd, signum, env, ends):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    proc = subprocess.Popen([sys.executable, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        output = Output(proc)
        before = []
        while not (line := output.line()[1]).startswith("CLEAN"):
            assert line, output.err()[-2000:]
            before.append(line.rstrip("\n"))
        clean, clean_cpu = map(float, line.split()[1:])
        calling_at, line = output.line()
        assert line == "CALLING\n", (line, output.err()[-2000:])
        wait_inside_a_call(proc)
        time.sleep(0.01)
        sent_at = []

        def send():
            sent_at.extend([time.monotonic(), process_seconds(proc.pid)])
            proc.send_signal(signum)

        after, err, took = ended_at_its_line(proc, send, ends, output=output)
        lines = after.splitlines()
        cpu = [list(map(float, line.split()[1:])) for line in lines if line.startswith("STOPPED_CALL_CPU ")]
        lines = [line for line in lines if not line.startswith("STOPPED_CALL_CPU ")]
        cpu, cpu_after = (cpu[0][0], cpu[0][1] - sent_at[1]) if cpu else (None, None)
        times = CallTimes(clean, clean_cpu, sent_at[0] - calling_at, took, cpu, cpu_after)
        return StoppedCall(before, lines, err, took, clean, proc.returncode, times)


def ctrl_c_into_a_third_call(args, cwd=None, ends=ENDS, bound=a_third_of_the_clean_call):
    """signal_into_a_third_call with SIGINT; (lines before "CLEAN", lines after the signal,
    stderr, seconds from the signal to the stopped call's end line, seconds of a whole call)."""
    stopped = signal_into_a_third_call(args, cwd, ends=ends, bound=bound)
    return stopped.before, stopped.after, stopped.err, stopped.took, stopped.clean


def exit_during_calls_on_a_daemon_thread(script_args, cwd=None, env=None):
    """Runs a script that starts calls on a daemon thread and ends the main thread by sys.exit
    (with `env` added to its environment); the finished process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    done = subprocess.run([sys.executable, *script_args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert "Traceback" not in done.stderr and "Fatal" not in done.stderr, done.stderr[-2000:]
    return done

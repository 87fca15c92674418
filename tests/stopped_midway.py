"""A call of the module stopped by Ctrl-C at a chosen moment of it, in an interpreter of its own,
on the main thread or on another one: the script runs `call()` twice whole (printing "CLEAN
{seconds} {processor seconds}", the better of the two), then again while a process of its own
sends it SIGINT `at` times a whole call's seconds into that call; the time from the signal to the
stopped call's own end is measured in the script. The main thread waits for a call on another
thread until an Event that thread sets (in Python 3.11 a join() again after a KeyboardInterrupt
can return while the thread still runs)."""

import os
import subprocess
import sys
import types

from process_checks import (MODULE_CALL_WATCH, CallTimes, decided_timed_stop, default_termination_signals,
                            killed_at_the_end)

# Put after a script's `call`, `where` ("main" or "thread") and `at` (a fraction of a whole
# call), and its `prepare` (run before each of the three calls, untimed) if it has one. Once the
# signal has come, prints "ENDED {seconds from the signal to the stopped call's own end, or -1
# when the call ended before it} {seconds from the moment the signal had surely been sent (its
# sender's kill returned) to that end} {seconds from the call's start to the signal} {the call's
# processor seconds} {the process's processor seconds from the signal to that end}", then how the call ended (as watched() tells it; and
# "MAIN_KEYBOARD_INTERRUPT" for a Ctrl-C the main thread got outside the call: while a thread's
# call ran, or after the call).
MIDWAY_CALL = MODULE_CALL_WATCH + r"""
import os as _os
import subprocess as _subprocess
import threading as _threading

# The signal comes from another process, started before the call: a call that keeps the
# interpreter lock would keep a thread of this one from sending it.
_SENDER = "\n".join([
    "import os, signal, sys, time",
    "deadline = float(sys.stdin.readline())",
    "time.sleep(max(0.0, deadline - time.monotonic()))",
    "fields = open('/proc/%s/stat' % sys.argv[1]).read().rsplit(')', 1)[1].split()",
    "sending = time.monotonic()",
    "os.kill(int(sys.argv[1]), signal.SIGINT)",
    "print(sending, time.monotonic(), (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK'), flush=True)",
])
_prepare = globals().get("prepare", lambda: None)
_clean = whole_calls(call, _prepare)
_prepare()
_sender = _subprocess.Popen([_sys.executable, "-c", _SENDER, str(_os.getpid())], stdin=_subprocess.PIPE,
                            stdout=_subprocess.PIPE, text=True)
outcome = []
_call = []  # its start, its end, its processor seconds
_ended = _threading.Event()


def _stopped_call():
    # A run made again because the one before was blurred sends its signal sooner (SOONER).
    _soon = at * _clean * float(_os.environ.get("KORVANTA_TEST_MIDWAY_SOONER", "1"))
    _call.append(_time.monotonic())
    _sender.stdin.write("%r\n" % (_call[0] + _soon))
    _sender.stdin.flush()
    how, cpu, end, seconds = watched(call)
    _call.extend([end, cpu, seconds])
    outcome.append(how)
    _ended.set()


def _main_waits(until):
    # A Ctrl-C that reaches the main thread here is noted; the wait goes on.
    while True:
        try:
            while not until():
                _time.sleep(0.005)
            _time.sleep(0.02)  # the handler's turn, for a signal sent just now
            return
        except KeyboardInterrupt:
            outcome.append("MAIN_KEYBOARD_INTERRUPT")


if where == "main":
    try:
        _stopped_call()
    except KeyboardInterrupt:  # a signal just after the call's end
        outcome.append("MAIN_KEYBOARD_INTERRUPT")
else:
    _thread = _threading.Thread(target=_stopped_call)
    try:
        _thread.start()  # waits for the thread, which may hold the interpreter lock at once
    except KeyboardInterrupt:
        outcome.append("MAIN_KEYBOARD_INTERRUPT")
    _main_waits(_ended.is_set)
    _thread.join()
_main_waits(lambda: _sender.poll() is not None)
_sending, _sent, _seconds = map(float, _sender.stdout.read().split())
_began, _end, _cpu, _end_seconds = _call
print("ENDED", _end - _sending if _end >= _sending else -1, _end - _sent, _sending - _began, _cpu,
      _end_seconds - _seconds, flush=True)
print(*outcome, flush=True)
"""


def ctrl_c_midway(args, cwd=None, timeout=180, bound=None, landed=lambda run: True):
    """Runs the script `args` (a list for Popen after the interpreter) whose tail is MIDWAY_CALL;
    what it printed: `before` (lines before "CLEAN"), `whole` (seconds of a whole call), `during`
    (the stopped call's lines), `took` (seconds from the signal to the stopped call's end, or -1),
    `after_sent` (seconds from the signal's surely sent to that end), `times` (its CallTimes),
    `outcome` (its words), `after` (the lines after them) and `err`. With a `bound` (a function
    of the run: the seconds the stop may take), the call is to stop, ending well before a whole
    call would have, and a run a busy machine blurred is made again (decided_timed_stop), its
    signal sent at half the moment of the run before. `landed(run)` says whether a stopped run's
    signal came in the step the test aims at; one that came later is blurred as well. Without a
    bound, the one run is the test's to judge (a late signal may come after the call's last
    look)."""
    if bound is None:
        return _midway_run(args, cwd, timeout)
    runs = []

    def run_once():
        sooner = {"KORVANTA_TEST_MIDWAY_SOONER": repr(0.5 ** len(runs))}
        runs.append(_midway_run(args, cwd, timeout, sooner))
        return runs[-1]

    def finished_whole(run):
        return "FINISHED" in run.outcome

    def stopped(run):
        return "KEYBOARD_INTERRUPT" in run.outcome

    return decided_timed_stop(run_once, lambda run: run.times, finished_whole, stopped, bound,
                              lambda run: run.took >= 0 and landed(run))


def a_third_of_the_whole_call(run):
    return run.whole / 3


def _midway_run(args, cwd, timeout, extra_env=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(extra_env or {}))
    proc = subprocess.Popen([sys.executable, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=timeout)
    lines = out.splitlines()
    clean_at = next((i for i, line in enumerate(lines) if line.startswith("CLEAN ")), None)
    assert clean_at is not None, (out[-2000:], err[-2000:])
    ended_at = next((i for i, line in enumerate(lines) if line.startswith("ENDED ")), None)
    assert ended_at is not None and ended_at + 1 < len(lines), (out[-2000:], err[-2000:])
    took, after_sent, lead, cpu, cpu_after = map(float, lines[ended_at].split()[1:])
    whole, whole_cpu = map(float, lines[clean_at].split()[1:])
    # A call that ended before the signal: its time from the signal counts as none.
    times = CallTimes(whole, whole_cpu, lead, max(took, 0.0), cpu, max(cpu_after, 0.0))
    return types.SimpleNamespace(before=lines[:clean_at], whole=whole, during=lines[clean_at + 1:ended_at], took=took,
                                 after_sent=after_sent, times=times, outcome=lines[ended_at + 1].split(),
                                 after=lines[ended_at + 2:], err=err)

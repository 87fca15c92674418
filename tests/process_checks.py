"""Checks on child processes shared by the tests of the runs that manage them."""

import contextlib
import os
import queue
import shlex
import signal
import threading
import time
from typing import NamedTuple

import psutil


def preload_library(folder, source, *flags):
    """The shared library `folder`/lib{source's stem}.so built from the C file `source` with the
    compiler's `flags`, for LD_PRELOAD; the test is skipped where no C compiler is. The compiler
    runs without the sanitizer runtime the tests may preload."""
    import pathlib
    import shutil
    import subprocess

    import pytest

    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("needs a C compiler")
    library = pathlib.Path(folder) / f"lib{pathlib.Path(source).stem}.so"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", *flags, "-o", str(library), str(source)], check=True,
                   env=env, timeout=120)
    return library


def default_termination_signals():
    """For preexec_fn: the run under test starts with the default actions even
    when the tests themselves run under nohup or as a shell's background job
    (an ignored SIGHUP or SIGINT would be inherited, and a run keeps ignored
    signals ignored)."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@contextlib.contextmanager
def killed_at_the_end(proc):
    """The process `proc`, killed (and reaped) when the block leaves it running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def ended_after(proc, send, timeout=60):
    """Calls send() to signal `proc` and waits for it to end; (stdout, stderr,
    seconds from the signal to the end)."""
    send()
    sent = time.monotonic()
    out, err = proc.communicate(timeout=timeout)
    return out, err, time.monotonic() - sent


class Output:
    """What a running process prints, read as it comes by threads of their own (so that neither
    pipe fills while the test waits on the other): its lines, each with the moment it arrived,
    and its standard error whole."""

    def __init__(self, proc, timeout=60):
        self.timeout = timeout
        self._lines = queue.Queue()
        self._err = []
        self._readers = [threading.Thread(target=self._read_lines, args=(proc.stdout,), daemon=True),
                         threading.Thread(target=lambda: self._err.append(proc.stderr.read()), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_lines(self, stream):
        for line in stream:
            self._lines.put((time.monotonic(), line))
        self._lines.put((time.monotonic(), ""))

    def line(self):
        """(moment, line) of the next line; the line is "" once the output has ended."""
        try:
            at, line = self._lines.get(timeout=self.timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {self.timeout} s") from None
        if not line:
            self._lines.put((at, line))  # the end stays the end
        return at, line

    def waiting(self):
        """Whether a line (or the end) has arrived that line() has not yet returned."""
        return not self._lines.empty()

    def rest(self):
        """Every line still to come, to the end of the output."""
        lines = []
        while line := self.line()[1]:
            lines.append(line)
        return "".join(lines)

    def err(self):
        """The standard error whole, once the process has closed it."""
        self._readers[1].join(self.timeout)
        assert self._err, f"the standard error did not end within {self.timeout} s"
        return self._err[0]


def ended_at_its_line(proc, send, ends, timeout=60, output=None):
    """Calls send() to signal `proc` and reads its output (`output`, an Output of it, else a new
    one) to its end; (stdout from there on, stderr, seconds from the signal to the stopped call's
    own end). That end is the first line after the signal that starts with one of `ends` (the
    line the script prints as the call returns or raises), or, where none comes, the end of the
    output: a signal that ends the process is raised again as the call ends. The interpreter's
    exit after the call is not counted."""
    output = output or Output(proc, timeout)
    send()
    sent = time.monotonic()
    lines, took = [], None
    while line := output.line():
        at, text = line
        if not text:
            took = at - sent if took is None else took
            break
        lines.append(text)
        if took is None and text.startswith(ends):
            took = at - sent
    proc.wait(timeout=timeout)
    return "".join(lines), output.err(), took


# The runs a stop test makes at most: it runs again only where a busy machine blurred a run.
STOP_TRIES = 4
# A signal that came within this share of the call's whole time before its end may have come after
# its last look: the call's last steps (its result's making, its files' closing) look no more.
NEAR_THE_END = 1 / 5


def decided_stop(run_once, finished_whole, stopped, in_time, near_the_end, did_its_work=lambda run: False,
                 tries=STOP_TRIES):
    """The run of a stop test in which the call stopped in time, made by `run_once()`. Of a run,
    `finished_whole` says whether the call ran to its end as if never signalled, `stopped` whether
    it ended by the stop, `in_time` whether that stop kept the test's bound, `near_the_end` whether
    the signal came so near the end of a whole call that the call may have had no look left (or
    after it), and `did_its_work` whether a stopped call had done its whole work all the same,
    raising the stop only as it ended.
    A call that finished whole after a signal well before its end ignored it, and one that did its
    whole work before it raised the stop did not stop: either fails the test at once. Anything but
    a whole call or a stop is a fault: that run is returned at once, for the test to check. A whole
    call after a late signal says nothing of the stop, and a stop past its bound or after a late
    signal may be a busy machine's: such runs are made again, up to `tries` in all, and the test
    fails when none of them stopped in time."""
    runs = []
    for _ in range(tries):
        run = run_once()
        runs.append(run)
        late = near_the_end(run)
        if finished_whole(run):
            assert late, f"the call ran to its end after a signal well before it: {run}"
            continue
        if not stopped(run):
            return run
        assert not did_its_work(run), f"the call did its whole work and raised the stop only at its end: {run}"
        if in_time(run) and not late:
            return run
    raise AssertionError(f"no run stopped within its bound after a signal well before the call's end: {runs}")


class CallTimes(NamedTuple):
    """A signalled call's times, in seconds, as its script measured them."""
    whole: float  # a whole call's: the best of two whole calls made just before the signalled one
    whole_cpu: float  # the processor time of a whole call (all of the process's threads), the best of the two
    lead: float  # from the signalled call's start to the signal
    took: float  # from the signal to the call's end
    cpu: float  # the signalled call's processor time, or None where the signal ended the process with the call
    cpu_after: float  # the processor time of the process from the signal to the call's end, or None


def ended_before_a_whole_call(t):
    """Whether the call ended well before a whole call would have, by the clock and by the work done."""
    return (t.lead + t.took < (1 - NEAR_THE_END) * t.whole
            and (t.cpu is None or t.cpu < (1 - NEAR_THE_END) * t.whole_cpu))


def process_seconds(pid):
    """The processor seconds process `pid` has spent, all its threads, those ended too (in clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def did_its_whole_work(t):
    """Whether a call signalled well before its end did its work all the same: it spent nearly a
    whole call's processor time, or after the signal most of what the rest of a whole call costs
    (processor time, which a busy machine stretches far less than the clock)."""
    if t.cpu is None:
        return False
    if t.cpu_after is None:
        return t.lead < (1 - 2 * NEAR_THE_END) * t.whole and t.cpu > (1 - NEAR_THE_END / 2) * t.whole_cpu
    # Where the call's work stood at the signal is told by its processor time, not the clock: on a
    # busy machine a call can go at twice the pace of the whole calls.
    rest = t.whole_cpu - (t.cpu - t.cpu_after)  # what a whole call spends after the moment of the signal
    return rest > 2 * NEAR_THE_END * t.whole_cpu and (t.cpu > (1 - NEAR_THE_END / 2) * t.whole_cpu
                                                      or t.cpu_after > 3 * NEAR_THE_END * rest)


def signalled_near_the_end(t, finished):
    """Whether the signal came near the end of a whole call's time, or (for a call that finished)
    near this call's own end."""
    return t.lead > (1 - NEAR_THE_END) * t.whole or finished and t.took < NEAR_THE_END * t.whole


def decided_timed_stop(run_once, times, finished_whole, stopped, bound, landed=lambda run: True):
    """decided_stop for a call whose script measured its CallTimes (`times(run)`): a stop is in time
    when it took less than `bound(run)` seconds from the signal, the call ended well before a whole
    call would have (by the clock and by its processor time), and `landed(run)`, the signal came in
    the step the test aims at."""
    def in_time(run):
        return times(run).took < bound(run) and ended_before_a_whole_call(times(run)) and landed(run)

    return decided_stop(run_once, finished_whole, stopped, in_time,
                        lambda run: signalled_near_the_end(times(run), finished_whole(run)),
                        lambda run: did_its_whole_work(times(run)))


# For a stop script (put before the code that uses it): watched(work) runs work() on the calling
# thread under a profile hook that notes how each call of the module ends, and tells how work()
# ended: "FINISHED" when it returned, and also when a KeyboardInterrupt came only after the
# module's call had returned (the interpreter's handler raised it, for a Ctrl-C the call passed
# on: the call did not stop), or "KEYBOARD_INTERRUPT" when the module's call raised it. With it,
# the moment the module's last call in work() ended (the moment work() ended, where it saw none
# end) and the processor seconds of the process from work()'s start to then: what work() does
# with a result after the module's call, a call that raised skips, is left out; and the process's
# processor seconds at that end as process_seconds() has them. whole_calls(call, prepare) makes
# the two whole calls a stop is held against.
MODULE_CALL_WATCH = r"""
import os as _os
import sys as _sys
import time as _time


def process_seconds(pid="self"):
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / _os.sysconf("SC_CLK_TCK")


def _of_the_module(function):
    return "korvanta" in (getattr(function, "__module__", None), type(getattr(function, "__self__", None)).__module__)


def watched(work):
    ends = []

    def hook(frame, event, arg):
        if event in ("c_return", "c_exception") and _of_the_module(arg):
            ends.append((event, _time.monotonic(), _time.process_time(), process_seconds()))

    def returned_first(interrupt):
        # The handler runs at the hook's first step as well: its frame tells at which event.
        tb = interrupt.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        at = tb.tb_frame.f_locals if tb.tb_frame.f_code is hook.__code__ else {}
        if at.get("event") == "c_return" and _of_the_module(at.get("arg")):
            ends.append(("c_return", _time.monotonic(), _time.process_time(), process_seconds()))
        return ends[-1:] != [] and ends[-1][0] == "c_return"

    cpu = _time.process_time()
    _sys.setprofile(hook)
    try:
        work()
        how = "FINISHED"
    except KeyboardInterrupt as interrupt:
        how = "FINISHED" if returned_first(interrupt) else "KEYBOARD_INTERRUPT"
    finally:
        _sys.setprofile(None)
        ended = ("", _time.monotonic(), _time.process_time(), process_seconds())
    _, ended, used, seconds = (ends or [ended])[-1]
    return how, used - cpu, ended, seconds


def whole_calls(call, prepare):
    # prepare() and call() twice, the call watched; prints "CLEAN {seconds} {processor seconds}",
    # each the better of the two, and returns the seconds.
    wholes = []
    for _ in range(2):
        prepare()
        start = _time.monotonic()
        _, cpu, end, _ = watched(call)
        wholes.append((end - start, cpu))
    print("CLEAN", min(w for w, _ in wholes), min(c for _, c in wholes), flush=True)
    return min(w for w, _ in wholes)
"""


class SignalledCall(NamedTuple):
    """A script's call signalled from outside: the process, what it printed, and the seconds from
    the signal to the call's end line (ended_at_its_line)."""
    proc: object
    stdout: str
    stderr: str
    took: float


def printed_finished(run):
    return "FINISHED" in run.stdout.split()


def decided_signalled_call(run_once, whole, bound, finished_whole=printed_finished):
    """decided_stop for a script whose call prints "FINISHED" as it returns (`finished_whole`
    tells a whole call otherwise), and "KEYBOARD_INTERRUPT" or "RUNTIME_ERROR ..." as it raises:
    `run_once()` makes a run from the state the test set (a SignalledCall), its signal well before
    the call's end; `whole` is the seconds of a call never stopped, `bound` the seconds the stop
    may take. A call that finished within a fifth of `whole` after the signal may have had no look
    left."""
    def stopped(run):
        return (run.proc.returncode < 0
                or any(word in run.stdout.split() for word in ("KEYBOARD_INTERRUPT", "RUNTIME_ERROR")))

    return decided_stop(run_once, finished_whole, stopped, lambda run: run.took < bound,
                        lambda run: finished_whole(run) and run.took < whole * NEAR_THE_END)


def caught_signals(pid):
    """The signals process `pid` has a handler for (its SigCgt mask)."""
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return {s for s in signal.Signals if mask >> (s - 1) & 1}


def wait_inside_a_call(proc, timeout=60):
    """Waits until `proc` is inside a call of the module: from a call's first moment to its last,
    it notes SIGTERM with a handler of its own (where the process leaves SIGTERM to its default
    action otherwise, as default_termination_signals does)."""
    deadline = time.monotonic() + timeout
    while signal.SIGTERM not in caught_signals(proc.pid):
        assert proc.poll() is None, f"the process ended with {proc.returncode} before a call began"
        assert time.monotonic() < deadline, "no call began"
        time.sleep(0.001)


# For a script that signals itself from a thread of its own (with `os`, `signal` and `time`
# imported): wait_inside_a_call() returns once a call of the module is running, as
# wait_inside_a_call(proc) does from outside.
SCRIPTS_WAIT_INSIDE_A_CALL = r"""
def wait_inside_a_call():
    def caught():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    while not caught() >> (signal.SIGTERM - 1) & 1:
        time.sleep(0.001)
"""


def fd_listing_command(folder):
    """A shell line by which a process lists its descriptors into a file of its own in `folder`."""
    return f"ls -l /proc/$$/fd > {shlex.quote(str(folder))}/$$"


def listed_fd_targets(folder):
    """What the descriptors listed in `folder` (fd_listing_command) point at: (processes, targets)."""
    listings = list(folder.iterdir())
    return len(listings), [line.split(" -> ", 1)[1] for p in listings for line in p.read_text().splitlines()
                           if " -> " in line]


@contextlib.contextmanager
def inheritable_descriptors(folder):
    """A file in `folder` and a pipe, opened by the caller and made inheritable
    (as a subprocess with close_fds=False would pass them on); yields what a
    listing (listed_fd_targets) shows of them."""
    file_fd = os.open(folder / "callers_file", os.O_RDWR | os.O_CREAT, 0o600)
    read_end, write_end = os.pipe()
    fds = (file_fd, read_end, write_end)
    try:
        for fd in fds:
            os.set_inheritable(fd, True)
        yield {str(folder / "callers_file"), f"pipe:[{os.fstat(read_end).st_ino}]"}
    finally:
        for fd in fds:
            os.close(fd)

"""Ctrl-C during a run: SIGINT to a Python process running each runner.

KeyboardInterrupt is raised within a few seconds, no child is left running,
no child script is left behind, the backup holds exactly the results
collected before the interrupt, and a rerun computes only the missing tasks.
"""

import glob
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

import korvanta
from process_checks import default_termination_signals, ended_at_its_line, gone, killed_at_the_end

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402

TOTAL = 24
KINDS = ["queue", "date_only", "simple"]

# The task functions live in a module of their own, so that the minimal
# runner's children can import them when they unpickle the function; they
# find their marker folder in the environment.
TASKS = r"""
import os
import time


# The task of date KV_SIGNAL_AT sends KV_SIGNUM to the run's process.
def signal_the_caller(date):
    import os
    if os.environ.get("KV_SIGNAL_AT") == str(date):
        os.kill(int(os.environ["KV_CALLER"]), int(os.environ["KV_SIGNUM"]))


def task(date, code):
    import os, time  # the queue runner's children run the function's own source
    open(os.path.join(os.environ["KV_MARKS"], "%s_%s_%d" % (date, code, os.getpid())), "w").close()
    __import__("interrupt_tasks").signal_the_caller(date)
    time.sleep(float(os.environ.get("KV_SLEEP", "0.3")))
    if os.environ.get("KV_RAISE"):
        raise ValueError("no data")
    return [float(date % 1000), float(len(code))]


def date_task(date):
    import os, time
    import pandas as pd
    open(os.path.join(os.environ["KV_MARKS"], "%s_%d" % (date, os.getpid())), "w").close()
    __import__("interrupt_tasks").signal_the_caller(date)
    time.sleep(float(os.environ.get("KV_SLEEP", "0.3")))
    return [pd.Series([float(date % 1000), 1.0], index=["000001", "600000"])]
"""

# Each call runs in its own interpreter.
SCRIPT = r"""
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
sys.path.insert(0, {build!r})
import korvanta
from interrupt_tasks import task, date_task


def run(kind, backup):
    if kind == "queue":
        korvanta.run_pools_queue(task, [[20240101 + i, "000001"] for i in range({total})], 2, backup, 2,
                                 backup_batch_size=1000, return_results=False)
    elif kind == "date_only":
        korvanta.run_pools_queue_date_only(date_task, [20240101 + i for i in range({total})], 2, backup, 1,
                                           backup_batch_size=1000)
    else:
        korvanta.run_pools_simple(task, [[20240101 + i, "000001"] for i in range({total})], 2,
                                  log_path=backup + ".log")


def call(kind, backup):
    try:
        run(kind, backup)
    except KeyboardInterrupt:
        return "KEYBOARD_INTERRUPT"
    except RuntimeError as e:
        return "RUNTIME_ERROR " + str(e)
    return "FINISHED"


# call() on a thread of its own, and how often the main thread's own SIGINT
# handler raised KeyboardInterrupt while it waited for the call. The main
# thread polls rather than joins: a KeyboardInterrupt inside join() can leave
# a thread taken for ended while it still runs.
def call_in_thread(kind, backup):
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call(kind, backup)))
    in_main = 0
    started = False
    while True:
        try:
            if not started:  # the main thread waits in start() while the call holds the interpreter lock
                started = True
                thread.start()
            while not outcome:
                time.sleep(0.005)
            time.sleep(0)  # the main thread's pending handlers run here at the latest
            break
        except KeyboardInterrupt:
            in_main += 1
    thread.join()
    return outcome[0] + " main:%d" % in_main


# KV_SIGNAL_DELAY: SIGINT comes that many seconds after the call began
# looking at the function (its first Python step), from a process of its own.
def signal_from_inside_the_call(delay):
    import inspect, subprocess
    real = inspect.signature

    def signature(*args, **kwargs):
        inspect.signature = real
        subprocess.Popen(["sh", "-c", "sleep %s; kill -INT %d" % (delay, os.getpid())])
        return real(*args, **kwargs)
    inspect.signature = signature


if os.environ.get("KV_SIGNAL_DELAY"):
    signal_from_inside_the_call(os.environ["KV_SIGNAL_DELAY"])
# KV_OWN_HANDLER: a SIGINT handler of the caller's that only counts.
handled = []
if os.environ.get("KV_OWN_HANDLER"):
    signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
# KV_OWN_TERM_HANDLER: a SIGTERM handler of the caller's that says that it ran.
if os.environ.get("KV_OWN_TERM_HANDLER"):
    signal.signal(signal.SIGTERM, lambda signum, frame: print("HANDLER", signum, flush=True))
_caller = call_in_thread if os.environ.get("KV_IN_THREAD") else call


def caller(kind, backup):
    outcome = _caller(kind, backup)
    return outcome + (" handler:%d" % len(handled) if os.environ.get("KV_OWN_HANDLER") else "")
if len(sys.argv) == 3:
    outcome = caller(sys.argv[1], sys.argv[2])
    print(outcome, flush=True)
    sys.exit(3 if outcome.startswith("KEYBOARD_INTERRUPT") else 0)
# One call per date given, each with a backup and a marker folder of its
# own, in which the task of that date sends KV_SIGNUM to this process.
os.environ["KV_CALLER"] = str(os.getpid())
marks = os.environ["KV_MARKS"]
for point in sys.argv[3].split(","):
    os.environ["KV_SIGNAL_AT"] = point
    os.environ["KV_MARKS"] = os.path.join(marks, point)
    os.mkdir(os.environ["KV_MARKS"])
    print(caller(sys.argv[1], sys.argv[2] + "." + point), point, flush=True)
"""


# The lines the script prints as the call returns or raises.
ENDS = ("KEYBOARD_INTERRUPT", "RUNTIME_ERROR", "FINISHED")


def start(tmp_path, kind, points=(), stdout=subprocess.PIPE, **env_changes):
    marks = tmp_path / "marks"
    marks.mkdir(exist_ok=True)
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent), total=TOTAL))
    (tmp_path / "interrupt_tasks.py").write_text(TASKS)
    env = dict(os.environ, KV_MARKS=str(marks), PYTHON_INTERPRETER=sys.executable, PYTHONPATH=str(tmp_path),
               **env_changes)
    backup = str(tmp_path / f"{kind}.bin")
    points_argument = [",".join(map(str, points))] if points else []
    proc = subprocess.Popen([sys.executable, str(script), kind, backup, *points_argument], env=env, cwd=tmp_path,
                            stdout=stdout, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)
    return proc, marks, backup


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def said_no_success(out):
    """A stopped call never says that it completed."""
    return "✅ 任务完成" not in out


def children_of(proc):
    """(pid, script path) of every child interpreter running a worker script."""
    out = []
    for child in psutil.Process(proc.pid).children(recursive=True):
        try:
            scripts = [a for a in child.cmdline() if a.endswith(".py")]
        except psutil.Error:
            continue
        if scripts:
            out.append((child.pid, scripts[-1]))
    return out


def interrupt(tmp_path, kind):
    """Runs `kind` until four tasks have started, then sends SIGINT; the children seen."""
    proc, marks, backup = start(tmp_path, kind)
    try:
        wait_for(lambda: len(os.listdir(marks)) >= 4, 60, "no task started")
        children = children_of(proc)
        assert len(children) == 2
        out, err, took = ended_at_its_line(proc, lambda: proc.send_signal(signal.SIGINT), ENDS, timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    assert proc.returncode == 3
    assert said_no_success(out), out[-2000:]
    assert took < 8, took
    for pid, script in children:
        assert gone(pid), f"child {pid} still runs"
        assert not os.path.exists(script), f"{script} left behind"
    return marks, backup


def started_tasks(marks):
    return sorted(os.listdir(marks))


def rerun(tmp_path, kind):
    """Runs `kind` again to its end; the tasks that ran this time and the stored dates."""
    marks = tmp_path / "marks"
    for m in os.listdir(marks):
        os.remove(marks / m)
    # Nothing interrupts this run: its tasks need not last.
    proc, marks, backup = start(tmp_path, kind, KV_SLEEP="0.01")
    out, err = proc.communicate(timeout=120)
    assert "FINISHED" in out, err[-2000:]
    return len(started_tasks(marks)), sorted({d for d, _, _ in stored(backup)})


def stored(backup):
    table = korvanta.query_backup_fast(backup)
    return list(zip(table["date"].tolist(), table["code"].tolist(), table["factors"].tolist()))


@pytest.mark.slow
def test_queue_runner_interrupted_keeps_what_was_collected_and_resumes(tmp_path):
    _, backup = interrupt(tmp_path, "queue")
    rows = stored(backup)
    # Whole and exact: every stored row is a finished task's own result.
    assert 0 < len(rows) < TOTAL
    assert all(facs == [float(d % 1000), 6.0] and code == "000001" for d, code, facs in rows)
    assert len({d for d, _, _ in rows}) == len(rows)
    # Only the missing tasks run again.
    assert rerun(tmp_path, "queue") == (TOTAL - len(rows), [20240101 + i for i in range(TOTAL)])


@pytest.mark.slow
def test_queue_runner_interrupted_before_any_task_succeeded_stores_nothing(tmp_path, monkeypatch):
    # The rows of the failed tasks wait for a success that never came.
    monkeypatch.setenv("KV_RAISE", "1")
    _, backup = interrupt(tmp_path, "queue")
    assert not Path(backup).exists()
    monkeypatch.delenv("KV_RAISE")
    assert rerun(tmp_path, "queue") == (TOTAL, [20240101 + i for i in range(TOTAL)])


@pytest.mark.slow
def test_date_only_runner_interrupted_keeps_whole_dates_and_resumes(tmp_path):
    _, backup = interrupt(tmp_path, "date_only")
    rows = stored(backup)
    dates = sorted({d for d, _, _ in rows})
    assert 0 < len(dates) < TOTAL
    # A date is stored whole (both codes) or not at all.
    assert sorted((d, c) for d, c, _ in rows) == [(d, c) for d in dates for c in ("000001", "600000")]
    assert all(facs == [float(d % 1000) if c == "000001" else 1.0] for d, c, facs in rows)
    assert rerun(tmp_path, "date_only") == (TOTAL - len(dates), [20240101 + i for i in range(TOTAL)])


@pytest.mark.slow
def test_simple_runner_interrupted_stops_its_children(tmp_path):
    marks, _ = interrupt(tmp_path, "simple")
    # No task is taken after the interrupt.
    count = len(started_tasks(marks))
    time.sleep(0.5)
    assert len(started_tasks(marks)) == count < TOTAL


# ---- a stop while the call looks at the function, before anything starts --------------------


def checked_function(date, code=None):
    return [1.0]


def call_runner(kind, function, folder):
    if kind == "queue":
        return korvanta.run_pools_queue(function, [[20240101, "000001"]], 1, str(folder / "b.bin"), 1)
    if kind == "date_only":
        return korvanta.run_pools_queue_date_only(function, [20240101], 1, str(folder / "b.bin"), 1)
    return korvanta.run_pools_simple(function, [["20240101", "000001"]], 1, log_path=str(folder / "s.log"))


def stop_inside_inspect(monkeypatch, inspect_function, exc, in_an_import):
    """inspect's `inspect_function` raises `exc`, itself or from an import it makes."""
    import builtins
    import inspect

    def fail(*args, **kwargs):
        if in_an_import:
            __import__("module_of_the_stop")
        raise exc
    monkeypatch.setattr(inspect, inspect_function, fail)
    real = builtins.__import__

    def import_failing(name, *args, **kwargs):
        if name == "module_of_the_stop":
            raise exc
        return real(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", import_failing)


# The runners look at the function's signature, and the queue runners at its source
# (run_pools_simple pickles it).
UP_FRONT = [(kind, point) for kind in KINDS for point in ("signature", "getsource")
            if kind != "simple" or point == "signature"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("in_an_import", [False, True], ids=["raised", "raised_by_an_import"])
@pytest.mark.parametrize("kind, point", UP_FRONT)
def test_a_stop_while_the_function_is_checked_is_raised_before_anything_starts(tmp_path, monkeypatch, capfd, kind,
                                                                                point, in_an_import, exc):
    # Were it lost, the run would go on and fail to start this interpreter.
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path / "no_such_python"))
    stop_inside_inspect(monkeypatch, point, exc, in_an_import)
    scripts = set(glob.glob(f"/tmp/*_p{os.getpid()}_*.py"))
    with pytest.raises(exc):
        call_runner(kind, checked_function, tmp_path)
    assert os.listdir(tmp_path) == []
    assert set(glob.glob(f"/tmp/*_p{os.getpid()}_*.py")) <= scripts
    assert capfd.readouterr().out == ""  # the run never began


# ---- SIGTERM and SIGHUP: stop as for Ctrl-C, then end by the signal -------------------------


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["queue", "date_only", "simple"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_termination_signal_stores_what_arrived_and_ends_the_process_by_it(tmp_path, kind, signum):
    proc, marks, backup = start(tmp_path, kind)
    try:
        wait_for(lambda: len(os.listdir(marks)) >= 4, 60, "no task started")
        children = children_of(proc)
        assert len(children) == 2
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signum, (out[-2000:], err[-2000:])
    assert "FINISHED" not in out and "KEYBOARD_INTERRUPT" not in out and said_no_success(out)
    for pid, script in children:
        assert gone(pid), f"child {pid} still runs"
        assert not os.path.exists(script), f"{script} left behind"
    if kind == "simple":
        return
    rows = stored(backup)
    assert 0 < len(rows) < 2 * TOTAL
    # Each stored row is a finished task's own result.
    if kind == "queue":
        assert all(facs == [float(d % 1000), 6.0] for d, _, facs in rows)
    else:
        assert all(facs == [float(d % 1000) if c == "000001" else 1.0] for d, c, facs in rows)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_sigterm_with_a_handler_of_the_callers_own_stops_the_run_then_runs_it(tmp_path, kind):
    proc, marks, backup = start(tmp_path, kind, KV_OWN_TERM_HANDLER="1")
    try:
        wait_for(lambda: len(os.listdir(marks)) >= 4, 60, "no task started")
        children = children_of(proc)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The call stops as for SIGTERM, then the handler runs and the call raises,
    # saying what it kept.
    kept = ("the runner keeps no results; its log holds what the children reported" if kind == "simple"
            else "the results that arrived before it are stored")
    assert proc.returncode == 0, (out[-2000:], err[-2000:])
    assert out.splitlines()[-2:] == [f"HANDLER {int(signal.SIGTERM)}",
                                     f"RUNTIME_ERROR the run was stopped by signal 15; {kept}"], (out[-2000:], err[-2000:])
    for pid, script in children:
        assert gone(pid), f"child {pid} still runs"
        assert not os.path.exists(script), f"{script} left behind"
    if kind != "simple":
        assert 0 < len(stored(backup)) < 2 * TOTAL


# ---- a signal at the start, in the middle and at the end of a run ----------------------------

# The task whose date is given signals the run: its first, one in the middle, its last.
POINTS = {"first": 20240101, "middle": 20240101 + TOTAL // 2, "last": 20240101 + TOTAL - 1}


def outcomes(out):
    """What the script said of each call, without the runs' own lines."""
    return [line for line in out.splitlines() if line.startswith(("KEYBOARD_INTERRUPT", "FINISHED"))]


def check_run_ended_cleanly(kind, marks, backup, signalled_at):
    """Every child the run started has ended, and what it stored is whole and
    exact. It holds every task whose answer had surely arrived: a child gets
    its next task before its last answer is passed on, so those of the
    signalling task's child before it, but the last one."""
    names = os.listdir(marks)
    assert names, "no task started"
    assert all(gone(int(name.rsplit("_", 1)[1])) for name in names), "a child still runs"
    if kind == "simple":
        return
    ran = [(int(name.split("_")[0]), int(name.rsplit("_", 1)[1])) for name in names]
    started = {date for date, _ in ran}
    signaller = {pid for date, pid in ran if date == signalled_at}
    arrived = sorted(date for date, pid in ran if pid in signaller and date < signalled_at)[:-1]
    rows = stored(backup) if Path(backup).exists() else []
    assert set(arrived) <= {d for d, _, _ in rows} <= started
    if kind == "queue":
        assert all(facs == [float(d % 1000), 6.0] and code == "000001" for d, code, facs in rows)
        assert len({d for d, _, _ in rows}) == len(rows)
    else:
        dates = sorted({d for d, _, _ in rows})
        assert sorted((d, c) for d, c, _ in rows) == [(d, c) for d in dates for c in ("000001", "600000")]


@pytest.mark.slow
@pytest.mark.parametrize("caller", ["main", "thread"])
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_at_the_start_middle_or_end_of_a_run_raises_keyboard_interrupt(tmp_path, monkeypatch, kind, caller):
    # One interpreter makes the three calls, each signalled by one of its own tasks.
    # A call on a thread sees the SIGINT itself (the main thread cannot run its
    # handler while the call holds the interpreter lock); the main thread's
    # handler still runs, once, after the call.
    monkeypatch.setenv("KV_SLEEP", "0.01")
    monkeypatch.setenv("KV_SIGNUM", str(int(signal.SIGINT)))
    if caller == "thread":
        monkeypatch.setenv("KV_IN_THREAD", "1")
    in_main = " main:1" if caller == "thread" else ""
    proc, marks, backup = start(tmp_path, kind, POINTS.values())
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=120)
    assert outcomes(out) == [f"KEYBOARD_INTERRUPT{in_main} {date}" for date in POINTS.values()], \
        (out[-2000:], err[-2000:])
    assert said_no_success(out), out[-2000:]
    for date in POINTS.values():
        check_run_ended_cleanly(kind, marks / str(date), f"{backup}.{date}", date)
    assert scripts_of(proc.pid) == []


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("point", ["first", "last"])
def test_sigterm_at_the_start_or_end_of_a_run_ends_the_process_by_it(tmp_path, monkeypatch, kind, point):
    monkeypatch.setenv("KV_SLEEP", "0.01")
    monkeypatch.setenv("KV_SIGNUM", str(int(signal.SIGTERM)))
    date = POINTS[point]
    proc, marks, backup = start(tmp_path, kind, [date])
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == -signal.SIGTERM and outcomes(out) == [] and said_no_success(out), \
        (out[-2000:], err[-2000:])
    check_run_ended_cleanly(kind, marks / str(date), f"{backup}.{date}", date)
    assert scripts_of(proc.pid) == []


# ---- Ctrl-C in a call's first moments, on a thread ----------------------------------------------


def stored_tasks_file(path, count, width):
    """A backup holding `count` results of other dates than the tasks', written without a run."""
    records = [(19000101 + i, "000001", 0, [1.0, 2.0][:width]) for i in range(count)]
    bf.write_v4(path, [records[i:i + 50_000] for i in range(0, count, 50_000)], width)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("delay", ["0", "0.01", "0.05"])
def test_ctrl_c_in_the_first_moments_of_a_call_on_a_thread_stops_it(tmp_path, monkeypatch, kind, delay):
    # The signal lands while the call still sets itself up (or starts its
    # children): it is the call's all the same, which stops at once instead of
    # running every task; the main thread's handler runs after the call.
    monkeypatch.setenv("KV_IN_THREAD", "1")
    monkeypatch.setenv("KV_SIGNAL_DELAY", delay)
    proc, marks, backup = start(tmp_path, kind)
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=60)
    assert outcomes(out) == ["KEYBOARD_INTERRUPT main:1"], (out[-2000:], err[-2000:])
    assert len(started_tasks(marks)) < TOTAL // 2
    assert all(gone(int(name.rsplit("_", 1)[1])) for name in started_tasks(marks)), "a child still runs"
    assert scripts_of(proc.pid) == []


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["queue", "date_only"])
def test_ctrl_c_during_the_resume_read_of_a_large_backup_runs_no_task(tmp_path, monkeypatch, kind):
    # The stored keys of 200,000 results are read before anything starts;
    # a Ctrl-C meanwhile stops the call there, and its tasks stay unrun.
    monkeypatch.setenv("KV_IN_THREAD", "1")
    monkeypatch.setenv("KV_SIGNAL_DELAY", "0")
    stored_tasks_file(tmp_path / f"{kind}.bin", 200_000, 2 if kind == "queue" else 1)
    before = Path(tmp_path / f"{kind}.bin").read_bytes()
    proc, marks, backup = start(tmp_path, kind)
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=60)
    assert outcomes(out) == ["KEYBOARD_INTERRUPT main:1"], (out[-2000:], err[-2000:])
    assert started_tasks(marks) == []
    assert "📋" not in out  # stopped before it counted what to run
    assert "启动" not in out  # no worker was started
    assert Path(backup).read_bytes() == before


@pytest.mark.slow
@pytest.mark.parametrize("caller", ["main", "thread"])
def test_a_handler_of_the_callers_own_takes_ctrl_c_on_either_thread(tmp_path, monkeypatch, caller):
    # signal.signal(SIGINT, f) with an f that does not raise: Ctrl-C is f's,
    # on the main thread as on any other. The run goes on to its end, and f
    # runs once for the signal (during the call on the main thread, after it
    # on another).
    monkeypatch.setenv("KV_SLEEP", "0.01")
    monkeypatch.setenv("KV_SIGNUM", str(int(signal.SIGINT)))
    monkeypatch.setenv("KV_OWN_HANDLER", "1")
    if caller == "thread":
        monkeypatch.setenv("KV_IN_THREAD", "1")
    date = POINTS["middle"]
    proc, marks, backup = start(tmp_path, "queue", [date])
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=120)
    in_main = " main:0" if caller == "thread" else ""
    assert outcomes(out) == [f"FINISHED{in_main} handler:1 {date}"], (out[-2000:], err[-2000:])
    assert sorted(d for d, _, _ in stored(f"{backup}.{date}")) == [20240101 + i for i in range(TOTAL)]


# ---- Ctrl-C after the run's last look at it -----------------------------------------------------


def fill_pipe(write_end):
    """Fills the pipe of `write_end` to the last byte through a non-blocking
    opening of its own (the caller's opening stays blocking): its next
    write waits until the pipe is read."""
    filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        for size in (4096, 1):
            try:
                while True:
                    os.write(filler, b"\0" * size)
            except BlockingIOError:
                pass
    finally:
        os.close(filler)


def signal_delivered(pid, signum):
    """Whether no `signum` waits for process `pid` (its handler has taken it)."""
    with open(f"/proc/{pid}/status") as status:
        pending = next(int(line.split()[1], 16) for line in status if line.startswith("ShdPnd:"))
    return not pending & (1 << (signum - 1))


@pytest.mark.slow
def test_ctrl_c_after_the_runs_last_look_is_raised_from_the_call(tmp_path, monkeypatch):
    # The SIGINT lands once the run has stopped looking for it (the end of its
    # wait is announced, the collector's final write follows); the call, made
    # on a thread, raises KeyboardInterrupt instead of returning as if none
    # came. The run is held there by its output: the test fills the pipe of
    # its standard output, signals, and reads on once the signal is taken.
    monkeypatch.setenv("KV_SLEEP", "0.01")
    monkeypatch.setenv("KV_IN_THREAD", "1")
    read_end, write_end = os.pipe()
    proc, marks, backup = start(tmp_path, "queue", stdout=write_end)
    with killed_at_the_end(proc), os.fdopen(read_end, "rb") as out:
        seen = b""
        for line in out:
            seen += line
            if "⏳ 等待结果收集器完成".encode() in line:
                break
        fill_pipe(write_end)
        os.close(write_end)  # the run's own opening is left: the read below ends with it
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: signal_delivered(proc.pid, signal.SIGINT), 30, "the SIGINT was not taken")
        time.sleep(0.05)
        seen += out.read()
        err = proc.communicate(timeout=60)[1]
    lines = seen.replace(b"\0", b"").decode().splitlines()
    assert lines[-1] == "KEYBOARD_INTERRUPT main:1", (lines[-20:], err[-2000:])
    assert sorted(d for d, _, _ in stored(backup)) == [20240101 + i for i in range(TOTAL)]


# ---- a run killed with SIGKILL: its scripts go with the next run -------------------------------


def scripts_of(pid):
    """The child scripts in /tmp of the run in process `pid`."""
    kinds = ("persistent_worker_", "date_only_worker_", "simple_worker_")
    return [os.path.join("/tmp", name) for name in os.listdir("/tmp")
            if name.startswith(kinds) and f"_p{pid}_" in name and name.endswith(".py")]


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["queue", "date_only"])
def test_scripts_of_a_killed_run_are_removed_by_the_next_run(tmp_path, kind, monkeypatch):
    monkeypatch.setenv("KV_SLEEP", "60")  # no child answers before the kill: their scripts stand
    proc, marks, backup = start(tmp_path, kind)
    children = []
    try:
        wait_for(lambda: len(os.listdir(marks)) >= 2, 60, "no task started")
        children = children_of(proc)
        left = scripts_of(proc.pid)
        assert len(left) == 2 and sorted(left) == sorted(s for _, s in children)
        proc.kill()
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid, _ in children_of_gone(children):
            os.kill(pid, signal.SIGKILL)
    assert all(os.path.exists(s) for s in left)
    # Any later run of any runner removes them.
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    korvanta.run_pools_simple(max, [], 1, log_path=str(tmp_path / "later.log"))
    assert [s for s in left if os.path.exists(s)] == []


def children_of_gone(children):
    """The children (orphaned by the kill) that still run."""
    return [(pid, s) for pid, s in children if not gone(pid)]


# ---- a fork made on the thread of a running call ------------------------------------------------

FORK_IN_CALL = r"""
import os, sys, time
sys.path.insert(0, {build!r})
import korvanta

parent = os.getpid()
forked = []


class ForkingCode:
    # Converted on the call's thread, in the middle of the call: the copy
    # lets the call end by an exception, then exits as any process.
    def __str__(self):
        if os.getpid() == parent:
            pid = os.fork()
            if pid == 0:
                raise LookupError("the copy's own")
            forked.append(pid)
        return "000001"


try:
    korvanta.run_pools_simple(os.path.join, [[20240101, ForkingCode()]], 1, log_path=sys.argv[1])
except LookupError:
    sys.exit(7)
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(forked[0], os.WNOHANG)
    if done:
        print("COPY", os.waitstatus_to_exitcode(status), flush=True)
        break
    if time.monotonic() > deadline:
        os.kill(forked[0], 9)
        print("COPY hung", flush=True)
        break
    time.sleep(0.01)
"""


def test_a_fork_made_inside_a_call_ends_at_once_with_its_status_and_the_call_goes_on(tmp_path):
    # The copy of the call ends in the child: the child's exit waits for no
    # call of its own. The parent's call runs its task as if nothing happened.
    script = tmp_path / "fork_in_call.py"
    script.write_text(FORK_IN_CALL.format(build=str(Path(korvanta.__file__).parent)))
    env = dict(os.environ, PYTHON_INTERPRETER=sys.executable)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "s.log")], capture_output=True, text=True,
                          timeout=60, env=env, preexec_fn=default_termination_signals)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines()[-1] == "COPY 7", (done.stdout[-2000:], done.stderr[-2000:])

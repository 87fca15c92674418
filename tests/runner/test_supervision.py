"""The runners under interpreter wrappers, native code, slow starts and long
tasks: a stop reaches a child's whole process group, a read ends with its
child, a task is stopped at its own time-out, nothing is sent before a child
is ready, and no process is left behind.

The interpreter is a shell wrapper that writes its own pid, and the pid of
anything it starts in the background, to a file; every case checks that
they are all gone once the call has returned."""

import contextlib
import math
import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

import numpy as np
import psutil
import pytest

import korvanta
from process_checks import Output, default_termination_signals, ended_after, ended_at_its_line, gone, killed_at_the_end

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)
SPECIAL = 20240103  # the task (date) that behaves as SV_BEHAVIOUR says
DATES = [20240101 + i for i in range(4)]

# What a task does, in a module the children import (PYTHONPATH): each run
# leaves a file "{date}_{run}_{pid}" holding its start and end time.
BEHAVIOUR = r'''
import os
import signal
import subprocess
import time


def behave(date):
    marks = os.environ["SV_MARKS"]
    kind = os.environ.get("SV_BEHAVIOUR", "")
    special = date == int(os.environ.get("SV_DATE", "0"))
    run = len([f for f in os.listdir(marks) if f.startswith(f"{date}_")])
    started = time.time()
    mark = os.path.join(marks, f"{date}_{run}_{os.getpid()}")
    open(mark, "w").close()
    if special and kind == "kill":
        os._exit(3)
    if special and run == 0 and kind == "die_beside_helper":  # the interpreter dies, its helper lives on
        helper = subprocess.Popen(["sleep", "300"])
        with open(os.environ["SV_PIDS"], "a") as f:
            f.write(f"{helper.pid}\n")
        os._exit(3)
    if kind == "term_helper":  # every task outlasts a polite stop, beside a helper that notes it
        signal.signal(signal.SIGTERM, signal.SIG_DFL)  # the helper's own, not an ignored one
        subprocess.Popen(["sh", "-c", TERM_HELPER])
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(300)
    if kind == "native_hold":  # every task holds the GIL in native code until its child is killed
        with open(os.environ["SV_PIDS"], "a") as f:
            f.write(f"{os.getpid()}\n")
        import ctypes
        ctypes.PyDLL("libc.so.6").sleep(300)
    if special and run == 0 and kind == "session_helper_then_hold":  # the task's own session, then stopped
        helper = subprocess.Popen(["sleep", "300"], start_new_session=True)
        with open(os.path.join(marks, "session_helper"), "w") as f:
            f.write(str(helper.pid))
        kind = "native_sleep_once"
    if special and run == 0 and kind == "native_sleep_once":
        import ctypes
        ctypes.PyDLL("libc.so.6").sleep(100)  # holds the GIL: the child's own time-out cannot run
    if special and run == 0 and kind == "sleep_once":
        time.sleep(30)
    if kind == "together":  # waits until every task of the run has begun (30 s at most)
        deadline = time.monotonic() + 30
        while len(os.listdir(marks)) < int(os.environ["SV_TOGETHER"]) and time.monotonic() < deadline:
            time.sleep(0.01)
    if kind == "paced" and date != DATES_OF_RUN[0]:
        time.sleep(1.5)
    if kind == "reads_stdin":  # a subprocess that reads its standard input, as the task's own
        taken = subprocess.run(["head", "-c", "1"], stdout=subprocess.PIPE, timeout=10).stdout
        with open(os.path.join(marks, f"stdin_{date}_{os.getpid()}"), "w") as f:
            f.write(repr(taken))
    with open(mark, "w") as f:
        f.write(f"{started} {time.time()}")
    return float(date % 1000)


DATES_OF_RUN = [20240101 + i for i in range(4)]
# Leaves "term_{pid}" among the marks on a SIGTERM; its pid and its sleep's
# are written once the trap is set.
TERM_HELPER = 'trap "touch \\"$SV_MARKS/term_$$\\"; exit 0" TERM; sleep 300 & echo $$ $! >> "$SV_PIDS"; wait'


def simple_task(date, code):  # the simple runner's children unpickle it from this module
    behave(int(date))


# The callers' tasks, as the tests' own: a caller need not import the tests.
def queue_task(date, code):
    from supervision_tasks import behave
    return [behave(date), 1.0]


def date_task(date):
    import pandas as pd
    from supervision_tasks import behave
    return [pd.Series([behave(date)], index=["000001"]), pd.Series([1.0], index=["000001"])]


def pool_sum(date):
    # A pool of fresh interpreters, which run the child's main script again,
    # or of forked copies of the child, which end by themselves.
    import multiprocessing
    with multiprocessing.get_context(os.environ["SV_START_METHOD"]).Pool(2) as pool:
        total = sum(pool.map(abs, [-1, -2]))
    open(os.path.join(os.environ["SV_MARKS"], f"{date}_pool_{os.getpid()}"), "w").write(str(total))
    return float(total)


def simple_pool_task(date, code):
    pool_sum(int(date))


# The way a task's own fork copy ends, by the day of its date; the task itself
# returns 2.0 once its copy has ended, and writes how the copy ended.
COPY_ENDS = {1: "sys.exit(0)", 2: "sys.exit(3)", 3: "raise", 4: "return", 5: "Ctrl-C"}


def forking(date):
    way = COPY_ENDS.get(date % 100)
    if way is not None:
        fork_once(date, way)
    if date % 100 == 6:
        raise KeyboardInterrupt
    if date % 100 == 7:
        raise SystemExit(0)
    return 2.0


def fork_once(date, way):
    import sys
    ready, told = os.pipe()
    pid = os.fork()
    if pid == 0:
        if way == "sys.exit(0)":
            sys.exit(0)
        if way == "sys.exit(3)":
            sys.exit(3)
        if way == "raise":
            raise ValueError("raised in the copy")
        if way == "Ctrl-C":  # sent by the task once the copy waits in its code
            os.write(told, b"x")
            time.sleep(30)
        return 2.0  # back into the child program's code
    os.close(told)
    if way == "Ctrl-C":
        os.read(ready, 1)
        os.kill(pid, signal.SIGINT)
    os.close(ready)
    deadline = time.monotonic() + 5
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ended = str(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:  # the copy went on as a child
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            ended = "went on"
            break
        time.sleep(0.005)
    with open(os.path.join(os.environ["SV_MARKS"], f"copy_{date}_{os.getpid()}"), "w") as f:
        f.write(ended)


def simple_fork_task(date, code):
    forking(int(date))
'''


def queue_task(date, code):
    from supervision_tasks import behave
    return [behave(date), 1.0]


def date_task(date):
    import pandas as pd
    from supervision_tasks import behave
    return [pd.Series([behave(date)], index=["000001"]), pd.Series([1.0], index=["000001"])]


def run(runner, backup, count=3, n_jobs=1, **options):
    if runner == "queue":
        return korvanta.run_pools_queue(queue_task, [[d, "000001"] for d in DATES[:count]], n_jobs, str(backup), 2,
                                        **options)
    return korvanta.run_pools_queue_date_only(date_task, DATES[:count], n_jobs, str(backup), 2, **options)


def stored(backup):
    if not Path(backup).exists():
        return {}
    return {int(r[0]): float(r[3]) for r in korvanta.query_backup(str(backup))}


def expected(dates):
    return {d: float(d % 1000) for d in dates}


@pytest.fixture
def sv(tmp_path, monkeypatch):
    """The task behaviour (sv.behave(kind)), the wrapper (sv.wrap(body)), the
    task runs (sv.runs(date)) and the processes left behind (sv.left())."""
    marks = tmp_path / "marks"
    marks.mkdir()
    tasks_dir = tmp_path / "tasks"
    tasks_dir.mkdir()
    (tasks_dir / "supervision_tasks.py").write_text(BEHAVIOUR)
    pids = tmp_path / "pids"
    pids.touch()
    monkeypatch.setenv("SV_MARKS", str(marks))
    monkeypatch.setenv("SV_DATE", str(SPECIAL))
    monkeypatch.setenv("PYTHONPATH", str(tasks_dir))
    monkeypatch.setenv("SV_PIDS", str(pids))
    monkeypatch.syspath_prepend(str(tasks_dir))

    class Supervised:
        pids_file = pids

        @staticmethod
        def behave(kind):
            monkeypatch.setenv("SV_BEHAVIOUR", kind)

        @staticmethod
        def wrap(body="", launcher="exec"):
            wrapper = tmp_path / "python_wrapper"
            wrapper.write_text(f'#!/bin/sh\necho $$ >> "{pids}"\n{body}\n{launcher} "{PYTHON}" "$@"\n')
            wrapper.chmod(0o755)
            monkeypatch.setenv("PYTHON_INTERPRETER", str(wrapper))

        @staticmethod
        def runs(date):
            return sorted(marks.glob(f"{date}_*"))

        @staticmethod
        def left():
            # A killed process ends a moment after the signal.
            deadline = time.monotonic() + 5
            while True:
                running = [int(p) for p in pids.read_text().split() if not gone(int(p))]
                if not running or time.monotonic() > deadline:
                    return running
                time.sleep(0.05)

    yield Supervised
    # Whatever a failing test left behind (wrappers, interpreters, helpers).
    for pid in map(int, pids.read_text().split()):
        if not gone(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


HANGS = 'sleep 100000 &\necho $! >> "{pids}"\nwait $!'  # a module load or licence check that never ends
HELPER = 'sleep 40 &\necho $! >> "{pids}"'              # a background helper holding the pipes


RUNNERS = ["queue", "date_only"]


# Where a start hangs: the wrapper before it starts the interpreter, or an
# interpreter that a wrapper moved into a session of its own, hanging in its
# start-up (a sitecustomize) beside a helper it started.
HANGING_STARTS = {
    "wrapper": (HANGS, "exec"),
    "moved interpreter": ("", "exec setsid -w"),
}
# A start-up (a sitecustomize) that starts a helper and then hangs or dies,
# as SV_IN_START says.
IN_START = """
import os, subprocess, time
if os.environ.get("SV_IN_START"):
    helper = subprocess.Popen(["sleep", "300"])
    with open(os.environ["SV_PIDS"], "a") as f:
        f.write(f"{os.getpid()}\\n{helper.pid}\\n")
    if os.environ["SV_IN_START"] == "die":
        os._exit(1)
    time.sleep(300)
"""


@pytest.mark.parametrize("runner", RUNNERS + ["simple"])
@pytest.mark.parametrize("where", list(HANGING_STARTS))
def test_a_start_that_hangs_fails_within_the_start_up_limit_and_leaves_nothing(tmp_path, sv, monkeypatch, runner,
                                                                               where):
    beside, launcher = HANGING_STARTS[where]
    sv.wrap(beside.format(pids=sv.pids_file), launcher=launcher)
    if where == "moved interpreter":
        (tmp_path / "tasks" / "sitecustomize.py").write_text(IN_START)
        monkeypatch.setenv("SV_IN_START", "hang")
    unit = "tasks" if runner != "date_only" else "dates"
    started = time.monotonic()
    if runner == "simple":
        from supervision_tasks import simple_task
        monkeypatch.setenv("SIMPLE_WORKER_TASK_TIMEOUT_SECS", "3")
        with pytest.raises(RuntimeError, match=r"^Failed to start the worker processes .*: the child process did not "
                                               r"become ready within 3s; 3 tasks were not run"):
            korvanta.run_pools_simple(simple_task, [[d, "000001"] for d in DATES[:3]], 2,
                                      log_path=str(tmp_path / "s.log"))
    else:
        with pytest.raises(RuntimeError, match=rf"^Failed to start the worker processes .*: the child process did "
                                               rf"not become ready within three health_check_intervals \(3s\); "
                                               rf"3 {unit} were not run"):
            run(runner, tmp_path / "b.bin", n_jobs=2, health_check_interval=1)
        assert not (tmp_path / "b.bin").exists()
    assert time.monotonic() - started < 15
    assert not sv.runs(DATES[0])
    # Both children's wrappers and what hung in their start.
    assert len(sv.pids_file.read_text().split()) >= 4 and sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS + ["simple"])
@pytest.mark.parametrize("launcher", ["exec", "exec setsid -w"])
def test_an_interpreter_that_dies_in_its_start_beside_a_helper_leaves_nothing(tmp_path, sv, monkeypatch, runner,
                                                                              launcher):
    # Moved into a session of its own or not, the interpreter dies before it
    # names itself and before anything signals it: no group of it was learned.
    sv.wrap(launcher=launcher)
    (tmp_path / "tasks" / "sitecustomize.py").write_text(IN_START)
    monkeypatch.setenv("SV_IN_START", "die")
    if runner == "simple":
        from supervision_tasks import simple_task
        with pytest.raises(RuntimeError, match=r"^Failed to start the worker processes .*: the child process ended "
                                               r"before it was ready \(exit status 1\)"):
            korvanta.run_pools_simple(simple_task, [[DATES[0], "000001"]], 1, log_path=str(tmp_path / "s.log"))
    else:
        with pytest.raises(RuntimeError, match=r"^Failed to start the worker processes .*: the child process ended "
                                               r"5 times in a row without answering, its own process exiting with "
                                               r"status 1 before it was ready"):
            run(runner, tmp_path / "b.bin", count=1)
    assert not sv.runs(DATES[0])
    # Each attempt's wrapper, interpreter and helper.
    assert len(sv.pids_file.read_text().split()) >= 3 and sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS)
def test_a_death_beside_a_background_helper_is_a_death(tmp_path, capfd, sv, runner):
    sv.wrap(HELPER.format(pids=sv.pids_file))
    sv.behave("kill")
    backup = tmp_path / "b.bin"
    started = time.monotonic()
    # A start-up limit of 9 s: a date-only child imports pandas, slow on a loaded machine.
    run(runner, backup, count=4, task_timeout=2, health_check_interval=3)
    took = time.monotonic() - started
    err = capfd.readouterr().err
    # Retried on new children, then given up as a task that kills its child.
    assert len(sv.runs(SPECIAL)) == 3
    assert "given up after 3 attempts (its child process ended while running it)" in err
    assert "timed out" not in err
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(SPECIAL))
    assert rows == expected(d for d in DATES if d != SPECIAL)
    # A task sent to the dying child ahead of its turn ran once, elsewhere.
    assert [len(sv.runs(d)) for d in DATES if d != SPECIAL] == [1, 1, 1]
    assert took < 30  # no child's end waited for its 40 s helper
    assert sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS)
def test_a_task_holding_the_gil_is_stopped_at_its_time_out(tmp_path, capfd, sv, runner):
    sv.wrap()
    sv.behave("native_sleep_once")
    backup = tmp_path / "b.bin"
    started = time.monotonic()
    run(runner, backup, task_timeout=1, health_check_interval=20, debug_log=True)
    took = time.monotonic() - started
    captured = capfd.readouterr()
    assert took < 18  # the monitor's next periodic look would come only after 20 s
    rows = stored(backup)
    if runner == "queue":
        assert len(sv.runs(SPECIAL)) == 1 and np.isnan(rows.pop(SPECIAL))
        # The time the task ran, in the end-of-run line and in the stuck-task table.
        assert re.search(r"date=20240103, code=000001: timed out after 1(\.\d)?s\)", captured.err)
        runtime = re.search(rf"│ {SPECIAL} │ 000001   │ +\d+ │ ([\d.]+)s +│ 任务超时", captured.out)
        assert runtime and float(runtime.group(1)) < 3
        assert "   强制终止次数: 1" in captured.out
    else:
        assert len(sv.runs(SPECIAL)) == 2  # put back and run again on a new child
        log = Path(f"{backup}.log").read_text()
        assert re.findall(r"\[STUCK_DETECTED\] 原因: (\w+)", log) == ["task_timeout"]
        # Stopped at its own time-out, counted from the task's start (its
        # first mark, never written again), not at the monitor's next look.
        killed = re.search(r"^\[([\d-]+ [\d:.]+)\] \[Worker 0\] WARN  \[FORCE_KILL\]", log, re.M).group(1)
        killed_at = datetime.strptime(killed, "%Y-%m-%d %H:%M:%S.%f").timestamp()
        ran = killed_at - sv.runs(SPECIAL)[0].stat().st_mtime
        assert 1 <= ran + 0.01 and ran < 3, ran
    assert rows == expected(d for d in DATES[:3] if runner == "date_only" or d != SPECIAL)
    assert sv.left() == []


@pytest.mark.parametrize("launcher", ["exec", "exec setsid -w"])
def test_a_tasks_own_session_outlives_its_child_stopped_for_a_time_out(tmp_path, sv, launcher):
    # The interpreter named itself before the task ran: only the groups of
    # its start-up are the run's, wherever the wrapper put it.
    sv.wrap(launcher=launcher)
    sv.behave("session_helper_then_hold")
    backup = tmp_path / "b.bin"
    run("queue", backup, task_timeout=1, health_check_interval=20)
    helper = int((tmp_path / "marks" / "session_helper").read_text())
    try:
        assert not gone(helper)
        assert os.getsid(helper) == helper
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(helper, signal.SIGKILL)
    rows = stored(backup)
    assert np.isnan(rows.pop(SPECIAL)) and rows == expected(d for d in DATES[:3] if d != SPECIAL)
    assert sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS)
def test_a_slow_start_beside_a_time_out_keeps_its_replacement_child(tmp_path, capfd, sv, runner):
    # The replacement of the child stopped for the time-out starts for longer
    # than the monitor's next look: it is judged by the start-up rule alone,
    # never by the task that went with the child before it. The monitor
    # stops that child (the queue child cannot answer its own time-out
    # while the task holds the interpreter), and the replacement has a task
    # left to run: the queue answers the stopped task, the date-only runner
    # puts it back.
    # Only the replacement starts slowly: longer than the monitor's interval
    # (a date-only child's pandas import adds a second to its wait).
    sv.wrap(f'[ "$(wc -l < "{sv.pids_file}")" -gt 1 ] && sleep {2.2 if runner == "queue" else 1.5}')
    sv.behave("native_sleep_once" if runner == "queue" else "sleep_once")
    backup = tmp_path / "b.bin"
    count = 4 if runner == "queue" else 3
    run(runner, backup, count=count, task_timeout=1, health_check_interval=2, debug_log=True)
    captured = capfd.readouterr()
    assert "Failed to start" not in captured.err
    log = Path(f"{backup}.log").read_text()
    assert "heartbeat_timeout" not in log
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(SPECIAL))
        assert "   总卡死检测次数: 1" in captured.out and "   任务超时导致: 1" in captured.out
    else:
        assert re.findall(r"\[STUCK_DETECTED\] 原因: (\w+)", log) == ["task_timeout"]
    assert rows == expected(d for d in DATES[:count] if runner == "date_only" or d != SPECIAL)
    assert sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS)
def test_a_task_sent_ahead_is_timed_from_when_its_child_begins_it(tmp_path, capfd, sv, runner):
    # A short task, then two of 1.5 s on one child, the third sent while the
    # second runs: 3 s after it was sent, within its 2 s from its begin.
    sv.wrap()
    sv.behave("paced")
    backup = tmp_path / "b.bin"
    run(runner, backup, count=3, task_timeout=2, debug_log=True)
    captured = capfd.readouterr()
    assert "timed out" not in captured.err and "STUCK_DETECTED" not in Path(f"{backup}.log").read_text()
    assert [len(sv.runs(d)) for d in DATES[:3]] == [1, 1, 1]
    assert stored(backup) == expected(DATES[:3])


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("start_up", ["wrapper", "sitecustomize"])
def test_a_child_whose_start_up_writes_to_standard_output_is_refused_before_any_task(tmp_path, sv, runner,
                                                                                      start_up):
    if start_up == "wrapper":
        sv.wrap('echo "activating research env"')
        written = r'"activating research env\\n"'
    else:
        site = tmp_path / "site"
        site.mkdir()
        (site / "sitecustomize.py").write_text('print("site ready")\n')
        sv.wrap(f'export PYTHONPATH="{site}:$PYTHONPATH"')
        written = r'"site ready\\n"'
    with pytest.raises(RuntimeError, match=rf"^Failed to start .*: the child process wrote {written} to its standard "
                                           rf"output before it was ready: the interpreter's start-up"):
        run(runner, tmp_path / "b.bin", count=2, n_jobs=2, health_check_interval=1)
    # No task was sent to a child that was not ready, so none ran.
    assert not sv.runs(DATES[0]) and not sv.runs(DATES[1])
    assert sv.left() == []


FORKED_OFF = (r"PYTHON_INTERPRETER wrapper that forks the interpreter off \(util-linux setsid without -w, a "
              r"daemonising launcher\) leaves a process that cannot be supervised; exec the interpreter itself, for "
              r'instance `exec setsid -w python "\$@"`')


@pytest.mark.parametrize("runner", RUNNERS + ["simple"])
def test_a_wrapper_that_forks_the_interpreter_off_is_named(tmp_path, sv, monkeypatch, runner):
    # A child leads its own process group, so util-linux setsid forks: its
    # first process exits at once, and the interpreter runs on apart.
    wrapper = tmp_path / "python_wrapper"
    wrapper.write_text(f'#!/bin/sh\nexec setsid "{PYTHON}" "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(wrapper))
    with pytest.raises(RuntimeError) as raised:
        if runner == "simple":
            from supervision_tasks import simple_task
            korvanta.run_pools_simple(simple_task, [[d, "000001"] for d in DATES[:2]], 1,
                                      log_path=str(tmp_path / "s.log"))
        else:
            run(runner, tmp_path / "b.bin", count=2, health_check_interval=30)
    message = str(raised.value)
    # (The monitor may have seen the end first, which the text then adds.)
    if runner == "simple":
        assert re.search(r": the child process ended before it was ready \(exit status 0\): a " + FORKED_OFF +
                         "; 2 tasks were not run", message), message
    else:
        assert re.search(r"the child process ended 5 times in a row without answering, its own process exiting "
                         r"with status 0 before it was ready( \(killed by the monitor: process_death\))?: a " +
                         FORKED_OFF, message), message
    assert not sv.runs(DATES[0])


@pytest.mark.parametrize("runner", RUNNERS + ["simple"])
@pytest.mark.parametrize("launcher", ["exec", "exec setsid -w"])
def test_a_helper_of_an_interpreter_that_dies_in_a_task_ends_with_it(tmp_path, sv, runner, launcher):
    # The task's helper stays in its interpreter's group; with setsid that
    # group is no longer the child's, and the helper is handed to init.
    sv.wrap(launcher=launcher)
    sv.behave("die_beside_helper")
    if runner == "simple":
        from supervision_tasks import simple_task
        with pytest.raises(RuntimeError, match="1 of 1 tasks were not run"):
            korvanta.run_pools_simple(simple_task, [[SPECIAL, "000001"]], 1, log_path=str(tmp_path / "s.log"))
    else:
        backup = tmp_path / "b.bin"
        run(runner, backup, count=3)
        assert stored(backup) == expected(DATES[:3])  # run again on a new child, which it leaves alone
    assert len(sv.pids_file.read_text().split()) >= 2  # the first child's wrapper and the helper
    assert sv.left() == []


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("n_jobs", [2, 3])
def test_as_many_long_tasks_as_workers_run_at_once(tmp_path, sv, monkeypatch, runner, n_jobs):
    # Each task lasts until every task has begun: tasks that do not all run
    # at once (one after another, or two on one child) leave spans apart.
    sv.wrap()
    sv.behave("together")
    monkeypatch.setenv("SV_TOGETHER", str(n_jobs))
    backup = tmp_path / "b.bin"
    run(runner, backup, count=n_jobs, n_jobs=n_jobs)
    spans = [tuple(map(float, sv.runs(d)[0].read_text().split())) for d in DATES[:n_jobs]]
    pids = {sv.runs(d)[0].name.rsplit("_", 1)[1] for d in DATES[:n_jobs]}
    assert len(pids) == n_jobs
    assert max(s for s, _ in spans) < min(e for _, e in spans), spans  # every task ran beside every other
    assert stored(backup) == expected(DATES[:n_jobs])
    assert sv.left() == []


def test_the_simple_runner_ends_with_its_children_beside_a_background_helper(tmp_path, sv):
    sv.wrap(HELPER.format(pids=sv.pids_file))
    started = time.monotonic()
    from supervision_tasks import simple_task
    korvanta.run_pools_simple(simple_task, [[d, "000001"] for d in DATES], 2, log_path=str(tmp_path / "s.log"))
    assert time.monotonic() - started < 30  # not held until the helpers end
    assert all(sv.runs(d) for d in DATES)
    assert sv.left() == []


# ---- Ctrl-C while every child hangs in its start ----------------------------------------------

SCRIPT = r"""
import os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
sys.path.insert(0, {build!r})


class CtrlCInImport:
    # Ctrl-C while NumPy, loaded by the run for its results, imports the
    # module SV_CTRL_C_IN_IMPORT names, once both children hang in their start.
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["SV_CTRL_C_IN_IMPORT"] and "numpy" in sys.modules:
            sys.meta_path.remove(self)
            deadline = time.monotonic() + 30
            while len(open(os.environ["SV_PIDS"]).read().split()) < 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            print("CTRL_C_IN_IMPORT", time.monotonic(), flush=True)
            os.kill(os.getpid(), signal.SIGINT)
        return None


if "SV_CTRL_C_IN_IMPORT" in os.environ:
    sys.meta_path.insert(0, CtrlCInImport())
import korvanta
from supervision_tasks import queue_task, date_task, simple_task  # PYTHONPATH
kind, backup = sys.argv[1], sys.argv[2]
try:
    if kind == "queue":
        korvanta.run_pools_queue(queue_task, [[20240101, "000001"], [20240102, "000001"]], 2, backup, 2)
    elif kind == "date_only":
        korvanta.run_pools_queue_date_only(date_task, [20240101, 20240102], 2, backup, 2)
    else:
        korvanta.run_pools_simple(simple_task, [[20240101, "000001"], [20240102, "000001"]], 2,
                                  log_path=backup + ".log")
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
print("FINISHED", flush=True)
"""
ENDS = ("KEYBOARD_INTERRUPT", "FINISHED")  # the script's lines as the call returns or raises


def start_caller(tmp_path, runner, **popen):
    """A process running SCRIPT with `runner` over two tasks on two workers."""
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent)))
    return subprocess.Popen([sys.executable, str(script), runner, str(tmp_path / "b.bin")], cwd=tmp_path,
                            preexec_fn=default_termination_signals, **popen)


def wait_for_pids(sv, count, what):
    deadline = time.monotonic() + 30
    while len(sv.pids_file.read_text().split()) < count:
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_ctrl_c_during_a_hung_start_ends_the_run_within_seconds(tmp_path, sv, runner):
    sv.wrap(HANGS.format(pids=sv.pids_file))
    proc = start_caller(tmp_path, runner, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_pids(sv, 4, "the children did not start")  # both wrappers and their hanging commands
        out, err, took = ended_at_its_line(proc, lambda: proc.send_signal(signal.SIGINT), ENDS, timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    assert took < 10, took
    assert sv.left() == []


def test_ctrl_c_while_the_queue_run_loads_numpy_ends_the_run_within_seconds(tmp_path, sv, monkeypatch):
    # NumPy imports datetime from C, which turns a KeyboardInterrupt raised
    # there into ImportError: the run must not take it for a missing NumPy.
    sv.wrap(HANGS.format(pids=sv.pids_file))
    monkeypatch.setenv("SV_CTRL_C_IN_IMPORT", "datetime")
    proc = start_caller(tmp_path, "queue", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with killed_at_the_end(proc):
        output = Output(proc, timeout=30)
        lines = []
        while (line := output.line())[1]:
            lines.append(line)
        proc.wait(timeout=30)
        err = output.err()
    out = "".join(text for _, text in lines)
    sent = re.search(r"^CTRL_C_IN_IMPORT (\S+)$", out, re.M)
    assert sent, (out[-2000:], err[-2000:])
    ended = [at for at, text in lines if text.startswith(ENDS)]  # the call's end line
    assert ended and "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    assert ended[0] - float(sent.group(1)) < 10
    assert sv.left() == []


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
@pytest.mark.parametrize("launcher", ["exec", "exec setsid -w"])
def test_ctrl_c_stops_a_tasks_helper_politely_wherever_the_wrapper_put_the_interpreter(tmp_path, sv, runner,
                                                                                        launcher):
    # The wrapper and the task outlast the run's SIGTERM (they ignore it), so
    # its final SIGKILL comes only after 2 s: the SIGTERM reaches the helpers in
    # the interpreter's group first, moved or not.
    sv.wrap("trap '' TERM", launcher=launcher)
    sv.behave("term_helper")
    proc = start_caller(tmp_path, runner, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with killed_at_the_end(proc):
        wait_for_pids(sv, 6, "the helpers did not start")  # both wrappers, and each helper with its sleep
        out, err, _ = ended_after(proc, lambda: proc.send_signal(signal.SIGINT), timeout=30)
    assert "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    assert sv.left() == []
    assert len(list((tmp_path / "marks").glob("term_*"))) == 2


# ---- the caller killed --------------------------------------------------------------------------

# What the wrapper runs beside the interpreter, how it starts it, what is
# killed, and how many pids the children and their tasks write.
SIGKILL_CASES = {
    # Each child runs a task holding the GIL in native code, beside its
    # wrapper's background helper: neither ever ends by itself.
    "caller": ('sleep 300 &\necho $! >> "{pids}"', "exec", "caller", 6),
    "caller_group": ('sleep 300 &\necho $! >> "{pids}"', "exec", "caller_group", 6),
    # The wrapper the forking-wrapper error recommends, and a plain setsid
    # the shell waits for: the interpreter leaves its child's process group.
    "exec setsid -w": ("", "exec setsid -w", "caller", 4),
    "setsid": ("", "setsid", "caller", 4),
}


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
@pytest.mark.parametrize("case", list(SIGKILL_CASES))
def test_children_end_with_a_caller_killed_by_sigkill(tmp_path, sv, runner, case):
    beside, launcher, kill, pids = SIGKILL_CASES[case]
    sv.wrap(beside.format(pids=sv.pids_file), launcher=launcher)
    sv.behave("native_hold")
    # A session of its own: the caller's group is its own, apart from the tests'.
    proc = start_caller(tmp_path, runner, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        start_new_session=True)
    try:
        # The two wrappers (the children), their helpers and two tasks under way.
        wait_for_pids(sv, pids, "the tasks did not start")
        if launcher != "exec":  # both interpreters lead sessions of their own
            assert sum(os.getsid(int(p)) == int(p) for p in sv.pids_file.read_text().split()) == 2
        if kill == "caller":
            os.kill(proc.pid, signal.SIGKILL)
        else:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        assert sv.left() == []  # within 5 s
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in map(int, sv.pids_file.read_text().split()):
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


# ---- a task's own fork --------------------------------------------------------------------------

def queue_fork_task(date, code):
    from supervision_tasks import forking
    return [forking(date), 1.0]


def date_fork_task(date):
    import pandas as pd
    from supervision_tasks import forking
    value = forking(date)
    # A NaN label stands for no stock.
    return [pd.Series([value, 7.0], index=["000001", float("nan")]), pd.Series([1.0], index=["000001"])]


def zombie_guardians():
    children = psutil.Process().children()
    return [c.pid for c in children if c.name().startswith("korvanta_guard") and gone(c.pid)]


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_tasks_forked_copy_never_answers_for_its_child(tmp_path, sv, capfd, runner):
    # Days 1-5: the copy ends by sys.exit(0), sys.exit(3), an exception, by
    # returning into the child program, or by a Ctrl-C (it dies by SIGINT,
    # as a plain interpreter does); days 6 and 7: the task itself raises
    # KeyboardInterrupt, SystemExit(0).
    sv.wrap()
    from supervision_tasks import COPY_ENDS
    copies = len(COPY_ENDS)
    dates = [20240101 + i for i in range(copies + 2 if runner != "simple" else copies)]
    backup = tmp_path / "b.bin"
    if runner == "queue":
        korvanta.run_pools_queue(queue_fork_task, [[d, "000001"] for d in dates], 2, str(backup), 2,
                                 debug_log=True)
    elif runner == "date_only":
        korvanta.run_pools_queue_date_only(date_fork_task, dates, 2, str(backup), 2, debug_log=True)
    else:
        from supervision_tasks import simple_fork_task
        korvanta.run_pools_simple(simple_fork_task, [[d, "000001"] for d in dates], 2,
                                  log_path=str(tmp_path / "s.log"))
    marks = sorted((tmp_path / "marks").glob("copy_*"))
    # Each task ran once, and its copy ended with what it raised or returned.
    assert {int(m.name.split("_")[1]): m.read_text() for m in marks} == {
        d: {1: "0", 2: "3", 3: "1", 4: "0", 5: str(-signal.SIGINT)}[d % 100] for d in dates[:copies]}
    assert len(marks) == copies
    if runner != "simple":
        table = korvanta.query_backup_fast(str(backup))
        rows = {(d, c): f[0] for d, c, f in zip(table["date"].tolist(), table["code"].tolist(),
                                                 table["factors"].tolist())}
        assert {k: v for k, v in rows.items() if k[0] in dates[:copies]} == {
            (d, "000001"): 2.0 for d in dates[:copies]}
        failed = {k for k in rows if k[0] in dates[copies:]}
        assert failed == ({(d, "000001") for d in dates[copies:]} if runner == "queue" else set())
        log = (tmp_path / "b.bin.log").read_text()
        # The debug log keeps the type of what the task raised.
        prefix = "Task execution error for {}, 000001: " if runner == "queue" else "Task error for date={}: "
        assert prefix.format(dates[copies]) + "KeyboardInterrupt\n" in log
        assert prefix.format(dates[copies + 1]) + "SystemExit: 0\n" in log
        assert "raised in the copy" not in log
    assert zombie_guardians() == []


# ---- a task's own standard input ----------------------------------------------------------------


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_tasks_subprocess_reading_standard_input_takes_nothing_of_the_requests(tmp_path, sv, runner):
    # One child for every task, whose requests may be sent ahead of the
    # replies: a subprocess that reads its standard input finds it empty.
    sv.wrap()
    sv.behave("reads_stdin")
    backup = tmp_path / "b.bin"
    if runner == "simple":
        from supervision_tasks import simple_task
        korvanta.run_pools_simple(simple_task, [[d, "000001"] for d in DATES], 1, log_path=str(tmp_path / "s.log"))
    else:
        run(runner, backup, count=len(DATES), n_jobs=1)
        assert stored(backup) == expected(DATES)
    assert [len(sv.runs(d)) for d in DATES] == [1] * len(DATES)  # none ran twice
    taken = sorted((tmp_path / "marks").glob("stdin_*"))
    assert [m.read_text() for m in taken] == ["b''"] * len(DATES)


# ---- multiprocessing inside a task -------------------------------------------------------------


def queue_pool_task(date, code):
    from supervision_tasks import pool_sum
    return [pool_sum(date)]


def date_pool_task(date):
    import pandas as pd
    from supervision_tasks import pool_sum
    return [pd.Series([pool_sum(date)], index=["000001"])]


def own_scripts():
    kinds = ("persistent_worker_", "date_only_worker_", "simple_worker_")
    return [name for name in os.listdir("/tmp") if name.startswith(kinds) and f"_p{os.getpid()}_" in name]


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
@pytest.mark.parametrize("method", ["spawn", "forkserver", "fork"])
def test_pools_of_fresh_interpreters_run_in_every_task_of_a_child(tmp_path, sv, monkeypatch, runner, method):
    sv.wrap()
    monkeypatch.setenv("SV_START_METHOD", method)
    # The child's first task and one after its first answer, on the one child.
    dates = DATES[:2]
    backup = tmp_path / "b.bin"
    if runner == "queue":
        korvanta.run_pools_queue(queue_pool_task, [[d, "000001"] for d in dates], 1, str(backup), 1, task_timeout=60)
    elif runner == "date_only":
        korvanta.run_pools_queue_date_only(date_pool_task, dates, 1, str(backup), 1, task_timeout=60)
    else:
        from supervision_tasks import simple_pool_task
        korvanta.run_pools_simple(simple_pool_task, [[d, "000001"] for d in dates], 1,
                                  log_path=str(tmp_path / "s.log"))
    marks = sorted((tmp_path / "marks").glob("*_pool_*"))
    assert [m.read_text() for m in marks] == ["3"] * len(dates)
    assert len({m.name.rsplit("_", 1)[1] for m in marks}) == 1  # every task on the one child
    if runner != "simple":
        assert stored(backup) == {d: 3.0 for d in dates}
    # The child's script lived as long as its child, and went with it.
    assert own_scripts() == []
    assert sv.left() == []

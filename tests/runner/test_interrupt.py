"""Ctrl-C during a run: SIGINT to a Python process running each runner.

KeyboardInterrupt is raised within a few seconds, no child is left running,
no child script is left behind, the backup holds exactly the results
collected before the interrupt, and a rerun computes only the missing tasks.
"""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

import korvanta
from process_checks import default_termination_signals, gone

TOTAL = 24

# The task functions live in a module of their own, so that the minimal
# runner's children can import them when they unpickle the function; they
# find their marker folder in the environment.
TASKS = r"""
import os
import time


def task(date, code):
    import os, time  # the queue runner's children run the function's own source
    open(os.path.join(os.environ["KV_MARKS"], "%s_%s_%d" % (date, code, os.getpid())), "w").close()
    time.sleep(float(os.environ.get("KV_SLEEP", "0.3")))
    if os.environ.get("KV_RAISE"):
        raise ValueError("no data")
    return [float(date % 1000), float(len(code))]


def date_task(date):
    import os, time
    import pandas as pd
    open(os.path.join(os.environ["KV_MARKS"], "%s_%d" % (date, os.getpid())), "w").close()
    time.sleep(float(os.environ.get("KV_SLEEP", "0.3")))
    return [pd.Series([float(date % 1000), 1.0], index=["000001", "600000"])]
"""

# Each call runs in its own interpreter.
SCRIPT = r"""
import os, signal, sys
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


try:
    run(sys.argv[1], sys.argv[2])
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
print("FINISHED", flush=True)
"""


def start(tmp_path, kind):
    marks = tmp_path / "marks"
    marks.mkdir(exist_ok=True)
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent), total=TOTAL))
    (tmp_path / "interrupt_tasks.py").write_text(TASKS)
    env = dict(os.environ, KV_MARKS=str(marks), PYTHON_INTERPRETER=sys.executable, PYTHONPATH=str(tmp_path))
    backup = str(tmp_path / f"{kind}.bin")
    proc = subprocess.Popen([sys.executable, str(script), kind, backup], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)
    return proc, marks, backup


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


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
        proc.send_signal(signal.SIGINT)
        started = time.monotonic()
        out, err = proc.communicate(timeout=20)
        took = time.monotonic() - started
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    assert proc.returncode == 3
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
    proc, marks, backup = start(tmp_path, kind)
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
    assert "FINISHED" not in out and "KEYBOARD_INTERRUPT" not in out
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

"""Both queue runners: children that cannot run, tasks that kill their children,
and the user's function failing (raised, timed out) said at the end of the run."""
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)
KILLER = 20240103  # the task (date) that ends the child running it


# The functions run in the children from their source text alone.

def queue_task(date, code):
    import os
    import time
    behaviour = os.environ.get("TASK_BEHAVIOUR", "")
    failing = date == int(os.environ.get("TASK_FAILING_DATE", "0"))
    if behaviour == "kill" and failing:
        os._exit(9)
    if behaviour == "raise" or (behaviour == "raise_some" and failing):
        raise ValueError(f"no data for {date}")
    if behaviour == "sleep" and failing:
        time.sleep(30)
    return [float(date % 1000), float(int(code))]


def date_task(date):
    import os
    import time
    import pandas as pd
    behaviour = os.environ.get("TASK_BEHAVIOUR", "")
    failing = date == int(os.environ.get("TASK_FAILING_DATE", "0"))
    if behaviour == "kill" and failing:
        os._exit(9)
    if behaviour == "raise" or (behaviour == "raise_some" and failing):
        raise ValueError(f"no data for {date}")
    if behaviour == "sleep" and failing:
        time.sleep(30)
    return [pd.Series([float(date % 1000)], index=["000001"]), pd.Series([2.0], index=["000001"])]


def tasks_of(runner, count):
    dates = [20240101 + i for i in range(count)]
    return [[d, "000001"] for d in dates] if runner == "queue" else dates


def run(runner, backup, count, n_jobs=1, **kwargs):
    if runner == "queue":
        return korvanta.run_pools_queue(queue_task, tasks_of(runner, count), n_jobs, str(backup), 2, **kwargs)
    return korvanta.run_pools_queue_date_only(date_task, tasks_of(runner, count), n_jobs, str(backup), 2, **kwargs)


def stored(backup):
    """{date: values} of the backup; {} when there is none."""
    if not Path(backup).exists():
        return {}
    rows = korvanta.query_backup(str(backup))
    if rows is None:
        return {}
    out = {int(r[0]): [float(v) for v in r[3:]] for r in rows}
    assert len(out) == len(rows), "a task stored twice"
    return out


def expected(runner, date):
    return [float(date % 1000), 1.0] if runner == "queue" else [float(date % 1000), 2.0]


@pytest.fixture
def behaviour(monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)

    def use(kind, failing_date=KILLER):
        monkeypatch.setenv("TASK_BEHAVIOUR", kind)
        monkeypatch.setenv("TASK_FAILING_DATE", str(failing_date))
    return use


@pytest.fixture
def interpreter_without_msgpack(tmp_path, monkeypatch):
    """The real interpreter behind a folder whose msgpack cannot be imported."""
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "msgpack.py").write_text("raise ImportError('msgpack is not installed for this interpreter')\n")
    wrapper = tmp_path / "python_without_msgpack"
    wrapper.write_text(f'#!/bin/sh\nPYTHONPATH="{shadow}" exec "{PYTHON}" "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(wrapper))
    return wrapper


# ---- children that never answer ----------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("count", [1, 2, 3])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_children_that_cannot_run_store_nothing_and_a_working_rerun_stores_every_task(
        tmp_path, monkeypatch, capfd, interpreter_without_msgpack, runner, count, n_jobs):
    backup = tmp_path / "b.bin"
    unit = "tasks" if runner == "queue" else "dates"
    with pytest.raises(RuntimeError, match=rf"Failed to start the worker processes .*msgpack is not installed"
                                           rf".*; {count} {unit} were not run"):
        run(runner, backup, count, n_jobs)
    err = capfd.readouterr().err
    assert "连续3次失败" not in err  # no task was blamed for the interpreter
    assert stored(backup) == {}

    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)
    run(runner, backup, count, n_jobs)
    dates = [20240101 + i for i in range(count)]
    assert stored(backup) == {d: expected(runner, d) for d in dates}
    assert "failed (first:" not in capfd.readouterr().err


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_task_that_kills_every_child_is_given_up_once_the_run_is_proven(tmp_path, capfd, behaviour, runner):
    # The killer runs first, before any child has answered: those ends do
    # not count; once the other tasks have answered, its ends do.
    behaviour("kill", failing_date=20240101)
    backup = tmp_path / "b.bin"
    run(runner, backup, 4, debug_log=True)
    err = capfd.readouterr().err
    rows = stored(backup)
    if runner == "queue":
        assert "❌ 任务(date=20240101, code=000001) 的进程连续3次失败，结果记为NaN" in err
        assert np.isnan(rows.pop(20240101)).all()
    else:
        assert "❌ 日期 20240101 的进程连续3次失败，本次运行跳过该日期" in err
    assert rows == {d: expected(runner, d) for d in range(20240102, 20240105)}
    unit = "tasks" if runner == "queue" else "dates"
    assert f"❌ 1 of 4 {unit} failed (first: date=20240101" in err
    assert "given up after 3 attempts" in err
    log = Path(str(backup) + ".log").read_text()
    assert log.count("TASK_ABANDONED") == 1


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_run_whose_every_task_kills_its_child_before_any_answer_stores_nothing(tmp_path, behaviour, runner):
    behaviour("kill", failing_date=20240101)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match="Failed to start the worker processes.*ended 5 times in a row"):
        run(runner, backup, 1)
    assert stored(backup) == {}


@pytest.mark.slow
def test_a_date_only_run_whose_only_date_hangs_in_every_child_ends_with_the_monitors_reason(tmp_path, behaviour):
    # Killed by the monitor before any child answered: neither a proof that
    # the children can run nor a failure of the date.
    behaviour("sleep", failing_date=20240101)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match=r"ended 5 times in a row without answering "
                                           r"\(killed by the monitor: task_timeout\); 1 dates were not run"):
        run("date_only", backup, 1, task_timeout=1, health_check_interval=1)
    assert stored(backup) == {}


# ---- the user's function failing -----------------------------------------------------------

def failure_line(err, runner):
    unit = "tasks" if runner == "queue" else "dates"
    lines = [line for line in err.splitlines() if re.search(rf"^❌ \d+ of \d+ {unit} failed \(first: ", line)]
    assert len(lines) <= 1, "one line at the end of the run"
    return lines[0] if lines else None


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_function_that_always_raises(tmp_path, capfd, behaviour, runner):
    behaviour("raise")
    backup = tmp_path / "b.bin"
    if runner == "queue":
        result = run(runner, backup, 3)
        assert len(result) == 3 and np.isnan(result[:, 3:].astype(float)).all()  # NaN rows, as before
        line = failure_line(capfd.readouterr().err, runner)
    else:
        with pytest.raises(RuntimeError) as raised:
            run(runner, backup, 3)
        line = failure_line(capfd.readouterr().err, runner)
        assert str(raised.value) == line
        assert stored(backup) == {}  # every date stays pending
    unit = "tasks" if runner == "queue" else "dates"
    first = "date=20240101, code=000001" if runner == "queue" else "date=20240101"
    assert line == (f"❌ 3 of 3 {unit} failed (first: {first}: ValueError: no data for 20240101); "
                    f"debug_log=True keeps every error in {backup}.log")


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_function_that_raises_for_some_tasks(tmp_path, capfd, behaviour, runner):
    behaviour("raise_some")
    backup = tmp_path / "b.bin"
    run(runner, backup, 4, n_jobs=2)
    captured = capfd.readouterr()
    line = failure_line(captured.err, runner)
    assert line is not None and "1 of 4" in line and f"ValueError: no data for {KILLER}" in line
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(KILLER)).all()
    else:
        assert "✅ 任务完成" in captured.out
    assert rows == {d: expected(runner, d) for d in range(20240101, 20240105) if d != KILLER}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_function_that_times_out(tmp_path, capfd, behaviour, runner):
    behaviour("sleep")
    backup = tmp_path / "b.bin"
    run(runner, backup, 3, task_timeout=1, health_check_interval=1)
    line = failure_line(capfd.readouterr().err, runner)
    assert line is not None and "1 of 3" in line and f"date={KILLER}" in line and "timed out after 1s" in line
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(KILLER)).all()
    assert rows == {d: expected(runner, d) for d in range(20240101, 20240104) if d != KILLER}


"""Both queue runners: children that cannot run, tasks that kill their children,
and the user's function failing (raised, timed out, returned no list or the
wrong number of values) said at the end of the run."""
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
    if behaviour == "sleep_all" or (behaviour == "sleep" and failing):
        time.sleep(30)
    values = [float(date % 1000), float(int(code))]
    if behaviour == "tuple":
        return tuple(values)
    if behaviour == "shapes":  # by the date's last digit: no list, too few, too many, as expected
        return [tuple(values), values[:1], values + [9.0], values][date % 10 - 1]
    return values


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
    if behaviour == "sleep_all" or (behaviour == "sleep" and failing):
        time.sleep(30)
    values = [pd.Series([float(date % 1000)], index=["000001"]), pd.Series([2.0], index=["000001"])]
    if behaviour == "tuple":
        return tuple(values)
    if behaviour == "shapes":  # by the date's last digit: no list, too few, too many, as expected
        return [tuple(values), values[:1], values + [pd.Series([9.0], index=["000001"])], values][date % 10 - 1]
    return values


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


def end_lines(err):
    """The end-of-run lines about the tasks, in their order."""
    return [line for line in err.splitlines()
            if re.search(r"^(❌|⚠️) \d+ of \d+ (tasks|dates) (failed|returned) ", line)]


DATES = {count: [20240101 + i for i in range(count)] for count in (1, 2, 4, 50)}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("count", [1, 4, 50])
def test_a_call_in_which_every_task_raises_stores_nothing_and_the_mended_rerun_computes_every_task(
        tmp_path, capfd, behaviour, runner, count):
    # A set-up mistake (data not found) makes every task raise: no NaN row may
    # poison the backup, or the rerun would take every task for done.
    behaviour("raise")
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError) as raised:
        run(runner, backup, count, n_jobs=2)
    err = capfd.readouterr().err
    line = failure_line(err, runner)
    assert str(raised.value) == line
    unit = "tasks" if runner == "queue" else "dates"
    first = "date=20240101, code=000001" if runner == "queue" else "date=20240101"
    if count == 1:
        assert line == (f"❌ 1 of 1 {unit} failed (first: {first}: ValueError: no data for 20240101); "
                        f"debug_log=True keeps every error in {backup}.log")
    assert line.startswith(f"❌ {count} of {count} {unit} failed (first: date=")
    assert stored(backup) == {}

    behaviour("")
    run(runner, backup, count, n_jobs=2)
    assert stored(backup) == {d: expected(runner, d) for d in DATES[count]}
    assert end_lines(capfd.readouterr().err) == []


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_call_in_which_every_task_times_out_stores_nothing(tmp_path, capfd, behaviour, runner):
    behaviour("sleep_all")
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError) as raised:
        run(runner, backup, 2, n_jobs=2, task_timeout=1, health_check_interval=1)
    if runner == "queue":  # the child's own time-out answers for the task
        assert str(raised.value) == failure_line(capfd.readouterr().err, runner)
        assert "timed out after 1s" in str(raised.value)
    else:  # the monitor kills the child before any child has answered
        assert "killed by the monitor: task_timeout" in str(raised.value)
    assert stored(backup) == {}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_call_in_which_every_task_returns_no_list_stores_nothing(tmp_path, capfd, behaviour, runner):
    behaviour("tuple")
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError) as raised:
        run(runner, backup, 2)
    lines = end_lines(capfd.readouterr().err)
    assert str(raised.value) == "\n".join(lines)
    if runner == "queue":
        assert lines == ["❌ 2 of 2 tasks returned no list (nothing stored; first: date=20240101, code=000001: tuple)"]
    else:  # the date-only child refuses a return that is no list
        assert lines == [f"❌ 2 of 2 dates failed (first: date=20240101: ValueError: Expected list[pd.Series], got "
                         f"<class 'tuple'>); debug_log=True keeps every error in {backup}.log"]
    assert stored(backup) == {}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("failing_date", [20240101, KILLER])
def test_a_function_that_raises_for_some_tasks(tmp_path, capfd, behaviour, runner, failing_date):
    # The failed task's row is held back until a task succeeds, then stored
    # as before (a NaN row for the queue runner, nothing for a date).
    behaviour("raise_some", failing_date=failing_date)
    backup = tmp_path / "b.bin"
    run(runner, backup, 4, n_jobs=2)
    captured = capfd.readouterr()
    line = failure_line(captured.err, runner)
    assert line is not None and "1 of 4" in line and f"ValueError: no data for {failing_date}" in line
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(failing_date)).all()
    else:
        assert "✅ 任务完成" in captured.out
    assert rows == {d: expected(runner, d) for d in DATES[4] if d != failing_date}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_function_that_times_out(tmp_path, capfd, behaviour, runner):
    behaviour("sleep")
    backup = tmp_path / "b.bin"
    run(runner, backup, 3, task_timeout=1, health_check_interval=1)
    captured = capfd.readouterr()
    line = failure_line(captured.err, runner)
    assert line is not None and "1 of 3" in line and f"date={KILLER}" in line and "timed out after 1s" in line
    rows = stored(backup)
    if runner == "queue":
        assert np.isnan(rows.pop(KILLER)).all()
        # Listed as a skipped task whether the child's time-out or the monitor ended it.
        assert "✅ 没有任务因超时被跳过" not in captured.out
        assert re.search(rf"│ {KILLER} │ 000001   │       0 │ [\d.]+m?s +│ 任务超时", captured.out)
        assert "共 1 个任务因超时被跳过" in captured.out
        assert "📊 监控器统计: 未检测到任何worker卡死" not in captured.out
        assert "   任务超时导致: 1" in captured.out
    assert rows == {d: expected(runner, d) for d in range(20240101, 20240104) if d != KILLER}


@pytest.mark.slow
def test_a_task_that_times_out_in_its_child_is_listed_as_skipped(tmp_path, capfd, behaviour):
    # The monitor looks only every 300 s here: the child's own time-out ends the task.
    behaviour("sleep")
    backup = tmp_path / "b.bin"
    run("queue", backup, 3, task_timeout=2)
    out = capfd.readouterr().out
    assert "✅ 没有任务因超时被跳过" not in out
    assert re.search(rf"│ {KILLER} │ 000001   │       0 │ 2\.\ds +│ 任务超时 +│", out)
    assert "共 1 个任务因超时被跳过" in out
    assert "   任务超时导致: 1" in out and "   强制终止次数: 0" in out


# ---- returns turned into NaN or padded values ------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_returns_of_the_wrong_shape_are_stored_as_before_and_said_at_the_end(tmp_path, capfd, behaviour, runner):
    behaviour("shapes")
    backup = tmp_path / "b.bin"
    run(runner, backup, 4)
    rows = stored(backup)
    if runner == "queue":
        assert lines_of(capfd) == [
            "❌ 1 of 4 tasks returned no list (stored as NaN; first: date=20240101, code=000001: tuple)",
            "⚠️ 1 of 4 tasks returned 1 of 2 values (padded with 0.0; first: date=20240102, code=000001)",
            "⚠️ 1 of 4 tasks returned 3 of 2 values (cut to 2; first: date=20240103, code=000001)",
        ]
        assert np.isnan(rows.pop(20240101)).all()
        assert rows == {20240102: [102.0, 0.0], 20240103: [103.0, 1.0], 20240104: [104.0, 1.0]}
    else:
        assert lines_of(capfd) == [
            f"❌ 1 of 4 dates failed (first: date=20240101: ValueError: Expected list[pd.Series], got "
            f"<class 'tuple'>); debug_log=True keeps every error in {backup}.log",
            "⚠️ 1 of 4 dates returned 1 of 2 values (padded with NaN; first: date=20240102)",
            "⚠️ 1 of 4 dates returned 3 of 2 values (cut to 2; first: date=20240103)",
        ]
        short = rows.pop(20240102)
        assert short[0] == 102.0 and np.isnan(short[1])
        assert rows == {20240103: [103.0, 2.0], 20240104: [104.0, 2.0]}


def lines_of(capfd):
    return end_lines(capfd.readouterr().err)


# ---- what the console and the debug log say --------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_console_ends_its_progress_line_and_names_the_debug_log_it_was_given(tmp_path, capfd, behaviour, runner):
    behaviour("raise_some")
    backup = tmp_path / "b.bin"
    run(runner, backup, 4, backup_batch_size=1, debug_log=True)
    captured = capfd.readouterr()
    progress = [line for line in captured.out.split("\n") if "次备份" in line and "💾 第" in line]
    assert progress, "no progress line"
    for line in progress:  # "\r" overwrites each with the next; nothing else is written onto them
        assert all(re.fullmatch(r"\[[^\]]+\] 💾 第[^\[]+", segment) for segment in line.split("\r")[1:]), line
        assert line.startswith("\r")
    line = failure_line(captured.err, runner)
    assert line.endswith(f"; every error is in the debug log {backup}.log")
    assert "debug_log=True keeps" not in captured.err


@pytest.mark.slow
def test_debug_log_labels_the_childs_own_lines_and_counts_its_failed_task(tmp_path, behaviour):
    behaviour("raise_some")
    backup = tmp_path / "b.bin"
    run("queue", backup, 4, debug_log=True)
    log = Path(f"{backup}.log").read_text()
    assert re.search(r"\[Worker 0\] INFO  \[PYTHON_STDERR\] 🚀 Enhanced worker started \(PID: \d+\)", log)
    assert re.search(r"\[Worker 0\] INFO  \[PYTHON_STDERR\] Final stats: uptime=[\d.]+s, tasks=4, errors=1\n", log)
    assert f"ERROR [PYTHON_STDERR] Task execution error for {KILLER}, 000001: no data for {KILLER}" in log
    assert "ERROR [PYTHON_STDERR] 🚀" not in log

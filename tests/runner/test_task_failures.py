"""Both queue runners: children that cannot run, tasks that kill their children,
and the user's function failing (raised, timed out, returned no list or the
wrong number of values) said at the end of the run."""
import math
import os
import re
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402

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
    if behaviour == "raise_before" and date < int(os.environ["TASK_FAILING_DATE"]):
        raise ValueError(f"no data for {date}")
    if behaviour == "sleep_all" or (behaviour == "sleep" and failing):
        time.sleep(30)
    marks = os.environ.get("TASK_MARKS")  # one file per run of a task
    if marks:
        open(os.path.join(marks, f"ran_{date}_{time.monotonic_ns()}"), "x").close()
    if behaviour == "long" and failing:
        time.sleep(4.5)
    if behaviour == "sleep_once" and failing and len([f for f in os.listdir(marks) if f"_{date}_" in f]) == 1:
        time.sleep(30)
    if behaviour == "hold_gil" and failing:  # a native call that keeps the child's own time-out from running
        import re
        re.match(r"(a+)+$", "a" * 64 + "b")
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
    marks = os.environ.get("TASK_MARKS")  # one file per run of a task
    if marks:
        open(os.path.join(marks, f"ran_{date}_{time.monotonic_ns()}"), "x").close()
    if behaviour == "long" and failing:
        time.sleep(4.5)
    if behaviour == "sleep_once" and failing and len([f for f in os.listdir(marks) if f"_{date}_" in f]) == 1:
        time.sleep(30)
    if behaviour == "empty" or (behaviour == "empty_some" and failing):
        return []
    codes = {"long_codes": ["000001", "0123456789ABCDEF"], "only_long_codes": ["0123456789ABCDEF"]}.get(
        behaviour, ["000001"])
    values = [pd.Series([float(date % 1000)] * len(codes), index=codes), pd.Series([2.0] * len(codes), index=codes)]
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


def chunk_record_counts(backup):
    """The record count of each chunk of a version 4 backup: a 64-byte
    header (chunk count at byte 28), then chunks of (compressed size, record
    count) and the compressed bytes."""
    data = Path(backup).read_bytes()
    (chunks,) = struct.unpack_from("<I", data, 28)
    at, counts = 64, []
    for _ in range(chunks):
        size, records = struct.unpack_from("<II", data, at)
        counts.append(records)
        at += 8 + size
    assert at == len(data)
    return counts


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
def behaviour(monkeypatch, tmp_path):
    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("TASK_MARKS", str(marks))

    def use(kind, failing_date=KILLER):
        monkeypatch.setenv("TASK_BEHAVIOUR", kind)
        monkeypatch.setenv("TASK_FAILING_DATE", str(failing_date))
    use.runs_of = lambda date: len(list(marks.glob(f"ran_{date}_*")))
    return use


@pytest.fixture
def slow_interpreter(tmp_path, monkeypatch):
    """use(seconds): the real interpreter behind a wrapper that waits that long to start it, as on a loaded
    machine."""
    def use(seconds):
        wrapper = tmp_path / "slow_python"
        wrapper.write_text(f'#!/bin/sh\nsleep {seconds}\nexec "{PYTHON}" "$@"\n')
        wrapper.chmod(0o755)
        monkeypatch.setenv("PYTHON_INTERPRETER", str(wrapper))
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
    unit = "task" if runner == "queue" else "date"
    not_run = f"1 {unit} was not run" if count == 1 else f"{count} {unit}s were not run"
    with pytest.raises(RuntimeError, match=rf"Failed to start the worker processes .*msgpack is not installed"
                                           rf".*; {not_run}; set PYTHON_INTERPRETER to "):
        run(runner, backup, count, n_jobs)
    err = capfd.readouterr().err
    assert "given up after" not in err  # no task was blamed for the interpreter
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
        assert np.isnan(rows.pop(20240101)).all()
    assert rows == {d: expected(runner, d) for d in range(20240102, 20240105)}
    # Said once, at the end of the run.
    unit, task = ("tasks", "date=20240101, code=000001") if runner == "queue" else ("dates", "date=20240101")
    assert err.splitlines() == [f"❌ 1 of 4 {unit} failed (first: {task}: given up after 3 attempts (its child "
                                f"process ended while running it)); every error is in the debug log {backup}.log"]
    log = Path(str(backup) + ".log").read_text()
    assert log.count("TASK_ABANDONED") == 1


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_run_whose_every_task_kills_its_child_before_any_answer_stores_nothing(tmp_path, behaviour, runner):
    # Each child was ready for the task: the task is blamed, not the interpreter.
    behaviour("kill", failing_date=20240101)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match=r"^❌ 1 of 1 (tasks|dates) failed \(first: date=20240101(, code=000001)?: "
                                           r"given up after 3 attempts \(its child process ended while running it\)"):
        run(runner, backup, 1)
    assert stored(backup) == {}


@pytest.mark.slow
def test_a_date_only_run_whose_only_date_hangs_in_every_child_gives_it_up_as_timed_out(tmp_path, behaviour):
    # Stopped by the monitor over the date it was running: a failure of the
    # date, not of the interpreter.
    behaviour("sleep", failing_date=20240101)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match=r"^❌ 1 of 1 dates failed \(first: date=20240101: given up after 3 "
                                           r"attempts \(timed out after 1s\)\)"):
        # A child that imports pandas on a loaded machine takes more than three
        # seconds to start: the start-up limit (three intervals) leaves room.
        run("date_only", backup, 1, task_timeout=1, health_check_interval=5)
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


def every_task_fails_cases():
    # (behaviour, task count, run options, the end-of-run lines or the
    # error's text by runner); `{backup}` is the backup's path.
    hint = "debug_log=True keeps every error in {backup}.log"
    no_list = ["❌ 2 of 2 tasks returned no list (nothing stored; first: date=20240101, code=000001: tuple)"]
    not_a_list = [f"❌ 2 of 2 dates failed (first: date=20240101: ValueError: Expected list[pd.Series], got "
                  f"<class 'tuple'>); {hint}"]
    raised = {"queue": [f"❌ 1 of 1 tasks failed (first: date=20240101, code=000001: ValueError: no data for "
                        f"20240101); {hint}"],
              "date_only": [f"❌ 1 of 1 dates failed (first: date=20240101: ValueError: no data for 20240101); "
                            f"{hint}"]}
    # Three health-check intervals are the children's time to start: 6 s
    # holds for two interpreters importing beside other work on two cores.
    slow = {"task_timeout": 1, "health_check_interval": 2}
    return [
        pytest.param("raise", 1, {}, raised, id="raises-1"),
        pytest.param("raise", 4, {}, None, id="raises-4"),
        pytest.param("raise", 50, {}, None, id="raises-50"),
        # The queue child's own time-out answers for the task; the
        # date-only monitor stops the child over its date.
        pytest.param("sleep_all", 2, slow, {"queue": "timed out after 1s",
                                            "date_only": "timed out after 1s"}, id="times-out"),
        # The date-only child refuses a return that is no list.
        pytest.param("tuple", 2, {"n_jobs": 1}, {"queue": no_list, "date_only": not_a_list}, id="returns-no-list"),
    ]


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("kind, count, options, said", every_task_fails_cases())
def test_a_call_in_which_every_task_fails_stores_nothing_and_the_mended_rerun_computes_every_task(
        tmp_path, capfd, behaviour, runner, kind, count, options, said):
    # A set-up mistake (data not found, a hang, a wrong return) makes every
    # task fail: no NaN row may poison the backup, or the rerun would take
    # every task for done.
    behaviour(kind)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError) as raised:
        run(runner, backup, count, **{"n_jobs": 2, **options})
    err = capfd.readouterr().err
    wanted = said and said[runner]
    if isinstance(wanted, str):
        assert wanted in str(raised.value)
    else:
        lines = end_lines(err)
        assert str(raised.value) == "\n".join(lines)
        if wanted:
            assert lines == [line.format(backup=backup) for line in wanted]
        unit = "tasks" if runner == "queue" else "dates"
        assert lines[0].startswith(f"❌ {count} of {count} {unit} ")
    assert stored(backup) == {}

    behaviour("")
    run(runner, backup, count, n_jobs=2)
    assert stored(backup) == {d: expected(runner, d) for d in DATES[count]}
    assert end_lines(capfd.readouterr().err) == []


@pytest.mark.slow
def test_rows_of_failed_tasks_held_back_for_the_first_success_are_written_in_batches(tmp_path, capfd, behaviour):
    # 30 failures, then 30 successes: the held-back NaN rows go out in
    # batches of the batch size ahead of the first success.
    behaviour("raise_before", failing_date=20240131)
    backup = tmp_path / "b.bin"
    run("queue", backup, 60, backup_batch_size=10)
    assert chunk_record_counts(backup) == [10] * 6
    rows = stored(backup)
    assert all(np.isnan(rows.pop(d)).all() for d in range(20240101, 20240131))
    assert rows == {d: expected("queue", d) for d in range(20240131, 20240161)}
    assert failure_line(capfd.readouterr().err, "queue").startswith("❌ 30 of 60 tasks failed (first: date=20240101")


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["empty", "only_long_codes"])
def test_a_date_only_run_that_stores_nothing_fails_and_says_so(tmp_path, capfd, behaviour, kind):
    behaviour(kind)
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError) as raised:
        run("date_only", backup, 2)
    captured = capfd.readouterr()
    lines = end_lines(captured.err)
    assert str(raised.value) == "\n".join(lines)
    assert lines == {
        "empty": ["❌ 2 of 2 dates returned no rows (nothing stored; first: date=20240101)"],
        "only_long_codes": ["❌ 2 of 2 dates returned codes longer than 15 bytes (2 rows not stored; first: "
                            "date=20240101, code=0123456789ABCDEF)"],
    }[kind]
    assert "✅ 任务完成" not in captured.out
    assert "WARNING" not in captured.err
    assert not backup.exists()


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["empty_some", "long_codes"])
def test_date_only_rows_that_are_not_stored_are_counted_at_the_end(tmp_path, capfd, behaviour, kind):
    behaviour(kind)
    backup = tmp_path / "b.bin"
    run("date_only", backup, 4)
    captured = capfd.readouterr()
    assert "✅ 任务完成" in captured.out
    assert "WARNING" not in captured.err
    dates = range(20240101, 20240105)
    if kind == "empty_some":
        assert end_lines(captured.err) == [f"⚠️ 1 of 4 dates returned no rows (nothing stored; first: date={KILLER})"]
        assert stored(backup) == {d: expected("date_only", d) for d in dates if d != KILLER}
    else:
        assert end_lines(captured.err) == ["⚠️ 4 of 4 dates returned codes longer than 15 bytes (4 rows not stored; "
                                           "first: date=20240101, code=0123456789ABCDEF)"]
        assert stored(backup) == {d: expected("date_only", d) for d in dates}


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


# ---- a resume whose remaining tasks all fail -------------------------------------------------

RESUME_FAILURES = {
    # (runner, behaviour): the end-of-run line of the two failed tasks
    ("queue", "raise"): "❌ 2 of 2 tasks failed (first: date=2024010",
    ("queue", "tuple"): "❌ 2 of 2 tasks returned no list (stored as NaN; first: date=2024010",
    ("date_only", "raise"): "❌ 2 of 2 dates failed (first: date=2024010",
    ("date_only", "empty"): "⚠️ 2 of 2 dates returned no rows (nothing stored; first: date=2024010",
}


@pytest.mark.slow
@pytest.mark.parametrize("runner, kind", RESUME_FAILURES)
def test_a_resume_whose_remaining_tasks_all_fail_ends_as_any_other_run(tmp_path, capfd, behaviour, runner, kind):
    # A run that works (two tasks stored) meets tasks without data: they
    # are the run's failures, not a set-up mistake.
    backup = tmp_path / "b.bin"
    run(runner, backup, 2)
    behaviour(kind)
    capfd.readouterr()
    run(runner, backup, 4, n_jobs=2)
    captured = capfd.readouterr()
    assert [line[:len(RESUME_FAILURES[runner, kind])] for line in end_lines(captured.err)] == \
        [RESUME_FAILURES[runner, kind]]
    rows = stored(backup)
    if runner == "queue":  # stored as NaN and done: the next resume has nothing to do
        assert all(np.isnan(rows.pop(d)).all() for d in DATES[4][2:])
        run(runner, backup, 4)
        assert "✅ 所有任务都已完成" in capfd.readouterr().out
    else:  # a failed date leaves no row and is pending again
        assert "✅ 任务完成" in captured.out
    assert rows == {d: expected(runner, d) for d in DATES[2]}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("values, works", [
    pytest.param([math.nan, math.nan], False, id="only-failed-rows"),
    pytest.param([math.nan, 5.0], True, id="a-value-in-the-last-place"),
])
def test_whether_a_stored_row_is_a_success_is_read_from_its_values(tmp_path, capfd, behaviour, runner, values, works):
    # Rows of NaN alone are failures stored before: the backup holds no
    # success, and a call whose every task fails still stores nothing.
    backup = tmp_path / "b.bin"
    bf.write_v4(backup, [[(d, "000001", 1, values) for d in DATES[2]]], 2)
    before = backup.read_bytes()
    behaviour("raise")
    if works:
        run(runner, backup, 4)
        if runner == "queue":
            rows = stored(backup)
            assert all(np.isnan(rows[d]).all() for d in DATES[4][2:])
    else:
        with pytest.raises(RuntimeError, match=r"^❌ 2 of 2 (tasks|dates) failed \(first: date=2024010[34]"):
            run(runner, backup, 4)
        assert backup.read_bytes() == before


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
    run("queue", backup, 3, task_timeout=1)
    out = capfd.readouterr().out
    assert "✅ 没有任务因超时被跳过" not in out
    row = re.search(rf"│ {KILLER} │ 000001   │       0 │ ([\d.]+)(m?s) +│ 任务超时 +│", out)
    assert row, out
    # The time is the parent's, from its sight of the answer before (the
    # task was sent ahead) to its sight of the child's time-out: on a busy
    # machine either sight may come late, so about the second, not to the
    # millisecond.
    runtime = float(row[1]) / (1000 if row[2] == "ms" else 1)
    assert 0.5 <= runtime < 10, row[0]
    assert "共 1 个任务因超时被跳过" in out
    assert "   任务超时导致: 1" in out and "   强制终止次数: 0" in out


# ---- the monitor: a running task is limited by its time-out alone ---------------------------------

def monitor_findings(runner, out, backup):
    """The stops the monitor reports: the queue runner's statistics, the date-only debug log's lines."""
    if runner == "queue":
        return re.findall(r"^   (总卡死检测次数|任务超时导致|心跳超时导致|进程死亡导致): (\d+)$", out, re.M)
    return re.findall(r"\[STUCK_DETECTED\] 原因: (\w+)", Path(f"{backup}.log").read_text())


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("case", ["longer than three intervals", "slow interpreter start"])
def test_a_task_within_its_time_out_is_never_stopped(tmp_path, capfd, behaviour, request, runner, case):
    if case == "longer than three intervals":
        behaviour("long")  # 4.5 s: more than 3 x 1 s without a heartbeat, and a check after that
        options = {"task_timeout": 10, "health_check_interval": 1}
    else:
        # Three intervals exceed the start-up; the start-up exceeds the time-out
        # the monitor gives a task: 1 s, and the queue child's 0.5 s more to
        # answer its own (a date-only child's pandas import adds a second).
        behaviour("")
        request.getfixturevalue("slow_interpreter")(2 if runner == "queue" else 1)
        options = {"task_timeout": 1, "health_check_interval": 2}
    backup = tmp_path / "b.bin"
    run(runner, backup, 4, n_jobs=2, debug_log=True, **options)
    out = capfd.readouterr().out
    assert stored(backup) == {d: expected(runner, d) for d in DATES[4]}
    assert monitor_findings(runner, out, backup) == []
    assert runner == "date_only" or "📊 监控器统计: 未检测到任何worker卡死" in out


@pytest.mark.slow
@pytest.mark.parametrize("runner, kind", [
    ("queue", "sleep_once"),  # mostly ended by the child's own time-out
    ("queue", "hold_gil"),    # ended by the monitor: the child's time-out cannot run
    ("date_only", "sleep_once"),
])
def test_a_task_past_its_time_out_is_stopped_once_for_its_time_out(tmp_path, capfd, behaviour, runner, kind):
    behaviour(kind)  # the killer hangs (on its first run)
    backup = tmp_path / "b.bin"
    run(runner, backup, 3, task_timeout=1, health_check_interval=1, debug_log=True)
    captured = capfd.readouterr()
    rows = stored(backup)
    if runner == "queue":
        # Stored as its child's own time-out stores it, whoever stopped it first.
        assert behaviour.runs_of(KILLER) == 1
        assert np.isnan(rows.pop(KILLER)).all()
        assert monitor_findings(runner, captured.out, backup) == [
            ("总卡死检测次数", "1"), ("任务超时导致", "1"), ("心跳超时导致", "0"), ("进程死亡导致", "0")]
        assert len(re.findall(rf"│ {KILLER} │ 000001   │ +\d+ │ [\d.]+m?s +│ 任务超时 +│", captured.out)) == 1
        assert "共 1 个任务因超时被跳过" in captured.out
        # The time the task ran: the monitor stops it within moments of its time-out.
        assert re.search(r"1 of 3 tasks failed \(first: date=20240103, code=000001: timed out after 1(\.\d)?s\)",
                         failure_line(captured.err, runner))
        assert kind != "hold_gil" or "   强制终止次数: 1" in captured.out
        # One line for the failed task, whoever stopped it.
        log = Path(f"{backup}.log").read_text()
        assert re.findall(r"Task timeout for .*", log) == [f"Task timeout for {KILLER}, 000001 after 1s"]
    else:
        # Put back and run again on a new child, where it ends in time.
        assert behaviour.runs_of(KILLER) == 2
        assert monitor_findings(runner, captured.out, backup) == ["task_timeout"]
        assert failure_line(captured.err, runner) is None
    assert "Failed to start" not in captured.err
    assert rows == {d: expected(runner, d) for d in DATES[4][:3] if d != KILLER} | (
        {KILLER: expected(runner, KILLER)} if runner == "date_only" else {})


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
    # Standard output is no terminal: each backup line is a line of its own, nothing written onto it.
    assert "\r" not in captured.out
    progress = [line for line in captured.out.split("\n") if "次备份" in line and "💾 第" in line]
    assert progress, "no progress line"
    assert all(re.fullmatch(r"\[[^\]]+\] 💾 第[^\[]+", line) for line in progress), progress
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
    assert f"ERROR [PYTHON_STDERR] Task execution error for {KILLER}, 000001: ValueError: no data for {KILLER}" in log
    assert "ERROR [PYTHON_STDERR] 🚀" not in log

"""The date-only task runner: arguments, resume, real children, results read back."""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvanta

CODES = {"000001": 1.0, "000002": 2.0, "600000": 600000.0, "300750": 300750.0}
N_FACTORS = 4


def date_task(date):
    # Runs in the child from its source text, with only the builtins around.
    import os
    import sys
    import time
    import pandas as pd
    marks = os.environ["DATE_ONLY_TEST_DIR"]
    with open(os.path.join(marks, f"ran_{date}_{os.getpid()}_{time.monotonic_ns()}"), "w"):
        pass
    with open(os.path.join(marks, f"script_{os.getpid()}"), "w") as script:
        script.write(sys.argv[0])                   # the child's worker script, for the clean-up checks
    first = os.path.join(marks, f"first_{date}")
    if date % 100 == 13:
        return []                                   # a date without rows
    if date % 100 == 17:
        raise ValueError("no data")                 # a failing date
    if date % 100 == 19:
        print("chatty user function", flush=True)   # must not reach the frames
        os.write(1, b"\x00\x00\x00\x10raw bytes on descriptor 1\n")
        os.write(2, b"\xff\xfe not utf-8\n")
    if date % 100 == 23 and not os.path.exists(first):
        open(first, "w").close()
        os._exit(7)                                 # crashes on its first attempt
    if date % 100 == 29 and not os.path.exists(first):
        open(first, "w").close()
        time.sleep(120)                             # hangs on its first attempt
    if date % 100 == 31:
        time.sleep(float(os.environ.get("DATE_ONLY_TEST_SLEEP", "0")))
    f0 = pd.Series([date + 0.5, date + 1.5, date + 2.5], index=["000001", "000002", "600000"])
    f1 = pd.Series([float("inf"), None], index=pd.Index([600000, "000002"], dtype=object))
    f2 = pd.Series({"000001": "x", "000002": 7, "300750": -1.0})
    if date % 100 == 37:  # a repeated label has no single value
        return [f0, f1, f2, pd.Series([1.0, 2.0, 5.0], index=["000001", "000001", "000002"])]
    return [f0, f1, f2]


def expected_rows(date):
    nan = np.nan
    return {
        1.0: [date + 0.5, nan, nan, nan],
        2.0: [date + 1.5, nan, 7.0, 5.0 if date % 100 == 37 else nan],
        600000.0: [date + 2.5, nan, nan, nan],
        300750.0: [nan, nan, -1.0, nan],
    }


@pytest.fixture
def marks(tmp_path, monkeypatch):
    d = tmp_path / "marks"
    d.mkdir()
    monkeypatch.setenv("DATE_ONLY_TEST_DIR", str(d))
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    return d


def runs_of(marks, date):
    return len(glob.glob(str(marks / f"ran_{date}_*")))


def scripts_of_children(marks):
    """The worker scripts of this test's children that ran a date (other runs may share /tmp meanwhile)."""
    return {path.read_text() for path in marks.glob("script_*")}


def stored_by_key(backup):
    rows = korvanta.query_backup(str(backup))
    keys = [(int(r[0]), r[1]) for r in rows]
    assert len(keys) == len(set(keys)), "a (date, code) stored twice"
    return {(int(r[0]), r[1]): r[3:] for r in rows}


# ---- arguments and the early end ------------------------------------------------------------

@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(dates=(20240102,)), TypeError, "argument 'dates'"),
    (dict(dates=[20240102, "20240103"]), TypeError,
     "argument 'dates': task 1 ('20240103'): 'str' object cannot be interpreted as an integer"),
    (dict(dates=[2 ** 63]), OverflowError, "argument 'dates': task 0 (9223372036854775808): "),
    (dict(n_jobs=-1), OverflowError, ""),
    (dict(backup_file=None), TypeError, "argument 'backup_file'"),
    (dict(backup_file="b.bin\0x"), ValueError, "embedded null byte"),
    (dict(restart_interval=0), ValueError, "restart_interval must be greater than 0"),
    (dict(task_timeout=0), ValueError, "task_timeout must be greater than 0"),
    (dict(health_check_interval=0), ValueError, "health_check_interval must be greater than 0"),
    (dict(backup_batch_size=0), ValueError, "backup_batch_size must be greater than 0"),
    (dict(update_mode=1), TypeError, "argument 'update_mode'"),
    # No reply could carry a code's padded row: refused before any work.
    (dict(expected_result_length=10**9), ValueError, "expected_result_length must be at most 29826048, got "
                                                     "1000000000: a task's padded row must come back in one reply of "
                                                     "at most 256 MiB"),
    (dict(python_function=None), TypeError, "python_function must be callable"),
    (dict(python_function=lambda date, code: []), TypeError, "python_function cannot be called as python_function(date)"),
])
def test_bad_arguments(tmp_path, kwargs, exc, message):
    call = dict(python_function=date_task, dates=[20240102], n_jobs=1, backup_file=str(tmp_path / "b.bin"),
                expected_result_length=N_FACTORS)
    call.update(kwargs)
    with pytest.raises(exc, match=re.escape(message) if message else None):
        korvanta.run_pools_queue_date_only(**call)
    assert not (tmp_path / "b.bin").exists()


def test_debug_log_that_cannot_be_created_raises_ioerror(tmp_path):
    log = tmp_path / "missing" / "b.bin.log"
    with pytest.raises(OSError, match="^创建日志文件失败 " + re.escape(str(log)) + r": .*\(os error 2\)$"):
        korvanta.run_pools_queue_date_only(date_task, [1], 1, str(tmp_path / "missing" / "b.bin"), 1,
                                           debug_log=True)


def test_nothing_pending_returns_at_once(tmp_path, capfd):
    backup = str(tmp_path / "b.bin")
    assert korvanta.run_pools_queue_date_only(date_task, [], 2, backup, N_FACTORS, restart_interval=None,
                                              task_timeout=None, dynamic_njobs=None) is None
    assert capfd.readouterr().out.strip().endswith("✅ 所有日期任务都已完成")
    assert not os.path.exists(backup)


def test_zero_workers_end_at_once_with_nothing_stored(tmp_path, capfd):
    backup = tmp_path / "b.bin"
    korvanta.run_pools_queue_date_only(date_task, [20240102, 20240103], 0, str(backup), N_FACTORS,
                                       dynamic_njobs=True)
    out = capfd.readouterr().out
    assert "🚀 启动 0 个worker处理 2 个日期任务" in out
    assert out.rstrip().endswith("✅ 任务完成")
    assert not backup.exists()


def test_workers_beyond_the_dates_are_not_started(tmp_path, capfd, fake_interpreter):
    # Children that end at once, before they are ready (without the pauses
    # between failed starts): no date is run.
    fake_interpreter("echo \"ModuleNotFoundError: No module named 'pandas'\" >&2\nexit 1\n")
    # A run whose children cannot start is a failure, not an empty success.
    with pytest.raises(RuntimeError, match="Failed to start the worker processes.*2 dates were not run"):
        korvanta.run_pools_queue_date_only(date_task, [20240102, 20240103], 2**31, str(tmp_path / "b.bin"),
                                           N_FACTORS)
    assert "🚀 启动 2 个worker处理 2 个日期任务" in capfd.readouterr().out


def test_unreadable_backup_raises_ioerror(tmp_path):
    backup = tmp_path / "b.bin"
    backup.write_bytes(b"KVBACKUP" + b"\x04\x00\x00\x00" + b"\xff" * 60)  # a damaged header
    with pytest.raises(OSError, match="^读取备份失败: "):
        korvanta.run_pools_queue_date_only(date_task, [20240102], 1, str(backup), N_FACTORS)


# ---- real children --------------------------------------------------------------------------------

# Only the hanging dates come near the task time-out: they sleep far past it,
# while an ordinary date takes well under a second even on a loaded or
# sanitized machine (a child's start does not count). A running date is judged
# by its time-out alone, so a hang is reported as a task time-out; the run
# waits out the time-out of each hung date.
TASK_TIMEOUT = 3
HEALTH_CHECK_INTERVAL = 5


@pytest.mark.slow
def test_a_run_stores_every_record_and_survives_crashing_and_hanging_children(marks, tmp_path, capfd):
    backup = tmp_path / "backup_run.bin"
    # The controller raises the worker count from 2 to 3 while the run goes on.
    (tmp_path / "backup_run.bin.control").write_text('{"n_jobs": 3}')
    dates = [20240000 + k for k in range(1, 201)]
    assert korvanta.run_pools_queue_date_only(
        date_task, dates, 2, str(backup), N_FACTORS, backup_batch_size=50, task_timeout=TASK_TIMEOUT,
        health_check_interval=HEALTH_CHECK_INTERVAL, debug_monitor=True, debug_log=True, progress_log=True,
        dynamic_njobs=True) is None
    out = capfd.readouterr().out
    assert re.search(r"⚠️ Worker \d+ 卡死 \(原因: task_timeout\), date=Some\(202401?29\)", out)
    assert "监控器" not in out  # the queue runner's monitor lines
    assert "📋 总日期数: 200, 待处理: 200, 已完成: 0" in out
    assert "⏰" not in out  # ended on the answers, not on the idle limit
    assert out.index("✅ 结果收集器已完成") < out.index("✅ 任务完成")

    stored = stored_by_key(backup)
    with_rows = [d for d in dates if d % 100 not in (13, 17)]
    assert sorted(stored) == sorted((d, c) for d in with_rows for c in CODES.values())
    for date in (20240001, 20240019, 20240023, 20240029, 20240037, 20240131):
        for code, values in expected_rows(date).items():
            np.testing.assert_array_equal(stored[(date, code)], np.float32(values).astype(np.float64))
    # The crashed and the hung date ran again on a new child, the others once.
    for date in (20240023, 20240029, 20240123, 20240129):
        assert runs_of(marks, date) == 2
    assert runs_of(marks, 20240005) == 1

    log = (tmp_path / "backup_run.bin.log").read_text()  # a full path does not begin with "backup"
    assert "[CONTROL] n_jobs调整: 2 -> 3" in log
    assert "[Worker 2]" in log
    assert "[STUCK_DETECTED] 原因: task_timeout" in log
    assert "[COMMUNICATION] 读取结果长度失败" in log
    assert "[PYTHON_STDERR] chatty user function" in log
    assert "[PYTHON_STDERR] Task error for date=20240017: ValueError: no data" in log
    assert "[PYTHON_STDERR] \ufffd\ufffd not utf-8" in log
    assert "DESERIALIZE" not in log

    records = [json.loads(line) for line in (tmp_path / "backup_run.bin.progress.jsonl").read_text().splitlines()]
    assert records[0]["status"] == "started" and records[0]["total_dates"] == 200
    assert records[-1]["status"] == "completed" and records[-1]["total_collected"] == len(stored)
    assert all(r["collected"] % 4 == 0 for r in records[1:-1])  # appends never split a date
    # Every child's script is gone: the four that crashed or hung, and those that ran the dates again.
    scripts = scripts_of_children(marks)
    assert len(scripts) >= 5
    assert all(path.startswith("/tmp/date_only_worker_") for path in scripts)
    assert not [path for path in scripts if os.path.exists(path)]


@pytest.mark.slow
def test_children_that_cannot_start_end_the_run_with_the_dates_pending(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # exists, but cannot be run
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match="Failed to start the worker processes.*1 date was not run"):
        korvanta.run_pools_queue_date_only(date_task, [20240102], 1, str(backup), N_FACTORS, debug_log=True)
    assert "✅ 任务完成" not in capfd.readouterr().out  # a failed run does not end as a success
    log = (tmp_path / "b.bin.log").read_text()
    assert log.count("[PROCESS_START] 启动失败: ") == 5
    assert "[PROCESS_START] 连续5次启动失败，Worker退出" in log
    assert not backup.exists()


@pytest.mark.slow
def test_children_that_end_before_they_are_ready_are_no_fault_of_their_dates(tmp_path, fake_interpreter, capfd):
    fake_interpreter("exit 1\n")  # never ready, never sent a date
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match="ended 5 times in a row without answering, its own process exiting "
                                           "with status 1 before it was ready; 2 dates were not run"):
        korvanta.run_pools_queue_date_only(date_task, [20240102, 20240103], 2, str(backup), N_FACTORS)
    captured = capfd.readouterr()
    assert "⏰" not in captured.out and "连续3次失败" not in captured.err
    assert not backup.exists()  # both dates stay pending for the next call


RUNNER = textwrap.dedent('''
    import sys
    import korvanta
    sys.path.insert(0, {tests!r})
    from test_parallel_computing_date_only import date_task
    korvanta.run_pools_queue_date_only(date_task, list(range(20240101, 20240161)), 2, {backup!r}, 4,
                                       backup_batch_size=10, task_timeout=2, health_check_interval=5)
''')


@pytest.mark.slow
def test_resume_after_the_whole_process_was_killed(marks, tmp_path, monkeypatch):
    backup = tmp_path / "b.bin"
    dates = list(range(20240101, 20240161))
    script = tmp_path / "runner.py"
    script.write_text(RUNNER.format(tests=os.path.dirname(__file__), backup=str(backup)))
    monkeypatch.setenv("DATE_ONLY_TEST_SLEEP", "30")  # dates ending in 31 keep the run going
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                rows = korvanta.query_backup(str(backup))  # None while there is no file
                if rows is not None and len(rows) >= 40:
                    break
            except (OSError, ValueError):
                pass  # caught in the middle of an append
            time.sleep(0.05)
        else:
            pytest.fail("the first run stored nothing")
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()

    for path in scripts_of_children(marks):
        if os.path.exists(path):
            os.remove(path)  # left behind by the killed run's children
    first = stored_by_key(backup)
    done_dates = {d for d, _ in first}
    print("stored before the kill:", len(done_dates), "dates")
    # Whatever was stored holds whole dates.
    for d in done_dates:
        assert sorted(c for dd, c in first if dd == d) == sorted(CODES.values())
    assert 20240131 not in done_dates
    ran_before = {d: runs_of(marks, d) for d in dates}

    monkeypatch.setenv("DATE_ONLY_TEST_SLEEP", "0")
    # The hanging dates are stopped by task_timeout (an ordinary date takes
    # milliseconds); the interval leaves a child that imports pandas on a
    # loaded machine its start-up (three intervals).
    korvanta.run_pools_queue_date_only(date_task, dates, 2, str(backup), N_FACTORS, backup_batch_size=10,
                                       task_timeout=1, health_check_interval=5)
    stored = stored_by_key(backup)
    with_rows = [d for d in dates if d % 100 not in (13, 17)]
    assert sorted(stored) == sorted((d, c) for d in with_rows for c in CODES.values())
    for d in done_dates:
        assert runs_of(marks, d) == ran_before[d], f"{d} was stored and ran again"
        for code in CODES.values():
            np.testing.assert_array_equal(stored[(d, code)], first[(d, code)])


@pytest.mark.slow
def test_largest_time_outs_are_accepted(marks, tmp_path):
    backup = tmp_path / "big.bin"
    korvanta.run_pools_queue_date_only(date_task, [20240102], 1, str(backup), N_FACTORS,
                                       task_timeout=2**64 - 1, health_check_interval=10**10)
    assert {d for d, _ in stored_by_key(backup)} == {20240102}


# ---- one writer at a time ---------------------------------------------------------------------

HELD_DATES = r"""
def held_date(date):
    import os, time  # the children run the function's own source
    import pandas as pd
    folder = os.environ["KV_HOLD"]
    open(os.path.join(folder, "started_%s" % date), "w").close()
    while not os.path.exists(os.path.join(folder, "go")):
        time.sleep(0.01)
    return [pd.Series([float(date % 1000)], index=["000001"]), pd.Series([2.0], index=["000001"])]
"""

HELD_DATE_RUN = r"""
import sys
import korvanta
from held_dates import held_date
korvanta.run_pools_queue_date_only(held_date, list(range(20240101, 20240107)), 2, sys.argv[1], 2)
print("FINISHED", flush=True)
"""


@pytest.mark.slow
def test_a_second_run_on_a_backup_being_written_fails_at_once_and_the_first_finishes(tmp_path, monkeypatch):
    hold = tmp_path / "hold"
    hold.mkdir()
    (tmp_path / "held_dates.py").write_text(HELD_DATES)
    (tmp_path / "run.py").write_text(HELD_DATE_RUN)
    backup = tmp_path / "b.bin"
    monkeypatch.setenv("KV_HOLD", str(hold))
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "held_dates", raising=False)
    from held_dates import held_date

    def started():
        return [p for p in hold.iterdir() if p.name.startswith("started_")]

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    first = subprocess.Popen([sys.executable, str(tmp_path / "run.py"), str(backup)], env=env, cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started():
            assert time.monotonic() < deadline, "the first run's dates never started"
            time.sleep(0.02)
        with pytest.raises(OSError, match=f"另一个运行正在写入 \"{backup}\".*another run is writing it"):
            # Short time-outs: a second run that did start children would end, not hang.
            korvanta.run_pools_queue_date_only(held_date, list(range(20240101, 20240107)), 2, str(backup), 2,
                                               task_timeout=2, health_check_interval=1)
        # The second run started no child of its own and wrote nothing: the
        # file is still the first run's header alone.
        assert len(started()) <= 2  # the first run's two children
        assert backup.read_bytes()[:8] == b"KVBACKUP" and backup.stat().st_size == 64
    finally:
        (hold / "go").touch()
        out, err = first.communicate(timeout=120)
    assert first.returncode == 0 and "FINISHED" in out, err
    stored = stored_by_key(backup)
    assert sorted(stored) == [(d, 1.0) for d in range(20240101, 20240107)]
    assert [stored[(d, 1.0)].tolist() for d in range(20240101, 20240107)] == \
        [[float(d % 1000), 2.0] for d in range(20240101, 20240107)]


@pytest.mark.slow
def test_interpreter_that_cannot_run_the_script_stops_the_run_with_its_error(tmp_path, fake_interpreter):
    fake_interpreter("echo \"ModuleNotFoundError: No module named 'pandas'\" >&2\nexit 1\n")
    backup = tmp_path / "nopandas.bin"
    dates = list(range(20240101, 20240131))
    with pytest.raises(RuntimeError, match="No module named 'pandas'.*30 dates were not run"):
        korvanta.run_pools_queue_date_only(date_task, dates, 1, str(backup), N_FACTORS)
    assert not backup.exists()  # every date stays pending for a corrected rerun


def exits_or_floats(date):
    # Float labels (a code column that held a NaN), or an exit request of the function.
    import os
    import pandas as pd
    with open(os.path.join(os.environ["DATE_ONLY_TEST_DIR"], f"ran_{date}_{os.getpid()}"), "w"):
        pass
    if date == 20240102:
        raise SystemExit(3)
    if date == 20240103:
        raise KeyboardInterrupt("stop here")
    return [pd.Series([1.5, 2.5], index=[1.0, 600000.0])]


@pytest.mark.slow
def test_exit_requests_fail_their_date_once_and_float_labels_keep_their_values(marks, tmp_path, capfd):
    backup = tmp_path / "b.bin"
    korvanta.run_pools_queue_date_only(exits_or_floats, [20240101, 20240102, 20240103, 20240104], 1, str(backup), 1)
    stored = stored_by_key(backup)
    assert sorted(stored) == [(20240101, 1.0), (20240101, 600000.0), (20240104, 1.0), (20240104, 600000.0)]
    assert [float(stored[(20240104, c)][0]) for c in (1.0, 600000.0)] == [1.5, 2.5]
    assert set(korvanta.query_backup_fast(str(backup))["code"]) == {"1", "600000"}
    # Each date ran once, all on the one child, which lived on.
    ran = sorted(p.name for p in marks.glob("ran_*"))
    assert [name.split("_")[1] for name in ran] == ["20240101", "20240102", "20240103", "20240104"]
    assert len({name.split("_")[2] for name in ran}) == 1
    err = capfd.readouterr().err
    assert "❌ 2 of 4 dates failed (first: date=20240102: SystemExit: 3)" in err

"""run_pools_queue: argument checks, resume, and runs with real child interpreters."""

import importlib
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import korvanta

# The independent writer of backup files of the backup tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402
from process_checks import fd_listing_command, inheritable_descriptors, listed_fd_targets  # noqa: E402

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)


@pytest.fixture(autouse=True)
def child_interpreter(monkeypatch):
    # Children must run an interpreter that has msgpack (the project's one).
    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)


def module_function(tmp_path, name, source):
    """A function defined in a module file, so that its source is available."""
    path = tmp_path / f"{name}.py"
    path.write_text(textwrap.dedent(source))
    sys.path.insert(0, str(tmp_path))
    try:
        module = importlib.import_module(name)
    finally:
        sys.path.remove(str(tmp_path))
    return module.fac


def factor_values(date, code):
    """The reference of the functions below, in float32 like the backup."""
    return np.array([date % 97, int(code) % 13, (date + int(code)) * 0.5], dtype=np.float32)


FACTOR_SOURCE = """
def fac(date, code):
    print("user output", date, code)      # must not reach the frame stream
    return [date % 97, int(code) % 13, (date + int(code)) * 0.5]
"""


def keys_of(result):
    return [(int(r[0]), int(r[1])) for r in result]


# ---- checks before any child starts ------------------------------------------------------


def plain(date, code):
    return [1.0]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"restart_interval": 0}, ValueError, "restart_interval must be greater than 0"),
        ({"task_timeout": 0}, ValueError, "task_timeout must be greater than 0"),
        ({"health_check_interval": 0}, ValueError, "health_check_interval must be greater than 0"),
        ({"backup_batch_size": 0}, ValueError, "backup_batch_size must be greater than 0"),
        ({"n_jobs": -1}, OverflowError, None),
        ({"args": ((20240101, "000001"),)}, TypeError, "argument 'args'"),
        # A task that does not convert is named, with the argument.
        ({"args": [[20240101, "000001"], (20240101, "000001")]}, TypeError,
         "argument 'args': task 1 ((20240101, '000001')): 'tuple' object cannot be converted to 'PyList'"),
        ({"args": [[20240101]]}, ValueError, "Each task should have exactly 2 parameters: date and code"),
        ({"args": [["20240101", "000001"]]}, TypeError,
         "argument 'args': task 0 (['20240101', '000001']): 'str' object cannot be interpreted as an integer"),
        ({"args": [[2**63, "000001"]]}, OverflowError, "argument 'args': task 0 ([9223372036854775808, '000001']): "),
        ({"args": [[20240101, 1]]}, TypeError, "argument 'args': task 0 ([20240101, 1]): 'int' object cannot be "
                                               "converted to 'str'"),
        # A long task is shown cut short.
        ({"args": [[[0] * 1000, "000001"]]}, TypeError,
         "argument 'args': task 0 (" + repr([[0] * 1000, "000001"])[:200] + "...): 'list' object cannot be "
         "interpreted as an integer"),
        ({"args": [[20240101, "000\x001"]]}, ValueError, "embedded null byte"),
        # The backup's code field holds 15 bytes: the task is named before any task runs.
        ({"args": [[20240101, "0123456789ABCDE"], [20240102, "0123456789ABCDEF"]]}, ValueError,
         'task 1 (date=20240102, code="0123456789ABCDEF"): the code is 16 bytes long, and the backup stores codes '
         'of at most 15 bytes'),
        ({"update_mode": 1}, TypeError, "argument 'update_mode'"),
        ({"python_function": None}, TypeError, "python_function must be callable, got NoneType"),
        ({"python_function": len}, TypeError, "python_function cannot be called as python_function(date, code)"),
        ({"python_function": lambda date: [1.0]}, TypeError, "cannot be called as python_function(date, code)"),
        ({"python_function": lambda date, code, extra: [1.0]}, TypeError, "missing a required argument: 'extra'"),
    ],
)
def test_bad_arguments_raise_before_any_child(tmp_path, kwargs, exc, text):
    call = dict(python_function=plain, args=[[20240101, "000001"]], n_jobs=1,
                backup_file=str(tmp_path / "b.bin"), expected_result_length=1)
    call.update(kwargs)
    with pytest.raises(exc) as info:
        korvanta.run_pools_queue(**call)
    if text:
        assert text in str(info.value)
    assert not (tmp_path / "b.bin").exists()


@pytest.mark.parametrize("debug_log", [False, True])
def test_nul_in_the_backup_file_is_refused_before_anything_is_created(tmp_path, debug_log):
    # Cut at the NUL, "b.bin\0x" used to write b.bin.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"]], 1, str(tmp_path / "b.bin") + "\0x", 1,
                                 debug_log=debug_log)
    assert list(tmp_path.iterdir()) == []


def test_refused_argument_leaves_only_the_debug_log(tmp_path):
    with pytest.raises(ValueError):
        korvanta.run_pools_queue(plain, [[20240101, "000001"]], 1, str(tmp_path / "b.bin"), 1,
                                 restart_interval=0, debug_log=True)
    log = (tmp_path / "b.bin.log").read_text()
    assert "INFO  [INIT] 启动run_pools_queue, n_jobs=1, debug_log=true" in log
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.bin.log"]


def test_function_without_source_or_pickle_is_refused(tmp_path):
    namespace = {}
    exec("def nowhere(date, code):\n    return [1.0]\n", namespace)
    with pytest.raises(ValueError, match="Cannot serialize the Python function"):
        korvanta.run_pools_queue(namespace["nowhere"], [[20240101, "000001"]], 1, str(tmp_path / "b.bin"), 1)


def test_unreadable_backup_is_an_io_error(tmp_path):
    with pytest.raises(OSError, match="Failed to read backup"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"]], 1, str(tmp_path), 1)


def test_nothing_pending_without_backup_returns_none(tmp_path, capfd):
    assert korvanta.run_pools_queue(plain, [], 1, str(tmp_path / "none.bin"), 1) is None
    assert "所有任务都已完成" in capfd.readouterr().out


# ---- runs with real children ----------------------------------------------------------------


@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("full")
    fac = module_function(tmp, "factor_module", FACTOR_SOURCE)
    tasks = [[20240101 + i % 40, f"{i:06d}"] for i in range(300)]
    backup = tmp / "backup_run.bin"
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHON_INTERPRETER", PYTHON)
        result = korvanta.run_pools_queue(fac, tasks, 4, str(backup), 3, backup_batch_size=64,
                                          debug_log=True, progress_log=True)
    return tasks, backup, result


@pytest.mark.slow
def test_every_task_is_returned_once_with_its_values(full_run):
    tasks, backup, result = full_run
    assert result.shape == (300, 6)
    assert sorted(keys_of(result)) == sorted((d, int(c)) for d, c in tasks)
    by_key = {(int(r[0]), int(r[1])): r[3:] for r in result}
    for d, c in tasks:
        np.testing.assert_array_equal(by_key[(d, int(c))], factor_values(d, c).astype(np.float64))
    np.testing.assert_array_equal(korvanta.query_backup(str(backup)), result)


@pytest.mark.slow
def test_full_run_writes_progress_and_debug_logs(full_run):
    _, backup, _ = full_run
    records = [json.loads(line) for line in Path(str(backup) + ".progress.jsonl").read_text().splitlines()]
    assert records[0]["status"] == "started" and records[0]["total_batches"] == 5
    assert [r["batch"] for r in records[1:-1]] == [1, 2, 3, 4]
    assert [r["collected"] for r in records[1:-1]] == [64, 128, 192, 256]
    assert records[-1]["total_collected"] == 300 and records[-1]["total_batches_done"] == 5
    assert len({r["run_id"] for r in records}) == 1
    for r in records:
        assert list(r) == sorted(r)
    # An absolute path does not begin with "backup": the log is beside it.
    log = Path(str(backup) + ".log").read_text()
    assert log.count("[PROCESS_START] Python进程启动成功") == 4
    assert "[PYTHON_STDERR] user output" in log
    assert "DESERIALIZE" not in log and "COMMUNICATION" not in log


@pytest.mark.slow
def test_rerun_after_completion_starts_no_child(full_run, capfd):
    tasks, backup, result = full_run
    again = korvanta.run_pools_queue(plain, tasks, 4, str(backup), 3)
    assert "所有任务都已完成，从备份文件读取结果" in capfd.readouterr().out
    np.testing.assert_array_equal(again, result)


CRASH_SOURCE = """
def fac(date, code):
    import os, time
    if code == "000001":
        os._exit(3)                      # this task's child dies every time
    if code == "000002":
        time.sleep(60)                   # hangs past task_timeout
    if code == "000005":
        import signal
        os.kill(os.getpid(), signal.SIGSTOP)   # frozen: only the monitor can end it
    marker = MARKER + code
    if code in ("000003", "000004") and not os.path.exists(marker):
        open(marker, "w").close()
        os._exit(4)                      # dies once, then succeeds
    return [float(date % 100), float(int(code))]
"""


@pytest.mark.slow
def test_crashing_and_hanging_children_are_replaced(tmp_path, capfd):
    fac = module_function(tmp_path, "crash_module",
                          CRASH_SOURCE.replace("MARKER", repr(str(tmp_path / "marker_"))))
    tasks = [[20240100 + i, f"{i:06d}"] for i in range(1, 41)]
    backup = tmp_path / "crash.bin"
    result = korvanta.run_pools_queue(fac, tasks, 3, str(backup), 2, task_timeout=2,
                                      health_check_interval=1, backup_batch_size=8, debug_log=True)
    assert sorted(keys_of(result)) == sorted((d, int(c)) for d, c in tasks)
    rows = {int(r[1]): r[3:] for r in result}
    assert np.isnan(rows[1]).all() and np.isnan(rows[2]).all() and np.isnan(rows[5]).all()
    for code in [3, 4] + list(range(6, 41)):
        np.testing.assert_array_equal(rows[code], [float((20240100 + code) % 100), float(code)])
    log = Path(str(backup) + ".log").read_text()
    assert "TASK_ABANDONED" in log and "date=20240101, code=000001" in log
    assert "INCOMPLETE_TASK" in log
    assert "[STUCK_DETECTED] Worker卡死，原因: task_timeout" in log
    assert "[FORCE_KILL]" in log
    out = capfd.readouterr().out
    assert "📋 卡死任务统计表" in out
    assert "│ 20240105 │ 000005   │" in out


BUSY_AND_IDLE_SOURCE = """
def fac(date, code):
    import os, time
    # The first child to run a task claims the slow part; the other child
    # empties the queue at once and then waits for tasks.
    try:
        fd = os.open(CLAIM, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
    except FileExistsError:
        pass
    with open(CLAIM) as f:
        if f.read() == str(os.getpid()):
            time.sleep(2.3)              # each task well under 3 health checks
    return [float(int(code))]
"""


@pytest.mark.slow
def test_worker_waiting_for_tasks_is_not_taken_for_stuck(tmp_path, capfd):
    # The slow child holds its two pipelined tasks (about 4.6 s) while the
    # other worker waits idle far longer than 3 health checks of 1 s.
    fac = module_function(tmp_path, "busy_idle_module",
                          BUSY_AND_IDLE_SOURCE.replace("CLAIM", repr(str(tmp_path / "slow_child"))))
    tasks = [[20240101, "%06d" % i] for i in range(12)]
    backup = str(tmp_path / "idle.bin")
    result = korvanta.run_pools_queue(fac, tasks, 2, backup, 1, health_check_interval=1, debug_log=True)
    assert sorted(keys_of(result)) == [(20240101, i) for i in range(12)]
    assert "STUCK_DETECTED" not in Path(backup + ".log").read_text()
    assert "📊 监控器统计: 未检测到任何worker卡死" in capfd.readouterr().out


SLOW_SOURCE = """
def fac(date, code):
    import os, time
    time.sleep(float(os.environ.get("KV_TASK_SLEEP", "0.02")))
    return [float(int(code))]
"""

RUNNER_SCRIPT = """
import sys
sys.path[:0] = {paths!r}
import korvanta
from slow_module import fac
tasks = [[20240101, "%06d" % i] for i in range({n})]
korvanta.run_pools_queue(fac, tasks, 2, {backup!r}, 1, backup_batch_size=20, progress_log=True)
"""


@pytest.mark.slow
def test_run_killed_part_way_resumes_without_duplicates(tmp_path, monkeypatch):
    module_function(tmp_path, "slow_module", SLOW_SOURCE)
    backup = tmp_path / "resume.bin"
    progress = Path(str(backup) + ".progress.jsonl")
    n = 300
    script = RUNNER_SCRIPT.format(paths=[str(tmp_path)] + sys.path, n=n, backup=str(backup))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, PYTHON_INTERPRETER=PYTHON))
    deadline = time.time() + 60
    while time.time() < deadline:
        if progress.exists() and progress.read_text().count('"batch"') >= 2:
            break
        time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    stored_before = korvanta.query_backup(str(backup))
    assert 40 <= len(stored_before) < n

    sys.path.insert(0, str(tmp_path))
    try:
        from slow_module import fac
    finally:
        sys.path.remove(str(tmp_path))
    monkeypatch.setenv("KV_TASK_SLEEP", "0")  # the slow tasks were for the kill to come part way
    tasks = [[20240101, "%06d" % i] for i in range(n)]
    result = korvanta.run_pools_queue(fac, tasks, 2, str(backup), 1, backup_batch_size=20, progress_log=True)
    assert sorted(keys_of(result)) == [(20240101, i) for i in range(n)]
    np.testing.assert_array_equal(result[:len(stored_before)], stored_before)
    started = [json.loads(l) for l in progress.read_text().splitlines() if '"started"' in l]
    assert started[-1]["total_tasks"] == n - len(stored_before)


UPDATE_SOURCE = """
def fac(date, code):
    return [float(date % 10)]
"""


@pytest.mark.slow
def test_update_mode_reads_only_the_tasks_dates_and_codes(tmp_path):
    fac = module_function(tmp_path, "update_module", UPDATE_SOURCE)
    backup = str(tmp_path / "upd.bin")
    d1, d2, d3, c1, c2 = 20240101, 20240102, 20240103, "000001", "000002"
    korvanta.run_pools_queue(fac, [[d1, c2], [d3, c1]], 1, backup, 1, return_results=False)
    # The largest time-outs are accepted (no overflow on the run's clocks).
    result = korvanta.run_pools_queue(fac, [[d1, c1], [d2, c2]], 2, backup, 1, update_mode=True,
                                      task_timeout=2**64 - 1, health_check_interval=2**64 - 1)
    assert sorted(keys_of(result)) == [(d1, 1), (d1, 2), (d2, 2)]
    # Everything stored now: the same call reads without starting children.
    again = korvanta.run_pools_queue(fac, [[d1, c1], [d2, c2]], 2, backup, 1, update_mode=True)
    np.testing.assert_array_equal(again, result)
    assert len(korvanta.query_backup(backup)) == 4


@pytest.mark.slow
@pytest.mark.parametrize("n_jobs, wanted, expected", [
    (1, 3, "[Worker 2] INFO  [PROCESS_START]"),
    (3, 1, "[Worker 2] INFO  [DECOMMISSION] n_jobs下调，Worker #2 退出"),
])
def test_control_file_changes_the_worker_count(tmp_path, n_jobs, wanted, expected):
    fac = module_function(tmp_path, f"control_module_{n_jobs}", SLOW_SOURCE.replace("0.02", "0.03"))
    backup = str(tmp_path / "ctl.bin")
    Path(backup + ".control").write_text(json.dumps({"n_jobs": wanted, "note": "by hand"}))
    # The controller reads the file as the run starts, while the first child
    # is still starting: the tasks only need to outlast that start.
    tasks = [[20240101, "%06d" % i] for i in range(40)]
    result = korvanta.run_pools_queue(fac, tasks, n_jobs, backup, 1, dynamic_njobs=True, debug_log=True)
    assert sorted(keys_of(result)) == [(20240101, i) for i in range(40)]
    log = Path(backup + ".log").read_text()
    assert f"[CONTROL] n_jobs调整: {n_jobs} -> {wanted}" in log
    assert expected in log
    assert Path(backup + ".control").exists()


APPENDS_FAIL = r"""
import os, resource, signal, sys
sys.path.insert(0, {build!r})
import korvanta


def wide(date, code):
    import random
    return [random.random() for _ in range(1000)]


def wide_by_date(date):
    import pandas as pd
    return [pd.Series([float(i)], index=["000001"]) for i in range(1000)]


backup = sys.argv[1]
korvanta.run_pools_queue(wide, [[20230101 + i, "000001"] for i in range(10)], 2, backup, 1000, return_results=False)
# Writes past the backup's present size (ten rows of 1000 values) now fail
# (EFBIG, the signal ignored), as on a full disk: the child scripts still fit,
# no new batch does.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(backup), resource.RLIM_INFINITY))
try:
    if sys.argv[2] == "queue":
        korvanta.run_pools_queue(wide, [[20240102, "000001"], [20240103, "000001"]], 1, backup, 1000,
                                 backup_batch_size=1)
    else:
        korvanta.run_pools_queue_date_only(wide_by_date, [20240102, 20240103], 1, backup, 1000, backup_batch_size=1)
except RuntimeError as e:
    print("RAISED", e)
"""


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_failed_appends_are_reported_not_dropped(tmp_path, runner):
    script = tmp_path / "appends_fail.py"
    script.write_text(APPENDS_FAIL.format(build=str(Path(korvanta.__file__).parent)))
    backup = tmp_path / "b.bin"
    run = subprocess.run([sys.executable, str(script), str(backup), runner], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    # The raised text names the file and says why.
    assert (f"RAISED 2 results could not be written to the backup file {backup} (the append failed twice): File "
            "too large; run the call again to compute them") in run.stdout, run.stdout + run.stderr
    assert "❌ 第1次备份失败: File too large" in run.stderr  # then retried once
    assert run.stderr.count("❌ 重试备份仍失败，1 个结果未保存: File too large") == 2
    # What was stored before is whole.
    assert sorted(int(r[0]) for r in korvanta.query_backup(str(backup))) == list(range(20230101, 20230111))


FULL_DISK = r"""
import os, sys
sys.path[:0] = [{build!r}, {tests!r}]
import korvanta
from small_tmpfs import fill_the_disk


def wide(date, code):
    import random
    return [random.random() for _ in range(1000)]


def wide_by_date(date):
    import random
    import pandas as pd
    return [pd.Series([random.random()], index=["000001"]) for _ in range(1000)]


folder = sys.argv[1]
queue, by_date = os.path.join(folder, "queue.bin"), os.path.join(folder, "date_only.bin")
korvanta.run_pools_queue(wide, [[20230101, "000001"]], 1, queue, 1000, return_results=False)
korvanta.run_pools_queue_date_only(wide_by_date, [20230101], 1, by_date, 1000)
# The rest of the disk is taken: no further chunk fits.
fill_the_disk(folder)
for runner in ("queue", "date_only"):
    try:
        if runner == "queue":
            korvanta.run_pools_queue(wide, [[20240102, "000001"]], 1, queue, 1000, return_results=False)
        else:
            korvanta.run_pools_queue_date_only(wide_by_date, [20240102], 1, by_date, 1000)
        print(runner, "RETURNED")
    except RuntimeError as e:
        print(runner, "RAISED", e)
"""


@pytest.mark.slow
def test_appends_that_meet_a_full_disk_say_so_and_name_the_file(tmp_path):
    from small_tmpfs import run_on_a_small_tmpfs
    script = tmp_path / "full_disk.py"
    script.write_text(FULL_DISK.format(build=str(Path(korvanta.__file__).parent),
                                       tests=str(Path(__file__).resolve().parent.parent)))
    disk = tmp_path / "disk"
    disk.mkdir()
    done = run_on_a_small_tmpfs(disk, "256k", [sys.executable, str(script), str(disk)], dict(os.environ))
    if done is None:
        pytest.skip("no tmpfs can be mounted here")
    assert done.returncode == 0, done.stderr[-2000:]
    raised = [line for line in done.stdout.splitlines() if " RAISED " in line or line.endswith(" RETURNED")]
    assert raised == [f"{runner} RAISED 1 results could not be written to the backup file {disk}/{runner}.bin (the "
                      "append failed twice): No space left on device; the disk is full: make room on it, then run "
                      "the call again to compute them" for runner in ("queue", "date_only")]


SHAPES_SOURCE = """
def fac(date, code):
    import os, sys
    # Output that would read as a frame length if it reached the frame stream.
    sys.stdout.write("\\xff\\xff\\xff\\x7f")
    sys.stdout.flush()
    os.write(1, b"\\x10\\x00\\x00\\x00 native output")
    if code == "000001":
        return [1, None, float("inf"), "2.5", "x"]
    if code == "000002":
        return (1.0, 2.0)                # not a list: NaN values
    if code == "000003":
        raise RuntimeError("boom")
    if code == "000005":
        return [10**400, 7]              # too large for a float: NaN alone
    return [0.1, True, 7]
"""


@pytest.mark.slow
def test_child_normalises_returned_values_and_keeps_prints_off_the_frames(tmp_path):
    fac = module_function(tmp_path, "shapes_module", SHAPES_SOURCE)
    backup = str(tmp_path / "shapes.bin")
    tasks = [[20240101, "%06d" % i] for i in range(1, 6)]
    result = korvanta.run_pools_queue(fac, tasks, 1, backup, 5, debug_log=True)
    rows = {int(r[1]): r[3:] for r in result}
    nan = np.nan
    np.testing.assert_array_equal(rows[1], [1.0, nan, nan, 2.5, nan])
    np.testing.assert_array_equal(rows[2], [nan] * 5)
    np.testing.assert_array_equal(rows[3], [nan] * 5)
    # A shorter list is padded with 0.0 by the backup writer.
    np.testing.assert_array_equal(rows[4], [np.float32(0.1), 1.0, 7.0, 0.0, 0.0])
    np.testing.assert_array_equal(rows[5], [nan, 7.0, 0.0, 0.0, 0.0])
    log = Path(backup + ".log").read_text()
    assert "Task execution error for 20240101, 000003: RuntimeError: boom" in log
    assert "000005: OverflowError" not in log
    assert "native output" in log
    assert "COMMUNICATION" not in log and "DESERIALIZE" not in log


@pytest.mark.slow
def test_child_that_never_answers_does_not_loop_for_ever(tmp_path, fake_interpreter):
    # The child exits before it is ready: no child of the run ever answers,
    # so no task is blamed; the workers give up after a bounded number of
    # children and nothing is stored.
    fake_interpreter("exit 1\n")
    backup = str(tmp_path / "false.bin")
    with pytest.raises(RuntimeError, match="ended 5 times in a row without answering, its own process exiting "
                                           "with status 1 before it was ready; 2 tasks were not run"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"], [20240102, "000002"]], 2, backup, 2,
                                 debug_log=True)
    assert not Path(backup).exists()
    assert "TASK_ABANDONED" not in Path(backup + ".log").read_text()


@pytest.mark.slow
@pytest.mark.parametrize("dynamic_njobs", [False, True])
def test_interpreter_that_cannot_start_is_an_error_not_an_empty_success(tmp_path, monkeypatch, dynamic_njobs):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # a directory: exists, cannot run
    with pytest.raises(RuntimeError, match="Failed to start the worker processes.*1 task was not run"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"]], 1, str(tmp_path / "dir.bin"), 1,
                                 dynamic_njobs=dynamic_njobs)


def test_workers_beyond_the_tasks_are_not_started(tmp_path, fake_interpreter, capfd):
    # Children that end at once, before they are ready: the run fails without
    # a task run, and without the pauses between failed starts.
    fake_interpreter("echo \"ModuleNotFoundError: No module named 'msgpack'\" >&2\nexit 1\n")
    with pytest.raises(RuntimeError, match="Failed to start the worker processes"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"], [20240102, "000002"]], 2**31,
                                 str(tmp_path / "b.bin"), 1)
    assert "🚀 启动 2 个worker处理 2 个任务" in capfd.readouterr().out


@pytest.mark.slow
@pytest.mark.parametrize("dynamic_njobs", [False, True])
def test_children_that_exit_at_once_end_the_run(tmp_path, monkeypatch, dynamic_njobs):
    # Each child ends before answering: the workers give up and the run ends
    # at once with the error; the controller stops with it instead of
    # waiting for workers that gave up.
    monkeypatch.setenv("PYTHON_INTERPRETER", "/bin/true")
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="Failed to start the worker processes"):
        korvanta.run_pools_queue(plain, [[20240101, "000001"], [20240102, "000002"]], 1,
                                 str(tmp_path / "true.bin"), 1, dynamic_njobs=dynamic_njobs)
    assert not (tmp_path / "true.bin").exists()
    assert time.monotonic() - started < 30


# The frame stream of a script that stands in for the worker script.
FAKE_CHILD_FRAMES = """#!{python}
import os, struct, sys
import msgpack

def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data

def frame(payload):
    os.write(1, struct.pack("<I", len(payload)) + payload)

"""

FAKE_CHILD = FAKE_CHILD_FRAMES + """
# Answers each request by its task code.
frame(msgpack.packb({{"ready": True}}))
while True:
    (length,) = struct.unpack("<I", read_exact(4))
    if length == 0:
        break
    task = msgpack.unpackb(read_exact(length))["task"]
    code = task["code"]
    if code == "000001":    # the shape of an error reply: placeholder key
        frame(msgpack.packb({{"result": {{"date": 0, "code": "", "timestamp": 1, "facs": [1.5]}}}}))
    elif code == "000002":  # undecodable factor value
        frame(msgpack.packb({{"result": [task["date"], code, 1, ["x"]]}}))
    elif code == "000003":  # empty reply frame
        frame(b"")
    elif code == "000004":  # absurd length: a protocol failure
        os.write(1, struct.pack("<I", 0xFFFFFFFF))
    else:
        frame(msgpack.packb({{"result": {{"date": task["date"], "code": code, "timestamp": 1, "facs": [2.5]}}}}))
"""


@pytest.mark.slow
def test_parent_stores_replies_under_the_task_sent_and_survives_bad_frames(tmp_path, monkeypatch):
    fake = tmp_path / "fake_python"
    fake.write_text(FAKE_CHILD.format(python=PYTHON))
    fake.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake))
    backup = str(tmp_path / "fake.bin")
    tasks = [[20240101 + i, "%06d" % i] for i in range(1, 6)]
    result = korvanta.run_pools_queue(plain, tasks, 1, backup, 1, debug_log=True)
    rows = {(int(r[0]), int(r[1])): r[3] for r in result}
    assert sorted(rows) == [(20240101 + i, i) for i in range(1, 6)]   # no (0, "") key
    assert rows[(20240102, 1)] == 1.5
    assert np.isnan(rows[(20240103, 2)]) and np.isnan(rows[(20240104, 3)]) and np.isnan(rows[(20240105, 4)])
    assert rows[(20240106, 5)] == 2.5
    log = Path(backup + ".log").read_text()
    assert "任务(date=20240103, code=000002) 结果解析失败: invalid type: \"x\", expected f32" in log
    assert "任务(date=20240104, code=000003) 结果解析失败: IO error while reading marker" in log
    assert log.count("结果长度超出上限: 4294967295 字节") == 3
    assert "TASK_ABANDONED" in log


INCOMPLETE_INSTALL = r"""
import os, shutil, sys
folder, module = sys.argv[1], sys.argv[2]
shutil.copy(module, folder)  # the module alone, without the guardian beside it
sys.path.insert(0, folder)
import korvanta

def fac(date, code):
    return [1.0]

def by_date(date):
    return []

calls = {
    "queue": lambda: korvanta.run_pools_queue(fac, [[20240101, "000001"], [20240102, "000001"]], 1,
                                              os.path.join(folder, "b.bin"), 1),
    "date_only": lambda: korvanta.run_pools_queue_date_only(by_date, [20240101], 1, os.path.join(folder, "d.bin"), 1),
    "simple": lambda: korvanta.run_pools_simple(os.path.join, [[20240101, "000001"]], 1,
                                                log_path=os.path.join(folder, "s.log")),
}
guardian = os.path.join(folder, "korvanta_guardian")
for kind in ("missing", "not executable"):
    if kind == "not executable":
        open(guardian, "w").close()
    for name, call in calls.items():
        try:
            call()
            print(kind, name, "returned")
        except RuntimeError as e:
            print(kind, name, e)
"""


def test_a_missing_guardian_is_an_incomplete_install_named_by_its_path(tmp_path):
    script = tmp_path / "incomplete.py"
    script.write_text(INCOMPLETE_INSTALL)
    folder = tmp_path / "install"
    folder.mkdir()
    done = subprocess.run([PYTHON, str(script), str(folder), korvanta.__file__], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = [line for line in done.stdout.splitlines() if line.startswith(("missing ", "not executable "))]
    guardian = folder / "korvanta_guardian"
    refusal = (f"Failed to start the worker processes: the child guardian {guardian} is missing or cannot be run: "
               f"this installation of korvanta is incomplete (install it again); ")
    expected = [f"{kind} {name} {refusal}{not_run}" for kind in ("missing", "not executable")
                for name, not_run in (("queue", "2 tasks were not run"), ("date_only", "1 date was not run"),
                                      ("simple", "1 task was not run"))]
    assert lines == expected
    assert "PYTHON_INTERPRETER" not in done.stdout


AHEAD_CHILD = FAKE_CHILD_FRAMES + """
# The first child answers its first task at once, so that its second comes
# with a third sent ahead; it reads both, then either announces its end in
# the reply to the second ("exiting"), or closes its input (the fourth, sent
# ahead once the third begins, cannot be written) and ends after answering
# the third.
first = not os.path.exists({marker!r})
open({marker!r}, "a").close()

def read_task():
    (length,) = struct.unpack("<I", read_exact(4))
    if length == 0:
        sys.exit(0)
    return msgpack.unpackb(read_exact(length))["task"]

def reply(task, **extra):
    result = {{"date": task["date"], "code": task["code"], "timestamp": 1, "facs": [2.5]}}
    frame(msgpack.packb(dict(result=result, **extra)))

frame(msgpack.packb({{"ready": True}}))
reply(read_task())
if first:
    second, third = read_task(), read_task()
    if {how!r} == "exiting":
        reply(second, exiting=True)
        sys.exit(0)
    os.close(0)
    reply(second)
    reply(third)
    sys.exit(0)
while True:
    reply(read_task())
"""


@pytest.mark.parametrize("how", ["exiting", "closed input"])
def test_a_task_sent_ahead_to_a_child_that_cannot_take_it_runs_on_the_next(tmp_path, monkeypatch, how):
    fake = tmp_path / "fake_python"
    fake.write_text(AHEAD_CHILD.format(python=PYTHON, marker=str(tmp_path / "first_child_started"), how=how))
    fake.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake))
    tasks = [[20240101, "%06d" % i] for i in range(1, 9)]
    result = korvanta.run_pools_queue(plain, tasks, 1, str(tmp_path / "b.bin"), 1)
    assert sorted((int(r[0]), int(r[1]), r[3]) for r in result) == [(20240101, i, 2.5) for i in range(1, 9)]


@pytest.mark.slow
def test_interpreter_that_cannot_run_the_script_stops_the_run_with_its_error(tmp_path, fake_interpreter):
    fake_interpreter("echo \"ModuleNotFoundError: No module named 'msgpack'\" >&2\nexit 1\n")
    backup = str(tmp_path / "nomsgpack.bin")
    tasks = [[20240101, "%06d" % i] for i in range(30)]
    with pytest.raises(RuntimeError, match="No module named 'msgpack'.*30 tasks were not run"):
        korvanta.run_pools_queue(plain, tasks, 1, backup, 1)
    # Nothing was stored as a result, so a corrected rerun runs every task.
    assert not Path(backup).exists()


def by_date(date):
    return []


def unwritable_backups(tmp_path):
    foreign = tmp_path / "notes.txt"
    foreign.write_bytes(b"my notes, not a backup\n" * 10)
    wider = tmp_path / "wider.bin"
    korvanta.run_pools_queue(plain, [[20240101, "000001"]], 1, str(wider), 5, return_results=False)
    return {
        "missing folder": (tmp_path / "missing" / "b.bin", OSError, "No such file"),
        "foreign file": (foreign, ValueError, "缺少 KVBACKUP 文件头"),
        "other factor count": (wider, ValueError, "Factor count mismatch: file has 5, expected 2"),
    }


@pytest.mark.parametrize("case", ["missing folder", "foreign file", "other factor count"])
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_backup_that_cannot_be_appended_to_is_refused_before_any_task_runs(tmp_path, monkeypatch, case, runner):
    path, error, text = unwritable_backups(tmp_path)[case]
    before = path.read_bytes() if path.exists() else None
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # a child started anyway would fail the call otherwise
    with pytest.raises(error, match=text):
        if runner == "queue":
            korvanta.run_pools_queue(plain, [[20240102, "000002"]], 1, str(path), 2)
        else:
            korvanta.run_pools_queue_date_only(by_date, [20240102], 1, str(path), 2)
    assert (path.read_bytes() if path.exists() else None) == before


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("new_task", [False, True])
def test_another_factor_count_is_refused_whether_or_not_tasks_remain(tmp_path, monkeypatch, runner, new_task):
    backup = tmp_path / "b.bin"
    stored = [[20240101, "000001"], [20240101, "000002"]]
    korvanta.run_pools_queue(plain, stored, 1, str(backup), 2, return_results=False)
    before = backup.read_bytes()
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # a child started anyway would fail the call otherwise
    message = (f"^Factor count mismatch: file has 2, expected 3, file={re.escape(str(backup))}; pass "
               "expected_result_length=2 to add to this file, or give another backup_file$")
    with pytest.raises(ValueError, match=message):
        if runner == "queue":
            korvanta.run_pools_queue(plain, stored + [[20240102, "000003"]] * new_task, 1, str(backup), 3)
        else:
            korvanta.run_pools_queue_date_only(by_date, [20240101] + [20240102] * new_task, 1, str(backup), 3)
    assert backup.read_bytes() == before


def two_by_date(date):
    import pandas as pd
    return [pd.Series([1.0], index=["000001"]), pd.Series([2.0], index=["000001"])]


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_the_factor_count_refusals_two_ways_on_both_work(tmp_path, monkeypatch, runner):
    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)

    def call(path, width, date):
        if runner == "queue":
            korvanta.run_pools_queue(plain, [[date, "000001"]], 1, str(path), width, return_results=False)
        else:
            korvanta.run_pools_queue_date_only(two_by_date, [date], 1, str(path), width)

    backup = tmp_path / "b.bin"
    call(backup, 2, 20240101)
    with pytest.raises(ValueError) as refused:
        call(backup, 3, 20240102)
    advice = re.search(r"; pass expected_result_length=(\d+) to add to this file, or give another backup_file$",
                       str(refused.value))
    call(backup, int(advice.group(1)), 20240102)
    call(tmp_path / "other.bin", 3, 20240102)
    assert [(int(r[0]), len(r)) for r in korvanta.query_backup(str(backup))] == [(20240101, 5), (20240102, 5)]
    assert [(int(r[0]), len(r)) for r in korvanta.query_backup(str(tmp_path / "other.bin"))] == [(20240102, 6)]


def run_over_flat(runner, path, records, new_task):
    """A run over the stored tasks of a flat backup, with one new task or none."""
    if runner == "queue":
        tasks = [[d, c] for d, c, _, _ in records] + ([[20240109, "000099"]] if new_task else [])
        korvanta.run_pools_queue(plain, tasks, 1, str(path), 4)
    else:
        korvanta.run_pools_queue_date_only(by_date, [20240102, 20240103, 20240104] + [20240109] * new_task,
                                           1, str(path), 4)


@pytest.mark.parametrize("version", [2, 3])
@pytest.mark.parametrize("change", sorted(bf.FLAT_HEADER_CHANGES))
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("new_task", [False, True], ids=["every task stored", "one task new"])
def test_a_resume_from_a_flat_header_whose_record_size_disagrees_is_refused(
        tmp_path, monkeypatch, version, change, runner, new_task):
    # Read at the wrong stride, the stored keys (and the rows returned) would be other fields' bytes.
    records = [(20240102 + i % 3, f"{i:06d}", i, [float(i)] * 4) for i in range(10)]
    whole = tmp_path / "whole.bin"
    (bf.write_v3 if version == 3 else bf.write_v2)(whole, records, 4)
    data, stated, calculated = bf.with_flat_header_changed(whole.read_bytes(), change)
    path = tmp_path / "b.bin"
    path.write_bytes(data)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # a child started anyway would fail the call otherwise
    text = f"Record size mismatch: header says {stated}, calculated {calculated}. File may be corrupt., file={path}"
    with pytest.raises(OSError, match=re.escape(text) + "$"):
        run_over_flat(runner, path, records, new_task)
    assert path.read_bytes() == data


@pytest.fixture
def flat_backup(tmp_path, request):
    """A flat backup of ten records over three dates, its bytes and its records."""
    version = request.param
    records = [(20240102 + i % 3, f"{i:06d}", i, [float(i)] * 4) for i in range(10)]
    path = tmp_path / "b.bin"
    (bf.write_v3 if version == 3 else bf.write_v2)(path, records, 4)
    return version, path, path.read_bytes(), records


@pytest.mark.parametrize("flat_backup", [2, 3], indirect=True)
@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_flat_backup_with_a_pending_task_is_refused(tmp_path, monkeypatch, flat_backup, runner):
    # No run can append to it: refused with the writer's text (from the header
    # where it counts fewer records than the run's tasks).
    version, path, data, records = flat_backup
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # a child started anyway would fail the call otherwise
    text = f"不支持的备份文件版本 {version}，仅支持 v4 格式写入, file={path}; to append to it, convert it first: "
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        run_over_flat(runner, path, records, True)
    assert path.read_bytes() == data


@pytest.mark.parametrize("flat_backup", [2, 3], indirect=True)
def test_a_flat_backup_that_holds_every_task_is_read_back(tmp_path, monkeypatch, flat_backup):
    version, path, data, records = flat_backup
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # no child may start
    tasks = [[d, c] for d, c, _, _ in records]
    rows = korvanta.run_pools_queue(plain, tasks, 1, str(path), 4)
    assert sorted((int(r[0]), float(r[3])) for r in rows) == sorted((d, v[0]) for d, _, _, v in records)
    assert korvanta.run_pools_queue_date_only(by_date, [20240102, 20240103, 20240104], 1, str(path), 4) is None
    assert path.read_bytes() == data


# ---- log files that are not regular files --------------------------------------------------

def constant_task(date, code):
    return [1.0]


LOG_RUNS = {
    # The queue runners' debug log sits beside the backup as "{backup}.log".
    "queue debug log": lambda node: korvanta.run_pools_queue(
        constant_task, [[20240101, "000001"]], 1, str(node.path)[: -len(".log")], 1, debug_log=True),
    "date-only debug log": lambda node: korvanta.run_pools_queue_date_only(
        by_date, [20240101], 1, str(node.path)[: -len(".log")], 1, debug_log=True),
    "simple log": lambda node: korvanta.run_pools_simple(max, [], 1, log_path=str(node.path)),
}


@pytest.mark.parametrize("run", sorted(LOG_RUNS))
def test_a_log_that_is_not_a_regular_file_is_refused_before_the_run(tmp_path, make_node, run):
    node = make_node(tmp_path, "b.bin.log")
    with pytest.raises(OSError, match=node.refusal):
        LOG_RUNS[run](node)
    node.check_untouched()  # and no backup made beside it


# Each of a run's own files, the others on as well: refused before any is made.
OWN_FILES = ["b.bin", "b.bin.log", "b.bin.progress.jsonl", "b.bin.control"]


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("name", OWN_FILES)
def test_a_run_file_that_is_not_a_regular_file_is_refused_before_any_file_is_made(tmp_path, make_node, runner, name):
    node = make_node(tmp_path, name)
    backup = str(tmp_path / "b.bin")
    options = dict(debug_log=True, progress_log=True, dynamic_njobs=True)
    with pytest.raises(OSError, match=node.refusal):
        if runner == "queue":
            korvanta.run_pools_queue(constant_task, [[20240101, "000001"]], 1, backup, 1, **options)
        else:
            korvanta.run_pools_queue_date_only(by_date, [20240101], 1, backup, 1, **options)
    node.check_untouched()


# ---- what a child is started with ------------------------------------------------------------


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_children_hold_no_descriptor_of_the_runs_files_nor_of_the_callers(tmp_path, fake_interpreter, runner):
    # Every child lists what it was started with, then becomes the interpreter: those of a run that
    # makes the backup, and those of one that resumes it. The caller's own inheritable file and pipe
    # stay with the caller, as a subprocess's would by default.
    listings = tmp_path / "fds"
    listings.mkdir()
    fake_interpreter(f'{fd_listing_command(listings)}\nexec {shlex.quote(PYTHON)} "$@"\n')
    run = tmp_path / "run"  # the backup and every file the run makes beside it
    run.mkdir()
    backup = str(run / "b.bin")
    (run / "b.bin.control").write_text('{"n_jobs": 2}')
    options = dict(backup_batch_size=2, debug_log=True, progress_log=True, dynamic_njobs=True)
    with inheritable_descriptors(run) as callers:
        for dates in (range(20240101, 20240105), range(20240101, 20240109)):
            if runner == "queue":
                korvanta.run_pools_queue(plain, [[d, "000001"] for d in dates], 2, backup, 1, **options)
            elif runner == "date_only":
                korvanta.run_pools_queue_date_only(two_by_date, list(dates), 2, backup, 2, **options)
            else:  # a function every child imports
                korvanta.run_pools_simple(os.path.join, [[str(d), "000001"] for d in dates], 2,
                                          log_path=str(run / "s.log"))
    if runner != "simple":
        assert len(korvanta.query_backup(backup)) == 8
    processes, held = listed_fd_targets(listings)
    assert processes == 4 and held
    assert [target for target in held if target.startswith(str(run)) or target in callers] == []

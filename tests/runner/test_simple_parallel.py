"""The minimal task runner: argument checks, the error log and real children."""
import glob
import os
import re
import sys
import textwrap
import time
from pathlib import Path

import pytest

import korvanta

HELPER = textwrap.dedent('''
    import os
    import sys
    import time


    def task(date, code):
        if code == "raise":
            raise ValueError("boom " + date)
        if code == "crash":
            os._exit(3)
        if code == "hang":
            time.sleep(60)
        if code == "print":
            print("DONE?", flush=True)          # must not count as an acknowledgement
            os.write(1, b"raw noise\\n")
        if code == "badstderr":
            os.write(2, b"\\xff\\xfe broken\\n")
            os.write(2, b"after the broken line\\n")
        path = os.path.join(os.environ["SIMPLE_TEST_OUT"], f"{date}_{code}")
        with open(path, "a") as f:
            f.write(f"{type(date).__name__} {type(code).__name__}\\n")
''')


@pytest.fixture
def helper(tmp_path, monkeypatch):
    """A picklable task function in a module the children can import."""
    mod_dir = tmp_path / "mod"
    mod_dir.mkdir()
    (mod_dir / "simple_helper.py").write_text(HELPER)
    out = tmp_path / "out"
    out.mkdir()
    monkeypatch.syspath_prepend(str(mod_dir))
    monkeypatch.setenv("PYTHONPATH", str(mod_dir))
    monkeypatch.setenv("SIMPLE_TEST_OUT", str(out))
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    import simple_helper
    yield simple_helper.task, out
    sys.modules.pop("simple_helper", None)


def scripts_left():
    # Only this process's scripts: other runs on the machine have their own.
    return set(glob.glob(f"/tmp/simple_worker_*_p{os.getpid()}_*.py"))


def log_lines(path: Path):
    return path.read_text().splitlines()


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(args=("a", "b")), TypeError, "argument 'args'"),
    (dict(args=[[1, "a"], ("20240101", "000001")]), TypeError,
     "argument 'args': task 1 (('20240101', '000001')): 'tuple' object cannot be converted to 'PyList'"),
    (dict(args=[[20240101, "000001", 3]]), ValueError, "Each task should have exactly 2 parameters"),
    (dict(args=[[20240101]]), ValueError, "Each task should have exactly 2 parameters"),
    (dict(n_jobs=-1), OverflowError, None),
    (dict(n_jobs="2"), TypeError, "argument 'n_jobs'"),
    (dict(log_path=None), TypeError, "argument 'log_path'"),
    (dict(python_function="f"), TypeError, "python_function must be callable, got str"),
    (dict(python_function=len), TypeError, "python_function cannot be called as python_function(date, code)"),
])
def test_bad_arguments_raise_before_anything_happens(tmp_path, capfd, kwargs, exc, message):
    log = tmp_path / "run.log"
    call = dict(python_function=max, args=[[20240101, "000001"]], n_jobs=1, log_path=str(log))
    call.update(kwargs)
    with pytest.raises(exc, match=re.escape(message) if message else None):
        korvanta.run_pools_simple(**call)
    assert capfd.readouterr().out == ""
    assert not log.exists()


def two_arguments(date, code):
    return None


@pytest.mark.parametrize("tasks", [[[20240101, "000001"]], []])
def test_nul_in_the_log_path_is_refused_before_anything_is_created(tmp_path, capfd, tasks):
    # Cut at the NUL, "a\0b" used to create the log "a".
    with pytest.raises(ValueError, match="^embedded null byte$"):
        korvanta.run_pools_simple(two_arguments, tasks, 1, log_path=str(tmp_path / "a") + "\0b")
    assert capfd.readouterr().out == ""
    assert list(tmp_path.iterdir()) == []


def test_unpicklable_function_raises_after_the_count_line(tmp_path, capfd):
    log = tmp_path / "run.log"
    with pytest.raises(ValueError, match=r"^Cannot pickle the Python function: \w+: "):
        korvanta.run_pools_simple(lambda d, c: None, [[1, "a"]], 1, log_path=str(log))
    assert "📋 总任务数: 1" in capfd.readouterr().out
    assert not log.exists()


def test_log_in_missing_directory_raises_ioerror(tmp_path):
    path = tmp_path / "missing" / "run.log"
    with pytest.raises(OSError, match=r"^创建日志文件失败 " + re.escape(str(path)) + r": .*\(os error 2\)$"):
        korvanta.run_pools_simple(max, [], 1, log_path=str(path))


def test_zero_workers_run_nothing_and_leave_an_empty_log(tmp_path, capfd):
    log = tmp_path / "run.log"
    log.write_text("old content\n")
    assert korvanta.run_pools_simple(max, [[1, "a"], [2, "b"]], 0, log_path=str(log)) is None
    out = capfd.readouterr().out
    assert "📋 总任务数: 2" in out
    assert "🚀 启动 0 个worker处理任务" in out
    assert "✅ 任务完成！共处理 0 个任务，耗时: " in out
    assert "未完成 2 个任务" in out
    assert log.read_text() == ""


def test_workers_beyond_the_tasks_are_not_started(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # exists, cannot run: no child starts
    with pytest.raises(RuntimeError, match="^Failed to start the worker processes"):
        korvanta.run_pools_simple(max, [[1, "a"], [2, "b"]], 2**31, log_path=str(tmp_path / "run.log"))
    assert "🚀 启动 2 个worker处理任务" in capfd.readouterr().out


def test_default_log_path_is_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    korvanta.run_pools_simple(max, [], 0)
    assert (tmp_path / "run_pools_simple.log").exists()


@pytest.mark.slow
def test_every_task_runs_once_and_prints_do_not_count(helper, tmp_path, capfd):
    task, out = helper
    before = scripts_left()
    tasks = [[20240000 + i, f"{i:06d}"] for i in range(299)] + [[20249999, "print"]]
    log = tmp_path / "run.log"
    korvanta.run_pools_simple(task, tasks, 4, log_path=str(log))
    text = capfd.readouterr().out
    assert "✅ 任务完成！共处理 300 个任务" in text
    assert "失败" not in text
    written = sorted(os.listdir(out))
    assert written == sorted(f"{d}_{c}" for d, c in tasks)
    # Dates and codes reach the function as text, leading zeros kept.
    assert {(out / name).read_text() for name in written} == {"str str\n"}
    assert "000007" in written[7]
    # The user's prints are logged as standard error, never taken as answers.
    lines = log_lines(log)
    assert not [l for l in lines if "[PROTOCOL]" in l or "[COMMUNICATION]" in l]
    assert any("[PYTHON_STDERR] DONE?" in l for l in lines)
    assert scripts_left() <= before


@pytest.mark.slow
def test_failing_tasks_are_reported_as_failed(helper, tmp_path, capfd):
    task, out = helper
    tasks = [[1, "raise"], [2, "ok1"], [3, "raise"], [4, "badstderr"], [5, "ok2"]]
    log = tmp_path / "run.log"
    korvanta.run_pools_simple(task, tasks, 2, log_path=str(log))
    text = capfd.readouterr().out
    assert "✅ 任务完成！共处理 3 个任务" in text
    assert "❌ 失败 2 个任务，未完成 0 个任务，详见日志: " + str(log) in text
    # Standard output is no terminal: each count is a line of its own, with no carriage return.
    assert "\r" not in text
    progress = [line for line in text.split("\n") if "📊 已完成" in line]
    assert len(progress) == 5
    assert all(re.fullmatch(r"\[[^\]]+\] 📊 已完成 \d/5 个任务(, 失败 \d 个)?", line) for line in progress), progress
    lines = log_lines(log)
    failed = sorted(l.split("[TASK_FAILED] ")[1] for l in lines if "[TASK_FAILED]" in l)
    assert failed == ["任务失败: date=1, code=raise", "任务失败: date=3, code=raise"]
    assert any("[PYTHON_STDERR] ❌ Worker任务失败: 1, raise -> boom 1" in l for l in lines)
    # Invalid UTF-8 on standard error is replaced and reading goes on.
    assert any(l.endswith("[PYTHON_STDERR] \ufffd\ufffd broken") for l in lines)
    assert any(l.endswith("[PYTHON_STDERR] after the broken line") for l in lines)
    assert sorted(os.listdir(out)) == ["2_ok1", "4_badstderr", "5_ok2"]
    first = next(l for l in lines if "[TASK_FAILED]" in l)
    assert re.match(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Worker [01]\] \[TASK_FAILED\] ", first)


@pytest.mark.slow
def test_crashing_and_hanging_children_end_only_their_worker(helper, tmp_path, capfd, monkeypatch):
    task, out = helper
    # Long enough for a child that starts on a busy machine to acknowledge
    # its first task; the hanging task is the only one that waits it out.
    monkeypatch.setenv("SIMPLE_WORKER_TASK_TIMEOUT_SECS", "+3")
    before = scripts_left()
    tasks = [[1, "crash"], [2, "hang"]] + [[10 + i, f"n{i}"] for i in range(30)]
    log = tmp_path / "run.log"
    # The two lost tasks fail the call, after the others ran.
    with pytest.raises(RuntimeError, match=re.escape(
            "2 of 32 tasks were not run (1 waited past the acknowledgement time-out (SIMPLE_WORKER_TASK_TIMEOUT_SECS), "
            f"1 went with a child that ended or whose pipe broke); every error is in the log {log}")):
        korvanta.run_pools_simple(task, tasks, 3, log_path=str(log))
    text = capfd.readouterr().out
    assert "✅" not in text
    assert "未完成 2 个任务" in text
    lines = log_lines(log)
    assert any(l.endswith("[COMMUNICATION] stdout 通道提前关闭") for l in lines)
    assert any(l.endswith("[TIMEOUT] 等待确认信号超时: 3 秒") for l in lines)
    assert len(os.listdir(out)) == 30
    assert scripts_left() <= before


# ---- runs that leave tasks unrun fail ----------------------------------------------------------

OWN_ADVICE = f"set PYTHON_INTERPRETER to an interpreter with msgpack (this process's own interpreter is {sys.executable})"

# Case: (the stand-in interpreter's shell text, the reason the error gives).
# The wrappers stand for what users meet: a wrapper whose interpreter is
# missing, an interpreter without msgpack, one that never gets going.
CANNOT_START = {
    "a wrapper that cannot start the interpreter": (
        'exec "{missing}" "$@"\n',
        r"the child process ended before it was ready \(exit status 127; last error output: .*not found\)"),
    "an interpreter without msgpack": (
        'PYTHONPATH="{no_msgpack}" exec "{python}" "$@"\n',
        r"the child process ended before it was ready \(exit status 1; last error output: ModuleNotFoundError: "
        r"No module named 'msgpack'\)"),
    "a hanging wrapper": ("sleep 60\n", r"the child process did not become ready within 2s"),
    "a directory": (None, re.escape("Permission denied (os error 13)")),
}


@pytest.mark.parametrize("case", sorted(CANNOT_START))
def test_a_run_whose_children_cannot_start_fails_with_the_interpreter_advice(tmp_path, monkeypatch, capfd,
                                                                            fake_interpreter, case):
    body, reason = CANNOT_START[case]
    no_msgpack = tmp_path / "no_msgpack"
    no_msgpack.mkdir()
    (no_msgpack / "msgpack.py").write_text("raise ModuleNotFoundError(\"No module named 'msgpack'\")\n")
    if body is None:
        monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # exists, but cannot be run
        interpreter = tmp_path
    else:
        interpreter = fake_interpreter(body.format(missing=tmp_path / "missing_python", python=sys.executable,
                                                   no_msgpack=no_msgpack))
    # A start that hangs is stopped at the time-out where that is below the start-up limit.
    monkeypatch.setenv("SIMPLE_WORKER_TASK_TIMEOUT_SECS", "2")
    log = tmp_path / "run.log"
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failed:
        korvanta.run_pools_simple(max, [[1, "a"], [2, "b"], [3, "c"]], 2, log_path=str(log))
    assert time.monotonic() - started < 30
    assert re.fullmatch(re.escape(f"Failed to start the worker processes (interpreter '{interpreter}'): ") + reason +
                        re.escape(f"; 3 tasks were not run; {OWN_ADVICE}"), str(failed.value)), str(failed.value)
    assert "✅" not in capfd.readouterr().out
    assert len([l for l in log_lines(log) if "[PROCESS_START]" in l]) == 2


def test_a_module_the_children_cannot_import_fails_the_run(helper, tmp_path, monkeypatch, capfd):
    task, out = helper
    monkeypatch.delenv("PYTHONPATH")  # the parent imports the helper; its children cannot
    log = tmp_path / "run.log"
    with pytest.raises(RuntimeError, match=re.escape(
            "2 of 2 tasks were not run (2 could not load python_function in the child (ModuleNotFoundError: No module "
            "named 'simple_helper'; its module must be importable by the children's interpreter, see PYTHONPATH)); "
            f"every error is in the log {log}")):
        korvanta.run_pools_simple(task, [[1, "a"], [2, "b"]], 1, log_path=str(log))
    assert os.listdir(out) == []
    assert "✅" not in capfd.readouterr().out
    assert any("[TASK_NOT_LOADED] 无法加载函数: date=1, code=a: ModuleNotFoundError" in l for l in log_lines(log))


def scripts_own_function(date, code):
    return None


def test_a_function_of_the_callers_script_is_refused_before_the_log_is_made(tmp_path, monkeypatch, capfd):
    # Pickled, it names __main__, which in a child is its worker program.
    scripts_own_function.__module__ = "__main__"
    monkeypatch.setattr(sys.modules["__main__"], "scripts_own_function", scripts_own_function, raising=False)
    log = tmp_path / "run.log"
    try:
        with pytest.raises(TypeError, match=re.escape(
                "python_function cannot be given to the worker processes: its pickled copy refers to "
                "'__main__.scripts_own_function', which the children cannot load (their __main__ is their worker "
                "program); define the function in a module file that the children can import (see PYTHONPATH)")):
            korvanta.run_pools_simple(scripts_own_function, [[1, "a"]], 1, log_path=str(log))
    finally:
        scripts_own_function.__module__ = __name__
    assert not log.exists()
    assert "📋 总任务数: 1" in capfd.readouterr().out


def test_interpreter_that_cannot_start_is_logged(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path))  # exists, but is a directory
    log = tmp_path / "run.log"
    with pytest.raises(RuntimeError, match="^Failed to start the worker processes"):
        korvanta.run_pools_simple(max, [[1, "a"], [2, "b"]], 2, log_path=str(log))
    starts = [l for l in log_lines(log) if "[PROCESS_START] 启动Python进程失败: " in l]
    assert len(starts) == 2

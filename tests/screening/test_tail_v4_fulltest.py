"""The full-test queue against the stand-in worker package in standin/.

The stand-in (standin/quorvane/tail_v4.py) speaks the child's side of the
frame protocol, takes scripted behaviours per task key or factor name, and
records what each child saw.
"""
import contextlib
import fcntl
import json
import os
import re
import sys
import threading
import time
from pathlib import Path

import msgpack
import pytest

import korvanta

STANDIN_ROOT = Path(__file__).resolve().parent / "standin"
QUEUES = [korvanta.tail_v4_run_fulltest_queue, korvanta.tail_v5_run_fulltest_queue]
STAGES_GAPS = {"g5-raw": ("raw", 5), "g5-neu": ("neu", 5), "g1-raw": ("raw", 1), "g1-neu": ("neu", 1)}


class Standin:
    def __init__(self, record: Path, monkeypatch):
        self.record = record
        self.monkeypatch = monkeypatch

    def behave(self, **behaviours):
        self.monkeypatch.setenv("QUORVANE_STANDIN_BEHAVIOURS", json.dumps(behaviours))

    def starts(self):
        return [json.loads(p.read_text()) for p in sorted(self.record.glob("start_*.json"))]

    def requests(self):
        frames = []
        for p in sorted(self.record.glob("requests_*.txt")):
            frames += [bytes.fromhex(line) for line in p.read_text().split()]
        return frames

    def children_gone(self):
        return all(not Path(f"/proc/{s['pid']}").exists() for s in self.starts())

    def scripts_gone(self):
        return all(not Path(s["argv"][0]).parent.exists() for s in self.starts())


@pytest.fixture
def standin(tmp_path, monkeypatch):
    record = tmp_path / "record"
    record.mkdir()
    monkeypatch.setenv("TAIL_V4_PROJECT_ROOT", str(STANDIN_ROOT))
    monkeypatch.setenv("QUORVANE_STANDIN_RECORD", str(record))
    for name in ("QUORVANE_STANDIN_BEHAVIOURS", "QUORVANE_STANDIN_IGNORE_STOP", "TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS"):
        monkeypatch.delenv(name, raising=False)
    return Standin(record, monkeypatch)


def run(cache, gap5, gap1, queue=korvanta.tail_v4_run_fulltest_queue, **kwargs):
    return queue("v4", gap5, gap1, str(cache), temp_root(cache), "/src", "/style.parquet", **kwargs)


def temp_root(cache):
    """The queue's temporary root, beside its cache in the test's own folder: the queue only
    passes it on to its workers."""
    return str(Path(cache).with_name(Path(cache).name + ".temp"))


def done_dir(cache):
    return Path(cache) / "postprocess_fulltest" / "done"


def marker_reference(factor_name, stage, gap, task_key):
    """The marker as Python's json writes it: the same escapes and layout."""
    return json.dumps({"factor_name": factor_name, "gap": gap, "stage": stage, "task_key": task_key},
                      indent=2, sort_keys=True, ensure_ascii=False)


def frame_task(frame):
    assert int.from_bytes(frame[:4], "little") == len(frame) - 4
    return msgpack.unpackb(frame[4:], raw=False)


# ---- one full run ------------------------------------------------------------------


def test_eight_tasks_in_order_with_markers_configuration_and_environment(standin, tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("PYTHONPATH", "/inherited/path/is/replaced")
    cache = tmp_path / "cache"
    result = run(cache, ["f1", "B"], ["B", 'C "q"\t\\'], fulltest_jobs=1, min_valid=7, index_name="000300",
                 start_date="2020-01-01")
    assert list(result) == ["processed_tasks", "restored_tasks", "bucket_counts"]
    assert result["processed_tasks"] == 8 and result["restored_tasks"] == 0
    assert result["bucket_counts"] == {"g5-raw": 2, "g5-neu": 2, "g1-raw": 2, "g1-neu": 2}

    tasks = [frame_task(f) for f in standin.requests()]
    expected = [("f1", "raw", 5), ("f1", "neu", 5), ("B", "raw", 5), ("B", "neu", 5), ("B", "raw", 1),
                ("B", "neu", 1), ('C "q"\t\\', "raw", 1), ('C "q"\t\\', "neu", 1)]
    assert [(t["factor_name"], t["stage"], t["gap"]) for t in tasks] == expected
    assert tasks[6]["task_key"] == "raw_gap1_C__q___"
    # The worked example of the protocol, byte for byte as the child read it.
    assert standin.requests()[0] == bytes.fromhex(
        "34000000" "84" "a8" + b"task_key".hex() + "ab" + b"raw_gap5_f1".hex() + "ab" + b"factor_name".hex()
        + "a2" + b"f1".hex() + "a5" + b"stage".hex() + "a3" + b"raw".hex() + "a3" + b"gap".hex() + "05")

    markers = sorted(p.name for p in done_dir(cache).iterdir())
    assert markers == sorted(t["task_key"] + ".json" for t in tasks)
    for t in tasks:
        text = (done_dir(cache) / (t["task_key"] + ".json")).read_text(encoding="utf-8")
        assert text == marker_reference(t["factor_name"], t["stage"], t["gap"], t["task_key"])

    (start,) = standin.starts()
    config = {"ver": "v4", "temp_root": temp_root(cache), "source_dir": "/src", "factor_names": ["f1", "B", 'C "q"\t\\'],
              "start_date": "2020-01-01", "backtest_start_date": "2016-02-01", "end_date": "2024-12-31",
              "style_data_path": "/style.parquet", "min_valid": 7, "index_name": "000300"}
    env = start["environment"]
    assert env.pop("TAIL_V4_FULLTEST_WORKER_CONFIG") == json.dumps(config, separators=(",", ":"), ensure_ascii=False)
    assert env == {**{name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                             "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS",
                                             "POLARS_MAX_THREADS", "KORVANTA_NUM_THREADS")},
                   "TAIL_V4_PROJECT_ROOT": str(STANDIN_ROOT), "PYTHONPATH": str(STANDIN_ROOT)}
    assert start["executable"] == sys.executable
    assert start["cwd"] == os.getcwd()
    # The script sat in a private directory of its own, gone with the child.
    script = Path(start["argv"][0])
    assert script.parent.parent == Path("/tmp") and script.parent.name.startswith("tail_v4_fulltest_")
    assert start["script_dir_mode"] == 0o700
    assert standin.scripts_gone() and standin.children_gone()

    # Standard output is no terminal: the start line and each progress line are lines of their own.
    out = capfd.readouterr().out
    assert "\r" not in out and "\x1b" not in out
    lines = out.split("\n")
    assert len(lines) == 10 and lines[-1] == ""
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Fulltest 启动，待处理 8/8 个任务，已恢复 0 个", lines[0])
    assert [re.search(r"Fulltest 进度 (\d)/8", line).group(1) for line in lines[1:-1]] == list("12345678")
    assert re.fullmatch(r"\[[^]]+\] Fulltest 进度 8/8 \(100\.0%\)，已恢复 0 个，g5-raw 2，g5-neu 2，g1-raw 2，"
                        r"g1-neu 2，已用\d+h\d+m\d+s，预计剩余0h0m0s", lines[-2])


def test_shared_keys_and_non_ascii_names(standin, tmp_path):
    cache = tmp_path / "cache"
    result = run(cache, ["a.b", "a_b", "因子"], [], fulltest_jobs=1)
    assert result["processed_tasks"] == 6
    assert sorted(p.name for p in done_dir(cache).iterdir()) == [
        "neu_gap5___.json", "neu_gap5_a_b.json", "raw_gap5___.json", "raw_gap5_a_b.json"]
    # a_b ran after a.b: its marker replaced the one they share.
    assert (done_dir(cache) / "raw_gap5_a_b.json").read_text() == marker_reference("a_b", "raw", 5, "raw_gap5_a_b")
    assert (done_dir(cache) / "neu_gap5___.json").read_bytes() == marker_reference(
        "因子", "neu", 5, "neu_gap5___").encode()
    again = run(cache, ["a.b", "a_b", "因子"], [], queue=korvanta.tail_v5_run_fulltest_queue)
    assert again == {"processed_tasks": 0, "restored_tasks": 6, "bucket_counts": {"g5-raw": 3, "g5-neu": 3}}


# ---- resume ---------------------------------------------------------------------------


def test_resume_skips_marked_tasks_and_a_fresh_start_deletes_the_recovery_directory(standin, tmp_path, capfd):
    cache = tmp_path / "cache"
    assert run(cache, ["A"], ["A"])["processed_tasks"] == 4
    assert len(standin.starts()) == 4  # one worker per pending task, fewer than 32

    # Every marker present: no child, the generation-5 name resumes as well.
    capfd.readouterr()
    again = run(cache, ["A"], ["A"], queue=korvanta.tail_v5_run_fulltest_queue)
    assert again == {"processed_tasks": 0, "restored_tasks": 4,
                     "bucket_counts": {"g5-raw": 1, "g5-neu": 1, "g1-raw": 1, "g1-neu": 1}}
    assert len(standin.starts()) == 4
    out = capfd.readouterr().out
    assert "Fulltest 启动，待处理 0/4 个任务，已恢复 4 个" in out
    assert re.search(r"进度 4/4 \(100\.0%\)，已恢复 4 个，g5-raw 1，g5-neu 1，g1-raw 1，g1-neu 1，"
                     r"已用0h0m0s，预计剩余0h0m0s\n$", out)

    # A deleted marker reruns its task alone; a marker that is not JSON still counts.
    (done_dir(cache) / "neu_gap1_A.json").unlink()
    (done_dir(cache) / "raw_gap5_A.json").write_text("")
    third = run(cache, ["A"], ["A"], fulltest_jobs=32)
    assert (third["processed_tasks"], third["restored_tasks"]) == (1, 3)
    assert [frame_task(f)["task_key"] for f in standin.requests()][-1] == "neu_gap1_A"
    assert len(standin.starts()) == 5

    # resume=False: the whole recovery directory goes first, foreign files included.
    foreign = cache / "postprocess_fulltest" / "notes" / "foreign.txt"
    foreign.parent.mkdir()
    foreign.write_text("x")
    fresh = run(cache, ["A"], [], resume=False)
    assert (fresh["processed_tasks"], fresh["restored_tasks"]) == (2, 0)
    assert not foreign.parent.exists()
    assert sorted(p.name for p in done_dir(cache).iterdir()) == ["neu_gap5_A.json", "raw_gap5_A.json"]


def test_a_marker_write_removes_only_the_temporaries_killed_runs_of_its_markers_left(standin, tmp_path, leftovers):
    cache = tmp_path / "cache"
    done_dir(cache).mkdir(parents=True)
    leftovers.beside(done_dir(cache) / "raw_gap5_A.json", ".tmp.")
    leftovers.beside(done_dir(cache) / "raw_gap5_B.json", ".tmp.", own=False)  # no task of this run
    leftovers.user_files(done_dir(cache), ".tmp.")
    assert run(cache, ["A"], [])["processed_tasks"] == 2
    leftovers.check()
    assert (done_dir(cache) / "raw_gap5_A.json").read_text() == marker_reference("A", "raw", 5, "raw_gap5_A")


def test_nothing_selected_creates_the_directories_and_starts_no_child(standin, tmp_path, capfd):
    cache = tmp_path / "deep" / "cache"
    assert run(cache, (), []) == {"processed_tasks": 0, "restored_tasks": 0, "bucket_counts": {}}
    assert done_dir(cache).is_dir()
    assert standin.starts() == []
    out = capfd.readouterr().out
    assert "Fulltest 启动，待处理 0/0 个任务，已恢复 0 个" in out
    assert out.endswith("已用0h0m0s，预计剩余0h0m0s\n") and "进度 0/0 (100.0%)" in out


@pytest.mark.parametrize("where", ["cache_root", "postprocess_fulltest", "done"])
@pytest.mark.parametrize("resume", [False, True])
def test_a_non_folder_on_the_way_to_the_markers_is_refused_untouched(standin, tmp_path, make_non_folder,
                                                                     where, resume):
    cache = tmp_path / "cache"
    parent = {"cache_root": tmp_path, "postprocess_fulltest": cache, "done": cache / "postprocess_fulltest"}[where]
    parent.mkdir(parents=True, exist_ok=True)
    node = make_non_folder(parent, {"cache_root": "cache"}.get(where, where))
    with pytest.raises(NotADirectoryError, match="^创建 fulltest done 目录失败: " + node.folder_refusal + "$"):
        run(cache, ("A",), [], resume=resume)
    node.check_untouched()
    assert standin.starts() == []


# ---- failures ---------------------------------------------------------------------------


def packed_map(*pairs):
    assert len(pairs) < 16
    return bytes([0x80 | len(pairs)]) + b"".join(msgpack.packb(k) + msgpack.packb(v) for k, v in pairs)


OK_FIELDS = (("ok", True), ("task_key", "neu_gap5_A"), ("factor_name", "A"), ("stage", "neu"), ("gap", 5))


def raw(body: bytes):
    return {"kind": "raw", "hex": body.hex()}


FAILURES = [
    ("failed with text", {"kind": "fail", "error": "公式错误"}, "fulltest 任务 neu_gap5_A 失败: 公式错误"),
    ("failed without error", {"kind": "fail"}, "fulltest 任务 neu_gap5_A 失败: 未知错误"),
    ("failed with nil error", {"kind": "fail", "error_nil": True}, "fulltest 任务 neu_gap5_A 失败: 未知错误"),
    ("exits mid-task", {"kind": "exit"}, "读取 fulltest worker 结果长度失败: neu_gap5_A"),
    # The child's last lines on standard error say why it ended.
    ("raises", {"kind": "raise"}, re.compile(r'读取 fulltest worker 结果长度失败: neu_gap5_A \(last error output: File "'
                                             r'[^"]+/standin/quorvane/tail_v4\.py", line \d+, in _act \| raise '
                                             r'RuntimeError\(.+\) \| RuntimeError: stand-in failure for neu_gap5_A\)')),
    ("announces 4 GiB", {"kind": "length", "length": 0xFFFFFFFF}, "读取 fulltest worker 结果失败: neu_gap5_A"),
    ("zero-length reply", raw(b""), "解析 fulltest worker 结果失败: IO error while reading marker: "
                                    "failed to fill whole buffer"),
    ("lacks gap", raw(packed_map(*OK_FIELDS[:4])), "解析 fulltest worker 结果失败: missing field `gap`"),
    ("repeats a key", raw(packed_map(*OK_FIELDS, ("ok", True))), "解析 fulltest worker 结果失败: duplicate field `ok`"),
    ("array of five", raw(msgpack.packb([True, "neu_gap5_A", "A", "neu", 5])),
     "解析 fulltest worker 结果失败: invalid length 5, expected struct TailV4FulltestWorkerResult with 6 elements"),
    ("gap beyond i32", raw(packed_map(*OK_FIELDS[:4], ("gap", 2 ** 31))),
     "解析 fulltest worker 结果失败: invalid value: integer `2147483648`, expected i32"),
    ("ok as 1", raw(packed_map(("ok", 1), *OK_FIELDS[1:])),
     "解析 fulltest worker 结果失败: invalid type: integer `1`, expected a boolean"),
    ("key outside the done directory", raw(packed_map(OK_FIELDS[0], ("task_key", "../../x"), *OK_FIELDS[2:])),
     "解析 fulltest worker 结果失败: task_key `../../x` does not answer the task sent (`neu_gap5_A`)"),
    ("key of another task", raw(packed_map(OK_FIELDS[0], ("task_key", "raw_gap1_A"), *OK_FIELDS[2:])),
     "解析 fulltest worker 结果失败: task_key `raw_gap1_A` does not answer the task sent (`neu_gap5_A`)"),
]


@pytest.mark.parametrize("behaviour, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failing_task_ends_the_run_and_keeps_earlier_markers(standin, tmp_path, capfd, behaviour, message):
    standin.behave(neu_gap5_A=behaviour)
    cache = tmp_path / "run" / "cache"
    with pytest.raises(RuntimeError) as info:
        run(cache, ["A"], ["A"], fulltest_jobs=1)
    if isinstance(message, str):
        assert str(info.value) == message
    else:
        assert message.fullmatch(str(info.value)), str(info.value)
    assert sorted(p.name for p in done_dir(cache).iterdir()) == ["raw_gap5_A.json"]
    assert not (tmp_path / "run" / "x.json").exists()
    assert len(standin.requests()) == 2  # the worker took no task after the failure
    assert standin.children_gone() and standin.scripts_gone()
    assert capfd.readouterr().out.endswith("\n")


def test_odd_but_valid_reply_forms_are_accepted(standin, tmp_path):
    names = ["bin", "positions", "array", "extra", "str8"]
    def fields(name):
        return [True, f"raw_gap5_{name}", name, "raw", 5]
    forms = {
        "bin": packed_map(*((k.encode(), v.encode() if isinstance(v, str) else v)
                            for k, v in zip(("ok", "task_key", "factor_name", "stage", "gap"), fields("bin")))),
        "positions": packed_map(*reversed(list(enumerate(fields("positions")))), (5, None)),
        "array": msgpack.packb(fields("array") + [None]),
        "extra": packed_map(("more", [1, {"x": 2}]), (6, "beyond the fields"),
                            *zip(("ok", "task_key", "factor_name", "stage", "gap"), fields("extra"))),
        "str8": b"\x85" + b"".join(b"\xd9" + bytes([len(k)]) + k.encode() + msgpack.packb(v) for k, v in
                                  zip(("ok", "task_key", "factor_name", "stage", "gap"), fields("str8"))),
    }
    standin.behave(**{f"raw_gap5_{n}": raw(forms[n]) for n in names})
    cache = tmp_path / "cache"
    assert run(cache, names, [], fulltest_jobs=1)["processed_tasks"] == 10
    for n in names:
        assert (done_dir(cache) / f"raw_gap5_{n}.json").read_text() == marker_reference(n, "raw", 5, f"raw_gap5_{n}")


def test_idle_watchdog_kills_the_children_and_keeps_earlier_markers(standin, tmp_path, monkeypatch):
    monkeypatch.setenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS", "+1")
    standin.behave(neu_gap5_A={"kind": "hang"})
    cache = tmp_path / "cache"
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^fulltest 超过 1 秒无进度，已强制终止 worker$"):
        run(cache, ["A"], [], fulltest_jobs=1)
    assert 1.0 <= time.monotonic() - t0 < 5.0
    assert sorted(p.name for p in done_dir(cache).iterdir()) == ["raw_gap5_A.json"]
    assert standin.children_gone() and standin.scripts_gone()
    # The task that hung runs again on resume, the finished one does not.
    standin.behave()
    assert run(cache, ["A"], []) == {"processed_tasks": 1, "restored_tasks": 1,
                                     "bucket_counts": {"g5-raw": 1, "g5-neu": 1}}


def test_a_failed_marker_write_kills_the_other_workers_children(standin, tmp_path):
    cache = tmp_path / "cache"
    standin.behave(raw_gap5_A={"kind": "hang"},
                   neu_gap5_A={"kind": "sabotage", "path": str(done_dir(cache)), "wait_requests": 2})
    with pytest.raises(RuntimeError, match=r"^写入 fulltest done 失败: Not a directory \(os error 20\)$"):
        run(cache, ["A"], [], fulltest_jobs=2)
    assert len(standin.starts()) == 2
    assert standin.children_gone() and standin.scripts_gone()


def test_a_missing_interpreter_is_reported(standin, tmp_path):
    with pytest.raises(RuntimeError, match=r"^启动 fulltest worker 失败: No such file or directory \(os error 2\)$"):
        run(tmp_path / "cache", ["A"], [], python_path=str(tmp_path / "no_python"))


def test_a_child_that_cannot_import_the_package_says_so_in_the_runs_failure(standin, tmp_path, monkeypatch, capfd):
    elsewhere = tmp_path / "no_package_here"
    elsewhere.mkdir()
    monkeypatch.setenv("TAIL_V4_PROJECT_ROOT", str(elsewhere))
    with pytest.raises(RuntimeError) as info:
        run(tmp_path / "cache", ["A"], [], fulltest_jobs=1)
    assert str(info.value).startswith("读取 fulltest worker 结果长度失败: raw_gap5_A (last error output: ")
    assert str(info.value).endswith(" | ModuleNotFoundError: No module named 'quorvane')")
    assert capfd.readouterr().err == ""  # not verbose: the reason is in the error alone


# In 60 MB a child cannot map NumPy's libraries (the line that says so lies deep in the
# traceback, above pandas's own ImportError); in 120 MB NumPy's OpenBLAS is refused its
# buffers. A sanitizer's runtime, preloaded into the children, cannot map its own memory there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs more address space than the limits leave")
@pytest.mark.parametrize("kilobytes", [60_000, 120_000])
def test_a_child_that_dies_of_an_address_space_limit_is_reported_as_such(standin, tmp_path, kilobytes):
    limited = tmp_path / "limited_python"
    limited.write_text(f"#!/bin/sh\nulimit -v {kilobytes}\nexec {sys.executable} \"$@\"\n")
    limited.chmod(0o755)
    standin.behave(raw_gap5_A={"kind": "import", "module": "pandas"})
    with pytest.raises(RuntimeError) as info:
        run(tmp_path / "cache", ["A"], [], fulltest_jobs=1, python_path=str(limited))
    found = re.fullmatch(r"读取 fulltest worker 结果长度失败: raw_gap5_A \(the child process died of a limit of the "
                         r"system before it answered; refused by a limit of the system: (?P<limit>[^|]+); last error "
                         r"output: (?P<last>.+)\)", str(info.value), re.DOTALL)
    assert found, str(info.value)
    assert re.search(r"failed to map segment from shared object|Memory allocation still failed|MemoryError", found["limit"])
    # The last lines are kept as well, whether the limit's line is among them or not.
    assert len(found["last"].split(" | ")) == 3
    assert not standin.requests()[1:]  # the worker took no task after the failure
    assert standin.children_gone() and standin.scripts_gone()


@pytest.mark.slow
def test_a_child_that_ignores_the_stop_frame_is_killed_after_five_seconds(standin, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVANE_STANDIN_IGNORE_STOP", "1")
    t0 = time.monotonic()
    assert run(tmp_path / "cache", ["A"], [], fulltest_jobs=1)["processed_tasks"] == 2
    assert 5.0 <= time.monotonic() - t0 < 9.0
    assert standin.children_gone() and standin.scripts_gone()


# ---- standard error ----------------------------------------------------------------------


@pytest.mark.parametrize("verbose", [False, True])
def test_standard_error_is_forwarded_with_its_prefix_only_when_verbose(standin, tmp_path, capfd, verbose):
    lines = [b"first line\r\n", b"second\n", b"\xff not UTF-8\n", b"after the bad line\n"]
    standin.behave(raw_gap5_A={"kind": "stderr", "hex_lines": [line.hex() for line in lines]},
                   neu_gap5_A={"kind": "stderr", "hex_lines": [b"later task\n".hex()], "repeat": 8000})
    assert run(tmp_path / "cache", ["A"], [], verbose=verbose, fulltest_jobs=1)["processed_tasks"] == 2
    err = capfd.readouterr().err
    if verbose:
        # Forwarding ends at the first line that is not UTF-8, but the pipe is still drained: the
        # child's later writes neither block nor fail.
        assert err == "[Tail V4 Fulltest][worker 0] first line\n[Tail V4 Fulltest][worker 0] second\n"
    else:
        assert err == ""


# ---- scripts of runs side by side ---------------------------------------------------------


# The file at the fixed name in the shared temporary folder that older versions wrote their
# worker's script to, and the lock under which a run of these tests places a stand-in there: a
# second run of the suite on the machine (another clone, another worktree) waits for it, so that
# neither removes the file under the other. The lock file is left in place for the next run.
OLD_FIXED_SCRIPT = Path("/tmp/tail_v4_fulltest_worker_0.py")
OLD_FIXED_SCRIPT_LOCK = Path("/tmp/korvanta_tests_tail_v4_fulltest_worker_0.lock")


@contextlib.contextmanager
def someones_file_at_the_old_fixed_name():
    """The old fixed script name, with a file there for the block: the one found, else one made
    (and removed after), under a lock every run of these tests takes."""
    fd = os.open(OLD_FIXED_SCRIPT_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        created = not OLD_FIXED_SCRIPT.exists()
        if created:
            OLD_FIXED_SCRIPT.write_text("# someone else's file\n")
        try:
            yield OLD_FIXED_SCRIPT
        finally:
            if created:
                OLD_FIXED_SCRIPT.unlink()
    finally:
        os.close(fd)


def test_runs_side_by_side_never_touch_the_old_fixed_script_name(standin, tmp_path):
    with someones_file_at_the_old_fixed_name() as old:
        before = (old.read_bytes(), old.stat().st_mtime_ns)
        results = {}

        def one(name):
            results[name] = run(tmp_path / name, ["A", "B"], [], fulltest_jobs=2)

        threads = [threading.Thread(target=one, args=(name,)) for name in ("first", "second")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [results[n]["processed_tasks"] for n in ("first", "second")] == [4, 4]
        assert (old.read_bytes(), old.stat().st_mtime_ns) == before
        scripts = {Path(s["argv"][0]) for s in standin.starts()}
        assert len(scripts) == 4
        assert standin.scripts_gone()


# ---- arguments ------------------------------------------------------------------------------


REQUIRED = dict(ver="v", gap5_selected=[], gap1_selected=[], cache_root=None, temp_root="t", source_dir="s",
                style_data_path="p")
OPTIONAL = dict(min_valid=12, start_date="a", backtest_start_date="b", end_date="c", fulltest_jobs=1,
                python_path=sys.executable, resume=True, index_name="i", verbose=False)


@pytest.mark.parametrize("queue", QUEUES)
@pytest.mark.parametrize("name", list(REQUIRED) + list(OPTIONAL))
def test_none_is_refused_for_every_argument(tmp_path, queue, name):
    call = {**REQUIRED, "cache_root": str(tmp_path / "cache"), **OPTIONAL, name: None}
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        queue(**call)
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize("change, exc, message", [
    (dict(fulltest_jobs=0), ValueError, "^fulltest_jobs 必须大于 0$"),
    (dict(gap5_selected="AB"), TypeError, "argument 'gap5_selected'"),
    (dict(gap1_selected=["A", 3]), TypeError, "argument 'gap1_selected'"),
    (dict(min_valid=-1), OverflowError, None),
    (dict(resume=1), TypeError, "argument 'resume'"),
    (dict(cache_root="CACHE\0/elsewhere", resume=False), ValueError, "^embedded null byte$"),
    (dict(python_path=sys.executable + "\0 other"), ValueError, "^embedded null byte$"),
])
def test_bad_arguments_raise_before_anything_is_touched(tmp_path, capfd, change, exc, message):
    call = {**REQUIRED, "cache_root": str(tmp_path / "cache"), **change}
    call["cache_root"] = call["cache_root"].replace("CACHE", str(tmp_path / "cache"))
    with pytest.raises(exc, match=message):
        korvanta.tail_v4_run_fulltest_queue(**call)
    assert not (tmp_path / "cache").exists()
    assert capfd.readouterr().out == ""


def test_all_sixteen_parameters_by_position(tmp_path):
    args = ["v", ("A",), ["A"], str(tmp_path / "c"), "t", "s", "p", 3, "a", "b", "c", 2, sys.executable, True, "i",
            False]
    (done_dir(tmp_path / "c")).mkdir(parents=True)
    for key in ("raw_gap5_A", "neu_gap5_A", "raw_gap1_A", "neu_gap1_A"):
        (done_dir(tmp_path / "c") / f"{key}.json").write_text("{}")
    assert korvanta.tail_v5_run_fulltest_queue(*args)["restored_tasks"] == 4


def test_a_failed_flush_of_the_start_line_is_reported(tmp_path):
    import subprocess
    code = ("import korvanta\n"
            "try:\n"
            f"    korvanta.tail_v4_run_fulltest_queue('v', [], [], {str(tmp_path / 'c')!r}, 't', 's', 'p')\n"
            "except RuntimeError as e:\n"
            "    import sys; sys.stderr.write(str(e))\n")
    with open("/dev/full", "w") as full:
        proc = subprocess.run([sys.executable, "-c", code], stdout=full, stderr=subprocess.PIPE, text=True,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.stderr == "刷新 fulltest 启动进度失败: No space left on device (os error 28)"

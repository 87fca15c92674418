"""Results stored by the backup writer, read back through every Python query.

The writer has no Python entry; its C++ test writes the backup (three
appends) together with the stored results in the compact serialisation,
which this test decodes on its own.
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import korvanta
from small_tmpfs import run_on_a_small_tmpfs

N = 3


def decode_results(data):
    (count,), pos, out = struct.unpack_from("<Q", data, 0), 8, []
    for _ in range(count):
        date, code_len = struct.unpack_from("<qQ", data, pos)
        pos += 16
        code = data[pos:pos + code_len].decode()
        pos += code_len
        ts, nf = struct.unpack_from("<qQ", data, pos)
        pos += 16
        facs = np.frombuffer(data, dtype="<f4", count=nf, offset=pos)
        pos += 4 * nf
        out.append((date, code, ts, facs))
    return out


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    root = Path(__file__).resolve().parents[2]
    builds = [os.environ.get("KORVANTA_BUILD_DIR"), root / "build" / "py", root / "build" / "dev"]
    binaries = [Path(b) / "korvanta_cpp_tests" for b in builds if b]
    binary = next((b for b in binaries if b.exists()), None)
    if binary is None:
        pytest.skip("the C++ test binary is not built")
    out = tmp_path_factory.mktemp("writer")
    subprocess.run([str(binary), "--gtest_filter=BackupAppend.WritesTheRoundTripFiles"], check=True,
                   env=dict(os.environ, KORVANTA_BACKUP_FIXTURE_DIR=str(out)), capture_output=True)
    rows = decode_results((out / "expected.bin").read_bytes())
    return str(out / "appends.bin"), rows


def bits(a):
    return np.asarray(a, dtype=np.float64).astype(np.float32).view(np.uint32)


def test_every_query_returns_what_was_written(written):
    path, rows = written
    dates = np.array([r[0] for r in rows], dtype=np.int64)
    codes = np.array([r[1] for r in rows])
    stamps = np.array([r[2] for r in rows], dtype=np.int64)
    facs = np.stack([r[3] for r in rows])
    assert len(rows) == 1206 and "ABCDEFGHIJKLMNO" in codes

    fast = korvanta.query_backup_fast(path)
    np.testing.assert_array_equal(fast["date"], dates)
    np.testing.assert_array_equal(fast["code"], codes)
    np.testing.assert_array_equal(fast["timestamp"], stamps)
    np.testing.assert_array_equal(bits(fast["factors"]), facs.view(np.uint32))

    whole = korvanta.query_backup(path)
    np.testing.assert_array_equal(whole[:, 0], dates)
    np.testing.assert_array_equal(whole[:, 2], stamps)
    np.testing.assert_array_equal(bits(whole[:, 3:]), facs.view(np.uint32))

    for k in range(N):
        want = facs[:, k].view(np.uint32)
        for got in (korvanta.query_backup_single_column(path, k)["factor"],
                    korvanta.query_backup_single_column(path, k, True)["factor"],
                    korvanta.query_backup_single_column_with_filter(path, k)["factor"],
                    korvanta.query_backup_factor_only(path, k),
                    korvanta.query_backup_factor_only_with_filter(path, k),
                    korvanta.query_backup_factor_only_ultra_fast(path, k)):
            np.testing.assert_array_equal(bits(got), want)
    rng = korvanta.query_backup_columns_range_with_filter(path, 0, N - 1)
    np.testing.assert_array_equal(bits(rng["factors"]), facs.view(np.uint32))


def test_filters_over_the_written_file(written):
    path, rows = written
    want = [r for r in rows if r[0] in (20240102, 20240105) and r[1] != "ABCDEFGHIJKLMNO"]
    codes = sorted({r[1] for r in rows} - {"ABCDEFGHIJKLMNO"})
    got = korvanta.query_backup_fast(path, dates=[20240102, 20240105], codes=codes)
    np.testing.assert_array_equal(got["timestamp"], [r[2] for r in want])


# ---- one writer at a time --------------------------------------------------------------

HELD_TASKS = r"""
def held_task(date, code):
    import os, time  # the queue runner's children run the function's own source
    folder = os.environ["KV_HOLD"]
    open(os.path.join(folder, "started_%s_%s" % (date, code)), "w").close()
    while not os.path.exists(os.path.join(folder, "go")):
        time.sleep(0.01)
    return [float(date % 1000), float(len(code))]
"""

HELD_RUN = r"""
import sys
sys.path.insert(0, {build!r})
import korvanta
from held_tasks import held_task
korvanta.run_pools_queue(held_task, [[20240101 + i, "000001"] for i in range({total})], 2, sys.argv[1], 2,
                         return_results=False)
print("FINISHED", flush=True)
"""

HELD_TOTAL = 6


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)


@pytest.fixture
def held_run(tmp_path, monkeypatch):
    """start(**popen) runs HELD_TOTAL tasks in a process of its own, each held
    until the file "go" appears, and returns once one of them has started.
    Gives the process, the hold folder, the backup and the task function for
    runs in this process."""
    hold = tmp_path / "hold"
    hold.mkdir()
    (tmp_path / "held_tasks.py").write_text(HELD_TASKS)
    script = tmp_path / "run.py"
    script.write_text(HELD_RUN.format(build=str(Path(korvanta.__file__).parent), total=HELD_TOTAL))
    backup = tmp_path / "b.bin"
    for name, value in dict(KV_HOLD=str(hold), PYTHON_INTERPRETER=sys.executable).items():
        monkeypatch.setenv(name, value)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "held_tasks", raising=False)
    from held_tasks import held_task

    started = []

    def start(**popen):
        env = dict(os.environ, PYTHONPATH=str(tmp_path))
        first = subprocess.Popen([sys.executable, str(script), str(backup)], env=env, cwd=tmp_path, **popen)
        started.append(first)
        wait_until(lambda: any(p.name.startswith("started_") for p in hold.iterdir()), "the first run's tasks")
        return first, hold, backup, held_task

    yield start
    (hold / "go").touch()  # whatever a failed test left running ends
    for process in started:
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def all_tasks():
    return [[20240101 + i, "000001"] for i in range(HELD_TOTAL)]


def test_a_second_queue_run_on_the_same_backup_fails_at_once_and_the_first_finishes(held_run):
    first, hold, backup, held_task = held_run(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with pytest.raises(OSError, match=f"另一个运行正在写入 \"{backup}\".*another run is writing it"):
            korvanta.run_pools_queue(held_task, all_tasks(), 2, str(backup), 2)
        # The second run started no task of its own and wrote nothing: the
        # file is still the first run's header alone.
        assert len([p for p in hold.iterdir() if p.name.startswith("started_")]) <= 2
        assert backup.read_bytes()[:8] == b"KVBACKUP" and backup.stat().st_size == 64
    finally:
        (hold / "go").touch()
        out, err = first.communicate(timeout=120)
    assert first.returncode == 0 and "FINISHED" in out, err
    rows = korvanta.query_backup(str(backup))
    assert sorted(int(r[0]) for r in rows) == [d for d, _ in all_tasks()]
    assert [r[3:].tolist() for r in sorted(rows, key=lambda r: r[0])] == \
        [[float(d % 1000), 6.0] for d, _ in all_tasks()]
    # The lock went with the first run: a third run finds every task stored.
    assert len(korvanta.run_pools_queue(held_task, all_tasks()[:1], 1, str(backup), 2)) == HELD_TOTAL


def by_date(date):
    return []


def test_calls_whose_tasks_are_all_stored_read_them_while_another_run_writes(held_run, tmp_path):
    hold = tmp_path / "hold"
    (hold / "go").touch()  # the first run is not held: it stores all_tasks() and ends
    first, hold, backup, held_task = held_run(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = first.communicate(timeout=120)
    assert first.returncode == 0 and "FINISHED" in out, err
    # A second run writes other tasks and holds them; calls that find every
    # task stored only read, which needs no lock.
    for p in hold.iterdir():
        p.unlink()
    script = HELD_RUN.format(build=str(Path(korvanta.__file__).parent), total=HELD_TOTAL)
    second = subprocess.Popen([sys.executable, "-c", script.replace("20240101", "20250101"), str(backup)],
                              env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: any(p.name.startswith("started_") for p in hold.iterdir()), "the second run's tasks")
        rows = korvanta.run_pools_queue(held_task, all_tasks(), 2, str(backup), 2)
        assert sorted(int(r[0]) for r in rows) == [d for d, _ in all_tasks()]
        assert korvanta.run_pools_queue_date_only(by_date, [d for d, _ in all_tasks()], 1, str(backup), 2) is None
        # A call with something to write still fails at once.
        with pytest.raises(OSError, match="another run is writing it"):
            korvanta.run_pools_queue(held_task, [[20260101, "000001"]], 1, str(backup), 2)
    finally:
        (hold / "go").touch()
        out, err = second.communicate(timeout=120)
    assert second.returncode == 0 and "FINISHED" in out, err


def test_a_killed_queue_run_leaves_no_lock_behind(held_run):
    first, hold, backup, held_task = held_run(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              start_new_session=True)
    os.killpg(first.pid, signal.SIGKILL)  # the run and its children, as a job scheduler ends them
    first.wait(timeout=30)
    (hold / "go").touch()
    rows = korvanta.run_pools_queue(held_task, all_tasks(), 2, str(backup), 2)
    assert sorted(int(r[0]) for r in rows) == [d for d, _ in all_tasks()]


# ---- backups that are not regular files ---------------------------------------------------

RUNS_ON_A_NODE = {
    "queue": lambda node: korvanta.run_pools_queue(by_task, [[20240101, "000001"]], 1, str(node), 2),
    "date only": lambda node: korvanta.run_pools_queue_date_only(by_date, [20240101], 1, str(node), 2),
}


def by_task(date, code):
    return [1.0, 2.0]


@pytest.mark.parametrize("run", sorted(RUNS_ON_A_NODE))
def test_a_run_refuses_a_backup_that_is_not_a_regular_file_before_any_task(not_a_file, run, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    with pytest.raises(OSError, match=not_a_file.refusal):
        RUNS_ON_A_NODE[run](not_a_file)
    not_a_file.check_untouched()  # nothing written into it nor created beside it


def test_a_run_through_a_link_writes_the_file_it_names(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    (tmp_path / "files").mkdir()
    target, link = tmp_path / "files" / "b.bin", tmp_path / "link.bin"
    os.symlink(target, link)  # a link to a file not there yet is refused ...
    with pytest.raises(OSError, match="a symbolic link to a missing file"):
        korvanta.run_pools_queue(by_task, [[20240101, "000001"]], 1, str(link), 2)
    assert not target.exists()
    target.write_bytes(b"")  # ... one to an existing file is followed
    korvanta.run_pools_queue(by_task, [[20240101, "000001"]], 1, str(link), 2)
    assert os.path.islink(link) and len(korvanta.query_backup(str(target))) == 1


# ---- resuming a backup with a torn tail --------------------------------------------------------

KEYED_TASK = r"""
def keyed_task(date, code):
    return [float(date % 1000), float(int(code))]
"""


def keyed_backup(tmp_path, monkeypatch):
    """A backup of three chunks of four keyed tasks; the task function and every task."""
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    (tmp_path / "keyed_tasks.py").write_text(KEYED_TASK)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "keyed_tasks", raising=False)
    from keyed_tasks import keyed_task

    backup = str(tmp_path / "b.bin")
    tasks = [[20240101 + i, f"{i:06d}"] for i in range(12)]
    for start in range(0, 12, 4):
        korvanta.run_pools_queue(keyed_task, tasks[start:start + 4], 1, backup, 2, backup_batch_size=4,
                                 return_results=False)
    return backup, keyed_task, tasks


def chunk_ends(data):
    """Where each chunk of a backup ends."""
    ends, at = [], 64
    for _ in range(struct.unpack_from("<I", data, 28)[0]):
        at += 8 + struct.unpack_from("<I", data, at)[0]
        ends.append(at)
    return ends


def with_counts(data, chunks, records):
    out = bytearray(data)
    struct.pack_into("<Q", out, 12, records)
    struct.pack_into("<I", out, 28, chunks)
    return bytes(out)


@pytest.mark.slow
@pytest.mark.parametrize("tear", ["counted last chunk cut", "uncounted half chunk"])
def test_a_resumed_run_recomputes_what_a_torn_tail_lost_and_stores_every_task_once(tmp_path, monkeypatch, tear):
    backup, keyed_task, tasks = keyed_backup(tmp_path, monkeypatch)
    data = Path(backup).read_bytes()
    ends = chunk_ends(data)
    torn = data[:-3] if tear == "counted last chunk cut" else with_counts(data[:ends[2] - 5], 2, 8)
    Path(backup).write_bytes(torn)
    assert len(korvanta.query_backup_fast(backup)["date"]) == 8

    result = korvanta.run_pools_queue(keyed_task, tasks, 2, backup, 2)
    keys = sorted((int(r[0]), int(r[1])) for r in result)
    assert keys == [(20240101 + i, i) for i in range(12)]
    np.testing.assert_array_equal(result[:, 3], result[:, 0] % 1000)
    # The torn tail went: the file ends with the chunk its header counts last.
    after = Path(backup).read_bytes()
    assert after[:ends[1]][64:] == data[64:ends[1]] and chunk_ends(after)[-1] == len(after)


@pytest.mark.slow
@pytest.mark.parametrize("damage", ["a middle chunk cut short", "first size field zeroed",
                                    "last size field past the end", "two counted chunks missing"])
def test_a_resumed_run_refuses_a_damaged_backup_and_changes_nothing(tmp_path, monkeypatch, damage):
    backup, keyed_task, tasks = keyed_backup(tmp_path, monkeypatch)
    data = bytearray(Path(backup).read_bytes())
    ends = chunk_ends(data)
    if damage == "a middle chunk cut short":
        data = data[:ends[0] + 20]
    elif damage == "first size field zeroed":
        struct.pack_into("<I", data, 64, 0)
    elif damage == "last size field past the end":
        struct.pack_into("<I", data, ends[1], 1 << 20)
    else:
        data = bytearray(with_counts(data[:ends[0]], 3, 12))
    Path(backup).write_bytes(bytes(data))
    # The run's writer refuses it as it opens the file.
    with pytest.raises(ValueError, match=f"^chunk .*offset=.*file={re.escape(backup)}"):
        korvanta.run_pools_queue(keyed_task, tasks, 2, backup, 2)
    assert Path(backup).read_bytes() == bytes(data)


# ---- header counts: the states kills leave, and damage ----------------------------------------

import backup_files as bf  # noqa: E402

ZERO_TASKS = r"""
def zero_task(date, code):
    import os
    open(os.path.join(os.environ["KV_MARKS"], "ran_%s_%s" % (date, code)), "w").close()
    return [0.0, 0.0]


def zero_date_task(date):
    import os
    import pandas as pd
    open(os.path.join(os.environ["KV_MARKS"], "ran_%s" % date), "w").close()
    return [pd.Series([0.0], index=["000001"]), pd.Series([0.0], index=["000001"])]
"""
ZN = 2  # factors of the runs below; every value 0.0, so none decides anything
ZERO_RS = 36 + 4 * ZN


@pytest.fixture
def zero_runs(tmp_path, monkeypatch):
    """The task functions of runs that return 0.0 and leave a mark for every task run, and the marks' folder."""
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("KV_MARKS", str(marks))
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    (tmp_path / "zero_tasks.py").write_text(ZERO_TASKS)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "zero_tasks", raising=False)
    import zero_tasks
    return zero_tasks, marks


def zero_keys(first, count):
    return [[20240101 + i, f"{i:06d}"] for i in range(first, first + count)]


def zero_chunk(keys):
    return bf.v4_chunk([(d, c, 0, [0.0] * ZN) for d, c in keys], ZN)


# A run that found the backup empty (made with touch) wrote, in the writer
# before this one, the header of its batch of three, then its chunk; today
# it writes a header counting nothing first, as the next run leaves it. The
# next run appends a chunk of five.
FIRST, SECOND = zero_chunk(zero_keys(0, 3)), zero_chunk(zero_keys(3, 5))
FIRST_HEADER = bf.header(4, 3, ZERO_RS, ZN, 1)
NO_CHUNK_HEADER = bf.header(4, 0, ZERO_RS, ZN, 0)
KILL_STATES = {
    "first run killed before its chunk": FIRST_HEADER,
    "first run killed inside its chunk": FIRST_HEADER + FIRST[:len(FIRST) // 2],
    # The next run first makes the header count only the whole chunks.
    "next run killed after the header's rewrite": NO_CHUNK_HEADER,
    "next run killed inside its chunk": NO_CHUNK_HEADER + SECOND[:len(SECOND) // 2],
    "next run killed before the header's update": NO_CHUNK_HEADER + SECOND,
}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date only"])
@pytest.mark.parametrize("state", sorted(KILL_STATES))
def test_a_run_resumes_from_every_state_the_kills_leave(tmp_path, zero_runs, state, runner):
    tasks, marks = zero_runs
    backup = tmp_path / "b.bin"
    backup.write_bytes(KILL_STATES[state])
    assert len(korvanta.query_backup_fast(str(backup)).get("date", [])) == 0  # nothing stored yet
    everything = zero_keys(0, 8)
    if runner == "queue":
        korvanta.run_pools_queue(tasks.zero_task, everything, 2, str(backup), ZN, return_results=False)
        want = [(d, int(c)) for d, c in everything]
    else:
        korvanta.run_pools_queue_date_only(tasks.zero_date_task, [d for d, _ in everything], 2, str(backup), ZN)
        want = [(d, 1) for d, _ in everything]
    rows = korvanta.query_backup(str(backup))
    assert sorted((int(r[0]), int(r[1])) for r in rows) == want
    assert not rows[:, 3:].any()
    assert len(list(marks.iterdir())) == 8  # each task ran once
    data = backup.read_bytes()
    # The file is whole: its header counts its one chunk, and the file ends there.
    assert struct.unpack_from("<QII", data, 12)[0] == 8 and struct.unpack_from("<I", data, 28)[0] == 1
    assert chunk_ends(data) == [len(data)]


def zero_backup(batch_sizes):
    keys = zero_keys(0, sum(batch_sizes))
    starts = np.cumsum([0] + batch_sizes)
    chunks = [zero_chunk(keys[a:b]) for a, b in zip(starts[:-1], starts[1:])]
    return bf.header(4, len(keys), ZERO_RS, ZN, len(chunks)) + b"".join(chunks)


def counts_set(data, records=None, chunks=None):
    out = bytearray(data)
    if records is not None:
        struct.pack_into("<Q", out, 12, records)
    if chunks is not None:
        struct.pack_into("<I", out, 28, chunks)
    return bytes(out)


COUNT_DAMAGE = {
    "record count zeroed": (counts_set(zero_backup([6] * 6 + [4]), records=0), "期望 0 (0 * 44), 实际 1760"),
    "chunk count lowered": (counts_set(zero_backup([1, 1, 1]), chunks=1), "期望 132 (3 * 44), 实际 44"),
    "a whole chunk under another's count": (FIRST_HEADER + SECOND, "期望 132 (3 * 44), 实际 220"),
}
RUNS = {
    "queue": lambda t, b: korvanta.run_pools_queue(t.zero_task, zero_keys(0, 8), 2, b, ZN),
    "queue update": lambda t, b: korvanta.run_pools_queue(t.zero_task, zero_keys(0, 8), 2, b, ZN, update_mode=True),
    "date only": lambda t, b: korvanta.run_pools_queue_date_only(t.zero_date_task, [20240101, 20240102], 2, b, ZN),
    "pipeline": lambda t, b: korvanta.run_factor_pipeline("observable_order", zero_keys(0, 2), 1, b, ZN,
                                                          [20240101, 20240102], mode="thread"),
    "pipeline update": lambda t, b: korvanta.run_factor_pipeline("observable_order", zero_keys(0, 2), 1, b, ZN,
                                                                 [20240101, 20240102], mode="thread",
                                                                 update_mode=True),
}


@pytest.mark.parametrize("run", sorted(RUNS))
@pytest.mark.parametrize("damage", sorted(COUNT_DAMAGE))
def test_a_count_no_append_leaves_is_refused_before_any_task_and_nothing_changes(tmp_path, zero_runs, capfd,
                                                                                  damage, run):
    tasks, marks = zero_runs
    data, text = COUNT_DAMAGE[damage]
    backup = tmp_path / "b.bin"
    backup.write_bytes(data)
    with pytest.raises(ValueError, match=f"^解压后大小不匹配: {re.escape(text)}, file={re.escape(str(backup))}$"):
        RUNS[run](tasks, str(backup))
    assert backup.read_bytes() == data
    assert list(marks.iterdir()) == []
    assert "待处理" not in capfd.readouterr().out  # no run started
    with pytest.raises(ValueError, match=re.escape(text)):
        korvanta.query_backup(str(backup))


# ---- a flat backup cut short ------------------------------------------------------------------

def cut_flat_backup(whole, counted):
    """A version 3 backup of `whole` whole records under a header counting `counted`, cut inside the next one."""
    body = b"".join(bf.v3_record(d, c, 0, [0.0] * ZN, ZN) for d, c in zero_keys(0, counted))
    return bf.header(3, counted, ZERO_RS, ZN) + body[:whole * ZERO_RS + ZERO_RS // 2]


# Every run is given the 8 tasks the whole records hold, plus `extra` more.
CUT_FLAT_RUNS = {
    "queue": lambda t, b, extra: korvanta.run_pools_queue(t.zero_task, zero_keys(0, 8 + extra), 2, b, ZN),
    "queue update": lambda t, b, extra: korvanta.run_pools_queue(t.zero_task, zero_keys(0, 8 + extra), 2, b, ZN,
                                                                 update_mode=True),
    "date only": lambda t, b, extra: korvanta.run_pools_queue_date_only(
        t.zero_date_task, [d for d, _ in zero_keys(0, 8 + extra)], 2, b, ZN),
}


@pytest.mark.parametrize("extra", [0, 2], ids=["every task in the whole records", "tasks pending"])
@pytest.mark.parametrize("run", sorted(CUT_FLAT_RUNS))
def test_a_cut_flat_backup_is_refused_by_every_runner_and_left_as_it_is(tmp_path, zero_runs, capfd, run, extra):
    tasks, marks = zero_runs
    backup = tmp_path / "b.bin"
    data = cut_flat_backup(8, 9)
    backup.write_bytes(data)
    with pytest.raises(OSError, match=f": Backup file appears to be truncated, file={re.escape(str(backup))}$"):
        CUT_FLAT_RUNS[run](tasks, str(backup), extra)
    assert backup.read_bytes() == data
    assert list(marks.iterdir()) == []
    assert "已完成" not in capfd.readouterr().out  # not taken for a finished run


# ---- what a run appending to a backup removes beside it -----------------------------------------

HOLD_LOCK = r"""
import fcntl, sys
with open(sys.argv[1], "rb") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()  # until the test closes it
"""
APPENDING_RUNS = {"queue": RUNS["queue"], "pipeline": RUNS["pipeline"]}


@pytest.mark.parametrize("leftover", ["stale temporary", "second name of the backup", "locked temporary"])
@pytest.mark.parametrize("run", sorted(APPENDING_RUNS))
def test_an_appending_run_removes_the_creating_temporaries_killed_runs_left(tmp_path, monkeypatch, zero_runs, leftover,
                                                                           run):
    tasks, _ = zero_runs
    if run == "pipeline":  # a run in which no task succeeds stores nothing: one day to compute
        import level2_sample as sample
        date, code = zero_keys(0, 1)[0]
        sample.write_day(tmp_path / "days", code, date, seed=3, trades=300)
        monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "days"))
    backup = tmp_path / "b.bin"
    backup.write_bytes(zero_backup([1]))
    temp = tmp_path / "b.bin.creating.Ab12Cd"
    if leftover == "second name of the backup":
        os.link(backup, temp)  # a run killed between publishing the file and removing its temporary
    else:
        temp.write_bytes(NO_CHUNK_HEADER)
    holder = None
    if leftover == "locked temporary":  # another run creating the file holds it
        holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(temp)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "locked\n"
    try:
        APPENDING_RUNS[run](tasks, str(backup))
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=60)
    assert temp.exists() == (leftover == "locked temporary")
    assert os.stat(backup).st_nlink == 1
    assert len(korvanta.query_backup(str(backup))) > 1  # appended to


# ---- the order of an append's writes --------------------------------------------------------------

WRITE_ORDER_RUN = r"""
import sys, korvanta
korvanta.run_factor_pipeline("observable_order", [[20240101 + i, "000001"] for i in range(3)], 1, sys.argv[1], 2,
                             [20240101, 20240102, 20240103], mode="thread", backup_batch_size=1)
"""
SYSCALL = re.compile(r"^\d+\s+(pwrite64|fdatasync|fsync)\((\d+)<([^>]*)>(?:, .*, (\d+), (\d+))?\)\s+= (\d+)")


def backup_writes(trace, backup):
    """(call, offset) of the writes and syncs of `backup` in an strace -y log."""
    out = []
    for line in trace.splitlines():
        m = SYSCALL.match(line)
        if m and m.group(3) == backup:
            out.append((m.group(1), int(m.group(5)) if m.group(5) else None))
    return out


@pytest.mark.parametrize("start", ["empty file", "file with its header"])
def test_each_chunk_is_synced_before_the_header_counts_it_and_the_run_ends_synced(tmp_path, monkeypatch, start):
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    # The first task's day is computed; the others, without day files, give NaN rows.
    import level2_sample as sample
    sample.write_day(tmp_path, "000001", 20240101, seed=3, trades=300)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    backup = tmp_path / "b.bin"
    backup.write_bytes(b"" if start == "empty file" else NO_CHUNK_HEADER)
    log = tmp_path / "trace"
    run = subprocess.run([strace, "-f", "-y", "-qq", "-o", str(log), "-e", "trace=pwrite64,fdatasync,fsync",
                          sys.executable, "-c", WRITE_ORDER_RUN, str(backup)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))  # the module under test
    if run.returncode != 0 and not log.exists():
        pytest.skip(f"strace cannot trace here: {run.stderr.strip()[:200]}")
    assert run.returncode == 0, run.stderr
    writes = backup_writes(log.read_text(), str(backup.resolve()))
    counts = [i for i, (call, at) in enumerate(writes) if call == "pwrite64" and at == 12]
    assert len(counts) == 3  # one count update per batch
    synced = lambda span: any(call in ("fdatasync", "fsync") for call, _ in span)
    for i in counts:
        last_chunk = max(j for j in range(i) if writes[j][0] == "pwrite64" and writes[j][1] >= 64)
        assert synced(writes[last_chunk + 1:i]), writes
    # An empty file's header is on the disk before its first chunk is written:
    # a power cut never keeps the chunk's later pages without the header.
    first_chunk = next(j for j, (call, at) in enumerate(writes) if call == "pwrite64" and at >= 64)
    if start == "empty file":
        header = writes.index(("pwrite64", 0))
        assert synced(writes[header + 1:first_chunk]), writes
    # The run returns with its last counts on the disk.
    assert synced(writes[counts[-1] + 1:]), writes
    assert len(korvanta.query_backup(str(backup))) == 3


# ---- the first header --------------------------------------------------------------------------

# The first header of a new backup on a disk with no room left, in each caller that writes one.
FIRST_HEADER_ON_A_FULL_DISK = textwrap.dedent("""
    import json, os, sys
    import korvanta
    from small_tmpfs import fill_the_disk

    def fac(date, code):
        return [1.0]

    def fac_by_date(date):
        import pandas as pd
        return [pd.Series([1.0], index=["000001"])]

    folder = sys.argv[1]
    fill_the_disk(folder)
    calls = {
        "queue": lambda path: korvanta.run_pools_queue(fac, [[20240102, "000001"]], 1, path, 1),
        "date_only": lambda path: korvanta.run_pools_queue_date_only(fac_by_date, [20240102], 1, path, 1),
        "pipeline": lambda path: korvanta.run_factor_pipeline("observable_order", [[20240102, "000001"]], 1, path,
                                                              4, [20240101, 20240102], mode="thread"),
    }
    texts = {}
    for caller, call in calls.items():
        try:
            call(os.path.join(folder, caller + ".bin"))
            texts[caller] = None
        except Exception as e:
            texts[caller] = [type(e).__name__, str(e)]
    print(json.dumps(dict(texts=texts, files=sorted(os.listdir(folder)))))
""")


def test_a_first_header_on_a_full_disk_names_the_file_and_says_the_disk_is_full(tmp_path):
    script = tmp_path / "first_header.py"
    script.write_text(FIRST_HEADER_ON_A_FULL_DISK)
    disk = tmp_path / "disk"
    disk.mkdir()
    env = dict(os.environ, PYTHON_INTERPRETER=sys.executable, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = run_on_a_small_tmpfs(disk, "64k", [sys.executable, str(script), str(disk)], env)
    if done is None:
        pytest.skip("no tmpfs can be mounted in a mount namespace here")
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for caller, (kind, text) in out["texts"].items():
        assert kind == "OSError", (caller, text)
        assert text.endswith(f"无法写入备份文件: No space left on device, file={disk}/{caller}.bin; the disk is "
                             "full: make room on it, then run the call again"), (caller, text)
    assert out["files"] == ["filler"]  # neither a backup nor a temporary left behind

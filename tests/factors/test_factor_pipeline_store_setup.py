"""The set-up of a pipeline run into a factor store: a store that cannot take the call's results is
refused before any task runs, a shard is made whole or not at all, and a resume with nothing to
do reads without the writer's lock another run holds."""

import fcntl
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import korvanta
import level2_sample as sample
import store_files as sf
from failing_folder_sync import failing_folder_sync  # noqa: F401  (the fixture)
from read_only_mount import run_on_a_read_only_mount
from small_tmpfs import run_on_a_small_tmpfs

CODES = ("000001", "600000")
DATES = (20240105, 20240108)  # shards 1 and 4
CALENDAR = [20240104, *DATES]
TASKS = [[d, c] for d in DATES for c in CODES]
LENGTH = 6

# A pipeline call in a child; prints its stdout lines and, last, its error (or null) as JSON.
CALL = textwrap.dedent("""
    import json, sys
    import korvanta
    args, kw = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    try:
        korvanta.run_factor_pipeline("observable_order", *args, **kw)
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    print(json.dumps(error))
""")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("store_setup_tree")
    sample.write_tree(root, CODES, DATES, seed=5, trades=1500)
    return root


@pytest.fixture(autouse=True)
def data_root(tree, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree))
    monkeypatch.delenv("KORVANTA_WORKER_BIN", raising=False)


def run(tasks, store, backup, mode="thread", **kw):
    korvanta.run_factor_pipeline("observable_order", tasks, 2, str(backup), LENGTH, CALENDAR, mode=mode,
                                 store_dir=str(store), **kw)


def child_env(tree, base=None):
    env = dict(os.environ if base is None else base, KORVANTA_LEVEL2_PATH=str(tree))
    env.setdefault("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    return env


def call_args(tasks, store, backup, **kw):
    return [json.dumps([tasks, 2, str(backup), LENGTH, CALENDAR]), json.dumps(dict(store_dir=str(store), **kw))]


def outcome(done):
    """(error or None, stdout) of a CALL child."""
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]), "\n".join(lines[:-1])


def times(folder):
    return {str(p): p.stat().st_mtime_ns for p in folder.rglob("*")}


def shards_open(store):
    """Every shard folder there opens; returns their record counts by name."""
    return {p.name: korvanta.factor_store_v5_info(str(p))["record_count"] for p in sorted(store.glob("shard_*"))}


# ---- refused before the work ---------------------------------------------------------


def call_with_a_read_only_folder(tree, folder, tasks, store, backup, **kw):
    """(error or None, stdout) of a CALL child run where `folder` is mounted read-only; skips where
    no such mount can be made."""
    env = child_env(tree)
    env.pop("LD_PRELOAD", None)
    done = run_on_a_read_only_mount(folder, [sys.executable, "-c", CALL, *call_args(tasks, store, backup, **kw)], env)
    if done is None:
        pytest.skip("no read-only mount can be made here")
    return outcome(done)


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
def test_a_store_on_a_read_only_disk_with_tasks_left_is_refused_before_any_task(tmp_path, tree, mode):
    # Only the second day stored: shard 1, that of the first day, is empty and takes its tasks.
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    run([t for t in TASKS if t[0] == DATES[1]], store, backup)
    before = times(tmp_path)
    error, stdout = call_with_a_read_only_folder(tree, tmp_path, TASKS, store, backup, mode=mode, update_mode=True)
    assert error is not None, stdout
    kind, text = error
    shard = re.escape(str(store / "shard_0" / "factors.colblk"))
    assert kind == "OSError" and re.fullmatch(
        f"the store \"{re.escape(str(store))}\" cannot take this call's results: 打开 colblk 失败: Read-only file "
        f"system \\(os error 30\\), file={shard}; nothing was computed", text), text
    assert "待处理任务" not in stdout, stdout  # no task was started
    assert times(tmp_path) == before


def listings(folder):
    return {str(p): sorted(os.listdir(p)) for p in [folder, *folder.rglob("*")] if p.is_dir()}


# Shard 4 (the second day's) holds a file that is a link into a folder on a read-only disk, the store
# itself writable: its data file, which the writer then opens for reading only, or its idx, whose
# folder takes no temporary. The shards before it are writable: each shard's writer is probed.
@pytest.mark.parametrize("name, refusal", [
    ("factors.colblk", "打开 colblk 失败: Read-only file system (os error 30), file={store}/shard_4/factors.colblk"),
    ("factors.idx", "创建 idx 文件失败: Read-only file system (os error 30), file={elsewhere}/factors.idx"),
], ids=["data file", "idx"])
def test_a_later_shard_that_cannot_be_written_is_refused_before_any_task(tmp_path, tree, name, refusal):
    store, backup, elsewhere = tmp_path / "store", tmp_path / "b.bin", tmp_path / "elsewhere"
    run([t for t in TASKS if t[0] == DATES[1]], store, backup)
    elsewhere.mkdir()
    (store / "shard_4" / name).rename(elsewhere / name)
    (store / "shard_4" / name).symlink_to(elsewhere / name)
    before = shards_open(store), listings(tmp_path)
    error, stdout = call_with_a_read_only_folder(tree, elsewhere, TASKS, store, backup, update_mode=True)
    assert error == ["OSError", f"the store \"{store}\" cannot take this call's results: "
                                + refusal.format(store=store, elsewhere=elsewhere) + "; nothing was computed"], stdout
    assert "待处理任务" not in stdout, stdout  # no task was started
    assert (shards_open(store), listings(tmp_path)) == before


# ---- made whole or not at all ------------------------------------------------------------

NAMES = [f"a_rather_long_factor_name_{i}" for i in range(LENGTH)]

FULL_DISK = textwrap.dedent("""
    import json, subprocess, sys, os
    import korvanta
    folder, args, kw = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])

    def call(**more):
        try:
            korvanta.run_factor_pipeline("observable_order", *args, **kw, **more)
            return None
        except Exception as e:
            return [type(e).__name__, str(e)]

    def shards():
        store = kw["store_dir"]
        out = {}
        for name in sorted(os.listdir(store)) if os.path.isdir(store) else []:
            try:
                out[name] = korvanta.factor_store_v5_info(os.path.join(store, name))["record_count"]
            except Exception as e:
                out[name] = str(e)
        return out

    first = call()
    after_first = shards()
    tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["mount", "-o", "remount,size=4m", folder], check=True, env=tools)
    rerun = call(update_mode=True)
    print(json.dumps(dict(first=first, after_first=after_first, rerun=rerun, after_rerun=shards())))
""")


# A shard takes two pages (its data file's header and its idx): the disk fills at one shard or
# another, while its header or its idx is written.
@pytest.mark.parametrize("size", ["8k", "12k", "20k", "28k", "44k"])
def test_a_disk_that_fills_while_the_shards_are_made_leaves_shards_that_open(tmp_path, tree, size):
    folder = tmp_path / "disk"
    folder.mkdir()
    store = folder / "store"
    args = [TASKS, 2, str(folder / "b.bin"), LENGTH, CALENDAR]
    kw = dict(mode="thread", store_dir=str(store), store_factor_names=NAMES)
    done = run_on_a_small_tmpfs(folder, size, [sys.executable, "-c", FULL_DISK, str(folder), json.dumps(args),
                                               json.dumps(kw)], child_env(tree))
    if done is None:
        pytest.skip("no tmpfs can be mounted in a mount namespace here")
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    kind, text = out["first"]
    assert kind == "OSError" and text.startswith("打开 colblk 存储失败: ") and "No space left on device" in text, text
    # It names the file, and says what to do, as every full-disk text does.
    assert re.search(f", file={re.escape(str(store))}/shard_[0-7]/", text), text
    assert text.endswith("; the disk is full: make room on it, then run the call again"), text
    # Every shard there opens, holding nothing; the one that could not be made is not there.
    assert all(count == 0 for count in out["after_first"].values()), out["after_first"]
    assert len(out["after_first"]) < 8
    assert out["rerun"] is None, out["rerun"]
    assert out["after_rerun"] == {f"shard_{k}": 2 if k in (1, 4) else 0 for k in range(8)}


# The store folder's sync when a shard folder is made in it, and a shard folder's sync when its
# idx is put into it.
@pytest.mark.parametrize("failing", ["store", "store/shard_3"])
def test_a_folder_sync_that_fails_while_the_shards_are_made_leaves_shards_that_open(
        tmp_path, tree, failing_folder_sync, failing):
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    done = subprocess.run([sys.executable, "-c", CALL, *call_args(TASKS, store, backup, mode="thread")],
                          env=child_env(tree, failing_folder_sync.env(failing)), capture_output=True, text=True,
                          timeout=120)
    error, _ = outcome(done)
    assert error is not None, "a failed folder sync passed as success"
    kind, text = error
    assert kind == "OSError" and text.startswith("打开 colblk 存储失败: ") and "Input/output error" in text, text
    assert all(count == 0 for count in shards_open(store).values())
    run(TASKS, store, backup, update_mode=True)
    assert shards_open(store) == {f"shard_{k}": 2 if k in (1, 4) else 0 for k in range(8)}


def test_an_idx_left_alone_by_a_stopped_creation_is_made_anew(tmp_path):
    # The idx is published before the data file: a creation stopped between the two leaves an idx
    # of no record, which the next opening replaces; one naming records is never replaced.
    store = tmp_path / "s"
    korvanta.factor_store_v5_open(str(store), ["a", "b"])
    (store / "factors.colblk").unlink()
    korvanta.factor_store_v5_open(str(store), ["a", "b", "c"])
    assert korvanta.factor_store_v5_info(str(store))["factor_names"] == ["a", "b", "c"]


# ---- a resume with nothing to do ----------------------------------------------------------


def write_unprojected_store(store):
    """Every task of TASKS stored in its shard (that of its date), no shard projected yet: a store
    whose last run was stopped after its last result and before its projection."""
    names = [f"factor_{i}" for i in range(LENGTH)]
    for k in range(8):
        records = [(d, c, [float(i) for i in range(LENGTH)]) for d, c in TASKS if d % 8 == k]
        shard = sf.Store(names)
        if records:
            shard.add(records)
        shard.write(str(store / f"shard_{k}"))


@pytest.mark.parametrize("target", ["backup", "store", "unprojected store"])
def test_a_resume_with_nothing_to_do_reads_beside_another_runs_lock(tmp_path, capfd, target):
    backup, store = tmp_path / "b.bin", tmp_path / "store"
    kw = dict(store_dir=str(store)) if target != "backup" else {}
    if target == "unprojected store":
        write_unprojected_store(store)
    else:
        korvanta.run_factor_pipeline("observable_order", TASKS, 2, str(backup), LENGTH, CALENDAR, mode="thread",
                                     **kw)
    held_paths = [store / f"shard_{k}" for k in range(8)] if target != "backup" else [backup]
    before = times(tmp_path)
    held = [os.open(p, os.O_RDONLY) for p in held_paths]  # the locks another run's writers hold
    try:
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        capfd.readouterr()
        korvanta.run_factor_pipeline("observable_order", TASKS, 2, str(backup), LENGTH, CALENDAR, mode="thread",
                                     update_mode=True, **kw)
        out = capfd.readouterr().out
        assert "✅ 所有任务都已完成" in out
        # A store left unprojected is the projection of the run that holds its locks.
        waiting = f"⚠️ 存储尚未投影: 另一个运行正在写入 \"{store}\"，由它在结束时投影"
        assert (waiting in out) == (target == "unprojected store"), out
        # A task left still needs the writer: refused at once, nothing computed.
        with pytest.raises(OSError, match="另一个运行正在写入"):
            korvanta.run_factor_pipeline("observable_order", TASKS + [[20240108, "300750"]], 2, str(backup), LENGTH,
                                         CALENDAR, mode="thread", update_mode=True, **kw)
        assert "待处理任务" not in capfd.readouterr().out
    finally:
        for fd in held:
            os.close(fd)
    assert times(tmp_path) == before

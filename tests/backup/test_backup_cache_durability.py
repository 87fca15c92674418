"""A column-block cache whose making was not durable is never used: a sync of its folder or of one
of its files that fails, and a disk that fills, end the call with a text naming the file, no
manifest names the cache, and the next call builds it again. A full disk under the export names
each file it could not write."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import backup_files as bf
import korvanta
from failing_folder_sync import failing_folder_sync  # noqa: F401  (the fixture)
from small_tmpfs import run_on_a_small_tmpfs

FACTORS = 40  # blocks of 32 and 8 columns
RECORDS = [(20240102 + d, f"{600000 + c}", 0, [float(d * 100 + c + k / 100) for k in range(FACTORS)])
           for d in range(5) for c in range(6)]
EXPORTED = [f"f{k}" for k in range(FACTORS)]
EIO_TEXT = os.strerror(5)
RERUN = "; run the call again to build the cache anew"


def cache_of(path):
    return path.parent / (path.name + ".colblk_cache_v2")


@pytest.fixture
def backup(tmp_path):
    path = tmp_path / "b.bin"
    bf.write_v4(path, [RECORDS[:12], RECORDS[12:]], FACTORS)
    return path


def export(backup_file, out):
    korvanta.run_factor_pipeline("observable_order", [[d, c] for d, c, _, _ in RECORDS], 1, str(backup_file),
                                 FACTORS, sorted({d for d, _, _, _ in RECORDS}), mode="thread", update_mode=True,
                                 export_names=EXPORTED, export_dir=str(out))


def assert_cache_reads_the_records(backup_file):
    column = korvanta.query_backup_single_column_compact_cached(str(backup_file), 33, build_if_missing=False)
    assert sorted(column["factor"].tolist()) == sorted(float(np.float32(r[3][33])) for r in RECORDS)


# Each call, in a child of its own: the exception's type, errno and text, or None.
CALL = textwrap.dedent("""
    import json, sys
    import korvanta
    which, backup, out = sys.argv[1:4]
    tasks = [[r[0], r[1]] for r in json.loads(sys.argv[4])]
    calls = {
        "build": lambda: korvanta.build_backup_column_block_cache_single_thread(backup),
        "column": lambda: korvanta.query_backup_single_column_compact_cached(backup, 33),
        "export": lambda: korvanta.run_factor_pipeline(
            "observable_order", tasks, 1, backup, 40, sorted({t[0] for t in tasks}), mode="thread",
            update_mode=True, export_names=[f"f{k}" for k in range(40)], export_dir=out),
    }
    try:
        calls[which]()
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, getattr(e, "errno", None), getattr(e, "strerror", None) or str(e)]))
""")


def call_in_child(env, which, backup_file, out):
    done = subprocess.run(
        [sys.executable, "-c", CALL, which, str(backup_file), str(out), json.dumps(RECORDS)], env=env,
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_raised(which, outcome, text):
    """The error of `which`: the builder's own, or the export's wrapping of it."""
    assert outcome is not None
    kind, number, message = outcome
    if which == "export":
        assert kind == "OSError" and message.startswith("构建缓存失败: PyErr { type: <class 'OSError'>"), outcome
        assert text in message, outcome
    else:
        assert (kind, number, message) == ("OSError", 5, text)


@pytest.mark.parametrize("which", ["build", "column", "export"])
def test_a_cache_whose_folder_sync_fails_is_withdrawn_and_built_again(backup, tmp_path, failing_folder_sync,
                                                                      monkeypatch, which):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))  # every task is stored: no day file is read
    folder = cache_of(backup)
    outcome = call_in_child(failing_folder_sync.env(folder.name), which, backup, tmp_path / "out")
    # The files moved into the cache folder are made durable there before a manifest names them.
    assert_raised(which, outcome, f"同步目录失败 {folder}: {EIO_TEXT}, file={folder}{RERUN}")
    # Nothing names what may not be on the disk, nor is anything of the build left: the next call
    # builds the cache again.
    assert not folder.exists()
    assert korvanta.build_backup_column_block_cache_single_thread(str(backup))["rebuilt"]
    assert_cache_reads_the_records(backup)


@pytest.mark.parametrize("which", ["build", "export"])
@pytest.mark.parametrize("name", ["dict_dates.bin", "meta.bin", "blk_000.bin", "blk_001.bin"])
def test_a_cache_whose_file_sync_fails_is_never_named_and_built_again(backup, tmp_path, failing_folder_sync,
                                                                     monkeypatch, name, which):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    folder = cache_of(backup)
    outcome = call_in_child(failing_folder_sync.env(f"/{name}", from_nth=1), which, backup,
                            tmp_path / "out")
    assert_raised(which, outcome, f"同步文件失败: {EIO_TEXT}, file={folder / name}{RERUN}")
    assert not folder.exists()
    assert korvanta.build_backup_column_block_cache_single_thread(str(backup))["rebuilt"]
    assert_cache_reads_the_records(backup)


# ---- a full disk ---------------------------------------------------------------------------------

def tmpfs_run(tmp_path, script, *args, size="1m"):
    folder = tmp_path / "disk"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KORVANTA_LEVEL2_PATH=str(tmp_path))
    done = run_on_a_small_tmpfs(folder, size, [sys.executable, "-c", script, str(folder), *map(str, args)], env)
    if done is None:
        pytest.skip("no tmpfs can be mounted in a mount namespace here")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr, folder


# The cache built once to learn the pages it takes, then again on a disk with `short` pages fewer
# free (negative: more). A build holds, beside the cache's files, the mark of its own folder and a
# second manifest: with the pages of the cache free, its folder's manifest does not fit; with one
# more, the cache folder's does not; with none, not even the mark.
CACHE_ON_A_FULL_DISK = textwrap.dedent("""
    import json, os, shutil, sys
    import korvanta
    folder, source, short = sys.argv[1], sys.argv[2], sys.argv[3]
    backup = folder + "/b.bin"
    shutil.copyfile(source, backup)
    free = lambda: os.statvfs(folder).f_bavail
    before = free()
    korvanta.build_backup_column_block_cache_single_thread(backup)
    pages = before - free()
    shutil.rmtree(backup + ".colblk_cache_v2")
    with open(folder + "/filler", "wb") as f:
        f.write(bytes((free() - (pages - (pages if short == "all" else int(short)))) * os.statvfs(folder).f_frsize))
    try:
        korvanta.build_backup_column_block_cache_single_thread(backup)
        first = None
    except OSError as e:
        first = [type(e).__name__, e.strerror or str(e)]
    left = sorted(os.listdir(folder))
    os.remove(folder + "/filler")
    again = korvanta.build_backup_column_block_cache_single_thread(backup)["rebuilt"]
    print(json.dumps(dict(first=first, left=left, again=again)))
""")


@pytest.mark.parametrize("short, failed, prefix", [("0", "manifest.bin", "写入 manifest.bin 失败: "),
                                                   ("-1", "manifest.bin", "写入 manifest.bin 失败: "),
                                                   ("all", "building.*/colblk_build.mark", "")])
def test_a_cache_file_the_full_disk_refuses_is_named_and_the_next_call_builds_again(backup, tmp_path, short, failed,
                                                                                     prefix):
    out, _, folder = tmpfs_run(tmp_path, CACHE_ON_A_FULL_DISK, backup, short)
    file = re.escape(str(folder / "b.bin.colblk_cache_v2")) + "/" + failed.replace("*", r"\w{6}").replace(".", r"\.")
    kind, text = out["first"]
    assert kind == "OSError" and re.fullmatch(re.escape(f"{prefix}No space left on device, file=") + file + re.escape(
        "; the disk is full: make room on it, then run the call again to build the cache anew"), text), out
    # Nothing of the failed build is left on the full disk, not even the cache folder it made.
    assert (out["left"], out["again"]) == (["b.bin", "filler"], True)


# A forced rebuild of a valid cache on a disk that is full, or that has room for the new cache's
# files and not for its manifest: the cache stays as it was, and reads.
REBUILD_ON_A_FULL_DISK = textwrap.dedent("""
    import json, os, shutil, sys
    import korvanta
    folder, source, room = sys.argv[1], sys.argv[2], sys.argv[3]
    backup, cache = folder + "/b.bin", folder + "/b.bin.colblk_cache_v2"
    shutil.copyfile(source, backup)
    free = lambda: os.statvfs(folder).f_bavail
    before = free()
    korvanta.build_backup_column_block_cache_single_thread(backup)
    pages = before - free()  # the cache's files and its manifest
    files = lambda: {name: open(cache + "/" + name, "rb").read().hex() for name in sorted(os.listdir(cache))}
    before = files()
    from small_tmpfs import fill_the_disk
    fill_the_disk(folder)
    if room == "all but the manifest":
        os.remove(folder + "/filler")
        with open(folder + "/filler", "wb") as f:
            f.write(bytes((free() - pages) * os.statvfs(folder).f_frsize))
    try:
        korvanta.build_backup_column_block_cache_single_thread(backup, force_rebuild=True)
        first = None
    except OSError as e:
        first = [type(e).__name__, e.strerror or str(e)]
    column = korvanta.query_backup_single_column_compact_cached(backup, 33, build_if_missing=False)["factor"]
    print(json.dumps(dict(first=first, kept=files() == before, column=sorted(column.tolist()))))
""")


@pytest.mark.parametrize("room, failed", [("none", ""), ("all but the manifest", "写入 manifest.bin 失败: ")])
def test_a_forced_rebuild_the_full_disk_refuses_keeps_the_valid_cache(backup, tmp_path, room, failed):
    out, _, folder = tmpfs_run(tmp_path, REBUILD_ON_A_FULL_DISK, backup, room)
    kind, text = out["first"]
    assert kind == "OSError" and text.startswith(
        f"{failed}No space left on device, file={folder / 'b.bin.colblk_cache_v2'}/"), text
    assert text.endswith("; the disk is full: make room on it, then run the call again to build the cache anew")
    assert out["kept"]
    assert out["column"] == sorted(float(np.float32(r[3][33])) for r in RECORDS)


# The export's folder full from the start, then emptied for the rerun.
EXPORT_ON_A_FULL_DISK = textwrap.dedent("""
    import json, os, sys
    import korvanta
    folder, backup, records = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    tasks = [[r[0], r[1]] for r in records]
    run = lambda: korvanta.run_factor_pipeline(
        "observable_order", tasks, 1, backup, 40, sorted({t[0] for t in tasks}), mode="thread",
        update_mode=True, export_names=[f"f{k}" for k in range(40)], export_dir=folder + "/out")
    os.mkdir(folder + "/out")
    with open(folder + "/filler", "wb") as f:
        try:
            while True:
                f.write(bytes(1 << 16))
                f.flush()
        except OSError:
            pass
    run()
    written = sorted(os.listdir(folder + "/out"))
    os.remove(folder + "/filler")
    run()
    import pyarrow.parquet as pq
    rerun = {f: pq.read_table(folder + "/out/" + f).to_pydict() for f in ("f0.parquet", "f33.parquet")}
    print(json.dumps(dict(written=written, rerun_written=sorted(os.listdir(folder + "/out")), rerun=rerun)))
""")


def test_an_export_the_full_disk_refuses_names_each_file_and_the_rerun_writes_them(backup, tmp_path):
    korvanta.build_backup_column_block_cache_single_thread(str(backup))
    out, stderr, folder = tmpfs_run(tmp_path, EXPORT_ON_A_FULL_DISK, backup, json.dumps(RECORDS), size="256k")
    assert out["written"] == []
    assert "⚠️ 40 个因子导出失败:\n" in stderr
    lines = [line for line in stderr.splitlines() if line.startswith("  f")]
    assert len(lines) == 10, stderr
    for line in lines:
        name = line.split(":")[0].strip()
        assert "No space left on device" in line and line.endswith(
            f", file={folder / 'out' / name}.parquet; the disk is full: make room on it, then run the call again "
            "with update_mode=True to export the missing factors"), line
    # The rerun with room wrote every file.
    assert out["rerun_written"] == sorted(f"{name}.parquet" for name in EXPORTED)
    for k in (0, 33):
        table = out["rerun"][f"f{k}.parquet"]
        assert table["date"] == sorted({d for d, _, _, _ in RECORDS})
        for d, code, _, values in RECORDS:
            assert table[code + ".SH"][table["date"].index(d)] == float(np.float32(values[k]))

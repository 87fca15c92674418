"""The backup export at the end of run_factor_pipeline, read back with pyarrow."""

import math
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest

import korvanta
import level2_sample as sample

CALENDAR = [20240105, 20240108]
CODES = ["600000", "000001", "830799", "100001", "ABC", "000002.SZ"]
COLUMNS = ["date", "600000.SH", "000001.SZ", "830799.BJ", "100001", "ABC", "000002.SZ.SZ"]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("export_tree")
    sample.write_tree(root, ("000001", "600000"), (20240105, 20240108), seed=5, trades=2000)
    return root


@pytest.fixture(autouse=True)
def data_root(tree, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree))
    monkeypatch.delenv("KORVANTA_EXPORT_ROOT", raising=False)


def run(backup, tasks, **kw):
    korvanta.run_factor_pipeline("observable_order", tasks, 1, str(backup), 4, CALENDAR, mode="thread", **kw)


def test_export_layout_values_and_failure_lines(tmp_path, capfd):
    backup, out = tmp_path / "b.bin", tmp_path / "out"
    tasks = [[d, c] for d in (20240108, 20240105) for c in CODES]
    names = ["f0", "f1", "", "..", "a/b", "f9", "f3"]
    names[5:] = ["f4", "f5"]  # positions 5 and 6 lie beyond the 4 factor columns
    run(backup, tasks, export_names=names, export_dir=str(out))
    cap = capfd.readouterr()
    assert f"📋 导出 4/7 个因子到 {out}" in cap.out and f"⚠️ 导出结束: {out}，5/7 个因子导出失败" in cap.out
    assert "✅ 导出完成" not in cap.out
    assert "⚠️ 5 个因子导出失败:" in cap.err
    assert "  f4: 列索引 5 超出范围 4" in cap.err and "  f5: 列索引 6 超出范围 4" in cap.err
    assert sorted(p.name for p in out.iterdir()) == ["f0.parquet", "f1.parquet"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.bin", "b.bin.colblk_cache_v2", "out"]

    # One compute thread: the records are stored in task order.
    stored = {(d, c): r[3:] for (d, c), r in zip(tasks, korvanta.query_backup(str(backup)))}
    for k in (0, 1):
        table = pq.read_table(out / f"f{k}.parquet")
        assert table.column_names == COLUMNS
        assert str(table.schema.field("date").type) == "int64" and not table.schema.field("date").nullable
        assert table.column("date").to_pylist() == [20240105, 20240108]
        for name, code in zip(COLUMNS[1:], CODES):
            col = table.column(name)
            assert col.null_count == 0 and str(col.type) == "double"
            got = col.to_numpy()
            want = [stored[(date, code)][k] for date in (20240105, 20240108)]
            np.testing.assert_array_equal(got, want)
    # The tree's stocks have values, the others are NaN (not null).
    assert not math.isnan(pq.read_table(out / "f0.parquet").column("000001.SZ").to_pylist()[0])


def test_existing_files_are_skipped(tmp_path, capfd):
    backup, out = tmp_path / "b.bin", tmp_path / "out"
    run(backup, [[20240105, "000001"]], export_names=["f0", "f1"], export_dir=str(out))
    (out / "f1.parquet").unlink()
    (out / "f0.parquet").write_bytes(b"kept")
    capfd.readouterr()
    run(backup, [[20240108, "000001"]], export_names=["f0", "f1"], export_dir=str(out))
    assert f"📋 导出 1/2 个因子到 {out}" in capfd.readouterr().out
    assert (out / "f0.parquet").read_bytes() == b"kept"
    assert pq.read_table(out / "f1.parquet").num_rows == 2
    run(backup, [[20240108, "600000"]], export_names=["f0", "f1"], export_dir=str(out))
    assert "📋 全部 2 个因子已存在，跳过导出" in capfd.readouterr().out
    run(backup, [[20240105, "600000"]], export_names=[], export_dir=str(out))
    assert "📋 全部 0 个因子已存在，跳过导出" in capfd.readouterr().out


def test_an_export_removes_only_the_temporaries_killed_exports_of_its_files_left(tmp_path, leftovers):
    backup, out = tmp_path / "b.bin", tmp_path / "out"
    out.mkdir()
    leftovers.beside(out / "f1.parquet", ".tmp-")
    leftovers.beside(out / "not_exported_now.parquet", ".tmp-", own=False)
    leftovers.user_files(out, ".tmp-")
    run(backup, [[20240105, "000001"]], export_names=["f1"], export_dir=str(out))
    leftovers.check()
    assert pq.read_table(out / "f1.parquet").num_rows == 1


def test_a_resume_that_finds_every_task_stored_finishes_a_stopped_export(tmp_path, leftovers, capfd):
    # What a run stopped after its last batch was stored, in the middle of
    # its export, leaves: every task in the backup, one file written, the
    # next one's temporary, and no file for the rest.
    backup, out = tmp_path / "b.bin", tmp_path / "out"
    tasks = [[20240105, "000001"], [20240108, "600000"]]
    run(backup, tasks, export_names=["f0"], export_dir=str(out))
    f0 = (out / "f0.parquet").read_bytes()
    leftovers.beside(out / "f1.parquet", ".tmp-")
    leftovers.beside(out / "f2.parquet", ".tmp-")
    leftovers.beside(out / "f0.parquet", ".tmp-")
    leftovers.user_files(out, ".tmp-")
    names = ["f0", "f1", "f2", "f3"]
    capfd.readouterr()
    run(backup, tasks, update_mode=True, export_names=names, export_dir=str(out))
    printed = capfd.readouterr().out
    assert "✅ 所有任务都已完成" in printed and f"📋 导出 3/4 个因子到 {out}" in printed
    leftovers.check()
    assert (out / "f0.parquet").read_bytes() == f0  # an existing file stays as it is
    stored = {(d, c): r[3:] for (d, c), r in zip(tasks, korvanta.query_backup(str(backup)))}
    for k, name in enumerate(names):
        table = pq.read_table(out / f"{name}.parquet")
        assert table.column("date").to_pylist() == CALENDAR
        np.testing.assert_array_equal(table.column("600000.SH").to_numpy()[1:], [stored[(20240108, "600000")][k]])
    # Once every file is there, a resume exports nothing and says nothing of it.
    run(backup, tasks, update_mode=True, export_names=names, export_dir=str(out))
    assert "导出" not in capfd.readouterr().out


def test_a_call_without_tasks_exports_nothing(tmp_path, capfd):
    backup, out = tmp_path / "b.bin", tmp_path / "out"
    run(backup, [[20240105, "000001"]])
    for update_mode in (None, True):
        run(backup, [], update_mode=update_mode, export_names=["f0"], export_dir=str(out))
    assert not out.exists() and "导出" not in capfd.readouterr().out


@pytest.mark.parametrize("backup_name, folder", [("backup_abc.bin", "abc"), ("res.bin", "factors"),
                                                 ("backup_.bin", "")])
@pytest.mark.parametrize("with_root", [True, False])
def test_default_export_folder(tmp_path, monkeypatch, backup_name, folder, with_root):
    root = tmp_path / "root"
    work = tmp_path / "work"
    work.mkdir()
    if with_root:
        monkeypatch.setenv("KORVANTA_EXPORT_ROOT", str(root) + "/")
    run(work / backup_name, [[20240105, "000001"]], export_names=["f0"])
    base = root if with_root else work
    assert (base / folder / "f0.parquet").exists() if folder else (base / "f0.parquet").exists()


EXPORT_SCRIPT = r"""
import sys
sys.path.insert(0, {build!r})
import korvanta
kw = {{}} if sys.argv[1] == "default" else {{"export_n_jobs": int(sys.argv[1])}}
korvanta.run_factor_pipeline("observable_order", [[20240105, "000001"], [20240108, "600000"]], 1, "b.bin", 4,
                             {calendar!r}, mode="thread", export_names=["f0", "f1", "f2"], export_dir="out", **kw)
"""


# (export_n_jobs, KORVANTA_NUM_THREADS): a pool set larger than the CPUs does
# not make the export ask for more threads than they are either.
@pytest.mark.parametrize("export_n_jobs, pool_threads", [("default", None), ("0", None), ("1", None),
                                                         ("4096", None), ("default", "64")])
def test_an_export_prints_nothing_on_standard_error(tmp_path, tree, export_n_jobs, pool_threads):
    # A process of its own: the thread library warns once per process only.
    script = tmp_path / "export.py"
    script.write_text(EXPORT_SCRIPT.format(build=str(Path(korvanta.__file__).parent), calendar=CALENDAR))
    env = {k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"}
    env["KORVANTA_LEVEL2_PATH"] = str(tree)
    if pool_threads:
        env["KORVANTA_NUM_THREADS"] = pool_threads
    proc = subprocess.run([sys.executable, str(script), export_n_jobs], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "✅ 导出完成: out" in proc.stdout
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["f0.parquet", "f1.parquet", "f2.parquet"]


# ---- the folders a run makes reach the disk ----------------------------------------------------

FOLDER_RUN = r"""
import sys, korvanta
out = sys.argv[1]
korvanta.run_factor_pipeline("observable_order", [[20240105, "000001"], [20240108, "600000"]], 1,
                             out + "/b.bin", 2, [20240105, 20240108], mode="thread",
                             **eval(sys.argv[2]))
"""
MKDIR = re.compile(r'^\d+\s+mkdir\("([^"]+)", \d+\)\s+= 0')
FSYNC = re.compile(r"^\d+\s+fsync\(\d+<([^>]*)>\)\s+= 0")


@pytest.mark.parametrize("where, made", [
    ("store_dir=out + '/new/store'", ["new", "new/store"] + [f"new/store/shard_{k}" for k in range(8)]),
    # The cache build's own folder, inside the cache folder, is made and synced there as well.
    ("export_names=['f0'], export_dir=out + '/new/out'",
     ["new", "new/out", "b.bin.colblk_cache_v2", "b.bin.colblk_cache_v2/building.XXXXXX"]),
])
def test_every_folder_a_run_makes_is_synced_into_its_parent_before_it_is_used(tmp_path, where, made):
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    log = tmp_path / "trace"
    run = subprocess.run([strace, "-f", "-y", "-qq", "-o", str(log), "-e", "trace=mkdir,fsync,openat",
                          sys.executable, "-c", FOLDER_RUN, str(tmp_path), "dict(" + where + ")"],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    if run.returncode != 0 and not log.exists():
        pytest.skip(f"strace cannot trace here: {run.stderr.strip()[:200]}")
    assert run.returncode == 0, run.stderr
    lines = log.read_text().splitlines()
    root = str(tmp_path.resolve())
    made_here = [m.group(1) for m in map(MKDIR.match, lines) if m and m.group(1).startswith(root + "/")]
    build_folder = re.compile(r"/building\.\w{6}$")
    assert sorted(build_folder.sub("/building.XXXXXX", f) for f in made_here) == sorted(f"{root}/{n}" for n in made)
    for folder in made_here:
        at = next(i for i, line in enumerate(lines) if MKDIR.match(line) and MKDIR.match(line).group(1) == folder)
        # Its parent is synced before anything is opened or made inside it.
        used = next((i for i, line in enumerate(lines[at + 1:], at + 1) if f"{folder}/" in line), len(lines))
        synced = [FSYNC.match(line).group(1) for line in lines[at + 1:used] if FSYNC.match(line)]
        assert os.path.dirname(folder) in synced, (folder, lines[at:used])

"""The column-block cache in place of the old one: a forced rebuild whose syncs fail, or that is
killed, at any step leaves the old cache or the whole new one, which reads right, and the next build
makes it whole without building again; what a build leaves of its own goes with the next read or
build, and nothing of a user's folder goes with it, whatever its name."""

import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import backup_files as bf
import korvanta
from failing_folder_sync import FROM_VARIABLE, KILL_VARIABLE, PATH_VARIABLE, failing_folder_sync  # noqa: F401

FACTORS = 40
RECORDS = [(20240102 + d, f"{600000 + c}", 0, [float(d * 100 + c + k / 100) for k in range(FACTORS)])
           for d in range(5) for c in range(6)]
OLD_COLS, NEW_COLS = 8, 32  # the old cache and the new one differ in their blocks alone


def cache_of(path):
    return Path(str(path) + ".colblk_cache_v2")


@pytest.fixture
def backup(tmp_path):
    path = tmp_path / "b.bin"
    bf.write_v4(path, [RECORDS[:12], RECORDS[12:]], FACTORS)
    return path


def build_folders(folder):
    """The folders in `folder` named as a build's."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("building."))


def block_cols_in(folder):
    """The block width the manifest in `folder` names, or None without one."""
    manifest = folder / "manifest.bin"
    return struct.unpack_from("<I", manifest.read_bytes(), 48)[0] if manifest.exists() else None


COLUMNS = (0, 33, FACTORS - 1)  # in the first and the last block of either width


def expected_rows(k):
    """(code, value) of every record's factor k, as the cache stores it."""
    return sorted((code, float(np.float32(values[k]))) for _, code, _, values in RECORDS)


def rows_of(column, codebook):
    return sorted(zip((codebook[i] for i in column["code_id"].tolist()), column["factor"].tolist()))


# Each reader of the cache, by the backup or by the cache folder: the (code, value) rows of factor k.
READERS = {
    "the backup's column": lambda backup_file, k: rows_of(
        korvanta.query_backup_single_column_compact_cached(str(backup_file), k, build_if_missing=False),
        korvanta.query_backup_codebook_cached(str(backup_file))),
    "the cache folder's column": lambda backup_file, k: rows_of(
        korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(backup_file)), k),
        korvanta.query_backup_codebook_cached_from_cache_dir(str(cache_of(backup_file)))),
}


def assert_reads_right(backup_file):
    for reader, read in READERS.items():
        for k in COLUMNS:
            assert read(backup_file, k) == expected_rows(k), (reader, k)


def assert_exports_right(backup_file, export_dir):
    """The factor pipeline's export of the backup, which finds every task stored (KORVANTA_LEVEL2_PATH)."""
    names = [f"f{k}" for k in range(FACTORS)]  # a name for each factor, by its position
    korvanta.run_factor_pipeline("observable_order", [[d, c] for d, c, _, _ in RECORDS], 1, str(backup_file),
                                 FACTORS, sorted({d for d, _, _, _ in RECORDS}), mode="thread", update_mode=True,
                                 export_names=names, export_dir=str(export_dir))
    for k in COLUMNS:
        table = pd.read_parquet(export_dir / f"f{k}.parquet").set_index("date")
        rows = sorted((code.removesuffix(".SH"), value) for code in table for value in table[code].tolist())
        assert rows == expected_rows(k), k


# A forced rebuild in a child of its own under the shim: None, or its error's type and text.
REBUILD = textwrap.dedent("""
    import json, sys
    import korvanta
    from failing_folder_sync import counted_syncs
    try:
        korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], block_cols=int(sys.argv[2]),
                                                               force_rebuild=True)
        print(json.dumps([None, counted_syncs()]))
    except OSError as e:
        print(json.dumps([[type(e).__name__, str(e)], counted_syncs()]))
""")


def forced_rebuild_in_child(failing_folder_sync, backup_file, from_nth, kill=False):
    env = failing_folder_sync.env(str(cache_of(backup_file)), from_nth=from_nth)
    if kill:
        env[KILL_VARIABLE] = "1"
    done = subprocess.run([sys.executable, "-c", REBUILD, str(backup_file), str(NEW_COLS)], env=env,
                          capture_output=True, text=True, timeout=120)
    if kill and done.returncode == -9:
        return None
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kill", [False, True], ids=["sync fails", "killed at the sync"])
def test_a_forced_rebuild_failing_at_any_sync_leaves_a_cache_that_reads_right(backup, failing_folder_sync, kill,
                                                                            tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    folder = cache_of(backup)
    korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=OLD_COLS)
    error, syncs = forced_rebuild_in_child(failing_folder_sync, backup, 0)
    assert error is None and block_cols_in(folder) == NEW_COLS
    served = []
    for n in range(1, syncs + 1):
        korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=OLD_COLS, force_rebuild=True)
        assert build_folders(folder) == [], n  # what the last kill left goes with this build
        outcome = forced_rebuild_in_child(failing_folder_sync, backup, n, kill)
        if not kill:
            kind, text = outcome[0]
            assert kind == "OSError" and "Input/output error" in text, (n, text)
            # Nothing half-made stays: the build's folder is left only as the one whole cache there is.
            assert (len(build_folders(folder)), bool(block_cols_in(folder))) in ((0, True), (1, False)), n
        # The old cache or the whole new one: every read that may not build reads it, by the backup or
        # by the cache folder.
        assert_reads_right(backup)
        top = block_cols_in(folder)
        whole = [folder / name for name in build_folders(folder) if block_cols_in(folder / name)]
        served_from = folder if top else whole[0]
        served.append(block_cols_in(served_from))
        served_block = os.stat(served_from / "blk_000.bin").st_ino
        # The first sync is the cache folder's, right after the build's folder was made in it: a kill
        # there leaves it empty, unmarked. Beside the cache in place, what a kill left stays for the
        # next build to sweep: the reads take no lock alone.
        left = build_folders(folder) if top else []
        assert len(left) <= 1, n
        # The export's build puts the whole cache in place without building it again (its very files),
        # leaves no folder of its own, and exports it.
        assert_exports_right(backup, tmp_path / f"export{n}")
        assert build_folders(folder) == left and block_cols_in(folder) == served[-1], n
        assert os.stat(folder / "blk_000.bin").st_ino == served_block, n
        built = korvanta.build_backup_column_block_cache_single_thread(str(backup))
        assert (built["rebuilt"], built["block_cols"]) == (False, served[-1]), n
        assert build_folders(folder) == left and block_cols_in(folder) == served[-1], n
        assert_reads_right(backup)
    # The old cache up to the moment the new one was whole, the new one after.
    assert served == sorted(served) and served[0] == OLD_COLS and served[-1] == NEW_COLS, served
    korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=NEW_COLS, force_rebuild=True)
    assert build_folders(folder) == []


@pytest.mark.parametrize("which", ["build", "column", "export"])
def test_a_first_build_whose_cache_folder_cannot_be_made_durable_leaves_no_folder(tmp_path, failing_folder_sync,
                                                                                 monkeypatch, which):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))  # every task is stored: no day file is read
    data = tmp_path / "data"
    data.mkdir()
    backup = data / "b.bin"
    bf.write_v4(backup, [RECORDS[:12], RECORDS[12:]], FACTORS)
    # The first sync below `data` is the one of `data` after the cache folder was made in it.
    env = failing_folder_sync.env(str(data), from_nth=1)
    call = {
        "build": f"korvanta.build_backup_column_block_cache_single_thread({str(backup)!r})",
        "column": f"korvanta.query_backup_single_column_compact_cached({str(backup)!r}, 3)",
        "export": f"""korvanta.run_factor_pipeline("observable_order", {[[d, c] for d, c, _, _ in RECORDS]!r}, 1,
            {str(backup)!r}, {FACTORS}, {sorted({d for d, _, _, _ in RECORDS})!r}, mode="thread", update_mode=True,
            export_names=["f0"], export_dir={str(tmp_path / "out")!r})""",
    }[which]
    script = f"import korvanta\ntry:\n    {call}\nexcept OSError as e:\n    print(e)\n"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "创建缓存目录失败: Input/output error" in done.stdout, done.stdout
    assert f"file={cache_of(backup)}" in done.stdout, done.stdout
    assert os.listdir(data) == ["b.bin"]
    korvanta.build_backup_column_block_cache_single_thread(str(backup))
    assert_reads_right(backup)


# Folders of a user's named as a build's folder would be, or nearly: every file in them stays.
USER_FOLDERS = {"building.backup": ["meta.bin", "manifest.bin", "notes.txt"],
                "building.Zz99Yy": ["meta.bin", "blk_000.bin", "dict_codes.bin", "manifest.bin"],
                "building.Ab12Cd": ["notes.txt"]}


def place_user_folders(folder):
    for name, files in USER_FOLDERS.items():
        (folder / name).mkdir()
        for file in files:
            (folder / name / file).write_bytes(f"{name}/{file} of the user's".encode())


def assert_user_folders_kept(folder):
    for name, files in USER_FOLDERS.items():
        assert sorted(os.listdir(folder / name)) == sorted(files), name
        for file in files:
            assert (folder / name / file).read_bytes() == f"{name}/{file} of the user's".encode()


@pytest.mark.parametrize("linked", [False, True], ids=["folder", "link to a user's folder"])
def test_a_killed_build_s_folder_goes_and_a_user_s_building_folders_stay(backup, tmp_path, failing_folder_sync,
                                                                         linked):
    folder = cache_of(backup)
    mine = tmp_path / "mine" if linked else folder
    mine.mkdir()
    if linked:
        folder.symlink_to(mine)
    place_user_folders(mine)
    # A build killed as it syncs its first block leaves its folder there, half written.
    env = failing_folder_sync.env("/blk_000.bin", from_nth=1)
    env[KILL_VARIABLE] = "1"
    script = f"import korvanta\nkorvanta.build_backup_column_block_cache_single_thread({str(backup)!r})\n"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == -9, done.stderr[-2000:]
    killed = sorted(set(build_folders(mine)) - set(USER_FOLDERS))
    assert len(killed) == 1 and (mine / killed[0] / "meta.bin").exists(), build_folders(mine)
    korvanta.build_backup_column_block_cache_single_thread(str(backup))
    assert build_folders(mine) == sorted(USER_FOLDERS)
    assert_user_folders_kept(mine)
    korvanta.build_backup_column_block_cache_single_thread(str(backup), force_rebuild=True)
    assert build_folders(mine) == sorted(USER_FOLDERS)
    assert_user_folders_kept(mine)
    assert_reads_right(backup)
    assert folder.is_symlink() == linked


@pytest.mark.parametrize("left", [{}, {"colblk_build.mark": b""},
                                  {"colblk_build.mark": b"column-block cache", "meta.bin": b"half written"}],
                         ids=["before its mark", "as it made its mark", "as it wrote its mark"])
def test_a_folder_a_build_killed_as_it_began_left_goes_with_the_next_build(backup, left):
    folder = cache_of(backup)
    korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=OLD_COLS)
    place_user_folders(folder)
    (folder / "building.Kx81Qa").mkdir()
    for name, data in left.items():
        (folder / "building.Kx81Qa" / name).write_bytes(data)
    korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=NEW_COLS, force_rebuild=True)
    assert build_folders(folder) == sorted(USER_FOLDERS)
    assert_user_folders_kept(folder)
    assert_reads_right(backup)


LINKLESS = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* A filesystem without hard links. */
int link(const char *from, const char *to) {
    (void)to;
    errno = EPERM;
    return -1;
}
"""


@pytest.fixture(scope="module")
def without_links(tmp_path_factory):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler to build the link shim")
    folder = tmp_path_factory.mktemp("linkless")
    (folder / "linkless.c").write_text(LINKLESS)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(folder / "linkless.so"), str(folder / "linkless.c")],
                   check=True, capture_output=True)
    return folder / "linkless.so"


def test_a_filesystem_without_links_gets_the_cache_moved_in(backup, without_links):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env["LD_PRELOAD"] = f"{env.get('LD_PRELOAD', '')} {without_links}".strip()
    script = (f"import korvanta\nfor cols, force in (({OLD_COLS}, False), ({NEW_COLS}, True)):\n"
              f"    korvanta.build_backup_column_block_cache_single_thread({str(backup)!r}, cols, force)\n")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert build_folders(cache_of(backup)) == [] and block_cols_in(cache_of(backup)) == NEW_COLS
    assert_reads_right(backup)

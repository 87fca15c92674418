"""Column-cache reads while another process rebuilds the same cache: every read is wholly the old
cache or the new one, never another factor's values, never a false "damaged" or missing cache, and
never held up by the build, nor a lock file replaced under it; a read paused holds up no other read
and no build beyond its share; a build that waited for another uses what that one made."""

import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import backup_files as bf
import korvanta
from paused_open import child_env, pause_open_library, paused_env, wait_for
from process_checks import killed_at_the_end

N = 40  # factors: 5 blocks of 8 or 3 of 16, whose blk_002.bin is 8 wide in both


def cache_dir(path):
    return str(path) + ".colblk_cache_v2"


@pytest.fixture(scope="module")
def pause_open(tmp_path_factory):
    """The preloaded stand-in that pauses a process before its first open of a named path."""
    return pause_open_library(tmp_path_factory.mktemp("pause_open"))


@pytest.fixture
def backup(tmp_path):
    path = tmp_path / "b.bin"
    rng = np.random.default_rng(11)
    bf.write_v4(path, [bf.random_records(rng, 150, N), bf.random_records(rng, 150, N)], N)
    return path


READ = r"""
import sys
import numpy as np
import korvanta
kind, path, k, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind == "cache_dir":
    col = korvanta.query_backup_single_column_compact_cached_from_cache_dir(path + ".colblk_cache_v2", k)
else:
    col = korvanta.query_backup_single_column_compact_cached(path, k, build_if_missing=kind == "backup")
np.save(out, col["factor"])
"""


def replace_lock_file(folder):
    """A copy of the readers' lock file moved over it, as `cp` and then `mv` do."""
    lock = os.path.join(folder, "colblk_readers.lock")
    shutil.copyfile(lock, lock + ".copy")
    os.replace(lock + ".copy", lock)


def lock_bytes(kind, at):
    return struct.pack("hhqqi4x", kind, os.SEEK_SET, at, 1, 0)


@pytest.mark.parametrize("lock", ["kept", "removed", "replaced"])
@pytest.mark.parametrize("kind", ["backup", "backup_without_build", "cache_dir"])
def test_a_read_paused_before_its_block_while_a_rebuild_switches_widths_reads_its_own_factor(
        tmp_path, backup, pause_open, kind, lock):
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=8)
    want = korvanta.query_backup_single_column_compact_cached(str(backup), 16)["factor"]
    other = korvanta.query_backup_single_column_compact_cached(str(backup), 32)["factor"]
    assert not np.array_equal(want, other)
    mark, out = tmp_path / "paused", tmp_path / "col.npy"
    reader = subprocess.Popen([sys.executable, "-c", READ, kind, str(backup), "16", str(out)],
                              env=paused_env(pause_open, "blk_002.bin", mark), stderr=subprocess.PIPE, text=True)
    wait_for(mark, reader)
    # Without the file it held, the rebuild makes or takes the one there now and waits for no
    # reader: this one finds that out after its read and reads again.
    if lock == "removed":
        os.unlink(os.path.join(cache_dir(backup), "colblk_readers.lock"))
    elif lock == "replaced":
        replace_lock_file(cache_dir(backup))
    # From 8 columns a block to 16: the new blk_002.bin holds factors 32-39, also 8 wide.
    assert build(str(backup), block_cols=16, force_rebuild=True)["block_cols"] == 16
    _, err = reader.communicate(timeout=60)
    assert reader.returncode == 0, err
    assert "列缓存已损坏" not in err
    np.testing.assert_array_equal(np.load(out), want)
    assert korvanta.build_backup_column_block_cache_single_thread(str(backup))["block_cols"] == 16
    np.testing.assert_array_equal(korvanta.query_backup_single_column_compact_cached(str(backup), 16)["factor"], want)


def reader_s_share_held(folder):
    """A share of the cache's lock file taken here, as a reader's: a rebuild waits for it."""
    share = os.open(os.path.join(folder, "colblk_readers.lock"), os.O_RDONLY)
    fcntl.fcntl(share, fcntl.F_OFD_SETLK, lock_bytes(fcntl.F_RDLCK, 1))
    return share


def wait_until_the_gate_is_closed(share, rebuild):
    """Until the rebuild waits at its switch: it has closed the readers' gate."""
    deadline = time.monotonic() + 60
    while struct.unpack("hhqqi4x", fcntl.fcntl(share, fcntl.F_OFD_GETLK,
                                               lock_bytes(fcntl.F_RDLCK, 0)))[0] == fcntl.F_UNLCK:
        assert rebuild.poll() is None, rebuild.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.005)


FORCED_REBUILD = r"""
import sys
import korvanta
print(korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], block_cols=16, force_rebuild=True)
      ["block_cols"], flush=True)
"""


# The read that comes while a rebuild waits at its switch, its lock file replaced (a copy moved
# over it) or removed meanwhile, and how long it pauses before its block.
LOCK_FILE_CHANGES = [("replaced", "cache_dir", 3), ("removed", "cache_dir", 6), ("removed", "backup_without_build", 6)]


@pytest.mark.parametrize("lock, kind, pause", LOCK_FILE_CHANGES)
def test_a_read_while_the_lock_file_of_a_rebuild_waiting_at_its_switch_goes_reads_its_own_factor(
        tmp_path, backup, pause_open, lock, kind, pause):
    # Replaced: the read comes in on the copy, which nothing holds yet, and the rebuild, once it
    # holds the old file alone, finds the copy there and waits for the read. Removed: the read finds
    # no lock file, the rebuild makes one and switches while the read is paused, and that one goes
    # too; the read finds no lock file at either of its looks, yet the manifest it read is no
    # longer there, so it reads again.
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=8)
    folder = cache_dir(backup)
    want = korvanta.query_backup_single_column_compact_cached(str(backup), 16)["factor"]
    share = reader_s_share_held(folder)
    try:
        rebuild = subprocess.Popen([sys.executable, "-c", FORCED_REBUILD, str(backup)], env=child_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with killed_at_the_end(rebuild):
            wait_until_the_gate_is_closed(share, rebuild)
            if lock == "replaced":
                replace_lock_file(folder)
            else:
                os.unlink(os.path.join(folder, "colblk_readers.lock"))
            mark, out = tmp_path / "paused", tmp_path / "col.npy"
            reader = subprocess.Popen([sys.executable, "-c", READ, kind, str(backup), "16", str(out)],
                                      env=paused_env(pause_open, "blk_002.bin", mark, seconds=pause),
                                      stderr=subprocess.PIPE, text=True)
            with killed_at_the_end(reader):
                wait_for(mark, reader)
                os.close(share)  # the rebuild holds the old file alone now, which no reader has
                share = -1
                if lock == "removed":
                    printed, build_err = rebuild.communicate(timeout=60)
                    # Decided from what the calls did: the switch ran while the read was paused.
                    assert reader.poll() is None, "the read's pause ended before the rebuild did"
                    os.unlink(os.path.join(folder, "colblk_readers.lock"))
                _, err = reader.communicate(timeout=60)
                if lock == "replaced":
                    printed, build_err = rebuild.communicate(timeout=60)
    finally:
        if share >= 0:
            os.close(share)
    assert rebuild.returncode == 0 and printed == "16\n", build_err
    assert reader.returncode == 0, err
    assert "列缓存已损坏" not in err
    # From 8 columns a block to 16: the new blk_002.bin holds factors 32-39, also 8 wide.
    np.testing.assert_array_equal(np.load(out), want)
    np.testing.assert_array_equal(korvanta.query_backup_single_column_compact_cached(str(backup), 16)["factor"], want)


READS_IN_A_LOOP = r"""
import os, sys
import numpy as np
import korvanta
path, n, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
want = [np.sort(np.load(path + ".want.npy")[:, k]) for k in range(n)]
rng = np.random.default_rng(5)
reads = 0
while not os.path.exists(stop) or reads < 20:
    k = int(rng.integers(n))
    kind = reads % 3
    if kind == 0:
        col = korvanta.query_backup_single_column_compact_cached(path, k)
    elif kind == 1:
        col = korvanta.query_backup_single_column_compact_cached(path, k, build_if_missing=False)
    else:
        col = korvanta.query_backup_single_column_compact_cached_from_cache_dir(path + ".colblk_cache_v2", k)
    if not np.array_equal(np.sort(col["factor"]), want[k]):
        print("WRONG", kind, k, flush=True)
        sys.exit(1)
    reads += 1
print("READS", reads, flush=True)
"""


def test_reads_beside_forced_rebuilds_alternating_widths_are_all_right(tmp_path, backup):
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=8)
    fast = korvanta.query_backup_fast(str(backup))
    np.save(str(backup) + ".want.npy", fast["factors"].astype(np.float32).astype(np.float64))
    stop = tmp_path / "stop"
    reader = subprocess.Popen([sys.executable, "-c", READS_IN_A_LOOP, str(backup), str(N), str(stop)],
                              env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for i in range(30):
            assert build(str(backup), block_cols=(16, 8)[i % 2], force_rebuild=True)["rebuilt"]
    finally:
        stop.touch()
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, (out, err[-3000:])
    assert out.startswith("READS"), out
    assert "列缓存已损坏" not in err and "Traceback" not in err, err[-3000:]


NON_FORCED_BUILD = r"""
import json, sys
import korvanta
print(json.dumps(korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], block_cols=8)), flush=True)
"""


def test_a_build_that_waited_for_another_uses_the_cache_that_one_made(tmp_path, backup, pause_open):
    # The non-forced build finds no cache and pauses before it locks the cache folder, while a
    # forced build of another width makes the cache.
    mark = tmp_path / "paused"
    waiter = subprocess.Popen([sys.executable, "-c", NON_FORCED_BUILD, str(backup)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              env=paused_env(pause_open, os.path.basename(cache_dir(backup)), mark))
    wait_for(mark, waiter)
    made = korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=16, force_rebuild=True)
    out, err = waiter.communicate(timeout=60)
    assert waiter.returncode == 0, err
    info = json.loads(out)
    assert (info["rebuilt"], info["block_cols"]) == (False, 16)
    assert info == dict(made, rebuilt=False)


@pytest.fixture(scope="module")
def large_backup(tmp_path_factory):
    """A backup whose forced rebuild takes a good part of a second, read many times meanwhile."""
    path = tmp_path_factory.mktemp("large_rebuild") / "b.bin"
    rows, n = 200_000, 24
    i = np.arange(rows)
    values = np.random.default_rng(3).standard_normal((rows, n)).astype(np.float32)
    bf.write_v4_arrays(path, 20240102 + i // 1000, [f"{600000 + k}" for k in i % 1000], values, chunk_records=20000)
    return path


FORCED_REBUILDS = r"""
import sys
import korvanta
for i in range(int(sys.argv[2])):
    korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], block_cols=(4, 8)[i % 2],
                                                           force_rebuild=True)
"""


def test_reads_beside_the_rebuild_of_a_large_cache_are_right_and_not_held_up(large_backup):
    # A read while a build runs takes about its time alone: it never waits for the build (it takes
    # no lock but its share), only, now and then, for the switch.
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(large_backup), block_cols=4)
    read = korvanta.query_backup_single_column_compact_cached
    want = {k: np.sort(read(str(large_backup), k)["factor"]) for k in range(24)}

    def timed(k):
        start = time.perf_counter()
        col = read(str(large_backup), k)
        return time.perf_counter() - start, col

    alone = sorted(timed(k % 24)[0] for k in range(15))[7]
    rebuilds = subprocess.Popen([sys.executable, "-c", FORCED_REBUILDS, str(large_backup), "3"], env=child_env(),
                                stderr=subprocess.PIPE, text=True)
    beside = []
    k = 0
    while rebuilds.poll() is None:
        building = any(p.name.startswith("building.") for p in Path(cache_dir(large_backup)).iterdir())
        took, col = timed(k % 24)
        np.testing.assert_array_equal(np.sort(col["factor"]), want[k % 24])
        if building:
            beside.append(took)
        k += 1
    assert rebuilds.wait() == 0, rebuilds.stderr.read()
    assert len(beside) >= 5, beside
    # The median read, beside a process that takes one of the cores: a small factor of its time
    # alone, far below the wait for a build (hundreds of milliseconds).
    assert sorted(beside)[len(beside) // 2] < 4 * alone + 0.05, (alone, sorted(beside))


EXPORT = r"""
import sys
import korvanta
backup, out = sys.argv[1], sys.argv[2]
tasks = [[d, f"{600000 + c}"] for d in (20240105, 20240108) for c in range(40)]
korvanta.run_factor_pipeline("observable_order", tasks, 1, backup, 4, [20240105, 20240108], mode="thread",
                             update_mode=True, export_names=["f0", "f1", "f2", "f3"], export_dir=out,
                             export_n_jobs=1)
"""

# Where the export pauses: as it checks a block, holding its share (the switch waits for it), and
# as it writes a factor's file, its blocks open and its share let go (the switch does not wait).
EXPORT_PAUSES = {"checking a block": dict(name="blk_001.bin", seconds=1.0),
                 "writing a factor": dict(name="/f1.parquet.tmp-", seconds=5.0, PAUSE_OPEN_WITHIN="1")}


@pytest.mark.parametrize("paused", list(EXPORT_PAUSES))
def test_an_export_paused_while_a_rebuild_switches_widths_writes_its_own_factors(tmp_path, pause_open, paused):
    pq = pytest.importorskip("pyarrow.parquet")
    # Every task of the run stored already: the run only exports, through the cache.
    backup, out, mark = tmp_path / "b.bin", tmp_path / "out", tmp_path / "paused"
    rng = np.random.default_rng(4)
    records = [(d, f"{600000 + c}", 0, rng.standard_normal(4).tolist()) for d in (20240105, 20240108)
               for c in range(40)]
    bf.write_v4(backup, [records], 4)
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=1)
    (tmp_path / "tree").mkdir()
    exporter = subprocess.Popen([sys.executable, "-c", EXPORT, str(backup), str(out)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=paused_env(pause_open, mark=mark, KORVANTA_LEVEL2_PATH=str(tmp_path / "tree"),
                                               **EXPORT_PAUSES[paused]))
    wait_for(mark, exporter)
    # From 1 column a block to 3: the new blk_001.bin holds factor 3, also 1 wide.
    build(str(backup), block_cols=3, force_rebuild=True)
    column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(cache_dir(backup), 3)
    assert sorted(column["factor"].tolist()) == sorted(float(np.float32(v[3])) for _, _, _, v in records)
    if paused == "writing a factor":  # decided from what the calls did: neither waited for the export
        assert exporter.poll() is None, "the export's pause ended before the rebuild and the read did"
    printed, err = exporter.communicate(timeout=120)
    assert exporter.returncode == 0, err
    assert "✅ 导出完成" in printed, printed
    for k in range(4):
        table = pq.read_table(out / f"f{k}.parquet")
        for d, code, _, values in records:
            row = table.column("date").to_pylist().index(d)
            assert table.column(f"{code}.SH")[row].as_py() == float(np.float32(values[k])), (k, d, code)


READS_BESIDE_A_LEFT_FOLDER = {
    "backup": lambda path: korvanta.query_backup_single_column_compact_cached(str(path), 3),
    "cache_dir": lambda path: korvanta.query_backup_single_column_compact_cached_from_cache_dir(cache_dir(path), 3),
    "cache_dir_codebook": lambda path: korvanta.query_backup_codebook_cached_from_cache_dir(cache_dir(path)),
}


@pytest.mark.parametrize("kind", list(READS_BESIDE_A_LEFT_FOLDER))
def test_a_build_folder_left_beside_a_whole_cache_stays_through_reads_and_goes_with_the_next_build(backup, kind):
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=8)
    want = READS_BESIDE_A_LEFT_FOLDER[kind](backup)
    left = Path(cache_dir(backup)) / "building.Ab12Cd"  # what a build killed as it ended leaves
    left.mkdir()
    (left / "colblk_build.mark").write_bytes(b"column-block cache build folder\n")
    (left / "meta.bin").write_bytes(b"half written")
    users = Path(cache_dir(backup)) / "building.Zz99Yy"
    users.mkdir()
    (users / "notes.txt").write_text("the user's")
    held = os.open(cache_dir(backup), os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the lock a running build holds
        got = READS_BESIDE_A_LEFT_FOLDER[kind](backup)  # never waits for it
    finally:
        os.close(held)
    for _ in range(2):  # a read takes no lock alone: what a kill left stays for a build
        assert (left / "meta.bin").exists() and (users / "notes.txt").exists()
        got = READS_BESIDE_A_LEFT_FOLDER[kind](backup)
    if kind == "cache_dir_codebook":
        assert got == want
    else:
        np.testing.assert_array_equal(got["factor"], want["factor"])
    assert not build(str(backup), block_cols=8)["rebuilt"]  # a reuse is a read: it sweeps nothing
    assert left.exists()
    build(str(backup), block_cols=8, force_rebuild=True)
    assert not left.exists()
    assert (users / "notes.txt").read_text() == "the user's"


@pytest.mark.parametrize("kind", ["cache_dir", "backup"])
def test_a_read_paused_beside_a_user_s_building_folder_holds_up_no_read_and_no_rebuild(
        tmp_path, backup, pause_open, kind):
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(backup), block_cols=8)
    users = Path(cache_dir(backup)) / "building.Ab12Cd"  # named as a build's folder, none of the cache's
    users.mkdir()
    (users / "notes.txt").write_text("the user's")
    want = korvanta.query_backup_single_column_compact_cached(str(backup), 16)["factor"]
    # The read pauses 30 s should it open a build folder's mark once it has read its column.
    mark, out = tmp_path / "paused", tmp_path / "col.npy"
    reader = subprocess.Popen([sys.executable, "-c", READ, kind, str(backup), "16", str(out)],
                              env=paused_env(pause_open, "colblk_build.mark", mark, seconds=30),
                              stderr=subprocess.PIPE, text=True)
    with killed_at_the_end(reader):
        deadline = time.monotonic() + 60
        while reader.poll() is None and not mark.exists():
            assert time.monotonic() < deadline
            time.sleep(0.005)
        start = time.monotonic()
        column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(cache_dir(backup), 16)
        took = time.monotonic() - start
        # Ends at once when another run holds the cache's writer lock.
        rebuilt = build(str(backup), block_cols=16, force_rebuild=True)
        _, err = reader.communicate(timeout=10)
    assert took < 5, took  # a read of milliseconds, not one that waits out the pause
    np.testing.assert_array_equal(column["factor"], want)
    assert rebuilt["rebuilt"] and rebuilt["block_cols"] == 16
    assert reader.returncode == 0, err
    np.testing.assert_array_equal(np.load(out), want)
    assert not mark.exists()  # beside a whole cache a read opens nothing in such a folder
    assert (users / "notes.txt").read_text() == "the user's"


FOLDER_READS_IN_A_LOOP = r"""
import os, sys
import numpy as np
import korvanta
path, n, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wants = [[np.sort(np.load(f"{path}.want{i}.npy")[:, k]) for k in range(n)] for i in (0, 1)]
rng = np.random.default_rng(6)
reads = 0
while not os.path.exists(stop) or reads < 20:
    k = int(rng.integers(n))
    col = np.sort(korvanta.query_backup_single_column_compact_cached_from_cache_dir(path + ".colblk_cache_v2", k)["factor"])
    if not any(np.array_equal(col, want[k]) for want in wants):
        print("WRONG", k, flush=True)
        sys.exit(1)
    reads += 1
print("READS", reads, flush=True)
"""


def test_reads_by_folder_beside_rebuilds_of_a_changed_backup_read_the_old_cache_or_the_new(tmp_path, backup):
    # The backup alternates between two contents, each change making the cache stale: the stale
    # cache stays readable by its folder until the rebuild's switch.
    rng = np.random.default_rng(12)
    grown = tmp_path / "grown.bin"
    bf.write_v4(grown, [bf.random_records(rng, 150, N), bf.random_records(rng, 150, N),
                        bf.random_records(rng, 100, N)], N)
    contents = [backup.read_bytes(), grown.read_bytes()]
    for i, content in enumerate(contents):
        backup.write_bytes(content)
        np.save(f"{backup}.want{i}.npy", korvanta.query_backup_fast(str(backup))["factors"].astype(np.float32)
                .astype(np.float64))
    korvanta.build_backup_column_block_cache_single_thread(str(backup))
    stop = tmp_path / "stop"
    reader = subprocess.Popen([sys.executable, "-c", FOLDER_READS_IN_A_LOOP, str(backup), str(N), str(stop)],
                              env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for i in range(20):
            backup.write_bytes(contents[i % 2])
            assert korvanta.build_backup_column_block_cache_single_thread(str(backup))["rebuilt"]
    finally:
        stop.touch()
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, (out, err[-3000:])
    assert out.startswith("READS"), out

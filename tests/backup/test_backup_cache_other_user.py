"""A column cache read by another user than the one who builds it: a reader reads under its share
of the readers' lock or not at all, whatever mode the lock file was made with, so a rebuild beside
it gives it the factor it asked for or a clear error, never another factor's values."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import backup_files as bf
import korvanta
from paused_open import child_env

N = 40  # factors: factor 16 is in blk_002.bin 8 wide and in blk_001.bin 16 wide
K = 16
NOBODY = 65534

pytestmark = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                                reason="reading as another user needs root to become one")

# Reads factor K as the user NOBODY, by the backup and by the cache folder, and the codebook by
# the cache folder, once or until the file "stop" is there; prints each outcome and how often it
# came. The child becomes that user after it has imported everything and gone into the folder,
# so that paths inside the folder are all it needs to reach.
READER = r"""
import collections, json, os, sys
import numpy as np
import korvanta
os.chdir(sys.argv[1])
k, once = int(sys.argv[2]), sys.argv[3] == "once"
want = np.load("want.npy")
codes = json.load(open("codes.json"))
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
reads = {
    "backup": lambda: np.sort(korvanta.query_backup_single_column_compact_cached("b.bin", k, build_if_missing=False)["factor"]),
    "cache_dir": lambda: np.sort(korvanta.query_backup_single_column_compact_cached_from_cache_dir("b.bin.colblk_cache_v2", k)["factor"]),
    "codebook": lambda: sorted(korvanta.query_backup_codebook_cached_from_cache_dir("b.bin.colblk_cache_v2")),
}
outcomes = collections.Counter()
while True:
    for kind, read in reads.items():
        try:
            got = read()
            right = got == codes if kind == "codebook" else np.array_equal(got, want)
            outcomes[json.dumps([kind, "right" if right else "WRONG"])] += 1
        except Exception as e:
            outcomes[json.dumps([kind, type(e).__name__, getattr(e, "errno", None), str(e)])] += 1
    if once or os.path.exists("stop"):
        break
print(json.dumps([[json.loads(o), n] for o, n in outcomes.items()]))
"""


def reader(folder, once):
    return subprocess.Popen([sys.executable, "-c", READER, str(folder), str(K), "once" if once else "loop"],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcomes_of(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err[-3000:]
    return json.loads(out)


def build(backup, block_cols, umask, force=False):
    old = os.umask(umask)
    try:
        return korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=block_cols,
                                                                       force_rebuild=force)
    finally:
        os.umask(old)


@pytest.fixture
def shared(tmp_path):
    """A folder the other user may enter, with a backup whose cache was first built under umask
    077 and was then opened to every user, all but its lock file, as its owner may do."""
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o755)
    backup = folder / "b.bin"
    rng = np.random.default_rng(8)
    bf.write_v4(backup, [bf.random_records(rng, 200, N), bf.random_records(rng, 200, N)], N)
    backup.chmod(0o644)
    build(backup, 8, 0o077)
    column = korvanta.query_backup_single_column_compact_cached(str(backup), K)["factor"]
    np.save(folder / "want.npy", np.sort(column))
    (folder / "codes.json").write_text(json.dumps(sorted(korvanta.query_backup_codebook_cached(str(backup)))))
    cache = folder / "b.bin.colblk_cache_v2"
    cache.chmod(0o755)
    for entry in cache.iterdir():
        if entry.name != "colblk_readers.lock":
            entry.chmod(0o644)
    assert (cache / "colblk_readers.lock").stat().st_mode & 0o777 == 0o600
    return folder, backup


def test_a_lock_file_the_reader_cannot_open_is_its_error_never_a_read_without_its_share(shared):
    folder, _ = shared
    outcomes = outcomes_of(reader(folder, once=True))
    lock = "b.bin.colblk_cache_v2/colblk_readers.lock"
    assert sorted(o[0][0] for o in outcomes) == ["backup", "cache_dir", "codebook"], outcomes
    for (kind, *error), _ in outcomes:
        assert error[:2] == ["PermissionError", 13] and error[2].endswith("file=" + lock), (kind, error)


def test_another_user_beside_the_owner_s_rebuilds_reads_the_factor_asked_for_or_a_clear_error(shared):
    folder, backup = shared
    proc = reader(folder, once=False)
    try:
        # The owner rebuilds under the usual umask: from the first switch on, the lock file is as
        # readable as the new cache's files.
        for i in range(6):
            assert build(backup, (16, 8)[i % 2], 0o022, force=True)["rebuilt"]
    finally:
        (folder / "stop").touch()
    outcomes = outcomes_of(proc)
    assert (folder / "b.bin.colblk_cache_v2" / "colblk_readers.lock").stat().st_mode & 0o777 == 0o644
    for (kind, *what), _ in outcomes:
        assert what == ["right"] or what[:2] == ["PermissionError", 13], (kind, what)
    # After the rebuilds, every read is right.
    final = outcomes_of(reader(folder, once=True))
    assert sorted(o[0] for o in final) == [["backup", "right"], ["cache_dir", "right"], ["codebook", "right"]], final

"""Ctrl-C during a cached column read of a large cache that stands, by backup and by cache folder, on
the main thread and on another one: the read stops within a small fraction of its time and raises
KeyboardInterrupt (on a thread too, never returning its result with the interrupt left for after),
also while it waits for another process's switch of the cache."""

import os
import struct
import sys
from pathlib import Path

import numpy as np
import pytest
import zstandard

import backup_files as bf
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call

DATES, CODES, FACTORS = 1500, 4000, 8


@pytest.fixture(scope="module")
def large_cache(tmp_path_factory):
    """A cache of 6 M rows × 8 factors beside a backup it stands for (its fingerprint is the
    backup's), written directly at a fast compression level: a read of a fraction of a second,
    most of it the check of its keys and the decoding of its one block."""
    root = tmp_path_factory.mktemp("large_cache")
    backup = root / "b.bin"
    bf.write_v3(backup, [(20240102, "000001", 0, [0.0] * FACTORS)], FACTORS)
    folder = Path(str(backup) + ".colblk_cache_v2")
    folder.mkdir()
    rows = DATES * CODES
    keys = np.empty((rows, 2), dtype="<u2")
    keys[:, 0] = np.repeat(np.arange(DATES, dtype=np.uint16), CODES)
    keys[:, 1] = np.tile(np.arange(CODES, dtype=np.uint16), DATES)
    (folder / "meta.bin").write_bytes(keys.tobytes())
    (folder / "dict_dates.bin").write_bytes((20100101 + np.arange(DATES, dtype="<i8")).tobytes())
    (folder / "dict_codes.bin").write_bytes(b"".join(f"{600000 + i}".encode().ljust(16, b"\0") for i in range(CODES)))
    cells = np.random.default_rng(2).integers(0, 16, (rows, FACTORS)).astype("<f4").tobytes()
    frame = zstandard.ZstdCompressor(level=1).compress(cells)
    (folder / "blk_000.bin").write_bytes(struct.pack("<Q", len(cells)) + frame)
    st = os.stat(backup)
    (folder / "manifest.bin").write_bytes(struct.pack(
        "<8sIQQIQIIIII", b"KVCLBKV2", 2, st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, rows,
        FACTORS, 36 + 4 * FACTORS, FACTORS, CODES, DATES))
    return backup


SCRIPT = r"""
import fcntl, os, struct, sys
import korvanta

kind, where, backup, waits = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "waits"
folder = backup + ".colblk_cache_v2"
if kind == "backup":
    call = lambda: korvanta.query_backup_single_column_compact_cached(backup, 7, build_if_missing=False)
else:
    call = lambda: korvanta.query_backup_single_column_compact_cached_from_cache_dir(folder, 7)
calls = []
held = []


def prepare():
    # The stopped call (the third) finds a switch of the cache running (another process's, for as
    # long as it takes): the readers' gate is held alone.
    calls.append(1)
    if waits and len(calls) == 3:
        fd = os.open(folder + "/colblk_readers.lock", os.O_RDWR)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
        held.append(fd)
"""


@pytest.mark.slow
@pytest.mark.parametrize("waits", ["reads", "waits"])
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("kind", ["backup", "cache_dir"])
def test_ctrl_c_stops_a_cached_column_read_within_moments(large_cache, kind, where, waits):
    if waits == "waits":
        (Path(str(large_cache) + ".colblk_cache_v2") / "colblk_readers.lock").touch()
    _, after, err, took, clean = ctrl_c_into_a_third_call(
        ["-c", SCRIPT + STOPPED_CALL, kind, where, str(large_cache), waits])
    assert after[:1] == ["KEYBOARD_INTERRUPT"], (after, err[-2000:])
    assert took < clean / 3, (took, clean)

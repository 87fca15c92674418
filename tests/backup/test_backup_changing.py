"""Backups that change while they are read (cut short, copied over, written
in place): the queries, the column-cache build and the cached query that
builds a missing cache all live, and give their result or OSError naming the
file."""

import numpy as np
import pytest

import backup_files
from changing_files import CHANGES, check_outcomes, read_while_changing, run_reader

FACTORS = 40
DATES, CODES = 300, 1000  # 300,000 records of 196 bytes: a flat file of 59 MB

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def backup(tmp_path_factory):
    """A version 3 backup, written whole with numpy (the readers check no checksum)."""
    path = tmp_path_factory.mktemp("changing_backup") / "backup_changing.bin"
    record = np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("factors", "<f4", FACTORS),
                       ("checksum", "<u4")])
    records = np.zeros(DATES * CODES, dtype=record)
    records["date"] = np.repeat(20200101 + np.arange(DATES), CODES)
    records["code"] = np.tile(np.array([f"{600000 + i:06d}".encode() for i in range(CODES)]), DATES)
    records["timestamp"] = 1
    records["factors"] = np.random.default_rng(5).standard_normal((len(records), FACTORS), dtype=np.float32)
    with open(path, "wb") as f:
        f.write(backup_files.header(3, len(records), record.itemsize, FACTORS))
        f.write(records.tobytes())
    return path


def cache_removed(path):
    return f"import shutil; shutil.rmtree({str(path) + '.colblk_cache_v2'!r}, ignore_errors=True)\n"


READERS = {
    "query_backup_factor_only_ultra_fast": "def read(): return korvanta.query_backup_factor_only_ultra_fast({p!r}, 3)",
    "query_backup_single_column": "def read(): return korvanta.query_backup_single_column({p!r}, 3)['factor']",
    "build_backup_column_block_cache_single_thread":
        "def read(): return korvanta.build_backup_column_block_cache_single_thread({p!r}, force_rebuild=True)",
    "query_backup_single_column_compact_cached (building the cache)":
        "def read(): return korvanta.query_backup_single_column_compact_cached({p!r}, 3)",
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("reader", READERS)
def test_a_backup_changing_under_the_read_never_ends_the_interpreter(backup, reader, change):
    code = cache_removed(backup) + READERS[reader].format(p=str(backup))
    whole = run_reader(code, {"KORVANTA_NUM_THREADS": "2"})
    assert whole["outcome"] == "ok", whole
    outcomes = read_while_changing(code, backup, change, {"KORVANTA_NUM_THREADS": "2"}, delay=0.03)
    # A cut before the read opened the file leaves a backup shorter than its
    # header's records: refused as every reader refuses it.
    check_outcomes(outcomes, change, backup, whole["size"], documented=("ValueError",))

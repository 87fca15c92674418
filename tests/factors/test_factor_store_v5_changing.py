"""Factor stores whose data file changes while they are read (cut short,
copied over, written in place, or cut by the store's own writer): the
reads and the export live, and give their result or OSError naming the file."""

import os
import time

import numpy as np
import pytest

import korvanta
import store_files
from changing_files import CHANGED_TEXT, CHANGES, check_outcomes, read_while_changing, run_reader

FACTORS = 4
DATES, CODES = 1000, 1000  # 1,000,000 records: segments of 12 MB before compression
NAMES = [f"f{k}" for k in range(FACTORS)]

pytestmark = pytest.mark.slow


def write_unprojected(directory):
    """One uncompressed chunk of every (date, code), random values (written with numpy)."""
    n = DATES * CODES
    date_ids = np.repeat(np.arange(DATES, dtype="<u4"), CODES)
    code_ids = np.tile(np.arange(CODES, dtype="<u4"), DATES)
    bits = np.random.default_rng(9).standard_normal((n, FACTORS), dtype=np.float32).view("<u4")
    dates = [20200101 + d for d in range(DATES)]
    codes = [f"{600000 + c:06d}" for c in range(CODES)]
    os.makedirs(directory)
    with open(os.path.join(directory, "factors.colblk"), "wb") as f:
        f.write(store_files.header(n, FACTORS, 1, DATES, CODES))
        f.write(store_files.chunk(store_files.payload(date_ids, code_ids, bits), n))
    with open(os.path.join(directory, "factors.idx"), "wb") as f:
        f.write(store_files.idx_bytes(NAMES, dates, codes))
    return directory


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    root = tmp_path_factory.mktemp("changing_store")
    unprojected = write_unprojected(str(root / "unprojected"))
    projected = write_unprojected(str(root / "projected"))
    korvanta.factor_store_v5_project_only(projected)
    return {"unprojected": unprojected, "projected": projected, "export": str(root / "export")}


# One call each: a store is opened by every call, so a change between two
# calls is a change before the second read.
READERS = {
    "factor_store_v5_read_factor, projected":
        ("projected", "def read(): return korvanta.factor_store_v5_read_factor({s!r}, {F} - 1)"),
    "factor_store_v5_read_factor, from the chunks":
        ("unprojected", "def read(): return korvanta.factor_store_v5_read_factor({s!r}, {F} - 1)"),
    "factor_store_v5_export_factors_parquet":
        ("projected", "def read(): return korvanta.factor_store_v5_export_factors_parquet({s!r}, {out!r}, {names!r})"),
}


def reader_code(stores, reader):
    kind, template = READERS[reader]
    store = stores[kind]
    return store, template.format(s=store, F=FACTORS, out=stores["export"], names=NAMES)


# A cut before the read opened the store leaves a data file too short for
# what its header counts: refused as damage (OSError naming the offset).
DOCUMENTED = ("OSError",)


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("reader", READERS)
def test_a_store_changing_under_the_read_never_ends_the_interpreter(stores, reader, change):
    store, code = reader_code(stores, reader)
    data = os.path.join(store, "factors.colblk")
    whole = run_reader(code)
    assert whole["outcome"] == "ok", whole
    outcomes = read_while_changing(code, data, change, delay=0.01)
    check_outcomes(outcomes, change, data, whole["size"], documented=DOCUMENTED)


# A projection left unfinished is read through the chunks before it; the
# store's next writer cuts it off and projects again, while another process
# reads.
def test_a_writer_cutting_an_unfinished_projection_never_ends_a_reader(stores, tmp_path):
    store = write_unprojected(str(tmp_path / "store"))
    korvanta.factor_store_v5_project_only(store)
    data = os.path.join(store, "factors.colblk")
    with open(data, "r+b") as f:  # the area cut short, the idx still saying not projected
        f.truncate(os.path.getsize(data) - 100_000)
    with open(os.path.join(store, "factors.idx"), "r+b") as f:
        f.seek(24)
        f.write(bytes(8))
    code = READERS["factor_store_v5_read_factor, from the chunks"][1].format(s=store, F=FACTORS)

    def project_again():
        time.sleep(0.03)
        korvanta.factor_store_v5_project_only(store)

    outcome = run_reader(code, change=project_again)
    assert outcome["outcome"] == "ok" or CHANGED_TEXT in outcome["text"], outcome
    assert korvanta.factor_store_v5_info(store)["is_projected"]

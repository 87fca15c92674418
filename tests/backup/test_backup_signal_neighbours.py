"""The mapping guard beside a library with a SIGBUS handler of its own.

A library installed before korvanta (a runtime, a storage engine) answers
the faults in its own mapping and hands every other fault back to the action
before it. Its faults go to it through the guard, and a fault in a mapping
of korvanta never reaches it: the guard stays installed while it hands a
fault on, so a read cut under korvanta ends in OSError naming the file while
the library's thread goes on faulting on its own file."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import backup_files
from process_checks import preload_library

FACTORS = 8
RECORDS = 200_000  # a flat file of 13 MB: the read lasts long enough to be cut under way


@pytest.fixture(scope="module")
def neighbour(tmp_path_factory):
    return preload_library(tmp_path_factory.mktemp("neighbour"), Path(__file__).with_name("sigbus_neighbour.c"),
                           "-pthread")


@pytest.fixture
def backup(tmp_path):
    """A version 3 backup, written whole with numpy (the readers check no checksum)."""
    path = tmp_path / "b.bin"
    record = np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("factors", "<f4", FACTORS),
                       ("checksum", "<u4")])
    records = np.zeros(RECORDS, dtype=record)
    records["date"] = 20240102 + np.arange(RECORDS) // 1000
    records["code"] = np.tile(np.array([f"{600000 + i:06d}".encode() for i in range(1000)]), RECORDS // 1000)
    records["factors"] = np.arange(RECORDS * FACTORS, dtype=np.float32).reshape(RECORDS, FACTORS)
    with open(path, "wb") as f:
        f.write(backup_files.header(3, RECORDS, record.itemsize, FACTORS))
        f.write(records.tobytes())
    return path


CHILD = r"""
import ctypes, json, sys
library, backup, own = sys.argv[1:4]
neighbour = ctypes.CDLL(library)
assert neighbour.neighbour_install() == 0  # before korvanta's first read
import korvanta
original = open(backup, "rb").read()
outcomes = []
for attempt in range(8):
    with open(backup, "r+b") as f:
        f.write(original)
    neighbour.neighbour_start(own.encode(), backup.encode(), ctypes.c_long(400))
    try:
        korvanta.query_backup_fast(backup)
        outcome = "ok"
    except OSError as e:
        outcome = str(e)
    outcomes.append({"outcome": outcome, "cut": neighbour.neighbour_join()})
    if "changed during the read" in outcome:
        break
neighbour.neighbour_own_faults.restype = ctypes.c_long
faults = neighbour.neighbour_own_faults()
neighbour.neighbour_fault_once(own.encode())  # handed on by the guard, which stays in front
print(json.dumps({"outcomes": outcomes, "own_faults": faults, "handed_on": neighbour.neighbour_own_faults() - faults,
                  "neighbour_in_front": neighbour.neighbour_in_front()}))
"""


def test_a_fault_of_korvanta_never_reaches_a_handler_installed_before_it(neighbour, backup, tmp_path):
    env = dict(os.environ, KORVANTA_NUM_THREADS="2",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", CHILD, str(neighbour), str(backup), str(tmp_path / "own.bin")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"the reader ended with {done.returncode}: {done.stderr[-2000:]}"
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["own_faults"] > 0  # the library's faults reached it through the guard
    # A fault handed on is passed to the library's handler from the guard's, not by
    # putting the library's back in front: the guard is still the one installed.
    assert result["handed_on"] == 1 and result["neighbour_in_front"] == 0, result
    last = result["outcomes"][-1]
    assert last["cut"] and "changed during the read" in last["outcome"] and str(backup) in last["outcome"], result

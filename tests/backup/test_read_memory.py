"""The memory of large reads: results that own memory of their own, given
back when NumPy drops them, and a read's peak of its output and one window
of decoded records."""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta
import backup_files as bf

HERE = Path(__file__).resolve().parent
RECORDS, STOCKS, FACTORS = 300_000, 1000, 8


@pytest.fixture(scope="module")
def large_backups(tmp_path_factory):
    """Version 3 and version 4 backups whose results are several megabytes a column."""
    folder = tmp_path_factory.mktemp("large_reads")
    rng = np.random.default_rng(3)
    codes = [f"{i:06d}" for i in range(STOCKS)]
    dates = np.repeat(20200101 + np.arange(RECORDS // STOCKS), STOCKS)
    factors = rng.normal(size=(RECORDS, FACTORS)).astype(np.float32)
    paths = {"v3": str(folder / "v3.bin"), "v4": str(folder / "v4.bin")}
    bf.write_v3_arrays(paths["v3"], dates, codes * (RECORDS // STOCKS), factors)
    bf.write_v4_arrays(paths["v4"], dates, codes * (RECORDS // STOCKS), factors, chunk_records=20_000)
    return paths, dates, np.array(codes * (RECORDS // STOCKS)), factors


# name: (the read, its values and codes (None: it returns no codes), the same of the written factors)
READS = {
    "query_backup_fast": (lambda p: korvanta.query_backup_fast(p), lambda r: (r["factors"], r["code"]), lambda f: f),
    "query_backup": (lambda p: korvanta.query_backup(p), lambda r: (r[:, 3:], None), lambda f: f),
    "query_backup_single_column": (lambda p: korvanta.query_backup_single_column(p, 5),
                                   lambda r: (r["factor"], r["code"]), lambda f: f[:, 5]),
    "query_backup_columns_range_with_filter": (lambda p: korvanta.query_backup_columns_range_with_filter(p, 2, 6),
                                               lambda r: (r["factors"], r["code"]), lambda f: f[:, 2:7]),
    "query_backup_factor_only_ultra_fast": (lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 1),
                                            lambda r: (r, None), lambda f: f[:, 1]),
}


def resident_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


# The sanitizer runtime keeps freed memory aside and maps shadow memory of its own.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
measures_memory = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime holds memory of its own")
versions_and_reads = pytest.mark.parametrize("version, read", [(v, r) for v in ("v3", "v4") for r in READS])


@versions_and_reads
def test_views_of_large_results_outlive_the_result(large_backups, read, version):
    """The memory stays the views' until the last one goes, whichever array of the result made it."""
    paths, dates, codes, factors = large_backups
    call, pick, expected = READS[read]
    values, codes_read = pick(call(paths[version]))
    kept_values = values[1::3]
    kept_codes = None if codes_read is None else codes_read[::7]
    del values, codes_read
    gc.collect()
    np.testing.assert_array_equal(kept_values, expected(factors.astype(np.float64))[1::3])
    if kept_codes is not None:
        np.testing.assert_array_equal(kept_codes, codes[::7])


@measures_memory
@versions_and_reads
def test_dropped_large_results_give_their_memory_back(large_backups, read, version):
    """Columns of 2.4 MB and more are not left behind read after read."""
    paths, *_ = large_backups
    call, pick, _ = READS[read]
    call(paths[version])  # the window kept, the pool made
    gc.collect()
    before = resident_bytes()
    for _ in range(6):
        values = pick(call(paths[version]))[0]
        assert len(values) == RECORDS
        del values
        gc.collect()
    assert resident_bytes() - before < 8 << 20


PEAK = r"""
import json, resource, sys
sys.path[:0] = [sys.argv[1]]
import korvanta

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

path = sys.argv[2]
sizes = []
for _ in range(3):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = status("VmRSS")
    result = korvanta.query_backup_single_column(path, 1)
    sizes.append(status("VmHWM") - before - sum(result[k].nbytes for k in ("date", "code", "factor")))
    del result
print(json.dumps(sizes))
"""


@measures_memory
def test_a_large_read_holds_at_its_peak_its_output_and_one_window(large_backups, tmp_path):
    """Every read of a process, the first and those that find a window kept:
    never a window beside the one kept."""
    paths, *_ = large_backups
    decoded = RECORDS * (36 + 4 * FACTORS)  # 20 MB: one window holds it
    script = tmp_path / "peak.py"
    script.write_text(PEAK)
    import korvanta as module
    proc = subprocess.run([sys.executable, str(script), str(Path(module.__file__).parent), paths["v4"]],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    beyond_output = json.loads(proc.stdout.splitlines()[-1])
    mapped_file = os.path.getsize(paths["v4"])  # its pages count as resident while they are mapped
    # Beside them the first read's own start (its pool, its decoders): a few megabytes.
    assert all(b < decoded + mapped_file + (12 << 20) for b in beyond_output), (beyond_output, decoded, mapped_file)


IDLE = r"""
import gc, json, resource, sys, time
sys.path[:0] = [sys.argv[1]]
import numpy
import korvanta

def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

path = sys.argv[2]
before = resident()
read_faults = []
for _ in range(2):
    start = faults()
    result = korvanta.query_backup_single_column(path, 1)
    read_faults.append(faults() - start)
    del result
    gc.collect()
after_reads = resident()
deadline = time.monotonic() + 30
while resident() > before + (8 << 20) and time.monotonic() < deadline:
    time.sleep(0.1)
print(json.dumps({"faults": read_faults, "before": before, "after_reads": after_reads, "idle": resident()}))
"""


@measures_memory
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one CPU: no worker of the pool keeps memory")
def test_a_read_right_after_another_reuses_its_memory_and_an_idle_process_gives_it_back(large_backups, tmp_path):
    """The second read writes into the window and the spares the first kept;
    a few seconds later, unused, they are the system's again."""
    paths, *_ = large_backups
    script = tmp_path / "idle.py"
    script.write_text(IDLE)
    env = {k: v for k, v in os.environ.items() if k != korvanta.__name__.upper() + "_NUM_THREADS"}
    proc = subprocess.run([sys.executable, str(script), str(Path(korvanta.__file__).parent), paths["v4"]],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    first, second = seen["faults"]
    assert second < first / 2, seen
    assert seen["after_reads"] > seen["before"] + (16 << 20), seen  # the window kept at least
    assert seen["idle"] < seen["before"] + (8 << 20), seen

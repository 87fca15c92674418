"""The Parquet module is loaded on first use: a load the system refuses once
(an address-space limit) is tried again by the next call, so the process
reads and writes Parquet files once the limit is lifted."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest

import korvanta
from style_factor_sample import factor_table, stock_codes, trading_dates, write_style_file

MODULE_DIR = str(Path(korvanta.__file__).resolve().parent)
TOOLS = str(Path(__file__).resolve().parent.parent / "tools")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CODES = stock_codes(50)
DATES = trading_dates(3)

# In a fresh interpreter (nothing of Arrow loaded yet): `call` refused under
# an address space with little room beyond what the process holds, then,
# the limit lifted, the same call and a batch that reads and writes Parquet.
CHILD = r"""
import json, resource, sys
sys.path[:0] = json.loads(sys.argv[1])
import korvanta

import numpy as np
tail_style, style, factors, out, which = sys.argv[2:]
dates, stocks, block = (np.load(f"{out}.npz")[k] for k in ("dates", "stocks", "block"))
tail = lambda cls: lambda: cls(tail_style).neutralize_block_exact(dates.tolist(), stocks.tolist(), block).tolist()
calls = {
    "TailV4LegacyStyleData": tail(korvanta.TailV4LegacyStyleData),
    "TailV5LegacyStyleData": tail(korvanta.TailV5LegacyStyleData),
    "batch": lambda: korvanta.batch_factor_neutralization_io_optimized(style, factors, out),
}
call = calls[which]

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (16 << 20), hard))
try:
    call()
    refused = None
except Exception as e:
    refused = f"{type(e).__name__}: {e}"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
again = call()
korvanta.batch_factor_neutralization_io_optimized(style, factors, out)
print(json.dumps({"refused": refused, "again": again}))
"""


@pytest.fixture
def files(tmp_path):
    write_style_file(tmp_path / "tail_style.parquet", DATES, [c[:6] for c in CODES], seed=1)
    write_style_file(tmp_path / "style.parquet", DATES, CODES, seed=1)
    (tmp_path / "factors").mkdir()
    table, _ = factor_table(DATES, CODES, seed=2, missing=0.0)
    pq.write_table(table, tmp_path / "factors" / "f.parquet")
    block = np.random.default_rng(3).standard_normal((len(DATES), len(CODES), 2)).astype(np.float32)
    np.savez(tmp_path / "out.npz", dates=np.array(DATES), stocks=np.array(CODES), block=block)
    return tmp_path, block


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime holds more address space than the limit leaves")
@pytest.mark.parametrize("which", ["TailV4LegacyStyleData", "TailV5LegacyStyleData", "batch"])
def test_a_refused_parquet_load_is_tried_again_once_the_limit_is_lifted(files, which):
    tmp, block = files
    env = {k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"}
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps([MODULE_DIR, TOOLS]), str(tmp / "tail_style.parquet"),
                           str(tmp / "style.parquet"),
                           str(tmp / "factors"), str(tmp / "out"), which],
                          capture_output=True, text=True, timeout=240, env=env)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    # Refused by the load itself, not by anything before it.
    assert result["refused"] is not None and "无法加载 Parquet 模块" in result["refused"], result
    if which != "batch":
        want = korvanta.tail_v4_neutralize_block_exact(str(tmp / "tail_style.parquet"), DATES, CODES, block)
        np.testing.assert_array_equal(np.array(result["again"], dtype=np.float32), want)
    written = pq.read_table(tmp / "out" / "f.parquet")
    assert written.column("date").to_pylist() == list(DATES)
    assert np.isfinite(written.drop(["date"]).to_pandas().to_numpy()).sum() > 0


# The room the README tells a reader to leave for that first load, in a
# fresh interpreter: the first Parquet calls of the process then work.
ROOM_CHILD = r"""
import json, resource, sys
sys.path[:0] = json.loads(sys.argv[1])
import korvanta

style, factors, out, room = sys.argv[2:]
with open("/proc/self/status") as f:
    held = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + (int(room) << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
korvanta.batch_factor_neutralization_io_optimized(style, factors, out)
print("written")
"""


def readme_room_mb():
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    found = re.search(r"leave a process at least (\d+) MB of address\s+space beyond what it holds when it first"
                      r"\s+touches Parquet", readme)
    assert found, "README.md no longer says how much room the first Parquet load needs"
    return int(found.group(1))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime holds more address space than the limit leaves")
@pytest.mark.parametrize("threads", [None, "2"], ids=["default pool", "two threads"])
def test_the_room_the_readme_names_is_enough_for_the_first_parquet_load(files, threads):
    tmp, _ = files
    env = {k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"}
    if threads:
        env["KORVANTA_NUM_THREADS"] = threads
    proc = subprocess.run([sys.executable, "-c", ROOM_CHILD, json.dumps([MODULE_DIR, TOOLS]), str(tmp / "style.parquet"),
                           str(tmp / "factors"), str(tmp / "out"), str(readme_room_mb())],
                          capture_output=True, text=True, timeout=240, env=env)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert proc.stdout.strip().splitlines()[-1] == "written"
    assert pq.read_table(tmp / "out" / "f.parquet").column("date").to_pylist() == list(DATES)

"""The Parquet module is loaded on first use: a load the system refuses once
(an address-space limit) is tried again by the next call, so the process
reads and writes Parquet files once the limit is lifted."""

import json
import os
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

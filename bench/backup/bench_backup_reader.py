"""Reading a version 4 backup of 1,000,000 records x 100 factors.

Compares query_backup_fast and query_backup_factor_only_ultra_fast with the
plain way in Python (zstandard decompression of every chunk, then
numpy.frombuffer of the records), and with the decompression alone.

    KORVANTA_BUILD_DIR=build/dev python bench/bench_backup_reader.py [records] [factors]
"""

import os
import struct
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import zstandard

build = os.environ.get("KORVANTA_BUILD_DIR")
if build:
    sys.path.insert(0, str(Path(build).resolve()))
import korvanta  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
FACTORS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
BATCH = 1000  # records per chunk, the task runner's usual batch


def record_dtype(n):
    return np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("facs", "<f4", (n,)), ("checksum", "<u4")])


def make_backup(path, records, n):
    rng = np.random.default_rng(1)
    dt = record_dtype(n)
    recs = np.zeros(records, dtype=dt)
    recs["date"] = 20240101 + np.arange(records) // 5000
    recs["code"] = np.char.zfill(rng.integers(0, 5000, records).astype("U6"), 6).astype("S16")
    recs["timestamp"] = 1_700_000_000_000 + np.arange(records)
    # factor values with the few significant digits of real factors
    recs["facs"] = np.round(rng.standard_normal((records, n)), 3).astype(np.float32)
    raw = recs.tobytes()
    size = dt.itemsize
    pieces = [raw[i * size:(i + BATCH) * size] for i in range(0, records, BATCH)]
    with ThreadPoolExecutor() as ex:
        compressed = list(ex.map(lambda b: zstandard.ZstdCompressor(level=9).compress(b), pieces))
    with open(path, "wb") as f:
        f.write(b"KVBACKUP" + struct.pack("<IQIII", 4, records, size, n, len(compressed)) + bytes(32))
        for z, start in zip(compressed, range(0, records, BATCH)):
            f.write(struct.pack("<II", len(z), min(BATCH, records - start)))
            f.write(z)


def chunks_of(data):
    _, _, count, size, n, chunks = struct.unpack_from("<8sIQIII", data, 0)
    pos, out = 64, []
    for _ in range(chunks):
        clen, _ = struct.unpack_from("<II", data, pos)
        out.append(data[pos + 8:pos + 8 + clen])
        pos += 8 + clen
    return out, n


def decompress_only(path):
    data = Path(path).read_bytes()
    chunks, n = chunks_of(data)
    d = zstandard.ZstdDecompressor()
    return b"".join(d.decompress(c) for c in chunks), n


def plain_fast(path):
    raw, n = decompress_only(path)
    recs = np.frombuffer(raw, dtype=record_dtype(n))
    return {
        "date": recs["date"].copy(),
        "code": np.char.decode(recs["code"]).astype(str),
        "timestamp": recs["timestamp"].copy(),
        "factors": recs["facs"].astype(np.float64),
    }


def plain_column(path, column):
    raw, n = decompress_only(path)
    return np.frombuffer(raw, dtype=record_dtype(n))["facs"][:, column].astype(np.float64)


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.bin")
        t = time.perf_counter()
        make_backup(path, RECORDS, FACTORS)
        print(f"{RECORDS} records x {FACTORS} factors, {os.path.getsize(path) / 2**20:.0f} MiB on disk "
              f"(written in {time.perf_counter() - t:.1f}s), {os.cpu_count()} CPUs")

        t_dec, _ = best_of(lambda: decompress_only(path))
        t_plain, ref = best_of(lambda: plain_fast(path))
        t_fast, got = best_of(lambda: korvanta.query_backup_fast(path))
        for k in ref:
            assert np.array_equal(ref[k], got[k]), k
        t_plain_col, ref_col = best_of(lambda: plain_column(path, 7))
        t_ultra, got_col = best_of(lambda: korvanta.query_backup_factor_only_ultra_fast(path, 7))
        assert np.array_equal(ref_col, got_col)

        print(f"decompression alone (zstandard)      {t_dec:8.3f}s")
        print(f"query_backup_fast                     {t_fast:8.3f}s   plain way {t_plain:8.3f}s   "
              f"ratio plain/ours {t_plain / t_fast:5.2f}   ours/decompression {t_fast / t_dec:5.2f}")
        print(f"query_backup_factor_only_ultra_fast   {t_ultra:8.3f}s   plain way {t_plain_col:8.3f}s   "
              f"ratio plain/ours {t_plain_col / t_ultra:5.2f}   ours/decompression {t_ultra / t_dec:5.2f}")


if __name__ == "__main__":
    main()

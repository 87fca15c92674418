"""One factor column of a large backup: through the column-block cache,
against query_backup_fast followed by a column slice, and against
numpy.memmap of an uncompressed (version-3) copy of the same records.

Sizes: KORVANTA_BENCH_RECORDS (default 1,000,000) x KORVANTA_BENCH_FACTORS
(default 100).
"""

import os
import statistics
import tempfile
import time

import numpy as np

import korvanta

RECORDS = int(os.environ.get("KORVANTA_BENCH_RECORDS", 1_000_000))
FACTORS = int(os.environ.get("KORVANTA_BENCH_FACTORS", 100))


def record_dtype(n):
    return np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("facs", "<f4", (n,)),
                     ("checksum", "<u4")])


def synthetic_records(count, n, seed=0):
    """`count` version-3 records: 250 dates x 4000 codes, rounded factor values."""
    rng = np.random.default_rng(seed)
    rec = np.zeros(count, dtype=record_dtype(n))
    i = np.arange(count)
    rec["date"] = 20200101 + i // 4000
    rec["code"] = np.char.zfill((i % 4000).astype("U6"), 6).astype("S16")
    rec["timestamp"] = 1_700_000_000_000 + i
    rec["facs"] = np.round(rng.standard_normal((count, n)), 3).astype(np.float32)
    words = lambda a: (a.astype(np.uint64) & 0xFFFFFFFF) + ((a.astype(np.uint64) >> 32) & 0xFFFFFFFF)
    code_bytes = np.ascontiguousarray(rec["code"]).view(np.uint8).reshape(count, 16).sum(axis=1, dtype=np.uint64)
    fac_bits = np.ascontiguousarray(rec["facs"]).view(np.uint32).reshape(count, n).sum(axis=1, dtype=np.uint64)
    rec["checksum"] = ((words(rec["date"]) + words(rec["timestamp"]) + code_bytes + fac_bits) % 2**32).astype(np.uint32)
    return rec


def write_v3(path, rec, n):
    header = (b"KVBACKUP" + np.array([3], "<u4").tobytes() + np.array([len(rec)], "<u8").tobytes()
              + np.array([36 + 4 * n, n, 16], "<u4").tobytes() + bytes(32))
    with open(path, "wb") as f:
        f.write(header)
        rec.tofile(f)


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def main():
    column = FACTORS // 2
    with tempfile.TemporaryDirectory() as tmp:
        v3 = os.path.join(tmp, "run.v3.bin")
        v4 = os.path.join(tmp, "run.bin")
        rec = synthetic_records(RECORDS, FACTORS)
        write_v3(v3, rec, FACTORS)
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(2)
        os.dup2(devnull, 2)  # the converter reports its progress on standard error
        try:
            korvanta.convert_backup_v3_to_v4(v3, v4, 5000)
        finally:
            os.dup2(saved, 2)
            os.close(devnull)
        del rec

        t = time.perf_counter()
        korvanta.build_backup_column_block_cache_single_thread(v4)
        build = time.perf_counter() - t

        cached, col = best_of(lambda: korvanta.query_backup_single_column_compact_cached(v4, column))
        fast, sliced = best_of(lambda: korvanta.query_backup_fast(v4)["factors"][:, column].copy(), repeat=2)
        mm = np.memmap(v3, dtype=record_dtype(FACTORS), mode="r", offset=64, shape=(RECORDS,))
        mapped, from_map = best_of(lambda: np.array(mm["facs"][:, column], dtype=np.float64))

        # Same values, in the cache's row order (grouped by date, then code:
        # here the file order already is).
        assert np.array_equal(col["factor"], sliced) and np.array_equal(sliced, from_map)

        print(f"one column of {RECORDS:,} records x {FACTORS} factors (column {column})")
        print(f"  cache build (once):                  {build:8.3f} s")
        print(f"  cached compact column:               {cached * 1e3:8.1f} ms")
        print(f"  query_backup_fast + column slice:    {fast * 1e3:8.1f} ms   time ratio to cached {fast / cached:6.2f}")
        print(f"  numpy.memmap of uncompressed copy:   {mapped * 1e3:8.1f} ms   time ratio to cached {mapped / cached:6.2f}")
        print("  (a ratio above 1 means the cached column is faster; the cache reads one zstd block,"
              " the memmap reads uncompressed pages already in memory)")


if __name__ == "__main__":
    main()

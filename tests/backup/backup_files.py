"""Backup files written byte by byte in Python, independently of the module.

Records are (date, code, timestamp, factors). Versions 2 and 3 are written
as plain record arrays, version 4 as zstd chunks of version-3 records.
"""
import struct

import numpy as np
import zstandard

MAGIC = b"KVBACKUP"


def header(version, record_count, record_size, factor_count, chunk_count=0):
    return (MAGIC + struct.pack("<IQIII", version, record_count, record_size, factor_count, chunk_count)
            + bytes(32))


def v3_checksum(date, code_field, timestamp, factors):
    terms = [date & 0xFFFFFFFF, (date >> 32) & 0xFFFFFFFF, timestamp & 0xFFFFFFFF, (timestamp >> 32) & 0xFFFFFFFF]
    terms += list(code_field)
    terms += [int(b) for b in np.asarray(factors, dtype="<f4").view("<u4")]
    return sum(terms) % (1 << 32)


def v3_record(date, code, timestamp, factors, n):
    code_bytes = code.encode() if isinstance(code, str) else code
    field = code_bytes[:16].ljust(16, b"\0")
    values = np.zeros(n, dtype="<f4")
    with np.errstate(over="ignore"):  # beyond float32: infinity, as a C cast gives
        values[: min(n, len(factors))] = np.asarray(factors, dtype=np.float64)[:n]
    body = struct.pack("<q", date) + field + struct.pack("<q", timestamp) + values.tobytes()
    return body + struct.pack("<I", v3_checksum(date & (2**64 - 1), field, timestamp & (2**64 - 1), values))


def v2_record(date, code, timestamp, factors, n, code_len=None):
    code_bytes = code.encode() if isinstance(code, str) else code
    length = len(code_bytes) if code_len is None else code_len
    values = np.zeros(n, dtype="<f8")
    values[: min(n, len(factors))] = np.asarray(factors, dtype=np.float64)[:n]
    return (struct.pack("<qQqII", date, 0, timestamp, n, length) + code_bytes[:32].ljust(32, b"\0")
            + values.tobytes() + struct.pack("<I", 0))


def write_v3(path, records, n):
    body = b"".join(v3_record(*r, n) for r in records)
    with open(path, "wb") as f:
        f.write(header(3, len(records), 36 + 4 * n, n, 16) + body)


def write_v2(path, records, n):
    body = b"".join(v2_record(*r, n) for r in records)
    with open(path, "wb") as f:
        f.write(header(2, len(records), 68 + 8 * n, n) + body)


def v4_chunk(records, n):
    raw = b"".join(v3_record(*r, n) for r in records)
    data = zstandard.ZstdCompressor(level=9).compress(raw)
    return struct.pack("<II", len(data), len(records)) + data


def write_v4(path, batches, n):
    """`batches`: a list of record lists, one chunk each."""
    chunks = b"".join(v4_chunk(b, n) for b in batches)
    count = sum(len(b) for b in batches)
    with open(path, "wb") as f:
        f.write(header(4, count, 36 + 4 * n, n, len(batches)) + chunks)


def random_records(rng, count, n, dates=(20240102, 20240103, 20240104), codes=("000001", "600000", "300750")):
    out = []
    for i in range(count):
        out.append((int(rng.choice(dates)), str(rng.choice(codes)), 1_700_000_000_000 + i,
                    rng.standard_normal(n).tolist()))
    return out


def flat_record_size(version, n):
    return 36 + 4 * n if version == 3 else 68 + 8 * n


# Headers of a flat backup (version 2 or 3) whose record size and factor
# count no longer agree: (record_size, factor_count) -> the changed pair.
FLAT_HEADER_CHANGES = {
    "factor count lowered": lambda size, n: (size, n - 1),
    "record size 53": lambda size, n: (53, n),
    "record size 51": lambda size, n: (51, n),
    "record size 0": lambda size, n: (0, n),
    "record size 2**32-1": lambda size, n: (2**32 - 1, n),
}


def with_flat_header_changed(data, change):
    """A flat backup's bytes with FLAT_HEADER_CHANGES[change] made to its
    header, and the two sizes a reader compares: (bytes, stated, calculated)."""
    version, size, n = struct.unpack_from("<I", data, 8)[0], *struct.unpack_from("<II", data, 20)
    size, n = FLAT_HEADER_CHANGES[change](size, n)
    out = bytearray(data)
    struct.pack_into("<II", out, 20, size, n)
    return bytes(out), size, flat_record_size(version, n)


def header_version(path):
    with open(path, "rb") as f:
        return struct.unpack_from("<I", f.read(12), 8)[0]


def v3_records_of_arrays(dates, codes, factors):
    """Version-3 records (bytes, as v3_record gives them) from arrays, for backups too large to
    write record by record: `dates` (int64), `codes` (texts of at most 16 bytes), `factors`
    (records × n float32); the timestamps count from 1_700_000_000_000."""
    count, n = factors.shape
    dtype = np.dtype([("date", "<i8"), ("code", "S16"), ("timestamp", "<i8"), ("facs", "<f4", (n,)),
                      ("checksum", "<u4")])
    rec = np.zeros(count, dtype=dtype)
    rec["date"] = dates
    rec["code"] = np.asarray(codes, dtype="S16")
    rec["timestamp"] = 1_700_000_000_000 + np.arange(count)
    rec["facs"] = factors
    # The sum of v3_checksum's terms, record by record.
    halves = lambda a: (a.astype(np.uint64) & 0xFFFFFFFF) + (a.astype(np.uint64) >> 32)
    code_bytes = np.ascontiguousarray(rec["code"]).view(np.uint8).reshape(count, 16).sum(axis=1, dtype=np.uint64)
    bits = np.ascontiguousarray(rec["facs"]).view(np.uint32).reshape(count, n).sum(axis=1, dtype=np.uint64)
    rec["checksum"] = (halves(rec["date"]) + halves(rec["timestamp"]) + code_bytes + bits) % (1 << 32)
    return rec.tobytes()


def write_v2_arrays(path, dates, codes, factors):
    """A version 2 backup of arrays, for backups too large to write record by record: date,
    numeric code 0, timestamp (counting from 0), factor count, code length 6, code (32 bytes),
    the values as float64, checksum 0."""
    n = factors.shape[1]
    rec = np.zeros(len(dates), dtype=np.dtype([("date", "<i8"), ("numeric", "<u8"), ("timestamp", "<i8"),
                                               ("n", "<u4"), ("code_len", "<u4"), ("code", "S32"),
                                               ("facs", "<f8", (n,)), ("checksum", "<u4")]))
    rec["date"], rec["timestamp"], rec["n"], rec["code_len"], rec["code"] = dates, np.arange(len(dates)), n, 6, codes
    rec["facs"] = factors
    with open(path, "wb") as f:
        f.write(header(2, len(dates), 68 + 8 * n, n) + rec.tobytes())


def write_legacy_arrays(path, dates, codes, factors, batches):
    """A legacy backup of arrays: `batches` length-prefixed lists of the results in turn, each
    result date, code length, code (texts of one length), timestamp (counting from
    1_700_000_000_000), factor count and the values as float32."""
    count, n = factors.shape
    width = len(codes[0])
    rec = np.zeros(count, dtype=np.dtype([("date", "<i8"), ("code_len", "<u8"), ("code", f"S{width}"),
                                          ("timestamp", "<i8"), ("n", "<u8"), ("facs", "<f4", (n,))]))
    rec["date"], rec["code_len"], rec["code"], rec["n"], rec["facs"] = dates, width, codes, n, factors
    rec["timestamp"] = 1_700_000_000_000 + np.arange(count)
    with open(path, "wb") as f:
        for part in np.array_split(rec, batches):
            body = struct.pack("<Q", len(part)) + part.tobytes()
            f.write(struct.pack("<Q", len(body)) + body)


def write_v3_arrays(path, dates, codes, factors):
    """write_v3 of the records v3_records_of_arrays gives."""
    with open(path, "wb") as f:
        f.write(header(3, len(dates), 36 + 4 * factors.shape[1], factors.shape[1], 16))
        f.write(v3_records_of_arrays(dates, codes, factors))


def write_v4_arrays(path, dates, codes, factors, chunk_records=500):
    """write_v4 of the records v3_records_of_arrays gives, `chunk_records` a chunk."""
    count, n = factors.shape
    raw = v3_records_of_arrays(dates, codes, factors)
    size, compressor, chunks = 36 + 4 * n, zstandard.ZstdCompressor(level=1), []
    for first in range(0, count, chunk_records):
        data = compressor.compress(raw[first * size:(first + chunk_records) * size])
        chunks.append(struct.pack("<II", len(data), min(chunk_records, count - first)) + data)
    with open(path, "wb") as f:
        f.write(header(4, count, size, n, len(chunks)) + b"".join(chunks))


def write_conversion_sources(folder, v2_shape, v3_shape, seed):
    """A version 2 backup "v2.bin" and a version 3 backup "v3.bin" in `folder`, of (rows,
    factors) `v2_shape` and `v3_shape`: random values rounded to 3 places, a thousand codes a
    date."""
    def table(rows, n):
        i = np.arange(rows)
        values = np.round(np.random.default_rng(seed).standard_normal((rows, n)), 3).astype(np.float32)
        return 20240102 + i // 1000, np.char.mod("%06d", 600000 + i % 1000), values

    write_v2_arrays(folder / "v2.bin", *table(*v2_shape))
    write_v3_arrays(folder / "v3.bin", *table(*v3_shape))
    return folder

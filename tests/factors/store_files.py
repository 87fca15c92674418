"""Factor stores written byte by byte in Python, independently of the module.

A `Store` collects batches of (date, code, values) records, gives ids in the
order dates and codes first occur, and writes "factors.colblk" (header,
chunks, optionally a projection area) and "factors.idx". `reference_cells`
is the brute-force reading: the last write of each (date, code) wins.
"""
import math
import os
import struct

import numpy as np
import zstandard

COLBLK_MAGIC = b"KVFBINV5"
IDX_MAGIC = b"KVFBIDX5"
NAN_BITS = 0x7FC00000


def header(record_count, factor_count, chunk_count, date_count, code_count, projection_offset=0,
           magic=COLBLK_MAGIC, version=5):
    return (magic + struct.pack("<IQIIIIQ", version, record_count, factor_count, chunk_count, date_count,
                                code_count, projection_offset) + bytes(20))


def idx_bytes(names, dates, codes, is_projected=0):
    out = IDX_MAGIC + struct.pack("<IIIIQ", 5, len(names), len(dates), len(codes), is_projected) + bytes(32)
    for name in names:
        b = name.encode()
        out += struct.pack("<H", len(b)) + b
    out += b"".join(struct.pack("<q", d) for d in dates)
    out += b"".join(c.encode()[:15].ljust(16, b"\0") for c in codes)
    return out


def value_bits(values, factor_count):
    """float32 bit patterns of one record, NaN for the missing ones."""
    bits = np.full(factor_count, NAN_BITS, dtype="<u4")
    kept = np.asarray(values[:factor_count], dtype="<f4")
    bits[: len(kept)] = kept.view("<u4")
    return bits


def payload(date_ids, code_ids, rows_bits):
    """rows_bits: n x F uint32; the value block is stored factor by factor."""
    block = np.asarray(rows_bits, dtype="<u4").reshape(len(date_ids), -1).T
    return (np.asarray(date_ids, dtype="<u4").tobytes() + np.asarray(code_ids, dtype="<u4").tobytes()
            + np.ascontiguousarray(block).tobytes())


def chunk(payload_bytes, n, compressed=False):
    if compressed:
        frame = zstandard.ZstdCompressor(level=3).compress(payload_bytes)
        return struct.pack("<II", len(frame), n) + frame
    return struct.pack("<II", 0, n) + payload_bytes


class Store:
    def __init__(self, names):
        self.names = list(names)
        self.dates, self.codes = [], []
        self.batches = []  # (date_ids, code_ids, bits n x F, compressed)

    @property
    def factor_count(self):
        return len(self.names)

    def _id(self, table, key):
        if key not in table:
            table.append(key)
        return table.index(key)

    def add(self, records, compressed=False):
        """records: (date, code, values) triples, one chunk."""
        date_ids = [self._id(self.dates, d) for d, _, _ in records]
        code_ids = [self._id(self.codes, c) for _, c, _ in records]
        bits = np.array([value_bits(v, self.factor_count) for _, _, v in records], dtype="<u4")
        self.batches.append((date_ids, code_ids, bits.reshape(len(records), self.factor_count), compressed))
        return self

    @property
    def record_count(self):
        return sum(len(b[0]) for b in self.batches)

    def chunk_bytes(self, i):
        date_ids, code_ids, bits, compressed = self.batches[i]
        return chunk(payload(date_ids, code_ids, bits), len(date_ids), compressed)

    def next_chunk(self, records, compressed=False):
        """The chunk one more batch of records would add, its new dates and
        codes numbered after this store's; the store itself stays as it is."""
        extra = Store(self.names)
        extra.dates, extra.codes = list(self.dates), list(self.codes)
        return extra.add(records, compressed).chunk_bytes(0)

    def chunks(self):
        return b"".join(self.chunk_bytes(i) for i in range(len(self.batches)))

    def triplets(self, k):
        """Decoded segment k: (date_id, code_id, value bits) per record in chunk order."""
        out = b""
        for date_ids, code_ids, bits, _ in self.batches:
            for r in range(len(date_ids)):
                out += struct.pack("<III", date_ids[r], code_ids[r], int(bits[r, k]))
        return out

    def projection(self, at):
        F = self.factor_count
        frames = [zstandard.ZstdCompressor(level=1).compress(self.triplets(k)) for k in range(F)]
        offset = at + 12 + 16 * F
        index = b""
        for f in frames:
            index += struct.pack("<QQ", offset, len(f))
            offset += len(f)
        return struct.pack("<IQ", F, self.record_count) + index + b"".join(frames)

    def colblk(self, project=False):
        body = self.chunks()
        P = 64 + len(body) if project else 0
        head = header(self.record_count, self.factor_count, len(self.batches), len(self.dates), len(self.codes), P)
        return head + body + (self.projection(P) if project else b"")

    def idx(self, is_projected=0):
        return idx_bytes(self.names, self.dates, self.codes, is_projected)

    def write(self, directory, project=False, tail=b""):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "factors.colblk"), "wb") as f:
            f.write(self.colblk(project) + tail)
        with open(os.path.join(directory, "factors.idx"), "wb") as f:
            f.write(self.idx(1 if project else 0))
        return directory

    def reference_cells(self, k):
        """{(date, code): value} of the finite last writes of factor k."""
        cells = {}
        for date_ids, code_ids, bits, _ in self.batches:
            for r in range(len(date_ids)):
                value = float(np.array([bits[r, k]], dtype="<u4").view("<f4")[0])
                cells[(self.dates[date_ids[r]], self.codes[code_ids[r]])] = value
        return {key: v for key, v in cells.items() if math.isfinite(v)}


def write_repeated_chunks(folder, factors, records, copies):
    """An unprojected store in `folder` of `copies` compressed chunks, each the same `records`
    records over 50 dates (the last write of a key wins, as in any store): its opening and a
    read decode every chunk."""
    dates = [20240102 + k for k in range(50)]
    codes = [f"{600000 + k:06d}" for k in range(records // 50)]
    r = np.arange(records)
    values = (np.add.outer(np.arange(factors), r) % 97).astype("<f4")  # factor by factor
    raw = (r % 50).astype("<u4").tobytes() + (r // 50).astype("<u4").tobytes() + values.tobytes()
    frame = zstandard.ZstdCompressor(level=1).compress(raw)
    one = struct.pack("<II", len(frame), records) + frame
    with open(os.path.join(folder, "factors.colblk"), "wb") as f:
        f.write(header(records * copies, factors, copies, len(dates), len(codes)) + one * copies)
    with open(os.path.join(folder, "factors.idx"), "wb") as f:
        f.write(idx_bytes([f"factor_{k}" for k in range(factors)], dates, codes))


def large_unprojected_store(tmp_path_factory, name, factors, records, copies):
    """A folder "shard" in a new temporary folder `name`, holding the unprojected store of
    write_repeated_chunks: an opening and a read of some tenths of a second, all of it decoding."""
    folder = tmp_path_factory.mktemp(name) / "shard"
    folder.mkdir()
    write_repeated_chunks(folder, factors, records, copies)
    return folder


# Put in a stop script after its `source` and `store` folder paths (and `import os, shutil`):
# store_bytes(folder), every file of a store by its path in the folder; prepare(), run before
# each call, makes the store a copy of `source` again and keeps what the clean call left in
# `clean`.
STORE_COPIED_BEFORE_EACH_CALL = r"""
def store_bytes(folder):
    return {os.path.relpath(os.path.join(top, name), folder): open(os.path.join(top, name), "rb").read()
            for top, _, names in os.walk(folder) for name in names}


def prepare():
    global clean
    if os.path.exists(store):
        clean = store_bytes(store)
    shutil.rmtree(store, ignore_errors=True)
    shutil.copytree(source, store)
"""


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def parse_header(data):
    magic = data[:8]
    version, record_count, factor_count, chunk_count, date_count, code_count, projection_offset = \
        struct.unpack_from("<IQIIIIQ", data, 8)
    return dict(magic=magic, version=version, record_count=record_count, factor_count=factor_count,
                chunk_count=chunk_count, date_count=date_count, code_count=code_count,
                projection_offset=projection_offset)


def parse_projection(data, at):
    """(F, N, [(offset, length)], [decoded segment bytes])."""
    F, N = struct.unpack_from("<IQ", data, at)
    index = [struct.unpack_from("<QQ", data, at + 12 + 16 * k) for k in range(F)]
    segments = [zstandard.ZstdDecompressor().decompress(data[o:o + n]) for o, n in index]
    return F, N, index, segments

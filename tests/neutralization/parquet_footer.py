"""Reads a Parquet file's footer (Thrift compact protocol) into nested dicts.

pyarrow reports the codec named LZ4 and LZ4_RAW ambiguously, so the tests
read the codec numbers themselves: struct fields become {field id: value}.
"""
import struct

LZ4 = 5
LZ4_RAW = 7
PLAIN = 0


class _Reader:
    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def byte(self):
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self):
        shift = result = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return result

    def zigzag(self):
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind):
        if kind in (1, 2):
            return kind == 1
        if kind == 3:
            return struct.unpack("b", bytes([self.byte()]))[0]
        if kind in (4, 5, 6):
            return self.zigzag()
        if kind == 7:
            v = struct.unpack_from("<d", self.data, self.pos)[0]
            self.pos += 8
            return v
        if kind == 8:
            n = self.varint()
            v = self.data[self.pos:self.pos + n]
            self.pos += n
            return v
        if kind in (9, 10):
            head = self.byte()
            size, elem = head >> 4, head & 0x0F
            if size == 15:
                size = self.varint()
            if elem in (1, 2):
                return [self.byte() == 1 for _ in range(size)]
            return [self.value(elem) for _ in range(size)]
        if kind == 11:
            size = self.varint()
            if size == 0:
                return {}
            types = self.byte()
            return {self.value(types >> 4): self.value(types & 0x0F) for _ in range(size)}
        if kind == 12:
            return self.struct()
        raise ValueError(f"unknown compact type {kind}")

    def struct(self):
        out, last = {}, 0
        while True:
            head = self.byte()
            if head == 0:
                return out
            delta, kind = head >> 4, head & 0x0F
            field = last + delta if delta else self.zigzag()
            out[field] = self.value(kind)
            last = field


def file_metadata(path) -> dict:
    data = open(path, "rb").read()
    assert data[-4:] == b"PAR1"
    length = struct.unpack("<I", data[-8:-4])[0]
    return _Reader(data[-8 - length:-8]).struct()


def column_chunks(path):
    """(path_in_schema, codec, encodings) of every column chunk."""
    meta = file_metadata(path)
    for group in meta.get(4, []):
        for chunk in group[1]:
            md = chunk[3]
            yield b".".join(md[3]).decode(), md[4], md[2]

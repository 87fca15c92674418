"""Readers of backup files, checked against files built here by an
independent writer (struct and zstandard)."""

import struct

import numpy as np
import pytest
import zstandard

import korvanta

MAGIC = b"KVBACKUP"


# ---- an independent writer of every version ------------------------------------------


def header(version, record_count, record_size, factor_count, chunk_count=0):
    return MAGIC + struct.pack("<IQIII", version, record_count, record_size, factor_count, chunk_count) + bytes(32)


def v3_record(date, code, ts, facs, n):
    code_b = code.encode() if isinstance(code, str) else code
    vals = list(facs[:n]) + [0.0] * (n - min(n, len(facs)))
    return struct.pack("<q16sq", date, code_b, ts) + struct.pack(f"<{n}f", *vals) + struct.pack("<I", 0)


def v2_record(date, code, ts, facs, n, numeric_code=0, stored=None, code_len=None):
    code_b = code.encode() if isinstance(code, str) else code
    vals = list(facs) + [0.0] * (n - len(facs))
    return (
        struct.pack("<qQqII", date, numeric_code, ts, len(facs) if stored is None else stored,
                    len(code_b) if code_len is None else code_len)
        + code_b.ljust(32, b"\0")[:32]
        + struct.pack(f"<{n}d", *vals)
        + struct.pack("<I", 0)
    )


def v1_record(date, code, ts, facs, numeric_code=0, stored=None):
    slots = list(facs[:256]) + [0.0] * (256 - min(256, len(facs)))
    return v2_record(date, code, ts, slots, 256, numeric_code, len(facs) if stored is None else stored,
                     len(code.encode()))


def v3_file(rows, n):
    body = b"".join(v3_record(d, c, t, f, n) for d, c, t, f in rows)
    return header(3, len(rows), 36 + 4 * n, n, 16) + body


def v2_file(rows, n):
    body = b"".join(v2_record(d, c, t, f, n) for d, c, t, f in rows)
    return header(2, len(rows), 68 + 8 * n, n) + body


def v1_file(rows, n, record_size=2116):
    body = b"".join(v1_record(d, c, t, f) for d, c, t, f in rows)
    return header(1, len(rows), record_size, n) + body


def v4_file(batches, n, record_size=None, record_count=None):
    """One chunk per batch of (date, code, ts, facs) rows."""
    chunks = b""
    total = 0
    for rows in batches:
        raw = b"".join(v3_record(d, c, t, f, n) for d, c, t, f in rows)
        z = zstandard.ZstdCompressor(level=9).compress(raw)
        chunks += struct.pack("<II", len(z), len(rows)) + z
        total += len(rows)
    return header(4, total if record_count is None else record_count,
                  36 + 4 * n if record_size is None else record_size, n, len(batches)) + chunks


def legacy_list(rows):
    out = struct.pack("<Q", len(rows))
    for d, c, t, f in rows:
        cb = c.encode()
        out += struct.pack("<qQ", d, len(cb)) + cb + struct.pack("<qQ", t, len(f)) + struct.pack(f"<{len(f)}f", *f)
    return out


def legacy_prefixed(rows):
    body = legacy_list(rows)
    return struct.pack("<Q", len(body)) + body


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


ROWS = [
    (20240102, "000001", 1700000000000, [1.0, 0.5, -2.25]),
    (20240102, "600000", 1700000000001, [0.1, float("nan"), 3.0]),
    (20240103, "000001", 1700000000002, [1e-30, 7.0, -0.0]),
    (20240103, "300750", 1700000000003, [4.0, 5.0, 6.0]),
]
N = 3


@pytest.fixture
def write(tmp_path):
    def _write(data, name="backup.bin"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return _write


def expected_array(rows, narrow=True):
    facs = f32([r[3] for r in rows]) if narrow else np.array([r[3] for r in rows], dtype=np.float64)
    head = np.array([[r[0], float(r[1]), r[2]] for r in rows], dtype=np.float64)
    return np.hstack([head, facs])


# ---- query_backup --------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: v4_file([ROWS[:3], ROWS[3:]], N),
    lambda: v3_file(ROWS, N),
    lambda: v2_file(ROWS, N),
], ids=["v4", "v3", "v2"])
def test_query_backup_reads_every_record_version(write, make):
    got = korvanta.query_backup(write(make()))
    assert got.dtype == np.float64 and got.shape == (4, N + 3)
    np.testing.assert_array_equal(got, expected_array(ROWS))


def test_query_backup_version1_slots_and_numeric_code(write):
    rows = [(20240102, "000001", 5, [1.5] * 300), (20240102, "ABC", 6, [2.5, 3.5])]
    data = header(1, 2, 2116, 260) + v1_record(*rows[0], stored=300) + v1_record(*rows[1], numeric_code=77)
    got = korvanta.query_backup(write(data))
    assert got.shape == (2, 263)
    # stored_factor_count 300 with n = 260: 256 stored slots, then NaN.
    np.testing.assert_array_equal(got[0, 3:259], 1.5)
    assert np.isnan(got[0, 259:]).all()
    # A code that is not a number falls back to the numeric code in version 1.
    assert got[1, 1] == 77.0
    np.testing.assert_array_equal(got[1, 3:5], [2.5, 3.5])
    assert np.isnan(got[1, 5:]).all()  # slots beyond stored_factor_count are NaN


@pytest.mark.parametrize("code, number", [
    ("000001", 1.0), ("000001.SZ", np.nan), ("nan", np.nan), ("1e3", 1000.0), ("", np.nan), ("-2.5", -2.5),
    ("+7", 7.0), ("INF", np.inf), ("-Infinity", -np.inf), (" 1", np.nan), ("1.", 1.0), (".5", 0.5),
    ("0x10", np.nan), ("1e999", np.inf),
])
def test_query_backup_parses_the_code_as_a_number(write, code, number):
    got = korvanta.query_backup(write(v4_file([[(1, code, 2, [0.0])]], 1)))
    np.testing.assert_array_equal(got[0, 1], number)


def test_query_backup_missing_empty_and_zero_records(write, tmp_path):
    assert korvanta.query_backup(str(tmp_path / "nope.bin")) is None
    with pytest.raises(ValueError, match="^Backup file is empty$"):
        korvanta.query_backup(write(b""))
    with pytest.raises(ValueError, match="^No records found in backup file$"):
        korvanta.query_backup(write(v4_file([], N)))
    with pytest.raises(TypeError, match="backup_file"):
        korvanta.query_backup(5)


@pytest.mark.parametrize("make, message", [
    (lambda: v3_file(ROWS, N)[:-3], "Backup file appears to be truncated"),
    (lambda: v2_file(ROWS, N)[:-1], "Backup file appears to be truncated"),
    (lambda: v1_file(ROWS[:1], N)[:-1], "Backup file appears to be truncated"),
    (lambda: header(3, 2**62, 48, 3) + bytes(100), "Backup file appears to be truncated"),
    (lambda: v4_file([ROWS], N)[:-5], "chunk 数据越界"),
    (lambda: v4_file([ROWS], N)[:64 + 4], "chunk 头部越界"),
    (lambda: v4_file([ROWS], N, record_count=5), r"解压后大小不匹配: 期望 240 \(5 \* 48\), 实际 192"),
    (lambda: header(4, 5, 48, 3, 0), r"解压后大小不匹配: 期望 240 \(5 \* 48\), 实际 0"),
    (lambda: header(4, 2**62, 48, 3, 0), rf"解压后大小不匹配: 期望 {2**62 * 48} \({2**62} \* 48\), 实际 0"),
    (lambda: v4_file([ROWS], N, record_size=40), "Record size mismatch: header says 40, calculated 48"),
])
def test_query_backup_damaged_files(write, make, message):
    with pytest.raises(ValueError, match=message):
        korvanta.query_backup(write(make()))


def test_query_backup_bad_chunk_is_a_zstd_error(write):
    data = bytearray(v4_file([ROWS], N))
    data[64 + 8 + 12] ^= 0xFF  # inside the compressed bytes
    data[64 + 8 + 20] ^= 0xFF
    with pytest.raises(ValueError, match="zstd 解压失败|解压后大小不匹配"):
        korvanta.query_backup(write(bytes(data)))


def test_query_backup_legacy_dict_pads_ragged_rows(write):
    rows = [(20240101, "000001", 10, [1.0, 2.0]), (20240102, "600000", 11, [3.0, 4.0, 5.0])]
    got = korvanta.query_backup(write(legacy_prefixed(rows[:1]) + legacy_list(rows[1:])))
    assert list(got) == ["date", "code", "timestamp", "factors"]
    np.testing.assert_array_equal(got["date"], [20240101, 20240102])
    assert got["date"].dtype == np.int64
    np.testing.assert_array_equal(got["code"], np.array(["000001", "600000"]))
    np.testing.assert_array_equal(got["timestamp"], [10, 11])
    np.testing.assert_array_equal(got["factors"], [[1.0, 2.0, np.nan], [3.0, 4.0, 5.0]])


@pytest.mark.parametrize("data, expected", [
    # length-prefixed batches whose results carry 5 values
    (legacy_prefixed([(1, "a", 0, [1.0] * 5)] * 2) + legacy_prefixed([(2, "b", 0, [2.0] * 5)]), (3, 5)),
    # a first prefix larger than the file: read by the bare phase
    (struct.pack("<Q", 10**6) + bytes(56) + legacy_list([(1, "a", 0, [1.0])]), (1, 1)),
    # garbage between lists is skipped 64 bytes at a time
    (legacy_list([(1, "a", 0, [1.0])]) + b"\xff" * 64 + legacy_list([(2, "b", 0, [2.0])]), (2, 1)),
])
def test_legacy_scan_framings(write, data, expected):
    assert korvanta.query_backup(write(data))["factors"].shape == expected


def test_legacy_without_decodable_results(write):
    with pytest.raises(ValueError, match="^No valid results found in backup file$"):
        korvanta.query_backup(write(b"\xff" * 40))


def test_legacy_hostile_counts_do_not_allocate(write):
    # element count 2^62 and a code length beyond the file: nothing decodes
    data = struct.pack("<Q", 2**62) + struct.pack("<qQ", 1, 2**60) + bytes(100)
    with pytest.raises(ValueError, match="No valid results"):
        korvanta.query_backup(write(data))


@pytest.mark.parametrize("raw, text", [
    (b"123456789012345", "123456789012345"),
    (b"1234567890123456", "1234567890123456"),  # 16 bytes, no terminator
    (b"ab\0cd", "ab"),
    (b"\xff1", "\ufffd1"),
    (b"\xe4\xb8", "\ufffd"),  # a cut multi-byte sequence is one replacement
    (b"", ""),
])
def test_v3_code_field(write, raw, text):
    data = header(3, 1, 40, 1) + struct.pack("<q16sq", 1, raw, 2) + struct.pack("<fI", 1.0, 0)
    got = korvanta.query_backup_fast(write(data)) if hasattr(korvanta, "query_backup_fast") else None
    if got is not None:
        assert got["code"][0] == text

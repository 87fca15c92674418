"""Readers of backup files, checked against files built here by an
independent writer (struct and zstandard)."""

import json
import os
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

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


def test_version1_table_wider_than_memory_is_refused_before_allocating(write):
    # Sixteen records of 2116 bytes whose header claims 2^32 - 1 factors: the
    # NaN-padded table would need 512 GiB.
    rows = [(20240102, "000001", 5, [1.0])] * 16
    path = write(header(1, 16, 2116, 2**32 - 1) + b"".join(v1_record(*r) for r in rows))
    with pytest.raises(MemoryError, match="backup too large for memory"):
        korvanta.query_backup(path)


@pytest.mark.parametrize("code, number", [
    ("000001", 1.0), ("000001.SZ", np.nan), ("nan", np.nan), ("1e3", 1000.0), ("", np.nan), ("-2.5", -2.5),
    ("+7", 7.0), ("INF", np.inf), ("-Infinity", -np.inf), (" 1", np.nan), ("1.", 1.0), (".5", 0.5),
    ("0x10", np.nan), ("1e999", np.inf),
])
def test_query_backup_parses_the_code_as_a_number(write, code, number):
    got = korvanta.query_backup(write(v4_file([[(1, code, 2, [0.0])]], 1)))
    np.testing.assert_array_equal(got[0, 1], number)


def test_query_backup_missing_and_wrong_type(tmp_path):
    assert korvanta.query_backup(str(tmp_path / "nope.bin")) is None
    with pytest.raises(TypeError, match="backup_file"):
        korvanta.query_backup(5)


@pytest.mark.parametrize("data, text", [
    (b"", "Backup file is empty"),
    (v4_file([ROWS], N)[:40], "No valid results found in backup file"),  # cut below its header
    (v4_file([], N), "No records found in backup file"),
], ids=["empty", "cut below the header", "no records"])
@pytest.mark.parametrize("query", [korvanta.query_backup, korvanta.query_backup_fast], ids=["query_backup", "fast"])
def test_query_backup_files_without_records_are_refused_naming_the_file(write, query, data, text):
    path = write(data)
    try:
        got = query(path)
    except ValueError as e:
        assert str(e) == f"{text}, file={path}"
    else:  # the fast query gives an empty dict for a header counting no records
        assert (query, text, got) == (korvanta.query_backup_fast, "No records found in backup file", {})


@pytest.mark.parametrize("make, message", [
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
    path = write(b"\xff" * 40)
    with pytest.raises(ValueError, match=f"^No valid results found in backup file, file={re.escape(path)}$"):
        korvanta.query_backup(path)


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
    (b"\xe4\xb8\xad", "\u4e2d"),
    (b"", ""),
])
def test_v3_code_field(write, raw, text):
    data = header(3, 1, 40, 1) + struct.pack("<q16sq", 1, raw, 2) + struct.pack("<fI", 1.0, 0)
    path = write(data)
    assert korvanta.query_backup_fast(path)["code"][0] == text
    assert korvanta.query_backup_single_column(path, 0)["code"][0] == text
    assert korvanta.query_backup_columns_range_with_filter(path, 0, 0, codes=[text])["code"][0] == text


# ---- the query family over one multi-chunk file ------------------------------------------------


def many_rows(count, n, seed=7):
    rng = np.random.default_rng(seed)
    codes = [f"{c:06d}" for c in rng.integers(0, 999999, size=count // 3 + 1)]
    vals = rng.standard_normal((count, n)).astype(np.float32)
    vals[rng.random((count, n)) < 0.05] = np.nan
    return [(20240101 + int(i % 11), codes[i % len(codes)], 1700000000000 + i, vals[i].tolist()) for i in range(count)]


def compressible_rows(count, n):
    """Rows of few distinct values: their chunks compress far beyond what a
    query trusts a file's counts for, so its result grows as it decodes."""
    codes = ("000001", "600000", "300750")
    return [(20240102 + i % 3, codes[i % 3], 1700000000000 + i // 50, [float(i % 7), 0.0, float(i % 5), float(i % 3)]
             + [0.0] * (n - 4)) for i in range(count)]


@pytest.fixture(scope="module", params=["varied", "compressible"])
def big(tmp_path_factory, request):
    n, rows = (5, many_rows(25001, 5)) if request.param == "varied" else (400, compressible_rows(25001, 400))
    batches = [rows[:1], rows[1:9000], rows[9000:9000], rows[9000:]]
    p = tmp_path_factory.mktemp("big") / "v4.bin"
    p.write_bytes(v4_file(batches, n))
    raw = len(rows) * (36 + 4 * n)
    assert (raw / p.stat().st_size > 256) == (request.param == "compressible")
    return str(p), rows, n


def test_every_query_reads_the_same_records(big):
    path, rows, n = big
    dates = np.array([r[0] for r in rows])
    codes = np.array([r[1] for r in rows])
    facs = f32([r[3] for r in rows])

    fast = korvanta.query_backup_fast(path)
    assert list(fast) == ["date", "code", "timestamp", "factors"]
    np.testing.assert_array_equal(fast["date"], dates)
    np.testing.assert_array_equal(fast["code"], codes)
    np.testing.assert_array_equal(fast["timestamp"], [r[2] for r in rows])
    np.testing.assert_array_equal(fast["factors"], facs)
    assert fast["factors"].flags.c_contiguous and fast["date"].dtype == np.int64

    whole = korvanta.query_backup(path)
    np.testing.assert_array_equal(whole[:, 3:], facs)
    np.testing.assert_array_equal(whole[:, 0], dates)

    for mode in (False, True):
        col = korvanta.query_backup_single_column(path, 2, use_single_thread=mode)
        np.testing.assert_array_equal(col["date"], dates)
        np.testing.assert_array_equal(col["code"], codes)
        np.testing.assert_array_equal(col["factor"], facs[:, 2])
    np.testing.assert_array_equal(korvanta.query_backup_single_column_with_filter(path, 4)["factor"], facs[:, 4])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only(path, 1), facs[:, 1])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_with_filter(path, 1), facs[:, 1])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_ultra_fast(path, 3), facs[:, 3])
    rng = korvanta.query_backup_columns_range_with_filter(path, 1, 3)
    np.testing.assert_array_equal(rng["factors"], facs[:, 1:4])
    np.testing.assert_array_equal(rng["code"], codes)


@pytest.mark.parametrize("dates, codes", [
    ([20240103, 20240105], None),
    (None, ["000001", "nope"]),
    ([20240102, 20240104], None),
    ([], None),
    (None, []),
    ([20240101, 20240102, 20240103], "codes-of-first-rows"),
])
def test_filters_give_the_passing_subsequence(big, dates, codes):
    path, rows, n = big
    if codes == "codes-of-first-rows":
        codes = [rows[0][1], rows[5][1]]
    keep = np.array([(dates is None or r[0] in dates) and (codes is None or r[1] in codes) for r in rows])
    facs = f32([r[3] for r in rows])[keep]
    fast = korvanta.query_backup_fast(path, dates=dates, codes=codes)
    col = korvanta.query_backup_single_column_with_filter(path, 0, dates=dates, codes=codes)
    only = korvanta.query_backup_factor_only_with_filter(path, 0, dates, codes)
    rng = korvanta.query_backup_columns_range_with_filter(path, 0, 1, dates=dates, codes=codes)
    if keep.any():
        np.testing.assert_array_equal(fast["factors"], facs)
        np.testing.assert_array_equal(fast["date"], np.array([r[0] for r in rows])[keep])
        np.testing.assert_array_equal(col["factor"], facs[:, 0])
        np.testing.assert_array_equal(rng["factors"], facs[:, :2])
    else:
        # numpy.array([]) of every column: float64 of shape (0,)
        for d in (fast, col, rng):
            for v in d.values():
                assert v.dtype == np.float64 and v.shape == (0,)
    np.testing.assert_array_equal(only, facs[:, 0])
    assert only.dtype == np.float64


def test_fast_results_do_not_depend_on_num_threads(big):
    path, rows, n = big
    ref = korvanta.query_backup_fast(path, num_threads=1, dates=[20240101, 20240107])
    for threads in (None, 0, 8, 16):
        got = korvanta.query_backup_fast(path, num_threads=threads, dates=[20240101, 20240107])
        for key in ref:
            np.testing.assert_array_equal(got[key], ref[key])


SCRIPT = """
import sys, pickle, korvanta
path = sys.argv[1]
out = [
    korvanta.query_backup(path),
    korvanta.query_backup_fast(path, codes=[{c!r}]),
    korvanta.query_backup_single_column(path, 1),
    korvanta.query_backup_single_column_with_filter(path, 2, dates=[20240103]),
    korvanta.query_backup_factor_only_with_filter(path, 0, codes=[{c!r}]),
    korvanta.query_backup_factor_only_ultra_fast(path, 4),
    korvanta.query_backup_columns_range_with_filter(path, 0, 4, dates=[20240101, 20240109]),
]
sys.stdout.buffer.write(pickle.dumps(out))
"""


@pytest.mark.slow
def test_results_are_identical_for_one_and_eight_threads(big):
    import os
    import pickle
    import subprocess
    import sys

    path, rows, n = big
    script = SCRIPT.format(c=rows[3][1])
    outs = []
    for threads in ("1", "8"):
        env = dict(os.environ, KORVANTA_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True, check=True)
        outs.append(pickle.loads(done.stdout))
    for a, b in zip(*outs):
        if isinstance(a, dict):
            assert list(a) == list(b)
            for k in a:
                np.testing.assert_array_equal(a[k], b[k])
        else:
            np.testing.assert_array_equal(a, b)


# ---- versions 1 and 2 in the column queries ---------------------------------------------


def test_version2_precision_per_query(write):
    rows = [(20240101, "000001", 1, [0.1, 1 / 3]), (20240102, "000002", 2, [2.0**-30 + 1.0, -7.1])]
    path = write(v2_file(rows, 2))
    stored = np.array([r[3] for r in rows])
    narrowed = f32([r[3] for r in rows])
    np.testing.assert_array_equal(korvanta.query_backup_single_column(path, 1)["factor"], stored[:, 1])
    np.testing.assert_array_equal(korvanta.query_backup_single_column(path, 1, True)["factor"], stored[:, 1])
    np.testing.assert_array_equal(korvanta.query_backup_single_column_with_filter(path, 1)["factor"], narrowed[:, 1])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only(path, 0), narrowed[:, 0])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_ultra_fast(path, 0), stored[:, 0])
    np.testing.assert_array_equal(korvanta.query_backup_fast(path)["factors"], narrowed)
    np.testing.assert_array_equal(korvanta.query_backup_columns_range_with_filter(path, 0, 1)["factors"], narrowed)
    np.testing.assert_array_equal(korvanta.query_backup_fast(path)["code"], ["000001", "000002"])


def test_version1_is_read_with_the_version2_layout_when_sizes_agree(write):
    rows = [(20240101, "000001", 1, [float(k) for k in range(256)])]
    path = write(v1_file(rows, 256))
    np.testing.assert_array_equal(korvanta.query_backup_fast(path)["factors"][0], np.arange(256.0))
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_ultra_fast(path, 255), [255.0])


# ---- failures ----------------------------------------------------------------------------


FAST = lambda p: korvanta.query_backup_fast(p)
COLUMN = lambda p: korvanta.query_backup_single_column(p, 0)
COLUMN_SEQ = lambda p: korvanta.query_backup_single_column(p, 0, use_single_thread=True)
COLUMN_FILTER = lambda p: korvanta.query_backup_single_column_with_filter(p, 0)
ONLY = lambda p: korvanta.query_backup_factor_only(p, 0)
ONLY_FILTER = lambda p: korvanta.query_backup_factor_only_with_filter(p, 0)
ULTRA = lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 0)
RANGE = lambda p: korvanta.query_backup_columns_range_with_filter(p, 0, 0)
CHINESE = [COLUMN, COLUMN_SEQ, COLUMN_FILTER, ONLY, ONLY_FILTER, ULTRA, RANGE]
ALL = [FAST] + CHINESE


@pytest.mark.parametrize("query", ALL)
def test_missing_file(tmp_path, query):
    message = "Backup file not found" if query is FAST else "备份文件不存在"
    missing = tmp_path / "missing.bin"
    with pytest.raises(FileNotFoundError, match=f"^{message}: No such file or directory, file={re.escape(str(missing))}$"):
        query(str(missing))


@pytest.mark.parametrize("query", ALL)
@pytest.mark.parametrize("make, english, chinese", [
    (lambda: v1_file(ROWS[:1], N, record_size=2116), "Record size mismatch: header says 2116, calculated 92",
     "记录大小不匹配: 文件头显示 2116, 计算得到 92. 文件可能损坏."),
    (lambda: v4_file([ROWS], N, record_size=52), "Record size mismatch: header says 52, calculated 48",
     "记录大小不匹配: 文件头显示 52, 计算得到 48"),
], ids=["v1-size", "v4-size"])
def test_damaged_files(write, query, make, english, chinese):
    path = write(make())
    with pytest.raises(ValueError, match=english if query is FAST else chinese) as e:
        query(path)
    assert str(e.value).endswith(f", file={path}")


COLUMN_READERS = {
    "single_column": lambda p, c: korvanta.query_backup_single_column(p, c)["factor"],
    "single_column_sequential": lambda p, c: korvanta.query_backup_single_column(p, c, True)["factor"],
    "single_column_with_filter": lambda p, c: korvanta.query_backup_single_column_with_filter(p, c)["factor"],
    "factor_only": korvanta.query_backup_factor_only,
    "factor_only_with_filter": korvanta.query_backup_factor_only_with_filter,
    "factor_only_ultra_fast": korvanta.query_backup_factor_only_ultra_fast,
}


@pytest.mark.parametrize("read", COLUMN_READERS.values(), ids=COLUMN_READERS.keys())
def test_column_bounds(write, read):
    path = write(v4_file([ROWS], N))
    np.testing.assert_array_equal(read(path, 2), f32([r[3][2] for r in ROWS]))
    with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
        read(path, 3)
    with pytest.raises(OverflowError):
        read(path, -1)
    # a header with no records reports no column
    got = read(write(v4_file([], N), "empty.bin"), 99)
    assert got.dtype == np.float64 and got.shape == (0,)


def test_zero_records_and_zero_factors(write):
    assert korvanta.query_backup_fast(write(header(4, 0, 999, 3))) == {}
    got = korvanta.query_backup_fast(write(v4_file([[(1, "a", 2, [])]], 0)))
    assert got["factors"].shape == (0,) and got["date"].tolist() == [1]
    r = korvanta.query_backup_columns_range_with_filter(write(header(4, 0, 48, 3)), 5, 9)
    assert all(v.shape == (0,) and v.dtype == np.float64 for v in r.values())


@pytest.mark.parametrize("query", [korvanta.query_backup, korvanta.query_backup_fast,
                                   lambda p: korvanta.query_backup_columns_range_with_filter(p, 0, 0)])
def test_nul_in_the_path_is_refused(write, query):
    path = write(v4_file([ROWS], N))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        query(path + "\0x")


def test_argument_errors(write):
    path = write(v4_file([ROWS], N))
    with pytest.raises(TypeError, match="use_single_thread"):
        korvanta.query_backup_single_column(path, 0, 1)
    with pytest.raises(TypeError):
        korvanta.query_backup_fast(path, dates="20240102")
    with pytest.raises(OverflowError):
        korvanta.query_backup_fast(path, num_threads=-1)
    # A pool's size is the most threads it has: never more than the CPUs.
    wide, one = korvanta.query_backup_fast(path, num_threads=10**6), korvanta.query_backup_fast(path, num_threads=1)
    assert wide.keys() == one.keys() and all(wide[k].tobytes() == one[k].tobytes() for k in one)
    with pytest.raises(ValueError, match="^column_start must be <= column_end$"):
        korvanta.query_backup_columns_range_with_filter("/no/such/file", 3, 2)


def test_columns_range_bounds(write):
    path = write(v4_file([ROWS], N))
    got = korvanta.query_backup_columns_range_with_filter(path, 2, 2)
    assert got["factors"].shape == (4, 1)
    with pytest.raises(ValueError, match="^结束列索引 3 超出范围，因子列数为 3$"):
        korvanta.query_backup_columns_range_with_filter(path, 0, 3)
    with pytest.raises(ValueError, match="^起始列索引 4 超出范围，因子列数为 3$"):
        korvanta.query_backup_columns_range_with_filter(path, 4, 5)


# ---- legacy backups in the column queries -----------------------------------------------


LEGACY_ROWS = [(20240101, "000001", 1, [1.0, 2.0, 3.0]), (20240102, "600000", 2, [4.0]), (20240103, "1", 3, [])]


def test_legacy_column_queries(write):
    path = write(legacy_prefixed(LEGACY_ROWS))
    col = korvanta.query_backup_single_column(path, 1)
    np.testing.assert_array_equal(col["factor"], [2.0, np.nan, np.nan])
    np.testing.assert_array_equal(col["code"], ["000001", "600000", "1"])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_ultra_fast(path, 2), [3.0, np.nan, np.nan])
    np.testing.assert_array_equal(korvanta.query_backup_factor_only_with_filter(path, 0, dates=[20240102]), [4.0])
    with pytest.raises(ValueError, match="^列索引 0 超出范围，因子列数为 0$"):
        korvanta.query_backup_factor_only_with_filter(path, 0, codes=["1"])
    with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
        korvanta.query_backup_single_column_with_filter(path, 3)
    # rows shorter than the range are padded with NaN to one width
    rng = korvanta.query_backup_columns_range_with_filter(path, 0, 5)
    np.testing.assert_array_equal(rng["factors"], [[1.0, 2.0, 3.0], [4.0, np.nan, np.nan]])
    np.testing.assert_array_equal(rng["date"], [20240101, 20240102])
    assert korvanta.query_backup_columns_range_with_filter(path, 1, 1)["factors"].shape == (1, 1)


@pytest.mark.parametrize("data, message", [
    (b"", "备份文件为空"),
    (b"\x01" * 30, "备份文件中没有找到有效结果"),
], ids=["empty", "undecodable"])
@pytest.mark.parametrize("query", [COLUMN, COLUMN_FILTER, ONLY, ULTRA])
def test_legacy_errors(write, data, message, query):
    path = write(data)
    with pytest.raises(ValueError, match=f"^{message}, file={re.escape(path)}$"):
        query(path)


@pytest.mark.parametrize("data", [b"", b"\x01" * 30])
def test_legacy_range_without_results_is_empty(write, data):
    got = korvanta.query_backup_columns_range_with_filter(write(data), 0, 1)
    assert all(v.shape == (0,) for v in got.values())


def test_legacy_empty_filters(write):
    path = write(legacy_prefixed(LEGACY_ROWS))
    for query in (lambda: korvanta.query_backup_fast(path, dates=[]),
                  lambda: korvanta.query_backup_single_column_with_filter(path, 0, codes=[]),
                  lambda: korvanta.query_backup_factor_only_with_filter(path, 0, dates=[])):
        with pytest.raises(ValueError, match="No valid results found in backup file|备份文件中没有找到有效结果"):
            query()
    fast = korvanta.query_backup_fast(path, codes=["600000"])
    np.testing.assert_array_equal(fast["factors"], [[4.0]])


def test_docstrings_and_signatures():
    import inspect

    assert korvanta.query_backup.__doc__ in ("", None)
    assert str(inspect.signature(korvanta.query_backup)) == "(backup_file)"
    assert korvanta.query_backup_fast.__doc__ == "高速并行备份查询函数，专门优化大文件读取"
    assert korvanta.query_backup_factor_only_ultra_fast.__doc__.splitlines()[0] == "超高速查询备份文件中的指定列因子值"
    assert "(backup_file, column_index, use_single_thread=" in str(inspect.signature(korvanta.query_backup_single_column))


# ---- damaged and hostile files never crash -------------------------------------------------


def every_query(path):
    yield lambda: korvanta.query_backup(path)
    yield lambda: korvanta.query_backup_fast(path, dates=[20240102])
    yield lambda: korvanta.query_backup_single_column(path, 1)
    yield lambda: korvanta.query_backup_single_column(path, 1, True)
    yield lambda: korvanta.query_backup_single_column_with_filter(path, 1, codes=["000001"])
    yield lambda: korvanta.query_backup_factor_only(path, 2)
    yield lambda: korvanta.query_backup_factor_only_with_filter(path, 2, dates=[20240103])
    yield lambda: korvanta.query_backup_factor_only_ultra_fast(path, 2)
    yield lambda: korvanta.query_backup_columns_range_with_filter(path, 0, 2)


def mutations():
    v4 = v4_file([ROWS[:2], ROWS[2:]], N)
    v3 = v3_file(ROWS, N)
    legacy = legacy_prefixed(ROWS) + legacy_list(ROWS)
    for name, data in (("v4", v4), ("v3", v3), ("legacy", legacy)):
        for cut in sorted({1, 8, 20, 63, 64, 70, 72, len(data) // 2, len(data) - 1}):
            yield f"{name}-cut{cut}", data[:cut]
        for pos in (12, 16, 20, 24, 28, 64, 66, 70, 80, len(data) - 8):
            flipped = bytearray(data)
            flipped[pos] ^= 0xA5
            yield f"{name}-flip{pos}", bytes(flipped)
    # counts that would ask for absurd allocations
    yield "huge-v3-count", header(3, 2**64 - 1, 48, 3) + bytes(200)
    yield "huge-factor-count", header(3, 1, 36 + 4 * (2**32 - 1) & 0xFFFFFFFF, 2**32 - 1) + bytes(200)
    yield "huge-chunk", header(4, 1, 48, 3, 1) + struct.pack("<II", 2**32 - 1, 1) + bytes(50)
    yield "many-chunks", header(4, 1, 48, 3, 2**32 - 1) + struct.pack("<II", 0, 0) * 3


MUTATIONS = list(mutations())


@pytest.mark.parametrize("data", [m[1] for m in MUTATIONS], ids=[m[0] for m in MUTATIONS])
def test_damaged_files_raise_clear_errors(write, data):
    path = write(data)
    for query in every_query(path):
        try:
            query()
        except (ValueError, OSError):
            pass


# ---- paths that are not files ----------------------------------------------------------

NOT_A_FILE_READERS = {
    "query_backup": lambda p: korvanta.query_backup(p),
    "query_backup_fast": lambda p: korvanta.query_backup_fast(p),
    "single_column": lambda p: korvanta.query_backup_single_column(p, 0),
    "factor_only": lambda p: korvanta.query_backup_factor_only(p, 0),
    "columns_range": lambda p: korvanta.query_backup_columns_range_with_filter(p, 0, 0),
    "build_cache": lambda p: korvanta.build_backup_column_block_cache_single_thread(p),
    "codebook_cached": lambda p: korvanta.query_backup_codebook_cached(p),
    "column_cached": lambda p: korvanta.query_backup_single_column_compact_cached(p, 0),
}


@pytest.mark.parametrize("reader", sorted(NOT_A_FILE_READERS))
def test_a_path_that_is_not_a_regular_file_is_refused(not_a_file, reader):
    # A pipe no one writes to would hold an open for good; a device reads without end.
    with pytest.raises(OSError, match=not_a_file.refusal):
        NOT_A_FILE_READERS[reader](str(not_a_file))
    not_a_file.check_untouched()  # no cache folder made beside it


@pytest.mark.parametrize("reader", ["query_backup", "single_column", "codebook_cached"])
def test_a_link_to_a_backup_is_followed(write, tmp_path, reader):
    rows = [(20240102, "000001", 1, [1.0, 2.0]), (20240103, "600000", 2, [3.0, 4.0])]
    path = write(v3_file(rows, 2))
    link = tmp_path / "link.bin"
    os.symlink(path, link)
    direct = NOT_A_FILE_READERS[reader](path)
    through = NOT_A_FILE_READERS[reader](str(link))
    if isinstance(direct, dict):
        assert direct.keys() == through.keys()
        for key in direct:
            np.testing.assert_array_equal(direct[key], through[key])
    else:
        np.testing.assert_array_equal(direct, through)



# ---- torn tails and damage ------------------------------------------------------------------

import backup_files as bf  # noqa: E402

EVERY_READER = {
    "query_backup": lambda p: korvanta.query_backup(p),
    "query_backup_fast": lambda p: korvanta.query_backup_fast(p),
    "query_backup_fast_filtered": lambda p: korvanta.query_backup_fast(p, dates=TORN_DATES),
    "single_column": lambda p: korvanta.query_backup_single_column(p, 1),
    "single_column_sequential": lambda p: korvanta.query_backup_single_column(p, 1, True),
    "single_column_with_filter": lambda p: korvanta.query_backup_single_column_with_filter(p, 1),
    "factor_only": lambda p: korvanta.query_backup_factor_only(p, 2),
    "factor_only_with_filter": lambda p: korvanta.query_backup_factor_only_with_filter(p, 2, dates=TORN_DATES),
    "factor_only_ultra_fast": lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 0),
    "columns_range": lambda p: korvanta.query_backup_columns_range_with_filter(p, 0, 2),
}
TORN_DATES = [20240102, 20240104]


def torn_batches():
    """Five chunks of four records, each record its own key."""
    rng = np.random.default_rng(44)
    return [[(20240102 + (c + r) % 3, f"{c * 4 + r:06d}", 1_700_000_000_000 + c * 4 + r, rng.standard_normal(N).tolist())
             for r in range(4)] for c in range(5)]


def v4_bytes(batches, tmp_path, name="whole.bin"):
    path = tmp_path / name
    bf.write_v4(path, batches, N)
    return path.read_bytes()


def v4_heads(batches):
    heads, at = [], 64
    for b in batches:
        heads.append(at)
        at += len(bf.v4_chunk(b, N))
    return heads + [at]


def first_rows(result, k):
    """The first k rows of a reader's result (every result keeps file order)."""
    if isinstance(result, dict):
        return {key: v[:k] for key, v in result.items()}
    return result[:k]


def assert_same_rows(got, want, name):
    if isinstance(want, dict):
        assert list(got) == list(want), name
        for key in want:
            assert len(got[key]) == len(want[key]), (name, key)
            if len(want[key]):
                np.testing.assert_array_equal(got[key], want[key], err_msg=f"{name}: {key}")
    else:
        assert len(got) == len(want), name
        if len(want):
            np.testing.assert_array_equal(got, want, err_msg=name)


def records_in(result_of_fast):
    return len(result_of_fast["date"])


FILTERED = ("query_backup_fast_filtered", "factor_only_with_filter")


def counted(data, chunks):
    """`data` with a header counting its first `chunks` chunks of four records."""
    out = bytearray(data)
    struct.pack_into("<Q", out, 12, 4 * chunks)
    struct.pack_into("<I", out, 28, chunks)
    return bytes(out)


@pytest.mark.parametrize("tear", ["uncounted half chunk", "counted last chunk cut"])
@pytest.mark.parametrize("chunk", [1, 2, 4])
@pytest.mark.parametrize("cut", ["at its head", "inside its head", "inside its data", "one byte short"])
def test_a_v4_backup_with_a_torn_tail_holds_the_chunks_before_it(tmp_path, write, tear, chunk, cut):
    batches = torn_batches()
    whole = v4_bytes(batches, tmp_path)
    heads = v4_heads(batches)
    at = heads[chunk] + {"at its head": 0, "inside its head": 5, "inside its data": 30,
                         "one byte short": heads[chunk + 1] - heads[chunk] - 1}[cut]
    header_counts = chunk + (tear == "counted last chunk cut")
    full, torn = write(whole, "full.bin"), write(counted(whole[:at], header_counts), "torn.bin")
    for name, read in EVERY_READER.items():
        want = read(full)
        kept = 4 * chunk if name not in FILTERED else \
            sum(1 for b in batches[:chunk] for r in b if r[0] in TORN_DATES)
        assert_same_rows(read(torn), first_rows(want, kept), name)
    assert records_in(korvanta.query_backup_fast(torn)) == 4 * chunk
    assert sorted(korvanta.query_backup_codebook_cached(torn).values()) == \
        sorted({r[1] for b in batches[:chunk] for r in b})


def outcome(read, path):
    """What a reader gives for a file: its exception (type and text, without
    the file's name), or the result's kind, keys, dtypes and shapes."""
    try:
        got = read(path)
    except Exception as e:  # noqa: BLE001 - the exception is the outcome compared
        return type(e), str(e).replace(path, "<file>")
    if isinstance(got, dict):
        return dict, [(k, np.asarray(v).dtype, np.asarray(v).shape, np.asarray(v).tolist()) for k, v in got.items()]
    return type(got), getattr(got, "dtype", None), getattr(got, "shape", None), np.asarray(got).tolist()


# Readers past their header's factor count too: the header alone answers before any column check.
EMPTY_FILE_READERS = {
    **EVERY_READER,
    "single_column_beyond": lambda p: korvanta.query_backup_single_column(p, 7),
    "single_column_with_filter_beyond": lambda p: korvanta.query_backup_single_column_with_filter(p, 7),
    "factor_only_beyond": lambda p: korvanta.query_backup_factor_only(p, 7),
    "factor_only_ultra_fast_beyond": lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 7),
    "columns_range_beyond": lambda p: korvanta.query_backup_columns_range_with_filter(p, 0, 7),
    "codebook_cached": lambda p: korvanta.query_backup_codebook_cached(p),
    "compact_cached": lambda p: korvanta.query_backup_single_column_compact_cached(p, 1),
}


@pytest.mark.parametrize("name", EMPTY_FILE_READERS)
@pytest.mark.parametrize("cut", ["at its head", "inside its head", "inside its data", "one byte short"])
@pytest.mark.parametrize("record_size", ["right", "wrong"])
def test_a_v4_backup_whose_only_chunk_is_cut_reads_as_its_header_alone(tmp_path, write, name, cut, record_size):
    chunk = bf.v4_chunk(torn_batches()[0], N)
    at = {"at its head": 0, "inside its head": 5, "inside its data": 30, "one byte short": len(chunk) - 1}[cut]
    size = 36 + 4 * N + (record_size == "wrong")
    header_only = write(bf.header(4, 0, size, N, 0), "header_only.bin")
    torn = write(bf.header(4, 4, size, N, 1) + chunk[:at], "torn.bin")
    read = EMPTY_FILE_READERS[name]
    assert outcome(read, torn) == outcome(read, header_only)


# The flat versions are never appended to, so nothing tears them: a file
# shorter than its header's records is refused by every reader.
TRUNCATED = {name: "Backup file appears to be truncated" if name.startswith("query_backup") else "备份文件似乎被截断了"
             for name in EVERY_READER}


def cut_by(count):
    return lambda data: data[:-count]


def counting_more(extra):
    def damage(data):
        out = bytearray(data)
        struct.pack_into("<Q", out, 12, struct.unpack_from("<Q", out, 12)[0] + extra)
        return bytes(out)
    return damage


@pytest.mark.parametrize("version, damage", [
    (3, cut_by(1)), (3, cut_by(47)), (2, cut_by(1)), (2, cut_by(100)), (3, counting_more(5)), (2, counting_more(5)),
], ids=["v3 cut 1", "v3 cut 47", "v2 cut 1", "v2 cut 100", "v3 counts 5 more", "v2 counts 5 more"])
def test_a_flat_backup_held_short_is_refused_by_every_reader(tmp_path, write, version, damage):
    records = [r[:3] + ([0.0] * N,) for b in torn_batches() for r in b]
    path = tmp_path / "whole.bin"
    (bf.write_v3 if version == 3 else bf.write_v2)(path, records, N)
    short = write(damage(path.read_bytes()), "short.bin")
    before = Path(short).read_bytes()
    for name, read in EVERY_READER.items():
        with pytest.raises(ValueError, match=f"^{TRUNCATED[name]}, file={re.escape(short)}$"):
            read(short)
    assert Path(short).read_bytes() == before
    # Extra bytes after the counted records are never read.
    longer = write(path.read_bytes() + bytes(7), "longer.bin")
    for name, read in EVERY_READER.items():
        assert_same_rows(read(longer), read(str(path)), name)


@pytest.mark.parametrize("version", [1, 2, 3, 5, 0x104])
def test_a_v4_backup_whose_version_field_is_damaged_is_refused(tmp_path, write, version):
    data = bytearray(v4_bytes([[r[:3] + ([0.0] * N,) for r in b] for b in torn_batches()], tmp_path))
    struct.pack_into("<I", data, 8, version)
    path = write(bytes(data))
    for name, read in EVERY_READER.items():
        # Read as the flat version it claims: short of its records, or of another record size.
        with pytest.raises(ValueError, match=f"^({TRUNCATED[name]}|Record size mismatch|记录大小不匹配).*"
                                             f", file={re.escape(path)}$"):
            read(path)
    # Version 1 (and any unknown number) is read at its fixed 2116 bytes: short of its records.
    text = "Record size mismatch: header says 48, calculated 92" if version == 2 else \
        "Backup file appears to be truncated"
    with pytest.raises(ValueError, match=f"^{text}.*, file={re.escape(path)}$"):
        korvanta.query_backup(path)


# Every reader of flat records, with the text of its record-size refusal.
SIZE_MISMATCH = {"english": "Record size mismatch: header says {}, calculated {}. File may be corrupt.",
                 "chinese": "记录大小不匹配: 文件头显示 {}, 计算得到 {}. 文件可能损坏.",
                 "cache": "记录大小不匹配: 头部为 {}, 计算为 {}",
                 "converter": "v{} 记录大小不匹配: 文件头 {}, 计算 {}"}
FLAT_READERS = dict(
    {name: (read, "english" if name.startswith("query_backup") else "chinese")
     for name, read in EVERY_READER.items()},
    build_cache=(lambda p: korvanta.build_backup_column_block_cache_single_thread(p), "cache"),
    column_cached=(lambda p: korvanta.query_backup_single_column_compact_cached(p, 1), "cache"),
    convert=(lambda p: korvanta.convert_backup_v2_to_v3_inplace(p) if bf.header_version(p) == 2
             else korvanta.convert_backup_v3_to_v4(p, p + ".v4"), "converter"),
)


@pytest.mark.parametrize("version", [2, 3])
@pytest.mark.parametrize("change", sorted(bf.FLAT_HEADER_CHANGES))
def test_a_flat_header_whose_record_size_disagrees_with_its_factor_count_is_refused_by_every_reader(
        tmp_path, write, version, change):
    # Read at either size, the records would be cut apart: dates and codes of other fields' bytes.
    records = [r[:3] + ([float(k) for k in range(4)],) for b in torn_batches() for r in b]
    whole = tmp_path / "whole.bin"
    (bf.write_v3 if version == 3 else bf.write_v2)(whole, records, 4)
    data, stated, calculated = bf.with_flat_header_changed(whole.read_bytes(), change)
    path = write(data)
    for name, (read, texts) in FLAT_READERS.items():
        sizes = (version, stated, calculated) if texts == "converter" else (stated, calculated)
        with pytest.raises(ValueError) as e:
            read(path)
        assert str(e.value) == SIZE_MISMATCH[texts].format(*sizes) + f", file={path}", name
    assert Path(path).read_bytes() == data
    # The refused cache build left nothing, not even the cache folder it made.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["backup.bin", "whole.bin"]


# Damage of one chunk of torn_batches(), every chunk a zstd frame.
def zero_size(data, heads, chunk):
    struct.pack_into("<I", data, heads[chunk], 0)


def grow_size_into_the_next_chunk(data, heads, chunk):
    struct.pack_into("<I", data, heads[chunk], struct.unpack_from("<I", data, heads[chunk])[0] + 10)


def grow_size_past_the_end(data, heads, chunk):
    data[heads[chunk] + 2] = 0x7F  # its frame lies whole in the file


def shrink_size(data, heads, chunk):
    struct.pack_into("<I", data, heads[chunk], struct.unpack_from("<I", data, heads[chunk])[0] - 3)


def flip_zstd_magic(data, heads, chunk):
    data[heads[chunk] + 8] ^= 0xFF


def grow_record_count(data, heads, chunk):
    struct.pack_into("<I", data, heads[chunk] + 4, 5)
    struct.pack_into("<Q", data, 12, struct.unpack_from("<Q", data, 12)[0] + 1)


BAD_CHUNK = "chunk 已损坏: offset={head}, compressed_size={size}, chunk_record_count={records}, len={len}, file={path}: "


@pytest.mark.parametrize("damage, chunk", [
    (zero_size, 0), (zero_size, 2), (zero_size, 4),
    (grow_size_into_the_next_chunk, 0), (grow_size_into_the_next_chunk, 2),
    (grow_size_past_the_end, 0), (grow_size_past_the_end, 2), (grow_size_past_the_end, 4),
    (shrink_size, 0), (shrink_size, 4),
    (flip_zstd_magic, 0), (flip_zstd_magic, 2), (flip_zstd_magic, 4),
    (grow_record_count, 1), (grow_record_count, 4),
])
def test_a_damaged_chunk_is_an_error_of_every_reader_naming_file_and_offset(tmp_path, write, damage, chunk):
    batches = torn_batches()
    heads = v4_heads(batches)
    data = bytearray(v4_bytes(batches, tmp_path))
    damage(data, heads, chunk)
    path = write(bytes(data))
    size, records = struct.unpack_from("<II", data, heads[chunk])
    assert_damage_everywhere(path, BAD_CHUNK.format(head=heads[chunk], size=size, records=records, len=len(data),
                                                    path=path))


@pytest.mark.parametrize("damage", ["a middle chunk cut short", "two counted chunks missing"])
def test_a_header_counting_chunks_past_a_torn_one_is_damage(tmp_path, write, damage):
    batches = torn_batches()
    heads = v4_heads(batches)
    whole = v4_bytes(batches, tmp_path)
    if damage == "a middle chunk cut short":
        data = whole[:heads[2] + 30]
        text = f"chunk 数据越界: offset={heads[2] + 8}, compressed_size={struct.unpack_from('<I', data, heads[2])[0]}"
    else:
        data = counted(whole[:heads[3]], 5)
        text = f"chunk 头部越界: offset={heads[3]}"
    path = write(data)
    assert_damage_everywhere(path, text + f", len={len(data)}, file={path}")


# Header counts against the chunks of torn_batches() (five chunks of four
# records, every value 0.0, so no value decides anything). Only two headers
# can follow an unfinished append: one counting exactly the whole chunks, or
# one counting a last chunk cut short or missing as well, its records those
# its head states where the head is there. Every other count is damage.
def zero_batches():
    return [[r[:3] + ([0.0] * N,) for r in b] for b in torn_batches()]


def with_counts(data, records, chunks):
    out = bytearray(data)
    struct.pack_into("<Q", out, 12, records)
    struct.pack_into("<I", out, 28, chunks)
    return bytes(out)


def zero_file_as(tmp_path, write, change):
    """The batches, their chunk heads and the path of the file change(data, heads) makes of them."""
    batches = zero_batches()
    heads = v4_heads(batches)
    return batches, heads, write(change(v4_bytes(batches, tmp_path), heads))


def size_mismatch(records, actual):
    return f"解压后大小不匹配: 期望 {records * 48} ({records} * 48), 实际 {actual * 48}"


def count_mismatch(records, expected, chunks, length):
    return f"文件头记录数 {records} 与 chunk 的记录数不符，应为 {expected}: chunk_count={chunks}, len={length}"


COUNT_DAMAGE = {
    # every counted chunk whole
    "record count zeroed": (lambda d, h: with_counts(d, 0, 5), size_mismatch(0, 20)),
    "record count one short": (lambda d, h: with_counts(d, 19, 5), size_mismatch(19, 20)),
    "record count one more": (lambda d, h: with_counts(d, 21, 5), size_mismatch(21, 20)),
    "chunk count lowered": (lambda d, h: with_counts(d, 20, 1), size_mismatch(20, 4)),
    "chunk count zeroed": (lambda d, h: with_counts(d, 20, 0), size_mismatch(20, 0)),
    "one chunk under another's count": (lambda d, h: with_counts(d[:h[1]], 3, 1), size_mismatch(3, 4)),
    # past a last chunk cut short or missing
    "cut chunk's head counts other records": (lambda d, h: with_counts(d[:h[5] - 3], 19, 5),
                                             lambda h: count_mismatch(19, "16 + 4 = 20", 5, h[5] - 3)),
    "missing chunk counted without records": (lambda d, h: with_counts(d, 20, 6),
                                              lambda h: count_mismatch(20, "大于 20", 6, h[5])),
    "cut head counted without records": (lambda d, h: with_counts(d[:h[4] + 5], 16, 5),
                                         lambda h: count_mismatch(16, "大于 16", 5, h[4] + 5)),
}


@pytest.mark.parametrize("case", sorted(COUNT_DAMAGE))
def test_a_header_count_that_no_append_leaves_is_damage_in_every_reader(tmp_path, write, case):
    damage, text = COUNT_DAMAGE[case]
    _, heads, path = zero_file_as(tmp_path, write, damage)
    before = Path(path).read_bytes()
    text = text(heads) if callable(text) else text
    for name, read in EVERY_READER.items():
        with pytest.raises(ValueError) as e:
            read(path)
        assert str(e.value) == f"{text}, file={path}", (name, str(e.value))
    assert Path(path).read_bytes() == before


@pytest.mark.parametrize("held", [3, 5], ids=["fewer records", "more records"])
def test_a_frame_without_its_size_that_holds_other_records_is_refused_naming_the_file(write, held):
    # Read one by one (nothing states where the records end), as another zstd tool writes them.
    raw = b"".join(bf.v3_record(*r, N) for r in (ROWS * 2)[:held])
    frame = zstandard.ZstdCompressor(level=9, write_content_size=False).compress(raw)
    path = write(header(4, 4, 48, N, 1) + struct.pack("<II", len(frame), 4) + frame)
    text = f"解压后大小不匹配: 期望 192 (4 * 48), 实际 {held * 48 if held < 4 else 240}, file={path}"
    for name, read in EVERY_READER.items():
        with pytest.raises(ValueError) as e:
            read(path)
        assert str(e.value) == text, name


def rows_read(read, path):
    """The rows a reader returns; a header counting no records holds none."""
    try:
        got = read(path)
    except ValueError as e:
        assert str(e) == f"No records found in backup file, file={path}"
        return 0
    if isinstance(got, dict):
        return len(got.get("date", got.get("factor", [])))
    return len(got)


TORN_COUNTS = {
    "counted chunk missing": (lambda d, h: with_counts(d[:h[4]], 20, 5), 16),
    "counted chunk's head only": (lambda d, h: with_counts(d[:h[4] + 8], 20, 5), 16),
    "counted chunk half written": (lambda d, h: with_counts(d[:h[4] + 20], 20, 5), 16),
    "whole chunk not yet counted": (lambda d, h: with_counts(d, 16, 4), 16),
    "first chunk not yet counted": (lambda d, h: with_counts(d[:h[1]], 0, 0), 0),
    "first chunk counted, missing": (lambda d, h: with_counts(d[:64], 4, 1), 0),
}


@pytest.mark.parametrize("case", sorted(TORN_COUNTS))
def test_the_counts_an_unfinished_append_leaves_read_as_the_whole_chunks(tmp_path, write, case):
    torn, kept = TORN_COUNTS[case]
    batches, _, path = zero_file_as(tmp_path, write, torn)
    for name, read in EVERY_READER.items():
        want = kept if name not in FILTERED else sum(1 for b in batches[:kept // 4] for r in b if r[0] in TORN_DATES)
        assert rows_read(read, path) == want, name


def assert_damage_everywhere(path, text):
    before = Path(path).read_bytes()
    readers = dict(EVERY_READER, codebook_cached=lambda p: korvanta.query_backup_codebook_cached(p),
                   column_cached=lambda p: korvanta.query_backup_single_column_compact_cached(p, 1))
    for name, read in readers.items():
        with pytest.raises(ValueError) as e:
            read(path)
        assert str(e.value).startswith(text), (name, str(e.value))
    assert Path(path).read_bytes() == before


def test_a_chunk_that_does_not_decode_names_its_offset_and_file(tmp_path, write):
    # Chunk 2 as a frame with a checksum, the checksum broken: whole, but it does not decode.
    batches = torn_batches()
    heads = v4_heads(batches)
    frame = bytearray(zstandard.ZstdCompressor(level=9, write_checksum=True).compress(
        b"".join(bf.v3_record(*r, N) for r in batches[2])))
    frame[-1] ^= 0xFF
    chunks = [bf.v4_chunk(b, N) for b in batches]
    chunks[2] = struct.pack("<II", len(frame), 4) + bytes(frame)
    path = write(bf.header(4, 20, 36 + 4 * N, N, 5) + b"".join(chunks))
    for name, read in EVERY_READER.items():
        with pytest.raises(ValueError, match=f"^zstd 解压失败: .*, offset={heads[2]}, file={re.escape(path)}$"):
            read(path)


# ---- reading while a run appends -----------------------------------------------------------------

LIVE_TASK = r"""
def live_task(date, code):
    import time
    time.sleep(0.003)
    d, c = date % 1000, int(code)
    return [float(d), float(c), float(3 * d + c)]
"""

LIVE_READER = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import korvanta

path, stop, ready, out = sys.argv[2:6]
ABSENT = object()


def expected(date, code):
    d, c = date % 1000, int(code)
    return [float(d), float(c), float(3 * d + c)]


def check_rows(dates, codes, rows):
    keys = list(zip((int(d) for d in dates), (str(c) for c in codes)))
    assert len(keys) == len(set(keys)), "a key twice"
    for (d, c), row in zip(keys, rows):
        want = expected(d, c)
        assert all(v is None or v == want[k] for k, v in enumerate(row)), (d, c, list(row))
    return len(keys)


def read_all():
    def query_backup(p):
        try:
            a = korvanta.query_backup(p)
        except ValueError as e:
            if str(e) == f"No records found in backup file, file={p}":  # a backup without records
                return ABSENT
            raise
        if a is None:
            return ABSENT
        return check_rows(a[:, 0].astype(int), [f"{int(x):06d}" for x in a[:, 1]], a[:, 3:])

    def fast(p):
        r = korvanta.query_backup_fast(p)
        if not r:
            return ABSENT
        return check_rows(r["date"], r["code"], r["factors"].reshape(len(r["date"]), -1))

    def column(call, k):
        def read(p):
            r = call(p)
            return check_rows(r["date"], r["code"], [[None] * k + [v] for v in r["factor"]]) if len(r["date"]) else 0
        return read

    def factors(call, k):
        def read(p):
            values = call(p)
            assert all(v in VALID[k] for v in values.tolist()), "a value no task gives"
            return len(values)
        return read

    def columns_range(p):
        r = korvanta.query_backup_columns_range_with_filter(p, 0, 2)
        if not r:
            return ABSENT
        return check_rows(r["date"], r["code"], r["factors"])

    def cached(p):
        # The column and the codebook of the column-block cache, rebuilt as the backup grows.
        col = korvanta.query_backup_single_column_compact_cached(p, 2)
        book = korvanta.query_backup_codebook_cached(p)
        assert all(book[int(i)] in CODES for i in col["code_id"]), "a code no task has"
        assert all(v in VALID[2] for v in col["factor"].tolist()), "a value no task gives"
        return len(col["factor"])

    return {
        "column_block_cache": cached,
        "query_backup": query_backup,
        "query_backup_fast": fast,
        "single_column": column(lambda p: korvanta.query_backup_single_column(p, 1), 1),
        "single_column_sequential": column(lambda p: korvanta.query_backup_single_column(p, 1, True), 1),
        "single_column_with_filter": column(lambda p: korvanta.query_backup_single_column_with_filter(p, 1), 1),
        "factor_only": factors(lambda p: korvanta.query_backup_factor_only(p, 2), 2),
        "factor_only_with_filter": factors(lambda p: korvanta.query_backup_factor_only_with_filter(p, 2), 2),
        "factor_only_ultra_fast": factors(lambda p: korvanta.query_backup_factor_only_ultra_fast(p, 0), 0),
        "columns_range": columns_range,
    }


TASKS = json.loads(os.environ["LIVE_TASKS"])
VALID = [{expected(d, c)[k] for d, c in TASKS} for k in range(3)]
CODES = {c for _, c in TASKS}
readers = read_all()
summary = {name: {"absent": 0, "rows": 0, "partial": 0, "most": 0, "errors": []} for name in readers}
open(ready, "w").close()
while not os.path.exists(stop):
    for name, read in readers.items():
        s = summary[name]
        try:
            got = read(path)
        except FileNotFoundError:
            got = ABSENT
        except Exception as e:
            s["errors"].append(f"{type(e).__name__}: {e}")
            continue
        if got is ABSENT:
            s["absent"] += 1
        else:
            s["rows"] += 1
            s["partial"] += 0 < got < len(TASKS)
            s["most"] = max(s["most"], got)
with open(out, "w") as f:
    json.dump(summary, f)
"""


@pytest.mark.slow
def test_every_reader_polled_while_a_run_appends_sees_nothing_or_whole_rows(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    (tmp_path / "live_tasks.py").write_text(LIVE_TASK)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "live_tasks", raising=False)
    from live_tasks import live_task

    tasks = [[20240101 + i // 20, f"{i % 20:06d}"] for i in range(600)]
    backup, stop, ready, out = (str(tmp_path / n) for n in ("b.bin", "stop", "ready", "summary.json"))
    reader = subprocess.Popen(
        [sys.executable, "-c", LIVE_READER, str(Path(korvanta.__file__).parent), backup, stop, ready, out],
        env=dict(os.environ, LIVE_TASKS=json.dumps(tasks)))
    try:
        while not os.path.exists(ready):
            assert reader.poll() is None, "the reader ended"
            time.sleep(0.01)
        time.sleep(0.2)  # reads of a backup not there yet
        korvanta.run_pools_queue(live_task, tasks, 2, backup, 3, backup_batch_size=1, return_results=False)
        time.sleep(0.2)  # reads of the finished backup
    finally:
        Path(stop).touch()
        reader.wait(timeout=120)
    summary = json.loads(Path(out).read_text())
    for name, s in summary.items():
        assert s["errors"] == [], (name, s["errors"][:5])
        # Reads before the run, during its appends and of the finished backup.
        assert s["absent"] > 0 and s["partial"] > 0 and s["most"] == len(tasks), (name, s)

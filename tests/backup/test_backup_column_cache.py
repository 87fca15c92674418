import fcntl
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import zstandard

import backup_files as bf
import korvanta

N = 70  # factors: two full blocks of 32 and one of 6


def cache_dir(path):
    return str(path) + ".colblk_cache_v2"


def expected_column(records, k):
    """(date, code, float32 value) of every record, sorted: the cache's content."""
    return sorted((d, c, float(np.float32(f[k]))) for d, c, _, f in records)


def cached_column(path, k):
    col = korvanta.query_backup_single_column_compact_cached(str(path), k)
    dates = np.fromfile(cache_dir(path) + "/dict_dates.bin", dtype="<i8")
    book = korvanta.query_backup_codebook_cached(str(path))
    return col, sorted(zip(dates[col["date_id"]].tolist(), [book[i] for i in col["code_id"].tolist()],
                           col["factor"].tolist()))


@pytest.fixture
def records():
    return bf.random_records(np.random.default_rng(7), 300, N,
                             dates=(20240105, 20240102, 20240103), codes=("600000", "000001", "300750", "832000"))


WRITERS = {
    2: lambda p, recs: bf.write_v2(p, recs, N),
    3: lambda p, recs: bf.write_v3(p, recs, N),
    4: lambda p, recs: bf.write_v4(p, [recs[:120], recs[120:121], [], recs[121:]], N),
}


@pytest.mark.parametrize("version", [2, 3, 4])
def test_cached_columns_hold_every_record_of_every_version(tmp_path, records, version):
    path = tmp_path / f"run{version}.bin"
    WRITERS[version](path, records)
    info = korvanta.build_backup_column_block_cache_single_thread(str(path))
    assert info == {"cache_dir": cache_dir(path), "record_count": 300, "factor_count": N, "block_cols": 32,
                    "code_count": 4, "date_count": 3, "rebuilt": True, "cache_version": 2}
    for k in (0, 31, 32, 64, N - 1):
        col, rows = cached_column(path, k)
        assert rows == expected_column(records, k)
        assert col["date_id"].dtype == np.uint32 and col["code_id"].dtype == np.uint16
        assert col["factor"].dtype == np.float64
        # Rows come grouped by date id, then by code id.
        keys = col["date_id"].astype(np.int64) * 65536 + col["code_id"]
        assert np.all(np.diff(keys) >= 0)
    # Dictionaries in order of first occurrence, not of value.
    first_dates = list(dict.fromkeys(r[0] for r in records))
    first_codes = list(dict.fromkeys(r[1] for r in records))
    assert np.fromfile(cache_dir(path) + "/dict_dates.bin", dtype="<i8").tolist() == first_dates
    assert korvanta.query_backup_codebook_cached(str(path)) == dict(enumerate(first_codes))


@pytest.mark.parametrize("version", [2, 3, 4])
def test_cache_agrees_with_query_backup_fast(tmp_path, records, version):
    path = tmp_path / f"run{version}.bin"
    WRITERS[version](path, records)
    fast = korvanta.query_backup_fast(str(path))
    for k in (0, 33, N - 1):
        _, rows = cached_column(path, k)
        assert rows == sorted(zip(fast["date"].tolist(), fast["code"].tolist(), fast["factors"][:, k].tolist()))
    book = korvanta.query_backup_codebook_cached(str(path))
    assert list(book.values()) == list(dict.fromkeys(fast["code"].tolist()))


def test_rows_follow_first_occurrence_ids(tmp_path):
    d1, d2 = 20240102, 20240103
    recs = [(d2, "A", 0, [1.0]), (d1, "B", 0, [2.0]), (d2, "B", 0, [3.0])]
    path = tmp_path / "b.bin"
    bf.write_v3(path, recs, 1)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    d = Path(cache_dir(path))
    assert np.fromfile(d / "dict_dates.bin", dtype="<i8").tolist() == [d2, d1]
    assert (d / "dict_codes.bin").read_bytes() == b"A".ljust(16, b"\0") + b"B".ljust(16, b"\0")
    assert np.fromfile(d / "meta.bin", dtype="<u2").tolist() == [0, 0, 0, 1, 1, 1]
    col = korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(d), 0)
    assert col["factor"].tolist() == [1.0, 3.0, 2.0]


def test_block_files_hold_row_major_float32_cells(tmp_path):
    rng = np.random.default_rng(3)
    recs = [(20240102, f"{i:06d}", 0, rng.standard_normal(100).tolist()) for i in range(50)]
    path = tmp_path / "b.bin"
    bf.write_v3(path, recs, 100)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    d = Path(cache_dir(path))
    assert sorted(p.name for p in d.glob("blk_*.bin")) == ["blk_000.bin", "blk_001.bin", "blk_002.bin", "blk_003.bin"]
    matrix = np.array([r[3] for r in recs], dtype=np.float32)  # one date, codes in first-occurrence order
    for b, width in enumerate([32, 32, 32, 4]):
        raw = (d / f"blk_{b:03d}.bin").read_bytes()
        (length,) = struct.unpack_from("<Q", raw)
        assert length == 50 * width * 4
        cells = np.frombuffer(zstandard.ZstdDecompressor().decompress(raw[8:]), dtype="<f4").reshape(50, width)
        np.testing.assert_array_equal(cells, matrix[:, 32 * b: 32 * b + width])


@pytest.mark.parametrize("version", [2, 3, 4])
def test_memory_budget_changes_passes_not_content(tmp_path, records, version):
    path = tmp_path / "b.bin"
    WRITERS[version](path, records)
    korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=8)
    one_pass = {p.name: p.read_bytes() for p in Path(cache_dir(path)).iterdir()}
    for budget in (0.0, -1.0, float("nan"), 1e-6):
        korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=8, force_rebuild=True,
                                                              memory_budget_gb=budget)
        again = {p.name: p.read_bytes() for p in Path(cache_dir(path)).iterdir()}
        assert again.keys() == one_pass.keys()
        assert all(again[k] == one_pass[k] for k in one_pass if k != "manifest.bin")


def test_valid_cache_is_reused_until_the_backup_changes(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    build = korvanta.build_backup_column_block_cache_single_thread
    assert build(str(path), block_cols=16)["rebuilt"]
    reused = build(str(path), block_cols=8)
    assert (reused["rebuilt"], reused["block_cols"]) == (False, 16)
    assert build(str(path), block_cols=8, force_rebuild=True)["block_cols"] == 8
    # Only the modification time changes: the cache is stale.
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    assert build(str(path))["rebuilt"]
    assert not build(str(path))["rebuilt"]


def test_a_second_build_of_the_same_cache_fails_at_once_and_leaves_it(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    build = korvanta.build_backup_column_block_cache_single_thread
    build(str(path), block_cols=16)
    before = {p.name: p.read_bytes() for p in Path(cache_dir(path)).iterdir()}
    held = os.open(cache_dir(path), os.O_RDONLY)  # the lock a running build holds
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(OSError, match=f"另一个运行正在写入 \"{cache_dir(path)}\".*another run is writing it"):
            build(str(path), block_cols=8, force_rebuild=True)
        assert {p.name: p.read_bytes() for p in Path(cache_dir(path)).iterdir()} == before
        assert cached_column(path, 3)[1] == expected_column(records, 3)  # readers take no lock
    finally:
        os.close(held)
    assert build(str(path), block_cols=8, force_rebuild=True)["block_cols"] == 8
    assert cached_column(path, 3)[1] == expected_column(records, 3)


def append_v4_chunk(path, recs, n):
    """Appends one chunk the way the backup writer does: data first, then the header."""
    with open(path, "r+b") as f:
        head = f.read(64)
        count, = struct.unpack_from("<Q", head, 12)
        chunks, = struct.unpack_from("<I", head, 28)
        f.seek(0, 2)
        f.write(bf.v4_chunk(recs, n))
        f.seek(12)
        f.write(struct.pack("<Q", count + len(recs)))
        f.seek(28)
        f.write(struct.pack("<I", chunks + 1))


def test_appended_backup_is_rebuilt_while_the_directory_answers_as_built(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records[:200])
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    append_v4_chunk(path, records[200:], N)
    from_dir = korvanta.query_backup_single_column_compact_cached_from_cache_dir(cache_dir(path), 5)
    assert len(from_dir["factor"]) == 200
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效，请先构建缓存"):
        korvanta.query_backup_single_column_compact_cached(str(path), 5, build_if_missing=False)
    _, rows = cached_column(path, 5)
    assert rows == expected_column(records, 5)


APPENDER = """
import sys, time
sys.path.insert(0, {tests!r})
import backup_files as bf
from test_backup_column_cache import append_v4_chunk
time.sleep(float(sys.argv[2]))
append_v4_chunk(sys.argv[1], [(20240110, "000002", 0, [1.0] * {n})], {n})
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0.05, 0.2, 0.5])
def test_cache_built_during_an_append_never_claims_the_newer_file(tmp_path, delay):
    # Many passes over a large backup make the build slow; one append lands
    # before, during or after it. Whatever the timing, a cache that is still
    # valid afterwards must hold every record of the file as it is now.
    n = 64
    rng = np.random.default_rng(0)
    recs = [(20240102 + i % 7, f"{i % 500:06d}", 0, rng.standard_normal(n).tolist()) for i in range(40000)]
    path = tmp_path / "b.bin"
    bf.write_v4(path, [recs[i:i + 5000] for i in range(0, len(recs), 5000)], n)
    script = APPENDER.format(tests=str(Path(__file__).parent), n=n)
    child = subprocess.Popen([sys.executable, "-c", script, str(path), str(delay)])
    try:
        korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=1, force_rebuild=True,
                                                              memory_budget_gb=0.0)
    finally:
        child.wait(timeout=60)
    try:
        col = korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)
    except FileNotFoundError:
        return  # stale: the next call rebuilds
    assert len(col["factor"]) == struct.unpack_from("<Q", path.read_bytes(), 12)[0] == 40001


def truncated(data, cut=1):
    return data[:-cut]


def corrupt_chunk_count(data):
    # First chunk claims one record more than its frame holds; the header agrees.
    out = bytearray(data)
    struct.pack_into("<I", out, 68, struct.unpack_from("<I", out, 68)[0] + 1)
    struct.pack_into("<Q", out, 12, struct.unpack_from("<Q", out, 12)[0] + 1)
    return bytes(out)


def huge_chunk_count(data):
    # Counts a frame of two records could never hold: refused without
    # allocating what the counts claim (about 100 GB).
    out = bytearray(data)
    struct.pack_into("<I", out, 68, 2**31)
    struct.pack_into("<Q", out, 12, 2**31)
    return bytes(out)


def header_count_off(data):
    out = bytearray(data)
    struct.pack_into("<Q", out, 12, struct.unpack_from("<Q", out, 12)[0] + 1)
    return bytes(out)


def with_version(v):
    def change(data):
        out = bytearray(data)
        struct.pack_into("<I", out, 8, v)
        return bytes(out)
    return change


def with_record_size(size):
    def change(data):
        out = bytearray(data)
        struct.pack_into("<I", out, 20, size)
        return bytes(out)
    return change


@pytest.mark.parametrize("version, damage, error, message", [
    (3, truncated, ValueError, "备份文件被截断，无法构建列缓存"),
    (2, truncated, ValueError, "备份文件被截断，无法构建列缓存"),
    (3, with_version(1), ValueError, "列缓存仅支持 KVBACKUP v2/v3/v4 格式，当前版本为 1"),
    (3, with_record_size(99), ValueError, f"记录大小不匹配: 头部为 99, 计算为 {36 + 4 * 3}"),
    (4, header_count_off, ValueError, "解压后大小不匹配"),
    # A last chunk cut short whose head states other records than the header adds.
    (4, lambda d: header_count_off(truncated(d, 5)), ValueError, "文件头记录数 3 与 chunk 的记录数不符"),
    # The frame states its size: a chunk counting more records is damage, named where it stands.
    (4, corrupt_chunk_count, ValueError, "chunk 已损坏: offset=64, "),
    (4, huge_chunk_count, ValueError, "chunk 已损坏: offset=64, "),
    (4, lambda d: d[:64] + d[64:72] + bytes(len(d) - 72), ValueError, "chunk 已损坏: offset=64, "),
    (3, lambda d: b"NOTABACK" + d[8:], ValueError, "仅支持 KVBACKUP 格式构建列缓存"),
    (3, lambda d: d[:40], ValueError, "备份文件头部不足64字节"),
])
def test_unusable_backups_are_refused_and_leave_no_valid_cache(tmp_path, version, damage, error, message):
    recs = [(20240102, "000001", 0, [1.0, 2.0, 3.0]), (20240103, "000002", 0, [4.0, 5.0, 6.0])]
    path = tmp_path / "b.bin"
    {2: bf.write_v2, 3: bf.write_v3, 4: lambda p, r, n: bf.write_v4(p, [r], n)}[version](path, recs, 3)
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(error, match=re.escape(message)) as e:
        korvanta.build_backup_column_block_cache_single_thread(str(path))
    assert f"file={path}" in str(e.value)
    assert not os.path.exists(cache_dir(path))  # nor the folder the refused build made
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效"):
        korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)


def counted(data, chunks, records):
    out = bytearray(data)
    struct.pack_into("<Q", out, 12, records)
    struct.pack_into("<I", out, 28, chunks)
    return bytes(out)


@pytest.mark.parametrize("tear", ["uncounted half chunk", "counted last chunk cut"])
def test_a_cache_of_a_torn_tail_holds_the_whole_chunks_and_is_built_again(tmp_path, records, tear):
    path, whole_path = tmp_path / "b.bin", tmp_path / "whole.bin"
    bf.write_v4(path, [records[:120], records[120:200], records[200:]], N)
    bf.write_v4(whole_path, [records[:120], records[120:200]], N)
    full = path.read_bytes()
    last = len(full) - len(bf.v4_chunk(records[200:], N))
    torn = counted(full[:last + 40], 2, 200) if tear == "uncounted half chunk" else full[:-5]
    path.write_bytes(torn)
    info = korvanta.build_backup_column_block_cache_single_thread(str(path))
    assert info["record_count"] == 200 and info["rebuilt"]
    for k in (0, 40, N - 1):
        assert cached_column(path, k)[1] == cached_column(whole_path, k)[1] == expected_column(records[:200], k)
    assert korvanta.query_backup_codebook_cached(str(path)) == korvanta.query_backup_codebook_cached(str(whole_path))
    # The tail may be an append in progress: the cache is never taken as current.
    assert korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效，请先构建缓存"):
        korvanta.query_backup_single_column_compact_cached(str(path), 5, build_if_missing=False)
    assert path.read_bytes() == torn
    # Once the append is done, the cache holds it and is kept.
    path.write_bytes(full)
    assert cached_column(path, 5)[1] == expected_column(records, 5)
    assert not korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]


@pytest.mark.parametrize("damage", ["size field zeroed", "a middle chunk cut short"])
def test_a_damaged_backup_is_an_error_of_the_cache_naming_the_file(tmp_path, records, damage):
    path = tmp_path / "b.bin"
    bf.write_v4(path, [records[:120], records[120:200], records[200:]], N)
    data = bytearray(path.read_bytes())
    second = 64 + 8 + struct.unpack_from("<I", data, 64)[0]
    if damage == "size field zeroed":
        struct.pack_into("<I", data, second, 0)
        text = f"chunk 已损坏: offset={second}, "
    else:
        data = data[:second + 30]
        text = f"chunk 数据越界: offset={second + 8}, "
    path.write_bytes(bytes(data))
    for call in (lambda: korvanta.build_backup_column_block_cache_single_thread(str(path)),
                 lambda: korvanta.query_backup_single_column_compact_cached(str(path), 0),
                 lambda: korvanta.query_backup_codebook_cached(str(path))):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(text) and f"file={path}" in str(e.value)
    assert path.read_bytes() == bytes(data)
    assert not os.path.exists(cache_dir(path) + "/manifest.bin")


def test_block_cols_and_missing_backup_are_checked_first(tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(ValueError, match="block_cols 必须大于 0"):
        korvanta.build_backup_column_block_cache_single_thread(missing, block_cols=0)
    with pytest.raises(ValueError, match="block_cols"):
        korvanta.build_backup_column_block_cache_single_thread(missing, block_cols=2**32)
    for call in (lambda: korvanta.build_backup_column_block_cache_single_thread(missing),
                 lambda: korvanta.query_backup_single_column_compact_cached(missing, 0),
                 lambda: korvanta.query_backup_codebook_cached(missing)):
        with pytest.raises(FileNotFoundError, match=f"^备份文件不存在: No such file or directory, file={re.escape(missing)}$"):
            call()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("distinct_dates, ok", [(65535, True), (65536, False)])
def test_dictionary_limit(tmp_path, distinct_dates, ok):
    path = tmp_path / "b.bin"
    body = b"".join(bf.v3_record(20000000 + i, "000001", 0, [], 0) for i in range(distinct_dates))
    path.write_bytes(bf.header(3, distinct_dates, 36, 0) + body)
    if ok:
        assert korvanta.build_backup_column_block_cache_single_thread(str(path))["date_count"] == 65535
    else:
        with pytest.raises(ValueError, match="日期数量 65536 超过 65535 限制"):
            korvanta.build_backup_column_block_cache_single_thread(str(path))


def test_code_limit(tmp_path):
    path = tmp_path / "b.bin"
    body = b"".join(bf.v3_record(20240102, f"c{i}", 0, [], 0) for i in range(65536))
    path.write_bytes(bf.header(3, 65536, 36, 0) + body)
    with pytest.raises(ValueError, match="代码数量 65536 超过 65535 限制"):
        korvanta.build_backup_column_block_cache_single_thread(str(path))


def test_empty_backup_and_no_factors(tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(bf.header(4, 0, 36 + 4 * 5, 5, 0))
    info = korvanta.build_backup_column_block_cache_single_thread(str(empty))
    assert (info["record_count"], info["code_count"], info["date_count"]) == (0, 0, 0)
    col = korvanta.query_backup_single_column_compact_cached(str(empty), 4)
    assert [(k, v.dtype, v.shape) for k, v in col.items()] == [
        ("date_id", np.uint32, (0,)), ("code_id", np.uint16, (0,)), ("factor", np.float64, (0,))]
    assert korvanta.query_backup_codebook_cached(str(empty)) == {}

    no_factors = tmp_path / "nofac.bin"
    bf.write_v3(no_factors, [(20240102, "000001", 0, [])], 0)
    korvanta.build_backup_column_block_cache_single_thread(str(no_factors))
    assert sorted(p.name for p in Path(cache_dir(no_factors)).iterdir()) == [
        "colblk_readers.lock", "dict_codes.bin", "dict_dates.bin", "manifest.bin", "meta.bin"]
    assert korvanta.query_backup_codebook_cached(str(no_factors)) == {0: "000001"}
    with pytest.raises(ValueError, match=re.escape("列索引 0 超出范围，因子列数为 0")):
        korvanta.query_backup_single_column_compact_cached(str(no_factors), 0)


def test_column_index_is_checked_after_the_cache_is_built(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[3](path, records)
    with pytest.raises(ValueError, match=re.escape(f"列索引 {N} 超出范围，因子列数为 {N}")):
        korvanta.query_backup_single_column_compact_cached(str(path), N)
    assert os.path.exists(cache_dir(path) + "/manifest.bin")


def test_build_if_missing_false_creates_nothing(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[3](path, records)
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效，请先构建缓存"):
        korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)
    assert not os.path.exists(cache_dir(path))
    korvanta.query_backup_single_column_compact_cached(str(path), 0)
    assert not korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]


CACHED_CALLS = {
    "build": lambda p: korvanta.build_backup_column_block_cache_single_thread(p),
    "forced build": lambda p: korvanta.build_backup_column_block_cache_single_thread(p, force_rebuild=True),
    "column": lambda p: korvanta.query_backup_single_column_compact_cached(p, 0),
    "column without building": lambda p: korvanta.query_backup_single_column_compact_cached(
        p, 0, build_if_missing=False),
    "codebook": lambda p: korvanta.query_backup_codebook_cached(p),
}


@pytest.mark.parametrize("call", sorted(CACHED_CALLS))
def test_only_a_directory_is_taken_for_the_cache_folder(tmp_path, records, make_non_folder, call):
    # A user's notes, a pipe, a device, a socket or a link at the cache's name
    # is none of the cache's: refused and left as it was.
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    node = make_non_folder(tmp_path, path.name + ".colblk_cache_v2")
    with pytest.raises(NotADirectoryError, match="创建缓存目录失败: " + node.folder_refusal + "$"):
        CACHED_CALLS[call](str(path))
    node.check_untouched()


# Files of a user's beside the cache's own, some named like them: no build
# made any of these, so a rebuild keeps every one.
USER_FILES = {"projects/thesis.tex": b"chapter 1", "notes.txt": b"notes", "codes.bin": b"generation 1's name",
              "blk_7.bin": b"too short", "blk_0001.bin": b"padded beyond three", "blk_abc.bin": b"no number",
              "manifest.bin.old": b"a copy", "meta.bin.bak": b"a copy", "manifest.bin.tmp-abcdef": b"a copy"}


def place_user_files(folder):
    for name, data in USER_FILES.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)


def assert_user_files_kept(folder):
    for name, data in USER_FILES.items():
        assert (folder / name).read_bytes() == data, name


def cache_files(folder, others=()):
    others = {Path(p).name for p in others}
    return {p.name for p in folder.iterdir() if p.name not in USER_FILES and p.name not in others
            and p.name != "projects"}


@pytest.mark.parametrize("linked", [False, True], ids=["folder", "link to a user's folder"])
def test_a_rebuild_removes_only_the_cache_s_own_files(tmp_path, records, leftovers, linked):
    # The old cache had more blocks than the new one: they go, as does
    # everything else of it, and the manifest temporary a killed build left;
    # the user's files in the folder and the temporaries of live builds stay.
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    folder = tmp_path / "elsewhere" if linked else Path(cache_dir(path))
    folder.mkdir()
    if linked:
        os.symlink(folder, cache_dir(path))
    place_user_files(folder)
    leftovers.user_files(folder, ".")
    korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=8)
    assert "blk_008.bin" in cache_files(folder)
    assert cached_column(path, 3)[1] == expected_column(records, 3)
    leftovers.beside(folder / "manifest.bin", ".tmp.")
    korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=32, force_rebuild=True)
    assert cache_files(folder, [p for p, _ in leftovers.kept]) == {
        "manifest.bin", "meta.bin", "dict_dates.bin", "dict_codes.bin", "blk_000.bin", "blk_001.bin", "blk_002.bin",
        "colblk_readers.lock"}
    assert cached_column(path, 40)[1] == expected_column(records, 40)
    assert_user_files_kept(folder)
    leftovers.check()
    assert os.path.islink(cache_dir(path)) == linked


@pytest.mark.parametrize("read", [
    lambda path: korvanta.query_backup_single_column_compact_cached(str(path), 3, build_if_missing=False),
    lambda path: korvanta.query_backup_codebook_cached_from_cache_dir(cache_dir(path)),
    lambda path: korvanta.build_backup_column_block_cache_single_thread(str(path), force_rebuild=True),
], ids=["column", "codebook by folder", "rebuild"])
def test_a_link_at_the_readers_lock_s_name_is_refused_and_what_it_names_stays(tmp_path, records, read):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    lock = Path(cache_dir(path)) / "colblk_readers.lock"
    notes = tmp_path / "notes.txt"
    notes.write_text("the user's")
    lock.unlink()
    lock.symlink_to(notes)
    with pytest.raises(OSError, match=re.escape(f"not a regular file: {lock} (a symbolic link to a regular file)")):
        read(path)
    assert notes.read_text() == "the user's" and lock.is_symlink()


def test_a_link_to_a_directory_is_taken_for_the_cache_folder(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    place_user_files(elsewhere)
    os.symlink(elsewhere, cache_dir(path))
    assert cached_column(path, 3)[1] == expected_column(records, 3)
    assert os.path.islink(cache_dir(path))
    assert (elsewhere / "manifest.bin").exists()
    assert_user_files_kept(elsewhere)


def test_a_link_at_a_cache_file_s_name_goes_and_what_it_names_stays(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    folder = Path(cache_dir(path))
    folder.mkdir()
    mine = tmp_path / "mine.txt"
    mine.write_bytes(b"the user's")
    os.symlink(mine, folder / "meta.bin")
    os.symlink(tmp_path / "mine_dir", folder / "blk_000.bin")  # a link to nothing
    assert cached_column(path, 3)[1] == expected_column(records, 3)
    assert mine.read_bytes() == b"the user's"
    assert not (folder / "meta.bin").is_symlink() and not (folder / "blk_000.bin").is_symlink()


def test_what_is_not_a_file_at_a_cache_file_s_name_is_refused_and_nothing_removed(tmp_path, records):
    # A pipe would hold the build waiting for a reader; a folder is a user's.
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    folder = Path(cache_dir(path))
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    os.mkfifo(folder / "blk_005.bin")
    (folder / "blk_006.bin").mkdir()
    (folder / "blk_006.bin" / "inside").write_bytes(b"x")
    with pytest.raises(OSError, match="删除旧缓存目录失败: not a regular file: .*blk_00[56].bin"):
        korvanta.build_backup_column_block_cache_single_thread(str(path), force_rebuild=True)
    assert {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()} == before
    assert (folder / "blk_005.bin").is_fifo() and (folder / "blk_006.bin" / "inside").read_bytes() == b"x"


@pytest.mark.parametrize("call", [
    lambda: korvanta.query_backup_single_column_compact_cached("x", 0, build_if_missing=None),
    lambda: korvanta.query_backup_single_column_compact_cached("x", 0, build_if_missing=1),
    lambda: korvanta.build_backup_column_block_cache_single_thread("x", force_rebuild=1),
    lambda: korvanta.build_backup_column_block_cache_single_thread("x", memory_budget_gb="big"),
    lambda: korvanta.query_backup_codebook_cached(b"x"),
])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_negative_column_index_overflows():
    with pytest.raises(OverflowError):
        korvanta.query_backup_single_column_compact_cached_from_cache_dir("x", -1)


@pytest.fixture
def built(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[3](path, records)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    return path, Path(cache_dir(path))


def test_from_cache_dir_errors(tmp_path, built):
    path, d = built
    read = korvanta.query_backup_single_column_compact_cached_from_cache_dir
    with pytest.raises(FileNotFoundError, match="缓存目录不存在"):
        read(str(tmp_path / "nowhere"), 0)
    with pytest.raises(ValueError, match="cache_dir 必须是目录路径"):
        read(str(path), 0)
    (d / "manifest.bin").unlink()
    for call in (lambda: read(str(d), 0), lambda: korvanta.query_backup_codebook_cached_from_cache_dir(str(d))):
        manifest = re.escape(str(d / "manifest.bin"))
        with pytest.raises(OSError, match=f"^读取 manifest.bin 失败: .*, file={manifest}$"):
            call()
    # The backup-file query treats the same directory as no cache.
    with pytest.raises(FileNotFoundError, match="缓存不存在或已失效"):
        korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)
    assert len(korvanta.query_backup_single_column_compact_cached(str(path), 0)["factor"]) == 300


def set_manifest(d, **fields):
    data = bytearray((d / "manifest.bin").read_bytes())
    layout = {"magic": (0, "8s"), "cache_version": (8, "<I"), "block_cols": (48, "<I")}
    for name, value in fields.items():
        offset, fmt = layout[name]
        struct.pack_into(fmt, data, offset, value)
    (d / "manifest.bin").write_bytes(bytes(data))


@pytest.mark.parametrize("damage, valid", [
    (lambda d: (d / "manifest.bin").write_bytes((d / "manifest.bin").read_bytes() + b"extra"), True),
    (lambda d: (d / "manifest.bin").write_bytes((d / "manifest.bin").read_bytes()[:59]), False),
    (lambda d: set_manifest(d, cache_version=1), False),
    (lambda d: set_manifest(d, magic=b"KVCLBKV9"), False),
    (lambda d: set_manifest(d, block_cols=0), False),
    (lambda d: (d / "blk_001.bin").unlink(), False),
    (lambda d: (d / "meta.bin").write_bytes((d / "meta.bin").read_bytes()[:-4]), False),
    (lambda d: (d / "dict_codes.bin").write_bytes(b""), False),
    (lambda d: (d / "dict_dates.bin").write_bytes(b"\0" * 8), False),
])
def test_structure_rules(built, damage, valid):
    path, d = built
    damage(d)
    fresh = korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]
    assert fresh is not valid


def test_structure_rules_through_a_cache_dir(built):
    _, d = built
    set_manifest(d, block_cols=0)
    with pytest.raises(ValueError, match=f"^缓存目录结构或文件大小无效，缓存可能损坏, file={re.escape(str(d))}$"):
        korvanta.query_backup_codebook_cached_from_cache_dir(str(d))
    (d / "manifest.bin").write_bytes(b"\0" * 59)
    with pytest.raises(ValueError, match=f"^解析 manifest.bin 失败: .*, file={re.escape(str(d / 'manifest.bin'))}$"):
        korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(d), 0)


def rewrite(path, change):
    path.write_bytes(change(path.read_bytes()))


def set_manifest_field(d, offset, fmt, value):
    data = bytearray((d / "manifest.bin").read_bytes())
    struct.pack_into(fmt, data, offset, value)
    (d / "manifest.bin").write_bytes(bytes(data))


def set_meta_ids(d, row, date_id=None, code_id=None):
    data = bytearray((d / "meta.bin").read_bytes())
    if date_id is not None:
        struct.pack_into("<H", data, 4 * row, date_id)
    if code_id is not None:
        struct.pack_into("<H", data, 4 * row + 2, code_id)
    (d / "meta.bin").write_bytes(bytes(data))


def damaged_frame(data):
    """The block's frame with the reserved bit of its frame header set, its length kept (a frame
    holds no checksum: bytes changed inside its blocks may decode to other values unseen)."""
    return data[:12] + bytes([data[12] | 0x08]) + data[13:]


# name: (damage, the file the error names, the start of its text). The cache holds 300 records of
# 4 codes and 3 dates; block 0 holds columns 0-31.
DAMAGED_CACHES = {
    "block empty": (lambda d: (d / "blk_000.bin").write_bytes(b""), "blk_000.bin", "块文件不足 8 字节"),
    "block cut in its length": (lambda d: rewrite(d / "blk_000.bin", lambda b: b[:5]), "blk_000.bin",
                                "块文件不足 8 字节"),
    "block cut in its frame": (lambda d: rewrite(d / "blk_000.bin", lambda b: b[:len(b) // 2]), "blk_000.bin",
                               "块数据不足"),
    "frame damaged in place": (lambda d: rewrite(d / "blk_000.bin", damaged_frame), "blk_000.bin", "zstd 解压失败"),
    "not a zstd frame": (lambda d: (d / "blk_000.bin").write_bytes(struct.pack("<Q", 300 * 32 * 4) + b"not a frame"),
                         "blk_000.bin", "zstd 解压失败"),
    "frame shorter than its length": (
        lambda d: (d / "blk_000.bin").write_bytes(
            struct.pack("<Q", 300 * 32 * 4) + zstandard.ZstdCompressor().compress(b"\0" * 100)),
        "blk_000.bin", "块数据不足"),
    "length shorter than the columns": (
        lambda d: (d / "blk_000.bin").write_bytes(
            struct.pack("<Q", 16) + zstandard.ZstdCompressor().compress(b"\0" * 300 * 32 * 4)),
        "blk_000.bin", "块长度不符: 记录为 16 字节，应为 300 行 × 32 列 × 4 = 38400 字节"),
    "manifest record count lies": (lambda d: set_manifest_field(d, 32, "<Q", 301), "", "缓存目录结构或文件大小无效"),
    "manifest factor count lies": (lambda d: set_manifest_field(d, 40, "<I", 200), "", "缓存目录结构或文件大小无效"),
    "manifest code count lies": (lambda d: set_manifest_field(d, 52, "<I", 3), "", "缓存目录结构或文件大小无效"),
    "manifest date count lies": (lambda d: set_manifest_field(d, 56, "<I", 9), "", "缓存目录结构或文件大小无效"),
    "code id beyond the codebook": (lambda d: set_meta_ids(d, 0, code_id=256), "meta.bin",
                                    "代码 id 超出字典范围: 第 0 条记录为 256，字典共 4 项"),
    "date id beyond the dates": (lambda d: set_meta_ids(d, 1, date_id=28672), "meta.bin",
                                 "日期 id 超出字典范围: 第 1 条记录为 28672，字典共 3 项"),
}


@pytest.mark.parametrize("damage", DAMAGED_CACHES)
def test_a_damaged_cache_is_an_ordinary_error_naming_its_file(built, records, damage):
    path, d = built
    change, file, message = DAMAGED_CACHES[damage]
    change(d)
    named = str(d / file) if file else str(d)
    from_dir = lambda: korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(d), 3)
    beside_backup = lambda: korvanta.query_backup_single_column_compact_cached(str(path), 3, build_if_missing=False)
    # InternalFailure is no Exception: it would pass through and fail the test.
    with pytest.raises((OSError, ValueError), match=f"^{re.escape(message)}.*, file={re.escape(named)}$"):
        from_dir()
    if file:
        with pytest.raises((OSError, ValueError), match=f"^{re.escape(message)}.*, file={re.escape(named)}$"):
            beside_backup()
    else:  # a cache whose files do not fit its manifest is none: the backup's reader says so
        with pytest.raises(FileNotFoundError, match="缓存不存在或已失效"):
            beside_backup()
    other_block = lambda: korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(d), 40)
    if file.startswith("blk_"):  # every block is checked as the cache is opened
        with pytest.raises(ValueError, match=f"^{re.escape(message)}.*，缓存可能损坏, file={re.escape(named)}$"):
            other_block()


def test_codebook_texts(tmp_path):
    recs = [(20240102, b"0123456789abcdefXYZ", 0, [1.0]), (20240102, b"ab\xffcd", 0, [2.0])]
    path = tmp_path / "b.bin"
    bf.write_v2(path, recs, 1)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    d = Path(cache_dir(path))
    assert korvanta.query_backup_codebook_cached(str(path)) == {0: "0123456789abcde", 1: "ab\ufffdcd"}
    # An entry without a zero byte reads as all 16 bytes.
    (d / "dict_codes.bin").write_bytes(b"ABCDEFGHIJKLMNOP" + b"x" + bytes(15))
    assert korvanta.query_backup_codebook_cached_from_cache_dir(str(d)) == {0: "ABCDEFGHIJKLMNOP", 1: "x"}
    (d / "dict_codes.bin").write_bytes(b"x" * 16)
    with pytest.raises(ValueError, match="缓存目录结构或文件大小无效"):
        korvanta.query_backup_codebook_cached_from_cache_dir(str(d))


def write_generation1(d, source, dates, code_ids, codes, matrix, block_cols):
    """A generation-1 cache: 12-byte keys, 36-byte codes, float64 blocks."""
    d.mkdir()
    rows, factors = matrix.shape
    (d / "meta.bin").write_bytes(b"".join(struct.pack("<qI", dt, c) for dt, c in zip(dates, code_ids)))
    (d / "codes.bin").write_bytes(b"".join(struct.pack("<I", len(c)) + c.ljust(32, b"\0") for c in codes))
    for b in range(-(-factors // block_cols)):
        (d / f"blk_{b:03d}.bin").write_bytes(np.ascontiguousarray(
            matrix[:, b * block_cols:(b + 1) * block_cols], dtype="<f8").tobytes())
    st = os.stat(source)
    (d / "manifest.bin").write_bytes(b"KVCLBKV1" + struct.pack(
        "<IQQIQIIIII", 1, st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, rows, factors,
        36 + 4 * factors, block_cols, len(codes), 0))


def test_generation1_cache_is_read_when_no_generation2_exists(tmp_path):
    path = tmp_path / "old.bin"
    bf.write_v3(path, [(20240102, "000001", 0, [0.0] * 5)], 5)
    matrix = np.arange(15, dtype=np.float64).reshape(3, 5) + 0.1  # float64 values survive unnarrowed
    d = tmp_path / "old.bin.colblk_cache_v1"
    write_generation1(d, path, [20240103, 20240102, 20240102], [1, 0, 1], [b"000001", b"60\x000000\xff"], matrix, 2)
    col = korvanta.query_backup_single_column_compact_cached(str(path), 4, build_if_missing=False)
    assert col["date"].dtype == np.int64 and col["code_id"].dtype == np.uint32
    assert col["date"].tolist() == [20240103, 20240102, 20240102]
    assert col["code_id"].tolist() == [1, 0, 1]
    assert col["factor"].tolist() == matrix[:, 4].tolist()
    from_dir = korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(d), 1)
    assert from_dir["factor"].tolist() == matrix[:, 1].tolist()
    # A zero byte inside the stated length is kept as a character.
    assert korvanta.query_backup_codebook_cached(str(path)) == {0: "000001", 1: "60\x000000\ufffd"}
    assert not os.path.exists(cache_dir(path))
    # A block of the wrong size makes the generation-1 cache invalid.
    (d / "blk_002.bin").write_bytes(b"\0" * 8)
    with pytest.raises(ValueError, match="缓存目录结构或文件大小无效"):
        korvanta.query_backup_codebook_cached_from_cache_dir(str(d))


def test_repeated_queries_are_equal(built):
    path, _ = built
    a = korvanta.query_backup_single_column_compact_cached(str(path), 33)
    b = korvanta.query_backup_single_column_compact_cached(str(path), 33)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])


BUILD_UNDER_TRACE = """
import sys
sys.path.insert(0, {build!r})
import korvanta
korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], block_cols=16)
"""


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
def test_every_cache_file_is_synced_before_the_manifest_is_renamed_into_place(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[4](path, records)
    trace = tmp_path / "trace"
    script = BUILD_UNDER_TRACE.format(build=str(Path(korvanta.__file__).parent))
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fsync,close,rename", "-o", str(trace),
                    sys.executable, "-c", script, str(path)], check=True, timeout=60)
    calls = trace.read_text().splitlines()
    opened, written, synced, order = {}, set(), set(), []
    for line in calls:
        m = re.search(r'openat\(AT_FDCWD, "([^"]+)", ([^)]*)\)\s+= (\d+)', line)
        # The readers' lock file holds no data: it needs no sync.
        if m and m.group(1).startswith(cache_dir(path)) and ("O_WRONLY" in m.group(2) or "O_RDWR" in m.group(2)) \
                and not m.group(1).endswith("/colblk_readers.lock"):
            opened[m.group(3)] = m.group(1)
            written.add(m.group(1))
        m = re.search(r"fsync\((\d+)\)\s+= 0", line)
        if m and m.group(1) in opened:
            synced.add(opened[m.group(1)])
        m = re.search(r'rename\("([^"]+)", "([^"]+)"\)\s+= 0', line)
        if m:
            order.append((m.group(2), set(synced)))
    assert {os.path.basename(p) for p in written if os.path.basename(p).startswith("blk_")} == {"blk_000.bin", "blk_001.bin", "blk_002.bin",
                                                                  "blk_003.bin", "blk_004.bin"}
    assert order and order[-1][0] == cache_dir(path) + "/manifest.bin"
    temp = [p for p in written if "/manifest.bin." in p]
    assert len(temp) == 1  # written under a temporary name, not in place
    assert re.fullmatch(re.escape(cache_dir(path)) + r"/manifest\.bin\.tmp\.[A-Za-z0-9]{6}", temp[0])
    assert order[-1][1] == written  # every file, the temporary manifest too, synced before the rename
    assert sorted(os.listdir(cache_dir(path))) == sorted(
        ["colblk_readers.lock", "dict_codes.bin", "dict_dates.bin", "meta.bin", "manifest.bin"]
        + [f"blk_{b:03d}.bin" for b in range(5)])



FULL_DISK_BUILD = r"""
import resource, signal, sys
import korvanta
# A full disk's stand-in: a write past the file size limit fails (EFBIG) as one on a full disk
# fails (ENOSPC), through the same path; the signal the limit sends is ignored.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], force_rebuild=True)
    print("built")
except OSError as e:
    print(e)
"""


def test_a_cache_write_that_fails_names_its_file(tmp_path, records):
    path = tmp_path / "b.bin"
    WRITERS[3](path, records)  # its blocks are far larger than 4 KiB
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", FULL_DISK_BUILD, str(path)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.fullmatch(r"\[Errno 27\] File too large, file=" + re.escape(cache_dir(path)) + r"/blk_\d{3}\.bin",
                        done.stdout.strip()), done.stdout


REBUILD = "import sys, korvanta; korvanta.build_backup_column_block_cache_single_thread(sys.argv[1], force_rebuild=True)"
BUILD = "import sys, korvanta; korvanta.build_backup_column_block_cache_single_thread(sys.argv[1])"


@pytest.mark.parametrize("cache", ["valid", "stale"])
def test_a_rebuild_on_a_read_only_filesystem_names_what_it_could_not_change(tmp_path, records, cache):
    from read_only_mount import run_on_a_read_only_mount
    path = tmp_path / "b.bin"
    WRITERS[3](path, records)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    if cache == "stale":
        os.utime(path, ns=(0, path.stat().st_mtime_ns + 1_000_000))
    # The sanitizers' runtime, when preloaded, stays: the module of a sanitized build needs it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = run_on_a_read_only_mount(tmp_path, [sys.executable, "-c", REBUILD if cache == "valid" else BUILD,
                                               str(path)], env)
    if done is None:
        pytest.skip("no read-only mount can be made here")
    # The cache there, valid or stale, stays until a whole new one is there: the build's own folder is
    # refused first, and the old cache still reads by its folder.
    folder = re.escape(cache_dir(path))
    assert re.search(f"OSError: \\[Errno 30\\] 创建缓存目录失败: Read-only file system, file={folder}$", done.stderr.strip()), \
        done.stderr[-2000:]
    column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(cache_dir(path), 0) \
        if cache == "stale" else korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)
    assert len(column["factor"]) == len(records)

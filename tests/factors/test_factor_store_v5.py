"""The columnar factor store's Python functions, against stores written by
the independent fixture writer in store_files.py."""
import fcntl
import json
import math
import os
import re
import struct
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest

import korvanta
import store_files as sf

D1, D2, D3 = 20240102, 20240103, 20240104
INF = float("inf")


def colblk(d):
    return os.path.join(d, "factors.colblk")


def idx(d):
    return os.path.join(d, "factors.idx")


def mixed_store(compressed_first=False):
    """Unsorted dates, a duplicate key across batches, +inf, a short record."""
    s = sf.Store(["alpha", "beta", "gamma"])
    s.add([(D2, "600000", [1.0, 2.0, 3.0]), (D1, "000001", [4.0, INF, 6.0])], compressed=compressed_first)
    s.add([(D3, "830001", [7.0, 8.0]), (D2, "600000", [9.0, 10.0, 11.0])], compressed=True)
    s.add([(D1, "300750", [np.nan, 12.0, -INF]), (D1, "000001", [13.0, 14.0, 15.0])])
    return s


def flat_reference(store, k):
    cells = store.reference_cells(k)
    dates = sorted(set(store.dates))
    codes = sorted(set(store.codes))
    rows = sorted((dates.index(d), codes.index(c), v) for (d, c), v in cells.items())
    return rows


def flat(result):
    assert result["date_id"].dtype == np.uint32 and result["code_id"].dtype == np.uint32
    assert result["factor"].dtype == np.float32
    return [(int(a), int(b), float(v)) for a, b, v in zip(result["date_id"], result["code_id"], result["factor"])]


# ---- creating and resuming ----------------------------------------------------------

def test_new_store_is_byte_exact(tmp_path):
    d = str(tmp_path / "a" / "b")
    korvanta.factor_store_v5_open(d, ["f0", "因子一", ""])
    assert sf.read_file(colblk(d)) == sf.header(0, 3, 0, 0, 0)
    assert sf.read_file(idx(d)) == sf.idx_bytes(["f0", "因子一", ""], [], [])
    assert sorted(os.listdir(d)) == ["factors.colblk", "factors.idx"]
    # Opened again: resumed, nothing changes.
    korvanta.factor_store_v5_open(d, ["f0", "因子一", ""])
    assert sf.read_file(colblk(d)) == sf.header(0, 3, 0, 0, 0)


def test_open_resumes_fixture_store_and_keeps_its_names(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    before = sf.read_file(colblk(d))
    korvanta.factor_store_v5_open(d, ["x", "y", "z"])  # same count, other names
    assert sf.read_file(colblk(d)) == before
    assert sf.read_file(idx(d)) == s.idx(0)
    assert korvanta.factor_store_v5_info(d)["factor_names"] == ["alpha", "beta", "gamma"]


@pytest.mark.parametrize("names, text", [
    (["a", "b", "c", "d"], "断点续算因子数不匹配: idx=3, 期望=4"),
    (["a", "b"], "断点续算因子数不匹配: idx=3, 期望=2"),
])
def test_open_refuses_another_factor_count(tmp_path, names, text):
    d = mixed_store().write(str(tmp_path / "s"))
    with pytest.raises(OSError) as e:
        korvanta.factor_store_v5_open(d, names)
    assert str(e.value) == text + ", file=" + idx(d)


def test_open_refuses_header_factor_count_other_than_idx(tmp_path):
    d = str(tmp_path / "s")
    sf.Store(["a", "b"]).write(d)
    with open(colblk(d), "r+b") as f:
        f.seek(20)
        f.write(struct.pack("<I", 5))
    with pytest.raises(OSError, match="^colblk factor_count=5 与 idx factor_count=2 不一致, file=" + re.escape(colblk(d)) + "$"):
        korvanta.factor_store_v5_open(d, ["a", "b"])


@pytest.mark.parametrize("missing", ["factors.idx", "factors.colblk"])
def test_open_refuses_a_store_missing_one_file(tmp_path, missing):
    d = mixed_store().write(str(tmp_path / "s"))
    os.remove(os.path.join(d, missing))
    kept = {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)}
    with pytest.raises(OSError) as e:
        korvanta.factor_store_v5_open(d, ["a", "b", "c"])
    assert missing in str(e.value)
    assert {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)} == kept


def test_open_recreates_a_lone_header_only_data_file(tmp_path):
    d = str(tmp_path / "s")
    os.makedirs(d)
    with open(colblk(d), "wb") as f:
        f.write(sf.header(0, 9, 0, 0, 0))
    korvanta.factor_store_v5_open(d, ["a"])
    assert sf.read_file(colblk(d)) == sf.header(0, 1, 0, 0, 0)
    assert sf.read_file(idx(d)) == sf.idx_bytes(["a"], [], [])


def test_open_refuses_overlong_name_before_writing(tmp_path):
    d = str(tmp_path / "s")
    with pytest.raises(OSError, match="65535"):
        korvanta.factor_store_v5_open(d, ["ok", "x" * 65536])
    assert not os.path.exists(d)
    korvanta.factor_store_v5_open(d, ["x" * 65535])
    assert korvanta.factor_store_v5_info(d)["factor_names"] == ["x" * 65535]


@pytest.mark.parametrize("tail_kind", ["torn payload", "partial head", "torn compressed"])
def test_resume_cuts_a_torn_last_chunk(tmp_path, tail_kind):
    s = mixed_store()
    good = s.colblk()
    torn = s.next_chunk([(D1, "600000", [1, 2, 3]), (D2, "000001", [4, 5, 6])],
                        compressed=tail_kind == "torn compressed")
    tail = {"torn payload": torn[:-5], "partial head": torn[:5], "torn compressed": torn[:-3]}[tail_kind]
    d = s.write(str(tmp_path / "s"), tail=tail)
    korvanta.factor_store_v5_open(d, s.names)
    assert sf.read_file(colblk(d)) == good
    korvanta.factor_store_v5_project_only(d)
    data = sf.read_file(colblk(d))
    P = sf.parse_header(data)["projection_offset"]
    assert P == len(good)
    F, N, _, segments = sf.parse_projection(data, P)
    assert (F, N) == (3, s.record_count)
    assert segments == [s.triplets(k) for k in range(3)]


def test_idx_is_replaced_by_rename_never_rewritten_in_place(tmp_path):
    d = mixed_store().write(str(tmp_path / "s"), project=True)
    old = str(tmp_path / "old_idx")
    os.link(idx(d), old)
    korvanta.factor_store_v5_open(d, ["a", "b", "c"])  # writes is_projected 0
    assert struct.unpack_from("<Q", sf.read_file(idx(d)), 24)[0] == 0
    assert struct.unpack_from("<Q", sf.read_file(old), 24)[0] == 1
    assert sorted(os.listdir(d)) == ["factors.colblk", "factors.idx"]  # no temporary left


# ---- projection -------------------------------------------------------------------------

def test_project_only_matches_fixture_projection(tmp_path):
    s = mixed_store(compressed_first=True)
    d = s.write(str(tmp_path / "s"))
    before = sf.read_file(colblk(d))
    korvanta.factor_store_v5_project_only(d)
    data = sf.read_file(colblk(d))
    assert data[64:len(before)] == before[64:]
    h = sf.parse_header(data)
    assert h["projection_offset"] == len(before)
    assert (h["record_count"], h["chunk_count"], h["date_count"], h["code_count"]) == (6, 3, 3, 4)
    F, N, index, segments = sf.parse_projection(data, len(before))
    assert (F, N) == (3, 6)
    assert index[0][0] == len(before) + 12 + 16 * 3
    for k in range(1, 3):
        assert index[k][0] == index[k - 1][0] + index[k - 1][1]
    assert index[-1][0] + index[-1][1] == len(data)
    assert segments == [s.triplets(k) for k in range(3)]
    assert os.path.getsize(os.path.join(d, "factors.proj_tmp")) == 4 * 3 * 6
    assert sf.read_file(idx(d)) == s.idx(1)
    assert korvanta.factor_store_v5_info(d)["is_projected"] is True


def test_project_only_leaves_a_projected_store_unchanged(tmp_path):
    d = mixed_store().write(str(tmp_path / "s"), project=True)
    files = {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)}
    korvanta.factor_store_v5_project_only(d, n_jobs=4)
    assert {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)} == files


def test_project_only_of_empty_store_only_sets_the_flag(tmp_path):
    d = str(tmp_path / "s")
    korvanta.factor_store_v5_open(d, ["a", "b"])
    korvanta.factor_store_v5_project_only(d)
    assert sf.read_file(colblk(d)) == sf.header(0, 2, 0, 0, 0)
    assert sf.read_file(idx(d)) == sf.idx_bytes(["a", "b"], [], [], is_projected=1)
    assert korvanta.factor_store_v5_info(d)["is_projected"] is False


def test_open_on_projected_store_keeps_area_and_clears_flag(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"), project=True)
    data = sf.read_file(colblk(d))
    korvanta.factor_store_v5_open(d, s.names)
    assert sf.read_file(colblk(d)) == data
    assert sf.read_file(idx(d)) == s.idx(0)
    assert korvanta.factor_store_v5_info(d)["is_projected"] is True


@pytest.mark.parametrize("prepare, text", [
    (lambda d: os.remove(idx(d)), "读取 idx 失败: 读取 idx 文件失败 "),
    (lambda d: open(idx(d), "wb").write(b"short"), "读取 idx 失败: idx header 过短"),
    (lambda d: os.remove(colblk(d)), "打开存储失败: 存储目录不完整"),
])
def test_project_only_errors_are_prefixed(tmp_path, prepare, text):
    d = mixed_store().write(str(tmp_path / "s"))
    prepare(d)
    with pytest.raises(OSError) as e:
        korvanta.factor_store_v5_project_only(d)
    assert str(e.value).startswith(text)


# ---- reading ---------------------------------------------------------------------------

@pytest.mark.parametrize("project", [False, True])
@pytest.mark.parametrize("k", [0, 1, 2])
def test_read_factor_matches_brute_force_reference(tmp_path, project, k):
    s = mixed_store(compressed_first=True)
    d = s.write(str(tmp_path / "s"), project=project)
    assert flat(korvanta.factor_store_v5_read_factor(d, k)) == flat_reference(s, k)


def test_read_factor_before_and_after_projecting(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    before = [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(3)]
    korvanta.factor_store_v5_project_only(d)
    assert [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(3)] == before
    # Codes sorted: 000001, 300750, 600000, 830001. (D2, 600000) was written
    # twice: the later value wins; (D1, 000001) beta was +inf, then 14.0;
    # (D1, 300750) gamma is -inf and reads as missing.
    assert (1, 2, 9.0) in before[0] and (1, 2, 1.0) not in before[0]
    assert (0, 0, 14.0) in before[1]
    assert not [c for r, c, _ in before[2] if (r, c) == (0, 1)]


def test_read_factor_positions_in_sorted_axes(tmp_path):
    s = sf.Store(["v"]).add([(D2, "600000", [5.0]), (D1, "000001", [np.nan])])
    d = s.write(str(tmp_path / "s"))
    assert flat(korvanta.factor_store_v5_read_factor(d, 0)) == [(1, 1, 5.0)]


def test_read_factor_all_nan_and_empty(tmp_path):
    d = sf.Store(["v", "w"]).add([(D1, "000001", [np.nan])]).write(str(tmp_path / "s"))
    r = korvanta.factor_store_v5_read_factor(d, 0)
    assert [len(r[k]) for k in ("date_id", "code_id", "factor")] == [0, 0, 0]
    e = str(tmp_path / "e")
    korvanta.factor_store_v5_open(e, ["v"])
    assert flat(korvanta.factor_store_v5_read_factor(e, 0)) == []


@pytest.mark.parametrize("col_idx, error, text", [
    (3, ValueError, "col_idx 3 超出范围（共 3 个因子）"),
    (-1, OverflowError, None),
    (None, TypeError, None),
    ("1", TypeError, None),
])
def test_read_factor_argument_errors(tmp_path, col_idx, error, text):
    d = mixed_store().write(str(tmp_path / "s"))
    with pytest.raises(error) as e:
        korvanta.factor_store_v5_read_factor(d, col_idx)
    if text:
        assert str(e.value) == text


def test_read_factor_last_index_and_keywords(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    assert flat(korvanta.factor_store_v5_read_factor(col_idx=2, store_dir=d)) == flat_reference(s, 2)


def test_template_axes(tmp_path):
    s = sf.Store(["v"])
    s.add([(D2, "600000", [1.0])]).add([(D1, "000001", [1.0]), (D1, "830001", [1.0])])
    s.add([(D2, "900901", [1.0]), (D2, "430002", [1.0]), (D2, "", [1.0])])
    d = s.write(str(tmp_path / "s"))
    t = korvanta.factor_store_v5_template(d)
    assert t["dates"].dtype == np.int32 and t["dates"].tolist() == [D1, D2]
    assert t["stocks"] == ["", "000001.SZ", "430002.BJ", "600000.SH", "830001.BJ", "900901.SH"]
    e = str(tmp_path / "e")
    korvanta.factor_store_v5_open(e, ["v"])
    t = korvanta.factor_store_v5_template(e)
    assert t["dates"].tolist() == [] and t["stocks"] == []


def test_info_record(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    info = korvanta.factor_store_v5_info(d)
    assert list(info) == ["record_count", "factor_count", "is_projected", "factor_names"]
    assert info == {"record_count": 6, "factor_count": 3, "is_projected": False,
                    "factor_names": ["alpha", "beta", "gamma"]}


def reader_fixture(tmp_path, mutate):
    d = mixed_store().write(str(tmp_path / "s"))
    mutate(d)
    return d


def overwrite(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def damage_a_segment(d):
    """A projected store whose first segment is no zstd frame: only reading that factor meets it."""
    mixed_store().write(d, project=True)
    data = bytearray(sf.read_file(colblk(d)))
    _, _, index, _ = sf.parse_projection(data, sf.parse_header(data)["projection_offset"])
    data[index[0][0]] ^= 0xFF
    overwrite(colblk(d), 0, bytes(data))


# The damage, the text its refusal starts with, the file it names (the store
# folder itself where a file is missing) and whether opening the store meets it.
@pytest.mark.parametrize("mutate, text, named, at_open", [
    (lambda d: os.remove(idx(d)), "存储目录不完整: 缺少 colblk 或 idx: \"", str, True),
    (lambda d: open(colblk(d), "wb").write(sf.header(0, 3, 0, 0, 0)[:63]),
     "colblk 文件过短: 63 字节，不足 64 字节的 header", colblk, True),
    (lambda d: overwrite(colblk(d), 0, b"KVFBINV4"),
     "colblk 魔数错误: [75, 86, 70, 66, 73, 78, 86, 52]（期望 [75, 86, 70, 66, 73, 78, 86, 53]）", colblk, True),
    (lambda d: overwrite(colblk(d), 8, struct.pack("<I", 4)), "不支持的 colblk 版本 4，期望 5", colblk, True),
    (lambda d: open(idx(d), "wb").write(b"short"), "idx header 过短", idx, True),
    (lambda d: overwrite(idx(d), 0, b"XXXXXXXX"), "idx 魔数错误: [88, 88, 88, 88, 88, 88, 88, 88]", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["a"], [], [])[:65]), "idx 因子名区截断", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["abc"], [], [])[:67]), "idx 因子名截断", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["a"], [1], [])[:-1]), "idx 日期区截断", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["a"], [], ["1"])[:-1]), "idx 股票区截断", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["a"], [], []).replace(b"\x01\x00a", b"\x01\x00\xff")),
     "idx 因子名 utf8 失败: ", idx, True),
    (lambda d: open(idx(d), "wb").write(sf.idx_bytes(["a"], [], ["1"]).replace(b"1\0", b"\xff\0")),
     "idx 股票 utf8 失败: ", idx, True),
    (damage_a_segment, "投影段解压失败: ", colblk, False),
])
def test_reader_errors(tmp_path, mutate, text, named, at_open):
    d = reader_fixture(tmp_path, mutate)
    reads = [lambda: korvanta.factor_store_v5_read_factor(d, 0)]
    if at_open:
        reads += [lambda: korvanta.factor_store_v5_info(d), lambda: korvanta.factor_store_v5_template(d)]
    for read in reads:
        with pytest.raises(OSError) as e:
            read()
        assert str(e.value).startswith(text)
        assert named(d) in str(e.value)


def test_reader_error_for_missing_directory(tmp_path):
    d = str(tmp_path / "nope")
    # Not there (yet): a store being created has its data file before its idx.
    for read in (lambda: korvanta.factor_store_v5_read_factor(d, 0), lambda: korvanta.factor_store_v5_info(d),
                 lambda: korvanta.factor_store_v5_template(d)):
        with pytest.raises(FileNotFoundError, match="^存储目录不完整: 缺少 colblk 或 idx: "):
            read()
    assert not os.path.exists(d)


def test_reader_stops_at_a_chunk_beyond_the_file(tmp_path):
    s = mixed_store()
    torn = sf.chunk(sf.payload([0], [0], [[0, 0, 0]]), 1)[:-2]
    d = s.write(str(tmp_path / "s"), tail=torn)
    assert flat(korvanta.factor_store_v5_read_factor(d, 0)) == flat_reference(s, 0)


# ---- conversion of compressed chunks ---------------------------------------------------------

def raw_version(store):
    s = sf.Store(store.names)
    s.dates, s.codes = store.dates, store.codes
    s.batches = [(a, b, c, False) for a, b, c, _ in store.batches]
    return s


def test_decompress_inplace_turns_compressed_chunks_raw(tmp_path, capfd):
    s = mixed_store(compressed_first=True)
    d = s.write(str(tmp_path / "s"))
    korvanta.factor_store_v5_decompress_inplace(d)
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()
    assert sorted(os.listdir(d)) == ["factors.colblk", "factors.idx"]
    assert capfd.readouterr().out == "✅ 转换完成，3 chunks 已转为不压缩格式\n"
    korvanta.factor_store_v5_decompress_inplace(d)  # all raw: the same file again
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()


def test_decompress_inplace_of_projected_store_clears_projection(tmp_path):
    s = mixed_store(compressed_first=True)
    d = s.write(str(tmp_path / "s"), project=True)
    korvanta.factor_store_v5_decompress_inplace(d)
    data = sf.read_file(colblk(d))
    assert data == raw_version(s).colblk()
    assert korvanta.factor_store_v5_info(d)["is_projected"] is False
    assert flat(korvanta.factor_store_v5_read_factor(d, 1)) == flat_reference(s, 1)
    korvanta.factor_store_v5_project_only(d)
    data = sf.read_file(colblk(d))
    _, _, _, segments = sf.parse_projection(data, sf.parse_header(data)["projection_offset"])
    assert segments == [s.triplets(k) for k in range(3)]


def converted(d):
    """The converted file a conversion killed midway left: a temporary nobody holds locked."""
    return os.path.join(d, "factors.colblk.tmp.k1lLed")


def leave_a_killed_conversion(d):
    with open(converted(d), "wb") as f:
        f.write(sf.header(1, 3, 1, 1, 1) + b"\0" * 50)


def append_a_chunk_of_wrong_length(d):
    """A counted last chunk whose frame decodes to 4 bytes more than its record."""
    with open(colblk(d), "ab") as f:
        f.write(sf.chunk(sf.payload([0], [0], [[0, 0, 0]]) + b"\0\0\0\0", 1, compressed=True))
    data = bytearray(sf.read_file(colblk(d)))
    h = sf.parse_header(data)
    count_chunks(data, h["chunk_count"] + 1, h["record_count"] + 1)
    with open(colblk(d), "wb") as f:
        f.write(data)


# mixed_store(): a raw chunk of 48 bytes, then a compressed one whose frame starts at 64 + 48 + 8.
# The damage, the text of its refusal and the file the text names.
@pytest.mark.parametrize("mutate, text, named", [
    (lambda d: overwrite(colblk(d), 0, b"KVFBINV0"), "colblk 魔数错误: ", colblk),
    (lambda d: overwrite(colblk(d), 8, struct.pack("<I", 6)), "不支持的 colblk 版本 6，期望 5", colblk),
    (lambda d: open(colblk(d), "wb").write(sf.header(0, 3, 0, 0, 0)[:40]), "failed to fill whole buffer", colblk),
    # The frame's descriptor, past its magic: the chunk is stored, but is not one frame.
    (lambda d: overwrite(colblk(d), 64 + 48 + 8 + 4, b"\xff\xff\xff\xff"), "factors.colblk\" 偏移 112: chunk 无效",
     colblk),
    (append_a_chunk_of_wrong_length, "factors.colblk\" 偏移 211: chunk 无效", colblk),
    (lambda d: os.remove(colblk(d)), "No such file or directory", colblk),
    (lambda d: os.remove(idx(d)), "读取 idx 文件失败 ", idx),
    (lambda d: open(idx(d), "wb").write(b"short"), "idx header 过短", idx),
])
@pytest.mark.parametrize("stale", [False, True])
def test_decompress_inplace_errors_leave_the_data_file_and_no_converted_file(tmp_path, mutate, text, named, stale):
    d = mixed_store().write(str(tmp_path / "s"))
    mutate(d)
    if stale:
        leave_a_killed_conversion(d)
    before = {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)}
    with pytest.raises(OSError) as e:
        korvanta.factor_store_v5_decompress_inplace(d)
    assert text in str(e.value)
    assert named(d) in str(e.value)
    # Nothing changes, what a killed conversion left included, and nothing is added.
    assert {n: sf.read_file(os.path.join(d, n)) for n in os.listdir(d)} == before


def test_decompress_inplace_without_chunks_and_progress_lines(tmp_path, capfd):
    d = str(tmp_path / "e")
    korvanta.factor_store_v5_open(d, ["a"])
    korvanta.factor_store_v5_decompress_inplace(d)
    assert sf.read_file(colblk(d)) == sf.header(0, 1, 0, 0, 0)
    assert capfd.readouterr().out == "✅ 转换完成，0 chunks 已转为不压缩格式\n"
    # 25000 one-record chunks: two progress lines before the completion line.
    one = sf.chunk(sf.payload([0], [0], [[0x3F800000]]), 1)
    many = str(tmp_path / "m")
    os.makedirs(many)
    with open(colblk(many), "wb") as f:
        f.write(sf.header(25000, 1, 25000, 1, 1) + one * 25000)
    with open(idx(many), "wb") as f:
        f.write(sf.idx_bytes(["a"], [D1], ["000001"]))
    korvanta.factor_store_v5_decompress_inplace(many)
    assert capfd.readouterr().out.splitlines() == [
        "已转换 10000 chunks...", "已转换 20000 chunks...", "✅ 转换完成，25000 chunks 已转为不压缩格式"]


# ---- argument rules --------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda d: korvanta.factor_store_v5_open(d, "abc"),
    lambda d: korvanta.factor_store_v5_open(d, [1, 2]),
    lambda d: korvanta.factor_store_v5_info(1),
    lambda d: korvanta.factor_store_v5_project_only(d, n_jobs=None),
    lambda d: korvanta.factor_store_v5_export_factors_parquet(d, d + "/o", "alpha"),
    lambda d: korvanta.factor_store_v5_export_factors_parquet(d, d + "/o", ["alpha"], n_jobs=None),
])
def test_type_errors(tmp_path, call):
    d = mixed_store().write(str(tmp_path / "s"))
    with pytest.raises(TypeError):
        call(d)


def test_negative_counts_overflow(tmp_path):
    d = mixed_store().write(str(tmp_path / "s"))
    with pytest.raises(OverflowError):
        korvanta.factor_store_v5_project_only(d, n_jobs=-1)
    with pytest.raises(OverflowError):
        korvanta.factor_store_v5_export_factors_parquet(d, d + "/o", ["alpha"], n_jobs=-1)


def test_docstrings_open_with_their_signatures():
    import inspect
    assert str(inspect.signature(korvanta.factor_store_v5_export_factors_parquet)) == \
        "(store_dir, output_dir, factor_names, n_jobs=Ellipsis)"
    assert str(inspect.signature(korvanta.factor_store_v5_read_factor)) == "(store_dir, col_idx)"
    assert "col_idx" in korvanta.factor_store_v5_read_factor.__doc__


@pytest.mark.parametrize("seed", [1, 2])
def test_random_store_reads_like_the_reference_before_and_after_projection(tmp_path, seed):
    rng = np.random.default_rng(seed)
    s = sf.Store([f"f{k}" for k in range(5)])
    dates = rng.choice(np.arange(20200101, 20200161), size=12, replace=False).tolist()
    codes = [f"{c:06d}" for c in rng.choice(999999, size=15, replace=False)]
    for b in range(25):
        n = int(rng.integers(1, 30))
        records = []
        for _ in range(n):
            values = rng.standard_normal(int(rng.integers(0, 7))).astype(np.float32)
            values[rng.random(len(values)) < 0.1] = np.inf
            records.append((int(rng.choice(dates)), str(rng.choice(codes)), values.tolist()))
        s.add(records, compressed=bool(rng.random() < 0.4))
    d = s.write(str(tmp_path / "s"))
    for k in range(5):
        assert flat(korvanta.factor_store_v5_read_factor(d, k)) == flat_reference(s, k)
    korvanta.factor_store_v5_project_only(d)
    data = sf.read_file(colblk(d))
    _, _, _, segments = sf.parse_projection(data, sf.parse_header(data)["projection_offset"])
    assert segments == [s.triplets(k) for k in range(5)]
    for k in range(5):
        assert flat(korvanta.factor_store_v5_read_factor(d, k)) == flat_reference(s, k)


def damaged_variants(data, rng):
    """Truncations at every length, then random overwrites of a few bytes."""
    for n in range(len(data)):
        yield data[:n]
    for _ in range(300):
        d = bytearray(data)
        for at in rng.integers(0, len(d), size=int(rng.integers(1, 4))):
            d[at] = int(rng.integers(0, 256))
        yield bytes(d)
    for at in range(64, len(data) - 8, 4):  # huge counts and sizes in every u32 place
        yield data[:at] + b"\xff\xff\xff\x7f" + data[at + 4:]


@pytest.mark.parametrize("project", [False, True])
def test_damaged_data_files_give_errors_or_results_never_a_crash(tmp_path, project):
    s = mixed_store(compressed_first=True)
    d = s.write(str(tmp_path / "s"), project=project)
    data = sf.read_file(colblk(d))
    idx_data = sf.read_file(idx(d))
    rng = np.random.default_rng(3)
    readers = (lambda: korvanta.factor_store_v5_info(d), lambda: korvanta.factor_store_v5_read_factor(d, 1),
               lambda: korvanta.factor_store_v5_template(d))
    writers = (lambda: korvanta.factor_store_v5_project_only(d), lambda: korvanta.factor_store_v5_decompress_inplace(d))
    for i, variant in enumerate(damaged_variants(data, rng)):
        # The calls that write files run on every fifth variant: they cost a file each.
        for call in readers + (writers if i % 5 == 0 else ()):
            with open(colblk(d), "wb") as f:
                f.write(variant)
            with open(idx(d), "wb") as f:
                f.write(idx_data)
            try:
                call()
            except (OSError, ValueError):
                pass


def test_damaged_idx_files_give_errors_or_results_never_a_crash(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    idx_data = sf.read_file(idx(d))
    rng = np.random.default_rng(4)
    for variant in damaged_variants(idx_data, rng):
        with open(idx(d), "wb") as f:
            f.write(variant)
        try:
            korvanta.factor_store_v5_read_factor(d, 0)
        except (OSError, ValueError):
            pass


@pytest.mark.parametrize("ids", ["a new date", "known ids"])
def test_resume_cuts_a_whole_chunk_the_header_does_not_count(tmp_path, ids):
    # The last append wrote its chunk whole, but was killed before its header and idx.
    s = mixed_store()
    records = {"a new date": [(D1, "600000", [1, 2, 3]), (20240201, "000001", [4, 5, 6])],
               "known ids": [(D1, "600000", [1, 2, 3])]}[ids]
    d = s.write(str(tmp_path / "s"), tail=s.next_chunk(records))
    assert store_view(d) == (s.record_count, [flat_reference(s, k) for k in range(3)])
    korvanta.factor_store_v5_open(d, s.names)
    assert sf.read_file(colblk(d)) == s.colblk()
    korvanta.factor_store_v5_project_only(d)
    assert korvanta.factor_store_v5_info(d)["record_count"] == s.record_count


def idx_temporary(directory, suffix):
    return os.path.join(directory, "factors.idx.tmp." + suffix)


def killed_while_replacing_the_idx(directory):
    """A store as a run killed between renaming its idx leaves it: the data
    header and chunks count the last batch, whose new code only the stale
    temporary "factors.idx.tmp.XXXXXX" names."""
    s = mixed_store()
    full = sf.Store(s.names)
    full.dates, full.codes, full.batches = list(s.dates), list(s.codes), list(s.batches)
    full.add([(D1, "688001", [1, 2, 3]), (D3, "600000", [4, 5, 6])])
    os.makedirs(directory)
    with open(colblk(directory), "wb") as f:
        f.write(full.colblk())
    with open(idx(directory), "wb") as f:
        f.write(s.idx())
    with open(idx_temporary(directory, "k1lLed"), "wb") as f:
        f.write(full.idx())
    return s, full


def store_view(d):
    return (korvanta.factor_store_v5_info(d)["record_count"],
            [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(3)])


def test_a_store_killed_while_replacing_its_idx_reads_alike_everywhere(tmp_path):
    d = str(tmp_path / "s")
    s, full = killed_while_replacing_the_idx(d)
    assert sf.parse_header(sf.read_file(colblk(d)))["record_count"] == s.record_count + 2
    want = (s.record_count, [flat_reference(s, k) for k in range(3)])
    assert store_view(d) == want
    # Opening repairs it: the stale temporary goes, the data file holds and counts what the idx names.
    korvanta.factor_store_v5_open(d, s.names)
    assert sorted(os.listdir(d)) == ["factors.colblk", "factors.idx"]
    assert sf.read_file(colblk(d)) == s.colblk()
    assert store_view(d) == want
    korvanta.factor_store_v5_project_only(d)
    assert store_view(d) == want


def test_a_second_writer_of_a_store_fails_at_once(tmp_path):
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    before = sf.read_file(colblk(d)), sf.read_file(idx(d))
    held = os.open(d, os.O_RDONLY)  # the lock a running writer holds on its store
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for write in (lambda: korvanta.factor_store_v5_open(d, s.names),
                      lambda: korvanta.factor_store_v5_project_only(d),
                      lambda: korvanta.factor_store_v5_decompress_inplace(d)):
            with pytest.raises(OSError, match=f"另一个运行正在写入 \"{d}\".*another run is writing it"):
                write()
        assert (sf.read_file(colblk(d)), sf.read_file(idx(d))) == before
        assert flat(korvanta.factor_store_v5_read_factor(d, 0)) == flat_reference(s, 0)  # readers take no lock
    finally:
        os.close(held)
    korvanta.factor_store_v5_project_only(d)
    assert korvanta.factor_store_v5_info(d)["is_projected"]


def test_resume_cuts_the_area_of_an_interrupted_projection(tmp_path):
    # The projection area was appended, but the header still says unprojected.
    s = mixed_store(compressed_first=True)
    good = s.colblk()
    d = s.write(str(tmp_path / "s"), tail=s.projection(len(good)))
    korvanta.factor_store_v5_project_only(d)
    data = sf.read_file(colblk(d))
    assert data[:64] != good[:64] and data[64:len(good)] == good[64:]
    assert sf.parse_header(data)["projection_offset"] == len(good)
    _, _, _, segments = sf.parse_projection(data, len(good))
    assert segments == [s.triplets(k) for k in range(3)]


# ---- conversion of what a killed run left ------------------------------------------------------

def left_by_a_killed_append(d, kind):
    """The store mixed_store() holds, with what a run killed in its next
    append leaves behind; returns the store whose records every reader and
    `open` report."""
    s = mixed_store()
    if kind == "idx not replaced":
        killed_while_replacing_the_idx(d)
        return s
    tail = {
        "torn payload": lambda: s.next_chunk([(D1, "600000", [1, 2, 3]), (D2, "000001", [4, 5, 6])])[:-5],
        "partial head": lambda: s.next_chunk([(D1, "600000", [1, 2, 3])])[:5],
        "torn compressed": lambda: s.next_chunk([(D1, "600000", [1, 2, 3])], compressed=True)[:-3],
        # Written whole, but killed before its header and idx: a new date only it names.
        "unindexed chunk": lambda: s.next_chunk([(D1, "600000", [1, 2, 3]), (20240201, "000001", [4, 5, 6])]),
    }[kind]()
    s.write(d, tail=tail)
    return s


@pytest.mark.parametrize("kind", ["torn payload", "partial head", "torn compressed", "unindexed chunk",
                                  "idx not replaced"])
def test_decompress_inplace_converts_what_every_reader_and_open_see(tmp_path, capfd, kind):
    d = str(tmp_path / "s")
    s = left_by_a_killed_append(d, kind)
    want = (s.record_count, [flat_reference(s, k) for k in range(3)])
    assert store_view(d) == want
    korvanta.factor_store_v5_decompress_inplace(d)
    assert capfd.readouterr().out == "✅ 转换完成，3 chunks 已转为不压缩格式\n"
    # The converted file holds the stored chunks raw, its header counting them.
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()
    assert store_view(d) == want
    assert sorted(os.listdir(d)) == ["factors.colblk", "factors.idx"]
    korvanta.factor_store_v5_open(d, s.names)  # nothing left for open to cut
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()


@pytest.mark.parametrize("linked", [False, True], ids=["data file", "data file a link"])
def test_decompress_inplace_removes_only_what_killed_conversions_left(tmp_path, capfd, leftovers, linked):
    # The converted file is a temporary beside the file it replaces: through a
    # link, beside the file the link names. Only the unlocked temporaries of
    # that file go; a user's "<name>.new", a link of that name and the
    # temporaries beside the link's own name stay.
    s = mixed_store()
    d = s.write(str(tmp_path / "s"))
    data = Path(colblk(d))
    if linked:
        data = tmp_path / "real" / "my_data.colblk"
        data.parent.mkdir()
        os.rename(colblk(d), data)
        os.symlink(data, colblk(d))
        leftovers.beside(colblk(d), ".tmp.", own=False)
        leftovers.user_file(f"{data}.new")
        leftovers.user_file(f"{colblk(d)}.new")
    else:
        leftovers.user_link(f"{colblk(d)}.new", tmp_path / "outside")
    leftovers.beside(data, ".tmp.")
    leftovers.user_files(data.parent, ".tmp.")
    korvanta.factor_store_v5_decompress_inplace(d)
    capfd.readouterr()
    leftovers.check()
    assert os.path.islink(colblk(d)) == linked
    assert os.path.islink(f"{colblk(d)}.new") != linked
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()
    assert store_view(d) == (s.record_count, [flat_reference(s, k) for k in range(3)])


# ---- store files that are not regular files -----------------------------------------------

STORE_CALLS = {
    "info": lambda d: korvanta.factor_store_v5_info(d),
    "open": lambda d: korvanta.factor_store_v5_open(d, ["a", "b"]),
    "read_factor": lambda d: korvanta.factor_store_v5_read_factor(d, 0),
    "decompress_inplace": lambda d: korvanta.factor_store_v5_decompress_inplace(d),
}


@pytest.mark.parametrize("name", ["factors.colblk", "factors.idx"])
@pytest.mark.parametrize("call", sorted(STORE_CALLS))
def test_a_store_file_that_is_not_a_regular_file_is_refused(tmp_path, make_node, name, call):
    s = sf.Store(["a", "b"]).add([(20240102, "000001", [1.0, 2.0])])
    d = s.write(str(tmp_path / "s"))
    os.remove(os.path.join(d, name))
    node = make_node(d, name)
    with pytest.raises(OSError, match=node.refusal):
        STORE_CALLS[call](d)
    node.check_untouched()  # and no converted file or temporary left in the store



FOLDER_CALLS = dict(STORE_CALLS, template=lambda d: korvanta.factor_store_v5_template(d),
                    project_only=lambda d: korvanta.factor_store_v5_project_only(d))
FOLDER_TEXTS = {"open": "创建 store_dir 失败: ", "project_only": "读取 idx 失败: "}


@pytest.mark.parametrize("below", [False, True])
@pytest.mark.parametrize("call", sorted(FOLDER_CALLS))
def test_a_store_folder_that_is_not_a_directory_is_named(tmp_path, make_non_folder, call, below):
    # The store folder itself, or a folder on the way to it (the store then
    # missing): refused as "not a directory", not as an incomplete store.
    node = make_non_folder(tmp_path, "s")
    with pytest.raises(NotADirectoryError, match=re.escape(FOLDER_TEXTS.get(call, "")) + node.folder_refusal + "$"):
        FOLDER_CALLS[call](str(node.path / "inner") if below else str(node.path))
    node.check_untouched()


def test_a_projection_scratch_name_that_is_not_a_regular_file_is_refused(tmp_path, make_node):
    s = sf.Store(["a", "b"]).add([(20240102, "000001", [1.0, 2.0])])
    d = s.write(str(tmp_path / "s"))
    node = make_node(d, "factors.proj_tmp")
    with pytest.raises(OSError, match=node.refusal):
        korvanta.factor_store_v5_project_only(d)
    node.check_untouched()


# ---- torn tails and damage ------------------------------------------------------------------

def five_chunk_store(compressed=(1, 3)):
    """Five chunks of four records; the chunks numbered in `compressed` are stored compressed."""
    s = sf.Store(["alpha", "beta", "gamma"])
    for c in range(5):
        s.add([(D1 + c, f"{600000 + r:06d}", [c * 10 + r, -r, c + 0.5]) for r in range(4)],
              compressed=c in compressed)
    return s


EVEN_COMPRESSED = (0, 2, 4)


def chunk_heads(s):
    """The head offset of every chunk of s.colblk(), and the end of the last one."""
    heads, at = [], 64
    for i in range(len(s.batches)):
        heads.append(at)
        at += len(s.chunk_bytes(i))
    return heads + [at]


def prefix_store(s, chunks):
    """The store of the first `chunks` chunks of s, with s's dictionaries."""
    kept = sf.Store(s.names)
    kept.dates, kept.codes, kept.batches = s.dates, s.codes, s.batches[:chunks]
    return kept


def exported(d, name):
    """The Parquet export of one factor, its NaN cells as None."""
    out = os.path.join(os.path.dirname(d), "export_" + os.path.basename(d))
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, [name]) == 1
    table = pq.read_table(os.path.join(out, name + ".parquet")).to_pydict()
    return {k: [None if isinstance(v, float) and math.isnan(v) else v for v in col] for k, col in table.items()}


def every_read(d):
    """info, read_factor of every factor, template and the Parquet export."""
    info = korvanta.factor_store_v5_info(d)
    factors = [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(info["factor_count"])]
    template = korvanta.factor_store_v5_template(d)
    return info["record_count"], factors, list(template["dates"]), template["stocks"], exported(d, "alpha")


def expected_reads(s, directory):
    """every_read of the same records in a store written whole by the fixture writer."""
    return every_read(s.write(str(directory)))


def store_files(d):
    return {n: sf.read_file(os.path.join(d, n)) for n in ("factors.colblk", "factors.idx")}


def set_u32(data, at, value):
    data[at:at + 4] = struct.pack("<I", value)


def count_chunks(data, chunk_count, record_count):
    struct.pack_into("<Q", data, 12, record_count)
    struct.pack_into("<I", data, 24, chunk_count)


# Damage, by the chunk it hits: the offset the error names is that chunk's head.
def flip_zstd_magic(data, heads, i):
    data[heads[i] + 8] ^= 0xFF


def grow_count(data, heads, i):
    set_u32(data, heads[i] + 4, 1 << 20)


def count_one_more(data, heads, i):
    set_u32(data, heads[i] + 4, 5)  # a raw chunk: its size follows from its record count


def zero_count(data, heads, i):
    set_u32(data, heads[i] + 4, 0)


def zero_size(data, heads, i):
    set_u32(data, heads[i], 0)  # a compressed chunk read as raw


def raw_as_compressed(data, heads, i):
    set_u32(data, heads[i], 40)


def raw_as_compressed_past_the_end(data, heads, i):
    set_u32(data, heads[i], 1 << 20)


def grow_size_past_the_end(data, heads, i):
    set_u32(data, heads[i], 1 << 20)  # its zstd frame lies whole in the file


def shrink_size(data, heads, i):
    set_u32(data, heads[i], struct.unpack_from("<I", data, heads[i])[0] - 3)


def flip_date_id(data, heads, i):
    data[heads[i] + 8 + 4] ^= 0x08  # the second record's date id, in a raw chunk


ODD = (1, 3)


@pytest.mark.parametrize("compressed, damage, chunk", [
    (ODD, flip_zstd_magic, 1), (ODD, flip_zstd_magic, 3),
    (ODD, grow_count, 0), (ODD, grow_count, 2), (ODD, grow_count, 3), (ODD, grow_count, 4),
    (ODD, count_one_more, 2), (ODD, count_one_more, 4),
    (ODD, zero_count, 0), (ODD, zero_count, 2), (ODD, zero_count, 4),
    # The size field of the first, a middle and the last chunk.
    (EVEN_COMPRESSED, zero_size, 0), (EVEN_COMPRESSED, zero_size, 2), (EVEN_COMPRESSED, zero_size, 4),
    (ODD, zero_size, 1), (ODD, zero_size, 3),
    (ODD, raw_as_compressed, 0), (ODD, raw_as_compressed, 2), (ODD, raw_as_compressed, 4),
    (ODD, raw_as_compressed_past_the_end, 4),
    (EVEN_COMPRESSED, grow_size_past_the_end, 0), (EVEN_COMPRESSED, grow_size_past_the_end, 4),
    (EVEN_COMPRESSED, shrink_size, 2), (EVEN_COMPRESSED, shrink_size, 4),
    # An id out of range in a whole chunk, the last one too.
    (ODD, flip_date_id, 2), (ODD, flip_date_id, 4),
])
def test_damage_is_an_error_of_every_reader_and_open_and_changes_nothing(tmp_path, compressed, damage, chunk):
    assert_chunk_damage_everywhere(tmp_path, compressed, damage, chunk)


def assert_chunk_damage_everywhere(tmp_path, compressed, damage, chunk, what=""):
    """`damage` done to chunk `chunk` of five_chunk_store(compressed): refused everywhere at that chunk."""
    s = five_chunk_store(compressed)
    d = s.write(str(tmp_path / "s"))
    data = bytearray(sf.read_file(colblk(d)))
    heads = chunk_heads(s)
    damage(data, heads, chunk)
    with open(colblk(d), "wb") as f:
        f.write(data)
    assert_damage_everywhere(tmp_path, d, s, heads[chunk], what)


def assert_damage_everywhere(tmp_path, d, s, offset, what=""):
    assert_refused_everywhere(tmp_path, d, s, re.escape(f'colblk 已损坏: "{colblk(d)}" 偏移 {offset}: {what}'))


def assert_refused_everywhere(tmp_path, d, s, where):
    """Every reader, open, the projection and the conversion refuse the store
    with an error `where` (a pattern) finds; nothing is written, not even the
    export's folder."""
    before = store_files(d)
    reads = [lambda: korvanta.factor_store_v5_info(d), lambda: korvanta.factor_store_v5_template(d),
             lambda: korvanta.factor_store_v5_export_factors_parquet(d, str(tmp_path / "out"), ["beta"]),
             lambda: korvanta.factor_store_v5_open(d, s.names), lambda: korvanta.factor_store_v5_project_only(d),
             lambda: korvanta.factor_store_v5_decompress_inplace(d)]
    reads += [lambda k=k: korvanta.factor_store_v5_read_factor(d, k) for k in range(len(s.names))]
    for read in reads:
        with pytest.raises(OSError) as e:
            read()
        assert re.search(where, str(e.value)), str(e.value)
        assert store_files(d) == before
    assert not os.path.exists(tmp_path / "out")


def last_frame_without_its_size(data, heads, i):
    """The last chunk's frame written again without a content size, its head counting far more."""
    import zstandard
    raw = zstandard.ZstdDecompressor().decompress(bytes(data[heads[i] + 8:heads[i + 1]]))
    frame = zstandard.ZstdCompressor(level=3, write_content_size=False).compress(raw)
    data[heads[i]:] = struct.pack("<II", len(frame), 2**32 - 1) + frame


# A compressed chunk's own frame judges its record count, before anything is decoded or sized.
@pytest.mark.parametrize("damage, chunk, what", [
    (count_one_more, 1, "chunk 无效: zstd 帧内容 "), (grow_count, 3, "chunk 无效: zstd 帧内容 "),
    (last_frame_without_its_size, 4, "chunk 无效: zstd 帧至多解出 "),
])
def test_a_count_its_frame_cannot_hold_is_damage_its_frame_finds(tmp_path, damage, chunk, what):
    assert_chunk_damage_everywhere(tmp_path, (1, 3, 4), damage, chunk, what)


@pytest.mark.parametrize("cut", ["at its head", "inside its head", "inside its payload", "one byte short"])
def test_a_header_counting_two_chunks_more_than_are_whole_is_damage(tmp_path, cut):
    s = five_chunk_store()
    heads = chunk_heads(s)
    at = heads[3] + {"at its head": 0, "inside its head": 5, "inside its payload": 20,
                     "one byte short": heads[4] - heads[3] - 1}[cut]
    data = bytearray(s.colblk()[:at])
    count_chunks(data, 5, s.record_count)
    d = str(tmp_path / "s")
    s.write(d)
    with open(colblk(d), "wb") as f:
        f.write(data)
    assert_damage_everywhere(tmp_path, d, s, heads[3])


def torn_copy(s, whole, at, counted):
    """s's data file cut at `at` inside chunk `whole`, its header counting `counted` chunks."""
    data = bytearray(s.colblk()[:at])
    count_chunks(data, counted, sum(len(b[0]) for b in s.batches[:counted]))
    return data


@pytest.mark.parametrize("counted", ["uncounted half chunk", "counted last chunk cut"])
@pytest.mark.parametrize("chunk", [0, 2, 4])
@pytest.mark.parametrize("cut", ["at its head", "inside its head", "inside its payload", "one byte short"])
def test_a_torn_tail_reads_as_the_chunks_before_it_and_open_cuts_it(tmp_path, counted, chunk, cut):
    s = five_chunk_store()
    heads = chunk_heads(s)
    at = heads[chunk] + {"at its head": 0, "inside its head": 5, "inside its payload": 20,
                         "one byte short": heads[chunk + 1] - heads[chunk] - 1}[cut]
    d = s.write(str(tmp_path / "s"))
    with open(colblk(d), "wb") as f:
        f.write(torn_copy(s, chunk, at, chunk + (counted == "counted last chunk cut")))
    held = prefix_store(s, chunk)
    want = expected_reads(held, tmp_path / "whole")
    before = store_files(d)
    assert every_read(d) == want
    assert store_files(d) == before  # readers change nothing
    # Open cuts the torn tail, and makes the header count what the store holds.
    korvanta.factor_store_v5_open(d, s.names)
    after = sf.read_file(colblk(d))
    assert after[64:] == s.colblk()[64:heads[chunk]]
    assert sf.parse_header(after)["record_count"] == held.record_count
    assert sf.parse_header(after)["chunk_count"] == chunk
    assert every_read(d) == want


def test_a_torn_tail_reads_alike_in_info_and_reads_at_every_length(tmp_path):
    s = five_chunk_store()
    full = s.colblk()
    heads = chunk_heads(s)
    d = s.write(str(tmp_path / "s"))
    for at in range(64, len(full) + 1):
        whole = sum(1 for i in range(5) if heads[i + 1] <= at)
        want = (prefix_store(s, whole).record_count, [flat_reference(prefix_store(s, whole), k) for k in range(3)])
        for counted in {whole, min(whole + 1, 5)}:
            with open(colblk(d), "wb") as f:
                f.write(torn_copy(s, whole, at, counted))
            assert store_view(d) == want, (at, counted)


@pytest.mark.parametrize("cut", ["inside the chunks", "inside the area's head", "inside the index",
                                 "inside a segment", "one byte short"])
def test_a_projected_store_cut_short_is_an_error_of_every_reader(tmp_path, cut):
    s = five_chunk_store()
    d = s.write(str(tmp_path / "s"), project=True)
    data = sf.read_file(colblk(d))
    P = sf.parse_header(data)["projection_offset"]
    at = {"inside the chunks": chunk_heads(s)[2] + 10, "inside the area's head": P + 6,
          "inside the index": P + 12 + 20, "inside a segment": sf.parse_projection(data, P)[2][1][0] + 3,
          "one byte short": len(data) - 1}[cut]
    with open(colblk(d), "wb") as f:
        f.write(data[:at])
    before = store_files(d)
    for read in (lambda: korvanta.factor_store_v5_info(d), lambda: korvanta.factor_store_v5_read_factor(d, 1),
                 lambda: korvanta.factor_store_v5_template(d), lambda: korvanta.factor_store_v5_open(d, s.names),
                 lambda: korvanta.factor_store_v5_project_only(d)):
        with pytest.raises(OSError, match=f'colblk 已损坏: "{colblk(d)}" 偏移 \\d+: '):
            read()
        assert store_files(d) == before


# ---- header counts and an idx that disagree with the chunks ------------------------------------

def zero_store():
    """Two chunks of two records whose values are all 0.0: a value's bit
    pattern passes as an id, so only the counts tell a chunk's length."""
    s = sf.Store(["alpha", "beta"])
    for date in (D1, D2):
        s.add([(date, "000001", [0.0, 0.0]), (date, "000002", [0.0, 0.0])])
    return s


# How the data file of zero_store() ends after its first chunk (the head at
# 104 of a 144-byte file), and how many chunks its header counts.
ZERO_TAILS = {
    "whole": (lambda data, head: data, 2),
    "bytes after the counted chunk": (lambda data, head: data, 1),
    "last chunk cut in its payload": (lambda data, head: data[:-8], 2),
    "last chunk states 3 and holds 2": (lambda data, head: data[:head + 4] + struct.pack("<I", 3) + data[head + 8:], 2),
    "last chunk missing": (lambda data, head: data[:head], 2),
    "last chunk's head cut": (lambda data, head: data[:head + 5], 2),
}


@pytest.mark.parametrize("tail, records, sound", [
    ("whole", 4, True), ("whole", 0, False), ("whole", 3, False), ("whole", 5, False),
    ("bytes after the counted chunk", 2, True), ("bytes after the counted chunk", 4, False),
    # A cut last chunk is counted with the records its head states...
    ("last chunk cut in its payload", 4, True), ("last chunk cut in its payload", 2, False),
    ("last chunk cut in its payload", 3, False), ("last chunk cut in its payload", 5, False),
    ("last chunk states 3 and holds 2", 5, True), ("last chunk states 3 and holds 2", 4, False),
    # ...and where its head is not there, with at least one record more.
    ("last chunk missing", 3, True), ("last chunk missing", 4, True), ("last chunk missing", 2, False),
    ("last chunk's head cut", 4, True), ("last chunk's head cut", 2, False),
])
def test_the_header_record_count_against_the_whole_chunks_and_a_cut_last_chunk(tmp_path, tail, records, sound):
    s = zero_store()
    shape, counted = ZERO_TAILS[tail]
    data = bytearray(shape(s.colblk(), chunk_heads(s)[1]))
    count_chunks(data, counted, records)
    d = s.write(str(tmp_path / "s"))
    with open(colblk(d), "wb") as f:
        f.write(data)
    if not sound:
        assert_damage_everywhere(tmp_path, d, s, 12, f"文件头记录数 {records} 与 chunk 的记录数不符")
        return
    whole = 2 if tail == "whole" else 1
    held = prefix_store(s, whole)
    want = expected_reads(held, tmp_path / "whole")
    assert every_read(d) == want
    assert store_files(d)["factors.colblk"] == data
    korvanta.factor_store_v5_open(d, s.names)
    assert sf.read_file(colblk(d)) == held.colblk()
    assert every_read(d) == want


def test_a_resume_killed_again_in_an_append_of_another_size_leaves_a_tail_the_rule_reads(tmp_path):
    # A first kill left the last counted chunk (4 records) cut short. The
    # resume counts only the whole chunks before it appends, so a second kill,
    # in an append of 1 record before its header, leaves bytes after them.
    s = five_chunk_store()
    heads = chunk_heads(s)
    d = s.write(str(tmp_path / "s"))
    with open(colblk(d), "wb") as f:
        f.write(torn_copy(s, 4, heads[4] + 20, 5))
    korvanta.factor_store_v5_open(d, s.names)
    held = prefix_store(s, 4)
    assert sf.read_file(colblk(d)) == held.colblk()
    with open(colblk(d), "ab") as f:
        f.write(held.next_chunk([(D1, "600000", [0.0, 0.0, 0.0])]))
    assert every_read(d) == expected_reads(held, tmp_path / "whole")
    korvanta.factor_store_v5_open(d, s.names)
    assert sf.read_file(colblk(d)) == held.colblk()


def test_a_projected_store_whose_header_counts_other_records_is_damage(tmp_path):
    s = zero_store()
    d = s.write(str(tmp_path / "s"), project=True)
    data = bytearray(sf.read_file(colblk(d)))
    struct.pack_into("<Q", data, 12, 3)
    with open(colblk(d), "wb") as f:
        f.write(data)
    assert_damage_everywhere(tmp_path, d, s, 12, "文件头记录数 3 与 chunk 的记录数不符，应为 4")


def lowered_factor_count(s):
    data = bytearray(s.idx())
    struct.pack_into("<I", data, 12, len(s.names) - 1)
    return bytes(data)


FACTOR_COUNTS = (r"colblk factor_count=2 与 idx factor_count={0} 不一致, file=<colblk>$"
                 r"|断点续算因子数不匹配: idx={0}, 期望=2, file=<idx>$")
# The idx written over zero_store()'s, and the error every call gives.
IDX_DISAGREEMENTS = {
    "one factor fewer": (lambda s: sf.idx_bytes(s.names[:1], s.dates, s.codes), FACTOR_COUNTS.format(1)),
    "one factor more": (lambda s: sf.idx_bytes(s.names + ["gamma"], s.dates, s.codes), FACTOR_COUNTS.format(3)),
    "its factor count lowered": (lowered_factor_count, FACTOR_COUNTS.format(1)),
    "a date more": (lambda s: sf.idx_bytes(s.names, s.dates + [D3], s.codes),
                    "的文件头记有 2 个日期、2 个股票，idx 却有 3 个日期、2 个股票"),
    "a code more": (lambda s: sf.idx_bytes(s.names, s.dates, s.codes + ["300750"]),
                    "的文件头记有 2 个日期、2 个股票，idx 却有 2 个日期、3 个股票"),
}


@pytest.mark.parametrize("kind", IDX_DISAGREEMENTS)
def test_an_idx_that_disagrees_with_the_data_file_is_refused_everywhere(tmp_path, kind):
    s = zero_store()
    d = s.write(str(tmp_path / "s"))
    build, where = IDX_DISAGREEMENTS[kind]
    with open(idx(d), "wb") as f:
        f.write(build(s))
    where = where.replace("<colblk>", re.escape(colblk(d))).replace("<idx>", re.escape(idx(d)))
    assert_refused_everywhere(tmp_path, d, s, where)


@pytest.mark.parametrize("projected", [False, True])
def test_decompress_inplace_removes_the_idx_temporaries_killed_runs_left_and_keeps_a_live_one(
        tmp_path, capfd, projected):
    # A conversion killed while it replaced the idx: its next run clears what it left.
    s = mixed_store()
    d = s.write(str(tmp_path / "s"), project=projected)
    for suffix in ("k1lLed", "0ther9"):
        with open(idx_temporary(d, suffix), "wb") as f:
            f.write(s.idx())
    not_made_by_a_run = ["factors.idx.tmp.note", "factors.idx.tmp-abcdef", "factors.idx.tmp.notes7x"]
    for name in not_made_by_a_run:
        Path(d, name).write_bytes(b"the user's")
    live = idx_temporary(d, "LiVe01")
    held = os.open(live, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)  # another run writing it now
        korvanta.factor_store_v5_decompress_inplace(d)
        capfd.readouterr()
        assert sorted(os.listdir(d)) == sorted(["factors.colblk", "factors.idx", os.path.basename(live)]
                                               + not_made_by_a_run)
    finally:
        os.close(held)
    assert sf.read_file(colblk(d)) == raw_version(s).colblk()


def test_a_projected_store_reads_its_records_from_chunks_and_segments_alike(tmp_path):
    s = five_chunk_store()
    d = s.write(str(tmp_path / "s"), project=True)
    assert korvanta.factor_store_v5_info(d)["is_projected"]
    assert every_read(d) == expected_reads(s, tmp_path / "whole")


def test_raw_conversion_of_a_projected_store_clears_the_idx_flag_too(tmp_path, capfd):
    s = five_chunk_store()
    d = s.write(str(tmp_path / "s"), project=True)
    korvanta.factor_store_v5_decompress_inplace(d)
    capfd.readouterr()
    assert not korvanta.factor_store_v5_info(d)["is_projected"]
    assert sf.read_file(idx(d)) == s.idx(0)
    assert every_read(d) == expected_reads(s, tmp_path / "whole")
    korvanta.factor_store_v5_project_only(d)
    assert korvanta.factor_store_v5_info(d)["is_projected"] and sf.read_file(idx(d)) == s.idx(1)


# ---- reading while a pipeline run appends ------------------------------------------------------

LIVE_STORE_READER = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import korvanta

shards, stop, ready, out = sys.argv[2].split(","), sys.argv[3], sys.argv[4], sys.argv[5]
reads = {s: [] for s in shards}
errors = []
open(ready, "w").close()
while not os.path.exists(stop):
    for shard in shards:
        try:
            info = korvanta.factor_store_v5_info(shard)
            factors = [korvanta.factor_store_v5_read_factor(shard, k)["factor"].tolist() for k in range(4)]
            template = korvanta.factor_store_v5_template(shard)
        except FileNotFoundError:
            reads[shard].append(None)
            continue
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
            continue
        assert info["factor_names"] == [f"factor_{k}" for k in range(4)]
        reads[shard].append([info["record_count"], factors, template["stocks"]])
with open(out, "w") as f:
    json.dump({"reads": reads, "errors": errors}, f)
"""


@pytest.mark.slow
def test_every_store_reader_polled_while_a_pipeline_run_appends_sees_nothing_or_whole_records(tmp_path, monkeypatch):
    import level2_sample as sample

    # Hundreds of quick tasks: most codes have no day files (their rows are
    # NaN). The days have a snapshot every 30 s, which makes them quick to
    # write too.
    codes = [f"{600000 + i:06d}" for i in range(150)]
    dates = (20240105, 20240108)  # shards 1 and 4
    sample.write_tree(tmp_path / "l2", codes[:12], dates, seed=5, trades=200, step_seconds=30)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "l2"))
    tasks = [[d, c] for d in dates for c in codes]
    store = tmp_path / "store"
    shards = [str(store / "shard_1"), str(store / "shard_4")]
    stop, ready, out = (str(tmp_path / n) for n in ("stop", "ready", "reads.json"))
    reader = subprocess.Popen([sys.executable, "-c", LIVE_STORE_READER, str(Path(korvanta.__file__).parent),
                               ",".join(shards), stop, ready, out])
    try:
        while not os.path.exists(ready):
            assert reader.poll() is None, "the reader ended"
            time.sleep(0.01)
        time.sleep(0.2)  # reads of a store not there yet
        korvanta.run_factor_pipeline("observable_order", tasks, 2, str(tmp_path / "b.bin"), 4,
                                     [20240104, 20240105, 20240108], mode="thread", store_dir=str(store),
                                     backup_batch_size=1)
        time.sleep(0.2)  # reads of the projected store
    finally:
        Path(stop).touch()
        reader.wait(timeout=120)
    got = json.loads(Path(out).read_text())
    assert got["errors"] == []
    for shard in shards:
        final = Counter(v for k in range(4) for v in korvanta.factor_store_v5_read_factor(shard, k)["factor"].tolist())
        assert final  # the days read give values
        final_count = korvanta.factor_store_v5_info(shard)["record_count"]
        assert final_count == len(codes)
        reads = got["reads"][shard]
        assert reads[0] is None and reads[-1] is not None
        counts = [r[0] for r in reads if r is not None]
        assert counts == sorted(counts) and counts[-1] == final_count  # a store only grows
        assert any(0 < c < final_count for c in counts)  # reads during the appends
        for _, factors, _ in (r for r in reads if r is not None):
            values = Counter(v for column in factors for v in column)
            assert not values - final, "a value the finished store does not hold"

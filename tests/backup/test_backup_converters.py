import os
import re
import signal
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import zstandard

import backup_files as bf
import korvanta

N = 6


@pytest.fixture
def records():
    rng = np.random.default_rng(11)
    recs = bf.random_records(rng, 10, N)
    # Values that float32 cannot hold exactly, and the extremes of the code field.
    recs[0] = (20240102, "000001", -5, [0.1, 1e-40, 3.4e39, -0.0, float("nan"), 1 / 3])
    recs[1] = (-1, "", 2**62, [1.0] * N)
    recs[2] = (20240103, "A" * 15, 7, [2.0] * N)
    return recs


def v3_bytes(records, n):
    kept = [r for r in records if len(r[1].encode() if isinstance(r[1], str) else r[1]) <= 15]
    return bf.header(3, len(kept), 36 + 4 * n, n, 16) + b"".join(bf.v3_record(*r, n) for r in kept)


def test_v2_to_v3_rewrites_the_file_record_by_record(tmp_path, records, capfd):
    path = tmp_path / "b.bin"
    records[5] = (20240104, "B" * 16, 1, [5.0] * N)  # too long: dropped
    bf.write_v2(path, records, N)
    assert korvanta.convert_backup_v2_to_v3_inplace(str(path), 3) == 9
    data = path.read_bytes()
    # Factors narrowed to the nearest float32, checksums over the stored values.
    assert data == v3_bytes(records, N)
    assert len(data) == 64 + 9 * (36 + 4 * N)
    err = capfd.readouterr().err
    assert "开始 v2 -> v3 原地转换:\n  记录数: 10\n  因子数: 6\n  v2 记录大小: 116 字节\n  v3 记录大小: 60 字节\n" in err
    assert "  批次大小: 3 条/批 (读缓冲 0 MB, 写缓冲 0 MB)\n" in err
    assert "WARNING: 跳过记录 #5 (date=20240104, code_len=16), code 超过 15 字节限制\n" in err
    # Four batches (3, 3, 3, 1): progress after batch 0 and after the last.
    progress = re.findall(r"  \[([\d.]+)%\] 已处理 (\d+)/10 \| \d+ 条/秒 \| 剩余 ~\d+s\n", err)
    assert progress == [("30.0", "3"), ("100.0", "10")]
    assert "转换完成!\n  转换记录数: 9 / 10\n  跳过记录数: 1\n  总耗时: " in err
    assert not list(tmp_path.glob("*converting*"))


def test_v2_to_v3_keeps_the_file_mode_and_leaves_no_temporary_file(tmp_path, records):
    path = tmp_path / "b.bin"
    bf.write_v2(path, records, N)
    os.chmod(path, 0o640)
    korvanta.convert_backup_v2_to_v3_inplace(str(path))
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.bin"]


def test_v2_to_v3_of_an_empty_backup(tmp_path, capfd):
    path = tmp_path / "b.bin"
    bf.write_v2(path, [], N)
    assert korvanta.convert_backup_v2_to_v3_inplace(str(path), None) == 0
    assert path.read_bytes() == bf.header(3, 0, 36 + 4 * N, N, 16)
    assert "跳过记录数" not in capfd.readouterr().err


def test_v3_to_v4_compresses_the_records_unchanged(tmp_path, capfd):
    rng = np.random.default_rng(2)
    recs = bf.random_records(rng, 12001, 3)
    src, out = tmp_path / "b3.bin", tmp_path / "b4.bin"
    bf.write_v3(src, recs, 3)
    out.write_bytes(b"old content that must go" * 1000)
    source = src.read_bytes()
    assert korvanta.convert_backup_v3_to_v4(str(src), str(out)) == 12001
    data = out.read_bytes()
    assert data[:64] == bf.header(4, 12001, 48, 3, 3)
    at, counts, raw = 64, [], b""
    for _ in range(3):
        size, count = struct.unpack_from("<II", data, at)
        raw += zstandard.ZstdDecompressor().decompress(data[at + 8: at + 8 + size])
        counts.append(count)
        at += 8 + size
    assert at == len(data) and counts == [5000, 5000, 2001]
    assert raw == source[64:]
    assert src.read_bytes() == source
    err = capfd.readouterr().err
    assert "开始 v3 -> v4 转换:\n  记录数: 12001\n  因子数: 3\n  记录大小: 48 字节\n" in err
    assert "  batch_size: 5000 条/chunk\n" in err
    assert len(re.findall(r"已处理 (\d+)/12001", err)) == 2
    assert "  chunk 数: 3\n" in err and "  压缩率: " in err


def test_v3_to_v4_of_an_empty_backup(tmp_path):
    src, out = tmp_path / "b3.bin", tmp_path / "b4.bin"
    bf.write_v3(src, [], 2)
    assert korvanta.convert_backup_v3_to_v4(str(src), str(out), 10) == 0
    assert out.read_bytes() == bf.header(4, 0, 44, 2, 0)


def test_converted_files_read_back_like_their_source(tmp_path, records):
    """v2 -> v3 -> v4 keeps every value, as narrowed to float32, and every key."""
    v2 = tmp_path / "v2.bin"
    bf.write_v2(v2, records, N)
    reference = tmp_path / "ref.bin"
    bf.write_v2(reference, records, N)
    korvanta.convert_backup_v2_to_v3_inplace(str(v2), 4)
    v4 = tmp_path / "v4.bin"
    korvanta.convert_backup_v3_to_v4(str(v2), str(v4), 4)
    for k in range(N):
        a = korvanta.query_backup_single_column_compact_cached(str(reference), k)
        b = korvanta.query_backup_single_column_compact_cached(str(v4), k)
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])
    assert korvanta.query_backup_codebook_cached(str(reference)) == korvanta.query_backup_codebook_cached(str(v4))


def damaged(change):
    def write(path, records):
        bf.write_v2(path, records, N)
        path.write_bytes(change(path.read_bytes()))
    return write


def field(offset, fmt, value):
    def change(data):
        out = bytearray(data)
        struct.pack_into(fmt, out, offset, value)
        return bytes(out)
    return change


V2_ERRORS = [
    (damaged(lambda d: d[:63]), ValueError, "文件太小，不是有效的备份文件"),
    (damaged(lambda d: b"XXBACKUP" + d[8:]), ValueError, "无效的备份文件：魔数不匹配"),
    (damaged(field(8, "<I", 3)), ValueError, "备份文件版本为 3，仅支持版本 2 的原地转换"),
    (damaged(field(20, "<I", 100)), ValueError, f"v2 记录大小不匹配: 文件头 100, 计算 {68 + 8 * N}"),
    (damaged(lambda d: d[:-1]), ValueError, f"文件被截断: 期望 {64 + 10 * (68 + 8 * N)} 字节，实际 {64 + 10 * (68 + 8 * N) - 1} 字节"),
    (damaged(field(12, "<Q", 2**62)), ValueError, "文件被截断: 期望 18446744073709551615 字节"),
]


@pytest.mark.parametrize("write, error, message", V2_ERRORS)
def test_v2_to_v3_refuses_unusable_files_untouched(tmp_path, records, write, error, message):
    path = tmp_path / "b.bin"
    write(path, records)
    before = path.read_bytes()
    with pytest.raises(error, match=f"^{re.escape(message)}.*, file={re.escape(str(path))}$"):
        korvanta.convert_backup_v2_to_v3_inplace(str(path))
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.bin"]


@pytest.mark.parametrize("convert", [
    lambda p: korvanta.convert_backup_v2_to_v3_inplace(p, 0),
    lambda p: korvanta.convert_backup_v3_to_v4(p, p + ".out", 0),
])
def test_batch_size_zero_is_refused_before_any_file(tmp_path, convert):
    with pytest.raises(ValueError, match="batch_size 必须大于 0"):
        convert(str(tmp_path / "missing.bin"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call", [
    lambda src, out: korvanta.convert_backup_v2_to_v3_inplace(src + "\0x"),
    lambda src, out: korvanta.convert_backup_v3_to_v4(src + "\0x", out),
    lambda src, out: korvanta.convert_backup_v3_to_v4(src, out + "\0x"),
])
def test_nul_in_a_path_is_refused_before_anything_is_opened(tmp_path, records, call):
    # Cut at the NUL, the text would name another file.
    src = tmp_path / "b.bin"
    bf.write_v3(src, records, N)
    before = src.read_bytes()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(str(src), str(tmp_path / "o.bin"))
    assert [p.name for p in tmp_path.iterdir()] == ["b.bin"] and src.read_bytes() == before


def test_argument_errors(tmp_path):
    with pytest.raises(OverflowError):
        korvanta.convert_backup_v2_to_v3_inplace("x", -1)
    with pytest.raises(TypeError):
        korvanta.convert_backup_v3_to_v4("x", None)
    with pytest.raises(OSError, match="无法打开备份文件: "):
        korvanta.convert_backup_v2_to_v3_inplace(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError, match="无法打开源文件: "):
        korvanta.convert_backup_v3_to_v4(str(tmp_path / "missing.bin"), str(tmp_path / "o.bin"))


@pytest.mark.parametrize("write, message", [
    (lambda p: bf.write_v2(p, [], 2), "源文件版本为 2，仅支持 v3 格式转换"),
    (lambda p: bf.write_v4(p, [[(1, "a", 0, [1.0])]], 1), "源文件版本为 4，仅支持 v3 格式转换"),
    (lambda p: p.write_bytes(bf.header(3, 0, 40, 2)), "v3 记录大小不匹配: 文件头 40, 计算 44"),
    (lambda p: p.write_bytes(bf.header(3, 2, 44, 2) + bytes(87)), "文件被截断: 期望 152 字节，实际 151 字节"),
    (lambda p: p.write_bytes(b"short"), "文件太小，不是有效的备份文件"),
])
def test_v3_to_v4_refusals_create_no_output(tmp_path, write, message):
    src, out = tmp_path / "b.bin", tmp_path / "out.bin"
    write(src)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}.*, file={re.escape(str(src))}$"):
        korvanta.convert_backup_v3_to_v4(str(src), str(out))
    assert not out.exists()


@pytest.mark.parametrize("name_output", [
    lambda src: str(src),
    lambda src: str(src.parent / "." / src.name),
    lambda src: (os.symlink(src, src.parent / "link.bin"), str(src.parent / "link.bin"))[1],
    lambda src: (os.link(src, src.parent / "hard.bin"), str(src.parent / "hard.bin"))[1],
], ids=["same-path", "other-spelling", "symlink", "hard-link"])
def test_v3_to_v4_refuses_the_source_as_output(tmp_path, name_output):
    src = tmp_path / "b.bin"
    bf.write_v3(src, [(20240102, "000001", 0, [1.0, 2.0])], 2)
    before = src.read_bytes()
    with pytest.raises(ValueError, match="输出文件不能是源文件本身"):
        korvanta.convert_backup_v3_to_v4(str(src), name_output(src))
    assert src.read_bytes() == before


def test_v3_to_v4_refuses_chunks_beyond_the_32_bit_size(tmp_path):
    # A sparse version-3 file of 1100 records of 4 MiB: one chunk of all of
    # them could not state its compressed size in 32 bits.
    n = 1 << 20
    src, out = tmp_path / "big.bin", tmp_path / "out.bin"
    with open(src, "wb") as f:
        f.write(bf.header(3, 1100, 36 + 4 * n, n, 16))
        f.truncate(64 + 1100 * (36 + 4 * n))
    with pytest.raises(ValueError, match="batch_size 5000 过大"):
        korvanta.convert_backup_v3_to_v4(str(src), str(out))
    assert not out.exists()


KILLED_CONVERSION = """
import sys
sys.path.insert(0, {build!r})
import korvanta
if sys.argv[1] == "v2":
    korvanta.convert_backup_v2_to_v3_inplace(sys.argv[2], 1)
else:
    korvanta.convert_backup_v3_to_v4(sys.argv[2], sys.argv[2] + ".v4", 1)
"""


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if "-converting." in p.name)


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["v2", "v3"])
def test_a_killed_conversion_leaves_the_source_readable_and_the_rerun_no_temporary(tmp_path, kind):
    recs = bf.random_records(np.random.default_rng(5), 20000, 4)
    path = tmp_path / "b.bin"
    output = tmp_path / "b.bin.v4"
    (bf.write_v2 if kind == "v2" else bf.write_v3)(path, recs, 4)
    before = path.read_bytes()
    build = os.path.dirname(korvanta.__file__)
    child = subprocess.Popen([sys.executable, "-c", KILLED_CONVERSION.format(build=build), kind, str(path)],
                             stderr=subprocess.PIPE)
    # One record per batch prints a progress line every ten records; once we
    # stop reading, the full pipe holds the child mid-way until it is killed.
    for line in child.stderr:
        if line.startswith(b"  ["):
            break
    else:
        pytest.fail(f"the conversion ended before its first progress line: {child.wait()}")
    # Meanwhile the file it rewrites is locked: a second conversion fails at once.
    target = path if kind == "v2" else output
    with pytest.raises(OSError, match=f"另一个运行正在写入 \"{target}\".*another run is writing it"):
        if kind == "v2":
            korvanta.convert_backup_v2_to_v3_inplace(str(path))
        else:
            korvanta.convert_backup_v3_to_v4(str(path), str(output))
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)
    child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    assert path.read_bytes() == before
    assert len(temporaries(tmp_path)) == 1  # what the killed run was writing
    # Nothing appears under the output's name before the finished file.
    assert not output.exists()
    expected = sorted((d, c, float(np.float32(f[2]))) for d, c, _, f in recs)
    col = korvanta.query_backup_single_column_compact_cached(str(path), 2)
    book = korvanta.query_backup_codebook_cached(str(path))
    dates = np.fromfile(str(path) + ".colblk_cache_v2/dict_dates.bin", dtype="<i8")
    assert sorted(zip(dates[col["date_id"]].tolist(), [book[i] for i in col["code_id"].tolist()],
                      col["factor"].tolist())) == expected
    # A second run completes from the untouched source and removes the killed run's temporary.
    if kind == "v2":
        assert korvanta.convert_backup_v2_to_v3_inplace(str(path)) == 20000
        assert path.read_bytes() == v3_bytes(recs, 4)
    else:
        assert korvanta.convert_backup_v3_to_v4(str(path), str(output)) == 20000
        assert len(korvanta.query_backup(str(output))) == 20000
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("kind", ["v2", "v3"])
def test_a_conversion_removes_only_the_leftovers_of_its_own_target(tmp_path, records, kind):
    path, output = tmp_path / "b.bin", tmp_path / "out.bin"
    (bf.write_v2 if kind == "v2" else bf.write_v3)(path, records, N)
    target, infix = (path, ".v3-converting.") if kind == "v2" else (output, ".v4-converting.")
    leftovers = [target.name + infix + "a1B2c3", target.name + infix + "zzzzzz"]
    strangers = [target.name + infix + "toolong7", "other.bin" + infix + "a1B2c3",
                 target.name + ".v5-converting.a1B2c3"]
    for name in leftovers + strangers:
        (tmp_path / name).write_bytes(b"half")
    if kind == "v2":
        korvanta.convert_backup_v2_to_v3_inplace(str(path))
    else:
        korvanta.convert_backup_v3_to_v4(str(path), str(output))
    assert temporaries(tmp_path) == sorted(strangers)


def test_v3_to_v4_replaces_an_existing_output_whole(tmp_path, records):
    src, out = tmp_path / "b.bin", tmp_path / "out.bin"
    bf.write_v3(src, records, N)
    out.write_bytes(b"an older file" * 1000)
    os.chmod(out, 0o640)
    korvanta.convert_backup_v3_to_v4(str(src), str(out))
    assert os.stat(out).st_mode & 0o777 == 0o640
    assert len(korvanta.query_backup(str(out))) == len(records)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.bin", "out.bin"]


def test_converted_files_give_the_same_query_results(tmp_path, records):
    """The queries read version 2 narrowed to float32: v3 and v4 copies agree exactly."""
    source = tmp_path / "v2.bin"
    bf.write_v2(source, records, N)
    expected = korvanta.query_backup(str(source))
    expected_fast = korvanta.query_backup_fast(str(source))
    v3 = tmp_path / "v3.bin"
    v3.write_bytes(source.read_bytes())
    korvanta.convert_backup_v2_to_v3_inplace(str(v3), 4)
    v4 = tmp_path / "v4.bin"
    korvanta.convert_backup_v3_to_v4(str(v3), str(v4), 3)
    for converted in (v3, v4):
        got = korvanta.query_backup(str(converted))
        assert got.shape == expected.shape == (len(records), N + 3)
        np.testing.assert_array_equal(got, expected)
        fast = korvanta.query_backup_fast(str(converted))
        assert list(fast) == list(expected_fast)
        for key in fast:
            np.testing.assert_array_equal(fast[key], expected_fast[key])


# ---- paths that are not regular files ----------------------------------------------------

def v3_source(folder, records):
    folder.mkdir(exist_ok=True)
    bf.write_v3(folder / "b.bin", records, N)
    return folder / "b.bin"


CONVERSIONS_OF_A_NODE = {
    # the node as the file read
    "v2 to v3 in place": lambda node, other: korvanta.convert_backup_v2_to_v3_inplace(str(node)),
    "v3 to v4 from it": lambda node, other: korvanta.convert_backup_v3_to_v4(str(node), str(other / "out.bin")),
    # the node as the output, from a valid source
    "v3 to v4 into it": lambda node, other: korvanta.convert_backup_v3_to_v4(str(other / "b.bin"), str(node)),
}


@pytest.mark.parametrize("conversion", sorted(CONVERSIONS_OF_A_NODE))
def test_a_conversion_refuses_a_path_that_is_not_a_regular_file(tmp_path, records, not_a_file, conversion):
    other = tmp_path / "other"
    v3_source(other, records)
    with pytest.raises(OSError, match=not_a_file.refusal):
        CONVERSIONS_OF_A_NODE[conversion](not_a_file, other)
    not_a_file.check_untouched()  # not replaced, and no temporary left beside it
    assert sorted(p.name for p in other.iterdir()) == ["b.bin"]


def test_a_link_as_output_replaces_the_file_it_names(tmp_path, records):
    src = v3_source(tmp_path / "src", records)
    (tmp_path / "files").mkdir()
    target, link = tmp_path / "files" / "real.bin", tmp_path / "link.bin"
    target.write_bytes(b"an older file")
    os.symlink(target, link)
    korvanta.convert_backup_v3_to_v4(str(src), str(link))
    assert os.readlink(link) == str(target)
    assert len(korvanta.query_backup(str(target))) == len(records)
    assert sorted(p.name for p in (tmp_path / "files").iterdir()) == ["real.bin"]


"""A column-block cache whose files contradict each other is never read as data: every reader
refuses it naming the file, and a reader that may build builds it again and says so."""

import errno
import re
import shutil
import struct

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import backup_files as bf
import korvanta

FACTORS = 40  # blocks of 32 and 8 columns
DATES = [20240102 + d for d in range(10)]
CODES = [str(600000 + c) for c in range(10)]
COLUMN = 33  # in the last block
EXPORTED = [f"f{k}" for k in range(FACTORS)]


def value(d, c, k):
    return float(d * 10000 + c * 100 + k)


def make_records():
    # Neither the dates nor the codes come in order of value: the ids are those of first occurrence.
    order = np.random.default_rng(11).permutation(len(DATES) * len(CODES))
    return [(DATES[i // 10], CODES[i % 10], 0, [value(i // 10, i % 10, k) for k in range(FACTORS)]) for i in order]


RECORDS = make_records()


def cache_of(path):
    return path.parent / (path.name + ".colblk_cache_v2")


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pristine")
    path = folder / "b.bin"
    bf.write_v4(path, [RECORDS[:60], RECORDS[60:]], FACTORS)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    return path


@pytest.fixture
def backup(tmp_path, pristine):
    """A copy of the backup and its cache, which stays valid for it (size and times kept)."""
    path = tmp_path / "b.bin"
    shutil.copy2(pristine, path)
    shutil.copytree(cache_of(pristine), cache_of(path))
    assert not korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]
    return path


# ---- what the records say, independently of the cache ----------------------------------------

def expected_rows(k):
    return sorted((d, c, float(np.float32(f[k]))) for d, c, _, f in RECORDS)


def rows_of(column, dates, book):
    return sorted(zip(dates[column["date_id"]].tolist(), [book[i] for i in column["code_id"].tolist()],
                      column["factor"].tolist()))


def expected_codebook():
    return dict(enumerate(dict.fromkeys(c for _, c, _, _ in RECORDS)))


def expected_table(k):
    frame = pd.DataFrame([(d, c, float(np.float32(f[k]))) for d, c, _, f in RECORDS], columns=["date", "code", "v"])
    wide = frame.pivot(index="date", columns="code", values="v")[list(expected_codebook().values())]
    wide.columns = [c + ".SH" for c in wide.columns]
    return wide.reset_index().rename_axis(columns=None)


def assert_column_is_the_records(path, column):
    dates = np.fromfile(cache_of(path) / "dict_dates.bin", dtype="<i8")
    assert rows_of(column, dates, korvanta.query_backup_codebook_cached(str(path))) == expected_rows(COLUMN)


def assert_export_is_the_records(out):
    for k in (0, 31, COLUMN, FACTORS - 1):
        pd.testing.assert_frame_equal(pq.read_table(out / f"f{k}.parquet").to_pandas(), expected_table(k))


# ---- damage, one field of one file at a time ----------------------------------------------------

MANIFEST_FIELDS = {"record_count": (32, "<Q"), "factor_count": (40, "<I"), "block_cols": (48, "<I"),
                   "code_count": (52, "<I"), "date_count": (56, "<I")}


def set_manifest(d, **fields):
    data = bytearray((d / "manifest.bin").read_bytes())
    for name, v in fields.items():
        struct.pack_into(MANIFEST_FIELDS[name][1], data, MANIFEST_FIELDS[name][0], v)
    (d / "manifest.bin").write_bytes(bytes(data))


def change(path, edit):
    data = bytearray(path.read_bytes())
    path.write_bytes(bytes(edit(data) or data))


def set_meta(d, row, date_id=None, code_id=None):
    def edit(data):
        if date_id is not None:
            struct.pack_into("<H", data, 4 * row, date_id)
        if code_id is not None:
            struct.pack_into("<H", data, 4 * row + 2, code_id)
    change(d / "meta.bin", edit)


def swap_meta_rows(d, a, b):
    def edit(data):
        data[4 * a:4 * a + 4], data[4 * b:4 * b + 4] = data[4 * b:4 * b + 4], data[4 * a:4 * a + 4]
    change(d / "meta.bin", edit)


def repeat_entry(d, name, width):
    def edit(data):
        data[width:2 * width] = data[:width]
    change(d / name, edit)


def lower_record_count(d):
    set_manifest(d, record_count=99)
    change(d / "meta.bin", lambda data: data[:-4])


def add_duplicate_row(d):
    set_manifest(d, record_count=101)
    change(d / "meta.bin", lambda data: data + data[-4:])


def longer_codebook(d):
    set_manifest(d, code_count=11)
    change(d / "dict_codes.bin", lambda data: data + b"999999".ljust(16, b"\0"))


def shorter_codebook(d):
    set_manifest(d, code_count=9)
    change(d / "dict_codes.bin", lambda data: data[:-16])


def longer_dates(d):
    set_manifest(d, date_count=11)
    change(d / "dict_dates.bin", lambda data: data + struct.pack("<q", 20250101))


def too_many_codes(d):
    set_manifest(d, code_count=65536)
    change(d / "dict_codes.bin", lambda data: data + b"".join(
        f"x{i}".encode().ljust(16, b"\0") for i in range(65536 - 10)))


def restate_length(path, delta):
    change(path, lambda data: struct.pack("<Q", struct.unpack_from("<Q", data)[0] + delta) + data[8:])


def cut(path, size):
    path.write_bytes(path.read_bytes()[:size])


def frame_of_another_block(d):
    other = (d / "blk_000.bin").read_bytes()
    change(d / "blk_001.bin", lambda data: data[:8] + other[8:])


def block_size(d):
    return (d / "blk_000.bin").stat().st_size


def frame_twice(d):
    change(d / "blk_000.bin", lambda data: data + data[8:])


def first_date(d):
    return struct.unpack_from("<q", (d / "dict_dates.bin").read_bytes())[0]


def first_code(d):
    return (d / "dict_codes.bin").read_bytes()[:16].rstrip(b"\0").decode()


# name: (damage, the file the error names, its text up to the file). 100 rows of 10 dates × 10 codes,
# 40 factors in blocks of 32 and 8 columns.
DAMAGES = {
    "block_cols lowered": (lambda d: set_manifest(d, block_cols=20), "blk_000.bin",
                           lambda d: "块长度不符: 记录为 12800 字节，应为 100 行 × 20 列 × 4 = 8000 字节"),
    "block_cols raised": (lambda d: set_manifest(d, block_cols=64), "blk_001.bin",
                          lambda d: "块文件多于 manifest 所定的 1 块 (factor_count 40, block_cols 64)"),
    "factor_count one lower": (lambda d: set_manifest(d, factor_count=39), "blk_001.bin",
                               lambda d: "块长度不符: 记录为 3200 字节，应为 100 行 × 7 列 × 4 = 2800 字节"),
    "factor_count a block lower": (lambda d: set_manifest(d, factor_count=30), "blk_001.bin",
                                   lambda d: "块文件多于 manifest 所定的 1 块 (factor_count 30, block_cols 32)"),
    "record_count lowered, meta.bin cut to match": (
        lower_record_count, "blk_000.bin",
        lambda d: "块长度不符: 记录为 12800 字节，应为 99 行 × 32 列 × 4 = 12672 字节"),
    "record_count raised, a row repeated to match": (
        add_duplicate_row, "blk_000.bin",
        lambda d: "块长度不符: 记录为 12800 字节，应为 101 行 × 32 列 × 4 = 12928 字节"),
    "a block in the place of another": (
        lambda d: shutil.copyfile(d / "blk_000.bin", d / "blk_001.bin"), "blk_001.bin",
        lambda d: "块长度不符: 记录为 12800 字节，应为 100 行 × 8 列 × 4 = 3200 字节"),
    "a block's frame from another": (frame_of_another_block, "blk_001.bin",
                                     lambda d: "块长度不符: zstd 帧为 12800 字节，块长度记录为 3200 字节"),
    # The first block, which no read of COLUMN decodes: its head is checked as the cache is opened.
    "the first block's stated length 4 bytes long": (
        lambda d: restate_length(d / "blk_000.bin", 4), "blk_000.bin",
        lambda d: "块长度不符: 记录为 12804 字节，应为 100 行 × 32 列 × 4 = 12800 字节"),
    "the first block cut to 0 bytes": (lambda d: cut(d / "blk_000.bin", 0), "blk_000.bin",
                                       lambda d: "块文件不足 8 字节"),
    "the first block cut to 7 bytes": (lambda d: cut(d / "blk_000.bin", 7), "blk_000.bin",
                                       lambda d: "块文件不足 8 字节"),
    "the first block cut to its head": (lambda d: cut(d / "blk_000.bin", 8), "blk_000.bin",
                                        lambda d: "zstd 解压失败: 无效的 zstd 帧"),
    "the first block's frame header broken": (
        lambda d: change(d / "blk_000.bin", lambda data: data[:8] + bytes(4) + data[12:]), "blk_000.bin",
        lambda d: "zstd 解压失败: 无效的 zstd 帧"),
    # The frame's structure is walked block header by block header as the cache is opened.
    "the first block's frame cut short": (
        lambda d: change(d / "blk_000.bin", lambda data: data[:-16]), "blk_000.bin",
        lambda d: f"块数据不足: zstd 帧在第 {block_size(d)} 字节处被截断，至少应有 {block_size(d) + 16} 字节"),
    "the first block's frame written twice": (
        frame_twice, "blk_000.bin", lambda d: f"块文件在 zstd 帧之后多出 {(block_size(d) - 8) // 2} 字节"),
    "the first block with a valid frame of another length": (
        lambda d: change(d / "blk_000.bin", lambda data: data[:8] + (d / "blk_001.bin").read_bytes()[8:]),
        "blk_000.bin", lambda d: "块数据不足: zstd 帧为 3200 字节，块长度记录为 12800 字节"),
    "a date repeated": (lambda d: repeat_entry(d, "dict_dates.bin", 8), "dict_dates.bin",
                        lambda d: f"字典有重复项: 第 1 项与第 0 项同为 {first_date(d)}"),
    "a code repeated": (lambda d: repeat_entry(d, "dict_codes.bin", 16), "dict_codes.bin",
                        lambda d: f'字典有重复项: 第 1 项与第 0 项同为 "{first_code(d)}"'),
    "two rows swapped": (lambda d: swap_meta_rows(d, 0, 1), "meta.bin",
                         lambda d: "meta.bin 行序错误: 第 1 行 (日期 id 0, 代码 id 0) 排在 (日期 id 0, 代码 id 1) 之后，"
                                   "行须按 (日期 id, 代码 id) 升序"),
    "a code id beyond the codebook": (lambda d: set_meta(d, 0, code_id=256), "meta.bin",
                                      lambda d: "代码 id 超出字典范围: 第 0 条记录为 256，字典共 10 项"),
    "a date id beyond the dates": (lambda d: set_meta(d, 99, date_id=10), "meta.bin",
                                   lambda d: "日期 id 超出字典范围: 第 99 条记录为 10，字典共 10 项"),
    "a codebook one code short": (shorter_codebook, "meta.bin",
                                  lambda d: "代码 id 超出字典范围: 第 9 条记录为 9，字典共 9 项"),
    "a codebook one code long": (longer_codebook, "dict_codes.bin",
                                 lambda d: "代码字典第 10 项未被任何行使用: 字典比行所用的 id 长"),
    "a date dictionary one date long": (longer_dates, "dict_dates.bin",
                                        lambda d: "日期字典第 10 项未被任何行使用: 字典比行所用的 id 长"),
    "more codes than ids can name": (too_many_codes, "manifest.bin",
                                     lambda d: "manifest.bin 的字典项数超过 65535 限制: 日期 10 项，代码 65536 项"),
}


def damage(path, name):
    d = cache_of(path)
    edit, file, text = DAMAGES[name]
    edit(d)
    return text(d) + "，缓存可能损坏", d / file


REFUSING = {
    "column from the cache folder": lambda p: korvanta.query_backup_single_column_compact_cached_from_cache_dir(
        str(cache_of(p)), COLUMN),
    "codebook from the cache folder": lambda p: korvanta.query_backup_codebook_cached_from_cache_dir(str(cache_of(p))),
    "column without building": lambda p: korvanta.query_backup_single_column_compact_cached(
        str(p), COLUMN, build_if_missing=False),
}


@pytest.mark.parametrize("reader", REFUSING)
@pytest.mark.parametrize("name", DAMAGES)
def test_a_damaged_cache_is_refused_naming_the_file(backup, name, reader):
    text, file = damage(backup, name)
    before = {p.name: p.read_bytes() for p in cache_of(backup).iterdir()}
    with pytest.raises(ValueError, match=f"^{re.escape(text)}, file={re.escape(str(file))}$"):
        REFUSING[reader](backup)
    assert {p.name: p.read_bytes() for p in cache_of(backup).iterdir()} == before


def export(path, out):
    korvanta.run_factor_pipeline("observable_order", [[d, c] for d, c, _, _ in RECORDS], 1, str(path), FACTORS,
                                 DATES, mode="thread", update_mode=True, export_names=EXPORTED, export_dir=str(out))


def read_column(path, out):
    assert_column_is_the_records(path, korvanta.query_backup_single_column_compact_cached(str(path), COLUMN))


def read_codebook(path, out):
    assert korvanta.query_backup_codebook_cached(str(path)) == expected_codebook()


def build(path, out):
    # A valid cache would have been reused with its own 32 columns per block; a damaged one is built
    # again, with those 32 where the block files bear the field out, else with the 8 asked for.
    info = korvanta.build_backup_column_block_cache_single_thread(str(path), block_cols=8, memory_budget_gb=0.0)
    assert info["rebuilt"]
    assert info["block_cols"] == manifest_block_cols(path)


def export_all(path, out):
    export(path, out)
    assert_export_is_the_records(out)


REBUILDING = {"column": read_column, "codebook": read_codebook, "build": build, "export": export_all}

# The damages after which the cache's block files do not bear out its block_cols.
BLOCK_COLS_UNSOUND = {"block_cols lowered", "block_cols raised", "factor_count a block lower",
                      "record_count lowered, meta.bin cut to match", "record_count raised, a row repeated to match"}


def manifest_block_cols(path):
    return struct.unpack_from("<I", (cache_of(path) / "manifest.bin").read_bytes(), 48)[0]


@pytest.mark.parametrize("reader", REBUILDING)
@pytest.mark.parametrize("name", DAMAGES)
def test_a_reader_that_may_build_builds_a_damaged_cache_again_and_says_so(backup, tmp_path, capfd, monkeypatch,
                                                                         name, reader):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))  # every task is stored: no day file is read
    text, file = damage(backup, name)
    capfd.readouterr()
    REBUILDING[reader](backup, tmp_path / "out")
    assert f"⚠️ 列缓存已损坏，重新构建: {text}, file={file}\n" in capfd.readouterr().err
    assert manifest_block_cols(backup) == (8 if reader == "build" and name in BLOCK_COLS_UNSOUND else 32)
    # The cache is whole again, and kept.
    column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(backup)), COLUMN)
    assert_column_is_the_records(backup, column)
    assert "列缓存已损坏" not in capfd.readouterr().err


# Damage of the first block's frame behind a sound head and sound block headers: only the read that
# decodes it shows it.
DECODED_DAMAGES = {
    "the frame's last block garbled": (lambda data: data[:-40] + bytes(40), "zstd 解压失败: "),
}


def decoded_damage(path, name):
    edit, text = DECODED_DAMAGES[name]
    change(cache_of(path) / "blk_000.bin", edit)
    return text, cache_of(path) / "blk_000.bin"


@pytest.mark.parametrize("name", DECODED_DAMAGES)
def test_a_frame_that_only_its_decoding_shows_damaged_is_refused_by_the_readers_that_may_not_build(backup, name):
    text, file = decoded_damage(backup, name)
    for call in (lambda: korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(backup)), 0),
                 lambda: korvanta.query_backup_single_column_compact_cached(str(backup), 0, build_if_missing=False)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(text) and str(e.value).endswith(f", file={file}")


@pytest.mark.parametrize("reader", ["column", "export"])
@pytest.mark.parametrize("name", DECODED_DAMAGES)
def test_a_frame_that_only_its_decoding_shows_damaged_is_built_again_by_the_readers_that_may(
        backup, tmp_path, capfd, monkeypatch, name, reader):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    text, file = decoded_damage(backup, name)
    capfd.readouterr()
    if reader == "column":
        column = korvanta.query_backup_single_column_compact_cached(str(backup), 0)
        dates = np.fromfile(cache_of(backup) / "dict_dates.bin", dtype="<i8")
        assert rows_of(column, dates, korvanta.query_backup_codebook_cached(str(backup))) == expected_rows(0)
    else:
        export(backup, tmp_path / "out")
        assert_export_is_the_records(tmp_path / "out")
    err = capfd.readouterr().err
    assert re.search(f"⚠️ 列缓存已损坏，重新构建: {re.escape(text)}.*, file={re.escape(str(file))}\n", err), err
    assert len(korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(backup)), 0)["factor"]) \
        == len(RECORDS)


@pytest.fixture
def backup_of_8_columns(backup):
    """The backup with its cache built again in blocks of 8 columns (5 blocks)."""
    assert korvanta.build_backup_column_block_cache_single_thread(str(backup), block_cols=8, force_rebuild=True)[
        "block_cols"] == 8
    return backup


@pytest.mark.parametrize("reader", ["column", "codebook", "export"])
@pytest.mark.parametrize("edit, block_cols", [
    (lambda d: restate_length(d / "blk_002.bin", 4), 8),  # the other blocks bear out its 8 columns
    (lambda d: set_manifest(d, block_cols=64), 32),       # a block beyond the one that 64 columns give
], ids=["a block's length", "block_cols"])
def test_a_damaged_cache_is_built_again_with_its_own_block_cols_where_they_are_sound(
        backup_of_8_columns, tmp_path, capfd, monkeypatch, reader, edit, block_cols):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    edit(cache_of(backup_of_8_columns))
    capfd.readouterr()
    REBUILDING[reader](backup_of_8_columns, tmp_path / "out")
    assert "⚠️ 列缓存已损坏，重新构建: " in capfd.readouterr().err
    assert manifest_block_cols(backup_of_8_columns) == block_cols
    assert_column_is_the_records(backup_of_8_columns, korvanta.query_backup_single_column_compact_cached_from_cache_dir(
        str(cache_of(backup_of_8_columns)), COLUMN))


def test_an_undamaged_cache_is_read_as_it_is(backup, tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    manifest = (cache_of(backup) / "manifest.bin").read_bytes()
    for reader in (read_column, read_codebook, export_all):
        reader(backup, tmp_path / "out")
    assert not korvanta.build_backup_column_block_cache_single_thread(str(backup))["rebuilt"]
    assert (cache_of(backup) / "manifest.bin").read_bytes() == manifest
    assert "列缓存已损坏" not in capfd.readouterr().err


# ---- what the builder writes passes the checks --------------------------------------------------

def records_of(count, values):
    """`count` records of distinct keys, record i holding values(i)."""
    return [(20240102 + i % 20, str(600000 + i // 20), 0, values(i)) for i in range(count)]


ROUNDED = np.round(np.random.default_rng(5).uniform(-1, 1, (2000, 40)), 3)


@pytest.mark.parametrize("records, factors", [
    ([], 3),  # a zero-row block: an empty frame
    # 140800 bytes of zeros: zstd makes the blocks after the first RLE blocks.
    (records_of(1100, lambda i: [0.0] * 32), 32),
    # 256000 bytes of factor-like values: a frame of two compressed zstd blocks.
    (records_of(2000, lambda i: ROUNDED[i].tolist()), 40),
], ids=["no record", "zeros", "a frame of several zstd blocks"])
def test_a_cache_the_builder_wrote_opens_as_it_is(tmp_path, capfd, records, factors):
    path = tmp_path / "b.bin"
    bf.write_v4(path, [records], factors)
    assert korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]
    assert not korvanta.build_backup_column_block_cache_single_thread(str(path))["rebuilt"]
    column = korvanta.query_backup_single_column_compact_cached(str(path), 0, build_if_missing=False)
    assert sorted(column["factor"].tolist()) == sorted(float(np.float32(f[0])) for _, _, _, f in records)
    assert "列缓存已损坏" not in capfd.readouterr().err


def test_a_key_stored_twice_keeps_both_rows_in_record_order(tmp_path):
    # A resumed run may store a (date, code) again: two rows, the later record's last, which the
    # export keeps.
    path = tmp_path / "b.bin"
    first = [(20240103, "000001", 0, [1.0]), (20240102, "000001", 0, [2.0]), (20240103, "600000", 0, [3.0])]
    again = [(20240103, "000001", 0, [4.0]), (20240102, "000001", 0, [5.0])]
    bf.write_v4(path, [first, again], 1)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(path)), 0)
    assert list(zip(column["date_id"].tolist(), column["code_id"].tolist(), column["factor"].tolist())) == [
        (0, 0, 1.0), (0, 0, 4.0), (0, 1, 3.0), (1, 0, 2.0), (1, 0, 5.0)]


@pytest.mark.parametrize("write, codes, read_back", [
    # Codes that differ only after byte 15 are stored alike.
    (bf.write_v2, [b"0123456789abcdefXYZ", b"0123456789abcdeQQ", b"600000"],
     ["0123456789abcde", "0123456789abcde", "600000"]),
    # Invalid bytes read back as the same replacement character.
    (bf.write_v3, [b"ab\xffcd", b"600000", b"ab\xfecd"], ["ab\ufffdcd", "600000", "ab\ufffdcd"]),
    # A cut inside a character reads back as a replacement character, as one does that stood there.
    (bf.write_v3, ["0123456789abcd\u00e9".encode(), "0123456789abcd\u00e8".encode(), "0123456789abcd\ufffd".encode()],
     ["0123456789abcd\ufffd"] * 3),
    # A zero byte ends the text that a version-2 code may hold beyond it.
    (bf.write_v2, [b"600000\x00a", b"600000", b"600000\x00b"], ["600000"] * 3),
])
def test_codes_that_read_back_alike_get_one_id(tmp_path, write, codes, read_back):
    path = tmp_path / "b.bin"
    write(path, [(20240102 + i, code, 0, [float(i)]) for i, code in enumerate(codes)], 1)
    korvanta.build_backup_column_block_cache_single_thread(str(path))
    book = korvanta.query_backup_codebook_cached_from_cache_dir(str(cache_of(path)))
    assert list(book.values()) == list(dict.fromkeys(read_back))
    column = korvanta.query_backup_single_column_compact_cached_from_cache_dir(str(cache_of(path)), 0)
    by_record = sorted(zip(column["factor"].tolist(), column["code_id"].tolist()))
    assert [book[code_id] for _, code_id in by_record] == read_back


def test_a_cache_folder_that_cannot_be_made_is_named_with_the_reason(tmp_path):
    # Its name, the backup's with ".colblk_cache_v2" appended, is one a folder cannot have.
    path = tmp_path / ("b" * 250)
    bf.write_v3(path, [(20240102, "000001", 0, [1.0])], 1)
    folder = str(path) + ".colblk_cache_v2"
    for call in (lambda: korvanta.build_backup_column_block_cache_single_thread(str(path)),
                 lambda: korvanta.query_backup_codebook_cached(str(path))):
        with pytest.raises(OSError) as e:
            call()
        assert e.value.errno == errno.ENAMETOOLONG
        assert e.value.strerror == f"创建缓存目录失败: File name too long, file={folder}"

"""Errors of the peer meeting features: exception type and exact text."""
import os
import re

import pytest

import korvanta

DATE = 20240105
TRADE_HEADER = "time,price,volume,turnover,flag"
BOOK_HEADER = "time,last_prc,bid_vol1,ask_vol1,bid_vol10,ask_vol10"


def trade_file(root, code):
    return root / str(DATE) / "transaction" / f"{code}_{DATE}_transaction.csv"


def book_file(root, code):
    return root / str(DATE) / "market_data" / f"{code}_{DATE}_market_data.csv"


def write_day(root, code, trade_header=TRADE_HEADER, book_header=BOOK_HEADER):
    for path, header, row in ((trade_file(root, code), trade_header, "93100000,10.0,100,1000.0,66"),
                              (book_file(root, code), book_header, "93100000,10.0,5,6,7,8")):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(header if isinstance(header, bytes) else f"{header}\n{row}\n".encode())


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    for code in ("000001", "000002", "000003", "600000"):
        write_day(tmp_path, code)
    return tmp_path


def raises(error, message, *args):
    with pytest.raises(error) as info:
        korvanta.personalized_meeting_features(DATE, *args)
    assert type(info.value) is error
    if message.endswith("err="):  # the system's own text follows
        assert len(info.value.args) == 1 and info.value.args[0].startswith(message)
        assert len(info.value.args[0]) > len(message)
    else:
        assert info.value.args == (message,)


@pytest.mark.parametrize("args, message", [
    (("000001", 3, "foo"), "不支持的selection_method: foo"),
    (("000001", 3, "code_foo"), "不支持的selection_method: foo"),
    (("000001", 3, "code_code"), "不支持的selection_method: code"),
    (("000001", 3, "code_"), "不支持的selection_method: "),
    (("000001", 3, "Code"), "不支持的selection_method: Code"),
    (("000001", 3, "RET_CORR"), "不支持的selection_method: RET_CORR"),
    (("000001", 3, "ret_corr "), "不支持的selection_method: ret_corr "),
    (("000001", 0, "code"), "universe_size 必须大于0"),
    (("900001", 3, "code"), "未找到与锚点同分组的股票: 900001"),
    (("000009", 3, "code"), "未在候选股票中找到锚点股票: 000009"),
    (("000009", 3, "code_ret_corr"), "未在候选股票中找到锚点股票: 000009"),
    (("000009", 3, "code_foo"), "未在候选股票中找到锚点股票: 000009"),   # the anchor is looked for first
    (("000009", 1, "ret_corr"), "未找到锚点股票: 000009"),
    (("000009", 2, "multidim"), "未找到锚点股票: 000009"),
])
def test_selection_value_errors(root, args, message):
    raises(ValueError, message, *args)


def test_anchor_need_not_be_found_when_every_candidate_is_taken(root):
    # Three candidates and room for three: returned as they are, without the
    # anchor, whose universe then lacks it.
    raises(ValueError, "未找到锚点股票: 000009", "000009", 3, "ret_corr")


def test_zero_size_is_refused_before_any_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "missing"))
    raises(ValueError, "universe_size 必须大于0", "000001", 0)


def test_folder_errors(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    raises(RuntimeError, f"读取交易目录失败: dir={tmp_path}/{DATE}/transaction, err=", "000001")
    (tmp_path / str(DATE) / "transaction").mkdir(parents=True)
    raises(RuntimeError, f"读取盘口目录失败: dir={tmp_path}/{DATE}/market_data, err=", "000001")


@pytest.mark.parametrize("setup, error, message", [
    # A code listed through a sub-folder entry of the trade folder has no trade file.
    (lambda r: (write_day(r, "000004"), trade_file(r, "000004").unlink(),
                (trade_file(r, "000004").parent / "000004_old").mkdir()),
     RuntimeError, "打开交易CSV失败: file={root}/20240105/transaction/000004_20240105_transaction.csv, err="),
    (lambda r: (write_day(r, "000004"), book_file(r, "000004").unlink(),
                (book_file(r, "000004").parent / "000004_y").mkdir()),
     RuntimeError, "打开盘口CSV失败: file={root}/20240105/market_data/000004_20240105_market_data.csv, err="),
    (lambda r: write_day(r, "000004", trade_header="time,price,volume,turnover"),
     ValueError, "CSV缺少字段: file={root}/20240105/transaction/000004_20240105_transaction.csv, field=flag"),
    (lambda r: write_day(r, "000004", trade_header="flag,turnover,volume,time"),     # price looked up second
     ValueError, "CSV缺少字段: file={root}/20240105/transaction/000004_20240105_transaction.csv, field=price"),
    (lambda r: write_day(r, "000004", trade_header=" time,price,volume,turnover,flag"),
     ValueError, "CSV缺少字段: file={root}/20240105/transaction/000004_20240105_transaction.csv, field=time"),
    (lambda r: write_day(r, "000004", book_header="time,last_prc,bid_vol10,ask_vol10,bid_vol1"),
     ValueError, "CSV缺少字段: file={root}/20240105/market_data/000004_20240105_market_data.csv, field=ask_vol1"),
    (lambda r: write_day(r, "000004", book_header=b"time,last_prc,bid\xff,bid_vol1\n"),
     ValueError, "CSV列名UTF-8解析失败: file={root}/20240105/market_data/000004_20240105_market_data.csv, "
                 "index=2, err="),
])
def test_file_errors_of_a_member(root, setup, error, message):
    setup(root)
    raises(error, message.format(root=root), "000001", 100)


@pytest.mark.parametrize("path_of, kind", [(trade_file, "交易"), (book_file, "盘口")])
def test_a_member_file_that_is_not_a_regular_file_is_refused_at_once(root, make_non_file, path_of, kind):
    # A pipe is never waited on, a device never read as an empty day: the
    # file cannot be opened as a table, and the error says why.
    path = path_of(root, "000002")
    path.unlink()
    node = make_non_file(path.parent, path.name)
    with pytest.raises(RuntimeError) as info:
        korvanta.personalized_meeting_features(DATE, "000001", 100)
    assert re.fullmatch(re.escape(f"打开{kind}CSV失败: file={path}, err=") + node.refusal, str(info.value))
    node.check_untouched()


@pytest.mark.parametrize("path_of, kind", [(trade_file, "交易"), (book_file, "盘口")])
def test_a_member_file_in_a_link_loop_cannot_be_opened(root, path_of, kind):
    path = path_of(root, "000002")
    path.unlink()
    loop = path.with_name("loop")
    path.symlink_to(loop)
    loop.symlink_to(path)
    raises(RuntimeError, f"打开{kind}CSV失败: file={path}, err=Too many levels of symbolic links", "000001", 100)


@pytest.mark.parametrize("folder, text", [("transaction", "读取交易目录失败: "), ("market_data", "读取盘口目录失败: ")])
def test_a_date_folder_that_is_not_a_directory_is_named(tmp_path, monkeypatch, make_non_folder, folder, text):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    (tmp_path / str(DATE) / "transaction").mkdir(parents=True)
    if folder == "transaction":
        (tmp_path / str(DATE) / "transaction").rmdir()
    node = make_non_folder(tmp_path / str(DATE), folder)
    prefix = re.escape(f"{text}dir={tmp_path / str(DATE) / folder}, err=")
    with pytest.raises(RuntimeError, match=prefix + node.folder_refusal + "$"):
        korvanta.personalized_meeting_features(DATE, "000001")
    node.check_untouched()


@pytest.mark.parametrize("method", ["ret_corr", "vol_corr", "multidim"])
def test_similarity_loader_reports_the_file(root, method):
    trade_file(root, "000002").write_text("time,volume,turnover\n")
    book_file(root, "000002").write_text("time,last_prc,bid_vol10\n")
    field = "ask_vol10" if method == "ret_corr" else "flag"
    path = (book_file if method == "ret_corr" else trade_file)(root, "000002")
    raises(ValueError, f"CSV缺少字段: file={path}, field={field}", "000001", 2, method)


def test_similarity_needs_only_its_own_file(root):
    # ret_corr reads snapshots only: a broken trade file of a candidate it
    # does not choose (equal scores: the smaller code wins) does not matter.
    trade_file(root, "000003").write_text("nothing\n")
    korvanta.personalized_meeting_features(DATE, "000001", 2, "ret_corr")
    with pytest.raises(ValueError, match=re.escape("field=time")):
        korvanta.personalized_meeting_features(DATE, "000001", 2, "vol_corr")


def test_invalid_code_never_reaches_a_path(root):
    # A listed entry whose code is no plain code is refused, not opened.
    (trade_file(root, "x").parent / "..%2f_a.csv").write_text("")
    (book_file(root, "x").parent / "..%2f_a.csv").write_text("")
    raises(ValueError, "无效的股票代码: ..%2f", "..%2f", 1)


MEMORY_SCRIPT = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import korvanta
resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
try:
    korvanta.personalized_meeting_features(20240105, "000001", 1)
except MemoryError as e:
    print(repr(e))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime holds more address space than the limit leaves")
def test_a_record_too_large_for_memory_is_a_memory_error_naming_the_file(root):
    # A file of 512 MiB without a line end (sparse: nothing is written) is
    # one record, read under a 256 MiB address-space limit.
    import subprocess
    import sys
    from pathlib import Path

    path = trade_file(root, "000001")
    with open(path, "wb") as f:
        f.truncate(512 << 20)
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(Path(korvanta.__file__).parent)],
                         env=dict(os.environ), capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == f"MemoryError('内存不足: 读取CSV失败, file={path}')", out.stderr

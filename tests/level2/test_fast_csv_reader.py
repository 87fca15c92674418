import errno
import gzip
import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import korvanta
import level2_sample as sample

CODES = ("000001", "600000", "300750")
DATES = (20240105, 20240108)
MAP_THRESHOLD = 8_388_608


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("level2")
    days = sample.write_tree(root, CODES, DATES, seed=11, trades=4000)
    # Both line-end styles must be among the generated files.
    assert {b"\r\n" in d.trades.read_bytes() for d in days} == {True, False}
    return root, days


@pytest.fixture
def data_root(tree, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree[0]))
    return tree


# ---- independent references with pandas ------------------------------------


def _numbers(col: pd.Series) -> np.ndarray:
    """Empty or missing fields read 0, unreadable ones NaN."""
    return pd.to_numeric(col.fillna("").replace("", "0"), errors="coerce").to_numpy(np.float64)


def _integers(col: pd.Series) -> np.ndarray:
    return pd.to_numeric(col.fillna("").replace("", "0")).to_numpy(np.int64)


def _session_time(us: np.ndarray, afternoon: bool):
    time_sec = (us + 28_800_000_000) // 1_000_000
    if not afternoon:
        return time_sec.astype(np.float64), np.ones(len(us), bool)
    d = (us // 1_000_000 + 28_800) % 86_400
    pm = (d >= 46_800) & (d <= 53_820)
    am = (d >= 34_200) & (d <= 41_400)
    return np.where(pm, time_sec - 5_400, time_sec).astype(np.float64), pm | am


_PARSED = {}


def _parsed_once(parse, path: Path) -> dict:
    """parse(path), kept by the file's contents: the rows of a table read the
    same day with other filters."""
    key = (parse.__name__, hashlib.sha256(Path(path).read_bytes()).digest())
    if key not in _PARSED:
        _PARSED[key] = parse(path)
    return _PARSED[key]


def _trade_fields(path: Path) -> dict:
    df = pd.read_csv(path, header=0, usecols=[4, 7, 8, 9, 10, 13, 14], dtype=str,
                     keep_default_na=False, engine="c")
    df.columns = ["time", "price", "volume", "turnover", "flag", "ask", "bid"]
    fields = {name: _numbers(df[name]) for name in ("price", "volume", "turnover")}
    fields |= {name: _integers(df[name]) for name in ("time", "flag", "bid", "ask")}
    fields["not_retreat"] = (df["flag"] != "32").to_numpy()
    return fields


def pandas_trades(path: Path, with_retreat: bool, afternoon: bool) -> np.ndarray:
    f = _parsed_once(_trade_fields, path)
    keep = np.ones(len(f["time"]), bool) if with_retreat else f["not_retreat"].copy()
    time_sec, in_session = _session_time(f["time"], afternoon)
    keep &= in_session
    out = np.column_stack([
        time_sec,
        f["price"].astype(np.float32),
        f["volume"].astype(np.float32),
        f["turnover"].astype(np.float32),
        f["flag"],
        f["bid"],
        f["ask"],
    ])
    return out[keep]


def _market_fields(path: Path) -> dict:
    # Short lines leave their missing fields empty.
    df = pd.read_csv(path, header=None, skiprows=1, names=range(64), dtype=str,
                     keep_default_na=False, engine="c")
    return {"us": _integers(df[4]), **{pos: _numbers(df[pos]) for pos in [6, 14, 15, *range(21, 61)]}}


def pandas_market(path: Path, limited: bool, afternoon: bool) -> dict:
    f = _parsed_once(_market_fields, path)
    us = f["us"]
    ask1, bid1 = f[21], f[23]
    keep = us != 0
    if not limited:
        keep &= (ask1 != 0) & (bid1 != 0)
    time_sec, in_session = _session_time(us, afternoon)
    keep &= in_session
    levels = {name: np.column_stack([f[first + 4 * k] for k in range(10)]).astype(np.float32)[keep]
              for name, first in (("ask_prcs", 21), ("ask_vols", 22), ("bid_prcs", 23), ("bid_vols", 24))}
    scalars = {name: f[pos].astype(np.float32).astype(np.float64)[keep]
               for name, pos in (("last_prc", 6), ("volume", 14), ("turnover", 15))}
    return {"time_sec": time_sec[keep], **scalars, **levels}


def assert_trades_match(got: np.ndarray, want: np.ndarray):
    assert got.shape == want.shape
    assert got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got[:, [0, 4, 5, 6]], want[:, [0, 4, 5, 6]])
    # The decimal rule may differ from correct rounding by one unit in the last place.
    np.testing.assert_array_max_ulp(got[:, 1:4].astype(np.float32), want[:, 1:4].astype(np.float32), maxulp=1)


# ---- readers against pandas -------------------------------------------------


@pytest.mark.parametrize("with_retreat", [0, 1])
@pytest.mark.parametrize("afternoon", [False, True])
def test_trades_match_pandas(data_root, with_retreat, afternoon):
    for day in data_root[1]:
        got = korvanta.read_trade_fast(day.code, day.date, with_retreat, afternoon)
        assert_trades_match(got, pandas_trades(day.trades, bool(with_retreat), afternoon))


@pytest.mark.parametrize("limited", [0, 1])
@pytest.mark.parametrize("afternoon", [False, True])
def test_snapshots_match_pandas(data_root, limited, afternoon):
    for day in data_root[1]:
        got = korvanta.read_market_fast(day.code, day.date, limited, afternoon)
        want = pandas_market(day.market, bool(limited), afternoon)
        assert list(got) == ["time_sec", "last_prc", "volume", "turnover",
                             "ask_prcs", "ask_vols", "bid_prcs", "bid_vols"]
        for key, values in want.items():
            assert got[key].dtype == (np.float32 if values.ndim == 2 else np.float64), key
            assert got[key].shape == values.shape, key
            if key == "time_sec":
                np.testing.assert_array_equal(got[key], values)
            else:
                np.testing.assert_array_max_ulp(got[key].astype(np.float32), values.astype(np.float32), maxulp=1)


def test_filters_drop_what_they_name(data_root):
    day = data_root[1][0]
    kept = korvanta.read_trade_fast(day.code, day.date, 1)
    assert (kept[:, 4] == 32).any()
    assert not (korvanta.read_trade_fast(day.code, day.date)[:, 4] == 32).any()
    np.testing.assert_array_equal(korvanta.read_trade_fast(day.code, day.date, with_retreat=5), kept)

    adjusted = korvanta.read_trade_fast(day.code, day.date, with_afternoon_adjust=True)
    second = adjusted[:, 0] % 86_400
    assert second.min() >= 34_200 and second.max() <= 53_820 - 5_400

    # The generated snapshot files hold a book with an empty ask side and
    # lines cut short before the best prices.
    plain = korvanta.read_market_fast(day.code, day.date)
    limited = korvanta.read_market_fast(day.code, day.date, with_high_low_limited=1)
    assert len(limited["time_sec"]) >= len(plain["time_sec"]) + 2
    assert (plain["ask_prcs"][:, 0] != 0).all() and (plain["bid_prcs"][:, 0] != 0).all()


_DAYS = {}


def write_day(root: Path, code: str, date: int, **options) -> sample.DayFiles:
    """sample.write_day, its files generated once per arguments and copied after."""
    key = (code, date, tuple(sorted(options.items())))
    if key not in _DAYS:
        day = sample.write_day(root, code, date, **options)
        _DAYS[key] = (day.trades.read_bytes(), day.market.read_bytes())
        return day
    day = sample.DayFiles(code, date, sample.trade_path(root, code, date), sample.market_path(root, code, date))
    for path, data in zip((day.trades, day.market), _DAYS[key]):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return day


@pytest.mark.parametrize("crlf", [False, True])
@pytest.mark.parametrize("final_newline", [False, True])
def test_line_ends_do_not_change_records(tmp_path, monkeypatch, crlf, final_newline):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    write_day(tmp_path, "000001", 20240105, seed=3, trades=500, crlf=False, final_newline=True)
    reference = korvanta.read_trade_fast("000001", 20240105, 1)
    market_ref = korvanta.read_market_fast("000001", 20240105, 1)
    write_day(tmp_path, "000001", 20240105, seed=3, trades=500, crlf=crlf, final_newline=final_newline)
    np.testing.assert_array_equal(korvanta.read_trade_fast("000001", 20240105, 1), reference)
    for key, values in korvanta.read_market_fast("000001", 20240105, 1).items():
        np.testing.assert_array_equal(values, market_ref[key])


def _write_raw(root: Path, code: str, date: int, data: bytes) -> Path:
    path = sample.trade_path(root, code, date)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("text, rows", [
    (b"", 0),
    (b"header only\n", 0),
    (b"header only", 1),  # no line end at all: the text is data, read with time 0
    (b"header\n\n\n", 0),
    (b"header\n" + sample.trade_lines("000001", 20240105, 2)[1].encode(), 1),
])
def test_header_and_empty_files(tmp_path, monkeypatch, text, rows):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    _write_raw(tmp_path, "000001", 20240105, text)
    assert korvanta.read_trade_fast("000001", 20240105).shape == (rows, 7)


def test_empty_snapshot_day_has_level_shapes(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    path = sample.market_path(tmp_path, "000001", 20240105)
    path.parent.mkdir(parents=True)
    path.write_bytes(b"header\n")
    got = korvanta.read_market_fast("000001", 20240105)
    assert got["time_sec"].shape == (0,) and got["bid_vols"].shape == (0, 10)


# ---- the mapped, chunked path -----------------------------------------------


@pytest.fixture(scope="module")
def large_day(tmp_path_factory):
    root = tmp_path_factory.mktemp("level2_large")
    day = sample.write_day(root, "600000", 20240105, seed=5, trades=100_000, crlf=True, final_newline=False)
    assert day.trades.stat().st_size >= MAP_THRESHOLD
    return root, day


def test_large_file_takes_mapped_path_with_same_rows(large_day, monkeypatch):
    root, day = large_day
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    for with_retreat, afternoon in [(0, False), (1, True)]:
        got = korvanta.read_trade_fast(day.code, day.date, with_retreat, afternoon)
        assert_trades_match(got, pandas_trades(day.trades, bool(with_retreat), afternoon))


@pytest.mark.slow
def test_every_pool_size_reads_the_same_rows(large_day, monkeypatch):
    root, day = large_day
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    rows = korvanta.read_trade_fast(day.code, day.date, 1)
    expected = f"{len(rows)} {hashlib.sha256(rows.tobytes()).hexdigest()}"
    script = ("import hashlib, korvanta; a = korvanta.read_trade_fast('600000', 20240105, 1); "
              "print(a.shape[0], hashlib.sha256(a.tobytes()).hexdigest())")
    for threads in ("1", "3", "7", "32", "64"):
        env = dict(os.environ, KORVANTA_NUM_THREADS=threads,
                   PYTHONPATH=str(Path(korvanta.__file__).parent))
        out = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                             capture_output=True, text=True, cwd=Path(__file__).parent).stdout
        assert out.strip() == expected, threads


def _good_text(path_of, size):
    """A day file's text of at least `size` bytes (the same lines repeated)."""
    lines = (sample.trade_lines("000001", 20240105, 50) if path_of is sample.trade_path
             else sample.market_lines("000001", 20240105))
    block = ("\n".join(lines) + "\n").encode()
    return b"header\n" + block * (size // len(block) + 1)


def _gbk_field(text):
    # A name field in another encoding, in a column the reader never looks at.
    first, rest = text.split(b"\n", 2)[1], text.split(b"\n", 2)[2]
    fields = first.split(b",")
    fields[2] = "平安银行".encode("gbk")
    return b"header\n" + b",".join(fields) + b"\n" + rest


SPOILED = {
    "gzip file": lambda text: gzip.compress(np.random.default_rng(1).bytes(len(text)), compresslevel=1),
    "gbk field": _gbk_field,
    "bad byte in a price": lambda text: text.replace(b",", b",1\xff,", 8),
    "bad byte in the header": lambda text: b"head\xe9r" + text[6:],
}


@pytest.mark.parametrize("spoil", SPOILED)
@pytest.mark.parametrize("size", [1 << 16, MAP_THRESHOLD], ids=["read whole", "mapped"])
@pytest.mark.parametrize("reader, path_of", [("read_trade_fast", sample.trade_path),
                                             ("read_market_fast", sample.market_path)])
def test_a_file_that_is_not_utf8_text_is_refused_at_any_size(tmp_path, monkeypatch, reader, path_of, size, spoil):
    # One answer for one file, however it is read: a compressed file under
    # the plain name never reads as rows of zeros.
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    path = path_of(tmp_path, "000001", 20240105)
    path.parent.mkdir(parents=True)
    data = SPOILED[spoil](_good_text(path_of, size))
    assert (len(data) >= MAP_THRESHOLD) == (size == MAP_THRESHOLD)
    path.write_bytes(data)
    with pytest.raises(OSError) as info:
        getattr(korvanta, reader)("000001", 20240105)
    assert str(info.value) == f"{reader} 失败: stream did not contain valid UTF-8, file={path}"


# ---- paths and errors ---------------------------------------------------------


def test_code_000001_resolves_to_its_day_folder(monkeypatch):
    monkeypatch.delenv("KORVANTA_LEVEL2_PATH", raising=False)
    with pytest.raises(OSError) as err:
        korvanta.read_trade_fast("000001", 20240105)
    assert str(err.value) == ("read_trade_fast 失败: 股票数据文件未找到: {root}/"
                              "20240105/transaction/000001_20240105_transaction.csv")
    with pytest.raises(OSError, match=r"^read_market_fast 失败: 股票数据文件未找到: \{root\}/"
                                      r"20240105/market_data/000001_20240105_market_data.csv$"):
        korvanta.read_market_fast("000001", 20240105)


def test_variable_root_without_the_file_names_the_full_path(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    with pytest.raises(OSError) as err:
        korvanta.read_trade_fast("000001", 20240109)
    assert str(err.value) == ("read_trade_fast 失败: KORVANTA_LEVEL2_PATH 指定路径不存在: "
                              f"{tmp_path}/20240109/transaction/000001_20240109_transaction.csv")


@pytest.mark.parametrize("code", ["../000001", "../../000001", "/etc/passwd", "a/b", "", "00 01",
                                  "0001\n", "股票"])
def test_codes_that_could_name_other_files_are_refused(tmp_path, monkeypatch, code):
    root = tmp_path / "root"
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    # Put a file where plain path joining would lead, wherever that is inside tmp_path.
    naive = Path(os.path.normpath(root / "20240105" / "transaction" / f"{code}_20240105_transaction.csv"))
    if naive.is_relative_to(tmp_path):
        naive.parent.mkdir(parents=True, exist_ok=True)
        naive.write_bytes(b"header\n" + sample.trade_lines("000001", 20240105, 1)[0].encode() + b"\n")
    with pytest.raises(OSError, match=r"^read_trade_fast 失败: 股票数据文件未找到: \{root\}/20240105/transaction/"):
        korvanta.read_trade_fast(code, 20240105, with_retreat=1)


@pytest.mark.parametrize("reader, path_of", [("read_trade_fast", sample.trade_path),
                                             ("read_market_fast", sample.market_path)])
def test_a_day_file_that_is_not_a_regular_file_is_refused_at_once(tmp_path, monkeypatch, make_non_file,
                                                                   reader, path_of):
    # A pipe is never waited on, a device never read as an empty day.
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    day = path_of(tmp_path, "000001", 20240105)
    day.parent.mkdir(parents=True)
    node = make_non_file(day.parent, day.name)
    with pytest.raises(OSError, match=f"^{reader} 失败: {node.refusal}$"):
        getattr(korvanta, reader)("000001", 20240105)
    node.check_untouched()


# Each reader of the root, with the text in front of its refusals.
ROOT_READERS = {
    "read_trade_fast": ("read_trade_fast 失败: ", "transaction"),
    "read_market_fast": ("read_market_fast 失败: ", "market_data"),
    "py_compute_observable_order_metrics": ("InvalidData: ", "transaction"),
}


@pytest.mark.parametrize("reader", sorted(ROOT_READERS))
@pytest.mark.parametrize("level", ["root", "date folder", "kind folder"])
def test_a_folder_on_the_way_that_is_not_a_directory_is_named(tmp_path, monkeypatch, make_non_folder, level,
                                                              reader):
    prefix, kind = ROOT_READERS[reader]
    root = tmp_path / "root"
    folder = {"root": root, "date folder": root / "20240105", "kind folder": root / "20240105" / kind}[level]
    folder.parent.mkdir(parents=True, exist_ok=True)
    node = make_non_folder(folder.parent, folder.name)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    with pytest.raises(NotADirectoryError, match=f"^{re.escape(prefix)}{node.folder_refusal}$") as info:
        getattr(korvanta, reader)("000001", 20240105)
    assert info.value.errno == errno.ENOTDIR
    node.check_untouched()


# Every failure names the file: a researcher reading thousands of days can
# tell which one failed.
READERS = {
    "read_trade_fast": (lambda: korvanta.read_trade_fast("000001", 20240105), sample.trade_path,
                        "read_trade_fast 失败: {kind}{text}"),
    "read_market_fast": (lambda: korvanta.read_market_fast("000001", 20240105), sample.market_path,
                         "read_market_fast 失败: {text}"),
    "observable metrics, trades": (lambda: korvanta.py_compute_observable_order_metrics("000001", 20240105),
                                   sample.trade_path, "{kind}: {text}"),
    "observable metrics, snapshots": (lambda: korvanta.py_compute_observable_order_metrics("000001", 20240105),
                                      sample.market_path, "{kind}: {text}"),
}


def _link_loop(path):
    path.unlink()
    path.with_name("loop").symlink_to(path)
    path.symlink_to(path.with_name("loop"))
    return "Other", "Too many levels of symbolic links (os error 40)"


def _not_text(path):
    path.write_bytes(gzip.compress(path.read_bytes(), compresslevel=1))
    return "InvalidData", "stream did not contain valid UTF-8"


@pytest.mark.parametrize("spoil", [_link_loop, _not_text], ids=["link loop", "not UTF-8"])
@pytest.mark.parametrize("reader", READERS)
def test_every_failure_names_the_file(tmp_path, monkeypatch, reader, spoil):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    write_day(tmp_path, "000001", 20240105, seed=3, trades=500)
    call, path_of, form = READERS[reader]
    path = path_of(tmp_path, "000001", 20240105)
    kind, text = spoil(path)
    with pytest.raises(OSError) as info:
        call()
    assert str(info.value) == form.format(kind=kind if "{kind}:" in form else "", text=f"{text}, file={path}")


@pytest.mark.parametrize("call", [lambda code: korvanta.read_trade_fast(code, 20240105),
                                  lambda code: korvanta.py_compute_observable_order_metrics(code, 20240105)])
def test_a_name_the_system_cannot_look_up_is_named(tmp_path, monkeypatch, call):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    code = "0" * 300
    path = sample.trade_path(tmp_path, code, 20240105)
    path.parent.mkdir(parents=True)
    with pytest.raises(OSError, match=re.escape(f"File name too long (os error 36), file={path}") + "$"):
        call(code)


MEMORY_SCRIPT = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import korvanta
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
try:
    korvanta.py_compute_observable_order_metrics("000001", 20240105)
except MemoryError as e:
    print(repr(e))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime holds more address space than the limit leaves")
def test_a_day_too_large_for_memory_is_a_memory_error_naming_the_file(tmp_path):
    # A file of 16 GiB (sparse: nothing is written) read whole under an 8 GiB
    # address-space limit.
    path = sample.trade_path(tmp_path, "000001", 20240105)
    path.parent.mkdir(parents=True)
    with open(path, "wb") as f:
        f.truncate(16 << 30)
    env = dict(os.environ, KORVANTA_LEVEL2_PATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(Path(korvanta.__file__).parent)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == f"MemoryError('内存不足: 无法为日内文件分配内存, file={path}')", out.stderr


@pytest.mark.parametrize("call, error", [
    (lambda: korvanta.read_trade_fast("000001", 20240105, with_afternoon_adjust=1), TypeError),
    (lambda: korvanta.read_trade_fast("000001", 20240105, None), TypeError),
    (lambda: korvanta.read_trade_fast(1, 20240105), TypeError),
    (lambda: korvanta.read_trade_fast("000001", "20240105"), TypeError),
    (lambda: korvanta.read_trade_fast("000001", 2**63), OverflowError),
    (lambda: korvanta.read_trade_fast("000001", 20240105, 2**31), OverflowError),
    (lambda: korvanta.read_market_fast("000001", 20240105, with_afternoon_adjust=0), TypeError),
    (lambda: korvanta.read_market_fast("000001", 20240105, 1.0), TypeError),
])
def test_argument_types(data_root, call, error):
    with pytest.raises(error):
        call()


def test_afternoon_flag_accepts_true(data_root):
    day = data_root[1][0]
    assert korvanta.read_trade_fast(day.code, day.date, with_afternoon_adjust=True).shape[1] == 7

"""Style data loader and Parquet neutraliser, through the batch function."""
import os
import re
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy.stats import rankdata

import korvanta
import parquet_footer
from style_factor_sample import (STYLE_COUNT, factor_table, stock_codes, style_exposures, style_table,
                                 trading_dates, write_factor_folder, write_style_file)

run = korvanta.batch_factor_neutralization_io_optimized
CODES = stock_codes(50)
DATES = trading_dates(4)


def complete_days(truth):
    """Per date: (codes, X) of the complete rows, for dates the loader keeps."""
    days = {}
    for d, (codes, x) in truth.items():
        keep = ~np.isnan(x).any(axis=1)
        codes, x = [c for c, k in zip(codes, keep) if k], x[keep]
        if len(codes) >= 41:
            days[d] = (codes, x)
    return days


def reference(truth, dates, codes, values):
    """Expected output columns: {code: residuals or NaN}, for the codes the style data knows."""
    days = complete_days(truth)
    universe = sorted({c for cs, _ in days.values() for c in cs})
    common = sorted(set(codes) & set(universe))
    col = {c: codes.index(c) for c in common}
    out = {c: np.full(len(dates), np.nan) for c in common}
    for i, d in enumerate(dates):
        if d not in days:
            continue
        day_codes, X = days[d]
        row_of = {c: r for r, c in enumerate(day_codes)}  # a repeated code: its last row
        rec = [(c, row_of[c], values[i, col[c]]) for c in common if c in row_of and not np.isnan(values[i, col[c]])]
        if len(rec) < 12:
            continue
        ranks = rankdata([v for _, _, v in rec], method="ordinal").astype(float)
        y = np.zeros(len(day_codes))
        rows = [r for _, r, _ in rec]
        y[rows] = ranks
        beta = np.linalg.lstsq(X, y, rcond=None)[0]
        for (c, r, _), rank in zip(rec, ranks):
            out[c][i] = rank - X[r] @ beta
    return out


def check_output(path, truth, dates, codes, values):
    table = pq.read_table(path)
    expected = reference(truth, dates, codes, values)
    assert table.schema.field(0) == pa.field("date", pa.int64(), nullable=False)
    assert table.column_names[1:] == sorted(expected)
    assert all(f.type == pa.float64() and f.nullable for f in list(table.schema)[1:])
    assert table.column("date").to_pylist() == list(dates)
    for code, want in expected.items():
        got = table.column(code).to_numpy(zero_copy_only=False)
        assert table.column(code).null_count == np.isnan(want).sum()
        np.testing.assert_allclose(got, want, atol=1e-8, rtol=1e-8)
    for _, codec, encodings in parquet_footer.column_chunks(path):
        assert codec == parquet_footer.LZ4 and parquet_footer.PLAIN in encodings
    return table


@pytest.fixture
def folder(tmp_path):
    truth = write_style_file(tmp_path / "style.parquet", DATES, CODES, seed=1)
    (tmp_path / "factors").mkdir()
    return tmp_path, truth


def write_factor(path, dates, codes, seed=0, missing=0.1, **kw):
    table, values = factor_table(dates, codes, seed=seed, missing=missing, **kw)
    pq.write_table(table, path)
    return values


@pytest.mark.parametrize("date_last, date_name, date_type", [
    (False, "date", "int64"), (False, "trade_dt", "int32"), (True, "date", "int64"), (True, "date", "int32")])
def test_neutralised_file_matches_lstsq_of_the_ranks(folder, date_last, date_name, date_type, capfd):
    tmp, truth = folder
    dates = [DATES[2], DATES[0], 20991231, DATES[2]]  # any order, a date without style, a repeated date
    codes = CODES[:45][::-1] + ["999999.XX"]           # unsorted; one code unknown to the style data
    values = write_factor(tmp / "factors" / "f.parquet", dates, codes, seed=3, date_last=date_last,
                          date_name=date_name, date_type=date_type)
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"))
    table = check_output(tmp / "out" / "f.parquet", truth, dates, codes, values)
    assert "999999.XX" not in table.column_names
    assert table.slice(2, 1).drop(["date"]).to_pandas().isna().all(axis=None)
    out = capfd.readouterr().out
    assert "📁 找到1个因子文件（已按大小排序）" in out and "   成功处理: 1 (100.0%)" in out
    assert "✅ I/O优化版风格数据加载完成!" in out and "   📊 统计: 4个交易日, 200只股票" in out


@pytest.mark.parametrize("kw", [
    dict(date_type="int32"),
    dict(code_type="large_utf8"),
    dict(float_type="float32"),
    dict(extra_columns=7),
])
def test_style_column_types(tmp_path, kw):
    truth = write_style_file(tmp_path / "style.parquet", DATES, CODES, seed=2, **kw)
    (tmp_path / "f").mkdir()
    values = write_factor(tmp_path / "f" / "a.parquet", DATES, CODES)
    run(str(tmp_path / "style.parquet"), str(tmp_path / "f"), str(tmp_path / "out"))
    check_output(tmp_path / "out" / "a.parquet", truth, DATES, CODES, values)


def test_nan_exposure_leaves_only_its_row_out(tmp_path):
    # Date 0: 60 stocks, one NaN exposure; date 1: the same stocks, complete.
    codes = stock_codes(60)
    rng = np.random.default_rng(4)
    x = style_exposures(rng, 60)
    x[7, 3] = np.nan
    given = {DATES[0]: (codes, x), DATES[1]: (codes, style_exposures(rng, 60))}
    truth = write_style_file(tmp_path / "style.parquet", DATES[:2], codes, exposures=given)
    (tmp_path / "f").mkdir()
    values = write_factor(tmp_path / "f" / "a.parquet", DATES[:2], codes, missing=0.0)
    run(str(tmp_path / "style.parquet"), str(tmp_path / "f"), str(tmp_path / "out"))
    table = check_output(tmp_path / "out" / "a.parquet", truth, DATES[:2], codes, values)
    assert table.column(codes[7]).to_pylist()[0] is None
    assert sum(table.column(c).null_count for c in codes if c != codes[7]) == 0


@pytest.mark.parametrize("dates, warned", [(4, True), (11, False)])
def test_dates_with_too_few_complete_rows(tmp_path, capfd, dates, warned):
    # Date 0 has 30 rows (rank-deficient), date 1 has 11 rows, the others 42.
    day_dates = trading_dates(dates)
    rng = np.random.default_rng(5)
    codes = stock_codes(42)
    given = {day_dates[0]: (codes[:30], style_exposures(rng, 30)), day_dates[1]: (codes[:11], style_exposures(rng, 11))}
    for d in day_dates[2:]:
        given[d] = (codes, style_exposures(rng, 42))
    truth = write_style_file(tmp_path / "style.parquet", day_dates, codes, exposures=given)
    (tmp_path / "f").mkdir()
    values = write_factor(tmp_path / "f" / "a.parquet", day_dates, codes, missing=0.0)
    run(str(tmp_path / "style.parquet"), str(tmp_path / "f"), str(tmp_path / "out"))
    table = check_output(tmp_path / "out" / "a.parquet", truth, day_dates, codes, values)
    assert table.slice(0, 2).drop(["date"]).to_pandas().isna().all(axis=None)
    out = capfd.readouterr().out
    assert (f"警告: 日期{day_dates[0]}数据转换失败\n" in out) == warned
    assert f"日期{day_dates[1]}" not in out
    assert f"   📊 统计: {dates - 2}个交易日, {42 * (dates - 2)}只股票" in out


def test_row_rules(folder):
    tmp, truth = folder
    codes = CODES[:20]
    values = np.random.default_rng(6).standard_normal((3, 20))
    values[0, 12:] = np.nan  # 11 usable stocks (column 5 is Float32): null row
    values[1, 13:] = np.nan  # 12 usable stocks: neutralised
    arrays = [pa.array(DATES[:3], pa.int64())] + [pa.array(values[:, j], from_pandas=True) for j in range(20)]
    arrays[5] = arrays[5].cast(pa.float32())  # a Float32 stock column reads as missing
    pq.write_table(pa.Table.from_arrays(arrays, names=["d"] + codes), tmp / "factors" / "f.parquet")
    values[:, 4] = np.nan
    # A file of Float32 columns only: every stock is missing, every cell null.
    pq.write_table(factor_table(DATES[:3], codes, value_type="float32")[0], tmp / "factors" / "g.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"))
    table = check_output(tmp / "out" / "f.parquet", truth, DATES[:3], codes, values)
    frame = table.drop(["date"]).to_pandas()
    assert frame.iloc[0].isna().all() and frame.iloc[1].notna().sum() == 12 and frame[codes[4]].isna().all()
    g = pq.read_table(tmp / "out" / "g.parquet")
    assert g.column_names == table.column_names and g.drop(["date"]).to_pandas().isna().all(axis=None)


def test_ranks_make_a_positive_scale_irrelevant_and_only_date_names_the_date_column(folder):
    tmp, _ = folder
    table, values = factor_table(DATES, CODES, seed=7, missing=0.0)
    pq.write_table(table, tmp / "factors" / "a.parquet")
    stocks = [pa.array(values[:, j] * 3.5) for j in range(len(CODES))]
    pq.write_table(pa.Table.from_arrays([table.column(0)] + stocks, names=table.column_names),
                   tmp / "factors" / "b.parquet")
    # A last column named "Date" is a stock column (Int64, unknown code): the first column holds the dates.
    pq.write_table(pa.Table.from_arrays([table.column(0)] + stocks + [pa.array(DATES, pa.int64())],
                                        names=["x"] + CODES + ["Date"]), tmp / "factors" / "c.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), num_threads=2)
    a, b, c = (pq.read_table(tmp / "out" / f"{n}.parquet") for n in "abc")
    assert a.equals(b) and a.equals(c)


def test_listing_rule_and_failures(folder, capfd):
    tmp, _ = folder
    src = tmp / "factors"
    table, _ = factor_table(DATES, CODES[:20], seed=8)
    for name in ["a.parquet", "b.PARQUET", ".parquet", "c.parquet.bak"]:
        pq.write_table(table, src / name)
    (src / "x.parquet").mkdir()
    run(str(tmp / "style.parquet"), str(src), str(tmp / "out" / "deep"), log_detailed=True)
    captured = capfd.readouterr()
    assert sorted(os.listdir(tmp / "out" / "deep")) == ["a.parquet"]
    assert "📁 找到2个因子文件（已按大小排序）" in captured.out
    assert "✅ I/O优化完成: a.parquet (" in captured.out and "✅ I/O优化因子文件加载: a.parquet, 4行x20列" in captured.out
    assert "   失败文件: 1\n" in captured.out and "⚠️  警告: 1个文件处理失败，请检查错误日志" in captured.out
    assert "❌ I/O优化处理失败: x.parquet (" in captured.err and ") - RuntimeError: " in captured.err


def bad_factor_files():
    good = pa.array([1.0] * 3)
    return {
        "float_date": (pa.table({"d": pa.array([1.0, 2.0, 3.0]), "000001.SZ": good}), "日期列类型错误：期望Int64或Int32类型"),
        "no_rows": (pa.table({"date": pa.array([], pa.int64()), "000001.SZ": pa.array([], pa.float64())}), None),
        "no_stock": (pa.table({"date": pa.array([1, 2, 3], pa.int64())}), "因子数据为空：没有股票数据"),
    }


@pytest.mark.parametrize("name", list(bad_factor_files()))
def test_failed_file_is_reported_and_others_are_written(folder, capfd, name):
    tmp, _ = folder
    table, message = bad_factor_files()[name]
    pq.write_table(table, tmp / "factors" / "bad.parquet")
    pq.write_table(factor_table(DATES, CODES, seed=9)[0], tmp / "factors" / "good.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), log_detailed=True)
    err = capfd.readouterr().err
    assert sorted(os.listdir(tmp / "out")) == ["good.parquet"]
    if message is None:  # a file without rows has no record batch, or batches without rows
        assert "RuntimeError: 因子文件为空" in err or "RuntimeError: 因子数据为空：没有日期数据" in err
    else:
        assert f"RuntimeError: {message}\n" in err


def test_output_folder_may_be_the_factor_folder(folder):
    tmp, truth = folder
    values = write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "factors"))
    assert os.listdir(tmp / "factors") == ["a.parquet"]  # replaced in place, no scratch file left
    check_output(tmp / "factors" / "a.parquet", truth, DATES, CODES, values)


def test_a_batch_removes_only_the_temporaries_killed_batches_of_its_own_files_left(folder, leftovers):
    tmp, truth = folder
    out = tmp / "out"
    out.mkdir()
    values = write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    leftovers.beside(out / "a.parquet", ".tmp-")
    leftovers.beside(out / "not_in_this_batch.parquet", ".tmp-", own=False)
    leftovers.user_files(out, ".tmp-")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(out))
    leftovers.check()
    check_output(out / "a.parquet", truth, DATES, CODES, values)


def test_returns_when_the_last_file_is_done_and_thread_counts(folder, capfd, monkeypatch):
    tmp, _ = folder
    write_factor_folder(tmp / "factors", 3, DATES, CODES)
    start = time.monotonic()
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "o1"), num_threads=3)
    assert time.monotonic() - start < 20  # the progress reporter does not hold the call for a minute
    out = capfd.readouterr().out
    assert "⚡ 使用3个线程进行I/O优化并行处理" in out and "处理进度" not in out
    monkeypatch.setenv("KORVANTA_NUM_THREADS", "2")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "o2"))
    assert "⚡ 使用2个线程进行I/O优化并行处理" in capfd.readouterr().out
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "o3"), num_threads=0)
    assert "⚡ 使用2个线程进行I/O优化并行处理" in capfd.readouterr().out


def style_with(tmp_path, mutate):
    table, _ = style_table(DATES[:1], CODES, seed=10)
    table = mutate(table)
    pq.write_table(table, tmp_path / "style.parquet")
    return str(tmp_path / "style.parquet")


@pytest.mark.parametrize("mutate, message", [
    (lambda t: t.set_column(0, "date", t.column(0).cast(pa.float64())), "^日期列类型错误：期望Int64或Int32类型$"),
    (lambda t: t.set_column(1, "code", pa.array(range(t.num_rows))),
     "^股票代码列类型错误：期望StringArray或LargeStringArray类型$"),
    (lambda t: t.set_column(5, "s", pa.array(np.zeros(t.num_rows, np.int32))), "^风格因子列3类型错误：期望Float64或Float32$"),
    (lambda t: t.slice(0, 11), "^风格数据为空或所有日期的股票数量都少于12只$"),
    (lambda t: t.select(list(range(40))), "43"),
])
def test_style_file_errors(tmp_path, mutate, message):
    (tmp_path / "f").mkdir()
    with pytest.raises(RuntimeError, match=message):
        run(style_with(tmp_path, mutate), str(tmp_path / "f"), str(tmp_path / "out"))


def test_call_errors(folder, capfd):
    tmp, _ = folder
    named = lambda path: f", file={re.escape(str(path))}$"
    with pytest.raises(RuntimeError, match="^获取文件元数据失败: No such file or directory" + named(tmp / "missing.parquet")):
        run(str(tmp / "missing.parquet"), str(tmp / "factors"), str(tmp / "out"))
    (tmp / "junk.parquet").write_bytes(b"not parquet at all")
    with pytest.raises(RuntimeError, match="^创建parquet读取器失败: .*" + named(tmp / "junk.parquet")):
        run(str(tmp / "junk.parquet"), str(tmp / "factors"), str(tmp / "out"))
    with pytest.raises(RuntimeError, match="^未找到任何parquet因子文件$"):
        run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"))
    assert "📁 找到0个因子文件（已按大小排序）" in capfd.readouterr().out
    with pytest.raises(RuntimeError, match="^读取因子目录失败: No such file or directory" + named(tmp / "nowhere")):
        run(str(tmp / "style.parquet"), str(tmp / "nowhere"), str(tmp / "out"))
    write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    # A pool's size is the most threads it has: never more than the CPUs (nor the files).
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), num_threads=100000)
    assert (tmp / "out" / "a.parquet").exists()
    with pytest.raises(OverflowError):
        run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), num_threads=-1)
    with pytest.raises(TypeError, match="log_detailed"):
        run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), log_detailed="yes")


@pytest.mark.parametrize("below", [False, True])
def test_an_output_folder_that_is_not_a_directory_is_refused_untouched(folder, make_non_folder, below):
    tmp, _ = folder
    write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    node = make_non_folder(tmp, "out")
    out = node.path / "deeper" if below else node.path
    with pytest.raises(NotADirectoryError, match="^创建输出目录失败: " + node.folder_refusal + "$"):
        run(str(tmp / "style.parquet"), str(tmp / "factors"), str(out))
    node.check_untouched()


@pytest.mark.parametrize("rows", [4 * 8192, 5 * 8192 + 1])  # four record batches, then five
def test_many_record_batches_keep_row_order(folder, rows):
    tmp, _ = folder
    small, values = factor_table(DATES, CODES, seed=11)
    index = np.arange(rows) % len(DATES)
    big = small.take(pa.array(index))
    pq.write_table(small, tmp / "factors" / "small.parquet")
    pq.write_table(big, tmp / "factors" / "big.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"))
    small_out = pq.read_table(tmp / "out" / "small.parquet")
    big_out = pq.read_table(tmp / "out" / "big.parquet")
    assert big_out.equals(small_out.take(pa.array(index)))


def test_style_file_is_read_in_batches_of_8192_rows(tmp_path, capfd):
    codes = stock_codes(2000)
    write_style_file(tmp_path / "style.parquet", trading_dates(10), codes, seed=12)  # 20,000 rows
    (tmp_path / "f").mkdir()
    write_factor(tmp_path / "f" / "a.parquet", trading_dates(10), codes[:30])
    run(str(tmp_path / "style.parquet"), str(tmp_path / "f"), str(tmp_path / "out"))
    assert "📊 读取完成: 20000行数据, 3个批次\n" in capfd.readouterr().out


def test_a_repeated_stock_column_takes_the_first_columns_values(folder):
    tmp, truth = folder
    codes = CODES[:20]
    values = np.random.default_rng(13).standard_normal((2, 20))
    arrays = [pa.array(DATES[:2], pa.int64())] + [pa.array(values[:, j]) for j in range(20)]
    arrays.append(pa.array(-values[:, 3]))  # the same code again, other values
    pq.write_table(pa.Table.from_arrays(arrays, names=["date"] + codes + [codes[3]]), tmp / "factors" / "f.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"))
    table = check_output(tmp / "out" / "f.parquet", truth, DATES[:2], codes, values)
    assert table.column_names.count(codes[3]) == 1


@pytest.mark.parametrize("which", [0, 1, 2])
def test_nul_in_a_path_is_refused_before_anything_is_created(folder, which):
    # Cut at the NUL, "out\0x" used to name the folder "out" and the call returned None.
    tmp, _ = folder
    write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    paths = [str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out")]
    paths[which] += "\0x"
    before = sorted(p.name for p in tmp.iterdir())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        run(*paths)
    assert sorted(p.name for p in tmp.iterdir()) == before


# ---- paths that are not regular files ----------------------------------------------------

def test_a_style_path_that_is_not_a_regular_file_is_refused(folder, not_a_file):
    tmp, _ = folder
    write_factor(tmp / "factors" / "a.parquet", DATES, CODES)
    with pytest.raises(OSError, match=not_a_file.refusal):
        run(str(not_a_file), str(tmp / "factors"), str(tmp / "out"))
    not_a_file.check_untouched()


@pytest.mark.parametrize("where", ["input", "output"])
def test_a_factor_file_that_is_not_a_regular_file_fails_alone(folder, make_node, capfd, where):
    tmp, truth = folder
    values = write_factor(tmp / "factors" / "good.parquet", DATES, CODES)
    (tmp / "out").mkdir()
    if where == "output":
        write_factor(tmp / "factors" / "x.parquet", DATES, CODES)
    node = make_node(tmp / {"input": "factors", "output": "out"}[where], "x.parquet")
    run(str(tmp / "style.parquet"), str(tmp / "factors"), str(tmp / "out"), log_detailed=True)
    assert f"not a regular file: {node.path}" in capfd.readouterr().err
    node.check_untouched(added=["good.parquet"] if where == "output" else [])
    check_output(tmp / "out" / "good.parquet", truth, DATES, CODES, values)

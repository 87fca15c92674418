"""Per-factor Parquet export from a factor store, read back with pyarrow."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvanta
import store_files as sf

D1, D2, D3 = 20240102, 20240103, 20240104


def sample_store():
    s = sf.Store(["alpha", "beta", "alpha_again", "alpha"])  # "alpha" twice: the later position wins
    s.add([(D2, "600000", [1.0, 2.0, 3.0, 4.0]), (D1, "000001", [5.0, float("inf"), 7.0, 8.0])])
    s.add([(D3, "830001", [9.0, 10.0, 11.0, 12.0]), (D2, "600000", [13.0, 14.0, 15.0, 16.0])], compressed=True)
    s.add([(D1, "900001", [np.nan, 17.0, 18.0, 19.0])])
    return s


def expected_table(store, k):
    cells = store.reference_cells(k)
    dates = sorted(set(store.dates))
    codes = sorted(set(store.codes))
    data = {"date": dates}
    for c in codes:
        data[korvanta_suffix(c)] = [cells.get((d, c), math.nan) for d in dates]
    return data


def korvanta_suffix(code):
    if not code:
        return code
    return code + {"6": ".SH", "9": ".SH", "4": ".BJ", "8": ".BJ"}.get(code[0], ".SZ")


def assert_same(table, expected):
    assert table.column_names == list(expected)
    for name, values in expected.items():
        got = table.column(name).to_pylist()
        assert [(math.isnan(v) if isinstance(v, float) else v) for v in got] == \
            [(math.isnan(v) if isinstance(v, float) else v) for v in values], name
        assert [v for v in got if not (isinstance(v, float) and math.isnan(v))] == \
            [v for v in values if not (isinstance(v, float) and math.isnan(v))], name


@pytest.mark.parametrize("project", [False, True])
def test_export_matches_reference_schema_and_values(tmp_path, project):
    s = sample_store()
    d = s.write(str(tmp_path / "s"), project=project)
    out = str(tmp_path / "out" / "deeper")
    n = korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta", "alpha", "unknown"])
    assert n == 2
    assert sorted(os.listdir(out)) == ["alpha.parquet", "beta.parquet"]
    for name, k in [("beta", 1), ("alpha", 3)]:
        table = pq.read_table(os.path.join(out, name + ".parquet"))
        schema = table.schema
        assert schema.field("date").type == pa.int64() and not schema.field("date").nullable
        for f in schema:
            if f.name != "date":
                assert f.type == pa.float64() and f.nullable
        assert all(table.column(c).null_count == 0 for c in table.column_names)
        assert table.column_names == ["date", "000001.SZ", "600000.SH", "830001.BJ", "900001.SH"]
        assert_same(table, expected_table(s, k))


def test_inf_and_missing_cells_are_nan_not_null(tmp_path):
    s = sample_store()
    d = s.write(str(tmp_path / "s"))
    out = str(tmp_path / "o")
    korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta"])
    t = pq.read_table(os.path.join(out, "beta.parquet"))
    col = t.column("000001.SZ").to_pylist()  # D1: +inf, D2/D3: no record
    assert all(math.isnan(v) for v in col)
    assert t.column("000001.SZ").null_count == 0
    assert pq.ParquetFile(os.path.join(out, "beta.parquet")).metadata.num_row_groups == 1
    assert b"ARROW:schema" in pq.ParquetFile(os.path.join(out, "beta.parquet")).metadata.metadata


def test_unknown_names_write_nothing_but_create_directory(tmp_path):
    d = sample_store().write(str(tmp_path / "s"))
    out = str(tmp_path / "a" / "b")
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, ["nope", "none"]) == 0
    assert os.listdir(out) == []
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, []) == 0


@pytest.mark.parametrize("names, written, said", [
    (["alpha", "facotr_1"], ["alpha"], ['"facotr_1"']),
    (["nope", "beta", "nope", "Beta", "beta"], ["beta"], ['"nope"', '"Beta"']),  # once each, as asked
    (["line\nbreak", "alpha"], ["alpha"], ['"line\\nbreak"']),  # still one line
    (["nope"], [], ['"nope"']),
], ids=["misspelt", "repeated and case", "a line break", "none known"])
def test_an_unknown_name_is_skipped_and_named_on_standard_error(tmp_path, capfd, names, written, said):
    d = sample_store().write(str(tmp_path / "s"))
    out = tmp_path / "o"
    count = korvanta.factor_store_v5_export_factors_parquet(d, str(out), names)
    assert count == sum(1 for n in names if n in written)
    assert sorted(os.listdir(out)) == sorted(n + ".parquet" for n in written)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == f"⚠️ 因子库中没有以下 {len(said)} 个因子，已跳过: {' '.join(said)}\n"


def test_known_names_say_nothing(tmp_path, capfd):
    d = sample_store().write(str(tmp_path / "s"))
    assert korvanta.factor_store_v5_export_factors_parquet(d, str(tmp_path / "o"), ["alpha", "beta", "alpha"]) == 3
    assert capfd.readouterr() == ("", "")


def test_empty_store_gives_date_column_alone(tmp_path):
    d = str(tmp_path / "s")
    korvanta.factor_store_v5_open(d, ["a", "b"])
    out = str(tmp_path / "o")
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, ["b"]) == 1
    t = pq.read_table(os.path.join(out, "b.parquet"))
    assert t.column_names == ["date"] and t.num_rows == 0


def test_name_asked_twice_is_counted_twice_and_written_once(tmp_path):
    s = sample_store()
    d = s.write(str(tmp_path / "s"))
    out = str(tmp_path / "o")
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta", "beta", "beta"], n_jobs=2) == 3
    assert os.listdir(out) == ["beta.parquet"]
    assert_same(pq.read_table(os.path.join(out, "beta.parquet")), expected_table(s, 1))


def test_repeated_call_replaces_files(tmp_path):
    s = sample_store()
    d = s.write(str(tmp_path / "s"))
    out = str(tmp_path / "o")
    os.makedirs(out)
    with open(os.path.join(out, "beta.parquet"), "wb") as f:
        f.write(b"old junk" * 1000)
    korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta"])
    korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta"])
    assert_same(pq.read_table(os.path.join(out, "beta.parquet")), expected_table(s, 1))


@pytest.mark.parametrize("bad, exc, message", [
    *[(name, OSError, "因子名不能用作文件名") for name in ["", ".", "..", "../x", "a/b"]],
    ("nul\0", ValueError, "^embedded null byte$"),
])
def test_names_that_are_no_file_names_are_refused_before_writing(tmp_path, bad, exc, message):
    s = sf.Store(["good", bad]).add([(D1, "000001", [1.0, 2.0])])
    d = s.write(str(tmp_path / "s"))
    out = str(tmp_path / "o")
    with pytest.raises(exc, match=message):
        korvanta.factor_store_v5_export_factors_parquet(d, out, ["good", bad])
    assert not os.path.exists(out)
    assert not os.path.exists(str(tmp_path / "x.parquet"))


def test_failures_raise_ioerror(tmp_path):
    d = sample_store().write(str(tmp_path / "s"))
    blocker = str(tmp_path / "file")
    open(blocker, "w").close()
    with pytest.raises(OSError, match="^创建输出目录失败: "):
        korvanta.factor_store_v5_export_factors_parquet(d, blocker + "/sub", ["beta"])
    with pytest.raises(OSError, match="^存储目录不完整"):
        korvanta.factor_store_v5_export_factors_parquet(str(tmp_path / "none"), str(tmp_path / "o"), ["beta"])
    out = str(tmp_path / "o2")
    os.makedirs(os.path.join(out, "beta.parquet"))  # a directory where the file should go
    with pytest.raises(OSError) as e:
        korvanta.factor_store_v5_export_factors_parquet(d, out, ["beta"])
    assert str(e.value).startswith('创建 parquet 失败 "' + out + '/beta.parquet": ')


def test_n_jobs_starts_the_pool_once_at_its_size(tmp_path):
    # A pool of 2 has one worker besides the calling thread; the Parquet
    # libraries add their allocator's thread. A later n_jobs changes nothing.
    code = textwrap.dedent("""
        import os, sys, korvanta
        d = sys.argv[1]
        names = [f"f{i}" for i in range(16)]
        korvanta.factor_store_v5_open(d + "/s", names)
        assert korvanta.factor_store_v5_export_factors_parquet(d + "/s", d + "/o", names, n_jobs=2) == 16
        korvanta.factor_store_v5_export_factors_parquet(d + "/s", d + "/o", names, n_jobs=16)
        korvanta.factor_store_v5_export_factors_parquet(d + "/s", d + "/o", names, n_jobs=16)
        print(len(os.listdir("/proc/self/task")))
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) <= 3

def test_random_store_export_matches_a_pandas_pivot(tmp_path):
    import pandas as pd
    rng = np.random.default_rng(7)
    s = sf.Store(["a", "b"])
    records = [(int(rng.choice([D1, D2, D3, 20240105])), str(rng.choice(["000001", "600000", "430001", "300750",
                                                                            "900001", "688001"])),
                rng.standard_normal(2).tolist()) for _ in range(200)]
    for i in range(0, 200, 20):
        s.add(records[i:i + 20], compressed=i % 40 == 0)
    d = s.write(str(tmp_path / "s"), project=True)
    out = str(tmp_path / "o")
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, ["a", "b"]) == 2
    for k, name in enumerate(["a", "b"]):
        long = pd.DataFrame([(dd, c, np.float32(v[k])) for dd, c, v in records], columns=["date", "code", "v"])
        wide = long.drop_duplicates(["date", "code"], keep="last").pivot(index="date", columns="code", values="v")
        wide.columns = [korvanta_suffix(c) for c in wide.columns]
        got = pq.read_table(os.path.join(out, name + ".parquet")).to_pandas()
        assert list(got.columns) == ["date"] + list(wide.columns)
        assert got["date"].tolist() == wide.index.tolist()
        np.testing.assert_array_equal(got.drop(columns="date").to_numpy(), wide.to_numpy(dtype=np.float64))


def test_an_output_that_is_not_a_regular_file_is_refused_before_any_is_written(tmp_path, make_node):
    d = sample_store().write(str(tmp_path / "s"))
    out = tmp_path / "o"
    out.mkdir()
    node = make_node(out, "beta.parquet")
    with pytest.raises(OSError, match=node.refusal):
        korvanta.factor_store_v5_export_factors_parquet(d, str(out), ["alpha", "beta"])
    node.check_untouched()  # not replaced, no temporary and no alpha.parquet beside it


@pytest.mark.parametrize("below", [False, True])
def test_an_output_folder_that_is_not_a_directory_is_named(tmp_path, make_non_folder, below):
    d = sample_store().write(str(tmp_path / "s"))
    node = make_non_folder(tmp_path, "o")
    out = node.path / "deeper" if below else node.path
    with pytest.raises(NotADirectoryError, match="创建输出目录失败: " + node.folder_refusal + "$"):
        korvanta.factor_store_v5_export_factors_parquet(d, str(out), ["alpha"])
    node.check_untouched()


def test_an_output_link_to_a_file_replaces_the_file(tmp_path):
    d = sample_store().write(str(tmp_path / "s"))
    out, files = tmp_path / "o", tmp_path / "files"
    out.mkdir()
    files.mkdir()
    (files / "real.parquet").write_bytes(b"older")
    os.symlink(files / "real.parquet", out / "beta.parquet")
    korvanta.factor_store_v5_export_factors_parquet(d, str(out), ["beta"])
    assert os.path.islink(out / "beta.parquet") and os.listdir(files) == ["real.parquet"]
    assert pq.read_table(files / "real.parquet").column_names[0] == "date"


@pytest.mark.parametrize("names, written", [(["beta", "unknown"], 1), (["unknown"], 0)],
                         ids=["an export", "an export that writes nothing"])
@pytest.mark.parametrize("here", [False, True], ids=["output folder", "working directory"])
def test_an_export_removes_only_the_temporaries_killed_exports_of_its_own_files_left(
        tmp_path, leftovers, monkeypatch, names, written, here):
    s = sample_store()
    d = s.write(str(tmp_path / "s"))
    out = tmp_path / "out"
    out.mkdir()
    if here:
        monkeypatch.chdir(out)
    leftovers.beside(out / "beta.parquet", ".tmp-", own=written > 0)
    leftovers.beside(out / "alpha.parquet", ".tmp-", own=False)  # a factor of the store not asked for
    leftovers.beside(out / "unknown.parquet", ".tmp-", own=False)  # asked for, but not in the store
    leftovers.user_files(out, ".tmp-")
    assert korvanta.factor_store_v5_export_factors_parquet(d, "" if here else str(out), names) == written
    leftovers.check()
    if written:
        assert_same(pq.read_table(out / "beta.parquet"), expected_table(s, 1))

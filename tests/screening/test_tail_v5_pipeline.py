"""Candidate run of generation 5: plain mode against generation 4, store mode
against plain mode, sources of several stores, resume and the failures."""
import datetime as dt
import json
import os
import sys
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import msgpack
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvanta
from style_factor_sample import stock_codes, trading_dates, write_style_file

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "factors"))
import store_files as sf  # noqa: E402

DATES = trading_dates(24)
STOCKS = stock_codes(44)
WINDOWS = [3, 5]
# Pass points that let part of the derived factors through.
THRESHOLDS = dict(ret_point_neu_gap5=0.0, ret_point_neu_gap1=0.0, ret_point_gap5=0.0, ret_point_gap1=0.0,
                  ic_point_neu_gap5=0.05, ic_point_neu_gap1=0.05, ic_point_gap5=0.05, ic_point_gap1=0.05)
NPY_NAMES = ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5", "restrict", "index_ret"]
RUNS = [korvanta.tail_v4_run_candidates, korvanta.tail_v5_run_candidates]


def utc_midnight_ms(date):
    d = dt.datetime.strptime(str(date), "%Y%m%d").replace(tzinfo=dt.timezone.utc)
    return int(d.timestamp()) * 1000


def write_source(path, values, date_kind, value_type):
    """A factor file: one row per run date, one column per run stock."""
    if date_kind == "ms":
        dates = pa.array([utc_midnight_ms(d) for d in DATES], pa.timestamp("ms", tz="UTC"))
    else:
        dates = pa.array(DATES, pa.int32() if date_kind == "int32" else pa.int64())
    kind = pa.float32() if value_type == "float32" else pa.float64()
    columns = [pa.array(values[:, j].astype(value_type), kind, from_pandas=True) for j in range(len(STOCKS))]
    pq.write_table(pa.Table.from_arrays([dates] + columns, names=["date"] + STOCKS), path)


def source_values(rng, missing):
    """Distinct values (ties would leave the rank order open), a few missing."""
    v = rng.permutation(len(DATES) * len(STOCKS)).reshape(len(DATES), len(STOCKS)).astype(np.float64)
    v = v / 7.0 + rng.standard_normal(v.shape) * 0.01
    v[rng.random(v.shape) < missing] = np.nan
    return v


def write_store(directory, factors, project):
    """A factor store holding `factors` (each dates x stocks) under six-digit codes."""
    store = sf.Store([f"f{k}" for k in range(len(factors))])
    records = [(d, s.split(".")[0], [float(f[i, j]) for f in factors])
               for i, d in enumerate(DATES) for j, s in enumerate(STOCKS)]
    half = len(records) // 2
    store.add(records[:half]).add(records[half:], compressed=True)
    return store.write(str(directory), project=project)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("v5world")
    rng = np.random.default_rng(11)
    style = root / "style.parquet"
    write_style_file(style, DATES, [c[:6] for c in STOCKS], seed=3)
    shape = (len(DATES), len(STOCKS))
    arrays = {
        "ret_gap1": rng.standard_normal(shape) * 0.02,
        "ret_sum_gap1": rng.standard_normal(shape) * 0.02,
        "ret_gap5": rng.standard_normal(shape) * 0.04,
        "ret_sum_gap5": rng.standard_normal(shape) * 0.04,
        "restrict": (rng.random(shape) < 0.05).astype(np.float64),
        "index_ret": rng.standard_normal(len(DATES)) * 0.01,
    }
    npy = []
    for name in NPY_NAMES:
        np.save(root / f"{name}.npy", arrays[name].astype(np.float32))
        npy.append(str(root / f"{name}.npy"))
    # Sources: dates as Int32, Int64 and millisecond time stamps; the last one
    # is too sparse for the raw cover.
    kinds = [("int32", "float64", 0.01), ("int64", "float32", 0.0), ("ms", "float64", 0.02),
             ("int32", "float64", 0.6)]
    names, paths, values = [], [], []
    for k, (date_kind, value_type, missing) in enumerate(kinds):
        v = source_values(rng, missing)
        path = root / f"src{k}.parquet"
        write_source(path, v, date_kind, value_type)
        names.append(f"src{k}")
        paths.append(str(path))
        values.append(v.astype(np.float32))
    return SimpleNamespace(root=root, style=str(style), npy=npy, names=names, paths=paths, values=values, rng=rng)


def run(fn, world, cache, names, paths, n_jobs=1, npy=None, **kwargs):
    return fn(names, paths, DATES, STOCKS, WINDOWS, True, n_jobs, 12, str(cache), world.style,
              *(npy or world.npy), DATES[0], **{**THRESHOLDS, **kwargs})


def result_bytes(cache, name):
    return (Path(cache) / "task_results" / f"{name}.msgpack").read_bytes()


def completed(cache):
    return Counter((Path(cache) / "logs" / "completed_sources.txt").read_text().splitlines())


def outputs(cache):
    """The aggregated outputs, independent of the merge order."""
    out = {}
    for f in sorted((Path(cache) / "metrics").iterdir()):
        rows = json.loads(f.read_text())
        out[f.name] = sorted(json.dumps(r, sort_keys=True) for r in rows)
    ic = Path(cache) / "ic_ts"
    for f in sorted(ic.glob("*_names.json")):
        stem = f.name[: -len("_names.json")]
        names = json.loads(f.read_text())
        matrix = np.load(ic / f"{stem}.npy")
        out[stem] = {n: matrix[:, i].tobytes() for i, n in enumerate(names)} if matrix.size else names
        out[stem + "_dates"] = np.load(ic / f"{stem}_dates.npy").tolist() if (ic / f"{stem}_dates.npy").exists() else None
    return out


@pytest.fixture(scope="module")
def plain(world, tmp_path_factory):
    """Generation 4 on every source: the reference of the other tests."""
    cache = tmp_path_factory.mktemp("v4cache")
    counts = run(korvanta.tail_v4_run_candidates, world, cache, world.names, world.paths)
    return SimpleNamespace(cache=cache, counts=counts)


def test_the_sample_keeps_and_drops_sources(plain):
    assert plain.counts["processed_sources"] == 4
    assert sum(plain.counts["candidate_counts"].values()) > 0
    raw_cover = msgpack.unpackb(result_bytes(plain.cache, "src3"))
    assert raw_cover["eliminated_by_raw_cover"] is True
    kept = msgpack.unpackb(result_bytes(plain.cache, "src0"))
    assert kept["derived_factor_count"] == 2 * (1 + 4 * len(WINDOWS))


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_plain_mode_gives_the_files_of_generation_4(world, plain, tmp_path, n_jobs):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, world.names, world.paths, n_jobs=n_jobs)
    assert got == plain.counts
    for name in world.names:
        assert result_bytes(tmp_path, name) == result_bytes(plain.cache, name), name
    assert completed(tmp_path) == completed(plain.cache)
    assert outputs(tmp_path) == outputs(plain.cache)


@pytest.mark.parametrize("project", [True, False])
@pytest.mark.parametrize("spec", ["{d}::{k}", "{d}/factors.colblk::{k}", "{d}/other.colblk::+{k}", "{d}::0{k}"])
def test_store_mode_gives_the_files_of_plain_mode(world, plain, tmp_path, project, spec):
    store = write_store(tmp_path / "store", world.values, project)
    paths = [spec.format(d=store, k=k) for k in range(len(world.names))]
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names, paths, n_jobs=2)
    assert got == plain.counts
    for name in world.names:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name
    assert outputs(tmp_path / "cache") == outputs(plain.cache)


def test_a_store_in_the_working_directory(world, plain, tmp_path, monkeypatch):
    write_store(tmp_path, world.values[:2], True)
    monkeypatch.chdir(tmp_path)
    run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names[:2], ["::0", "factors.colblk::1"])
    for name in world.names[:2]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name)


def test_each_spec_is_read_from_its_own_store(world, plain, tmp_path):
    noise = [source_values(np.random.default_rng(k), 0.0).astype(np.float32) for k in range(3)]
    a = write_store(tmp_path / "a", [noise[0], world.values[1]], True)
    b = write_store(tmp_path / "b", [noise[1], noise[2], world.values[2]], False)
    run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["src1", "src2"], [f"{a}::1", f"{b}::2"])
    for name in ["src1", "src2"]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name


def test_a_mixed_list_screens_the_factor_files(world, plain, tmp_path):
    store = write_store(tmp_path / "store", world.values, True)
    paths = [world.paths[0], f"{store}::1", world.paths[2]]
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names[:3], paths, n_jobs=2)
    assert got["processed_sources"] == 3
    for name in world.names[:3]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name


def test_a_factor_beyond_the_store_is_screened_as_all_nan(world, tmp_path):
    store = write_store(tmp_path / "store", world.values[:1], True)
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["empty"], [f"{store}::5"])
    assert got["processed_sources"] == 1
    record = msgpack.unpackb(result_bytes(tmp_path / "cache", "empty"))
    assert record["eliminated_by_raw_cover"] is False  # no date counts: the cover rate is 1.0
    assert record["derived_factor_count"] == 2 * (1 + 4 * len(WINDOWS))


def broken_store(tmp_path):
    d = tmp_path / "broken"
    write_store(d, [np.zeros((len(DATES), len(STOCKS)), np.float32)], False)
    data = bytearray((d / "factors.colblk").read_bytes())
    data[:8] = b"NOTASTOR"
    (d / "factors.colblk").write_bytes(bytes(data))
    return str(d)


@pytest.mark.parametrize("make_path,text", [
    (lambda t: str(t / "missing") + "::0", "存储目录不完整: 缺少 colblk 或 idx"),
    (lambda t: broken_store(t) + "::0", "colblk 魔数错误"),
    (lambda t: str(t) + "::-1", "因子存储 col_idx 无效: "),
    (lambda t: str(t) + "::", "因子存储 col_idx 无效: "),
    (lambda t: str(t) + ":: 7", "因子存储 col_idx 无效: "),
    (lambda t: str(t) + "::7::x", "因子存储 col_idx 无效: "),
    (lambda t: str(t / "missing.parquet"), "打开因子文件失败 "),
    (lambda t: str(t / "missing.h5"), "HDF5 支持未启用"),
], ids=["no-store", "bad-magic", "negative", "empty", "space", "two-parts", "no-file", "h5"])
def test_a_source_that_cannot_be_loaded_fails_the_call_with_its_name(world, plain, tmp_path, make_path, text):
    store = write_store(tmp_path / "store", world.values, True)
    names = ["src0", "bad", "src1"]
    paths = [f"{store}::0", make_path(tmp_path), f"{store}::1"]
    with pytest.raises(RuntimeError, match=r"^处理因子 bad 失败: ") as info:
        run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", names, paths)
    assert text in str(info.value)
    results = tmp_path / "cache" / "task_results"
    assert not (results / "bad.msgpack").exists()
    assert not (tmp_path / "cache" / "metrics").exists()
    # The sources saved before the failure are restored by the next call.
    saved = sorted(p.stem for p in results.glob("*.msgpack"))
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["src0", "src1"], [f"{store}::0", f"{store}::1"])
    assert got["restored_sources"] == len(saved)
    assert got["processed_sources"] == 2 - len(saved)
    for name in ["src0", "src1"]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name)


def test_resume_restores_saved_sources_and_screens_a_cut_file_again(world, plain, tmp_path):
    fn = korvanta.tail_v5_run_candidates
    first = run(fn, world, tmp_path, world.names, world.paths, n_jobs=2)
    assert (first["processed_sources"], first["restored_sources"]) == (4, 0)
    second = run(fn, world, tmp_path, world.names, world.paths)
    assert (second["processed_sources"], second["restored_sources"]) == (0, 4)
    assert second["candidate_counts"] == first["candidate_counts"]
    cut = tmp_path / "task_results" / "src2.msgpack"
    cut.write_bytes(cut.read_bytes()[:40])
    third = run(fn, world, tmp_path, world.names, world.paths)
    assert (third["processed_sources"], third["restored_sources"]) == (1, 3)
    assert result_bytes(tmp_path, "src2") == result_bytes(plain.cache, "src2")
    assert completed(tmp_path) == Counter({"src0": 1, "src1": 1, "src2": 2, "src3": 1})
    assert outputs(tmp_path) == outputs(plain.cache)


def test_no_source_still_writes_the_outputs(world, tmp_path):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, [], [])
    assert got == {"processed_sources": 0, "restored_sources": 0,
                   "candidate_counts": {"rolled_gap1": 0, "rolled_gap5": 0, "neu_gap1": 0, "neu_gap5": 0}}
    assert json.loads((tmp_path / "metrics" / "summary_rolled_gap1_candidates.json").read_text()) == []


@pytest.mark.parametrize("fn", RUNS)
@pytest.mark.parametrize("names,paths,n_jobs,extra,text", [
    (["a", "b"], ["x"], 1, {}, "factor_names 和 factor_paths 长度必须一致"),
    (["a"], ["x"], 0, {}, "n_jobs 必须大于 0"),
    (["a"], ["x"], 1, {"ic_more_important_gap5": None}, "必须同时有值或同时为 None"),
    (["../escape"], ["s::0"], 1, {}, "../escape"),
    ([""], ["x"], 1, {}, None),
    (["."], ["x"], 1, {}, None),
    ([".."], ["x"], 1, {}, None),
    (["a/b"], ["x"], 1, {}, "a/b"),
    (["a\0b"], ["x"], 1, {}, None),
])
def test_invalid_arguments_raise_before_anything_is_created(world, tmp_path, fn, names, paths, n_jobs, extra, text):
    cache = tmp_path / "cache"
    with pytest.raises(ValueError) as info:
        run(fn, world, cache, names, paths, n_jobs=n_jobs, **extra)
    if text:
        assert text in str(info.value)
    assert not cache.exists()
    assert not (tmp_path / "escape.msgpack").exists()


def test_both_thresholds_none_is_accepted(world, tmp_path):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, [], [], ic_more_important_gap5=None,
              ic_more_important_gap1=None)
    assert got["processed_sources"] == 0


@pytest.mark.parametrize("index,shape", [(4, (len(DATES) - 1, len(STOCKS))), (4, (len(DATES), len(STOCKS) - 2)),
                                         (5, (len(DATES) - 1,)), (0, (len(DATES),))])
def test_inputs_of_the_wrong_shape_fail_before_any_source(world, tmp_path, index, shape):
    npy = list(world.npy)
    npy[index] = str(tmp_path / "short.npy")
    np.save(npy[index], np.zeros(shape, np.float32))
    with pytest.raises(RuntimeError, match=rf"^读取 {NPY_NAMES[index]}\.npy 失败: "):
        run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names, world.paths, npy=npy)
    assert list((tmp_path / "cache" / "task_results").iterdir()) == []


def test_a_missing_style_file_fails_as_generation_4(world, tmp_path):
    messages = []
    for fn in RUNS:
        with pytest.raises(RuntimeError) as info:
            fn(world.names, world.paths, DATES, STOCKS, WINDOWS, True, 1, 12, str(tmp_path / fn.__name__),
               str(tmp_path / "none.parquet"), *world.npy, DATES[0])
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert messages[0].startswith("RuntimeError: ")


def test_the_signature_is_that_of_generation_4():
    v4 = korvanta.tail_v4_run_candidates.__text_signature__
    v5 = korvanta.tail_v5_run_candidates.__text_signature__
    assert v4 == v5 and v4 is not None
    assert korvanta.tail_v5_run_candidates.__name__ == "tail_v5_run_candidates"

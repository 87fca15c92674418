"""Candidate run of generation 5: plain mode against generation 4, store mode
against plain mode, sources of several stores, resume and the failures."""
import json
import os
import re
import sys
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import msgpack
import numpy as np
import pyarrow as pa
import pytest

import korvanta
from candidate_world import noise, predictive, write_source, write_world

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "factors"))
import store_files as sf  # noqa: E402

# Pass points that let part of the derived factors through.
THRESHOLDS = dict(ret_point_neu_gap5=0.0, ret_point_neu_gap1=0.0, ret_point_gap5=0.0, ret_point_gap1=0.0,
                  ic_point_neu_gap5=0.05, ic_point_neu_gap1=0.05, ic_point_gap5=0.05, ic_point_gap1=0.05)
RUNS = [korvanta.tail_v4_run_candidates, korvanta.tail_v5_run_candidates]


def write_store(directory, world, factors, project):
    """A factor store holding `factors` (each dates x stocks, as float32) under six-digit codes."""
    store = sf.Store([f"f{k}" for k in range(len(factors))])
    records = [(d, s.split(".")[0], [float(f[i, j]) for f in factors])
               for i, d in enumerate(world.dates) for j, s in enumerate(world.stocks)]
    half = len(records) // 2
    store.add(records[:half]).add(records[half:], compressed=True)
    return store.write(str(directory), project=project)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """Four sources (dates as Int32, Int64 and millisecond time stamps; the last
    too sparse for the raw cover) with their values as the run reads them."""
    world = write_world(tmp_path_factory.mktemp("v5world"), dates=24, seed=11)
    sparse = noise(world, 4)
    sparse[:, ::2] = np.nan
    drawn = [(predictive(world, 1), "int32", pa.float64()), (noise(world, 2, 0.01), "int64", pa.float32()),
             (predictive(world, 3, 0.5), "timestamp[ms]", pa.float64()), (sparse, "int32", pa.float64())]
    world.names, world.sources, world.values = [], [], []
    for k, (values, date_type, value_type) in enumerate(drawn):
        world.names.append(f"src{k}")
        world.sources.append(write_source(world, f"src{k}", values, date_type, value_type=value_type))
        world.values.append(values.astype(np.float32))
    return world


def run(fn, world, cache, names, paths, n_jobs=1, **kwargs):
    return fn(**world.arguments(names, paths, cache_root=cache, n_jobs=n_jobs, **{**THRESHOLDS, **kwargs}))


def result_bytes(cache, name):
    return (Path(cache) / "task_results" / f"{name}.msgpack").read_bytes()


def completed(cache):
    return Counter((Path(cache) / "logs" / "completed_sources.txt").read_text().splitlines())


def outputs(cache):
    """The aggregated outputs, independent of the order in which results were merged."""
    out = {}
    for f in sorted((Path(cache) / "metrics").iterdir()):
        out[f.name] = sorted(json.dumps(r, sort_keys=True) for r in json.loads(f.read_text()))
    ic = Path(cache) / "ic_ts"
    for f in sorted(ic.glob("*_names.json")):
        stem = f.name[: -len("_names.json")]
        names = json.loads(f.read_text())
        matrix = np.load(ic / f"{stem}.npy")
        out[stem] = {n: matrix[:, i].tobytes() for i, n in enumerate(names)}
        out[stem + "_dates"] = np.load(ic / f"{stem}_dates.npy").tolist()
    assert len(out) == 12
    return out


@pytest.fixture(scope="module")
def plain(world, tmp_path_factory):
    """Generation 4 on every source: the reference of the other tests."""
    cache = tmp_path_factory.mktemp("v4cache")
    counts = run(korvanta.tail_v4_run_candidates, world, cache, world.names, world.sources)
    return SimpleNamespace(cache=cache, counts=counts)


def test_the_sample_keeps_and_drops_sources(world, plain):
    assert plain.counts["processed_sources"] == 4
    assert sum(plain.counts["candidate_counts"].values()) > 0
    raw_cover = msgpack.unpackb(result_bytes(plain.cache, "src3"))
    assert raw_cover["eliminated_by_raw_cover"] is True
    kept = msgpack.unpackb(result_bytes(plain.cache, "src0"))
    assert kept["derived_factor_count"] == 2 * (1 + 4 * len(world.windows))


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_plain_mode_gives_the_files_of_generation_4(world, plain, tmp_path, n_jobs):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, world.names, world.sources, n_jobs=n_jobs)
    assert got == plain.counts
    for name in world.names:
        assert result_bytes(tmp_path, name) == result_bytes(plain.cache, name), name
    assert completed(tmp_path) == completed(plain.cache)
    assert outputs(tmp_path) == outputs(plain.cache)


@pytest.mark.parametrize("project", [True, False])
@pytest.mark.parametrize("form", ["{d}::{k}", "{d}/factors.colblk::{k}", "{d}/other.colblk::+{k}", "{d}::0{k}"])
def test_store_mode_gives_the_files_of_plain_mode(world, plain, tmp_path, project, form):
    store = write_store(tmp_path / "store", world, world.values, project)
    paths = [form.format(d=store, k=k) for k in range(len(world.names))]
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names, paths, n_jobs=2)
    assert got == plain.counts
    for name in world.names:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name
    assert outputs(tmp_path / "cache") == outputs(plain.cache)


def test_a_store_in_the_working_directory(world, plain, tmp_path, monkeypatch):
    write_store(tmp_path, world, world.values[:2], True)
    monkeypatch.chdir(tmp_path)
    run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names[:2], ["::0", "factors.colblk::1"])
    for name in world.names[:2]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name)


def test_each_reference_is_read_from_its_own_store(world, plain, tmp_path):
    others = [noise(world, 10 + k).astype(np.float32) for k in range(3)]
    a = write_store(tmp_path / "a", world, [others[0], world.values[1]], True)
    b = write_store(tmp_path / "b", world, [others[1], others[2], world.values[2]], False)
    run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["src1", "src2"], [f"{a}::1", f"{b}::2"])
    for name in ["src1", "src2"]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name


def test_a_mixed_list_screens_the_factor_files(world, plain, tmp_path):
    store = write_store(tmp_path / "store", world, world.values, True)
    paths = [world.sources[0], f"{store}::1", world.sources[2]]
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", world.names[:3], paths, n_jobs=2)
    assert got["processed_sources"] == 3
    for name in world.names[:3]:
        assert result_bytes(tmp_path / "cache", name) == result_bytes(plain.cache, name), name


def test_a_factor_beyond_the_store_is_screened_as_all_nan(world, tmp_path):
    store = write_store(tmp_path / "store", world, world.values[:1], True)
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["empty"], [f"{store}::5"])
    assert got["processed_sources"] == 1
    record = msgpack.unpackb(result_bytes(tmp_path / "cache", "empty"))
    assert record["eliminated_by_raw_cover"] is False  # no date counts: the cover rate is 1.0
    assert record["derived_factor_count"] == 2 * (1 + 4 * len(world.windows))


def broken_store(world, tmp_path):
    d = tmp_path / "broken"
    write_store(d, world, [np.zeros((len(world.dates), len(world.stocks)), np.float32)], False)
    data = bytearray((d / "factors.colblk").read_bytes())
    data[:8] = b"NOTASTOR"
    (d / "factors.colblk").write_bytes(bytes(data))
    return str(d)


@pytest.mark.parametrize("make_path,text", [
    (lambda w, t: str(t / "missing") + "::0", "存储目录不完整: 缺少 colblk 或 idx"),
    (lambda w, t: broken_store(w, t) + "::0", "colblk 魔数错误"),
    (lambda w, t: str(t) + "::-1", "因子存储 col_idx 无效: "),
    (lambda w, t: str(t) + "::", "因子存储 col_idx 无效: "),
    (lambda w, t: str(t) + ":: 7", "因子存储 col_idx 无效: "),
    (lambda w, t: str(t) + "::7::x", "因子存储 col_idx 无效: "),
    (lambda w, t: str(t / "missing.parquet"), "打开因子文件失败 "),
    (lambda w, t: str(t / "missing.h5"), "HDF5 支持未启用"),
], ids=["no-store", "bad-magic", "negative", "empty", "space", "two-parts", "no-file", "h5"])
def test_a_source_that_cannot_be_loaded_fails_the_call_with_its_name(world, plain, tmp_path, make_path, text):
    store = write_store(tmp_path / "store", world, world.values, True)
    names = ["src0", "bad", "src1"]
    paths = [f"{store}::0", make_path(world, tmp_path), f"{store}::1"]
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
    first = run(fn, world, tmp_path, world.names, world.sources, n_jobs=2)
    assert (first["processed_sources"], first["restored_sources"]) == (4, 0)
    second = run(fn, world, tmp_path, world.names, world.sources)
    assert (second["processed_sources"], second["restored_sources"]) == (0, 4)
    assert second["candidate_counts"] == first["candidate_counts"]
    cut = tmp_path / "task_results" / "src2.msgpack"
    cut.write_bytes(cut.read_bytes()[:40])
    third = run(fn, world, tmp_path, world.names, world.sources)
    assert (third["processed_sources"], third["restored_sources"]) == (1, 3)
    assert result_bytes(tmp_path, "src2") == result_bytes(plain.cache, "src2")
    assert completed(tmp_path) == Counter({"src0": 1, "src1": 1, "src2": 2, "src3": 1})
    assert outputs(tmp_path) == outputs(plain.cache)


def test_no_source_still_writes_the_outputs(world, tmp_path):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, [], [])
    assert got == {"processed_sources": 0, "restored_sources": 0,
                   "candidate_counts": {"rolled_gap1": 0, "rolled_gap5": 0, "neu_gap1": 0, "neu_gap5": 0}}
    assert json.loads((tmp_path / "metrics" / "summary_rolled_gap1_candidates.json").read_text()) == []


def raised(fn, args):
    with pytest.raises(Exception) as info:
        fn(**args)
    return type(info.value), str(info.value)


@pytest.mark.parametrize("change", [
    dict(factor_paths=[]), dict(n_jobs=0), dict(ic_more_important_gap5=None),
    dict(factor_names=["../escape"]), dict(factor_names=["a/b"]), dict(factor_names=[".."]),
    dict(factor_names=[""]), dict(fold=1), dict(n_jobs=-1),
], ids=["lengths", "n_jobs", "ic-none", "escape", "slash", "dotdot", "empty", "fold", "negative"])
def test_invalid_arguments_fail_as_generation_4_and_create_nothing(world, tmp_path, change):
    got = []
    for fn in RUNS:
        args = world.arguments(["a"], ["s::0"], cache_root=tmp_path / fn.__name__)
        args.update(change)
        got.append(raised(fn, args))
        assert not (tmp_path / fn.__name__).exists()
    assert got[0] == got[1]
    assert got[1][0] in (ValueError, TypeError, OverflowError)
    assert not (tmp_path / "escape.msgpack").exists()


def test_both_thresholds_none_is_accepted(world, tmp_path):
    got = run(korvanta.tail_v5_run_candidates, world, tmp_path, [], [], ic_more_important_gap5=None,
              ic_more_important_gap1=None)
    assert got["processed_sources"] == 0


@pytest.mark.parametrize("key,value", [
    ("restrict_path", lambda w: w.arrays["restrict"][:-1]),
    ("restrict_path", lambda w: w.arrays["restrict"][:, :-2]),
    ("index_ret_path", lambda w: w.arrays["index_ret"][:-1]),
    ("ret_gap1_path", lambda w: w.arrays["index_ret"]),
    ("ret_gap5_path", lambda w: w.arrays["ret_gap5"].astype(np.float64)),
    ("style_data_path", None),
], ids=["short-restrict", "narrow-restrict", "short-index", "1d-ret", "float64", "no-style"])
def test_bad_inputs_fail_as_generation_4_before_any_source(world, tmp_path, key, value):
    bad = tmp_path / "bad.npy"
    if value is not None:
        np.save(bad, value(world))
    got = []
    for fn in RUNS:
        cache = tmp_path / fn.__name__
        args = world.arguments(world.names, world.sources, cache_root=cache)
        args[key] = str(bad if value is not None else tmp_path / "none.parquet")
        got.append(raised(fn, args))
        assert list((cache / "task_results").iterdir()) == []
    assert got[0] == got[1]
    assert got[1][0] is RuntimeError


def test_the_signature_is_that_of_generation_4():
    v4 = korvanta.tail_v4_run_candidates.__text_signature__
    v5 = korvanta.tail_v5_run_candidates.__text_signature__
    assert v4 == v5 and v4 is not None
    assert korvanta.tail_v5_run_candidates.__name__ == "tail_v5_run_candidates"


# ---- inputs that are not regular files -----------------------------------------------------

INPUT_ARGUMENTS = ["style_data_path", "ret_gap1_path", "ret_sum_gap1_path", "ret_gap5_path", "ret_sum_gap5_path",
                   "restrict_path", "index_ret_path"]


@pytest.mark.parametrize("fn", [korvanta.tail_v4_run_candidates, korvanta.tail_v5_run_candidates],
                         ids=["v4", "v5"])
@pytest.mark.parametrize("argument", INPUT_ARGUMENTS)
def test_an_input_that_is_not_a_regular_file_is_refused_before_the_run_makes_anything(world, tmp_path, not_a_file,
                                                                                     fn, argument):
    cache = tmp_path / "cache"
    args = world.arguments(world.names[:1], world.sources[:1], cache_root=cache, n_jobs=1, **THRESHOLDS)
    args[argument] = str(not_a_file)
    with pytest.raises(OSError, match=not_a_file.refusal):
        fn(**args)
    not_a_file.check_untouched()
    assert not cache.exists()


@pytest.mark.parametrize("fn", RUNS, ids=["v4", "v5"])
def test_a_source_that_is_not_a_regular_file_is_refused_before_the_run_makes_anything(world, tmp_path,
                                                                                    make_non_file, fn):
    node = make_non_file(tmp_path, "source.parquet")
    with pytest.raises(OSError, match=f"^打开因子文件失败 {re.escape(str(node.path))}: {node.refusal}$"):
        run(fn, world, tmp_path / "cache", ["odd"], [node.path])
    node.check_untouched()  # no cache folder made beside it


@pytest.mark.parametrize("name", ["factors.colblk", "factors.idx"])
def test_a_store_file_that_is_not_a_regular_file_is_refused_before_the_run(world, tmp_path, make_node, name):
    store = write_store(tmp_path / "store", world, world.values[:1], True)
    os.remove(os.path.join(store, name))
    node = make_node(store, name)
    with pytest.raises(OSError, match=f"^{node.refusal}$"):
        run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["s"], [f"{store}::0"])
    node.check_untouched()
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize("form", ["{d}::0", "{d}/factors.colblk::0", "{d}/deeper::0"])
def test_a_store_folder_that_is_not_a_directory_is_refused_before_the_run(world, tmp_path, make_non_folder, form):
    node = make_non_folder(tmp_path, "store")
    with pytest.raises(OSError, match=f"^{node.folder_refusal}$"):
        run(korvanta.tail_v5_run_candidates, world, tmp_path / "cache", ["s"], [form.format(d=node.path)])
    node.check_untouched()


@pytest.mark.parametrize("fn", RUNS, ids=["v4", "v5"])
@pytest.mark.parametrize("folder", ["", "task_results", "logs", "metrics", "ic_ts"])
def test_a_cache_folder_that_is_not_a_directory_is_refused_before_the_run(world, tmp_path, make_non_folder,
                                                                          fn, folder):
    cache = tmp_path / "cache"
    if folder:
        cache.mkdir()
    node = make_non_folder(cache if folder else tmp_path, folder or "cache")
    with pytest.raises(NotADirectoryError, match=node.folder_refusal + "$"):
        run(fn, world, cache, world.names[:1], world.sources[:1])
    node.check_untouched()


@pytest.mark.parametrize("fn", RUNS, ids=["v4", "v5"])
@pytest.mark.parametrize("file", ["logs/completed_sources.txt", "task_results/{name}.msgpack",
                                  "metrics/summary_neu_gap5_candidates.json", "ic_ts/ic_rolled_gap1_names.json"])
def test_a_cache_file_that_is_not_a_regular_file_is_refused_before_the_run(world, tmp_path, make_node, fn, file):
    cache = tmp_path / "cache"
    path = cache / file.format(name=world.names[0])
    path.parent.mkdir(parents=True)
    node = make_node(path.parent, path.name)
    with pytest.raises(OSError, match=node.refusal):
        run(fn, world, cache, world.names[:1], world.sources[:1])
    node.check_untouched()
    assert os.listdir(cache) == [path.parent.name]  # no other folder made

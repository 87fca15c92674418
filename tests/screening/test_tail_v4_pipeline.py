"""The generation-4 candidate run end to end on small generated inputs."""
import fcntl
import json
import math
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import msgpack
import numpy as np
import pyarrow as pa
import pyarrow.parquet
import pytest

import korvanta
from candidate_world import noise, predictive, write_source, write_world
from screening_reference import screen_source

run = korvanta.tail_v4_run_candidates
LISTS = ["raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
         "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5"]


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    return write_world(tmp_path_factory.mktemp("world"))


def sources(world):
    """Four sources: two predictive, one noisy with holes, one too sparse to cover."""
    sparse = noise(world, 4)
    sparse[:, ::2] = np.nan
    late = noise(world, 2, missing=0.02)
    late[:2] = np.nan  # dates without any value: no cover loss, but a NaN ratio above the limit
    drawn = [("alpha", predictive(world, 1), "int32"), ("beta", late, "int64"),
             ("gamma", predictive(world, 3, 0.5), "timestamp[ms]"), ("delta", sparse, "int32")]
    return {name: (write_source(world, name, values, date_type), values) for name, values, date_type in drawn}


@pytest.fixture(scope="module")
def screened(world, tmp_path_factory):
    """One run over the four sources, and its cache folder."""
    srcs = sources(world)
    cache = tmp_path_factory.mktemp("cache")
    names = list(srcs)
    result = run(**world.arguments(names, [srcs[n][0] for n in names], cache_root=cache))
    return srcs, cache, result


def decoded(cache, name):
    return msgpack.unpackb((Path(cache) / "task_results" / f"{name}.msgpack").read_bytes(), raw=False)


def assert_record_equal(got, want, path="record"):
    if isinstance(want, dict):
        assert set(got) == set(want), path
        for k in want:
            assert_record_equal(got[k], want[k], f"{path}.{k}")
    elif isinstance(want, list):
        assert len(got) == len(want), f"{path}: {len(got)} != {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_record_equal(g, w, f"{path}[{i}]")
    elif isinstance(want, float):
        assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-9, abs=1e-12), path
    else:
        assert got == want, path


@pytest.mark.parametrize("name", ["alpha", "beta", "gamma", "delta"])
def test_result_file_matches_the_reference(world, screened, name):
    srcs, cache, _ = screened
    want = screen_source(name, srcs[name][1], world)
    got = decoded(cache, name)
    assert_record_equal(got, want)


def test_the_sample_covers_every_outcome(world, screened):
    srcs, cache, result = screened
    records = {n: decoded(cache, n) for n in srcs}
    assert records["delta"]["eliminated_by_raw_cover"] and records["delta"]["derived_factor_count"] == 0
    assert records["alpha"]["passed"] and records["alpha"]["derived_factor_count"] == 2 * (1 + 4 * 2)
    assert any(r["preflight_nan_failed_windows"] for r in records.values())
    for key in LISTS:
        assert any(r[key] for r in records.values()), key
    assert result["processed_sources"] == 4 and result["restored_sources"] == 0


def test_outputs_follow_the_results(screened):
    srcs, cache, result = screened
    records = [decoded(cache, n) for n in srcs]
    log = (cache / "logs" / "completed_sources.txt").read_text().splitlines()
    assert sorted(log) == sorted(srcs)
    order = [next(r for r in records if r["source_factor"] == n) for n in log]  # merged as they arrived
    pairs = [("rolled_gap1", "raw_summary_gap1", "raw_ic_gap1"), ("rolled_gap5", "raw_summary_gap5", "raw_ic_gap5"),
             ("neu_gap1", "neu_summary_gap1", "neu_ic_gap1"), ("neu_gap5", "neu_summary_gap5", "neu_ic_gap5")]
    for stem, rows_key, ic_key in pairs:
        rows = json.loads((cache / "metrics" / f"summary_{stem}_candidates.json").read_text())
        want = [row for r in order for row in r[rows_key]]
        assert [r["factor_name"] for r in rows] == [r["factor_name"] for r in want]
        assert result["candidate_counts"][stem] == len(want)
        ics = {ic["factor_name"]: ic for r in order for ic in r[ic_key]}
        names = json.loads((cache / "ic_ts" / f"ic_{stem}_names.json").read_text())
        assert names == sorted(ics, key=lambda s: s.encode())
        dates = np.load(cache / "ic_ts" / f"ic_{stem}_dates.npy")
        matrix = np.load(cache / "ic_ts" / f"ic_{stem}.npy")
        assert matrix.shape == (len(dates), len(names)) and matrix.dtype == np.float32
        for j, n in enumerate(names):
            col = dict(zip(ics[n]["dates"], ics[n]["values"]))
            expect = np.array([col.get(int(d), np.nan) for d in dates], np.float32)
            np.testing.assert_array_equal(matrix[:, j], expect)


@pytest.mark.parametrize("date_type", ["int64", "timestamp[ms]", "timestamp[us]", "timestamp[ns]",
                                       "timestamp[ms,Asia/Shanghai]"])
def test_date_column_types_read_alike(world, tmp_path, date_type):
    values = predictive(world, 7)
    base = write_source(world, "same_int32", values, "int32")
    other = write_source(world, f"same_{date_type.replace('[', '_').replace(']', '').replace(',', '_').replace('/', '_')}",
                         values, date_type)
    run(**world.arguments(["a", "b"], [base, other], cache_root=tmp_path, windows=[], fold=False))
    a, b = decoded(tmp_path, "a"), decoded(tmp_path, "b")
    text = json.dumps(b, sort_keys=True).replace('"b_', '"a_').replace('"b"', '"a"')
    assert text == json.dumps(a, sort_keys=True)


def test_other_date_column_types_are_refused(world, tmp_path):
    path = world.root / "text_dates.parquet"
    table = pa.table({"date": [str(d) for d in world.dates], world.stocks[0]: np.ones(len(world.dates))})
    pa.parquet.write_table(table, path)
    with pytest.raises(RuntimeError, match="^处理因子 text 失败: 不支持的 date 列类型$"):
        run(**world.arguments(["text"], [path], cache_root=tmp_path))


def test_second_call_restores_everything(world, screened, tmp_path, capfd):
    srcs, cache, first = screened
    copy = tmp_path / "cache"
    shutil.copytree(cache, copy)
    shutil.rmtree(copy / "metrics")
    capfd.readouterr()
    again = run(**world.arguments(list(srcs), [p for p, _ in srcs.values()], cache_root=copy))
    assert again == dict(first, processed_sources=0, restored_sources=4)
    assert "\x1b" not in capfd.readouterr().out  # no status area without pending sources
    for stem in first["candidate_counts"]:
        file = Path("metrics") / f"summary_{stem}_candidates.json"
        rows = [sorted(json.loads((c / file).read_text()), key=lambda r: r["factor_name"]) for c in (cache, copy)]
        assert rows[0] == rows[1]
    assert len((copy / "logs" / "completed_sources.txt").read_text().splitlines()) == 4


@pytest.mark.parametrize("damage", ["cut", "empty", "garbage", "missing"])
def test_broken_result_file_is_screened_again(world, screened, tmp_path, leftovers, damage):
    srcs, cache, _ = screened
    copy = tmp_path / "cache"
    shutil.copytree(cache, copy)
    target = copy / "task_results" / "alpha.msgpack"
    good = target.read_bytes()
    if damage == "missing":
        target.unlink()
    else:
        target.write_bytes({"cut": good[:len(good) // 2], "empty": b"", "garbage": b"\xc1" + good}[damage])
    leftovers.beside(target, ".tmp.")  # the new result's write removes what killed runs left
    restored = copy / "task_results" / f"{next(name for name in srcs if name != 'alpha')}.msgpack"
    leftovers.beside(restored, ".tmp.", own=False)  # no record of it is written now
    leftovers.user_files(copy / "task_results", ".tmp.")
    result = run(**world.arguments(list(srcs), [p for p, _ in srcs.values()], cache_root=copy))
    assert (result["processed_sources"], result["restored_sources"]) == (1, 3)
    assert target.read_bytes() == good
    leftovers.check()
    log = (copy / "logs" / "completed_sources.txt").read_text().splitlines()
    assert log.count("alpha") == 2 and len(log) == 5


def test_failing_source_ends_the_call_and_the_next_call_resumes(world, screened, tmp_path):
    srcs, _, _ = screened
    names = ["alpha", "beta", "broken", "gamma"]
    paths = [srcs["alpha"][0], srcs["beta"][0], str(tmp_path / "missing.parquet"), srcs["gamma"][0]]
    cache = tmp_path / "cache"
    with pytest.raises(RuntimeError, match=r"^处理因子 broken 失败: 打开因子文件失败 .*missing\.parquet: "):
        run(**world.arguments(names, paths, cache_root=cache, n_jobs=1))
    assert sorted(p.name for p in (cache / "task_results").iterdir()) == ["alpha.msgpack", "beta.msgpack"]
    assert not (cache / "metrics").exists()
    paths[2] = srcs["delta"][0]
    result = run(**world.arguments(names, paths, cache_root=cache, n_jobs=1))
    assert (result["processed_sources"], result["restored_sources"]) == (2, 2)
    assert (cache / "logs" / "completed_sources.txt").read_text().splitlines() == names


def test_restored_record_with_rows_counts_as_passed(world, screened, tmp_path, capfd):
    srcs, cache, _ = screened
    copy = tmp_path / "cache"
    shutil.copytree(cache, copy)
    record = decoded(copy, "alpha")
    assert record["raw_summary_gap1"]
    record["passed"] = False
    (copy / "task_results" / "alpha.msgpack").write_bytes(msgpack.packb(record))
    (copy / "task_results" / "beta.msgpack").unlink()
    capfd.readouterr()
    run(**world.arguments(list(srcs), [p for p, _ in srcs.values()], cache_root=copy))
    out = capfd.readouterr().out
    restored_passed = sum(decoded(cache, n)["passed"] or n == "alpha" for n in ("alpha", "gamma", "delta"))
    assert f"恢复 3(通过{restored_passed})" in out


def test_empty_and_repeated_sources(world, screened, tmp_path):
    empty = run(**world.arguments([], [], cache_root=tmp_path / "e"))
    assert empty == {"processed_sources": 0, "restored_sources": 0,
                     "candidate_counts": {"rolled_gap1": 0, "rolled_gap5": 0, "neu_gap1": 0, "neu_gap5": 0}}
    assert (tmp_path / "e" / "metrics" / "summary_neu_gap5_candidates.json").read_text() == "[]"
    assert np.load(tmp_path / "e" / "ic_ts" / "ic_neu_gap5.npy").shape == (0, 0)
    srcs, _, _ = screened
    twice = run(**world.arguments(["alpha", "alpha"], [srcs["alpha"][0]] * 2, cache_root=tmp_path / "t"))
    assert twice["processed_sources"] == 2
    assert (tmp_path / "t" / "logs" / "completed_sources.txt").read_text() == "alpha\nalpha\n"
    again = run(**world.arguments(["alpha", "alpha"], [srcs["alpha"][0]] * 2, cache_root=tmp_path / "t"))
    assert (again["processed_sources"], again["restored_sources"]) == (0, 2)
    assert again["candidate_counts"] == twice["candidate_counts"]


@pytest.mark.parametrize("generation", ["tail_v4_run_candidates", "tail_v5_run_candidates"])
def test_redirected_status_lines_are_plain_lines(world, screened, tmp_path, capfd, generation):
    srcs, _, _ = screened
    capfd.readouterr()
    getattr(korvanta, generation)(**world.arguments(["alpha", "delta"], [srcs["alpha"][0], srcs["delta"][0]],
                                                   cache_root=tmp_path, n_jobs=1))
    out = capfd.readouterr().out
    # standard output is no terminal: no control byte, each redraw three lines of their own
    assert "\x1b" not in out
    lines = out.split("\n")
    start = next(i for i, line in enumerate(lines) if "] Tail V4 启动，待处理 2/2 个原始因子" in line)
    assert lines[start].startswith("[")
    assert lines[start + 1] == "累计通过 0 (0%) | 淘汰 raw_cov=0 preflight=0 ret_ic=0 未知=0"
    assert lines[start + 2].startswith("maj=0w zero=0w nan=0w | 恢复 0 个 | 即将开始处理...")
    last = max(i for i, line in enumerate(lines) if "] Tail V4 进度 2/2 (100.0%)，已用0h0m" in line)
    assert lines[last + 1].startswith("累计通过 1 (50%) | 淘汰 raw_cov=1 preflight=0 ret_ic=0 未知=0")
    assert lines[last + 2].endswith("| 本次 2(通过1) | 恢复 0(通过0)")
    assert lines[last + 3:] == ["", ""]  # the closing newline, after the last redraw's own
    assert "[raw_cover] 剔除因子 delta，原始覆盖率不达标: raw_cover_rate=0.5" in out
    assert ", 标准>=0.9700\n" in out


TERMINAL_RUN = """
import json, sys
import korvanta
korvanta.tail_v4_run_candidates(**json.loads(sys.argv[1]))
"""


def test_a_terminal_gets_the_status_area_at_its_bottom(world, screened, tmp_path):
    srcs, _, _ = screened
    args = world.arguments(["alpha", "delta"], [srcs["alpha"][0], srcs["delta"][0]], cache_root=tmp_path, n_jobs=1)
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    attrs = termios.tcgetattr(terminal)
    attrs[1] &= ~termios.OPOST  # the bytes as written, without the line discipline's CR before LF
    termios.tcsetattr(terminal, termios.TCSANOW, attrs)
    err = open(tmp_path / "stderr.txt", "wb")
    child = subprocess.Popen([sys.executable, "-c", TERMINAL_RUN, json.dumps(args, default=str)],
                             stdout=terminal, stderr=err,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    os.close(terminal)
    out, deadline = b"", time.monotonic() + 120
    while time.monotonic() < deadline:
        if not select.select([controller], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the child ended and closed its end
            break
        if not chunk:
            break
        out += chunk
    os.close(controller)
    err.close()
    assert child.wait(timeout=120) == 0, (tmp_path / "stderr.txt").read_text()
    text = out.decode()
    assert text.count("\x1b[1;27r") == 1
    assert "\x1b7\x1b[28;1H\x1b[K[" in text and "] Tail V4 启动，待处理 2/2 个原始因子\x1b[29;1H\x1b[K" in text
    assert "maj=0w zero=0w nan=0w | 恢复 0 个 | 即将开始处理...\x1b8" in text
    assert "| 本次 2(通过1) | 恢复 0(通过0)\x1b8" in text
    assert text.endswith("\n\x1b[r\x1b[28;1H\x1b[K\x1b[29;1H\x1b[K\x1b[30;1H\x1b[K")


GOOD = (["a"], ["a.parquet"])


@pytest.mark.parametrize("change,exc,message", [
    (dict(factor_paths=[]), ValueError, "factor_names 和 factor_paths 长度必须一致"),
    (dict(n_jobs=0), ValueError, "n_jobs 必须大于 0"),
    (dict(ic_more_important_gap5=None), ValueError, "ic_more_important_gap5 和 ic_more_important_gap1 必须同时有值或同时为 None"),
    (dict(ic_more_important_gap1=None, ic_more_important_gap5=0.1), ValueError, "必须同时有值"),
    (dict(factor_names=["../escape"]), ValueError, '因子名不能用作文件名: "../escape"'),
    (dict(factor_names=["/abs"]), ValueError, '因子名不能用作文件名: "/abs"'),
    (dict(factor_names=[".."]), ValueError, "因子名不能用作文件名"),
    (dict(factor_names=["."]), ValueError, "因子名不能用作文件名"),
    (dict(factor_names=[""]), ValueError, "因子名不能用作文件名"),
    (dict(factor_names=["a\0b"]), ValueError, "^embedded null byte$"),
    (dict(fold=1), TypeError, "argument 'fold'"),
    (dict(n_jobs=-1), OverflowError, None),
    (dict(dates=[2**31]), OverflowError, None),
])
def test_validation_creates_nothing(world, tmp_path, change, exc, message):
    args = world.arguments(*GOOD, cache_root=tmp_path / "cache")
    args.update(change)
    with pytest.raises(exc, match=message and message.replace("(", r"\(").replace(")", r"\)")):
        run(**args)
    assert not (tmp_path / "cache").exists()


def test_both_none_is_accepted(world, tmp_path):
    result = run(**world.arguments([], [], cache_root=tmp_path, ic_more_important_gap5=None,
                                   ic_more_important_gap1=None))
    assert result["processed_sources"] == 0


@pytest.mark.parametrize("case,message", [
    ("style", "^RuntimeError: 获取文件元数据失败"),
    ("short_restrict", r"^读取 restrict\.npy 失败: 形状 \(39, 44\) 与 \(len\(dates\), len\(stocks\)\) = \(40, 44\) 不符$"),
    ("long_index", r"^读取 index_ret\.npy 失败: 形状 \(41,\) 与 \(len\(dates\),\) = \(40,\) 不符$"),
    ("float64", r"^读取 ret_gap5\.npy 失败: 不支持的 dtype <f8，需要 float32$"),
    ("missing", r"^读取 ret_sum_gap1\.npy 失败: 打开 .* 失败: No such file or directory$"),
])
def test_setup_failures(world, screened, tmp_path, case, message):
    srcs, _, _ = screened
    args = world.arguments(["alpha"], [srcs["alpha"][0]], cache_root=tmp_path / "cache")
    bad = tmp_path / "bad.npy"
    if case == "style":
        args["style_data_path"] = str(tmp_path / "nothing.parquet")
    elif case == "short_restrict":
        np.save(bad, world.arrays["restrict"][:-1])
        args["restrict_path"] = str(bad)
    elif case == "long_index":
        np.save(bad, np.zeros(41, np.float32))
        args["index_ret_path"] = str(bad)
    elif case == "float64":
        np.save(bad, world.arrays["ret_gap5"].astype(np.float64))
        args["ret_gap5_path"] = str(bad)
    elif case == "missing":
        args["ret_sum_gap1_path"] = str(tmp_path / "nothing.npy")
    with pytest.raises(RuntimeError, match=message):
        run(**args)
    assert not any((tmp_path / "cache" / "task_results").iterdir())


def test_fortran_order_and_big_endian_inputs_read_alike(world, screened, tmp_path):
    srcs, cache, _ = screened
    args = world.arguments(["alpha"], [srcs["alpha"][0]], cache_root=tmp_path / "cache")
    np.save(tmp_path / "f.npy", np.asfortranarray(world.arrays["ret_gap1"]))
    np.save(tmp_path / "b.npy", world.arrays["ret_sum_gap1"].astype(">f4"))
    args.update(ret_gap1_path=str(tmp_path / "f.npy"), ret_sum_gap1_path=str(tmp_path / "b.npy"))
    run(**args)
    assert_record_equal(decoded(tmp_path / "cache", "alpha"), decoded(cache, "alpha"))


def test_result_file_bytes_begin_with_the_record_header(screened):
    _, cache, _ = screened
    raw = (cache / "task_results" / "alpha.msgpack").read_bytes()
    assert raw.startswith(b"\xde\x00\x10\xad" + b"source_factor" + b"\xa5alpha")
    assert not list((cache / "task_results").glob("*.tmp"))

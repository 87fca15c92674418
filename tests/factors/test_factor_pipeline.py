import errno
import fcntl
import math
import multiprocessing
import os
import re
import shlex
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import korvanta
import level2_sample as sample
from read_only_mount import run_on_a_read_only_mount

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402

CODES = ("000001", "600000")
DATES = (20240105, 20240108)
CALENDAR = [20240104, 20240105, 20240108]
GROUPS = ["bid_A", "bid_B", "ask_A", "ask_B"]
M, BLOCK = 71, 3834
OBS_LEN, PAIR_LEN = 16 * BLOCK, 3740
NAN = float("nan")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("pipeline_tree")
    sample.write_tree(root, CODES, DATES, seed=3, trades=3000)
    return root


@pytest.fixture(autouse=True)
def data_root(tree, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree))
    monkeypatch.delenv("KORVANTA_WORKER_BIN", raising=False)
    monkeypatch.delenv("KORVANTA_EXPORT_ROOT", raising=False)


def tasks_of(dates=DATES, codes=CODES):
    return [[d, c] for d in dates for c in codes]


def run(pipeline, tasks, backup, length, mode="thread", n_jobs=2, **kw):
    return korvanta.run_factor_pipeline(pipeline, tasks, n_jobs, str(backup), length, CALENDAR, mode=mode, **kw)


def stored_rows(backup):
    """{(date, code): facs} of a backup file."""
    a = korvanta.query_backup(str(backup))
    return {(int(r[0]), f"{int(r[1]):06d}"): r[3:] for r in a}


def no_zombies():
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return True
    return pid == 0


# ---- references ----------------------------------------------------------------


def drop_tails(values, m):
    return values[:16 * m] + values[18 * m:]


def block(view, m, tails):
    if len(view) == 0:
        return [NAN] * (19 * m + m * (m - 1) // 2)
    values, _ = korvanta.verify_get_features_factors_zelt(view.astype(np.float64), [""] * m)
    return values if tails else drop_tails(values, m)


def observable_reference(code, date):
    r = korvanta.py_compute_observable_order_metrics(code, date)
    row = []
    for g in GROUPS:
        seg = np.asarray(r[g]["seg_flat"], dtype=np.float32).reshape(-1, M)
        pre = np.asarray(r[g]["pre5_flat"], dtype=np.float32).reshape(-1, M)
        with np.errstate(invalid="ignore"):
            diff = seg - pre if len(seg) and len(seg) == len(pre) else np.zeros((0, M), np.float32)
        for view in (seg, pre, diff, np.abs(diff)):
            row += block(view, M, tails=False)
    return np.asarray(row)


def pair_reference(code, date, prev):
    today = korvanta.read_trade_fast(code, date, 0, True)
    yesterday = korvanta.read_trade_fast(code, prev, 0, True)
    t1, _ = korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.001)
    t2, _ = korvanta.calculate_order_pair_metrics_more_v2(today, yesterday, 1e-5)
    return np.asarray(block(np.asarray(t1, np.float32), 44, True) + block(np.asarray(t2, np.float32), 44, True))


def assert_row(got, want):
    np.testing.assert_allclose(got, want.astype(np.float32), rtol=2e-6, atol=1e-6, equal_nan=True)


# ---- rows ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def observable_backup(tree, tmp_path_factory):
    os.environ["KORVANTA_LEVEL2_PATH"] = str(tree)
    backup = tmp_path_factory.mktemp("obs") / "obs.bin"
    korvanta.run_factor_pipeline("observable_order", tasks_of() + [[20240105, "300750"]], 2, str(backup),
                                 OBS_LEN, CALENDAR, mode="thread")
    return stored_rows(backup)


def test_observable_order_rows_equal_the_reference(observable_backup):
    for date in DATES:
        for code in CODES:
            want = observable_reference(code, date)
            assert len(want) == OBS_LEN
            assert_row(observable_backup[(date, code)], want)


def test_missing_files_give_nan_rows(observable_backup):
    assert np.isnan(observable_backup[(20240105, "300750")]).all()


def test_order_pair_rows_equal_the_reference(tmp_path):
    backup = tmp_path / "pair.bin"
    run("order_pair_hm90", tasks_of(dates=(20240108, 20240105)), backup, PAIR_LEN)
    got = stored_rows(backup)
    for code in CODES:
        assert_row(got[(20240108, code)], pair_reference(code, 20240108, 20240105))
        # The day before the first date of the calendar with files is missing.
        assert np.isnan(got[(20240105, code)]).all()


def test_order_pair_date_missing_from_calendar_takes_the_latest_earlier_day(tmp_path):
    backup = tmp_path / "pair.bin"
    korvanta.run_factor_pipeline("order_pair_hm90", [[20240108, "000001"]], 1, str(backup), PAIR_LEN,
                                 [20240101, 20240105], mode="thread")
    assert_row(stored_rows(backup)[(20240108, "000001")], pair_reference("000001", 20240108, 20240105))


@pytest.mark.parametrize("calendar, at, day, after", [
    ([20240108, 20240105], 1, 20240105, 20240108),
    # bisection would pair 20240108 with 20240101 here
    ([20240105, 20240108, 20240101], 2, 20240101, 20240108),
])
def test_a_calendar_out_of_order_is_refused_before_anything_is_made(tmp_path, calendar, at, day, after):
    backup = tmp_path / "pair.bin"
    with pytest.raises(ValueError, match=rf"^argument 'trading_days' must be ascending: trading_days\[{at}\] = "
                                         rf"{day} comes after {after}$"):
        korvanta.run_factor_pipeline("order_pair_hm90", [[20240108, "000001"]], 1, str(backup), PAIR_LEN,
                                     calendar, mode="thread")
    assert list(tmp_path.iterdir()) == []


def test_a_calendar_that_repeats_a_day_pairs_with_the_day_before(tmp_path):
    backup = tmp_path / "pair.bin"
    korvanta.run_factor_pipeline("order_pair_hm90", [[20240108, "000001"]], 1, str(backup), PAIR_LEN,
                                 [20240105, 20240105, 20240108, 20240108], mode="thread")
    assert_row(stored_rows(backup)[(20240108, "000001")], pair_reference("000001", 20240108, 20240105))


def test_order_pair_without_an_earlier_trading_day_is_nan(tmp_path, monkeypatch):
    # 20240105 lies before the calendar and 20240108 is its first date; 20240109
    # pairs with 20240108.
    root = tmp_path / "root"
    sample.write_tree(root, ["000001"], [20240108, 20240109], seed=3, trades=1000)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    backup = tmp_path / "pair.bin"
    tasks = [[20240105, "000001"], [20240108, "000001"], [20240109, "000001"]]
    korvanta.run_factor_pipeline("order_pair_hm90", tasks, 1, str(backup), PAIR_LEN, [20240108, 20240109],
                                 mode="thread")
    rows = stored_rows(backup)
    assert [np.isnan(rows[(d, c)]).all() for d, c in tasks] == [True, True, False]


def test_short_expected_length_keeps_the_first_values(tmp_path, observable_backup):
    backup = tmp_path / "short.bin"
    run("observable_order", [[20240108, "000001"]], backup, 100)
    np.testing.assert_array_equal(stored_rows(backup)[(20240108, "000001")],
                                  observable_backup[(20240108, "000001")][:100])


def test_process_mode_with_the_real_worker_gives_the_thread_rows(tmp_path, observable_backup, capfd):
    backup = tmp_path / "proc.bin"
    run("observable_order", tasks_of(), backup, OBS_LEN, mode=None, n_jobs=2)
    out = capfd.readouterr().out
    assert "✅ [多进程] 完成 4 任务" in out and "回退到线程模式" not in out
    got = stored_rows(backup)
    for key, row in got.items():
        np.testing.assert_array_equal(row, observable_backup[key])
    assert len(got) == 4 and no_zombies()


def only_the_spoiled_task_is_nan(tmp_path, monkeypatch, mode, spoil):
    """Runs 000001 and 600000 of one date, 600000's day spoiled by `spoil(root)`:
    its row is NaN, the other one's is computed."""
    root = tmp_path / "root"
    sample.write_day(root, "000001", 20240105, seed=3)
    spoil(root)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    backup = tmp_path / "b.bin"
    run("observable_order", [[20240105, "000001"], [20240105, "600000"]], backup, OBS_LEN, mode=mode)
    rows = stored_rows(backup)
    assert np.isnan(rows[(20240105, "600000")]).all()
    assert not np.isnan(rows[(20240105, "000001")]).all()


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_day_file_that_is_not_a_regular_file_fails_only_its_task(tmp_path, monkeypatch, make_non_file, mode):
    # In thread mode and in the worker program: the task's row is NaN at
    # once, the pipe is never waited on, the device never read as a day.
    nodes = []

    def spoil(root):
        trades = sample.trade_path(root, "600000", 20240105)
        nodes.append(make_non_file(trades.parent, trades.name))

    only_the_spoiled_task_is_nan(tmp_path, monkeypatch, mode, spoil)
    nodes[0].check_untouched()


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_day_whose_rows_run_back_in_time_fails_only_its_task(tmp_path, monkeypatch, mode):
    # A day file holding the day 16 times (a concatenated vendor file) is
    # stored as a day that cannot be read, at once, in both modes.
    only_the_spoiled_task_is_nan(tmp_path, monkeypatch, mode,
                                 lambda root: sample.write_day(root, "600000", 20240105, seed=3, trades=1000, repeat=16))


# ---- runs in which no task succeeded ----------------------------------------------

# A set-up mistake fails every task: nothing is stored (so a rerun computes
# every task) and the call says why; a failed task beside a computed one is
# stored as NaN values.
SET_UP_MISTAKES = [
    ("order_pair_hm90", [[20240108, "000001.SZ"]], CALENDAR, r'\[20240108, "000001\.SZ"\]: '),
    # Two tasks on two jobs: either may be the first to fail.
    ("observable_order", [[20240110, "000001"], [20240110, "600000"]], CALENDAR, r'\[20240110, "(000001|600000)"\]: '),
    ("order_pair_hm90", [[20240108, "000001"]], [], r'\[20240108, "000001"\]: trading_days holds no date before '
                                                   r"20240108"),
]


@pytest.mark.parametrize("pipeline, tasks, calendar, first", SET_UP_MISTAKES)
@pytest.mark.parametrize("mode", ["thread", None])
def test_a_run_in_which_no_task_succeeded_stores_nothing_and_raises(tmp_path, capfd, pipeline, tasks, calendar,
                                                                    first, mode):
    backup = tmp_path / "b.bin"
    with pytest.raises(RuntimeError, match=rf"^no task succeeded: {len(tasks)} of {len(tasks)} tasks failed "
                                           rf"\(first: {first}"):
        korvanta.run_factor_pipeline(pipeline, tasks, 2, str(backup), 8, calendar, mode=mode)
    assert "✅" not in capfd.readouterr().out
    assert not backup.exists() or backup.stat().st_size == 0
    # The corrected rerun computes the task (it was not stored as done).
    run("order_pair_hm90", [[20240108, "000001"]], backup, 8, mode=mode, update_mode=True)
    assert not np.isnan(stored_rows(backup)[(20240108, "000001")]).all()


@pytest.mark.parametrize("pipeline", ["observable_order", "order_pair_hm90"])
@pytest.mark.parametrize("mode", ["thread", None])
def test_a_level2_root_that_is_not_a_folder_fails_each_task_by_the_readers_text(tmp_path, monkeypatch, pipeline,
                                                                               mode):
    # The readers raise NotADirectoryError for it; inside a run it is the task's failure, its text alone.
    root = tmp_path / "root"
    root.write_text("a user's notes\n")
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    with pytest.raises(RuntimeError, match=r'^no task succeeded: 1 of 1 tasks failed \(first: \[20240108, "000001"\]: '
                                           rf"not a directory: {re.escape(str(root))}\); none of their rows"):
        run(pipeline, [[20240108, "000001"]], tmp_path / "b.bin", 8, mode=mode)


def test_a_store_of_a_run_in_which_no_task_succeeded_stays_open(tmp_path):
    store = tmp_path / "store"
    with pytest.raises(RuntimeError, match="^no task succeeded: 1 of 1 tasks failed"):
        run("order_pair_hm90", [[20240108, "000001.SZ"]], tmp_path / "b.bin", 8, mode=None, store_dir=str(store))
    # Not projected: the corrected run appends to the same store.
    run("order_pair_hm90", [[20240108, "000001"]], tmp_path / "b.bin", 8, mode=None, store_dir=str(store),
        update_mode=True)
    info = korvanta.factor_store_v5_info(str(store / f"shard_{20240108 % 8}"))
    assert info["record_count"] == 1 and info["is_projected"]


@pytest.mark.parametrize("mode", ["thread", None])
def test_failed_tasks_before_the_first_success_are_stored_with_it(tmp_path, capfd, mode):
    backup = tmp_path / "b.bin"
    tasks = [[20240110, "000001"], [20240108, "000001.SZ"], [20240108, "000001"], [20240110, "600000"]]
    run("order_pair_hm90", tasks, backup, 8, mode=mode, n_jobs=1, backup_batch_size=2)
    table = korvanta.query_backup_fast(str(backup))
    keys = list(zip(table["date"].tolist(), table["code"].tolist()))
    assert sorted(keys) == sorted(map(tuple, tasks))
    assert [k for k, v in zip(keys, table["factors"]) if not np.isnan(v).all()] == [(20240108, "000001")]
    assert "✅" in capfd.readouterr().out


# ---- a resume whose remaining tasks all fail ---------------------------------------

NO_DAY_FILES = [[20240110, "000001"], [20240113, "600000"]]  # shards 6 and 1; the tree has no such days


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_resume_whose_remaining_tasks_all_fail_into_a_backup_completes(tmp_path, capfd, mode):
    # The run works (its tasks are stored): days without data are its
    # failures, stored as NaN rows and done, and the export is written.
    backup, out = tmp_path / "b.bin", tmp_path / "export"
    run("observable_order", tasks_of(), backup, 10, mode=mode)
    computed = stored_rows(backup)
    every = tasks_of() + NO_DAY_FILES
    for _ in range(2):  # the second resume has nothing left to do
        run("observable_order", every, backup, 10, mode=mode, update_mode=True, export_names=["f0"],
            export_dir=str(out))
        rows = stored_rows(backup)
        assert all(np.isnan(rows.pop(tuple(t))).all() for t in NO_DAY_FILES)
        assert rows.keys() == computed.keys()
        assert all(np.array_equal(rows[k], computed[k]) for k in computed)
        assert (out / "f0.parquet").exists()
        printed = capfd.readouterr().out
    assert "✅ 所有任务都已完成" in printed and "待处理任务" not in printed


STORE_NAMES = ["alpha", "beta", "gamma"]


def store_left_by_a_kill(root, rows):
    """A store as a kill after the last good batch leaves it: two rows of
    the values `rows` gives in shard 1, unprojected, the other shards empty;
    returns their tasks."""
    import store_files as sf
    tasks = [[20240105, "000001"], [20240105, "600000"]]
    for k in range(8):
        s = sf.Store(STORE_NAMES)
        if k == 1:
            s.add([(d, c, values) for (d, c), values in zip(tasks, rows)])
        s.write(str(root / f"shard_{k}"))
    return tasks


def store_state(store):
    """{shard: (record count, projected, finite values of the first factor)} of the shards that hold rows."""
    state = {}
    for k in range(8):
        d = str(store / f"shard_{k}")
        info = korvanta.factor_store_v5_info(d)
        if info["record_count"]:
            finite = len(korvanta.factor_store_v5_read_factor(d, 0)["factor"])
            state[k] = (info["record_count"], info["is_projected"], finite)
    return state


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_resume_into_a_store_left_with_only_failing_tasks_projects_and_completes(tmp_path, capfd, mode):
    store = tmp_path / "store"
    # The first row's one value is its last: a success all the same.
    good = store_left_by_a_kill(store, [[NAN, NAN, 3.0], [4.0, 5.0, 6.0]])
    every = good + NO_DAY_FILES
    for _ in range(2):  # the second resume has nothing left to do
        run("observable_order", every, tmp_path / "b.bin", 3, mode=mode, update_mode=True, store_dir=str(store),
            store_factor_names=STORE_NAMES)
        # Shard 1: the two stored rows and a NaN row; shard 6: a NaN row; both projected.
        assert store_state(store) == {1: (3, True, 1), 6: (1, True, 0)}
        printed = capfd.readouterr().out
    assert "✅ 所有任务都已完成" in printed and "待处理任务" not in printed
    assert not (tmp_path / "b.bin").exists()


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_store_holding_only_failed_rows_is_a_run_in_which_nothing_succeeded(tmp_path, mode):
    # Rows of NaN alone were failures: the store holds no success, so a
    # call whose every task fails stores nothing and leaves it open.
    store = tmp_path / "store"
    good = store_left_by_a_kill(store, [[NAN] * 3] * 2)
    with pytest.raises(RuntimeError, match=r"^no task succeeded: 2 of 2 tasks failed \(first: \[202401(10|13), "
                                           r'"\d+"\]: .*\); none of their rows was stored and no stored task has '
                                           r"succeeded, so a run with the mistake mended computes them$"):
        run("observable_order", good + NO_DAY_FILES, tmp_path / "b.bin", 3, mode=mode, update_mode=True,
            store_dir=str(store), store_factor_names=STORE_NAMES)
    assert store_state(store) == {1: (2, False, 0)}


# ---- the run ---------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_backup_that_is_not_a_regular_file_is_refused_before_any_task(tmp_path, make_node, capfd, mode):
    node = make_node(tmp_path, "b.bin")
    with pytest.raises(OSError, match="无法写入备份文件: " + node.refusal):
        run("observable_order", tasks_of(), node.path, 3, mode=mode)
    assert "待处理任务" not in capfd.readouterr().out
    node.check_untouched()


def undecodable_v4(n):
    """A version 4 backup whose one chunk is whole but does not decode: its
    frame carries a checksum, and the checksum's last byte is flipped."""
    import zstandard
    records = [(20240104, "000001", 1, [1.0] * n), (20240104, "600000", 2, [2.0] * n)]
    frame = bytearray(zstandard.ZstdCompressor(level=9, write_checksum=True).compress(
        b"".join(bf.v3_record(*r, n) for r in records)))
    frame[-1] ^= 0xFF
    return bf.header(4, 2, 36 + 4 * n, n, 1) + struct.pack("<II", len(frame), 2) + bytes(frame)


def v4_bytes(n, records=((20240104, "000001", 1, [1.0, 2.0, 3.0, 4.0]),)):
    return bf.header(4, len(records), 36 + 4 * n, n, 1) + bf.v4_chunk(list(records), n)


RECORDS = [(20240104, "000001", 1, [1.0, 2.0, 3.0])]
CONVERT_V3 = "convert_backup_v3_to_v4(backup_file, output_file), then write to the output file"
# Backups a run of 3 factors cannot append to: (bytes, error, the refusal's
# start, a text it ends with). "{path}" stands for the file's path.
UNUSABLE_BACKUPS = {
    "version 3": (lambda p: bf.write_v3(p, RECORDS, 3), ValueError,
                  "不支持的备份文件版本 3，仅支持 v4 格式写入, file={path}; to append to it, convert it first: "
                  + CONVERT_V3, None),
    "version 2": (lambda p: bf.write_v2(p, RECORDS, 3), ValueError,
                  "不支持的备份文件版本 2，仅支持 v4 格式写入, file={path}; to append to it, convert it first: "
                  "convert_backup_v2_to_v3_inplace(backup_file), then " + CONVERT_V3, None),
    "version 4 of 4 factors": (lambda p: p.write_bytes(v4_bytes(4)), ValueError,
                               "Factor count mismatch: file has 4, expected 3, file={path}; pass "
                               "expected_result_length=4 to add to this file, or give another backup_file", None),
    "damaged magic": (lambda p: p.write_bytes(b"KVBACKUX" + v4_bytes(3)[8:]), ValueError,
                      "备份文件缺少 KVBACKUP 文件头，拒绝写入: {path}", None),
    "version 7": (lambda p: p.write_bytes(bf.header(7, 0, 48, 3)), ValueError,
                  "不支持的备份文件版本 7，仅支持 v4 格式写入, file={path}", None),
    "40 bytes": (lambda p: p.write_bytes(bytes(range(40))), ValueError, "File too small: 40 < 64, file={path}", None),
    "chunk that does not decode": (lambda p: p.write_bytes(undecodable_v4(3)), ValueError, "zstd 解压失败: ",
                                   ", file={path}"),
}


@pytest.mark.parametrize("case", sorted(UNUSABLE_BACKUPS))
@pytest.mark.parametrize("mode", ["thread", None])
def test_a_backup_the_run_cannot_append_to_is_refused_before_any_task(tmp_path, capfd, case, mode):
    write, error, start, end = UNUSABLE_BACKUPS[case]
    backup = tmp_path / "b.bin"
    write(backup)
    before = backup.read_bytes()
    with pytest.raises(error) as info:
        run("observable_order", tasks_of(), backup, 3, mode=mode, update_mode=True)
    text = str(info.value)
    assert text.startswith(start.format(path=backup)), text
    assert text.endswith((end or start).format(path=backup)), text
    assert "待处理任务" not in capfd.readouterr().out
    assert backup.read_bytes() == before and os.listdir(tmp_path) == ["b.bin"]


@pytest.mark.parametrize("mode", ["thread", None])
def test_a_backup_in_a_missing_folder_is_refused_before_any_task(tmp_path, capfd, mode):
    with pytest.raises(FileNotFoundError, match="No such file"):
        run("observable_order", tasks_of(), tmp_path / "missing" / "b.bin", 3, mode=mode)
    assert "待处理任务" not in capfd.readouterr().out
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("folder, text", [("out", "创建输出目录失败: "), ("b.bin.colblk_cache_v2", "创建缓存目录失败: ")])
def test_an_export_folder_that_is_not_a_directory_is_refused_before_any_task(tmp_path, make_non_folder, capfd,
                                                                           folder, text):
    node = make_non_folder(tmp_path, folder)
    with pytest.raises(NotADirectoryError, match=text + node.folder_refusal + "$"):
        run("observable_order", tasks_of(), tmp_path / "b.bin", 3, export_names=["f0"],
            export_dir=str(tmp_path / "out"))
    assert "待处理任务" not in capfd.readouterr().out
    node.check_untouched()  # no backup made either


def test_an_empty_export_folder_name_is_refused_before_any_task(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError, match=r'^创建输出目录失败: export_dir is empty \("\." names the working directory\)$'):
        run("observable_order", tasks_of(), "b.bin", 3, export_names=["f0"], export_dir="")
    assert "待处理任务" not in capfd.readouterr().out
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["factors.colblk", "factors.idx", "factors.proj_tmp"])
def test_a_shard_file_that_is_not_a_regular_file_is_refused_before_any_shard_is_made(tmp_path, make_node, name):
    shard = tmp_path / "store" / "shard_1"
    shard.mkdir(parents=True)
    node = make_node(shard, name)
    with pytest.raises(OSError, match="^打开 colblk 存储失败: " + node.refusal):
        run("observable_order", tasks_of(), tmp_path / "b.bin", 3, store_dir=str(tmp_path / "store"))
    assert os.listdir(tmp_path / "store") == ["shard_1"]
    node.check_untouched()


UNLISTABLE_PARENT_RUNS = textwrap.dedent("""
    import os, sys
    import korvanta
    locked, work = sys.argv[1], sys.argv[2]
    tasks, days = [[20240105, "000001"]], [20240104, 20240105]

    def one(date, code):
        return [1.0]

    if os.geteuid() == 0:
        # Root without its override rights (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), for this
        # process and the interpreters it starts: its own files stay readable to it, the folder
        # of mode 0333 does not.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        override = (1 << 1) | (1 << 2)
        for capability in (1, 2):
            libc.prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP

        class Head(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

        class Sets(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]

        head, sets = Head(0x20080522, 0), (Sets * 2)()
        if libc.capget(ctypes.byref(head), sets) == 0:
            sets[0].effective &= ~override
            sets[0].permitted &= ~override
            sets[0].inheritable &= ~override
            libc.capset(ctypes.byref(head), sets)
    try:
        os.listdir(locked)
        print("override rights"); sys.exit(0)
    except PermissionError:
        pass
    print("step store", flush=True)
    korvanta.run_factor_pipeline("observable_order", tasks, 1, work + "/b.bin", 3, days, mode="thread",
                                 store_dir=locked + "/store/deeper")
    print("step export", flush=True)
    korvanta.run_factor_pipeline("observable_order", tasks, 1, work + "/backup_x.bin", 3, days, mode="thread",
                                 export_names=["f0"], export_dir=locked + "/export")
    print("step queue", flush=True)
    rows = korvanta.run_pools_queue(one, tasks, 1, locked + "/b.bin", 1)
    print("step done", len(rows), flush=True)
    print("done")
""")


def merged_trace_lines(text):
    """The lines of an `strace -f` log, each call whole: an unfinished call joined with its
    resumption, at the place of its end."""
    pending, out = {}, []
    for line in text.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.lstrip()  # the pid is padded to a width
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")]
            continue
        m = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
        if m and pid in pending:
            rest = pending.pop(pid) + m.group(1)
        out.append(rest)
    return out


def entries_left_unsynced(lines, folder):
    """The entries made in `folder` (by mkdir, link or rename) with no sync of the folder or of its
    filesystem after them and before the next line the program printed (a step, a success)."""
    made, unsynced = re.compile(r'^(?:mkdir|mkdirat|link|linkat|rename|renameat2?)\(.*"(' + re.escape(folder)
                                + r'/[^/"]+)"[^"]*\)\s+= 0'), []
    synced = re.compile(r"^(?:syncfs\(\d+<.*\)|fsync\(\d+<" + re.escape(folder) + r">\))\s+= 0$")
    printed = re.compile(r'^write\(1<[^>]*>, "(?:step |\\342\\234\\205)')
    open_entries = []
    for line in lines:
        if m := made.match(line):
            open_entries.append(m.group(1))
        elif synced.match(line):
            open_entries = []
        elif printed.match(line):
            unsynced += open_entries
            open_entries = []
    return unsynced + open_entries


def test_folders_and_files_made_inside_a_folder_the_user_cannot_list_reach_the_disk_before_success(tmp_path):
    # A folder of mode 0333 (write and search, no read) cannot be opened to sync what is made in
    # it: the filesystem is synced instead, before the call returns or prints its success (the
    # write log shows it, where strace is there). The call runs as a user without override rights:
    # root's child gives them up.
    import shutil
    import tempfile
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)  # reachable by the user the call runs as
        locked, work = Path(top, "locked"), Path(top, "work")
        locked.mkdir(mode=0o700)
        work.mkdir()
        locked.chmod(0o333)
        script = Path(top, "runs.py")
        script.write_text(UNLISTABLE_PARENT_RUNS)
        script.chmod(0o644)
        trace = tmp_path / "trace"
        strace = shutil.which("strace")
        command = [sys.executable, str(script), str(locked), str(work)]
        if strace:
            command = [strace, "-f", "-y", "-qq", "-e", "signal=none", "-e",
                       "trace=mkdir,mkdirat,link,linkat,rename,renameat,renameat2,fsync,syncfs,write",
                       "-o", str(trace)] + command
        # The task's day, readable by the user the call runs as; a snapshot
        # every 30 s keeps it small, and its reading short under strace.
        data = Path(top, "data")
        sample.write_day(data, "000001", 20240105, seed=3, trades=500, step_seconds=30)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KORVANTA_LEVEL2_PATH=str(data))
        env.pop("LD_PRELOAD", None)
        done = subprocess.run(command, cwd=top, env=env, capture_output=True, text=True, timeout=180)
        locked.chmod(0o700)
        assert done.returncode == 0, done.stderr[-2000:]
        if done.stdout.strip().splitlines()[-1] == "override rights":
            pytest.skip("no user without override rights to run as")
        assert done.stdout.strip().splitlines()[-1] == "done", done.stdout
        assert "step done 1" in done.stdout
        assert sorted(os.listdir(locked)) == ["b.bin", "export", "store"]
        assert any(name.startswith("shard_") for name in os.listdir(locked / "store" / "deeper"))
        assert os.listdir(locked / "export") == ["f0.parquet"]
        if strace:
            lines = merged_trace_lines(trace.read_text())
            made = [line for line in lines if str(locked) + "/" in line and re.match(r"(mkdir|link)", line)]
            assert len(made) >= 3, made  # the store, the export folder, the backup
            assert entries_left_unsynced(lines, str(locked)) == []


@pytest.mark.parametrize("below", [False, True], ids=["the store", "a folder on its way"])
def test_a_store_folder_that_is_not_a_directory_is_refused(tmp_path, make_non_folder, below):
    node = make_non_folder(tmp_path, "store")
    text = "^打开 colblk 存储失败: 创建 store_dir 失败: " + node.folder_refusal + "$"
    with pytest.raises(NotADirectoryError, match=text) as info:
        run("observable_order", tasks_of(), tmp_path / "b.bin", 3,
            store_dir=str(node.path / "inner" if below else node.path))
    assert info.value.errno == errno.ENOTDIR
    node.check_untouched()


READ_ONLY_RESUME = textwrap.dedent("""
    import os, signal, sys
    import korvanta
    store, backup, tasks, days = sys.argv[1], sys.argv[2], eval(sys.argv[3]), eval(sys.argv[4])
    held = []


    def note_store_descriptors(signum, frame):
        # Run by the call's looks: the descriptors it holds of the data files, once it opened them.
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").endswith("factors.colblk"):
                    with open(f"/proc/self/fdinfo/{fd}") as info:
                        held.append(int(info.read().split("flags:")[1].split()[0], 8))
            except OSError:
                continue
        if not held:
            signal.setitimer(signal.ITIMER_REAL, 0.0001)


    signal.signal(signal.SIGALRM, note_store_descriptors)
    signal.setitimer(signal.ITIMER_REAL, 0.0001)
    korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, 10, days, mode="thread", update_mode=True,
                                 store_dir=store)
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("held", len(held), all(flags & os.O_CLOEXEC for flags in held))
    for shard in sorted(os.listdir(store)):
        korvanta.factor_store_v5_project_only(os.path.join(store, shard))
    print("resumed")
""")


def test_a_resume_with_nothing_to_do_only_reads_on_a_read_only_filesystem(tmp_path):
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    run("observable_order", tasks_of(), backup, 10, store_dir=str(store))  # every task stored, projected
    before = {p: p.stat().st_mtime_ns for p in store.rglob("*")}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("LD_PRELOAD", None)
    done = run_on_a_read_only_mount(tmp_path, [sys.executable, "-c", READ_ONLY_RESUME, str(store), str(backup),
                                               repr(tasks_of()), repr(CALENDAR)], env)
    if done is None:
        pytest.skip("no read-only mount can be made here")
    assert done.returncode == 0, done.stderr[-2000:]
    assert "✅ 所有任务都已完成" in done.stdout and done.stdout.strip().endswith("resumed")
    assert {p: p.stat().st_mtime_ns for p in store.rglob("*")} == before
    # Opened for reading only, each data file is close-on-exec as every descriptor is.
    held = re.search(r"^held (\d+) (True|False)$", done.stdout, re.M)
    assert held and int(held[1]) > 0 and held[2] == "True", done.stdout


READ_ONLY_BACKUP_RESUMES = textwrap.dedent("""
    import sys
    import korvanta
    backup, export, tasks, days = sys.argv[1], sys.argv[2], eval(sys.argv[3]), eval(sys.argv[4])
    for mode in ("thread", "multiprocess"):
        for exported in (False, True):
            try:
                korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, 10, days, mode=mode,
                                             update_mode=True, export_names=["f0"] if exported else None,
                                             export_dir=export if exported else None)
                print(mode, exported, "resumed")
            except Exception as e:
                print(mode, exported, type(e).__name__, e)
""")


def test_a_resume_of_a_backup_with_nothing_to_do_only_reads_on_a_read_only_filesystem(tmp_path):
    # Every task stored and exported: in both modes, with the export or
    # without, the call reads the backup and opens nothing for writing.
    backup, export = tmp_path / "b.bin", tmp_path / "export"
    run("observable_order", tasks_of(), backup, 10, export_names=["f0"], export_dir=str(export))
    before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = run_on_a_read_only_mount(tmp_path, [sys.executable, "-c", READ_ONLY_BACKUP_RESUMES, str(backup),
                                               str(export), repr(tasks_of()), repr(CALENDAR)], env)
    if done is None:
        pytest.skip("no read-only mount can be made here")
    assert done.returncode == 0, done.stderr[-2000:]
    assert [line for line in done.stdout.splitlines() if not line.startswith("✅")] == \
        [f"{mode} {exported} resumed" for mode in ("thread", "multiprocess") for exported in (False, True)]
    assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")} == before


FULL_DISK_PROJECTION = textwrap.dedent("""
    import resource, signal, sys
    import korvanta
    store, backup, tasks, days, limit = sys.argv[1], sys.argv[2], eval(sys.argv[3]), eval(sys.argv[4]), int(sys.argv[5])
    # A full disk's stand-in: a write past the file size limit fails (EFBIG) where one on a full
    # disk fails (ENOSPC), through the same path; the signal the limit sends is ignored.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, 10, days, mode="thread", store_dir=store)
    except OSError as e:
        print(e)
""")


def test_a_projection_the_disk_cannot_hold_names_the_store_file(tmp_path):
    import store_files as sf
    tasks = tasks_of(dates=(20240105,))  # one shard holds them all
    run("observable_order", tasks, tmp_path / "a.bin", 10, store_dir=str(tmp_path / "a"))
    shard = next(p for p in sorted((tmp_path / "a").iterdir())
                 if sf.parse_header(sf.read_file(str(p / "factors.colblk")))["record_count"])
    chunks_end = sf.parse_header(sf.read_file(str(shard / "factors.colblk")))["projection_offset"]
    limit = chunks_end + 12 + 16 * 10 + 1  # room for the chunks and the projection's head, not its segments
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", FULL_DISK_PROJECTION, str(tmp_path / "b"), str(tmp_path / "b.bin"),
                           repr(tasks), repr(CALENDAR), str(limit)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    colblk = re.escape(str(tmp_path / "b" / shard.name / "factors.colblk"))
    assert re.fullmatch(f"投影失败: 写投影段失败: File too large \\(os error 27\\), file={colblk}",
                        done.stdout.strip().splitlines()[-1]), \
        done.stdout


def test_update_mode_skips_stored_tasks(tmp_path, capfd):
    backup = tmp_path / "b.bin"
    run("observable_order", tasks_of(dates=(20240105,)), backup, 10)
    capfd.readouterr()
    run("observable_order", tasks_of(), backup, 10, update_mode=True)
    assert "📋 待处理任务: 2, n_jobs=2" in capfd.readouterr().out
    run("observable_order", tasks_of(), backup, 10, update_mode=True)
    out = capfd.readouterr().out
    assert "✅ 所有任务都已完成" in out and "待处理任务" not in out
    assert len(stored_rows(backup)) == 4


def test_store_is_sharded_by_date_and_projected(tmp_path, capfd):
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    tasks = [[20240105, "000001"], [20240108, "000001"], [20240113, "600000"]]  # shards 1, 4, 1
    run("observable_order", tasks, backup, 4, store_dir=str(store), export_names=["f0"],
        export_dir=str(tmp_path / "exp"))
    assert not backup.exists() and not (tmp_path / "exp").exists()
    counts = {k: korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["record_count"] for k in range(8)}
    assert counts == {0: 0, 1: 2, 2: 0, 3: 0, 4: 1, 5: 0, 6: 0, 7: 0}
    info = korvanta.factor_store_v5_info(str(store / "shard_1"))
    assert info["is_projected"] and info["factor_names"] == [f"factor_{i}" for i in range(4)]
    # A later update run on the projected store still reads its stored keys.
    capfd.readouterr()
    run("observable_order", tasks, backup, 4, store_dir=str(store), update_mode=True)
    assert "✅ 所有任务都已完成" in capfd.readouterr().out


def test_empty_task_list_with_store_leaves_unprojected_shards(tmp_path, capfd):
    store = tmp_path / "store"
    assert run("observable_order", [], tmp_path / "b.bin", 3, store_dir=str(store),
               store_factor_names=["a", "b"]) is None
    assert capfd.readouterr().out.strip() == "✅ 所有任务都已完成"
    for k in range(8):
        info = korvanta.factor_store_v5_info(str(store / f"shard_{k}"))
        assert not info["is_projected"] and info["factor_names"] == ["a", "b"]


@pytest.mark.parametrize("mode, warned", [("thread", False), ("threads", False), ("", False),
                                          ("multiprocess", True)])
def test_mode_choice(tmp_path, monkeypatch, capfd, mode, warned):
    monkeypatch.setenv("KORVANTA_WORKER_BIN", str(tmp_path / "missing"))
    import factor_pipeline_support as support
    with support.hidden_default_worker():
        run("observable_order", [[20240105, "000001"]], tmp_path / "b.bin", 3, mode=mode)
    out = capfd.readouterr().out
    assert ("⚠️ 找不到 korvanta_worker 二进制，回退到线程模式。可用 mode=thread 显式指定。" in out) == warned
    assert "✅ 完成 1/1 任务" in out


@pytest.mark.parametrize("progress_log", [True, False, None])
def test_progress_log_changes_nothing(tmp_path, progress_log):
    backup = tmp_path / "b.bin"
    run("observable_order", [[20240105, "000001"]], backup, 3, progress_log=progress_log)
    assert len(stored_rows(backup)) == 1


@pytest.mark.parametrize("batch", [0, 1, 3, 100])
def test_every_batch_size_stores_every_record_once(tmp_path, batch):
    backup = tmp_path / "b.bin"
    run("observable_order", tasks_of() * 2, backup, 2, backup_batch_size=batch, n_jobs=3)
    assert len(korvanta.query_backup(str(backup))) == 8


def tree_bytes(path):
    if path.is_file():
        return path.read_bytes()
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("target", ["backup", "store"])
def test_a_second_writer_fails_at_once_and_changes_nothing(tmp_path, target):
    backup, store = tmp_path / "b.bin", tmp_path / "store"
    kw = dict(store_dir=str(store)) if target == "store" else {}
    run("observable_order", [[20240108, "000001"]], backup, 3, **kw)  # shard 4
    written = store if target == "store" else backup
    before = tree_bytes(written)
    held_path = store / "shard_1" if target == "store" else backup
    later = tasks_of(dates=(20240105,))  # shard 1, not yet projected
    held = os.open(held_path, os.O_RDONLY)  # the lock the running writer holds
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(OSError, match=f"另一个运行正在写入 \"{held_path}\".*another run is writing it"):
            run("observable_order", later, backup, 3, update_mode=True, **kw)
        assert tree_bytes(written) == before
    finally:
        os.close(held)
    run("observable_order", later, backup, 3, update_mode=True, **kw)
    if target == "store":
        counts = [korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["record_count"] for k in range(8)]
        assert counts == [0, 2, 0, 0, 1, 0, 0, 0]
    else:
        assert sorted(stored_rows(backup)) == sorted([(20240108, "000001")] + [(d, c) for d, c in later])


@pytest.fixture
def gated_worker(tmp_path, monkeypatch):
    """The real worker behind a wrapper that waits in its start until the
    file "go" is there: (the file it makes once it waits, the "go" file)."""
    gate = tmp_path / "gate"
    gate.mkdir()
    real = Path(korvanta.__file__).with_name("korvanta_worker")
    wrapper = tmp_path / "gated_worker"
    wrapper.write_text(f'#!/bin/sh\ntouch {shlex.quote(str(gate))}/waits\n'
                       f'while [ ! -e {shlex.quote(str(gate))}/go ]; do sleep 0.01; done\n'
                       f'exec {shlex.quote(str(real))} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("KORVANTA_WORKER_BIN", str(wrapper))
    return gate / "waits", gate / "go"


def sleeping_fork_child(how):
    """A fork child of this process that sleeps until it is killed: a
    function that kills and reaps it."""
    if how == "multiprocessing":
        child = multiprocessing.get_context("fork").Process(target=time.sleep, args=(120,), daemon=True)
        child.start()
        return lambda: (child.kill(), child.join())
    pid = os.fork()
    if pid == 0:
        try:
            time.sleep(120)
        finally:
            os._exit(0)
    return lambda: (os.kill(pid, signal.SIGKILL), os.waitpid(pid, 0))


def wait_for_path(path, limit=30):
    deadline = time.monotonic() + limit
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} did not appear"
        time.sleep(0.01)


@pytest.mark.parametrize("target", ["backup", "store"])
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_fork_child_made_while_a_run_writes_holds_none_of_its_locks(tmp_path, gated_worker, target, how):
    # Forked while the run holds its locks (its workers wait in their start),
    # alive after the run: the next run on that backup or store works.
    waits, go = gated_worker
    backup, store = tmp_path / "b.bin", tmp_path / "store"
    kw = dict(store_dir=str(store)) if target == "store" else {}
    ended = []
    first = threading.Thread(target=lambda: ended.append(
        run("observable_order", tasks_of(dates=(20240105,)), backup, 3, mode="multiprocess", **kw)))
    first.start()
    kill_child = None
    try:
        wait_for_path(waits)
        kill_child = sleeping_fork_child(how)
        go.touch()
        first.join(60)
        assert ended == [None]
        run("observable_order", tasks_of(dates=(20240108,)), backup, 3, update_mode=True, **kw)
    finally:
        go.touch()
        first.join(60)
        if kill_child:
            kill_child()
    if target == "store":
        counts = [korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["record_count"] for k in range(8)]
        assert counts == [0, 2, 0, 0, 2, 0, 0, 0]
    else:
        assert sorted(stored_rows(backup)) == sorted((d, c) for d, c in tasks_of())


def test_short_lived_forks_beside_back_to_back_runs_refuse_none_of_them(tmp_path, monkeypatch):
    # Each fork child holds a copy of whatever the run holds until its exec.
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    sample.write_day(tmp_path, "000001", 20240105, seed=3, trades=300)  # a quick run
    backup = tmp_path / "b.bin"
    stop = threading.Event()

    def fork_and_exec():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                try:
                    os.execv("/bin/true", ["true"])
                finally:
                    os._exit(127)
            os.waitpid(pid, 0)

    forks = threading.Thread(target=fork_and_exec)
    forks.start()
    try:
        for _ in range(10):
            run("observable_order", [[20240105, "000001"]], backup, 3, n_jobs=1)
    finally:
        stop.set()
        forks.join()
    assert len(korvanta.query_backup(str(backup))) == 10


# A code no sink keeps as given: its row would be dropped (backup) or stored
# under a cut code (store), and every rerun would compute it again.
UNSTORABLE_CODES = [
    ("0123456789abcdef", re.escape('tasks[1] = [20240108, "0123456789abcdef"]: its code is 16 bytes long (UTF-8), '
                                   'and a stored code holds at most 15 bytes')),
    ("股票代码很长", re.escape('tasks[1] = [20240108, "股票代码很长"]: its code is 18 bytes long')),
    ("6000\0", "embedded null byte"),
]


@pytest.mark.parametrize("code, message", UNSTORABLE_CODES)
@pytest.mark.parametrize("sink, mode", [("backup", "thread"), ("backup", None), ("store", None)])
def test_a_code_no_sink_can_store_is_refused_before_anything_is_made(tmp_path, capfd, code, message, sink, mode):
    kw = dict(store_dir=str(tmp_path / "store")) if sink == "store" else {}
    tasks = [[20240105, "000001"], [20240108, code], [20240108, "600000"]]
    with pytest.raises(ValueError, match=message):
        run("observable_order", tasks, tmp_path / "b.bin", 3, mode=mode, **kw)
    assert "待处理任务" not in capfd.readouterr().out
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("sink", ["backup", "store"])
def test_codes_of_15_bytes_are_stored_and_found_again(tmp_path, monkeypatch, capfd, sink):
    kw = dict(store_dir=str(tmp_path / "store")) if sink == "store" else {}
    tasks = [[20240105, "0123456789abcde"], [20240105, "股票代码五"]]  # 15 bytes each
    from factor_pipeline_support import linked_tree
    linked_tree(tmp_path / "root", ["000001"] + [code for _, code in tasks], [20240105], trades=500)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "root"))
    run("observable_order", tasks, tmp_path / "b.bin", 3, **kw)
    assert "✅ 完成 2/2 任务" in capfd.readouterr().out
    run("observable_order", tasks, tmp_path / "b.bin", 3, update_mode=True, **kw)
    assert "✅ 所有任务都已完成" in capfd.readouterr().out


FINISHED = "the store \"{store}\" is finished (projected): shard_{shard} takes no further results"
NEW_STORE = dict(store_dir="new_store")
# Reruns into a projected store (tasks_of(): shards 1 and 4): (update_mode,
# tasks, the shard named, the refusal's tail and the call it advises, or
# None when the call runs).
FINISHED_STORE_RERUNS = [
    (None, tasks_of(), 1, ". To go on, run the call again with update_mode=True, which skips the tasks the store "
                          "holds, or give a new store_dir", dict(update_mode=True)),
    (False, tasks_of(), 1, ". To go on, run the call again with update_mode=True", dict(update_mode=True)),
    (True, tasks_of() + [[20240116, "000001"], [20240108, "300750"]], 4,
     ', and it lacks 2 of the tasks given (the first: [20240116, "000001"]). Give a new store_dir for them',
     NEW_STORE),
    # A task a finished shard lacks: no rerun into this store computes it.
    (None, tasks_of() + [[20240108, "000002"]], 4,
     ', and it lacks 1 of the tasks given (the first: [20240108, "000002"]). Give a new store_dir for them',
     NEW_STORE),
    (False, [[20240105, "000001"], [20240116, "000001"]], 4, ", and it lacks 1 of the tasks given", NEW_STORE),
    (True, tasks_of(), None, None, None),
]


def all_stored(store, tasks, capfd):
    capfd.readouterr()
    run("observable_order", tasks, "unused.bin", 4, store_dir=str(store), update_mode=True)
    return "✅ 所有任务都已完成" in capfd.readouterr().out


@pytest.mark.parametrize("update_mode, tasks, shard, refusal, advised", FINISHED_STORE_RERUNS)
def test_a_finished_store_is_refused_before_any_task_and_the_advised_call_runs(tmp_path, capfd, monkeypatch,
                                                                               update_mode, tasks, shard, refusal,
                                                                               advised):
    monkeypatch.chdir(tmp_path)
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    run("observable_order", tasks_of(), backup, 4, store_dir=str(store))
    before = tree_bytes(store)
    capfd.readouterr()
    if refusal is None:
        assert run("observable_order", tasks, backup, 4, store_dir=str(store), update_mode=update_mode) is None
        assert "⚠️" not in capfd.readouterr().err
        return
    with pytest.raises(ValueError, match="^" + re.escape(FINISHED.format(store=store, shard=shard) + refusal)):
        run("observable_order", tasks, backup, 4, store_dir=str(store), update_mode=update_mode)
    cap = capfd.readouterr()
    assert "待处理任务" not in cap.out and "⚠️" not in cap.out + cap.err
    assert tree_bytes(store) == before and not backup.exists()
    call = {"store_dir": str(store), "update_mode": update_mode, **advised}
    assert run("observable_order", tasks, backup, 4, **call) is None
    assert "⚠️" not in capfd.readouterr().err
    assert all_stored(call["store_dir"], tasks, capfd)


def test_a_task_of_a_shard_that_stayed_empty_is_taken_and_its_shard_projected(tmp_path, monkeypatch, capfd):
    # Days with a snapshot every 30 s: quick to write, and to compute.
    sample.write_tree(tmp_path / "root", CODES, DATES + (20240106,), seed=3, trades=500, step_seconds=30)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "root"))
    store = tmp_path / "store"
    run("observable_order", tasks_of(), tmp_path / "b.bin", 4, store_dir=str(store))
    later = tasks_of() + [[20240106, "000001"]]  # shard 2 holds nothing, so it is not finished
    assert run("observable_order", later, tmp_path / "b.bin", 4, store_dir=str(store), update_mode=True) is None
    info = korvanta.factor_store_v5_info(str(store / "shard_2"))
    assert info["is_projected"] and info["record_count"] == 1
    assert all_stored(store, later, capfd)


LIMITED_RUN = """
import sys
sys.path.insert(0, {build!r})
import korvanta
try:
    korvanta.run_factor_pipeline("observable_order", {tasks!r}, 2, sys.argv[1], 7, {calendar!r}, mode="thread",
                                 backup_batch_size=3)
except RuntimeError as e:
    print("RuntimeError:", e)
"""


def no_growth(size):
    """For a child: writes past `size` bytes fail (EFBIG) instead of killing it."""
    import resource
    import signal

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    return limit


FULL_DISK_BACKUP = textwrap.dedent("""
    import errno, os, sys
    import korvanta
    folder, tasks, days = sys.argv[1], eval(sys.argv[2]), eval(sys.argv[3])
    backup, filler = os.path.join(folder, "b.bin"), os.path.join(folder, "filler")
    run = lambda tasks, mode: korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, 4000, days,
                                                           mode=mode, update_mode=True)
    run(tasks[:1], "thread")
    for mode in ("thread", "multiprocess"):
        with open(filler, "wb", buffering=0) as f:  # the rest of the disk is taken
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC
        try:
            run(tasks, mode)
            print(mode, "RETURNED")
        except RuntimeError as e:
            print(mode, "RAISED", e)
        os.remove(filler)  # room made: the advised rerun writes the rest
        run(tasks, mode)
        print(mode, "STORED", len(korvanta.query_backup(backup)))
        os.remove(backup)  # the next mode starts from one stored task again
        run(tasks[:1], "thread")
""")


def test_writes_into_a_backup_on_a_full_disk_say_so_and_name_the_file(tmp_path):
    from small_tmpfs import run_on_a_small_tmpfs
    disk = tmp_path / "disk"
    disk.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = run_on_a_small_tmpfs(disk, "1m", [sys.executable, "-c", FULL_DISK_BACKUP, str(disk), repr(tasks_of()),
                                             repr(CALENDAR)], env)
    if done is None:
        pytest.skip("no tmpfs can be mounted here")
    assert done.returncode == 0, done.stderr[-2000:]
    said = [line for line in done.stdout.splitlines() if line.split(" ")[0] in ("thread", "multiprocess")]
    assert said == [line for mode in ("thread", "multiprocess") for line in (
        f"{mode} RAISED 3 results could not be written to the backup file {disk}/b.bin: No space left on device; "
        "the results written are kept; the disk is full: make room on it, then run the call again with "
        "update_mode=True to compute the rest", f"{mode} STORED 4")]


def test_failed_writes_are_reported_and_the_advised_rerun_writes_the_rest(tmp_path):
    backup = tmp_path / "b.bin"
    run("observable_order", [[20240105, "000001"]], backup, 7)
    script = tmp_path / "run.py"
    script.write_text(LIMITED_RUN.format(build=str(Path(korvanta.__file__).parent), tasks=tasks_of(),
                                         calendar=CALENDAR))
    proc = subprocess.run([sys.executable, str(script), str(backup)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, preexec_fn=no_growth(backup.stat().st_size))
    assert "✅ 完成 4/4 任务" in proc.stdout, (proc.stdout, proc.stderr)
    assert "⚠️ 4 条结果写入失败（2 批），首个错误: File too large" in proc.stderr
    # Nothing keeps a rerun from writing them.
    assert (f"RuntimeError: 4 results could not be written to the backup file {backup}: File too large; the "
            "results written are kept; run the call again with update_mode=True to compute the rest") in proc.stdout
    assert len(stored_rows(backup)) == 1
    run("observable_order", tasks_of(), backup, 7, update_mode=True)
    assert sorted(stored_rows(backup)) == sorted((d, c) for d, c in tasks_of())


BAD_ARGS = [
    (dict(pipeline="Observable_order"), ValueError,
     re.escape("未知流水线: Observable_order（支持: [\"order_pair_hm90\", \"observable_order\"]）")),
    (dict(n_jobs=0), ValueError, "n_jobs"),
    (dict(tasks=((20240105, "000001"),)), TypeError, "argument 'tasks'"),
    (dict(tasks=[(20240105, "000001")]), TypeError, "tuple"),
    (dict(tasks=[[20240105, "000001"], [20240105, "000001", 1]]), ValueError,
     re.escape("argument 'tasks': task 1 ([20240105, '000001', 1]): 每个任务应为 [date, code]")),
    (dict(tasks=[["x", "000001"]]), TypeError,
     re.escape("argument 'tasks': task 0 (['x', '000001']): 'str' object cannot be interpreted as an integer")),
    (dict(tasks=[[20240105, 1]]), TypeError, re.escape("argument 'tasks': task 0 ([20240105, 1]): ")),
    (dict(tasks=[[-2**63 - 1, "000001"]]), OverflowError, re.escape("argument 'tasks': task 0 (")),
    (dict(trading_days="20240105"), TypeError, "argument 'trading_days'"),
    (dict(params={"q": "x"}), TypeError, None),
    (dict(params={"drop_min": -1}), OverflowError, None),
    (dict(expected_result_length=2**40), ValueError, "expected_result_length"),
    (dict(bind_cores=None), TypeError, "argument 'bind_cores'"),
    (dict(export_n_jobs=None), TypeError, "argument 'export_n_jobs'"),
]


@pytest.mark.parametrize("change, error, message", BAD_ARGS)
def test_argument_errors(tmp_path, change, error, message):
    args = dict(pipeline="observable_order", tasks=[[20240105, "000001"]], n_jobs=1,
                backup_file=str(tmp_path / "b.bin"), expected_result_length=3, trading_days=CALENDAR,
                mode="thread", store_dir=str(tmp_path / "store"))
    args.update(change)
    with pytest.raises(error, match=message) as info:
        korvanta.run_factor_pipeline(**args)
    if message is None:  # a conversion error of an item carries no argument name
        assert "argument" not in str(info.value)
    if "pipeline" in change or "n_jobs" in change:
        assert not (tmp_path / "store").exists()


@pytest.mark.parametrize("params", [{"q": None}, [("q", 0.5)], {"tolerance_v1": 0.01}, {"unknown": "x"}])
def test_params_that_keep_the_defaults(tmp_path, params, observable_backup):
    backup = tmp_path / "b.bin"
    run("observable_order", [[20240108, "000001"]], backup, OBS_LEN, params=params)
    np.testing.assert_array_equal(stored_rows(backup)[(20240108, "000001")],
                                  observable_backup[(20240108, "000001")])


def test_params_change_the_rows(tmp_path, observable_backup):
    backup = tmp_path / "b.bin"
    run("observable_order", [[20240108, "000001"]], backup, OBS_LEN, params={"q": 0.3})
    assert not np.array_equal(stored_rows(backup)[(20240108, "000001")], observable_backup[(20240108, "000001")],
                              equal_nan=True)


def test_docstring_signature():
    import inspect
    assert list(inspect.signature(korvanta.run_factor_pipeline).parameters) == [
        "pipeline", "tasks", "n_jobs", "backup_file", "expected_result_length", "trading_days", "params",
        "update_mode", "bind_cores", "backup_batch_size", "progress_log", "mode", "export_names", "export_dir",
        "export_n_jobs", "store_dir", "store_factor_names"]

"""Process mode against a scripted stand-in worker chosen with KORVANTA_WORKER_BIN."""

import json
import os
import shlex
import stat
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta
from process_checks import fd_listing_command, inheritable_descriptors, listed_fd_targets

CALENDAR = list(range(20230101, 20230101 + 250))
TASKS = [[20240105, "000001"], [20240105, "600000"], [20240108, "000001"]]
ENV_KEYS = ["KORVANTA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
            "KORVANTA_CORE_AFFINITY_IDX"]

STANDIN = r'''#!{python}
import json, os, struct, sys, time
mode, log = os.environ["STANDIN_MODE"], os.environ["STANDIN_LOG"]
inp, out = sys.stdin.buffer, sys.stdout.buffer

def read():
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    return inp.read(struct.unpack("<I", head)[0])

def send(payload):
    out.write(struct.pack("<I", len(payload)) + payload)
    out.flush()

def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b

name = os.path.join(log, str(os.getpid()))
with open(name + ".env", "w") as f:
    json.dump({{k: os.environ.get(k) for k in {keys!r}}}, f)
with open(name + ".init", "wb") as f:
    f.write(read())
if mode == "no_handshake":
    sys.exit(0)
send(struct.pack("<I", 2))
if mode == "exit_after_handshake":
    sys.exit(0)
while True:
    p = read()
    if struct.unpack_from("<I", p)[0] == 2:
        sys.exit(0)
    date, n = struct.unpack_from("<qQ", p, 4)
    code = p[20:20 + n].decode()
    if mode == "damage_backup":  # another program overwrites the backup's magic during the run
        with open(os.environ["STANDIN_BACKUP"], "r+b") as f:
            f.write(b"NOTABACK")
    if mode == "die_on_600000" and code == "600000":
        os.kill(os.getpid(), 9)  # as the out-of-memory killer would
    if mode == "error":
        send(struct.pack("<Iq", 1, date) + text(code) + text("boom"))
    elif mode == "zero":
        out.write(b"\0\0\0\0"); out.flush()
    elif mode == "ready":
        send(struct.pack("<I", 2))
    elif mode == "huge":
        out.write(struct.pack("<I", 0xFFFFFFF0)); out.flush()
        time.sleep(60)
    else:  # a result, with stray bytes after it
        facs = [float(date % 100), float(len(code)), 1.5]
        send(struct.pack("<Iq", 0, date) + text(code) + struct.pack("<qQ3f", 7, 3, *facs) + b"extra")
'''


@pytest.fixture
def standin(tmp_path, monkeypatch):
    script = tmp_path / "worker.py"
    script.write_text(STANDIN.format(python=sys.executable, keys=ENV_KEYS))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "log"
    log.mkdir()
    monkeypatch.setenv("KORVANTA_WORKER_BIN", str(script))
    monkeypatch.setenv("STANDIN_LOG", str(log))

    def use(mode, tasks=TASKS, n_jobs=1, fails=None, **kw):
        """`fails`: the first failure of a run in which every task fails, which
        then raises RuntimeError and stores nothing."""
        monkeypatch.setenv("STANDIN_MODE", mode)
        backup = tmp_path / f"{mode}.bin"
        call = lambda: korvanta.run_factor_pipeline("observable_order", tasks, n_jobs, str(backup), 3,  # noqa: E731
                                                    CALENDAR, **kw)
        if fails is None:
            assert call() is None
        else:
            with pytest.raises(RuntimeError, match=f"^no task succeeded: {len(tasks)} of {len(tasks)} tasks "
                                                   rf"failed \(first: \[20240105, \"000001\"\]: {fails}"):
                call()
        envs = [json.loads(p.read_text()) for p in sorted(log.glob("*.env"))]
        inits = [p.read_bytes() for p in sorted(log.glob("*.init"))]
        rows = korvanta.query_backup(str(backup)) if backup.exists() else np.zeros((0, 6))
        return rows, envs, inits

    return use


def no_zombies():
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return True
    return pid == 0


def test_results_environment_and_init_frame(standin, capfd):
    rows, envs, inits = standin("echo", bind_cores=False)
    assert "✅ [多进程] 完成 3 任务" in capfd.readouterr().out
    got = sorted((int(r[0]), int(r[1]), list(r[3:])) for r in rows)
    assert got == [(20240105, 1, [5.0, 6.0, 1.5]), (20240105, 600000, [5.0, 6.0, 1.5]),
                   (20240108, 1, [8.0, 6.0, 1.5])]
    assert envs == [{"KORVANTA_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1",
                     "MKL_NUM_THREADS": "1", "KORVANTA_CORE_AFFINITY_IDX": None}]
    init = inits[0]
    assert len(init) == 92 + 16 + 8 * 250 == 2108
    assert struct.unpack_from("<IQ", init) == (0, 16) and init[12:28] == b"observable_order"
    assert struct.unpack_from("<dddQddQQQ", init, 28) == (0.001, 1e-5, 0.1, 10, 60.0, 5.0, 20, 1, 250)
    assert list(struct.unpack_from("<250q", init, 100)) == CALENDAR
    assert struct.unpack_from("<Q", init, 2100) == (3,)
    assert no_zombies()


def test_bound_workers_get_core_indexes_in_worker_order(standin):
    cores = len(os.sched_getaffinity(0))
    _, envs, _ = standin("echo", tasks=[], n_jobs=1)  # nothing pending: no worker starts
    assert envs == []
    _, envs, _ = standin("echo", tasks=TASKS * 4, n_jobs=6, bind_cores=True)
    indexes = sorted(int(e["KORVANTA_CORE_AFFINITY_IDX"]) for e in envs)
    assert len(envs) == 6 and indexes == sorted(i % cores for i in range(6))


def test_error_answers_give_nan_records_and_the_worker_stays(standin, capfd):
    rows, envs, _ = standin("error", fails="boom")
    cap = capfd.readouterr()
    assert "⚠️ worker0 计算错误 [20240105,000001]: boom" in cap.err
    assert "✅" not in cap.out
    assert len(rows) == 0 and len(envs) == 1


@pytest.mark.parametrize("mode", ["exit_after_handshake", "zero", "ready", "huge"])
def test_a_task_whose_workers_fail_three_times_is_stored_as_nan_and_said(standin, capfd, mode):
    rows, envs, _ = standin(mode, fails="its worker process failed 3 times")
    cap = capfd.readouterr()
    restarts = cap.err.count("⚠️ worker0 IPC 错误，重启中...")
    if mode == "exit_after_handshake":
        # the exit is reported only when it is seen on reading; a worker that is
        # already gone when its task is written fails the write silently
        assert restarts <= 9
    else:
        assert restarts == 9
    for date, code in TASKS:
        assert cap.err.count(f"❌ 任务(date={date}, code={code}) 的 worker 进程连续3次失败，结果记为NaN") == 1
    assert "✅" not in cap.out and len(rows) == 0
    # three workers per task, and the one that finds the queue empty
    assert len(envs) == 10 and no_zombies()


def test_a_task_that_kills_its_worker_is_retried_on_new_workers_then_stored_as_nan(standin, capfd):
    rows, envs, _ = standin("die_on_600000")
    cap = capfd.readouterr()
    assert cap.err.count("⚠️ worker0 IPC 错误，重启中...") == 3
    assert cap.err.count("❌") == 1
    assert "❌ 任务(date=20240105, code=600000) 的 worker 进程连续3次失败，结果记为NaN" in cap.err
    got = {(int(r[0]), int(r[1])): list(r[3:]) for r in rows}
    assert len(rows) == 3 and np.isnan(got[(20240105, 600000)]).all()
    # the other tasks are answered, by the first worker and by the one after the third death
    assert got[(20240105, 1)] == [5.0, 6.0, 1.5] and got[(20240108, 1)] == [8.0, 6.0, 1.5]
    assert len(envs) == 4 and no_zombies()


def test_slots_that_never_finish_the_handshake_give_up_and_the_run_ends(standin, capfd):
    rows, envs, _ = standin("no_handshake", n_jobs=2, fails="no worker process could be started or answered the "
                                                         "handshake")
    cap = capfd.readouterr()
    for slot in (0, 1):
        assert f"⚠️ worker{slot} 启动失败 5 次，放弃该槽位" in cap.err
    assert "✅" not in cap.out
    assert len(envs) == 10 and len(rows) == 0
    assert no_zombies()


def test_missing_worker_variable_target_falls_back_to_the_installed_worker(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("KORVANTA_WORKER_BIN", str(tmp_path / "missing"))
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    import level2_sample as sample
    sample.write_day(tmp_path, "000001", 20240105, seed=3, trades=500)
    backup = tmp_path / "b.bin"
    korvanta.run_factor_pipeline("observable_order", [[20240105, "000001"]], 1, str(backup), 3, CALENDAR)
    assert "✅ [多进程] 完成 1 任务" in capfd.readouterr().out
    assert not np.isnan(korvanta.query_backup(str(backup))[:, 3:]).all()


@pytest.mark.parametrize("into", ["store", "backup"])
def test_workers_hold_no_descriptor_of_the_runs_files_nor_of_the_callers(tmp_path, monkeypatch, into):
    # The real worker behind a wrapper that lists what it was started with.
    import level2_sample as sample
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path / "level2"))
    for date, code in TASKS:
        sample.write_day(tmp_path / "level2", code, date, seed=3, trades=300)
    listings = tmp_path / "fds"
    listings.mkdir()
    wrapper = tmp_path / "worker"
    real = Path(korvanta.__file__).with_name("korvanta_worker")
    wrapper.write_text(f'#!/bin/sh\n{fd_listing_command(listings)}\nexec {shlex.quote(str(real))} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("KORVANTA_WORKER_BIN", str(wrapper))
    run = tmp_path / "run"  # the store, the backup and whatever the run makes beside them
    run.mkdir()
    kw = {"store_dir": str(run / "store")} if into == "store" else {}
    with inheritable_descriptors(run) as callers:  # the caller's own: they stay with the caller
        korvanta.run_factor_pipeline("observable_order", TASKS, 2, str(run / "b.bin"), 3, CALENDAR,
                                     mode="multiprocess", **kw)
    if into == "store":
        assert sum(korvanta.factor_store_v5_info(str(p))["record_count"] for p in (run / "store").iterdir()) == 3
    else:
        assert len(korvanta.query_backup(str(run / "b.bin"))) == 3
    processes, held = listed_fd_targets(listings)
    assert processes >= 2 and held
    assert [target for target in held if target.startswith(str(run)) or target in callers] == []


def test_process_mode_writes_through_the_store_and_reports_failed_writes(standin, tmp_path, capfd, monkeypatch):
    store = tmp_path / "store"
    standin("echo", store_dir=str(store), backup_batch_size=2)
    counts = [korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["record_count"] for k in range(8)]
    assert counts == [0, 2, 0, 0, 1, 0, 0, 0]  # 20240105 % 8 = 1, 20240108 % 8 = 4
    assert korvanta.factor_store_v5_info(str(store / "shard_1"))["is_projected"]

    # A backup damaged during the run: the writes fail, and so would a rerun's.
    import level2_sample as sample
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    sample.write_day(tmp_path, TASKS[0][1], TASKS[0][0], seed=3, trades=500)  # the stored task's day
    backup = tmp_path / "damage_backup.bin"
    korvanta.run_factor_pipeline("observable_order", TASKS[:1], 1, str(backup), 3, CALENDAR, mode="thread")
    monkeypatch.setenv("STANDIN_BACKUP", str(backup))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        standin("damage_backup", tasks=TASKS[1:], backup_batch_size=1)
    refusal = f"备份文件缺少 KVBACKUP 文件头，拒绝写入: {backup}"
    assert str(info.value) == (f"2 results could not be written to the backup file {backup}: {refusal}; the results "
                               "written are kept, and a rerun could not write the rest: " + refusal)
    cap = capfd.readouterr()
    assert "✅ [多进程] 完成 2 任务" in cap.out
    assert "⚠️ 2 条结果写入失败（2 批），首个错误: " + refusal in cap.err

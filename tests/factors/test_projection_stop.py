"""Ctrl-C and SIGTERM the moment a store's projection starts: at the end of a
run of run_factor_pipeline, in a resume that finds every task stored, and in
factor_store_v5_project_only. The call stops within moments, the shards not
projected are left as a kill leaves them, and the next call projects them
into the store a clean projection makes."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import korvanta
import factor_pipeline_support as support
import store_files as sf
from process_checks import default_termination_signals, ended_at_its_line, killed_at_the_end

CALENDAR = [20240104, 20240105, 20240108]
RUN_DATES = (20240105, 20240108)
RUN_CODES = [f"{600000 + i:06d}" for i in range(4)]
RUN_LENGTH = 16 * 3834  # a whole row of the pipeline: one segment per value and shard
STORE_FACTORS = 12000  # eight shards of them: a projection of some seconds
STORE_DATES = [20240104 + k for k in range(8)]  # one per shard
STORE_CODES = ["000001", "600000", "300750"]
NAMES = [f"factor_{k}" for k in range(STORE_FACTORS)]


def shard(store, k):
    return str(Path(store) / f"shard_{k}")


@pytest.fixture(scope="module")
def unprojected_store(tmp_path_factory):
    """Eight shards holding every STORE_DATES x STORE_CODES task, none projected."""
    root = tmp_path_factory.mktemp("unprojected") / "store"
    for date in STORE_DATES:
        s = sf.Store(NAMES)
        s.add([(date, code, [date % 100 + i, -i, 0.5]) for i, code in enumerate(STORE_CODES)])
        s.write(shard(root, date % 8))
    return root


@pytest.fixture(scope="module")
def projected_reference(unprojected_store, tmp_path_factory):
    """The data files and idx of the same store projected by calls never stopped."""
    copy = tmp_path_factory.mktemp("reference") / "store"
    shutil.copytree(unprojected_store, copy)
    for k in range(8):
        korvanta.factor_store_v5_project_only(shard(copy, k))
    return store_bytes(copy)


def store_bytes(store):
    return {k: (Path(shard(store, k), "factors.colblk").read_bytes(), Path(shard(store, k), "factors.idx").read_bytes())
            for k in range(8)}


SCRIPT = r"""
import signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
kind, store = sys.argv[1], sys.argv[2]
try:
    if kind == "project_only":
        for k in range(8):
            korvanta.factor_store_v5_project_only(f"{store}/shard_{k}")
    else:
        tasks = eval(sys.argv[3])
        korvanta.run_factor_pipeline("observable_order", tasks, 2, "unused.bin", int(sys.argv[4]), %r,
                                     mode=sys.argv[5], bind_cores=False, update_mode=kind == "resume",
                                     store_dir=store)
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
print("FINISHED", flush=True)
""" % (CALENDAR,)
ENDS = ("KEYBOARD_INTERRUPT", "FINISHED")  # the script's lines as the call returns or raises


def projecting(store):
    """Whether a shard's projection has begun: its scratch file is made first."""
    return any(os.path.exists(os.path.join(shard(store, k), "factors.proj_tmp")) for k in range(8))


def stopped_at_projection(tmp_path, signum, kind, store, tasks=(), length=0, mode="thread"):
    """Runs `kind` on `store` in an interpreter of its own and sends `signum`
    the moment a projection begins; (process, stdout, stderr, seconds from
    the signal to the call's end line, or to the process's end where the
    signal ended it as the call ended)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, kind, str(store), repr([list(t) for t in tasks]),
                             str(length), mode], cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        deadline = time.monotonic() + 120
        while not projecting(store):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no projection began"
            time.sleep(0.001)
        out, err, took = ended_at_its_line(proc, lambda: proc.send_signal(signum), ENDS)
    return proc, out, err, took


def check_stopped(proc, out, err, signum, took):
    if signum == signal.SIGINT:
        assert proc.returncode == 3 and "KEYBOARD_INTERRUPT" in out, (proc.returncode, out[-2000:], err[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, out[-2000:], err[-2000:])
    assert "FINISHED" not in out
    assert "⚠️ 投影已中断" in out
    # The whole projection takes seconds; the stop comes within moments.
    assert took < 0.5, took


def projected_shards(store):
    return [korvanta.factor_store_v5_info(shard(store, k))["is_projected"] for k in range(8)]


SIGNALS = [signal.SIGINT, signal.SIGTERM]
signal_ids = [signal.Signals(s).name for s in SIGNALS]


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["resume", "project_only"])
@pytest.mark.parametrize("signum", SIGNALS, ids=signal_ids)
def test_a_stopped_projection_of_a_whole_store_is_finished_by_the_next_call(tmp_path, unprojected_store,
                                                                            projected_reference, kind, signum):
    store = tmp_path / "store"
    shutil.copytree(unprojected_store, store)
    tasks = [(d, c) for d in STORE_DATES for c in STORE_CODES]
    proc, out, err, took = stopped_at_projection(tmp_path, signum, kind, store, tasks, STORE_FACTORS)
    check_stopped(proc, out, err, signum, took)
    assert not all(projected_shards(store))
    # What is left opens and reads as its chunks, and the next call projects
    # it into what a projection never stopped writes.
    if kind == "resume":
        korvanta.run_factor_pipeline("observable_order", [list(t) for t in tasks], 1, str(tmp_path / "unused.bin"),
                                     STORE_FACTORS, CALENDAR, mode="thread", update_mode=True, store_dir=str(store))
    else:
        for k in range(8):
            korvanta.factor_store_v5_project_only(shard(store, k))
    assert all(projected_shards(store))
    assert store_bytes(store) == projected_reference
    assert not (tmp_path / "unused.bin").exists()


@pytest.fixture(scope="module")
def level2_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("projection_stop_tree")
    support.linked_tree_of_days(root, RUN_CODES, RUN_DATES, step_seconds=20)
    return root


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
@pytest.mark.parametrize("signum", SIGNALS, ids=signal_ids)
def test_a_projection_stopped_at_the_end_of_a_run_is_finished_by_the_resume(tmp_path, level2_tree, monkeypatch,
                                                                            signum, mode):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(level2_tree))
    monkeypatch.delenv("KORVANTA_WORKER_BIN", raising=False)
    store = tmp_path / "store"
    tasks = [(d, c) for d in RUN_DATES for c in RUN_CODES]
    proc, out, err, took = stopped_at_projection(tmp_path, signum, "run", store, tasks, RUN_LENGTH, mode)
    check_stopped(proc, out, err, signum, took)
    assert "找不到 korvanta_worker" not in out  # process mode ran as asked
    shards = sorted({d % 8 for d in RUN_DATES})
    assert not all(projected_shards(store)[k] for k in shards)
    assert sum(korvanta.factor_store_v5_info(shard(store, k))["record_count"] for k in shards) == len(tasks)
    # The values as the chunks hold them, read before the resume projects them.
    before = {k: [korvanta.factor_store_v5_read_factor(shard(store, k), f) for f in (0, 1, RUN_LENGTH - 1)]
              for k in shards}

    korvanta.run_factor_pipeline("observable_order", [list(t) for t in tasks], 1, str(tmp_path / "unused.bin"),
                                 RUN_LENGTH, CALENDAR, mode="thread", update_mode=True, store_dir=str(store))
    assert all(projected_shards(store)[k] for k in shards)
    for k in shards:
        after = [korvanta.factor_store_v5_read_factor(shard(store, k), f) for f in (0, 1, RUN_LENGTH - 1)]
        for got, want in zip(after, before[k]):
            assert {key: list(v) for key, v in got.items()} == {key: list(v) for key, v in want.items()}


EXIT = r"""
import sys, threading, time
import korvanta

store, delay = sys.argv[1], float(sys.argv[2])


def projections():
    while True:
        for k in range(8):
            korvanta.factor_store_v5_project_only(f"{store}/shard_{k}")


threading.Thread(target=projections, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.1, 0.4])
def test_the_interpreters_exit_during_a_projection_on_a_daemon_thread_ends_the_process_cleanly(
        tmp_path, unprojected_store, projected_reference, delay):
    store = tmp_path / "store"
    shutil.copytree(unprojected_store, store)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXIT, str(store), str(delay)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-2000:]
    # Whatever the exit left, the next projection makes whole.
    for k in range(8):
        korvanta.factor_store_v5_project_only(shard(store, k))
    assert store_bytes(store) == projected_reference

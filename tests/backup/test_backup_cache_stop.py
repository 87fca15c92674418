"""Ctrl-C, SIGTERM and SIGHUP during a column-block cache build: the builder, the readers that may
build and the export of run_factor_pipeline stop within moments, on any thread, while the blocks
are written as while the records are read. What the stopped build wrote is gone (the cache folder
too, when the build made it), a valid cache that was there before stays as it was, and the next
read is right."""

import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pyarrow.parquet as pq
import pytest

import backup_files as bf
import korvanta
from paused_open import pause_open_library, paused_env, wait_for
from process_checks import (SignalledCall, decided_signalled_call, default_termination_signals, ended_at_its_line,
                            killed_at_the_end)

SUFFIX = ".colblk_cache_v2"


def cache_of(path):
    return str(path) + SUFFIX


def arrays(records, factors, codes):
    """Records of `codes` codes a date, dates from 20240102 on, rounded normal values (they
    compress as factor values do)."""
    i = np.arange(records)
    values = np.round(np.random.default_rng(7).standard_normal((records, factors)), 3).astype(np.float32)
    return 20240102 + i // codes, [f"{600000 + k}" for k in i % codes], values


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


# A build of a few seconds on a loaded machine, mostly the compression of its blocks.
@pytest.fixture(scope="module")
def tall(tmp_path_factory):
    """A backup of 24,000 records × 400 factors with its cache, and the seconds the build took."""
    path = tmp_path_factory.mktemp("tall") / "b.bin"
    dates, codes, values = arrays(24_000, 400, 4_000)
    bf.write_v3_arrays(path, dates, codes, values)
    _, took = timed(lambda: korvanta.build_backup_column_block_cache_single_thread(str(path)))
    return path, values, took


# Few rows, many columns: nearly all of the build is the writing of its blocks.
@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A backup of 300 records × 20,000 factors, and the seconds its cache build takes."""
    folder = tmp_path_factory.mktemp("wide")
    path = folder / "b.bin"
    dates, codes, values = arrays(300, 20_000, 100)
    bf.write_v4_arrays(path, dates, codes, values)
    os.link(path, folder / "measured.bin")
    _, took = timed(lambda: korvanta.build_backup_column_block_cache_single_thread(str(folder / "measured.bin")))
    return path, (dates, codes, values), took


CALL = r"""
import os, signal, sys, threading, time
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
if os.environ.get("KV_OWN_TERM_HANDLER"):  # a SIGTERM handler of the caller's that says it ran
    signal.signal(signal.SIGTERM, lambda signum, frame: print("HANDLER", signum, flush=True))
if os.environ.get("KV_FILE_SIZE_LIMIT"):
    # A full disk's stand-in: a write past the file size limit fails (EFBIG) as one on a full disk
    # fails (ENOSPC), through the same path; the signal the limit sends is ignored.
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(os.environ["KV_FILE_SIZE_LIMIT"])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
which, where, backup = sys.argv[1:4]
tasks = lambda: sorted({(int(d), c) for d, c in zip(*[iter(sys.argv[4:])] * 2)})
calls = {
    "build": lambda: korvanta.build_backup_column_block_cache_single_thread(backup, force_rebuild=True),
    "column": lambda: korvanta.query_backup_single_column_compact_cached(backup, 1),
    "codebook": lambda: korvanta.query_backup_codebook_cached(backup),
    "export": lambda: korvanta.run_factor_pipeline(
        "observable_order", [list(t) for t in tasks()], 1, backup, 20000, sorted({d for d, _ in tasks()}),
        mode="thread", update_mode=True, export_names=["f0"], export_dir=backup + ".out", export_n_jobs=1),
}
ended = threading.Event()


def call():
    # Its end line, printed the moment the call returns or raises.
    try:
        calls[which]()
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("KEYBOARD_INTERRUPT", flush=True)
    except RuntimeError as e:
        print("RUNTIME_ERROR " + str(e), flush=True)
    except OSError as e:
        print("OS_ERROR " + str(e), flush=True)
    ended.set()


print("STARTED", flush=True)
if where == "main":
    call()
else:
    # The call holds the interpreter lock until it ends: the main thread waits in start() till then.
    # It waits for the event, not in join(): a KeyboardInterrupt there can take a thread still
    # running for one that ended.
    thread = threading.Thread(target=call)
    try:
        thread.start()
        while not ended.is_set():
            time.sleep(0.01)
    except KeyboardInterrupt:  # the Ctrl-C goes on to the main thread once the call has stopped
        ended.wait()
    thread.join()
"""
ENDS = ("FINISHED", "KEYBOARD_INTERRUPT", "RUNTIME_ERROR", "OS_ERROR")


def stopped_call(which, where, backup, signum, build_time, tasks=(), **env):
    """Runs `which` in an interpreter of its own (with `env` added to its environment) and sends it
    `signum` a third of `build_time` (the seconds of a whole build; 0.4 s at most) after the call
    began and the cache folder is there; (process, stdout, stderr, seconds from the signal to the
    call's end line, or to the process's end where the signal ended it as the call ended). The
    stop is to take less than a third of a build; a run a busy machine blurred is made again
    (decided_signalled_call), with the signal sooner, once what a whole run made (a cache, an
    export's folder) is gone. A missing cache there after the run was built whole, whatever the
    run printed: a signal that ends the process comes again after the call's end."""
    made = [path for path in (cache_of(backup), f"{backup}.out") if not os.path.exists(path)]
    runs = []

    def run_once():
        for path in made:
            shutil.rmtree(path, ignore_errors=True)
        runs.append(_stopped_run(which, where, backup, signum, min(0.4, build_time / 3) / 2 ** len(runs), tasks,
                                 env))
        return runs[-1]

    def built_whole(run):
        return "FINISHED" in run.stdout.split() or cache_of(backup) in made and os.path.exists(cache_of(backup))

    return decided_signalled_call(run_once, build_time, build_time / 3, finished_whole=built_whole)


def _stopped_run(which, where, backup, signum, delay, tasks, env):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               KORVANTA_LEVEL2_PATH=str(backup.parent), **env)  # every task stored: no day file is read
    args = [str(a) for task in tasks for a in task]
    proc = subprocess.Popen([sys.executable, "-c", CALL, which, where, str(backup), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        assert proc.stdout.readline() == "STARTED\n", proc.communicate()
        deadline = time.monotonic() + 60
        while not os.path.isdir(cache_of(backup)):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the build never started"
            time.sleep(0.002)
        time.sleep(delay)
        return SignalledCall(proc, *ended_at_its_line(proc, lambda: proc.send_signal(signum), ENDS))


def assert_stopped(proc, stdout, stderr, signum):
    if signum == signal.SIGINT:
        assert (proc.returncode, stdout.split()) == (0, ["KEYBOARD_INTERRUPT"]), (stdout, stderr[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, stdout, stderr[-2000:])


def assert_column_right(backup, values, k, build_if_missing=False):
    column = korvanta.query_backup_single_column_compact_cached(str(backup), k, build_if_missing=build_if_missing)
    assert np.array_equal(np.sort(column["factor"]), np.sort(values[:, k].astype(np.float64)))


def cache_files(backup):
    """What the cache folder holds: each file's bytes, and each folder's listing."""
    entries = {}
    for entry in os.scandir(cache_of(backup)):
        entries[entry.name] = os.listdir(entry.path) if entry.is_dir() else open(entry.path, "rb").read()
    return entries


# Each stop is held to a third of an unstopped build of the same data, and comes 0.4 s into the
# build (sooner where a whole build takes less than 1.2 s).
@pytest.mark.slow
@pytest.mark.parametrize("which, where, signum", [
    ("column", "main", signal.SIGINT),
    ("codebook", "thread", signal.SIGINT),
    ("column", "main", signal.SIGHUP),
], ids=["column-sigint", "codebook-thread-sigint", "column-sighup"])
def test_a_stopped_build_of_a_missing_cache_leaves_nothing(tmp_path, tall, which, where, signum):
    source, values, build_time = tall
    backup = tmp_path / "b.bin"
    os.link(source, backup)  # the same bytes and times, no cache yet
    proc, stdout, stderr, took = stopped_call(which, where, backup, signum, build_time)
    assert_stopped(proc, stdout, stderr, signum)
    assert took < build_time / 3, (took, build_time)
    assert os.listdir(tmp_path) == ["b.bin"]
    if signum == signal.SIGINT and which == "column":  # the next read builds the cache whole
        assert_column_right(backup, values, 399, build_if_missing=True)


@pytest.mark.slow
def test_sigterm_with_a_handler_of_the_callers_own_stops_the_build_then_runs_it(tmp_path, tall):
    source, _, build_time = tall
    backup = tmp_path / "b.bin"
    os.link(source, backup)
    proc, stdout, stderr, took = stopped_call("column", "main", backup, signal.SIGTERM, build_time,
                                              KV_OWN_TERM_HANDLER="1")
    # The build stops, the handler runs, and the call raises saying what is left of the build.
    assert proc.returncode == 0, (stdout, stderr[-2000:])
    assert stdout.splitlines()[-2:] == [f"HANDLER {int(signal.SIGTERM)}",
                                        "RUNTIME_ERROR the run was stopped by signal 15; nothing of an unfinished "
                                        "cache is left"], (stdout, stderr[-2000:])
    assert took < build_time / 3, (took, build_time)
    assert os.listdir(tmp_path) == ["b.bin"]


@pytest.mark.slow
@pytest.mark.parametrize("where, signum", [("main", signal.SIGINT), ("thread", signal.SIGINT),
                                           ("main", signal.SIGTERM)], ids=["sigint", "thread-sigint", "sigterm"])
def test_a_stopped_rebuild_keeps_the_valid_cache_that_was_there(tall, where, signum):
    backup, values, build_time = tall
    before = cache_files(backup)
    proc, stdout, stderr, took = stopped_call("build", where, backup, signum, build_time)
    assert_stopped(proc, stdout, stderr, signum)
    assert took < build_time / 3, (took, build_time)
    assert cache_files(backup) == before  # nothing else: the build's own folder went with what it held
    for k in (0, 399):
        assert_column_right(backup, values, k)


@pytest.mark.slow
def test_ctrl_c_stops_the_build_of_a_wide_backup_before_its_export(tmp_path, wide):
    source, (dates, codes, values), build_time = wide
    backup = tmp_path / "b.bin"
    os.link(source, backup)
    tasks = list(zip(dates.tolist(), codes))
    proc, stdout, stderr, took = stopped_call("export", "main", backup, signal.SIGINT, build_time,
                                              tasks)
    assert stdout.split()[-1] == "KEYBOARD_INTERRUPT", (stdout, stderr[-2000:])
    assert "⚠️ 导出已中断" in stdout and "📋 导出" not in stdout
    assert took < build_time / 3, (took, build_time)
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.out"] and not os.listdir(tmp_path / "b.bin.out")

    # The rerun builds the cache and exports the factor.
    korvanta.run_factor_pipeline("observable_order", [list(t) for t in tasks], 1, str(backup), 20000,
                                 sorted(set(dates.tolist())), mode="thread", update_mode=True, export_names=["f0"],
                                 export_dir=str(tmp_path / "b.bin.out"))
    table = pq.read_table(tmp_path / "b.bin.out" / "f0.parquet").to_pydict()
    for d, code, v in zip(dates.tolist(), codes, values[:, 0].tolist()):
        assert table[code + ".SH"][table["date"].index(d)] == v


@pytest.fixture(scope="module")
def pause_open(tmp_path_factory):
    """The preloaded stand-in that pauses a process before its first open of a named path."""
    return pause_open_library(tmp_path_factory.mktemp("pause_open"))


READ_COLUMN = "import sys, korvanta; korvanta.query_backup_single_column_compact_cached(sys.argv[1], 40)"
# The seconds the paused reader holds its share: a build that waited for it would end no sooner.
PAUSE = 30

# Where the forced rebuild is when it is stopped: the first entry of its own folder there, then
# the first of its block files, then its manifest, after which it waits for the reader to switch.
BUILD_STEPS = {"start": "building.*", "blocks": "building.*/blk_000.bin", "switch": "building.*/manifest.bin"}


@pytest.mark.slow
@pytest.mark.parametrize("step, signum", [
    ("start", signal.SIGINT), ("blocks", signal.SIGTERM), ("blocks", signal.SIGHUP),
    ("switch", signal.SIGINT), ("switch", signal.SIGTERM), ("switch", signal.SIGHUP), ("full disk", None),
])
def test_a_rebuild_stopped_or_failed_beside_a_paused_reader_ends_at_once(tmp_path, tall, pause_open, step, signum):
    source, values, _ = tall
    backup = tmp_path / "b.bin"
    os.link(source, backup)  # the same bytes and times: a copy of its cache is valid for it
    shutil.copytree(cache_of(source), cache_of(backup))
    before = cache_files(backup)
    # The reader holds its share for PAUSE seconds, paused as it opens the block of factor 40.
    mark = tmp_path / "paused"
    reader = subprocess.Popen([sys.executable, "-c", READ_COLUMN, str(backup)], stderr=subprocess.PIPE,
                              env=paused_env(pause_open, "blk_001.bin", mark, seconds=PAUSE))
    with killed_at_the_end(reader):
        wait_for(mark, reader)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        if signum is None:
            env["KV_FILE_SIZE_LIMIT"] = "4096"  # "meta.bin" is larger
        builder = subprocess.Popen([sys.executable, "-c", CALL, "build", "main", str(backup)], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=default_termination_signals)
        with killed_at_the_end(builder):
            assert builder.stdout.readline() == "STARTED\n", builder.communicate()
            if signum is None:
                started = time.monotonic()
                stdout, stderr = builder.communicate(timeout=60)
                took = time.monotonic() - started
            else:
                deadline = time.monotonic() + 60
                while not glob.glob(os.path.join(cache_of(backup), BUILD_STEPS[step])):
                    assert builder.poll() is None, builder.communicate()
                    assert time.monotonic() < deadline, f"the build never reached its {step}"
                    time.sleep(0.002)
                stdout, stderr, took = ended_at_its_line(builder, lambda: builder.send_signal(signum), ENDS)
        # Decided from what the calls did: the build ended at once (from the signal, or from its start
        # where its disk is full), well within the reader's pause, and the reader still held its share.
        assert took < PAUSE / 6, took
        assert reader.poll() is None, "the reader's pause ended before the build did"
        if signum is None:
            assert stdout.startswith("OS_ERROR [Errno 27] File too large"), (stdout, stderr[-2000:])
        else:
            assert_stopped(builder, stdout, stderr, signum)
    assert cache_files(backup) == before  # the old cache whole, nothing of the build's
    for k in (0, 40, 399):
        assert_column_right(backup, values, k)

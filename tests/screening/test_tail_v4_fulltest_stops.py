"""Stopping the full-test queue: Ctrl-C, SIGTERM, SIGHUP and the interpreter's
exit sent to a process running one, and a kill. The run stops within moments,
its children and their script folders go with it, and the next call resumes
from the markers to the clean run's end. The folders a killed run left are
removed by the next run, and no folder of anyone else's."""

import glob
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import korvanta
from process_checks import SCRIPTS_WAIT_INSIDE_A_CALL, Output, default_termination_signals, gone, killed_at_the_end

STANDIN_ROOT = Path(__file__).resolve().parent / "standin"
NAMES = [f"f{i:02d}" for i in range(12)]  # 24 tasks of 0.1 s on two children
SLOW = json.dumps({"*": {"kind": "ok", "sleep": 0.1}})


def standin_environment(mp, record):
    for name, value in {"TAIL_V4_PROJECT_ROOT": str(STANDIN_ROOT), "QUORVANE_STANDIN_RECORD": str(record),
                        "QUORVANE_STANDIN_BEHAVIOURS": SLOW}.items():
        mp.setenv(name, value)
    mp.delenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS", raising=False)


@pytest.fixture
def env(tmp_path, monkeypatch):
    """The stand-in's record folder of this test."""
    record = tmp_path / "record"
    record.mkdir()
    standin_environment(monkeypatch, record)
    return record


def run(cache):
    return korvanta.tail_v4_run_fulltest_queue("v4", NAMES, [], str(cache), str(cache) + ".temp", "/src",
                                               "/style.parquet", fulltest_jobs=2)


def done_folder(cache):
    return Path(cache) / "postprocess_fulltest" / "done"


def markers(cache):
    """Every entry of the marker folder of a run that has ended."""
    return {p.name: p.read_text() for p in done_folder(cache).iterdir()}


def finished_markers(cache):
    """The markers a run has finished so far, read while it may be running: a marker is written
    through a temporary renamed into place, and an entry gone meanwhile is not there yet."""
    found = {}
    for p in done_folder(cache).iterdir() if done_folder(cache).exists() else []:
        if ".tmp." in p.name:
            continue
        try:
            found[p.name] = p.read_text()
        except FileNotFoundError:
            continue
    return found


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """(seconds, markers) of an uninterrupted run."""
    root = tmp_path_factory.mktemp("clean_queue")
    with pytest.MonkeyPatch.context() as mp:
        standin_environment(mp, root)
        started = time.monotonic()
        assert run(root / "cache")["processed_tasks"] == 2 * len(NAMES)
        return time.monotonic() - started, markers(root / "cache")


SCRIPT = r"""
import os, signal, sys, threading, time
sys.path.insert(0, {build!r})
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
how, delay, cache = sys.argv[1], float(sys.argv[2]), sys.argv[3]
sent = []


def call():
    try:
        korvanta.tail_v4_run_fulltest_queue("v4", {names!r}, [], cache, cache + ".temp", "/src", "/style.parquet",
                                            fulltest_jobs=2)
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("KEYBOARD_INTERRUPT took=%.3f" % (time.monotonic() - sent[0]), flush=True)


{wait_inside}

def signal_later(signum):
    wait_inside_a_call()
    time.sleep(delay)
    sent.append(time.monotonic())
    print("SENDING", flush=True)
    os.kill(os.getpid(), signum)


if how == "exit":
    threading.Thread(target=call, daemon=True).start()
    time.sleep(delay)
    print("SENDING", flush=True)
    sys.exit(0)
threading.Thread(target=signal_later, args=(getattr(signal, how),), daemon=True).start()
call()
"""


def start(tmp_path, how, delay, cache):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent), names=NAMES,
                                     wait_inside=SCRIPTS_WAIT_INSIDE_A_CALL))
    return subprocess.Popen([sys.executable, str(script), how, str(delay), str(cache)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_termination_signals)


def script_folders(pid):
    return glob.glob(f"/tmp/tail_v4_fulltest_p{pid}_*")


def children(record):
    return [json.loads(p.read_text())["pid"] for p in record.glob("start_*.json")]


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


ENDS = {"SIGINT": 0, "SIGTERM": -signal.SIGTERM, "SIGHUP": -signal.SIGHUP, "exit": 0, "SIGKILL": -signal.SIGKILL}


@pytest.mark.parametrize("how", sorted(ENDS))
def test_a_stopped_run_leaves_no_child_nor_script_folder_and_the_next_run_ends_as_a_clean_one(tmp_path, env, clean,
                                                                                              how):
    seconds, want = clean
    cache = tmp_path / "cache"
    if how == "SIGKILL":
        proc = start(tmp_path, "exit", 60, cache)  # killed from here, mid-run
        with killed_at_the_end(proc):
            assert wait_until(lambda: finished_markers(cache), 30)
        proc.kill()
    else:
        proc = start(tmp_path, how, 0.3 * seconds, cache)
    with killed_at_the_end(proc):
        output = Output(proc)
        lines = []
        while (line := output.line())[1] and line[1] != "SENDING\n":
            lines.append(line[1])
        sent = line[0]
        out = "".join(lines) + output.rest()
        took = output.line()[0] - sent  # to the end of its output: the process's end
        err = output.err()
        proc.wait(timeout=60)
    assert proc.returncode == ENDS[how], (out[-2000:], err[-2000:])
    assert "FINISHED" not in out
    if how == "SIGINT":
        took = float(out.split("KEYBOARD_INTERRUPT took=")[1].split()[0])
    if how != "SIGKILL":  # the children stopped at once, however the run was ended
        assert took < 0.3 * seconds, (took, seconds)
    started = children(env)
    assert started and wait_until(lambda: all(gone(pid) for pid in started), 10), started
    left = script_folders(proc.pid)
    if how == "SIGKILL":
        assert left  # nothing could remove them: the next run does
    else:
        assert left == []
    assert len(finished_markers(cache)) < len(want)  # a killed run may have left a temporary
    # The rest runs, and what the queue keeps is the clean run's.
    result = run(cache)
    assert result["restored_tasks"] + result["processed_tasks"] == len(want)
    assert markers(cache) == want
    assert script_folders(proc.pid) == []


def test_the_sweep_leaves_a_folder_that_holds_anything_else(tmp_path, env):
    # Named as a killed run's folder, but holding a file the queue never writes.
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    folder = Path(f"/tmp/tail_v4_fulltest_p{proc.pid}_aB3xYz")
    folder.mkdir(mode=0o700)
    try:
        (folder / "tail_v4_fulltest_worker_0_aB3xYz.py").write_text("print('mine')\n")
        run(tmp_path / "cache")
        assert sorted(p.name for p in folder.iterdir()) == ["tail_v4_fulltest_worker_0_aB3xYz.py"]
    finally:
        for p in folder.iterdir():
            p.unlink()
        folder.rmdir()

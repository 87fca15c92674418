"""Stopping a candidate run: Ctrl-C sent to a process running one (on its main
thread or on another), and the interpreter's exit while one runs on a daemon
thread. The run stops within moments, keeps the sources it saved, leaves no
temporary, and the next call ends as an uninterrupted run does."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import korvanta
from candidate_world import noise, predictive, write_source, write_world
from process_checks import SCRIPTS_WAIT_INSIDE_A_CALL, default_termination_signals, killed_at_the_end

GENERATIONS = ["v4", "v5"]
# Some 0.06 s of screening each on two threads: a run lasts a few seconds.
SOURCES = 40


def run_function(generation):
    return getattr(korvanta, f"tail_{generation}_run_candidates")


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = write_world(tmp_path_factory.mktemp("stop_world"), dates=120, stocks=200)
    names = [f"s{i:02d}" for i in range(SOURCES)]
    paths = [write_source(w, name, predictive(w, i) if i % 2 else noise(w, i)) for i, name in enumerate(names)]
    return w, names, paths


def arguments(world, cache):
    w, names, paths = world
    return w.arguments(names, paths, cache_root=cache, n_jobs=2)


def outputs(cache):
    """What a run keeps, in an order of its own: the result files, the
    candidate lists and each derived factor's IC series (the lists follow
    the order in which results arrived)."""
    cache = Path(cache)
    out = {f"task_results/{p.name}": p.read_bytes() for p in sorted((cache / "task_results").iterdir())}
    for p in sorted((cache / "metrics").iterdir()):
        out[f"metrics/{p.name}"] = sorted(json.dumps(row, sort_keys=True) for row in json.loads(p.read_text()))
    for names_file in sorted((cache / "ic_ts").glob("*_names.json")):
        stem = names_file.name[:-len("_names.json")]
        matrix = np.load(cache / "ic_ts" / f"{stem}.npy")
        names = json.loads(names_file.read_text())
        out[f"ic_ts/{stem}"] = {name: matrix[:, j].tobytes() for j, name in enumerate(names)}
        out[f"ic_ts/{stem}_dates"] = np.load(cache / "ic_ts" / f"{stem}_dates.npy").tobytes()
    return out


@pytest.fixture(scope="module")
def clean(world, tmp_path_factory):
    """{generation: (seconds, outputs)} of an uninterrupted run."""
    out = {}
    for generation in GENERATIONS:
        cache = tmp_path_factory.mktemp(f"clean_{generation}")
        started = time.monotonic()
        result = run_function(generation)(**arguments(world, cache))
        assert result["processed_sources"] == SOURCES
        out[generation] = (time.monotonic() - started, outputs(cache))
    return out


SCRIPT = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, {build!r})
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
generation, how, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
with open(sys.argv[4]) as f:
    arguments = json.load(f)
run = getattr(korvanta, "tail_%s_run_candidates" % generation)
sent = []
said = []


def call():
    try:
        run(**arguments)
        said.append("FINISHED")
    except KeyboardInterrupt:
        said.append("KEYBOARD_INTERRUPT took=%.3f" % (time.monotonic() - sent[0]))


{wait_inside}

def signal_later():
    wait_inside_a_call()
    time.sleep(delay)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


if how == "exit":
    # The main thread leaves while the run goes on on a daemon thread.
    threading.Thread(target=call, daemon=True).start()
    time.sleep(delay)
    sys.exit(0)
threading.Thread(target=signal_later, daemon=True).start()
if how == "main":
    call()
else:
    thread = threading.Thread(target=call)
    thread.start()
    # Polled rather than joined: the main thread's handler raises here once the call has stopped.
    while True:
        try:
            while not said:
                time.sleep(0.005)
            time.sleep(0)
            break
        except KeyboardInterrupt:
            said.append("MAIN_KEYBOARD_INTERRUPT")
    thread.join()
print("\nOUTCOME", " ".join(said), flush=True)
"""


def start(tmp_path, world, generation, how, delay, cache):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent),
                                     wait_inside=SCRIPTS_WAIT_INSIDE_A_CALL))
    args_file = tmp_path / f"arguments_{delay}.json"
    args_file.write_text(json.dumps(arguments(world, cache)))
    return subprocess.Popen([sys.executable, str(script), generation, how, str(delay), str(args_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)


def temporaries(cache):
    return [p for p in Path(cache).rglob("*") if ".tmp" in p.name]


@pytest.mark.parametrize("caller", ["main", "thread"])
@pytest.mark.parametrize("generation", GENERATIONS)
def test_ctrl_c_stops_a_run_within_moments_and_the_next_call_ends_as_a_clean_run(tmp_path, world, clean,
                                                                                  generation, caller):
    seconds, want = clean[generation]
    cache = tmp_path / "cache"
    proc = start(tmp_path, world, generation, caller, 0.3 * seconds, cache)
    with killed_at_the_end(proc):
        out, err = proc.communicate(timeout=60 + 10 * seconds)
    said = out.rsplit("\nOUTCOME ", 1)[-1].split()
    assert said[:1] == ["KEYBOARD_INTERRUPT"], (said, err[-2000:])
    assert said[2:] == (["MAIN_KEYBOARD_INTERRUPT"] if caller == "thread" else [])
    took = float(said[1].split("=")[1])
    assert took < 0.3 * seconds, (took, seconds)
    assert temporaries(cache) == []
    # Only what the stop left is screened again, and the end is the clean run's.
    saved = len(list((cache / "task_results").iterdir()))
    assert saved < SOURCES
    result = run_function(generation)(**arguments(world, cache))
    assert (result["restored_sources"], result["processed_sources"]) == (saved, SOURCES - saved)
    assert outputs(cache) == want


@pytest.mark.parametrize("generation", GENERATIONS)
def test_the_interpreters_exit_during_a_run_on_a_daemon_thread_stops_it_without_a_crash(tmp_path, world, clean,
                                                                                        generation):
    # At varied moments of the run, a few processes side by side.
    seconds = clean[generation][0]
    delays = [round(seconds * k / 8, 3) for k in range(8)]
    ends = []
    for batch in (delays[:4], delays[4:]):
        procs = [(delay, start(tmp_path, world, generation, "exit", delay, tmp_path / f"cache_{delay}")) for delay in batch]
        for delay, proc in procs:
            with killed_at_the_end(proc):
                out, err = proc.communicate(timeout=60 + 10 * seconds)
            ends.append((delay, proc.returncode, err[-1000:]))
    assert [(delay, code) for delay, code, _ in ends] == [(delay, 0) for delay in delays], ends
    assert all("Fatal" not in err and "terminate called" not in err for _, _, err in ends), ends
    for delay in delays:
        assert temporaries(tmp_path / f"cache_{delay}") == []

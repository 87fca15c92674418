"""Ctrl-C while factor_store_v5_project_only opens a large unprojected store (the writer's opening
walks and decodes every chunk before the projection begins): the call stops within a small
fraction of the opening, on the main thread as on another one, the store stays as it was, and the
call made again projects it as a call never stopped does; the interpreter's exit during such
calls on a daemon thread ends the process cleanly."""

import shutil

import pytest

import korvanta
import store_files as sf
from stopped_calls import STOPPED_CALL, ctrl_c_into_the_second_call, exit_during_calls_on_a_daemon_thread

FACTORS, RECORDS, COPIES = 10, 5000, 6000


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    """An unprojected store of COPIES compressed chunks: an opening of some tenths of a second,
    all of it decoding."""
    folder = tmp_path_factory.mktemp("large_open") / "shard"
    folder.mkdir()
    sf.write_repeated_chunks(folder, FACTORS, RECORDS, COPIES)
    return folder


CALL = r"""
import os, shutil, signal, sys, time
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
where, source, store = sys.argv[1:4]
NAMES = [f"factor_{k}" for k in range(%d)]


def store_bytes():
    return {name: open(os.path.join(store, name), "rb").read() for name in sorted(os.listdir(store))}


def prepare():
    # Before each call the store is the unprojected one again; what the clean call left is kept.
    global clean
    if os.path.exists(store):
        clean = store_bytes()
    shutil.rmtree(store, ignore_errors=True)
    shutil.copytree(source, store)


def call():
    korvanta.factor_store_v5_project_only(store)


prepare()
start = time.monotonic()
korvanta.factor_store_v5_open(store, NAMES)  # the same opening, nothing projected
print("OPENED", time.monotonic() - start, flush=True)
prepare()
unprojected = store_bytes()
""" % FACTORS + STOPPED_CALL + r"""
print("AS_IT_WAS" if store_bytes() == unprojected else "CHANGED", flush=True)
call()
print("SAME" if store_bytes() == clean else "DIFFERENT", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
def test_ctrl_c_stops_the_opening_of_a_large_unprojected_store_for_its_projection_within_moments(
        tmp_path, large_store, where):
    said, lines, err, took, _ = ctrl_c_into_the_second_call(["-c", CALL, where, str(large_store),
                                                             str(tmp_path / "store")])
    opened = float(said[-1].split()[1])
    assert lines == ["KEYBOARD_INTERRUPT", "AS_IT_WAS", "SAME"], (lines, err[-2000:])
    assert took < opened / 3, (took, opened)


EXIT = r"""
import sys, threading, time
import korvanta

store, delay = sys.argv[1], float(sys.argv[2])


def projections():
    while True:
        korvanta.factor_store_v5_project_only(store)


threading.Thread(target=projections, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.fixture(scope="module")
def large_projected_store(large_store, tmp_path_factory):
    """The large store projected: a call on it is its opening alone."""
    store = tmp_path_factory.mktemp("large_projected") / "shard"
    shutil.copytree(large_store, store)
    korvanta.factor_store_v5_project_only(str(store))
    return store


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.1])
def test_the_interpreters_exit_during_the_opening_for_a_projection_on_a_daemon_thread_ends_the_process_cleanly(
        large_projected_store, delay):
    done = exit_during_calls_on_a_daemon_thread(["-c", EXIT, str(large_projected_store), str(delay)])
    assert done.stderr == ""

"""Ctrl-C while factor_store_v5_project_only opens a large unprojected store, or a resume of
run_factor_pipeline the shards of its store (the writer's opening walks and decodes every chunk
before the projection or the key read begins): the call stops within a small fraction of the
opening, on the main thread as on another one, the store stays as it was, and the
call made again leaves what a call never stopped leaves; the interpreter's exit during such
calls on a daemon thread ends the process cleanly."""

import shutil

import pytest

import korvanta
import store_files as sf
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call, exit_during_calls_on_a_daemon_thread

FACTORS, RECORDS, COPIES = 10, 5000, 6000


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    """The unprojected store of COPIES chunks: an opening of some tenths of a second."""
    return sf.large_unprojected_store(tmp_path_factory, "large_open", FACTORS, RECORDS, COPIES)


CALL = r"""
import os, shutil, signal, sys, time
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, source, store = sys.argv[1:5]
NAMES = [f"factor_{k}" for k in range(%d)]

""" % FACTORS + sf.STORE_COPIED_BEFORE_EACH_CALL + r"""


def call():
    if which == "project_only":
        korvanta.factor_store_v5_project_only(store)
    else:  # every task stored in a projected store: the run opens its shards, reads their keys and returns
        korvanta.run_factor_pipeline("observable_order", [[20240102, "600000"]], 1, "unused.bin", %d, [20240102],
                                     mode="thread", update_mode=True, store_dir=store)


prepare()
start = time.monotonic()
if which == "project_only":
    korvanta.factor_store_v5_open(store, NAMES)  # the same opening, nothing projected
else:
    korvanta.factor_store_v5_project_only(os.path.join(store, "shard_0"))  # projected: the opening alone
print("OPENED", time.monotonic() - start, flush=True)
prepare()
unprojected = store_bytes(store)
""" % FACTORS + STOPPED_CALL + r"""
print("AS_IT_WAS" if store_bytes(store) == unprojected else "CHANGED", flush=True)
call()
print("SAME" if store_bytes(store) == clean else "DIFFERENT", flush=True)
"""


@pytest.fixture(scope="module")
def large_projected_store(large_store, tmp_path_factory):
    """The large store projected: a call on it is its opening alone."""
    store = tmp_path_factory.mktemp("large_projected") / "shard"
    shutil.copytree(large_store, store)
    korvanta.factor_store_v5_project_only(str(store))
    return store


@pytest.fixture(scope="module")
def sharded_store(large_projected_store, tmp_path_factory):
    """A run's store whose first shard is the large projected store."""
    root = tmp_path_factory.mktemp("large_sharded") / "store"
    shutil.copytree(large_projected_store, root / "shard_0")
    return root


DONE = "✅ 所有任务都已完成"


def opened_in(said):
    """The seconds of the clean call's opening of the store, as the script said them."""
    return next(float(line.split()[1]) for line in said if line.startswith("OPENED"))


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["project_only", "resume"])
def test_ctrl_c_stops_the_opening_of_a_large_store_within_moments(tmp_path, request, which, where):
    source = request.getfixturevalue("large_store" if which == "project_only" else "sharded_store")
    said, lines, err, took, _ = ctrl_c_into_a_third_call(["-c", CALL, which, where, str(source),
                                                             str(tmp_path / "store")], cwd=tmp_path,
                                                            bound=lambda run: opened_in(run.before) / 3)
    opened = opened_in(said)
    again = [] if which == "project_only" else [DONE]
    assert lines == ["KEYBOARD_INTERRUPT", "AS_IT_WAS", *again, "SAME"], (lines, err[-2000:])
    assert not (tmp_path / "unused.bin").exists()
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


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.1])
def test_the_interpreters_exit_during_the_opening_for_a_projection_on_a_daemon_thread_ends_the_process_cleanly(
        large_projected_store, delay):
    done = exit_during_calls_on_a_daemon_thread(["-c", EXIT, str(large_projected_store), str(delay)])
    assert done.stderr == ""

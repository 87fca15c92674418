"""Ctrl-C while factor_store_v5_open opens a large unprojected store (the opening walks and
decodes every chunk): the call stops within a small fraction of the opening, early or midway, on
the main thread as on another one, raising rather than returning; the store stays as it was, and
the call made again leaves what a call never stopped leaves."""

import pytest

import store_files as sf
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call
from stopped_midway import MIDWAY_CALL, a_third_of_the_whole_call, ctrl_c_midway

FACTORS, RECORDS, COPIES = 10, 5000, 6000


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    """An unprojected store of COPIES compressed chunks: an opening of some tenths of a second."""
    return sf.large_unprojected_store(tmp_path_factory, "large_open_store", FACTORS, RECORDS, COPIES)


CALL = r"""
import os, shutil, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
where, at, source, store = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
NAMES = [f"factor_{k}" for k in range(%d)]

""" % FACTORS + sf.STORE_COPIED_BEFORE_EACH_CALL + r"""

def call():
    korvanta.factor_store_v5_open(store, NAMES)
""" + "{tail}" + r"""
print("AS_IT_WAS" if store_bytes(store) == store_bytes(source) else "CHANGED", flush=True)
call()
print("SAME" if store_bytes(store) == clean else "DIFFERENT", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
def test_ctrl_c_early_in_the_opening_of_a_large_store_stops_it_within_moments(tmp_path, large_store, where):
    _, after, err, took, whole = ctrl_c_into_a_third_call(
        ["-c", CALL.replace("{tail}", STOPPED_CALL), where, "0", str(large_store), str(tmp_path / "store")])
    assert after == ["KEYBOARD_INTERRUPT", "AS_IT_WAS", "SAME"], (after, err[-2000:])
    assert took < whole / 3, (took, whole)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
def test_ctrl_c_midway_through_the_opening_of_a_large_store_stops_it_within_moments(tmp_path, large_store, where):
    run = ctrl_c_midway(
        ["-c", CALL.replace("{tail}", MIDWAY_CALL), where, "0.5", str(large_store), str(tmp_path / "store")],
        bound=a_third_of_the_whole_call)
    assert [w for w in run.outcome if w != "MAIN_KEYBOARD_INTERRUPT"] == ["KEYBOARD_INTERRUPT"], run
    assert run.after == ["AS_IT_WAS", "SAME"], (run.after, run.err[-2000:])
    assert 0 <= run.took < run.whole / 3, run

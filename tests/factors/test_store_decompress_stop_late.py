"""Ctrl-C late in factor_store_v5_decompress_inplace, while the converted data file is synced and
put in place: the call either returns, the store converted as a clean conversion converts it and
said so, or raises with the store as it was; never a stop reported over a converted store, on the
main thread as on another one."""

import pytest

import store_files as sf
from stopped_midway import MIDWAY_CALL, ctrl_c_midway

FACTORS, RECORDS, COPIES = 10, 5000, 600


@pytest.fixture(scope="module")
def compressed_store(tmp_path_factory):
    """COPIES compressed chunks: a conversion of some tenths of a second, a good part of it the
    sync of a hundred megabytes written."""
    return sf.large_unprojected_store(tmp_path_factory, "late_decompress", FACTORS, RECORDS, COPIES)


CALL = r"""
import os, shutil, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
where, at, source, store = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]

""" + sf.STORE_COPIED_BEFORE_EACH_CALL + r"""

def call():
    korvanta.factor_store_v5_decompress_inplace(store)
""" + MIDWAY_CALL + r"""
now = store_bytes(store)
print("CONVERTED" if now == clean else "AS_IT_WAS" if now == store_bytes(source) else "OTHER", flush=True)
"""

DONE = f"✅ 转换完成，{COPIES} chunks 已转为不压缩格式"
STOPPED = "⚠️ 转换已中断: 存储保持原样"


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("at", [0.6, 0.75, 0.9, 0.97])
def test_a_late_ctrl_c_leaves_the_conversion_returned_and_done_or_stopped_and_the_store_as_it_was(
        tmp_path, compressed_store, at, where):
    run = ctrl_c_midway(["-c", CALL, where, str(at), str(compressed_store), str(tmp_path / "store")])
    state = run.after[0]
    assert (state, run.during) in [("CONVERTED", [DONE]), ("AS_IT_WAS", [STOPPED])], (run, run.err[-2000:])
    call_outcome = [w for w in run.outcome if w != "MAIN_KEYBOARD_INTERRUPT"]
    # The call's own end tells which (on the main thread, a Ctrl-C passed on after a finished call
    # is raised by the interpreter's handler once the call has returned).
    assert call_outcome == (["FINISHED"] if state == "CONVERTED" else ["KEYBOARD_INTERRUPT"]), run.outcome

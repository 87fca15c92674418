"""Ctrl-C late in a conversion, while the converted file is synced and put in place and the call
ends: the conversion either returns, the file converted as a clean conversion converts it, or
raises with the source untouched and no temporary; never a stop reported over a converted file,
on the main thread as on another one."""

import pytest

import backup_files as bf
from stopped_midway import MIDWAY_CALL, ctrl_c_midway

V2_ROWS, V2_N = 1_000_000, 4
V3_ROWS, V3_N = 300_000, 20


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("late_sources")
    return bf.write_conversion_sources(folder, (V2_ROWS, V2_N), (V3_ROWS, V3_N), seed=9)


CALL = r"""
import os, shutil, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, at, source, work = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
target = os.path.join(work, "b.bin")
clean = None


def prepare():
    # What the clean conversion wrote is kept; then the conversion starts afresh.
    global clean
    if os.path.exists(target):
        clean = open(target, "rb").read()
    if which == "v2_to_v3":
        shutil.copyfile(source, target)
    elif os.path.exists(target):
        os.unlink(target)


def call():
    if which == "v2_to_v3":
        korvanta.convert_backup_v2_to_v3_inplace(target)
    else:
        korvanta.convert_backup_v3_to_v4(source, target)
""" + MIDWAY_CALL + r"""
if not os.path.exists(target):
    state = "UNTOUCHED"  # no output made
else:
    now = open(target, "rb").read()
    state = "CONVERTED" if now == clean else "UNTOUCHED" if now == open(source, "rb").read() else "OTHER"
print(state, sorted(os.listdir(work)), flush=True)
"""

STOPPED = "⚠️ 转换已中断: 源文件与输出文件保持原样，再次调用即可完成转换"


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which, at", [("v2_to_v3", 0.7), ("v2_to_v3", 0.8), ("v2_to_v3", 0.9),
                                       ("v2_to_v3", 0.97), ("v3_to_v4", 0.85), ("v3_to_v4", 0.97)])
def test_a_late_ctrl_c_leaves_a_conversion_returned_and_done_or_stopped_and_untouched(tmp_path, sources, which, at,
                                                                                      where):
    source = sources / ("v2.bin" if which == "v2_to_v3" else "v3.bin")
    before = source.read_bytes()
    run = ctrl_c_midway(["-c", CALL, which, where, str(at), str(source), str(tmp_path)])
    outcome, err = run.outcome, run.err
    state, listing = run.after[0].split(" ", 1)
    said_done = err.count("转换完成!") - 2  # beyond the whole conversions'
    said_stopped = err.count(STOPPED)
    left = "['b.bin']" if which == "v2_to_v3" or state == "CONVERTED" else "[]"
    assert listing == left, (run.after, err[-2000:])  # no temporary
    assert source.read_bytes() == before
    assert (state, said_done, said_stopped) in [("CONVERTED", 1, 0), ("UNTOUCHED", 0, 1)], (state, outcome,
                                                                                           err[-2000:])
    call_outcome = [w for w in outcome if w != "MAIN_KEYBOARD_INTERRUPT"]
    # The call's own end tells which (on the main thread, a Ctrl-C passed on after a finished call
    # is raised by the interpreter's handler once the call has returned).
    assert call_outcome == (["FINISHED"] if state == "CONVERTED" else ["KEYBOARD_INTERRUPT"]), outcome

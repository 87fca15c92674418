"""Ctrl-C during the conversion of a large backup: both converters stop within a small fraction
of the conversion, on the main thread as on another one, leave the source as it was and no
temporary, and the conversion made again writes what one never stopped writes; the interpreter's
exit during conversions on a daemon thread ends the process cleanly."""

import pytest

import backup_files as bf
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call, exit_during_calls_on_a_daemon_thread

# Sizes for conversions of some tenths of a second: the new file's compression is the slow part
# of the one, the record-by-record rewrite the whole of the other.
V3_ROWS, V3_N = 400_000, 20
V2_ROWS, V2_N = 1_500_000, 4


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """A large version 2 and a large version 3 backup."""
    folder = tmp_path_factory.mktemp("large_sources")
    return bf.write_conversion_sources(folder, (V2_ROWS, V2_N), (V3_ROWS, V3_N), seed=5)


CALL = r"""
import os, shutil, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, source, work = sys.argv[1:5]
target = os.path.join(work, "b.bin")


def prepare():
    # Each call converts the source afresh: in place, a copy of it; else into no file yet. What
    # the whole call before it wrote is kept.
    global clean
    clean = globals().get("last")
    if which == "v2_to_v3":
        shutil.copyfile(source, target)
    elif os.path.exists(target):
        os.unlink(target)


def call():
    global last
    if which == "v2_to_v3":
        korvanta.convert_backup_v2_to_v3_inplace(target)
    else:
        korvanta.convert_backup_v3_to_v4(source, target)
    with open(target, "rb") as f:
        last = f.read()
""" + STOPPED_CALL + r"""
with open(source, "rb") as f:
    # In place: the backup is the version 2 file still. A new file: not there.
    left = open(target, "rb").read() == f.read() if which == "v2_to_v3" else os.path.exists(target)
print("LEFT", left, sorted(os.listdir(work)), flush=True)
prepare()
call()
print("SAME" if last == clean else "DIFFERENT", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["v2_to_v3", "v3_to_v4"])
def test_ctrl_c_stops_a_conversion_within_moments_leaving_the_files_as_they_were(tmp_path, sources, which, where):
    source = sources / ("v2.bin" if which == "v2_to_v3" else "v3.bin")
    before = source.read_bytes()
    _, lines, err, took, whole = ctrl_c_into_a_third_call(["-c", CALL, which, where, str(source), str(tmp_path)])
    left = "LEFT True ['b.bin']" if which == "v2_to_v3" else "LEFT False []"
    assert lines == ["KEYBOARD_INTERRUPT", left, "SAME"], (lines, err[-2000:])
    assert "⚠️ 转换已中断: 源文件与输出文件保持原样，再次调用即可完成转换" in err
    assert err.count("转换完成!") == 3  # the whole conversions' and the rerun's, not the stopped one's
    assert source.read_bytes() == before
    assert took < whole / 3, (took, whole)


EXIT = r"""
import sys, threading, time
import korvanta

source, target, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])


def conversions():
    while True:
        korvanta.convert_backup_v3_to_v4(source, target)


threading.Thread(target=conversions, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.3])
def test_the_interpreters_exit_during_conversions_on_a_daemon_thread_ends_the_process_cleanly(tmp_path, sources,
                                                                                              delay):
    exit_during_calls_on_a_daemon_thread(["-c", EXIT, str(sources / "v3.bin"), str(tmp_path / "b.bin"), str(delay)])
    assert [p.name for p in tmp_path.iterdir()] in ([], ["b.bin"])  # no temporary

"""Ctrl-C during a read of a large unprojected store (its opening walks and decodes every chunk,
and so does the read of a factor): factor_store_v5_read_factor, factor_store_v5_info,
factor_store_v5_template and the store's export stop within a small fraction of the call, on the
main thread as on another one, leave nothing behind, and the call made again returns what a call
never stopped returns; the interpreter's exit during such reads on a daemon thread ends the
process cleanly."""

import pytest

import store_files as sf
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call, exit_during_calls_on_a_daemon_thread

FACTORS, RECORDS, COPIES = 100, 5000, 3000


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    """The unprojected store of COPIES chunks: a read of some tenths of a second."""
    return sf.large_unprojected_store(tmp_path_factory, "large_store", FACTORS, RECORDS, COPIES)


CALL = r"""
import os, pickle, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, store, out = sys.argv[1:5]


def read():
    if which == "read_factor":
        got = korvanta.factor_store_v5_read_factor(store, 7)
        return pickle.dumps({k: v.tolist() for k, v in got.items()})
    if which == "info":
        return pickle.dumps(korvanta.factor_store_v5_info(store))
    if which == "template":
        got = korvanta.factor_store_v5_template(store)
        return pickle.dumps((got["dates"].tolist(), got["stocks"]))
    korvanta.factor_store_v5_export_factors_parquet(store, out, ["factor_7"], n_jobs=1)
    with open(os.path.join(out, "factor_7.parquet"), "rb") as f:
        data = f.read()
    os.unlink(os.path.join(out, "factor_7.parquet"))
    return data


def call():
    global last
    last = read()
""" + STOPPED_CALL + r"""
clean = last  # the whole call's: the stopped one set nothing
print("LEFT", sorted(os.listdir(out)), flush=True)
call()
print("SAME" if last == clean else "DIFFERENT", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", ["read_factor", "info", "template", "export"])
def test_ctrl_c_stops_a_read_of_a_large_unprojected_store_within_moments(tmp_path, large_store, which, where):
    out = tmp_path / "out"
    out.mkdir()
    _, lines, err, took, whole = ctrl_c_into_a_third_call(["-c", CALL, which, where, str(large_store), str(out)])
    said = ["⚠️ 导出已中断: 已写出的 Parquet 文件完整保留，重新调用可导出全部因子"] if which == "export" else []
    assert lines == said + ["KEYBOARD_INTERRUPT", "LEFT []", "SAME"], (lines, err[-2000:])
    assert took < whole / 3, (took, whole)


EXIT = r"""
import sys, threading, time
import korvanta

store, delay = sys.argv[1], float(sys.argv[2])


def reads():
    while True:
        korvanta.factor_store_v5_read_factor(store, 7)


threading.Thread(target=reads, daemon=True).start()
time.sleep(delay)
sys.exit(0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0, 0.3])
def test_the_interpreters_exit_during_reads_of_a_store_on_a_daemon_thread_ends_the_process_cleanly(large_store,
                                                                                                   delay):
    assert exit_during_calls_on_a_daemon_thread(["-c", EXIT, str(large_store), str(delay)]).stderr == ""

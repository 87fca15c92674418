"""The helpers of the runners' child programs, loaded from their Python files."""

import io
import math
import os
import signal
import struct
import sys
import types
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import msgpack
import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
COMMON = SRC / "runner" / "parallel_computing" / "child_common.py"
COMMON_MARK = "# {CHILD_COMMON}\n"
NAN = float("nan")


BOUND_VALUES = SRC / "runner" / "parallel_computing" / "bound_values.py"
BOUND_VALUES_MARK = "# {BOUND_VALUES}\n"


def completed_text(path, timeout=7):
    """The script as a child receives it: the shared parts and the time-out filled in."""
    text = path.read_text(encoding="utf-8")
    text = text.replace(COMMON_MARK, COMMON.read_text(encoding="utf-8")).replace("{TIMEOUT}", str(timeout))
    return text.replace(BOUND_VALUES_MARK, BOUND_VALUES.read_text(encoding="utf-8"))


@pytest.fixture
def load_child():
    """Loads a child script as a module. The shared part points descriptor 1
    and sys.stdout at standard error and the scripts set signal handlers:
    both are undone after the test."""
    saved_fd = os.dup(1)
    saved_stdout, saved_stdin = sys.stdout, sys.stdin
    stdin = open(os.devnull, "rb")  # the scripts take its descriptor for their requests
    saved_handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    loaded = []
    request_fds = []  # what the scripts moved their requests to

    def load(relative):
        path = SRC / relative
        module = types.ModuleType("child_" + path.stem)
        module.__file__ = str(path)
        sys.stdin = stdin
        try:
            exec(compile(completed_text(path), str(path), "exec"), module.__dict__)
        finally:
            sys.stdin = saved_stdin
        loaded.append(module)
        if "_frame_in_fd" in module.__dict__:
            request_fds.append(module._frame_in_fd)
        return module

    yield load
    os.dup2(saved_fd, 1)
    os.close(saved_fd)
    sys.stdout = saved_stdout
    stdin.close()
    for s, handler in saved_handlers.items():
        signal.signal(s, handler)
    for module in loaded:
        if hasattr(module, "_frame_out"):
            module._frame_out.close()
    for fd in request_fds:
        os.close(fd)


@pytest.fixture
def pipe():
    r, w = os.pipe()
    yield r, w
    for fd in (r, w):
        try:
            os.close(fd)
        except OSError:
            pass


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---- the shared part ---------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (None, NAN), ("2.5", 2.5), ("x", NAN), (float("inf"), NAN), (-float("inf"), NAN), (NAN, NAN),
    (True, 1.0), (7, 7.0), ([1], NAN), (1e308, 1e308),
    # Too large for a float: refused with OverflowError, or taken as infinite.
    (10**400, NAN), (-10**400, NAN), (Fraction(10**400), NAN), (Decimal("1e400"), NAN),
])
def test_values_are_normalised_to_finite_floats_or_nan(load_child, value, expected):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    assert same(child.normalize_value(value), expected)


def test_a_value_whose_own_conversion_fails_otherwise_fails_the_task(load_child):
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("no value")

    child = load_child("runner/parallel_computing/persistent_worker.py")
    with pytest.raises(ZeroDivisionError):
        child.normalize_value(Broken())


def test_health_record_asks_for_a_restart_after_repeated_errors(load_child):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    health = child.WorkerHealthManager()
    health._memory_rule = False
    for _ in range(4):
        health.record_task_error()
    assert not health.should_restart()
    health.record_task_success()  # a success resets the run of errors, not the total
    for _ in range(4):
        health.record_task_error()
    assert not health.should_restart()
    health.record_task_error()
    assert health.should_restart()
    total = child.WorkerHealthManager()
    total._memory_rule = False
    for _ in range(50):
        total.record_task_error()
        total.record_task_error()
        total.record_task_success()
    assert total.error_count == 100 and total.should_restart()


def test_memory_rule_reads_the_resident_size(load_child):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    health = child.WorkerHealthManager()
    if not health._memory_rule:
        pytest.skip("psutil is not installed")
    assert health._rss_bytes() > 1 << 20
    health.max_memory_mb = 1
    assert health.should_restart()


@pytest.mark.parametrize("error", ["NoSuchProcess", "AccessDenied"])
def test_a_proc_that_shows_nothing_only_turns_the_memory_rule_off(load_child, monkeypatch, error):
    # /proc of a mount namespace of its own may be empty: the interpreter is
    # still fit to run the tasks.
    psutil = pytest.importorskip("psutil")
    child = load_child("runner/parallel_computing/persistent_worker.py")
    real_open = os.open

    def without_proc(path, *args, **kwargs):
        if str(path).startswith("/proc/"):
            raise FileNotFoundError(2, "No such file or directory", path)
        return real_open(path, *args, **kwargs)

    def process(*args, **kwargs):
        raise getattr(psutil, error)(os.getpid())

    monkeypatch.setattr(os, "open", without_proc)
    monkeypatch.setattr(psutil, "Process", process)
    health = child.WorkerHealthManager()
    assert not health._memory_rule
    assert not health.should_restart()


# ---- the queue runner's child ----------------------------------------------------------------


@pytest.mark.parametrize("script", ["runner/parallel_computing/persistent_worker.py", "runner/date_only_worker.py"])
def test_a_tasks_fork_copies_take_the_interpreters_own_stops(load_child, script):
    # The child's stop handler is Python: in a fork pool's worker waiting in
    # native code, a SIGTERM could land where it is never acted on, and the
    # pool's end would wait for that worker for ever. A copy has the
    # interpreter's own handling of both stops; the child keeps its handler.
    child = load_child(script)
    assert signal.getsignal(signal.SIGTERM) is child.signal_handler
    assert signal.getsignal(signal.SIGINT) is child.signal_handler
    pid = os.fork()
    if pid == 0:
        fresh = (signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
                 and signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        os._exit(0 if fresh else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert signal.getsignal(signal.SIGTERM) is child.signal_handler


# While a test forks, the copy sends itself this stop in its first moment,
# before the child program's at-fork hook resets its handling (registered
# now, the hook runs before those of the child programs loaded later).
_stop_in_fork_window = []


def _stop_the_copy_in_its_first_moment():
    if _stop_in_fork_window:
        os.kill(os.getpid(), _stop_in_fork_window[0])


os.register_at_fork(after_in_child=_stop_the_copy_in_its_first_moment)


@pytest.mark.parametrize("script", ["runner/parallel_computing/persistent_worker.py", "runner/date_only_worker.py"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_in_a_fork_copys_first_moment_ends_it_as_the_interpreter_would(load_child, script, signum):
    # Under the child's handler the stop would be dropped by the reset
    # (or taken by the child's own handler, which ends a copy quietly).
    load_child(script)
    parent = os.getpid()
    _stop_in_fork_window.append(signum)
    try:
        pid = os.fork()
    finally:
        if os.getpid() != parent:
            os._exit(0)  # the copy lived on: the stop was lost
        _stop_in_fork_window.clear()
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signum, status
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == set()  # the parent's mask is back


@pytest.mark.parametrize("script", ["runner/parallel_computing/persistent_worker.py", "runner/date_only_worker.py"])
def test_frames_are_read_whole_across_partial_writes_and_refused_when_too_large(load_child, pipe, script):
    child = load_child(script)
    r, w = pipe
    child._frame_in_fd = r
    payload = b"x" * 70000
    data = frame(payload)
    pid = os.fork()
    if pid == 0:  # a writer that sends the frame in small pieces
        for i in range(0, len(data), 777):
            os.write(w, data[i:i + 777])
        os._exit(0)
    os.close(w)
    try:
        assert child.read_message_with_timeout(5) == payload
    finally:
        os.waitpid(pid, 0)
    assert child.read_message_with_timeout(5) is None  # end of stream


@pytest.mark.parametrize("script", ["runner/parallel_computing/persistent_worker.py", "runner/date_only_worker.py"])
@pytest.mark.parametrize("data", [struct.pack("<I", 0), struct.pack("<I", 100 * 1024 * 1024 + 1), b"\x05\x00"])
def test_empty_oversized_and_cut_frames_end_the_stream(load_child, pipe, script, data):
    child = load_child(script)
    r, w = pipe
    child._frame_in_fd = r
    os.write(w, data)
    os.close(w)
    assert child.read_message_with_timeout(5) is None


def test_replies_are_length_prefixed_on_the_frame_stream(load_child):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    child._frame_out.close()
    child._frame_out = io.BytesIO()
    child.write_message(b"abc")
    assert child._frame_out.getvalue() == b"\x03\x00\x00\x00abc"


@pytest.mark.parametrize("source, expected, error, returned", [
    ("def f(date, code):\n    return [date, code, None]\n", [20240101.0, 1.0, NAN], None, None),
    ("_hidden = print\ndef f(date, code):\n    return [1]\n", [1.0], None, None),
    ("def f(date, code):\n    return (1, 2)\n", [NAN, NAN, NAN], None, "tuple"),
    ("def f(date, code):\n    return None\n", [NAN, NAN, NAN], None, "NoneType"),
    ("def f(date, code):\n    raise RuntimeError('boom')\n", [NAN, NAN, NAN], "RuntimeError: boom", None),
    ("x = 1\n", [NAN, NAN, NAN], "no function found in the code", None),
])
def test_task_runs_the_first_public_function_and_answers_nan_on_failure(load_child, source, expected, error,
                                                                       returned):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    values, raised, returned_type = child._run_task(source, 20240101, "1", 3)
    assert len(values) == len(expected) and all(same(a, b) for a, b in zip(values, expected))
    assert (raised, returned_type) == (error, returned)


def test_statistics_count_the_tasks_whose_function_failed_but_not_for_the_health_rules(load_child):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    health = child.WorkerHealthManager()
    health._memory_rule = False
    for _ in range(6):
        health.record_task_done(failed=True)
    health.record_task_done(failed=False)
    assert not health.should_restart()  # the child itself is sound
    stats = health.get_stats()
    assert (stats["task_count"], stats["errors"]) == (7, 6)


def test_function_text_is_compiled_once_per_run(load_child):
    child = load_child("runner/parallel_computing/persistent_worker.py")
    source = "def f(date, code):\n    return [1]\n"
    assert child._compile(source) is child._compile(source)
    for i in range(6):
        child._compile(f"x = {i}\n")
    assert len(child._compiled_code) <= 5


def test_time_out_is_written_into_both_places(load_child):
    text = completed_text(SRC / "runner/parallel_computing/persistent_worker.py", timeout=4711)
    assert text.count("4711") == 2 and "{TIMEOUT}" not in text
    assert "def execute_task_with_timeout(func_code, date, code, expected_length, timeout=4711):" in text


# ---- the date-only runner's child ------------------------------------------------------------


def test_series_are_turned_into_one_record_per_code(load_child):
    pd = pytest.importorskip("pandas")
    child = load_child("runner/date_only_worker.py")
    first = pd.Series([1.0, 2.0, float("inf")], index=["000001", "000002", "000003"])
    by_number = pd.Series([10.0, 20.0], index=[1, 4])        # digit codes also find integer labels
    repeated = pd.Series([5.0, 6.0], index=["000002", "000002"])
    records = child.transpose_series_list([first, by_number, "not a series"], 4)
    assert [r["code"] for r in records] == ["000001", "000002", "000003", "1", "4"]
    facs = {r["code"]: r["facs"] for r in records}
    assert all(same(a, b) for a, b in zip(facs["000001"], [1.0, 10.0, NAN, NAN]))
    assert all(same(a, b) for a, b in zip(facs["4"], [NAN, 20.0, NAN, NAN]))
    assert all(same(a, b) for a, b in zip(facs["000003"], [NAN, NAN, NAN, NAN]))
    get = child.column_getter(repeated)
    assert math.isnan(get("000002"))  # .loc gives a Series: not a number
    assert math.isnan(child.column_getter(None)("000001"))


# Each case: the index and values of one Series → {code: value}. A code's
# value is the one at the label it came from.
LABELS = {
    # A pandas code column turns float once it holds a NaN.
    "whole-number floats": ([1.0, 600000.0], [1.5, 2.5], {"1": 1.5, "600000": 2.5}),
    # A NaN label stands for no stock: it gives no code.
    "floats with a NaN label": ([1.0, float("nan")], [1.5, 2.5], {"1": 1.5}),
    "text with a missing label": (["000001", None, "nan"], [1.5, 2.5, 3.5], {"000001": 1.5, "nan": 3.5}),
    "a float that is no whole number": ([1.25, -3.0], [1.5, 2.5], {"1.25": 1.5, "-3": 2.5}),
    "negative integers": ([-5, 7], [1.5, 2.5], {"-5": 1.5, "7": 2.5}),
    "text and numbers in one index": (["000002", 600000, 1.0], [1.5, 2.5, 3.5],
                                      {"000002": 1.5, "600000": 2.5, "1": 3.5}),
    # The label whose own text is the code wins over one that gives it.
    "a text label and a float giving the same code": (["1", 1.0], [1.5, 2.5], {"1": 1.5}),
    "a label repeated": (["000002", "000002", "000003"], [1.5, 2.5, 3.5], {"000002": NAN, "000003": 3.5}),
    "floats giving one code twice": ([1.0, 1.0], [1.5, 2.5], {"1": NAN}),
}


@pytest.mark.parametrize("case", sorted(LABELS))
def test_a_code_takes_the_value_at_the_label_it_came_from(load_child, case):
    pd = pytest.importorskip("pandas")
    child = load_child("runner/date_only_worker.py")
    labels, values, expected = LABELS[case]
    series = pd.Series(values, index=pd.Index(labels, dtype=object) if case.startswith("a text") else labels)
    records = child.transpose_series_list([series], 1)
    got = {r["code"]: r["facs"][0] for r in records}
    assert got.keys() == expected.keys()
    assert all(same(got[code], value) for code, value in expected.items())
    # The same codes through the integer lookup of another Series: a digit
    # code of a text-indexed Series finds the float label of its value.
    if case == "whole-number floats":
        text = pd.Series([9.0], index=["000001"])
        facs = {r["code"]: r["facs"] for r in child.transpose_series_list([text, series], 2)}
        assert facs["000001"] == [9.0, 1.5] and same(facs["1"][0], NAN) and facs["1"][1] == 1.5


def test_date_function_reports_how_many_values_it_returned(load_child):
    pytest.importorskip("pandas")
    child = load_child("runner/date_only_worker.py")
    source = "def f(date):\n    import pandas as pd\n    return [pd.Series([1.0], index=['000001'])] * 3\n"
    records, values = child.run_date(source, 20240101, 2)
    assert values == 3 and records == [{"code": "000001", "facs": [1.0, 1.0]}]


@pytest.mark.parametrize("source, error", [
    ("x = 1\n", "No user function found"),
    ("def f(date):\n    return {}\n", "Expected list[pd.Series]"),
])
def test_date_function_that_gives_no_list_is_an_error(load_child, source, error):
    child = load_child("runner/date_only_worker.py")
    with pytest.raises(ValueError, match=error.replace("[", r"\[")):
        child.run_date(source, 20240101, 1)


# ---- the minimal runner's child ---------------------------------------------------------------


def load_plain(relative):
    path = SRC / relative
    module = types.ModuleType("child_" + path.stem)
    module.__file__ = str(path)
    exec(compile(completed_text(path), str(path), "exec"), module.__dict__)
    return module


def test_simple_child_prefers_user_function_and_reads_whole_frames():
    child = load_plain("runner/simple_worker.py")
    namespace = {"helper": len, "user_function": max, "_private": min}
    assert child.find_function(namespace) is max
    assert child.find_function({"_private": min, "x": 1}) is None
    stream = io.BytesIO(frame(msgpack.packb({"a": 1})) + b"\x01")
    header = child.read_exact(stream, 4)
    assert msgpack.unpackb(child.read_exact(stream, struct.unpack("<I", header)[0])) == {"a": 1}
    assert child.read_exact(stream, 4) is None
    with pytest.raises(LookupError):
        child.run_task("x = 1\n", "20240101", "000001")

"""The argument layer, result conversion and error boundary, through probe functions."""
import gc
import inspect
import math
import sys

import numpy as np
import pytest

probe = pytest.importorskip("_korvanta_probe", reason="the probe module lives in the build tree")

GOOD = dict(count=3, offset=-4, ratio=0.5, flag=True, name="x")


def call_kinds(*args, **kwargs):
    return probe.probe_kinds(*args, **kwargs)


def test_positional_keyword_and_defaults():
    assert call_kinds(3, -4, 0.5, True, "x") == (3, -4, 0.5, True, "x", None, 5)
    assert call_kinds(**GOOD, values=[1, 2.5], limit=7) == (3, -4, 0.5, True, "x", [1.0, 2.5], 7)
    assert call_kinds(3, -4, 0.5, True, "x", (1,), limit=0)[5] == [1.0]
    assert str(inspect.signature(probe.probe_kinds)) == "(count, offset, ratio, flag, name, values=None, *, limit=5)"


@pytest.mark.parametrize("args, kwargs, error, text", [
    # matching arguments to parameters
    ((3, -4, 0.5, True), {}, TypeError, "probe_kinds() missing 1 required positional argument: 'name'"),
    ((3,), {}, TypeError, "probe_kinds() missing 4 required positional arguments: 'offset', 'ratio', 'flag', and 'name'"),
    ((3, -4, 0.5), {}, TypeError, "probe_kinds() missing 2 required positional arguments: 'flag' and 'name'"),
    ((3, -4, 0.5, True, "x", None, 5), {}, TypeError,
     "probe_kinds() takes from 5 to 6 positional arguments but 7 were given"),
    ((3, -4, 0.5, True, "x"), {"count": 1}, TypeError, "probe_kinds() got multiple values for argument 'count'"),
    ((3, -4, 0.5, True, "x"), {"colour": 1}, TypeError, "probe_kinds() got an unexpected keyword argument 'colour'"),
    # wrong types carry the parameter's name
    (("3", -4, 0.5, True, "x"), {}, TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    ((3, -4, "a", True, "x"), {}, TypeError, "argument 'ratio': must be real number, not str"),
    ((3, -4, 0.5, 1, "x"), {}, TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'"),
    ((3, -4, 0.5, None, "x"), {}, TypeError, "argument 'flag': 'NoneType' object cannot be converted to 'bool'"),
    ((3, -4, 0.5, True, b"x"), {}, TypeError, "argument 'name': 'bytes' object cannot be converted to 'str'"),
    # a text that native code would read only up to a NUL
    ((3, -4, 0.5, True, "a\0b"), {}, ValueError, "embedded null byte"),
    ((3, -4, 0.5, True, "x", "12"), {}, TypeError, "argument 'values': Can't extract `str` to `Vec`"),
    ((3, -4, 0.5, True, "x", [1, "a"]), {}, TypeError, "argument 'values': must be real number, not str"),
    ((3, -4, 0.5, True, "x", 5), {}, TypeError, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
    ((3, -4, 0.5, True, "x"), {"limit": None}, TypeError, "argument 'limit'"),
    # range errors keep the interpreter's own exception, without the name
    ((-1, -4, 0.5, True, "x"), {}, OverflowError, "can't convert negative int to unsigned"),
    ((2**64, -4, 0.5, True, "x"), {}, OverflowError, None),
    ((3, 2**63, 0.5, True, "x"), {}, OverflowError, None),
    ((3, -4, 0.5, True, "x"), {"limit": -1}, OverflowError, "out of range integral type conversion attempted"),
])
def test_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        call_kinds(*args, **kwargs)
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)
    if error is OverflowError:
        assert "argument" not in str(info.value)


def test_argument_conversion_stops_at_the_first_wrong_argument():
    with pytest.raises(TypeError, match="argument 'count'"):
        call_kinds("a", "b", "c", 1, 2)


@pytest.mark.parametrize("i32, u8, ok", [
    (2**31 - 1, 255, True), (-2**31, 0, True), (2**31, 0, False), (0, 256, False), (0, -1, False)])
def test_small_integer_ranges(i32, u8, ok):
    if ok:
        assert probe.probe_small_ints(i32, u8) == (i32, u8)
    else:
        with pytest.raises(OverflowError):
            probe.probe_small_ints(i32, u8)


def test_integers_accept_index_objects():
    assert probe.probe_small_ints(np.int64(-5), np.uint8(7)) == (-5, 7)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (-1, 1.5)), ({"accepts": None}, (-1, 1.5)), ({"accepts": 4, "refuses": 2}, (4, 2.0))])
def test_none_accepted_where_declared(kwargs, expected):
    assert probe.probe_none(**kwargs) == expected


def test_none_refused_where_declared():
    with pytest.raises(TypeError, match=r"^argument 'refuses': must be real number, not NoneType$"):
        probe.probe_none(refuses=None)


@pytest.mark.parametrize("x, m, text", [
    ([1.0, 2.0], None, "argument 'x': 'list' object cannot be converted to 'ndarray'"),
    (None, None, "argument 'x': 'NoneType' object cannot be converted to 'ndarray'"),
    (np.zeros(3, np.float32), None, "argument 'x': type mismatch:\n from=float32, to=float64"),
    (np.zeros((2, 2)), None, "argument 'x': dimensionality mismatch:\n from=2, to=1"),
    (np.zeros((2, 2), np.int32), None, "argument 'x': dimensionality mismatch:\n from=2, to=1"),
    (np.zeros(3), np.zeros((2, 2)), "argument 'm': type mismatch:\n from=float64, to=int64"),
    (np.zeros(3), np.zeros(2, np.int64), "argument 'm': dimensionality mismatch:\n from=1, to=2"),
    (np.zeros(6)[::2], None, "The given array is not contiguous"),
    (np.zeros(3), np.zeros((4, 4), np.int64).T, "The given array is not contiguous"),
])
def test_array_errors(x, m, text):
    with pytest.raises(TypeError) as info:
        probe.probe_arrays(x, m)
    assert str(info.value) == text


def test_arrays_are_read_in_place_and_not_written():
    x = np.arange(5.0)
    x.flags.writeable = False
    assert probe.probe_arrays(x, np.ones((2, 3), np.int64)) == 16.0
    # subclasses and equivalent dtypes are accepted without a cast
    assert probe.probe_arrays(np.arange(3.0).view(np.matrix).A1) == 3.0
    assert probe.probe_arrays(np.arange(3.0).astype(">f8").astype("=f8")) == 3.0


def test_strided_views_read_any_layout():
    m = np.arange(12, dtype=np.float32).reshape(3, 4)
    for view in (m, m.T, m[:, ::2], m[::-1]):
        np.testing.assert_array_equal(probe.probe_strided(view), view.sum(axis=1, dtype=np.float64))


def test_result_arrays_own_their_buffer():
    a = probe.probe_matrix(3, 4)
    assert a.shape == (3, 4) and a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_array_equal(a, np.arange(12.0).reshape(3, 4))
    a += 1  # the buffer is ours to write
    empty = probe.probe_matrix(0, 5)
    assert empty.shape == (0, 5)
    view = a[1]
    del a
    gc.collect()
    np.testing.assert_array_equal(view, [5.0, 6.0, 7.0, 8.0])


def test_lock_released_computation():
    x = np.arange(1000.0)
    assert probe.probe_without_gil(x) == x.sum()


@pytest.mark.parametrize("kind, error, text", [
    ("value", ValueError, "bad value"),
    ("internal", "internal", "broken invariant"),
    ("std", "internal", "unexpected"),
    ("unknown", "internal", "unknown native failure"),
    ("memory", MemoryError, "the system refused the memory the call asked for (Cannot allocate memory)"),
    ("timeout", RuntimeError, "计算超时: x (耗时 2.5秒)"),
    ("enoent", FileNotFoundError, "[Errno 2] /nowhere: No such file or directory"),
    ("gil", ValueError, "from a released lock"),
])
def test_native_failures_become_python_exceptions(kind, error, text):
    with pytest.raises(BaseException) as info:
        probe.probe_raise(kind)
    if error == "internal":
        # The probe module carries its own copy of the binding layer's type.
        assert type(info.value).__name__ == "InternalFailure"
        assert not isinstance(info.value, Exception)
    else:
        assert type(info.value) is error
    assert str(info.value) == text


@pytest.mark.parametrize("seconds, shown", [
    (2.0, "2"), (0.5, "0.5"), (1e-7, "0.0000001"), (1e21, "1" + "0" * 21),
    (math.nan, "NaN"), (math.inf, "inf"), (2.5, "2.5"), (0.1 + 0.2, "0.30000000000000004")])
def test_timeout_seconds_use_the_shortest_plain_decimal(seconds, shown):
    with pytest.raises(RuntimeError) as info:
        probe.probe_timeout("slow", seconds)
    assert str(info.value) == f"计算超时: slow (耗时 {shown}秒)"


def test_no_argument_functions_refuse_arguments():
    assert probe.probe_noargs() == "ok"
    with pytest.raises(TypeError):
        probe.probe_noargs(1)


# The main thread's exit, made slow after the interpreter has begun to
# finalize (a module-level object whose __del__ sleeps, letting the lock go),
# while a daemon thread is inside a call that let the lock go: the thread
# comes back for the lock during the exit.
EXIT_DURING_A_CALL = """
import sys, threading, time
sys.path[:0] = {path!r}
import _korvanta_probe as probe

class SlowToGo:
    def __del__(self):
        time.sleep(0.6)

keeper = SlowToGo()
threading.Thread(target=probe.probe_sleep_without_gil, args=(0.2,), daemon=True).start()
time.sleep(0.05)
"""


def test_a_call_without_the_lock_never_aborts_the_interpreter_that_exits_meanwhile(tmp_path):
    import subprocess
    script = tmp_path / "exit_during_a_call.py"
    script.write_text(EXIT_DURING_A_CALL.format(path=[p for p in sys.path if p]))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert "terminate called" not in done.stderr
    assert done.returncode == 0, done.stderr

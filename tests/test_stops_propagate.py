"""A stop raised inside what a call asks of the caller's objects (their
__repr__, __float__, __len__, attributes, a mapping's lookup, pickling)
propagates: a KeyboardInterrupt or SystemExit is never taken for the ordinary
failure that the call answers itself, which keeps its answer.

Each site gets an object whose method there raises what `fail` raises.
"""
import re

import pytest

import korvanta


def task_function(date, code):
    return [1.0]


def cell(fail):
    class Cell:
        def __float__(self):
            fail()
    return Cell()


def task_with_repr(fail):
    class Task:
        def __repr__(self):
            fail()
    return Task()


def frame_with_values(fail):
    class Frame:
        index = [0]

        @property
        def values(self):
            fail()
    return Frame()


def params(fail):
    class Params:
        def __getitem__(self, key):
            fail()
    return Params()


def sequence(fail, items):
    class Sequence:
        def __len__(self):
            fail()

        def __getitem__(self, i):
            return items[i]
    return Sequence()


def unpicklable(fail):
    class Factor:
        def __call__(self, date, code):
            return [1.0]

        def __reduce_ex__(self, protocol):
            fail()
    return Factor()


def run_queue(function, tasks, tmp_path):
    return korvanta.run_pools_queue(function, tasks, 1, str(tmp_path / "b.bin"), 1)


# site: (the call, given `fail` and a temporary folder; what the ordinary
# failure there raises; the call's answer to it)
SITES = {
    "a task's repr": (lambda fail, tmp: run_queue(task_function, [task_with_repr(fail)], tmp),
                      ValueError, TypeError, "argument 'args': task 0 (<repr() failed>): "),
    "a merge key's float": (lambda fail, tmp: korvanta.fast_merge_mixed([[cell(fail)]], [[1.0]], [0], [0]),
                            TypeError, TypeError, "不支持的键类型: "),
    "a table's values attribute": (
        lambda fail, tmp: korvanta.fast_merge_mixed(frame_with_values(fail), [[1.0]], [0], [0]),
        AttributeError, ValueError, "无法获取数组形状"),
    "a trend element's float": (lambda fail, tmp: korvanta.trend([1.0, cell(fail)]),
                                TypeError, TypeError, "List elements must be numeric (float or int)"),
    "a parameter lookup": (lambda fail, tmp: korvanta.py_compute_observable_order_metrics(
        "000001", 20240105, params(fail)), None, None, None),
    "a sequence's length": (lambda fail, tmp: korvanta.rolling_window_stat(
        sequence(fail, [1.0, 2.0]), [1.0, 2.0], 1.0, "mean", True), None, None, None),
    "pickling the function (simple runner)": (
        lambda fail, tmp: korvanta.run_pools_simple(unpicklable(fail), [["20240105", "000001"]], 1,
                                                    log_path=str(tmp / "s.log")),
        RuntimeError, ValueError, "Cannot pickle the Python function: RuntimeError: not today"),
    "pickling a function without source": (
        lambda fail, tmp: run_queue(unpicklable(fail), [[20240105, "000001"]], tmp),
        RuntimeError, ValueError, "Cannot serialize the Python function."),
}


def raising(exc):
    def fail():
        raise exc("not today")
    return fail


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("site", sorted(SITES))
def test_a_stop_at_a_site_the_call_answers_itself_propagates(tmp_path, monkeypatch, site, stop):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path / "no_such_python"))  # no run may begin
    call = SITES[site][0]
    with pytest.raises(stop, match="^not today$"):
        call(raising(stop), tmp_path)
    assert list(tmp_path.iterdir()) == []


ANSWERED = sorted(site for site, (_, ordinary, _, _) in SITES.items() if ordinary is not None)


@pytest.mark.parametrize("site", ANSWERED)
def test_the_ordinary_failure_there_keeps_its_answer(tmp_path, monkeypatch, site):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path / "no_such_python"))
    call, ordinary, answer, text = SITES[site]
    with pytest.raises(answer, match=re.escape(text)):
        call(raising(ordinary), tmp_path)


def test_a_sequence_without_a_length_is_read_item_by_item():
    with_length = korvanta.rolling_window_stat([1.0, 2.0, 4.0], [1.0, 2.0, 4.0], 1.5, "mean", True)
    without = korvanta.rolling_window_stat(sequence(raising(TypeError), [1.0, 2.0, 4.0]), [1.0, 2.0, 4.0], 1.5,
                                           "mean", True)
    assert list(without) == list(with_length)

"""The module entry: import, registration order, the demonstration function."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import korvanta


def run_fresh(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={"PYTHONPATH": ":".join(sys.path)})


def test_all_lists_registered_functions_in_order():
    assert korvanta.__all__[0] == "sum_as_string"
    assert len(korvanta.__all__) == len(set(korvanta.__all__))
    for name in korvanta.__all__:
        assert hasattr(korvanta, name), name


def test_every_function_has_module_and_text_signature():
    for name in korvanta.__all__:
        obj = getattr(korvanta, name)
        if inspect.isclass(obj):
            continue
        assert obj.__module__ == "korvanta"
        inspect.signature(obj)  # raises when the docstring's first line is no signature
        assert obj.__doc__ is None or "\n--\n" not in obj.__doc__


def test_import_starts_no_thread_and_opens_no_file():
    out = run_fresh("""
        import os, threading
        before = set(os.listdir('/proc/self/fd'))
        import korvanta
        after = set(os.listdir('/proc/self/fd'))
        tasks = os.listdir('/proc/self/task')
        print(len(tasks), threading.active_count(), len(after - before))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1", "0"]


def test_second_initialisation_raises_import_error():
    out = run_fresh("""
        import sys, importlib
        import korvanta
        del sys.modules['korvanta']
        try:
            importlib.import_module('korvanta')
        except ImportError as e:
            print('ImportError', e)
        try:
            importlib.import_module('korvanta')
        except ImportError:
            print('again')
    """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("ImportError") and "once per interpreter process" in lines[0]
    assert lines[1] == "again"


def test_module_has_no_lazily_built_classes():
    assert not hasattr(korvanta, "GpResult")
    assert issubclass(korvanta.InternalFailure, BaseException)
    assert not issubclass(korvanta.InternalFailure, Exception)
    assert "InternalFailure" not in korvanta.__all__


@pytest.mark.parametrize("a, b, expected", [
    (2, 3, "5"),
    (0, 0, "0"),
    (18446744073709551615, 1, "0"),
    (18446744073709551615, 18446744073709551615, "18446744073709551614"),
])
def test_sum_as_string(a, b, expected):
    assert korvanta.sum_as_string(a, b) == expected
    assert korvanta.sum_as_string(b=b, a=a) == expected


@pytest.mark.parametrize("args, error, text", [
    ((-1, 1), OverflowError, "can't convert negative int to unsigned"),
    ((1, 2**64), OverflowError, None),
    (("1", 1), TypeError, "argument 'a': 'str' object cannot be interpreted as an integer"),
    (("1", "2"), TypeError, "argument 'a'"),
    ((1.5, 1), TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
])
def test_sum_as_string_errors(args, error, text):
    with pytest.raises(error) as info:
        korvanta.sum_as_string(*args)
    if text:
        assert str(info.value) == text if error is OverflowError else str(info.value).startswith(text)
    if error is OverflowError:
        assert "argument" not in str(info.value)


def test_sum_as_string_docstring_and_signature():
    assert str(inspect.signature(korvanta.sum_as_string)) == "(a, b)"
    assert korvanta.sum_as_string.__doc__ == "Formats the sum of two numbers as string."


def test_all_follows_the_fixed_registration_order():
    from pathlib import Path
    listed = [line for line in (Path(__file__).parent / "registration_order.txt").read_text().splitlines()
              if line and not line.startswith("#")]
    assert len(listed) == 286
    position = {name: i for i, name in enumerate(listed)}
    unknown = [name for name in korvanta.__all__ if name not in position]
    assert not unknown
    places = [position[name] for name in korvanta.__all__]
    assert places == sorted(places)

"""Both queue runners: the forms of a function the children can run from its
source text, and the ones they cannot, refused before anything starts."""
import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvanta

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)


@pytest.fixture(autouse=True)
def child_interpreter(monkeypatch):
    monkeypatch.setenv("PYTHON_INTERPRETER", PYTHON)


# Each form defines `fac` for the queue runner (date, code) and `fac_by_date`
# for the date-only runner (date); both compute from the date alone.
FORMS = {
    "inside an if block": """
if True:
    def fac(date, code):
        return [float(date % 1000), 7.0]

    def fac_by_date(date):
        import pandas as pd
        return [pd.Series([float(date % 1000)], index=["000001"]), pd.Series([7.0], index=["000001"])]
""",
    "a static method": """
class Factors:
    @staticmethod
    def fac(date, code):
        return [float(date % 1000), 7.0]

    @staticmethod
    def fac_by_date(date):
        import pandas as pd
        return [pd.Series([float(date % 1000)], index=["000001"]), pd.Series([7.0], index=["000001"])]

fac, fac_by_date = Factors.fac, Factors.fac_by_date
""",
    "nested in a function": """
def make():
    def fac(date, code):
        # A string whose lines sit left of the function's own indentation.
        note = '''
x'''
        return [float(date % 1000), float(len(note))]

    def fac_by_date(date):
        import pandas as pd
        note = '''
x'''
        return [pd.Series([float(date % 1000)], index=["000001"]),
                pd.Series([float(len(note))], index=["000001"])]
    return fac, fac_by_date

fac, fac_by_date = make()
""",
    "a lambda alone on its line": """
fac = lambda date, code: [float(date % 1000), 7.0]
fac_by_date = lambda date: [__import__("pandas").Series([float(date % 1000)], index=["000001"]), __import__("pandas").Series([7.0], index=["000001"])]
""",
}
SECOND_VALUE = {"nested in a function": 2.0}  # len("\nx")


def load_module(tmp_path, name, source):
    (tmp_path / f"{name}.py").write_text(source)
    sys.path.insert(0, str(tmp_path))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(tmp_path))


def stored(backup):
    return {int(r[0]): [float(v) for v in r[3:]] for r in korvanta.query_backup(str(backup))}


def run(runner, function, backup, dates, **kwargs):
    if runner == "queue":
        return korvanta.run_pools_queue(function, [[d, "000001"] for d in dates], 1, str(backup), 2, **kwargs)
    return korvanta.run_pools_queue_date_only(function, dates, 1, str(backup), 2, **kwargs)


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("form", sorted(FORMS))
def test_indented_source_and_a_lambda_alone_on_its_line_run_in_the_children(tmp_path, capfd, runner, form):
    module = load_module(tmp_path, "form_" + form.replace(" ", "_"), FORMS[form])
    function = module.fac if runner == "queue" else module.fac_by_date
    backup = tmp_path / "b.bin"
    run(runner, function, backup, [20240101, 20240102])
    second = SECOND_VALUE.get(form, 7.0)
    assert stored(backup) == {20240101: [101.0, second], 20240102: [102.0, second]}
    assert "failed (first:" not in capfd.readouterr().err


def made_files(folder, before):
    return sorted(set(os.listdir(folder)) - set(before))


@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_a_lambda_passed_inside_a_call_is_refused_before_any_file_is_made(tmp_path, monkeypatch, runner):
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path / "no_such_python"))  # no child may start
    before = os.listdir(tmp_path)
    with pytest.raises(TypeError, match=r"^python_function cannot be given to the worker processes: the source line "
                                        r"of this lambda holds more than the lambda; define the function with def "
                                        r"in a module file$"):
        if runner == "queue":
            korvanta.run_pools_queue(lambda date, code: [1.0], [[20240101, "000001"]], 1,
                                     str(tmp_path / "b.bin"), 1, debug_log=True, progress_log=True)
        else:
            korvanta.run_pools_queue_date_only(lambda date: [], [20240101], 1, str(tmp_path / "b.bin"), 1,
                                               debug_log=True, progress_log=True)
    assert made_files(tmp_path, before) == []


WITHOUT_SOURCE = """
import os, sys
import korvanta
{definition}
try:
    korvanta.{call}
except TypeError as e:
    print("REFUSED", e)
print("FILES", sorted(os.listdir(".")))
"""


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("definition", ["def", "lambda"])
def test_a_function_without_source_file_is_refused_before_any_file_is_made(tmp_path, runner, definition):
    # Defined with python -c: no source to send, and the pickle names
    # __main__, which in a child is its worker program.
    arguments = "(date, code)" if runner == "queue" else "(date)"
    if definition == "def":
        text = f"def fac{arguments}:\n    return [1.0]"
    else:
        text = f"fac = lambda {arguments[1:-1]}: [1.0]"
    call = ("run_pools_queue(fac, [[20240101, '000001']], 1, 'b.bin', 1, debug_log=True)" if runner == "queue"
            else "run_pools_queue_date_only(fac, [20240101], 1, 'b.bin', 1, debug_log=True)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([PYTHON, "-c", WITHOUT_SOURCE.format(definition=text, call=call)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert ("REFUSED python_function cannot be given to the worker processes: it has no source file (it was defined "
            "with python -c or at the interactive prompt); define the function with def in a module file") in done.stdout
    assert "FILES []" in done.stdout


@pytest.mark.slow
def test_a_function_without_source_that_a_child_can_import_is_sent_pickled(tmp_path):
    # `max` has no Python source: it travels as a pickle of builtins.max and
    # runs in the child, where it fails on (date, code) for every task.
    backup = tmp_path / "pickled.bin"
    with pytest.raises(RuntimeError, match=r"❌ 1 of 1 tasks failed .*TypeError: '>' not supported between"):
        korvanta.run_pools_queue(max, [[20240101, "000001"]], 1, str(backup), 2, debug_log=True)
    assert "not supported between instances of" in Path(str(backup) + ".log").read_text()

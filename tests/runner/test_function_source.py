"""Both queue runners: the forms of a function the children can run from its
source text, and the ones they cannot, refused before anything starts."""
import glob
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


# Each form defines `fac`, taking {params} and returning {ret}: the queue
# runner's (date, code) or the date-only runner's (date), computed from the
# date alone.
PARAMS = {"queue": "date, code", "date_only": "date"}
RET = {"queue": "[float(date % 1000), 7.0]",
       "date_only": "[__import__('pandas').Series([float(date % 1000)], index=['000001']), "
                    "__import__('pandas').Series([7.0], index=['000001'])]"}

ACCEPTED = {
    "inside an if block": """
if True:
    def fac({params}):
        return {ret}
""",
    "a static method": """
class Factors:
    @staticmethod
    def fac({params}):
        return {ret}

fac = Factors.fac
""",
    "nested in a function": """
def make():
    def fac({params}):
        # A string whose lines sit left of the function's own indentation.
        note = '''
x'''
        assert note == "\\nx", repr(note)
        return {ret}
    return fac

fac = make()
""",
    "a lambda alone on its line": """
fac = lambda {params}: {ret}
""",
    "a lambda on a continuation line": """
fac = \\
    lambda {params}: {ret}
""",
    "a decorator the children can run": """
@__import__("functools").lru_cache(maxsize=None)
def fac({params}):
    return {ret}
""",
    "nested in a function, calling itself by its name": """
def make():
    def fac({params}, halvings=3):
        # Each call doubles what the call below it returns: the values come
        # out right only when every call of the recursion ran.
        if halvings == 0:
            return [v / 8 for v in {ret}]
        return [v * 2 for v in fac({params}, halvings - 1)]
    return fac

fac = make()
""",
    "named execute_task": """
def execute_task({params}):
    return {ret}

fac = execute_task
""",
}

# Form: (source, why it is refused).
REFUSED = {
    "a name beginning with an underscore": ("""
def _fac({params}):
    return {ret}

fac = _fac
""", "its name '_fac' begins with \"_\", and the children call no such name; define the function with def in a "
     "module file, under a name that does not begin with \"_\""),
    "a lambda assigned to a name beginning with an underscore": ("""
_fac = lambda {params}: {ret}
fac = _fac
""", "its name '_fac' begins with \"_\""),
    "a classmethod": ("""
class Factors:
    @classmethod
    def fac(cls, {params}):
        return {ret}

fac = Factors.fac
""", "it is a @classmethod, which the children would call without its class; define the function with def in a "
     "module file"),
    "a method bound to an object": ("""
class Factors:
    def fac(self, {params}):
        return {ret}

fac = Factors().fac
""", "it is a method bound to an object, which the children would call without the object"),
    "a closure over a nonlocal": ("""
def make():
    calls = 0
    def fac({params}):
        nonlocal calls
        calls += 1
        return {ret}
    return fac

fac = make()
""", "it uses variables of the function it is defined in (calls), which the children do not have; define the "
     "function with def in a module file"),
    "a nested function calling itself and using a variable around it": ("""
def make(scale):
    def fac({params}, left=1):
        if left == 0:
            return [v * scale for v in {ret}]
        return fac({params}, left - 1)
    return fac

fac = make(1)
""", "it uses variables of the function it is defined in (scale), which the children do not have"),
    "a nested function whose name then names another function": ("""
def make():
    def fac({params}):
        return fac({params})

    def other({params}):
        return {ret}

    first = fac
    fac = other
    return first

fac = make()
""", "it uses variables of the function it is defined in (fac), which the children do not have"),
    "an async def": ("""
async def fac({params}):
    return {ret}
""", "it is an async def, whose calls give a coroutine instead of the values; define the function with def (not "
     "async def) in a module file"),
    "a lambda passed inside a call": ("""
fac = (lambda f: f)(lambda {params}: {ret})
""", "the source line of this lambda holds more than the lambda; define the function with def in a module file"),
}


def load_form(folder, name, source, runner):
    folder.mkdir(exist_ok=True)
    module = "form_" + runner + "_" + "".join(ch if ch.isalnum() else "_" for ch in name)
    (folder / f"{module}.py").write_text(source.format(params=PARAMS[runner], ret=RET[runner]))
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module(module).fac
    finally:
        sys.path.remove(str(folder))


def stored(backup):
    return {int(r[0]): [float(v) for v in r[3:]] for r in korvanta.query_backup(str(backup))}


def run(runner, function, backup, dates, **kwargs):
    if runner == "queue":
        return korvanta.run_pools_queue(function, [[d, "000001"] for d in dates], 1, str(backup), 2, **kwargs)
    return korvanta.run_pools_queue_date_only(function, dates, 1, str(backup), 2, **kwargs)


def child_scripts():
    return set(glob.glob(f"/tmp/*_p{os.getpid()}_*.py"))


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("form", sorted(ACCEPTED))
def test_forms_the_children_can_run_are_accepted_and_run(tmp_path, capfd, runner, form):
    function = load_form(tmp_path / "mod", form, ACCEPTED[form], runner)
    backup = tmp_path / "b.bin"
    run(runner, function, backup, [20240101, 20240102])
    assert stored(backup) == {20240101: [101.0, 7.0], 20240102: [102.0, 7.0]}
    assert "failed (first:" not in capfd.readouterr().err


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("form", sorted(REFUSED))
def test_forms_the_children_cannot_run_are_refused_before_anything_is_made(tmp_path, monkeypatch, runner, form):
    source, why = REFUSED[form]
    function = load_form(tmp_path / "mod", form, source, runner)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(tmp_path / "no_such_python"))  # no child may start
    scripts = child_scripts()
    with pytest.raises(TypeError) as refused:
        run(runner, function, tmp_path / "b.bin", [20240101], debug_log=True, progress_log=True,
            dynamic_njobs=True)
    assert str(refused.value).startswith("python_function cannot be given to the worker processes: " + why)
    assert sorted(os.listdir(tmp_path)) == ["mod"]
    assert child_scripts() <= scripts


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

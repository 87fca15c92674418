"""Both queue runners: the forms of a function the children can run (from its
source text, or pickled), the ones they cannot, refused before anything
starts, and what a call says when the children's interpreter cannot run
them."""
import functools
import glob
import importlib
import os
import re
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

DOUBLED = """
import functools

def doubled(function):
    @functools.wraps(function)
    def wrapper(*args):
        return [v * 2 for v in function(*args)]
    return wrapper

@doubled
def fac({params}{more}):
    return [v / 2 for v in {ret}]
"""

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
    # The children get `base` as source and the bound value pickled.
    "a functools.partial": """
import functools

def base({params}, scale=1.0):
    return [v * scale / 2 for v in {ret}]

fac = functools.partial(base, scale=2.0)
""",
    # Never evaluated in the children, which lack `List`.
    "annotations naming what only its module imports": """
from typing import List

def fac({params}) -> List[float]:
    def halve(values: List[float]) -> List[float]:
        return [v / 2 for v in values]
    doubled: List[float] = [v * 2 for v in {ret}]
    return halve(doubled)
""",
    # Sent pickled, so the children import this module (it is on their
    # PYTHONPATH) and run the function with its decorator applied: the values
    # come out right only when it doubled them.
    "a decorator of its module": DOUBLED.replace("{more}", ""),
    # The lambda's parameter binds `doubled` inside the lambda only: the
    # decorator still reads the module's, so the function is sent pickled.
    "a decorator whose name a lambda of a default value binds": DOUBLED.replace(
        "{more}", ", key=lambda doubled: doubled"),
    "a default value naming a global of its module": """
HALF = 0.5

def fac({params}, factor=HALF):
    return [v * factor * 2 for v in {ret}]
""",
    # No source: pickled as a reference to this module.
    "made by exec, then bound in its module": '''
namespace = {{}}
exec("""def fac({params}):
    return {ret}
""", namespace)
fac = namespace["fac"]
''',
}

TRACED_NESTED = """
import functools

def traced(function):
    @functools.wraps(function)
    def wrapper(*args):
        return function(*args)
    return wrapper

def make():
    @traced
    def fac({params}{more}):
        return {ret}
    return fac

fac = make()
"""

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
    "a nested function whose default value is a variable around it": ("""
def make(scale):
    def fac({params}, scale=scale):
        return {ret}
    return fac

fac = make(1)
""", "its decorators or default values use 'scale', which the children do not have (they run its source with only "
     "the built-ins), and it cannot be pickled; define it in a module file that the children can import (see "
     "PYTHONPATH), or with decorators and default values that use only the built-ins"),
    "a decorated nested function": (TRACED_NESTED.replace("{more}", ""),
                                    "its decorators or default values use 'traced', which the children do not have"),
    # The lambda binds `traced` inside itself only: the decorator still reads it.
    "a decorated nested function whose decorator's name a lambda binds": (
        TRACED_NESTED.replace("{more}", ", key=lambda traced: [traced for traced in traced]"),
        "its decorators or default values use 'traced', which the children do not have"),
    "a functools.partial of a method": ("""
import functools

class Factors:
    def fac(self, {params}, scale):
        return {ret}

fac = functools.partial(Factors().fac, scale=1.0)
""", "it is a method bound to an object, which the children would call without the object"),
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
def test_forms_the_children_can_run_are_accepted_and_run(tmp_path, monkeypatch, capfd, runner, form):
    # What is sent pickled is imported from there by the children.
    monkeypatch.setenv("PYTHONPATH",
                       os.pathsep.join(filter(None, [str(tmp_path / "mod"), os.environ.get("PYTHONPATH")])))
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


# A nested function cannot go pickled: it runs from its source, or not at all.
# Its default value's lambda binds its own parameters inside its body, so
# reading them needs nothing the children lack; reading a variable around
# the function does.
NESTED_WITH_A_LAMBDA_DEFAULT = """
def make(scale):
    def fac({params}, key={lambda_text}):
        return [key(v) / 2 for v in {ret}]
    return fac

fac = make(2.0)
"""


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("lambda_text, refusal", [
    ("lambda v: v * 2", None),
    ("lambda v, *more, w=1, **named: v * w * 2 + len(more) + len(named)", None),
    ("lambda v: v * scale", "its decorators or default values use 'scale', which the children do not have"),
])
def test_a_lambda_default_reads_its_own_parameters_inside_its_body(tmp_path, runner, lambda_text, refusal):
    source = NESTED_WITH_A_LAMBDA_DEFAULT.replace("{lambda_text}", lambda_text)
    function = load_form(tmp_path / "mod", "lambda default " + lambda_text, source, runner)
    if refusal is None:
        run(runner, function, tmp_path / "b.bin", [])  # no task: the checks alone
        return
    with pytest.raises(TypeError, match=re.escape(refusal)):
        run(runner, function, tmp_path / "b.bin", [])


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
@pytest.mark.parametrize("definition, how", [("def", "-c"), ("lambda", "-c"), ("exec", "script")])
def test_a_function_without_source_file_is_refused_before_any_file_is_made(tmp_path, runner, definition, how):
    # Defined with python -c, or exec'd into a namespace named __main__ by a
    # script: no source to send, and the pickle names __main__, which in a
    # child is its worker program.
    arguments = "(date, code)" if runner == "queue" else "(date)"
    if definition == "def":
        text = f"def fac{arguments}:\n    return [1.0]"
    elif definition == "lambda":
        text = f"fac = lambda {arguments[1:-1]}: [1.0]"
    else:
        text = (f"namespace = {{'__name__': '__main__'}}\nexec('def fac{arguments}:\\n    return [1.0]', namespace)\n"
                "fac = namespace['fac']")
    call = ("run_pools_queue(fac, [[20240101, '000001']], 1, 'b.bin', 1, debug_log=True)" if runner == "queue"
            else "run_pools_queue_date_only(fac, [20240101], 1, 'b.bin', 1, debug_log=True)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    program = WITHOUT_SOURCE.format(definition=text, call=call)
    if how == "script":
        (tmp_path.parent / "job.py").write_text(program)
        command = [PYTHON, str(tmp_path.parent / "job.py")]
    else:
        command = [PYTHON, "-c", program]
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert ("REFUSED python_function cannot be given to the worker processes: it has no source file (it was compiled "
            "from a string, by exec or python -c); define the function with def in a module file") in done.stdout
    assert "FILES []" in done.stdout


IN_A_SCRIPT = """
import os
import korvanta
{definition}
try:
    korvanta.{call}
    print("STORED", sorted((int(r[0]), [float(v) for v in r[3:]]) for r in korvanta.query_backup("b.bin")))
except TypeError as e:
    print("REFUSED", e)
print("FILES", sorted(os.listdir(".")))
"""

UNLOADABLE = "which the children cannot load (their __main__ is their worker program)"
# Forms of ACCEPTED run as a script's own functions, where the children's
# __main__ is not the script: form → None when it runs, else the refusal.
AS_A_SCRIPT = {
    "a functools.partial": None,
    "annotations naming what only its module imports": None,
    "a decorator of its module": (
        "its decorators or default values use 'doubled', which the children do not have (they run its source with "
        f"only the built-ins), and its pickled copy refers to '__main__.fac', {UNLOADABLE}; define it in a module "
        "file that the children can import (see PYTHONPATH), or with decorators and default values that use only "
        "the built-ins"),
    "a default value naming a global of its module": (
        f"its decorators or default values use 'HALF', which the children do not have (they run its source with "
        f"only the built-ins), and its pickled copy refers to '__main__.fac', {UNLOADABLE}"),
    "made by exec, then bound in its module": (
        f"it has no source file, and its pickled copy refers to '__main__.fac', {UNLOADABLE}; define the function "
        "with def in a module file"),
    "a functools.partial binding an object of the script": (
        f"the values that functools.partial binds refer to '__main__.Scale', {UNLOADABLE}; bind values of the "
        "built-in types, or of a module the children can import"),
}
SCRIPT_ONLY = {
    "a functools.partial binding an object of the script": """
import functools

class Scale(float):
    pass

def base({params}, scale):
    return {ret}

fac = functools.partial(base, scale=Scale(1.0))
""",
}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("form", sorted(AS_A_SCRIPT))
def test_a_scripts_own_functions_run_or_are_refused_before_any_file_is_made(tmp_path, runner, form):
    source = SCRIPT_ONLY.get(form) or ACCEPTED[form]
    call = ("run_pools_queue(fac, [[20240101, '000001'], [20240102, '000001']], 1, 'b.bin', 2, debug_log=True)"
            if runner == "queue" else "run_pools_queue_date_only(fac, [20240101, 20240102], 1, 'b.bin', 2, "
                                      "debug_log=True)")
    script = tmp_path / "job.py"
    script.write_text(IN_A_SCRIPT.format(definition=source.format(params=PARAMS[runner], ret=RET[runner]),
                                         call=call))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([PYTHON, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    refusal = AS_A_SCRIPT[form]
    if refusal is None:
        assert "STORED [(20240101, [101.0, 7.0]), (20240102, [102.0, 7.0])]" in done.stdout, done.stdout
    else:
        assert f"REFUSED python_function cannot be given to the worker processes: {refusal}" in done.stdout
        assert "FILES ['job.py']" in done.stdout


@pytest.mark.slow
def test_a_function_without_source_that_a_child_can_import_is_sent_pickled(tmp_path):
    # `max` has no Python source: it travels as a pickle of builtins.max and
    # runs in the child, where it fails on (date, code) for every task.
    backup = tmp_path / "pickled.bin"
    with pytest.raises(RuntimeError, match=r"❌ 1 of 1 tasks failed .*TypeError: '>' not supported between"):
        korvanta.run_pools_queue(max, [[20240101, "000001"]], 1, str(backup), 2, debug_log=True)
    assert "not supported between instances of" in Path(str(backup) + ".log").read_text()


@pytest.mark.parametrize("runner, packages", [("queue", "korvanta, numpy and msgpack"),
                                              ("date_only", "korvanta, numpy, pandas and msgpack")])
def test_an_interpreter_that_cannot_run_the_children_is_refused_with_what_to_set(tmp_path, fake_interpreter, runner,
                                                                                 packages):
    function = load_form(tmp_path / "mod", "plain", "def fac({params}):\n    return {ret}\n", runner)
    # It starts, and ends at once for want of a package (as the one a user
    # meets does), without the pauses between failed starts.
    interpreter = fake_interpreter("echo \"ModuleNotFoundError: No module named 'msgpack'\" >&2\nexit 1\n")
    with pytest.raises(RuntimeError) as failed:
        run(runner, function, tmp_path / "b.bin", [20240101])
    assert str(failed.value).startswith(f"Failed to start the worker processes (interpreter '{interpreter}'): ")
    assert str(failed.value).endswith(f" not run; set PYTHON_INTERPRETER to an interpreter with {packages} (this "
                                      f"process's own interpreter is {sys.executable})")


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_python_interpreter_passed_over_is_named_when_the_one_chosen_fails(tmp_path, monkeypatch, runner):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text("#!/bin/sh\nexit 3\n")
    (venv / "bin" / "python").chmod(0o755)
    missing = tmp_path / "no_such_python"
    monkeypatch.setenv("PYTHON_INTERPRETER", str(missing))
    monkeypatch.delenv("CONDA_PREFIX", raising=False)
    monkeypatch.setenv("VIRTUAL_ENV", str(venv))
    with pytest.raises(RuntimeError) as failed:
        if runner == "simple":
            korvanta.run_pools_simple(max, [[20240101, "000001"]], 1, log_path=str(tmp_path / "run.log"))
        else:
            run(runner, load_form(tmp_path / "mod", "plain", "def fac({params}):\n    return {ret}\n", runner),
                tmp_path / "b.bin", [20240101])
    assert f"(interpreter '{venv}/bin/python')" in str(failed.value)
    assert str(failed.value).endswith(f"; PYTHON_INTERPRETER is set to '{missing}', which was passed over because "
                                      "no file exists at that path")


BOUND_ONCE = '''
import functools
import os


def _unpickled(path):
    with open(path, "a") as marks:
        marks.write(f"{{os.getpid()}}\\n")
    return Marker(path)


class Marker:
    # Notes each unpickling, in the process that does it.
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (_unpickled, (self.path,))


def base({params}, marker, scale):
    assert type(marker).__name__ == "Marker" and scale == 2.0
    {body}


def make(path):
    return functools.partial(base, marker=Marker(path), scale=2.0)
'''
BODIES = {"queue": "return [v * scale / 2 for v in {ret}]", "date_only": "return {ret}",
          "simple": "open(os.environ['BOUND_ONCE_OUT'] + '/' + date + '_' + code, 'w').close()"}


@pytest.mark.slow
@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_partials_bound_values_reach_each_child_once(tmp_path, monkeypatch, runner):
    folder = tmp_path / "mod"
    folder.mkdir()
    params = PARAMS.get(runner, "date, code")
    body = BODIES[runner].format(ret=RET.get(runner, ""))
    (folder / f"bound_once_{runner}.py").write_text(BOUND_ONCE.format(params=params, body=body))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")])))
    monkeypatch.setenv("BOUND_ONCE_OUT", str(tmp_path))
    sys.path.insert(0, str(folder))
    try:
        function = importlib.import_module(f"bound_once_{runner}").make(str(tmp_path / "unpickled"))
    finally:
        sys.path.remove(str(folder))
    dates = [20240101 + i for i in range(8)]
    if runner == "simple":
        korvanta.run_pools_simple(function, [[d, "000001"] for d in dates], 2, log_path=str(tmp_path / "run.log"))
        assert len(list(tmp_path.glob("2024*_000001"))) == 8
    else:
        korvanta.run_pools_queue(function, [[d, "000001"] for d in dates], 2, str(tmp_path / "b.bin"), 2) \
            if runner == "queue" else \
            korvanta.run_pools_queue_date_only(function, dates, 2, str(tmp_path / "b.bin"), 2)
        assert stored(tmp_path / "b.bin") == {d: [float(d % 1000), 7.0] for d in dates}
    # Once per child that ran tasks, never once per task.
    pids = (tmp_path / "unpickled").read_text().split()
    assert 1 <= len(pids) <= 2 and len(set(pids)) == len(pids), pids


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_partial_binding_more_than_a_child_takes_is_refused_before_anything_is_made(tmp_path, runner):
    function = functools.partial(max, blob=b"\0" * (100 << 20))
    with pytest.raises(ValueError, match=r"^the values that functools.partial binds pickle to \d+ bytes, and a child "
                                         r"takes at most 103809024; bind a path or a key the function reads its data by"):
        if runner == "simple":
            korvanta.run_pools_simple(function, [[20240101, "000001"]], 1, log_path=str(tmp_path / "run.log"))
        else:
            run(runner, function, tmp_path / "b.bin", [20240101], debug_log=True)
    assert [p.name for p in tmp_path.iterdir()] == []

"""A reader run in a child interpreter while the file it reads changes under it.

The child prints "start", makes one call and prints its outcome as JSON: "ok"
with the size of the result, or the exception's type and text. The parent
changes the file `delay` seconds after "start" (the files are large enough
that the read is then under way) and checks that the child lived: a SIGBUS
would end it with -7. A change may land before the read has mapped the file
(the read then simply reads a short file) or after it ended, so
`read_while_changing` tries again, with the delay moved, until a read saw
the change, a few times at most.
"""

import json
import os
import subprocess
import sys
import time

import korvanta

# How the file changes under the read:
#   "cut short": truncated to 4 KiB, as by a writer cutting its tail;
#   "copied over": emptied and written again from the start, as `cp` does;
#   "written in place": the same bytes written over the file, as a sync tool
#   rewriting it does; it never gets shorter.
CHANGES = ("cut short", "copied over", "written in place")

CHANGED_TEXT = "changed during the read"

_CHILD = r"""
import faulthandler, json, sys
if sys.argv[2] == "late":
    faulthandler.disable()
import korvanta
exec(sys.argv[3])  # defines read() and, maybe, warm_up()
if sys.argv[2] == "late":
    if "warm_up" in globals():
        warm_up()  # the mapping guard is installed before the interpreter's handler
    faulthandler.enable()
print("start", flush=True)
try:
    result = read()
    size = len(result) if hasattr(result, "__len__") else 1
    print(json.dumps({"outcome": "ok", "size": size}))
except Exception as e:
    print(json.dumps({"outcome": type(e).__name__, "text": str(e), "os": isinstance(e, OSError)}))
"""


def change_file(path, change, original):
    if change == "cut short":
        os.truncate(path, 4096)
        return
    with open(path, "r+b") as f:
        if change == "copied over":
            f.truncate(0)
        for at in range(0, len(original), 1 << 20):
            f.write(original[at:at + (1 << 20)])


def restore(path, original):
    with open(path, "wb") as f:
        f.write(original)


def _first_line(stream):
    """The first line, read a byte at a time: nothing after it is taken from
    the pipe, so that communicate() still gets the rest."""
    line = b""
    while not line.endswith(b"\n"):
        byte = stream.read(1)
        if not byte:
            break
        line += byte
    return line.decode(errors="replace").strip()


def run_reader(code, env=None, faulthandler="early", change=None, timeout=120):
    """The outcome of one child running `code` (which defines read()); `change()`,
    when given, runs after the child said "start"."""
    # The child imports the module under test, wherever the tests found it.
    module_folder = os.path.dirname(os.path.abspath(korvanta.__file__))
    path = os.pathsep.join(filter(None, [module_folder, os.environ.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", _CHILD, "child", faulthandler, code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                             env={**os.environ, "PYTHONPATH": path, **(env or {})})
    try:
        first = _first_line(child.stdout)
        if first == "start" and change:
            change()
        out, err = (b.decode(errors="replace") for b in child.communicate(timeout=timeout))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"the reader ended with {child.returncode}: {err[-2000:]}"
    assert first == "start", err[-2000:]
    assert out.strip(), f"no outcome; standard error: {err[-2000:]}"
    return json.loads(out.strip().splitlines()[-1])


def read_while_changing(code, path, change, env=None, delay=0.05, attempts=8, faulthandler="early"):
    """The outcomes of up to `attempts` children whose file `path` changes
    `delay` seconds into the read; the file is as it was before each. A read
    that ended before the change comes (it returned) is followed by one with
    half the delay, one that began after it (the file was already short) by
    one with a longer delay."""
    original = open(path, "rb").read()
    outcomes = []
    try:
        for _ in range(attempts):
            restore(path, original)

            def changed(wait=delay):
                time.sleep(wait)
                change_file(path, change, original)

            outcomes.append(run_reader(code, env, faulthandler, changed))
            if change == "written in place" or saw_change(outcomes[-1]):
                break
            delay = delay / 2 if outcomes[-1]["outcome"] == "ok" else delay * 1.5
    finally:
        restore(path, original)
    return outcomes


def saw_change(outcome):
    return outcome["outcome"] != "ok" and CHANGED_TEXT in outcome["text"]


def check_outcomes(outcomes, change, path, whole_size, documented=()):
    """Each read gave its whole result, or OSError naming the file as changed;
    where the file got shorter, some read saw it. `documented`: the names of
    the exceptions a reader raises for a file too short to be one (a cut that
    landed before the read opened it)."""
    for outcome in outcomes:
        if outcome["outcome"] == "ok":
            if change == "written in place":
                assert outcome["size"] == whole_size, outcome
            continue
        if saw_change(outcome):
            assert outcome["os"] and str(path) in outcome["text"], outcome
            continue
        assert change != "written in place" and outcome["outcome"] in documented, outcome
    if change == "cut short":
        assert any(saw_change(o) for o in outcomes), outcomes

"""A read of a backup stopped in an interpreter of its own (the tail of
tests/stopped_calls.py or tests/stopped_midway.py): the script's `reads` are
calls by name on the backup `path`; the read made again after the stopped one
says "SAME" when it returns what the clean call returned."""

SCRIPT = r"""
import pickle, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
which, where, at, path = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]


def task(date, code):
    return [0.0] * {n}


reads = {
{reads}
}


def prepare():
    global clean  # what the clean call read, once it has
    clean = globals().get("last")


def call():
    global last
    last = pickle.dumps(reads[which]())
""" + "{tail}" + r"""
call()
print("SAME" if last == clean else "DIFFERENT", flush=True)
"""


def read_script(tmp_path, reads, n, tail):
    """The script file in `tmp_path` (a file: the runner reads the task function's source) whose
    `reads` are the dict entries `reads` (text; {n} stands for the backup's factor count `n`), with
    `tail` after it; its path."""
    path = tmp_path / "read.py"
    path.write_text(SCRIPT.replace("{reads}", reads).replace("{n}", str(n)).replace("{tail}", tail))
    return str(path)

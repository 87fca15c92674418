"""The runners' running counters: rewritten in place on a terminal, a line of
their own wherever standard output is redirected."""
import os
import pty
import re
import select
import subprocess
import sys

import pytest

import korvanta

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)

# Each runner over four tasks in one worker, a backup after each task.
RUN = r"""
import sys
import korvanta

def queue_task(date, code):
    return [1.0, 2.0]

def date_task(date):
    import pandas as pd
    return [pd.Series([1.0], index=["000001"]), pd.Series([2.0], index=["000001"])]

runner, work = sys.argv[1], sys.argv[2]
dates = [20240101 + i for i in range(4)]
if runner == "queue":
    korvanta.run_pools_queue(queue_task, [[d, "000001"] for d in dates], 1, work + "/b.bin", 2, backup_batch_size=1)
elif runner == "date_only":
    korvanta.run_pools_queue_date_only(date_task, dates, 1, work + "/b.bin", 2, backup_batch_size=1)
else:
    korvanta.run_pools_simple(max, [[d, "000001"] for d in dates], 1, log_path=work + "/run.log")
print("END")
"""

# The counter each runner rewrites.
COUNTER = {"queue": r"\[[^\]]+\] 💾 第 \d/4 次备份。[^\[\r\n]+",
           "date_only": r"\[[^\]]+\] 💾 第 \d 次备份，已完成 \d/4 日期[^\[\r\n]+",
           "simple": r"\[[^\]]+\] 📊 已完成 \d/4 个任务"}


def output_on_a_terminal(args, env):
    """What the child writes to its standard output, a pseudo-terminal."""
    main, side = pty.openpty()
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=side, stderr=subprocess.PIPE, env=env)
    os.close(side)
    out = b""
    try:
        while True:
            ready, _, _ = select.select([main], [], [], 120)
            if not ready:
                child.kill()
                break
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the terminal's other side has closed
                break
            if not chunk:
                break
            out += chunk
    finally:
        os.close(main)
    err = child.stderr.read().decode()
    assert child.wait(timeout=60) == 0, err
    # The terminal turns each line end into "\r\n"; only the counters' own returns stay.
    return out.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("runner", ["queue", "date_only", "simple"])
def test_a_counter_rewrites_its_line_on_a_terminal_and_is_a_line_of_its_own_in_a_file(tmp_path, runner):
    # A script file: the queue runners send their function's source.
    script = tmp_path / "run.py"
    script.write_text(RUN)
    work = tmp_path / "work"
    work.mkdir()
    args = [sys.executable, str(script), runner, str(work)]
    env = os.environ | {"PYTHON_INTERPRETER": PYTHON, "PYTHONPATH": os.path.dirname(korvanta.__file__)}
    redirected = subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)
    assert redirected.returncode == 0, redirected.stderr
    assert "\r" not in redirected.stdout
    counters = [line for line in redirected.stdout.split("\n") if re.search(COUNTER[runner], line)]
    assert counters and all(re.fullmatch(COUNTER[runner], line) for line in counters), redirected.stdout

    for name in os.listdir(work):
        os.remove(work / name)
    shown = output_on_a_terminal(args, env)
    # One line holds every count, each after a carriage return, and the next line ends it.
    (rewritten,) = [line for line in shown.split("\n") if re.search(COUNTER[runner], line)]
    segments = rewritten.split("\r")
    assert segments[0] == "" and len(segments) - 1 == len(counters), shown
    assert all(re.fullmatch(COUNTER[runner], segment) for segment in segments[1:]), shown
    assert shown.endswith("END\n")

"""The interpreter's exit while a daemon thread is inside a call that lets
go of the interpreter lock: the process ends with the main thread's status,
never an abort, whatever moment the exit comes at. The thread coming back
for the lock once finalisation has begun is ended by the interpreter; the
call's frames must take that without std::terminate.

Each exit is a fork child of one interpreter bound to a few CPUs: it starts
the daemon threads (one loops the call, one runs plain Python), lets them
run for a random moment and exits. bench/core/bench_exit_beside_calls.py
makes many more exits of the same script."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvanta

MODULE_DIR = str(Path(korvanta.__file__).resolve().parent)
TOOLS = str(Path(__file__).resolve().parents[1] / "tools")

# Each row defines call(), made ready in folder `work`; `np` and `rng` are there.
# One call takes a few milliseconds, so an exit falls inside one most of the time.
LOCK_RELEASING_CALLS = {
    "tail_v3_rank_roll_block_f32": """
block = rng.standard_normal((60, 400)).astype(np.float32)
def call(): korvanta.tail_v3_rank_roll_block_f32(block, [5])
""",
    "tail_v2_rank_roll_factor_f32": """
block = rng.standard_normal((60, 400)).astype(np.float32)
def call(): korvanta.tail_v2_rank_roll_factor_f32(block, [5, 10])
""",
    "tail_v2_neutralize_block_f32": """
style = rng.standard_normal((20, 300, 6)).astype(np.float32)
factor = rng.standard_normal((20, 300, 4)).astype(np.float32)
def call(): korvanta.tail_v2_neutralize_block_f32(style, factor)
""",
    "tail_v2_backtest_block_f32": """
factor = rng.standard_normal((60, 300, 3)).astype(np.float32)
ret, ret_sum, restrict = (rng.standard_normal((60, 300)).astype(np.float32) for _ in range(3))
index_ret = rng.standard_normal(60).astype(np.float32)
def call(): korvanta.tail_v2_backtest_block_f32(factor, ret, ret_sum, restrict, index_ret, 2)
""",
    "reconstruct_limit_order_lifecycle": """
n = 20000
ticks = np.column_stack([np.sort(rng.integers(0, 4000, n)).astype(float), 10 + 0.01 * rng.integers(0, 8, n),
                         rng.integers(1, 10, n) * 100.0, rng.random(n), rng.choice([66.0, 83.0], n),
                         rng.integers(1, 3000, n), rng.integers(1, 3000, n)])
snaps = np.column_stack([np.sort(rng.integers(0, 4000, 200)).astype(float), 10 + 0.01 * rng.integers(0, 8, (200, 10)),
                         rng.random((200, 10)), 10 + 0.01 * rng.integers(0, 8, (200, 10)), rng.random((200, 10))])
def call(): korvanta.reconstruct_limit_order_lifecycle(ticks, snaps)
""",
    # The style file's load (stopped by the exit) and the block, each without the lock.
    "tail_v4_neutralize_block_exact": """
from style_factor_sample import stock_codes, trading_dates, write_style_file
codes, dates = stock_codes(100), trading_dates(5)
style = os.path.join(work, "style.parquet")
write_style_file(style, dates, codes, seed=1)
block = rng.standard_normal((5, 100, 8)).astype(np.float32)
def call(): korvanta.tail_v4_neutralize_block_exact(style, dates, codes, block)
""",
}

EXITS = r"""
import json, os, random, sys, threading, time
sys.path[:0] = json.loads(sys.argv[1])
os.sched_setaffinity(0, set(json.loads(sys.argv[2])))
import numpy as np
import korvanta
rng = np.random.default_rng(0)
work = sys.argv[5]
exec(sys.argv[3])
call()  # the inputs are sound

def looped():
    while True:
        call()

def plain():
    while True:
        sum(range(1000))

statuses = []
for i in range(int(sys.argv[4])):
    moment = random.Random(i).uniform(0.0, 0.3)
    pid = os.fork()
    if pid == 0:
        threading.Thread(target=looped, daemon=True).start()
        threading.Thread(target=plain, daemon=True).start()
        time.sleep(moment)
        sys.exit(0)  # the interpreter finalizes as at the end of a script
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:  # an exit that hangs
        os.kill(pid, 9)
        done = os.waitpid(pid, 0)
    statuses.append(os.waitstatus_to_exitcode(done[1]))
print(json.dumps(statuses))
"""


def exit_statuses(call, cpus, exits, work):
    """The status of each exit beside `call` (a key of LOCK_RELEASING_CALLS)."""
    proc = subprocess.run([sys.executable, "-c", EXITS, json.dumps([MODULE_DIR, TOOLS]), json.dumps(cpus),
                           LOCK_RELEASING_CALLS[call], str(exits), str(work)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def available_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[:count]


@pytest.mark.parametrize("call", LOCK_RELEASING_CALLS)
def test_the_interpreter_exits_cleanly_beside_a_daemon_thread_in_a_call_without_the_lock(tmp_path, call):
    statuses, stderr = exit_statuses(call, available_cpus(2), 6, tmp_path)
    assert statuses == [0] * 6, stderr
    assert "terminate called" not in stderr

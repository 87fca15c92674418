"""Threads under the limits a machine sets: a CPU binding narrower than a
pool, and an address space too small for the threads a call starts. Each case
runs in a child of its own, which sets its limits before it imports korvanta."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvanta

MODULE_DIR = str(Path(korvanta.__file__).resolve().parent)

# Under a binding to two CPUs: the pooled functions, each asking for more
# threads than that; the threads of the process at the end (the pools' workers
# stay, asleep, while the process-wide pool lives).
POOLED_CALLS = r"""
import os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
sys.path.insert(0, sys.argv[1])
import json
import numpy as np
import korvanta

rng = np.random.default_rng(0)
n = 1500
times = np.cumsum(rng.uniform(1e7, 1e8, n))  # windows of about a thousand rows
korvanta.rolling_dtw_distance(rng.normal(size=n), rng.normal(size=20), times, 1.0)
after_dtw = len(os.listdir("/proc/self/task"))
orders = np.arange(1, n + 1, dtype=np.int64)
korvanta.order_neighborhood_analysis(np.where(orders % 2 == 0, orders, 0), np.where(orders % 2 == 1, orders, 0),
                                     np.full(n, 100.0), np.sort(rng.integers(0, 10**12, n)).astype(np.int64),
                                     num_threads=12)
korvanta.topk_corr_matrix(rng.normal(size=(30, 6)), rng.normal(size=(30, 6)), 0, 3, 5, 2, True)
print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "after_dtw": after_dtw,
                  "after_all": len(os.listdir("/proc/self/task"))}))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to bind to")
def test_pools_wider_than_the_cpu_binding_are_quiet_and_get_their_threads():
    proc = subprocess.run([sys.executable, "-c", POOLED_CALLS, MODULE_DIR], capture_output=True, text=True,
                          timeout=120, env={k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    seen = json.loads(proc.stdout)
    assert seen["cpus"] == 2
    # rolling_dtw_distance's pool of 10: the calling thread and 9 workers.
    assert seen["after_dtw"] >= 10
    assert seen["after_all"] >= 12


# Under an address space that holds a few thread stacks more than the process
# has: every call that starts threads raises RuntimeError with the system's
# reason, in one child for all rows.
REFUSED_THREADS = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
import json
import korvanta

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

def outcome(call, headroom):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
    try:
        call()
        return "returned"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

import numpy as np
rng = np.random.default_rng(0)
times = np.cumsum(rng.uniform(1e8, 1e9, 2000))
# The pool's workers: room for one stack at most.
outcomes = {"dtw": outcome(lambda: korvanta.rolling_dtw_distance(rng.normal(size=2000), rng.normal(size=20),
                                                                  times, 1.0), 6 << 20)}
os.environ["KORVANTA_LEVEL2_PATH"] = sys.argv[2]
for mode in ("thread", None):
    backup = os.path.join(sys.argv[2], f"b_{mode}.bin")
    outcomes[str(mode)] = outcome(lambda: korvanta.run_factor_pipeline(
        "order_pair_hm90", [[20240108, "000001"]], 3000, backup, 8, [20240105], mode=mode), 256 << 20)
print(json.dumps(outcomes))
"""


def wide_thread_stacks():
    """For preexec_fn: threads get stacks of 64 MiB (the stack limit at the
    start sets their default), so that the address space a refused thread
    leaves is rarely too small for the few bytes the started ones still need."""
    import resource
    resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


def test_threads_the_system_refuses_are_a_runtime_error(tmp_path):
    proc = subprocess.run([sys.executable, "-c", REFUSED_THREADS, MODULE_DIR, str(tmp_path)], capture_output=True,
                          text=True, timeout=120, preexec_fn=wide_thread_stacks)
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout.splitlines()[-1])
    refused = "Resource temporarily unavailable"
    assert outcomes == {"dtw": f"RuntimeError: 创建线程失败: pthread_create has failed: {refused}",
                        "thread": f"RuntimeError: 创建计算线程失败: {refused}",
                        "None": f"RuntimeError: 创建通信线程失败: {refused}"}

"""Threads under the limits a machine sets: a CPU binding narrower than a
pool, an address space too small for the threads a call starts, and a fork
made while a pool works. Each case runs in a child of its own, which sets its
limits before it imports korvanta."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta
from process_checks import preload_library
from unprivileged import run_unprivileged

MODULE_DIR = str(Path(korvanta.__file__).resolve().parent)
TESTS = Path(__file__).resolve().parent
HELPERS = [MODULE_DIR, str(TESTS.parent / "tools"), str(TESTS / "backup"), str(TESTS / "themes")]
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
without_sanitizers = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime holds more address space and "
                                                          "threads than the limits leave")


def run_child(script, *args, env=None, **kw):
    """`script` in a fresh interpreter that finds korvanta and the test
    helpers; the environment without KORVANTA_NUM_THREADS unless `env` says."""
    base = {k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"}
    proc = subprocess.run([sys.executable, "-c", script, json.dumps(HELPERS), *map(str, args)], capture_output=True,
                          text=True, timeout=240, env=base | (env or {}), **kw)
    assert proc.returncode == 0, proc.stderr
    return proc


PRELUDE = r"""
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
"""

# ---- a pool built for a call leaves no thread behind -----------------------------------------

# The Parquet library's own pools (the same library as pyarrow's) start a
# worker when a task finds none idle, up to their size: one thread each
# keeps their count from growing on a busy machine, which is theirs to do.
ARROW_POOLS_OF_ONE = """
import pyarrow
pyarrow.set_io_thread_count(1)
pyarrow.set_cpu_count(1)
"""

# Each row defines call(i), made ready in folder `work`; `rng` and `np` are there.
POOL_PER_CALL = {
    "rolling_dtw_distance": """
times = np.cumsum(rng.uniform(1e7, 1e8, 400))
def call(i): korvanta.rolling_dtw_distance(rng.normal(size=400), rng.normal(size=20), times, 1.0)
""",
    "order_contamination_parallel": """
t = np.arange(3000, dtype=np.int64) * 10**9
orders = rng.integers(1, 300, 3000).astype(np.int64)
def call(i): korvanta.order_contamination_parallel(t, orders, rng.integers(1, 1000, 3000))
""",
    "order_neighborhood_analysis": """
orders = np.arange(1, 1001, dtype=np.int64)
ask, bid = np.where(orders % 2 == 0, orders, 0), np.where(orders % 2 == 1, orders, 0)
t = np.sort(rng.integers(0, 10**12, 1000)).astype(np.int64)
def call(i): korvanta.order_neighborhood_analysis(ask, bid, np.full(1000, 100.0), t, num_threads=4)
""",
    "dataframe_corrwith": """
a, b = rng.normal(size=(50, 40)), rng.normal(size=(50, 40))
def call(i): korvanta.dataframe_corrwith(a, b)
""",
    "matrix_eigenvalue_analysis_modified_ultra": """
m = rng.normal(size=(10, 4))
def call(i): korvanta.matrix_eigenvalue_analysis_modified_ultra(m)
""",
    "compute_theme_feature_expansion_from_minute": """
from segment_reference import random_block
block = random_block(rng, n_days=1, n_minutes=30, n_stocks=12, n_fields=36)
def call(i): korvanta.compute_theme_feature_expansion_from_minute(block, 4, 3)
""",
    "get_theme_cluster_scatter_3d": """
from segment_reference import random_block
block = random_block(rng, n_days=1, n_minutes=30, n_stocks=12, n_fields=36)
def call(i): korvanta.get_theme_cluster_scatter_3d(block, 4)
""",
    **{name: f"""
import backup_files as bf
path = os.path.join(work, "b.bin")
bf.write_v4_arrays(path, np.repeat([20240102, 20240103], 500), ["000001", "600000"] * 500,
                   rng.normal(size=(1000, 5)).astype(np.float32))
def call(i): {read}
""" for name, read in [
        ("query_backup_fast(num_threads=8)", "korvanta.query_backup_fast(path, num_threads=8)"),
        ("query_backup_single_column", "korvanta.query_backup_single_column(path, 2)"),
        ("query_backup_factor_only_ultra_fast", "korvanta.query_backup_factor_only_ultra_fast(path, 2)"),
    ]},
    "batch_factor_neutralization_io_optimized": ARROW_POOLS_OF_ONE + """
from style_factor_sample import stock_codes, trading_dates, write_factor_folder, write_style_file
codes, dates = stock_codes(50), trading_dates(3)
write_style_file(os.path.join(work, "style.parquet"), dates, codes, seed=1)
write_factor_folder(os.path.join(work, "factors"), 2, dates, codes)
def call(i):
    korvanta.batch_factor_neutralization_io_optimized(os.path.join(work, "style.parquet"),
        os.path.join(work, "factors"), os.path.join(work, f"out{i}"), num_threads=3)
""",
    "the export of run_factor_pipeline": ARROW_POOLS_OF_ONE + """
import level2_sample
level2_sample.write_tree(work, ("000001",), (20240105,), seed=5, trades=500)
os.environ["KORVANTA_LEVEL2_PATH"] = work
def call(i):  # the first call computes; each later one exports the stored results into a new folder
    korvanta.run_factor_pipeline("observable_order", [[20240105, "000001"]], 1, os.path.join(work, "b.bin"), 4,
                                 [20240105], update_mode=True, mode="thread", export_names=["f0", "f1"],
                                 export_dir=os.path.join(work, f"out{i}"), export_n_jobs=6)
""",
}

CALLS_ON_FEW_CPUS = PRELUDE + r"""
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[4])])
import contextlib, io, time
import numpy as np
import korvanta
rng = np.random.default_rng(0)
work = sys.argv[3]
exec(sys.argv[2])

def threads(at_most):
    # A joined thread may still be listed for a moment while it exits: the
    # count is given time (on the one CPU) to come down to `at_most`.
    for _ in range(100):
        time.sleep(0.01)
        count = len(os.listdir("/proc/self/task"))
        if count <= at_most:
            break
    return count

for i in range(60):
    with contextlib.redirect_stdout(io.StringIO()):
        call(i)
    if i == 4:
        time.sleep(0.1)
        after_fifth = len(os.listdir("/proc/self/task"))
print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "after_fifth": after_fifth,
                  "after_last": threads(at_most=after_fifth)}))
"""


# The bindings: CPUs, and KORVANTA_NUM_THREADS (None: unset).
BINDINGS = {"one CPU": (1, None), "two CPUs": (2, None), "one CPU, a shared pool of 4": (1, "4")}


@without_sanitizers
@pytest.mark.parametrize("binding", BINDINGS)
@pytest.mark.parametrize("case", POOL_PER_CALL)
def test_calls_that_build_a_pool_leave_no_thread_behind_under_any_binding(tmp_path, case, binding):
    cpus, shared = BINDINGS[binding]
    if cpus > len(os.sched_getaffinity(0)):
        pytest.skip(f"fewer than {cpus} CPUs")
    proc = run_child(CALLS_ON_FEW_CPUS, POOL_PER_CALL[case], tmp_path, cpus,
                     env={"KORVANTA_NUM_THREADS": shared} if shared else None)
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["cpus"] == cpus
    assert seen["after_last"] <= seen["after_fifth"], seen
    assert proc.stderr == ""  # a pool wider than the binding is not reported


# ---- a thread the system refuses -------------------------------------------------------------

# Thread stacks of 64 MiB (the stack limit at the start sets their default):
# the address space left is then k stacks and half of one, room for k
# threads and for what the call allocates besides.
STACK = 64 << 20


def wide_thread_stacks():
    """For preexec_fn."""
    import resource
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, resource.getrlimit(resource.RLIMIT_STACK)[1]))


LIMITED = PRELUDE + r"""
import resource
import numpy as np
import korvanta

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

def threads():
    return len(os.listdir("/proc/self/task"))

def outcome(call, headroom):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
    try:
        call()
        return "returned"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

# The line of a pool smaller than asked: its threads, those asked, and why.
SMALLER_POOL = re.compile(r"korvanta: 线程池按 (\d+) 个线程运行（要求 (\d+) 个）：(.*)")
REFUSED_MORE = "系统拒绝启动更多线程: Resource temporarily unavailable"


def smaller_pool_lines(stderr):
    """(threads, asked, why) of each line of standard error, which must all be such lines."""
    lines = stderr.splitlines()
    assert all(SMALLER_POOL.fullmatch(line) for line in lines), stderr
    return [(int(m[1]), int(m[2]), m[3]) for m in map(SMALLER_POOL.fullmatch, lines)]


# In one child, the dedicated pool of 10 (fewer on fewer CPUs: windows of
# every point before, work for all of them) under room for 0 … 11 more
# threads: the outcome, the threads of the process after it, whether the
# result is the one without the limit, and whether the next call without
# the limit gives it too. With `made_first`, a call without the limit has
# made the process-wide pool before.
DEDICATED_REFUSED = LIMITED + r"""
rng = np.random.default_rng(0)
n = 300
son, template, times = rng.normal(size=n), rng.normal(size=20), np.cumsum(rng.uniform(1e8, 1e9, n))
dtw = lambda: korvanta.rolling_dtw_distance(son, template, times, 1000.0)
expected = dtw() if sys.argv[3] == "made_first" else None
before = threads()
rows = []
for k in range(12):
    got = []
    rows.append([outcome(lambda: got.append(dtw()), k * int(sys.argv[2]) + int(sys.argv[2]) // 2), threads()])
    again = dtw()
    expected = again if expected is None else expected
    rows[-1] += [bool(got) and bool(np.array_equal(got[0], expected, equal_nan=True)),
                 bool(np.array_equal(again, expected, equal_nan=True))]
print(json.dumps({"before": before, "rows": rows, "cpus": len(os.sched_getaffinity(0))}))
"""

# Where the pool's threads come from: KORVANTA_NUM_THREADS, whether a call
# without the limit made the process-wide pool first, and whether a pool
# smaller than asked is said (once).
DEDICATED_POOLS = {
    # A process-wide pool of the calling thread alone lends nothing: the
    # pool starts every thread beside the caller itself.
    "its own threads": ("1", "made_first", True),
    # A call that finds the process-wide pool made borrows its workers and
    # starts no thread, whatever the room.
    "the process-wide pool's workers": (None, "made_first", False),
    # The call that makes the process-wide pool under the limit makes it
    # with the workers that started, none here, for the rest of the process.
    "a process-wide pool made under the limit": (None, "not_made", True),
}


# The system refuses the pool's first thread, then fewer, then none: each
# call returns the whole result, on the threads that started, and those of
# its own have ended.
@without_sanitizers
@pytest.mark.parametrize("pool", DEDICATED_POOLS)
def test_a_dedicated_pool_runs_on_the_threads_it_could_start_whichever_is_refused(pool):
    threads, made_first, said = DEDICATED_POOLS[pool]
    proc = run_child(DEDICATED_REFUSED, STACK, made_first, env={"KORVANTA_NUM_THREADS": threads} if threads else None,
                     preexec_fn=wide_thread_stacks)
    seen = json.loads(proc.stdout.splitlines()[-1])
    if seen["cpus"] == 1:
        pytest.skip("one CPU: the pool starts no thread")
    assert [row[0] for row in seen["rows"]] == ["returned"] * 12, seen["rows"]
    assert all(row[2] and row[3] for row in seen["rows"]), seen["rows"]
    assert all(row[1] == seen["before"] for row in seen["rows"]), seen
    lines = smaller_pool_lines(proc.stderr)
    if not said:
        assert lines == []
        return
    # Said once, by the first pool (the calling thread alone), of 10 threads or of every CPU.
    asked = min(10, seen["cpus"]) if threads else seen["cpus"]
    assert lines == [(1, asked, REFUSED_MORE)]


# The process-wide pool of 8 in a child per row (once made it stays):
# room for k more threads, then the same call without the limit.
GLOBAL_REFUSED = LIMITED + r"""
times = (34200 + np.arange(3000)).astype(float) * 1e9
prices = 10 + 0.01 * np.sin(np.arange(3000) / 7.0)
half = lambda: np.asarray(korvanta.super_find_half_extreme_time(times, prices, time_window=8.0)).tobytes().hex()
before = threads()
got = []
first = outcome(lambda: got.append(half()), int(sys.argv[2]))
after_first = threads()
print(json.dumps({"outcome": first, "added": [after_first - before, threads() - before],
                  "results": got + [half()]}))
"""


# Room for 24 is room for the 7 workers however the system runs them: a worker
# that starts before the pool has made the next one may take its first
# allocations from an arena of its own (64 MiB of address space, 128 while it
# is placed), which on a busy machine can come before the last stacks.
@without_sanitizers
@pytest.mark.parametrize("room", [0, 1, 3, 6, 24])
def test_the_process_wide_pool_is_made_with_the_workers_that_started(room):
    times = (34200 + np.arange(3000)).astype(float) * 1e9
    prices = 10 + 0.01 * np.sin(np.arange(3000) / 7.0)
    expected = np.asarray(korvanta.super_find_half_extreme_time(times, prices, time_window=8.0)).tobytes().hex()
    proc = run_child(GLOBAL_REFUSED, room * STACK + STACK // 2, env={"KORVANTA_NUM_THREADS": "8"},
                     preexec_fn=wide_thread_stacks)
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["outcome"] == "returned" and seen["results"] == [expected] * 2
    workers = seen["added"][0]
    assert seen["added"] == [workers, workers]  # the pool stays as it was made
    assert workers <= min(room, 7)
    if room >= 7:
        assert workers == 7
    assert smaller_pool_lines(proc.stderr) == ([] if workers == 7 else [(workers + 1, 8, REFUSED_MORE)])


# A preloaded shim that holds every new thread back before it runs its own
# code, as a busy machine may: the workers of a pool then start long after
# the pool was made.
SLOW_THREAD_START = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

struct start { void *(*routine)(void *); void *arg; };

static void *held_back(void *p) {
    /* Nothing before the pause: a thread's first malloc or free makes its allocator arena. */
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
    struct start s = *(struct start *)p;
    free(p);
    return s.routine(s.arg);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = dlsym(RTLD_NEXT, "pthread_create");
    struct start *s = malloc(sizeof *s);
    if (!s) return 11;  /* EAGAIN */
    s->routine = routine;
    s->arg = arg;
    int made = real(thread, attr, held_back, s);
    if (made) free(s);
    return made;
}
"""


@pytest.fixture(scope="module")
def slow_thread_start(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slow_start")
    (folder / "slow_start.c").write_text(SLOW_THREAD_START)
    return str(preload_library(folder, folder / "slow_start.c", "-ldl", "-pthread"))


# The address space right after the call that made the process-wide pool and
# half a second later: a worker's set-up (its thread-local data, its
# allocator arena) must not come after the call, where it would take room a
# limit set meanwhile does not leave.
SETTLED_POOL = LIMITED + r"""
import time
korvanta.super_find_half_extreme_time(np.arange(10.0), np.ones(10))
after_call = address_space()
time.sleep(0.5)
print(json.dumps({"after_call": after_call, "later": address_space()}))
"""


@without_sanitizers
def test_the_process_wide_pool_is_set_up_when_the_call_that_made_it_returns(slow_thread_start):
    # numpy's own pool of threads (one per CPU, made at its import) would be held back too.
    proc = run_child(SETTLED_POOL, env={"KORVANTA_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "1",
                                        "LD_PRELOAD": slow_thread_start})
    seen = json.loads(proc.stdout.splitlines()[-1])
    # Each of the 7 workers would add an arena of 64 MiB; the interpreter's
    # own few allocations meanwhile take far less than one.
    assert seen["later"] - seen["after_call"] < 16 << 20, seen


# Under an address space that holds a few thread stacks more than the
# process has, the pipeline's own threads: a RuntimeError with the
# system's reason.
PIPELINE_REFUSED = LIMITED + r"""
os.environ["KORVANTA_LEVEL2_PATH"] = sys.argv[2]
outcomes = {}
for mode in ("thread", None):
    backup = os.path.join(sys.argv[2], f"b_{mode}.bin")
    outcomes[str(mode)] = outcome(lambda: korvanta.run_factor_pipeline(
        "order_pair_hm90", [[20240108, "000001"]], 3000, backup, 8, [20240105], mode=mode), 256 << 20)
print(json.dumps(outcomes))
"""


@without_sanitizers
def test_threads_the_pipeline_is_refused_are_a_runtime_error(tmp_path):
    proc = run_child(PIPELINE_REFUSED, tmp_path, preexec_fn=wide_thread_stacks)
    outcomes = json.loads(proc.stdout.splitlines()[-1])
    refused = "Resource temporarily unavailable"
    assert outcomes == {"thread": f"RuntimeError: 创建计算线程失败: {refused}",
                        "None": f"RuntimeError: 创建通信线程失败: {refused}"}


# ---- a thread count beyond what the process may start ---------------------------------------

# The process-wide pool of KORVANTA_NUM_THREADS, with OpenBLAS on one
# thread: the threads it made and the result of two calls.
THREAD_COUNT_HELD = PRELUDE + r"""
import numpy as np
import korvanta
times = (34200 + np.arange(3000)).astype(float) * 1e9
prices = 10 + 0.01 * np.sin(np.arange(3000) / 7.0)
before = len(os.listdir("/proc/self/task"))
results = [np.asarray(korvanta.super_find_half_extreme_time(times, prices, time_window=8.0)).tobytes().hex()
           for _ in range(2)]
print(json.dumps({"added": len(os.listdir("/proc/self/task")) - before, "results": results}))
"""

HALF_OF_THE_ROOM = re.compile(r"本进程还能启动 (\d+) 个线程（(.+)），线程池最多占用其中一半")


def half_extreme_digest():
    times = (34200 + np.arange(3000)).astype(float) * 1e9
    prices = 10 + 0.01 * np.sin(np.arange(3000) / 7.0)
    return np.asarray(korvanta.super_find_half_extreme_time(times, prices, time_window=8.0)).tobytes().hex()


# A user who may run 65 tasks, the interpreter's first thread one: the
# pool takes half of the 64 more, whatever was asked, and says so; a count
# beyond the CPUs that fits is taken as it is, without a word.
@without_sanitizers
@pytest.mark.parametrize("beyond", ["the limits", "the CPUs"])
def test_a_thread_count_beyond_what_the_process_may_start_takes_half_of_the_room_with_one_line(beyond):
    asked = "99999" if beyond == "the limits" else str(len(os.sched_getaffinity(0)) + 3)
    env = {"KORVANTA_NUM_THREADS": asked, "OPENBLAS_NUM_THREADS": "1"}
    command = [sys.executable, "-c", THREAD_COUNT_HELD, json.dumps(HELPERS)]
    proc = run_unprivileged(command, nproc=65, env=env) if beyond == "the limits" else run_child(
        THREAD_COUNT_HELD, env=env)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["results"] == [half_extreme_digest()] * 2
    if beyond == "the CPUs":
        assert proc.stderr == "" and seen["added"] == int(asked) - 1
        return
    [(threads, asked_of_it, why)] = smaller_pool_lines(proc.stderr)
    room, limit = HALF_OF_THE_ROOM.fullmatch(why).groups()
    assert (asked_of_it, int(room), limit) == (99999, 64, "RLIMIT_NPROC")
    assert threads == 33 and seen["added"] == 32


# Without a limit of the user's the count is held by the system's: its
# threads and process ids, and the memory mappings each thread takes (the
# least of them here); the pool has the threads it says, and works.
@pytest.mark.slow
@without_sanitizers
def test_a_thread_count_far_beyond_the_systems_limits_works_on_half_of_the_room():
    proc = run_child(THREAD_COUNT_HELD, env={"KORVANTA_NUM_THREADS": "99999", "OPENBLAS_NUM_THREADS": "1"})
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["results"] == [half_extreme_digest()] * 2
    [(threads, asked, why)] = smaller_pool_lines(proc.stderr)
    room, limit = HALF_OF_THE_ROOM.fullmatch(why).groups()
    assert asked == 99999 and limit in {"kernel.threads-max", "kernel.pid_max", "vm.max_map_count"}
    assert threads == int(room) // 2 + 1 and seen["added"] == threads - 1


# ---- pool calls of a user who may start few threads ------------------------------------------

# A kernel on the process-wide pool and one on a dedicated pool of 10,
# with OpenBLAS on one thread: digests of their results.
POOL_CALLS = PRELUDE + r"""
import hashlib
import numpy as np
import korvanta
rng = np.random.default_rng(4)
block = rng.normal(size=(200, 3000)).astype(np.float32)
son, template, times = rng.normal(size=300), rng.normal(size=20), np.cumsum(rng.uniform(1e8, 1e9, 300))
calls = {"tail_v3_rank_roll_block_f32": lambda: korvanta.tail_v3_rank_roll_block_f32(block, [5, 20]),
         "rolling_dtw_distance": lambda: korvanta.rolling_dtw_distance(son, template, times, 1000.0)}
print(json.dumps({name: hashlib.sha256(np.ascontiguousarray(call()).tobytes()).hexdigest()
                  for name, call in calls.items()}))
"""

# KORVANTA_NUM_THREADS, and the CPUs the process-wide pool must ask more
# threads of than the limits leave.
POOL_ASKED = {"the process-wide pool of every CPU": (None, 4), "a process-wide pool of 8": ("8", 1),
              "a call's own pool": ("1", 4)}


@pytest.fixture(scope="module")
def pool_calls_on_one_thread():
    return json.loads(run_child(POOL_CALLS, env={"KORVANTA_NUM_THREADS": "1"}).stdout.splitlines()[-1])


# A user who may run 3 or 5 tasks, the interpreter's first thread one: the
# calls give what they give on one thread, and at most one line says how
# many threads the pool has.
@without_sanitizers
@pytest.mark.parametrize("nproc", [3, 5])
@pytest.mark.parametrize("asked", POOL_ASKED)
def test_pool_calls_of_a_user_who_may_start_few_threads_give_the_one_thread_result(pool_calls_on_one_thread, asked,
                                                                                     nproc):
    threads, cpus = POOL_ASKED[asked]
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"fewer than {cpus} CPUs")
    proc = run_unprivileged([sys.executable, "-c", POOL_CALLS, json.dumps(HELPERS)], nproc=nproc,
                            env={"KORVANTA_NUM_THREADS": threads, "OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == pool_calls_on_one_thread
    lines = smaller_pool_lines(proc.stderr)
    if threads == "1":  # the dedicated pool starts what the system lets start
        assert [(why, pool_threads <= nproc) for pool_threads, _, why in lines] == [(REFUSED_MORE, True)]
        return
    room = nproc - 1
    asked_count = int(threads) if threads else len(os.sched_getaffinity(0))
    assert lines == [(room // 2 + 1, asked_count, f"本进程还能启动 {room} 个线程（RLIMIT_NPROC），线程池最多占用其中一半")]


# ---- a fork made while the process-wide pool works -------------------------------------------

# Another thread runs a kernel that works on the process-wide pool without
# the interpreter lock, in a loop, while the main thread forks; each child
# makes a call of the pool and exits 0 when it got the whole result. A child
# that hangs is killed after 30 s (status -9).
FORK_WHILE_WORKING = PRELUDE + r"""
import threading, time
from pathlib import Path
import numpy as np
import korvanta
import backup_files as bf, level2_sample
work = sys.argv[3]
path = os.path.join(work, "b.bin")
bf.write_v4_arrays(path, np.repeat([20240102, 20240103], 5000), ["000001", "600000"] * 5000,
                   np.random.default_rng(1).normal(size=(10000, 8)).astype(np.float32))
# A trade file of about 10 MB, parsed in parallel chunks.
lines = "".join(line + "\n" for line in level2_sample.trade_lines("000001", 20240105, 20000, seed=1))
trades = level2_sample.trade_path(Path(work), "000001", 20240105)
trades.parent.mkdir(parents=True)
trades.write_text(",".join(level2_sample.TRADE_HEADER) + "\n" + lines * (10_000_000 // len(lines) + 1))
os.environ["KORVANTA_LEVEL2_PATH"] = work
block = np.random.default_rng(2).normal(size=(200, 3000)).astype(np.float32)
calls = {"query_backup_fast": lambda: len(korvanta.query_backup_fast(path)["date"]),
         "read_trade_fast": lambda: len(korvanta.read_trade_fast("000001", 20240105)),
         "tail_v3_rank_roll_block_f32": lambda: korvanta.tail_v3_rank_roll_block_f32(block, [5]).shape}
call = calls[sys.argv[2]]
expected = call()
stop = False
def loop():
    while not stop:
        korvanta.tail_v3_rank_roll_block_f32(block, [5, 20])
worker = threading.Thread(target=loop)
worker.start()
statuses = []
for _ in range(12):
    time.sleep(0.005)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if call() == expected else 1)
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, 9)
        done = os.waitpid(pid, 0)
    statuses.append(os.waitstatus_to_exitcode(done[1]))
stop = True
worker.join()
print(json.dumps(statuses))
"""


@pytest.mark.parametrize("call", ["query_backup_fast", "read_trade_fast", "tail_v3_rank_roll_block_f32"])
def test_a_fork_child_calls_the_pool_whatever_the_parents_pool_was_doing(tmp_path, call):
    proc = run_child(FORK_WHILE_WORKING, call, tmp_path, env={"KORVANTA_NUM_THREADS": "4"})
    assert json.loads(proc.stdout.splitlines()[-1]) == [0] * 12


# ---- a helper thread the system refuses ------------------------------------------------------

# Each row: the inputs, made in folder `work` before the limit, and the call
# whose first thread (the one it starts for its work beside the caller) the
# system refuses; then the same call without the limit. `standin` and the
# screening helpers are on the path.
HELPER_CALLS = {
    "query_backup_fast": ("""
import backup_files as bf
path = os.path.join(work, "b.bin")
bf.write_v4_arrays(path, [20240102] * 10, ["000001"] * 10, np.ones((10, 3), dtype=np.float32))
""", "korvanta.query_backup_fast(path)"),
    "query_backup_single_column": ("""
import backup_files as bf
path = os.path.join(work, "b.bin")
bf.write_v4_arrays(path, [20240102] * 10, ["000001"] * 10, np.ones((10, 3), dtype=np.float32))
""", "korvanta.query_backup_single_column(path, 1)"),
    "factor_store_v5_export_factors_parquet": ("""
import store_files as sf
s = sf.Store(["f0", "f1"])
s.add([(20240102, "000001", [1.0, 2.0]), (20240103, "600000", [3.0, 4.0])])
store = s.write(os.path.join(work, "s"))
""", "korvanta.factor_store_v5_export_factors_parquet(store, os.path.join(work, 'out'), ['f0', 'f1'])"),
    "the export of run_factor_pipeline": ("""
import backup_files as bf
korvanta.super_find_half_extreme_time(np.arange(10.0), np.ones(10))  # the run's own pool is there: the export's is refused
bf.write_v4_arrays(os.path.join(work, "p.bin"), [20240104, 20240104], ["000001", "600000"],
                   np.ones((2, 2), dtype=np.float32))
""", "korvanta.run_factor_pipeline('observable_order', [[20240104, '000001'], [20240104, '600000']], 1, "
     "os.path.join(work, 'p.bin'), 2, [20240104], mode='thread', update_mode=True, export_names=['f0', 'f1'], "
     "export_dir=os.path.join(work, 'exported'), export_n_jobs=1)"),
    "run_pools_simple": ("", "korvanta.run_pools_simple(max, [[20240101, '000001']], 1, "
                             "log_path=os.path.join(work, 'run.log'))"),
    "tail_v4_run_fulltest_queue": ("", "korvanta.tail_v4_run_fulltest_queue('v4', [], [], os.path.join(work, 'c'), "
                                       "os.path.join(work, 't'), '/src', '/style.parquet')"),
    "tail_v5_run_fulltest_queue": ("", "korvanta.tail_v5_run_fulltest_queue('v5', [], [], os.path.join(work, 'c'), "
                                       "os.path.join(work, 't'), '/src', '/style.parquet')"),
    # Room for the thread that watches for a stop: the progress thread is refused.
    "the progress thread of batch_factor_neutralization_io_optimized": (ARROW_POOLS_OF_ONE + """
from style_factor_sample import stock_codes, trading_dates, write_factor_folder, write_style_file
codes, dates = stock_codes(50), trading_dates(3)
write_style_file(os.path.join(work, "style.parquet"), dates, codes, seed=1)
write_factor_folder(os.path.join(work, "factors"), 2, dates, codes)
korvanta.batch_factor_neutralization_io_optimized(os.path.join(work, "style.parquet"), os.path.join(work, "factors"),
                                                  os.path.join(work, "warm"), num_threads=1)
""", "korvanta.batch_factor_neutralization_io_optimized(os.path.join(work, 'style.parquet'), "
     "os.path.join(work, 'factors'), os.path.join(work, 'out'), num_threads=1)"),
    # Room for the worker thread: the thread that reads its child's error output is refused.
    "the child's reader of run_pools_simple": ("", "korvanta.run_pools_simple(max, [[20240101, '000001']], 1, "
                                                   "log_path=os.path.join(work, 'run.log'))"),
    **{f"tail_{g}_run_candidates": ("""
from candidate_world import write_world, write_source
world = write_world(os.path.join(work, "w"), dates=20, stocks=12)
rng = np.random.default_rng(1)
source = write_source(world, "alpha", rng.normal(size=(20, 12)))
""", f"korvanta.tail_{g}_run_candidates(**world.arguments(['alpha'], [source], n_jobs=1))") for g in ("v4", "v5")},
}

# Threads each call may start before the refused one (none where not listed).
STARTED_BEFORE = {"the progress thread of batch_factor_neutralization_io_optimized": 1,
                  "the child's reader of run_pools_simple": 1}

# The type and the message of each refusal: the start, and the system's
# reason after it, or the whole text around {reason} ({python}: the children's interpreter).
REFUSALS = {
    "query_backup_fast": "RuntimeError: Failed to create thread pool: the thread that watches for a stop: ",
    "query_backup_single_column": "RuntimeError: 创建线程池失败: the thread that watches for a stop: ",
    "factor_store_v5_export_factors_parquet": "OSError: 无法启动导出线程: ",
    "the export of run_factor_pipeline": "OSError: 创建线程池失败: the thread that runs the export: ",
    "run_pools_simple": "RuntimeError: 无法启动worker线程: ",
    "tail_v4_run_fulltest_queue": "RuntimeError: 无法启动全量测试队列的运行线程: ",
    "tail_v5_run_fulltest_queue": "RuntimeError: 无法启动全量测试队列的运行线程: ",
    "tail_v4_run_candidates": "RuntimeError: 无法启动候选筛选的运行线程: ",
    "tail_v5_run_candidates": "RuntimeError: 无法启动候选筛选的运行线程: ",
    "the progress thread of batch_factor_neutralization_io_optimized": "RuntimeError: 无法启动进度线程: ",
    "the child's reader of run_pools_simple":
        "RuntimeError: Failed to start the worker processes (interpreter '{python}'): the thread that reads the "
        "child's error output could not start: {reason} (os error 11); 1 task was not run; a call with the same "
        "arguments runs them",
}


def refusal_text(case, reason="Resource temporarily unavailable"):
    text = REFUSALS[case]
    return text.format(reason=reason, python=sys.executable) if "{reason}" in text else text + reason

HELPER_REFUSED = LIMITED + r"""
import contextlib, io
work = sys.argv[3]
exec(sys.argv[2])
call = lambda: eval(sys.argv[4])
with contextlib.redirect_stdout(io.StringIO()):
    refused = outcome(call, int(sys.argv[5]))
    again = outcome(call, 1 << 40)
print(json.dumps({"refused": refused, "again": again}))
"""


@without_sanitizers
@pytest.mark.parametrize("case", HELPER_CALLS)
def test_a_refused_helper_thread_is_the_calls_own_error(tmp_path, case):
    setup, call = HELPER_CALLS[case]
    helpers = json.dumps(HELPERS + [str(TESTS / "factors"), str(TESTS / "screening")])
    room = STARTED_BEFORE.get(case, 0) * STACK + STACK // 2
    proc = subprocess.run([sys.executable, "-c", HELPER_REFUSED, helpers, setup, str(tmp_path), call, str(room)],
                          capture_output=True, text=True, timeout=240, preexec_fn=wide_thread_stacks,
                          env={k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"}
                          | {"PYTHON_INTERPRETER": sys.executable})
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["refused"] == refusal_text(case), seen
    assert not seen["again"].startswith(REFUSALS[case].split("{")[0]), seen  # nothing of the refusal stays


# ---- a queue run under a per-user process limit ----------------------------------------------

# The interpreter of the runners' children in the tests (as tests/runner takes it), and its folders.
CHILD_PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)
CHILD_PYTHON_FOLDERS = [Path(CHILD_PYTHON).parent, Path(os.path.realpath(CHILD_PYTHON)).parent.parent]


# The limit leaves `room` more processes and threads of the user than it has;
# the run, then the same call again without the limit (the resume). Each task
# of the function leaves a mark in `work` when it runs. OpenBLAS, loaded with
# NumPy, raises SIGINT when a thread of its own is refused: the run's import
# of NumPy must not pass for a Ctrl-C.
QUEUE_UNDER_NPROC = r"""
import glob, json, os, resource, sys, textwrap
work, room = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, work)
with open(os.path.join(work, "marked.py"), "w") as f:
    f.write(textwrap.dedent(f'''
        def fac(date, code):
            import os
            with open(os.path.join({work!r}, "ran_%d_%s" % (date, code)), "a") as mark:
                mark.write("x")
            return [float(date % 7), 1.0]
    '''))
import korvanta, marked  # NumPy is not loaded yet: the run loads it for its results

def tasks_of_this_user():
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == os.getuid():
                count += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return count

def stored(backup):
    if not os.path.exists(backup):
        return []
    table = korvanta.query_backup_fast(backup)
    return sorted(f"{d}_{c}" for d, c in zip(table["date"], table["code"]))

def ran():
    return {os.path.basename(p)[4:]: len(open(p).read()) for p in glob.glob(os.path.join(work, "ran_*"))}

tasks = [[20240101, f"{i:06d}"] for i in range(30)]
backup = os.path.join(work, "b.bin")
hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
resource.setrlimit(resource.RLIMIT_NPROC, (tasks_of_this_user() + room, hard))
try:
    limited = "returned" if len(korvanta.run_pools_queue(marked.fac, tasks, 1, backup, 2)) == len(tasks) else "short"
except BaseException as e:
    limited = f"{type(e).__name__}: {e}"
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
after_limited = {"stored": stored(backup), "ran": ran()}
korvanta.run_pools_queue(marked.fac, tasks, 1, backup, 2, return_results=False)
print(json.dumps({"limited": limited, "after_limited": after_limited, "stored": stored(backup), "ran": ran()}))
"""


# Rooms too small for a child, and rooms where the tasks run but a
# process-wide pool of every CPU (on more CPUs than the room) would not fit
# beside the run's children: a run whose tasks ran returns their results.
@without_sanitizers
@pytest.mark.parametrize("room", [3, 6, 8, 12, 16])
def test_a_queue_run_under_a_process_limit_stores_only_tasks_that_ran_and_returns_a_finished_run(tmp_path, room):
    proc = run_unprivileged([CHILD_PYTHON, "-c", QUEUE_UNDER_NPROC, str(tmp_path), str(room)], writable=[tmp_path],
                            reachable=CHILD_PYTHON_FOLDERS,
                            env={"KORVANTA_NUM_THREADS": None, "PYTHON_INTERPRETER": CHILD_PYTHON,
                                 "HOME": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    everything = sorted(f"20240101_{i:06d}" for i in range(30))
    # A stored task ran its function; one that did not is run by the resume, once.
    assert set(seen["after_limited"]["stored"]) <= set(seen["after_limited"]["ran"]), seen
    assert seen["stored"] == everything
    assert sorted(seen["ran"]) == everything, seen
    if seen["after_limited"]["stored"] == everything:
        assert seen["limited"] == "returned", seen["limited"]
        return
    # Tasks left undone are the limit's, said with the system's reason, never the interpreter's nor a pool's.
    assert "PYTHON_INTERPRETER" not in seen["limited"] and "创建线程池失败" not in seen["limited"], seen["limited"]
    assert "Resource temporarily unavailable" in seen["limited"] or "can't start new thread" in seen["limited"]

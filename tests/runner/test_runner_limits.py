"""The runners under the limits of the system: a process limit that refuses
some of a run's threads and children, an address-space limit that kills the
children on their way up. A run goes on with what it could start; children
that die of a limit are reported as such, never as an interpreter that lacks
the packages."""
import json
import os
import re
import sys
from pathlib import Path

import pytest

from unprivileged import run_unprivileged

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)
HERE = Path(__file__).resolve().parent

# The functions the children run, in a module of their own: run_pools_simple
# pickles its function, the queue runners send the source.
JOBS = '''
def mark(date, code):
    import os
    open(os.path.join(os.environ["MARKS"], f"{date}_{code}"), "x").close()

def day(date):
    import pandas as pd
    return [pd.Series([1.0], index=["000001"]), pd.Series([2.0], index=["000001"])]
'''

SIMPLE_UNDER_A_LIMIT = r"""
import json, os, sys
import korvanta, jobs
work = sys.argv[1]
os.environ["MARKS"] = work
tasks = [[20240101 + i, "000001"] for i in range(int(sys.argv[2]))]
korvanta.run_pools_simple(jobs.mark, tasks, int(sys.argv[3]), log_path=os.path.join(work, "run.log"))
print(json.dumps(sorted(name for name in os.listdir(work) if name.startswith("2024"))))
"""

DATE_ONLY = r"""
import os, sys
import korvanta, jobs
work = sys.argv[1]
try:
    korvanta.run_pools_queue_date_only(jobs.day, [20240101, 20240102], 1, os.path.join(work, "b.bin"), 2)
    print("returned")
except RuntimeError as e:
    print(e)
"""


@pytest.fixture
def work(tmp_path):
    """A folder with the children's functions (jobs.py) and a folder for the run's files."""
    (tmp_path / "jobs.py").write_text(JOBS)
    (tmp_path / "run").mkdir()
    tmp_path.chmod(0o755)  # for the unprivileged user too
    return tmp_path


def test_run_pools_simple_goes_on_with_the_children_it_could_start(work):
    # Eight workers with room for a few of their threads and children at a time: the workers
    # crowd each other out, those that give up leave room for the rest, and every task runs.
    proc = run_unprivileged([sys.executable, "-c", SIMPLE_UNDER_A_LIMIT, str(work / "run"), "20", "8"], nproc=10,
                            writable=[work / "run"], reachable=[work],
                            env={"PYTHON_INTERPRETER": PYTHON} | python_path(work))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == [f"{20240101 + i}_000001" for i in range(20)]
    assert "✅ 任务完成！共处理 20 个任务" in proc.stdout
    # Each worker that gave up said why and how many go on.
    gave_up = [line for line in proc.stderr.splitlines() if line.startswith("❌ Worker ")]
    assert gave_up, proc.stderr
    for line in gave_up:
        assert re.fullmatch(r"❌ Worker \d 无法启动Python进程: .*Resource temporarily unavailable \(os error 11\) "
                            r"\((\d) (workers go|worker goes) on\)", line), line
    assert int(re.search(r"\((\d) (workers go|worker goes) on\)", gave_up[-1]).group(1)) >= 1


def python_path(work):
    """The children's PYTHONPATH: the module's and the jobs' folders."""
    import korvanta
    return {"PYTHONPATH": os.pathsep.join([str(work), os.path.dirname(korvanta.__file__)])}


def limited_interpreter(folder, kilobytes):
    """An interpreter whose processes may map at most `kilobytes` of address space."""
    wrapper = folder / "limited_python"
    wrapper.write_text(f"#!/bin/sh\nulimit -v {kilobytes}\nexec {PYTHON} \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


# In 60 MB the children cannot map NumPy's libraries; in 120 MB NumPy's OpenBLAS or pandas's
# modules are refused their memory. A sanitizer's runtime, preloaded into the children, cannot
# map its own memory under such a limit.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs more address space than the limits leave")
@pytest.mark.parametrize("kilobytes", [60_000, 120_000])
def test_date_only_children_that_die_of_an_address_space_limit_are_reported_as_such(work, monkeypatch, kilobytes,
                                                                                    capfd):
    import korvanta
    sys.path.insert(0, str(work))
    try:
        import jobs
    finally:
        sys.path.remove(str(work))
    monkeypatch.setenv("PYTHON_INTERPRETER", str(limited_interpreter(work, kilobytes)))
    with pytest.raises(RuntimeError) as info:
        korvanta.run_pools_queue_date_only(jobs.day, [20240101, 20240102], 1, str(work / "run" / "b.bin"), 2)
    message = str(info.value)
    assert re.fullmatch(r"Failed to start the worker processes \(interpreter '[^']+'\): the child process died of a "
                        r"limit of the system before it answered, 5 times in a row, its own process exiting with "
                        r"status 1 before it was ready \(refused by a limit of the system: .+\); 2 dates were not "
                        r"run; a call with the same arguments runs them", message), message
    assert "PYTHON_INTERPRETER" not in message
    assert "❌ Worker 0 停止: the child process died of a limit of the system" in capfd.readouterr().err


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="OpenBLAS starts no thread of its own on one CPU")
def test_a_date_only_childs_openblas_refused_a_thread_is_no_ctrl_c(work):
    # The date-only children keep the caller's environment: their OpenBLAS starts a thread per
    # CPU, and raises SIGINT when the process limit refuses one.
    proc = run_unprivileged([sys.executable, "-c", DATE_ONLY, str(work / "run")], nproc=7,
                            writable=[work / "run"], reachable=[work],
                            env={"PYTHON_INTERPRETER": PYTHON, "OPENBLAS_NUM_THREADS": "8"} | python_path(work))
    assert proc.returncode == 0, proc.stderr
    message = proc.stdout.splitlines()[-1]
    assert re.fullmatch(r"Failed to start the worker processes \(interpreter '[^']+'\): the child process died of a "
                        r"limit of the system before it answered, 5 times in a row, its own process killed by "
                        r"signal 2 before it was ready \(refused by a limit of the system: OpenBLAS blas_thread_init: "
                        r"pthread_create failed for thread \d+ of \d+: Resource temporarily unavailable\); 2 dates were "
                        r"not run; a call with the same arguments runs them", message), message

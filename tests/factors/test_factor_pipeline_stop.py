"""Stopping run_factor_pipeline: Ctrl-C, SIGTERM and SIGHUP sent to a process
running it, and worker processes killed during a task."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import korvanta
import factor_pipeline_support as support
from process_checks import default_termination_signals, ended_at_its_line, gone, killed_at_the_end
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call

CALENDAR = [20240104, 20240105, 20240108]
DATES = (20240105, 20240108)
# 300 tasks of some 15 ms of processor time each: a signal sent when a run
# has spent 0.3 s comes some twenty tasks into it, however loaded the
# machine. The snapshots make most of a task's time, so the day has one
# every STEP seconds (not the sample's every 3).
CODES = [f"{600000 + i:06d}" for i in range(150)]
STEP = 20
TASKS = [[d, c] for d in DATES for c in CODES]
LENGTH = 16  # the first values of each row (the sinks cut the rest)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("stop_tree")
    support.linked_tree_of_days(root, CODES, DATES, step_seconds=STEP)
    return root


@pytest.fixture(autouse=True)
def data_root(tree, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree))
    monkeypatch.delenv("KORVANTA_WORKER_BIN", raising=False)


@pytest.fixture(scope="module")
def reference(tree, tmp_path_factory):
    """{date: row} of an uninterrupted run; every code of a date has this row."""
    backup = tmp_path_factory.mktemp("stop_reference") / "r.bin"
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KORVANTA_LEVEL2_PATH", str(tree))
        korvanta.run_factor_pipeline("observable_order", [[d, CODES[0]] for d in DATES], 1, str(backup), LENGTH,
                                     CALENDAR, mode="thread")
    rows = {int(r[0]): r[3:] for r in korvanta.query_backup(str(backup))}
    assert all(np.isfinite(row).sum() > 0 for row in rows.values())
    return rows


def run(tasks, backup, mode, store=None, **kw):
    kw.setdefault("n_jobs", 2)
    return korvanta.run_factor_pipeline("observable_order", tasks, kw.pop("n_jobs"), str(backup), LENGTH, CALENDAR,
                                        mode=mode, bind_cores=False, store_dir=store and str(store), **kw)


# ---- the sinks, read back -----------------------------------------------------------------------


def backup_keys(backup, reference):
    """The keys of a backup file, after checking that every row is its date's row."""
    rows = korvanta.query_backup(str(backup)) if backup.exists() else np.zeros((0, 3 + LENGTH))
    for r in rows:
        assert np.array_equal(r[3:], reference[int(r[0])], equal_nan=True), int(r[1])
    return [(int(r[0]), f"{int(r[1]):06d}") for r in rows]


def store_count(store):
    return sum(korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["record_count"] for k in range(8))


def check_store_values(store, reference):
    """Each stored value of each factor is its date's value (one date per shard here)."""
    for date in DATES:
        shard = str(store / f"shard_{date % 8}")
        for k in range(LENGTH):
            got = korvanta.factor_store_v5_read_factor(shard, k)
            assert set(np.asarray(got["date_id"]).tolist()) <= {0}
            values = np.asarray(got["factor"])
            if np.isfinite(reference[date][k]):
                assert np.array_equal(values, np.full(len(values), reference[date][k], dtype=values.dtype))
            else:
                assert len(values) == 0


# ---- signals sent to a run ---------------------------------------------------------------------

SCRIPT = r"""
import json, os, signal, sys
sys.path.insert(0, {build!r})
import korvanta

mode, backup, store, action, signum = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
if action == "ignore":
    signal.signal(signum, signal.SIG_IGN)
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
if action == "own":  # a handler of the caller's own, which only says that it ran
    signal.signal(signum, lambda s, frame: print("HANDLER", s, flush=True))
with open(sys.argv[6]) as f:
    tasks = json.load(f)
try:
    korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, {length}, {calendar!r}, mode=mode,
                                 bind_cores=False, store_dir=store or None, backup_batch_size=100000)
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
except RuntimeError as e:
    print("RUNTIME_ERROR", e, flush=True)
    sys.exit(4)
print("FINISHED", flush=True)
"""
# The lines the script prints the moment the run's call returns or raises.
ENDS = ("KEYBOARD_INTERRUPT", "RUNTIME_ERROR", "FINISHED")


def own_group():
    default_termination_signals()
    os.setpgid(0, 0)


def processor_seconds(pid):
    """The processor time process `pid` and its children (the workers) spent."""
    import psutil

    proc = psutil.Process(pid)
    total = sum(proc.cpu_times()[:2])
    for child in proc.children():
        try:
            total += sum(child.cpu_times()[:2])
        except psutil.Error:
            continue
    return total


def wait_for_work(pid, seconds, deadline=60):
    """Waits until process `pid` and its workers spent `seconds` of processor
    time more than now: a measure of the run's progress that a loaded
    machine does not stretch, as it stretches a sleep."""
    start, until = processor_seconds(pid), time.monotonic() + deadline
    while processor_seconds(pid) - start < seconds and time.monotonic() < until:
        time.sleep(0.01)


def signalled_run(tmp_path, mode, sink, signum, tasks, action="send", work=0.3, to_group=False):
    """Starts a run in its own interpreter, sends `signum` once the run has
    spent `work` seconds of processor time (to its process group, as a
    terminal does, with `to_group`); (process, stdout, stderr, seconds from
    the signal to the call's end (its end line, or the process's end where
    the signal ended it as the call ended), the workers seen before the
    signal, backup path, store path)."""
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(build=str(Path(korvanta.__file__).parent), length=LENGTH, calendar=CALENDAR))
    task_file = tmp_path / "tasks.json"
    task_file.write_text(json.dumps(tasks))
    backup, store = tmp_path / "b.bin", tmp_path / "store"
    args = [sys.executable, str(script), mode, str(backup), str(store) if sink == "store" else "", action,
            str(int(signum)), str(task_file)]
    proc = subprocess.Popen(args, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=own_group if to_group else default_termination_signals)
    with killed_at_the_end(proc):
        first = proc.stdout.readline()
        assert first.startswith("📋 待处理任务"), (first, proc.stderr.read()[-2000:])
        wait_for_work(proc.pid, work)
        workers = support.worker_children(proc.pid)
        send = (lambda: os.killpg(proc.pid, signum)) if to_group else (lambda: proc.send_signal(signum))
        out, err, took = ended_at_its_line(proc, send, ENDS)
    return proc, first + out, err, took, workers, backup, store


MODES = ["thread", "multiprocess"]
SINKS = ["backup", "store"]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.slow
@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_signal_stops_the_run_keeps_what_arrived_and_the_resume_completes(tmp_path, reference, mode, sink,
                                                                            signum):
    proc, out, err, took, workers, backup, store = signalled_run(tmp_path, mode, sink, signum, TASKS)
    if signum == signal.SIGINT:
        assert proc.returncode == 3 and "KEYBOARD_INTERRUPT" in out, (out[-2000:], err[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, out[-2000:], err[-2000:])
        assert "KEYBOARD_INTERRUPT" not in out
    assert "FINISHED" not in out
    assert took < 5, took
    assert "⚠️ 收到中断信号，正在停止所有worker..." in out
    assert (len(workers) == 2) == (mode == "multiprocess")
    assert all(gone(pid) for pid in workers)
    # A stopped worker's task is not counted against it.
    assert "❌" not in err and "IPC 错误" not in err

    # What arrived is stored (the batch size is above the run's size, so all
    # of it comes from the flush at the stop), and nothing else.
    if sink == "backup":
        keys = backup_keys(backup, reference)
        assert len(set(keys)) == len(keys)
        stored = len(keys)
    else:
        stored = store_count(store)
        check_store_values(store, reference)
        assert not korvanta.factor_store_v5_info(str(store / "shard_1"))["is_projected"]
    assert 0 < stored < len(TASKS)
    assert f"⚠️ 运行已中断: 已收到 {stored}/{len(TASKS)} 个任务的结果并已保存" in out

    # The resume computes only what is missing, and ends with every key once.
    run(TASKS, backup, "thread", store if sink == "store" else None, n_jobs=4, update_mode=True)
    if sink == "backup":
        assert sorted(backup_keys(backup, reference)) == sorted(map(tuple, TASKS))
    else:
        assert store_count(store) == len(TASKS)
        assert korvanta.factor_store_v5_info(str(store / "shard_1"))["is_projected"]
        check_store_values(store, reference)


@pytest.mark.slow
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP], ids=lambda s: signal.Signals(s).name)
def test_a_terminal_signal_to_the_whole_group_is_left_to_the_host(tmp_path, reference, signum):
    # Ctrl-C and a closed terminal reach the workers too: they leave the stop
    # to the host, so no task is taken for a failed one.
    proc, out, err, took, workers, backup, _ = signalled_run(tmp_path, "multiprocess", "backup", signum, TASKS,
                                                             to_group=True)
    assert proc.returncode == (3 if signum == signal.SIGINT else -signum), (out[-2000:], err[-2000:])
    assert took < 5 and len(workers) == 2 and all(gone(pid) for pid in workers)
    assert "IPC 错误" not in err and "❌" not in err
    assert 0 < len(backup_keys(backup, reference)) < len(TASKS)


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_signal_ignored_before_the_call_leaves_the_run_going_to_its_end(tmp_path, reference, mode, signum):
    # The signal comes while the run is going: its tasks take some ten times
    # the work waited for.
    tasks = TASKS[:60]
    proc, out, err, _, workers, backup, _ = signalled_run(tmp_path, mode, "backup", signum, tasks, action="ignore",
                                                          work=0.1)
    assert proc.returncode == 0 and "FINISHED" in out, (out[-2000:], err[-2000:])
    assert "收到中断信号" not in out
    assert sorted(backup_keys(backup, reference)) == sorted(map(tuple, tasks))
    assert all(gone(pid) for pid in workers)


@pytest.mark.slow
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: signal.Signals(s).name)
def test_a_signal_with_a_handler_of_the_callers_own_stops_the_run_then_runs_it(tmp_path, reference, signum):
    proc, out, err, took, _, backup, _ = signalled_run(tmp_path, "thread", "backup", signum, TASKS, action="own")
    assert proc.returncode == 4, (proc.returncode, out[-2000:], err[-2000:])
    assert took < 5, took
    assert "⚠️ 收到中断信号，正在停止所有worker..." in out
    # The handler runs once the run has stopped, and then the call raises.
    lines = out.splitlines()
    assert lines[-2:] == [f"HANDLER {int(signum)}", f"RUNTIME_ERROR the run was stopped by signal {int(signum)}; "
                                                    "the results that arrived before it are stored"], out[-2000:]
    assert 0 < len(backup_keys(backup, reference)) < len(TASKS)


def repeated_tree(root, copies):
    """The stop tree's days with every trade file holding its day `copies`
    times over (time runs back at each copy), all codes sharing one file."""
    import level2_sample as sample

    support.linked_tree(root, CODES[:1], DATES)
    for date in DATES:
        path = sample.trade_path(root, CODES[0], date)
        header, _, data = path.read_bytes().partition(b"\n")
        path.write_bytes(header + b"\n" + (data.rstrip(b"\r\n") + b"\n") * copies)
        for code in CODES[1:]:
            os.symlink(path, sample.trade_path(root, code, date))
            os.symlink(sample.market_path(root, CODES[0], date), sample.market_path(root, code, date))


@pytest.mark.slow
def test_a_run_of_days_whose_rows_run_back_in_time_stops_on_sigterm_in_thread_mode(tmp_path, monkeypatch):
    # Such a day is refused in one pass, so a run over many of them takes its
    # signal within seconds; before, each task searched across the copies
    # for minutes and the stop waited for it.
    root = tmp_path / "root"
    repeated_tree(root, 40)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    tasks = TASKS * 4
    proc, out, err, took, _, backup, _ = signalled_run(tmp_path, "thread", "backup", signal.SIGTERM, tasks)
    assert proc.returncode == -signal.SIGTERM, (out[-2000:], err[-2000:])
    assert took < 5, took
    # No task succeeded: their rows were held back, and nothing was stored.
    assert korvanta.query_backup(str(backup)) is None or not backup.stat().st_size


# ---- workers killed during a task ----------------------------------------------------------------


def kill_workers(count, stop):
    """Kills `count` korvanta_worker children of this process with SIGKILL, each
    a moment after the previous one's replacement started; the pids killed."""
    killed = []
    while len(killed) < count and not stop.is_set():
        time.sleep(0.3)  # the replacement has taken its task
        alive = [p for p in support.worker_children(os.getpid()) if p not in killed and not gone(p)]
        if alive:
            os.kill(alive[0], signal.SIGKILL)
            killed.append(alive[0])
    return killed


@pytest.mark.slow
def test_a_worker_killed_twice_during_a_run_has_its_tasks_run_again(tmp_path, reference, capfd):
    tasks = TASKS[:200]  # a run of some two seconds: three times the time the killer takes
    backup = tmp_path / "b.bin"
    stop, killed = threading.Event(), []
    killer = threading.Thread(target=lambda: killed.extend(kill_workers(2, stop)))
    killer.start()
    try:
        run(tasks, backup, "multiprocess")
    finally:
        stop.set()
        killer.join()
    err = capfd.readouterr().err
    assert len(killed) == 2
    # A kill the host sees while it reads the answer says so; one that lands
    # while the worker waits for its next task is seen by the next write and
    # restarts it without a word (on a loaded machine, the host's turn comes
    # late and the worker waits longer). Either way no task fails.
    assert err.count("IPC 错误，重启中...") <= 2 and "❌" not in err
    # Every task once, none of them NaN: the killed workers' tasks ran again.
    assert sorted(backup_keys(backup, reference)) == sorted(map(tuple, tasks))
    assert all(gone(pid) for pid in killed)


# ---- runs that overlap in several threads --------------------------------------------------------

OVERLAPPING = r"""
import os, signal, sys, threading, time
sys.path.insert(0, {build!r})
import korvanta

tasks = [[d, "%06d" % (600000 + i)] for d in (20240105, 20240108) for i in range({codes})]
outcomes = {{}}


def run(name, n):
    try:
        korvanta.run_factor_pipeline("observable_order", tasks[:n], 1, name + ".bin", {length}, {calendar!r},
                                     mode="thread", bind_cores=False, backup_batch_size=100000)
        outcomes[name] = "finished"
    except RuntimeError as e:
        os.write(1, f"STOPPED {{name}} {{e}}\n".encode())  # one write: the last run's end may kill us any moment


threads = [threading.Thread(target=run, args=("short", 40)), threading.Thread(target=run, args=("long", 100))]
for t in threads:
    t.start()
if sys.argv[1] == "during":
    # Some five tasks of each run (the short one's take 0.6 s of processor
    # time), measured in processor time, which a loaded machine does not
    # stretch.
    start = time.process_time()
    while time.process_time() - start < 0.15:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGTERM)
for t in threads:
    t.join()
print(sorted(outcomes.items()), flush=True)
os.kill(os.getpid(), signal.SIGTERM)  # the earlier action is back once both runs ended
time.sleep(5)
print("SURVIVED", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("when", ["during", "after"])
def test_overlapping_runs_share_the_signals_and_leave_the_earlier_action(tmp_path, reference, when):
    script = tmp_path / "overlap.py"
    script.write_text(OVERLAPPING.format(build=str(Path(korvanta.__file__).parent), codes=len(CODES), length=LENGTH,
                                         calendar=CALENDAR))
    # The last run to end raises the signal again and ends the process: on a
    # loaded machine that can come before the first run's thread has said
    # why it stopped. Such a run shows nothing about the module; it is run
    # again (three runs at most).
    for _ in range(3):
        for left in tmp_path.iterdir():  # each run starts with no backup
            if left != script:
                left.unlink()
        proc = subprocess.run([sys.executable, str(script), when], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120, preexec_fn=default_termination_signals)
        if when == "after" or proc.stdout.count("STOPPED") or proc.returncode != -signal.SIGTERM:
            break
    assert proc.returncode == -signal.SIGTERM and "SURVIVED" not in proc.stdout, (proc.stdout, proc.stderr)
    if when == "after":
        assert "[('long', 'finished'), ('short', 'finished')]" in proc.stdout
        assert len(backup_keys(tmp_path / "long.bin", reference)) == 100
        return
    # Both runs stopped and kept what arrived; the first to end says why, the
    # last raised the signal again.
    assert proc.stdout.count("⚠️ 收到中断信号") == 2
    assert proc.stdout.count("STOPPED") == 1 and "the run was stopped by signal 15" in proc.stdout
    assert 0 < len(backup_keys(tmp_path / "long.bin", reference)) < 100


# ---- a run on a thread of its own: the main thread in join(), or ending -----------------------

THREAD_SCRIPT = r"""
import json, os, signal, sys, threading
sys.path.insert(0, {build!r})
import korvanta

mode, backup, end = sys.argv[1], sys.argv[2], sys.argv[3]
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(5))  # the main thread ends while the run goes on
with open(sys.argv[4]) as f:
    tasks = json.load(f)


def rows():
    return len(korvanta.query_backup(backup)) if os.path.exists(backup) else 0


def work():
    try:
        korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, {length}, {calendar!r}, mode=mode,
                                     bind_cores=False, backup_batch_size=100000)
        said = "FINISHED"
    except BaseException as e:
        said = type(e).__name__
    print("CALL " + said, flush=True)


thread = threading.Thread(target=work, daemon=end == "exit")
thread.start()
try:
    thread.join()
except KeyboardInterrupt:
    print("MAIN KeyboardInterrupt rows=%d" % rows(), flush=True)
    raise
"""


def script_signalled_while_running(tmp_path, template, args, signum):
    """Runs the script `template` with `args` and the path of a file of
    TASKS, and sends it `signum` once its run has spent 0.3 s of processor
    time; (process, stdout, stderr) once it has ended."""
    script = tmp_path / "script.py"
    script.write_text(template.format(build=str(Path(korvanta.__file__).parent), length=LENGTH, calendar=CALENDAR))
    task_file = tmp_path / "tasks.json"
    task_file.write_text(json.dumps(TASKS))
    proc = subprocess.Popen([sys.executable, str(script), *args, str(task_file)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        first = proc.stdout.readline()
        assert first.startswith("📋 待处理任务"), (first, proc.stderr.read()[-2000:])
        wait_for_work(proc.pid, 0.3)
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
    return proc, out, err


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("end", ["ctrl_c", "exit"])
def test_a_run_on_a_thread_stops_first_and_keeps_what_arrived_however_the_main_thread_ends(tmp_path, reference,
                                                                                            mode, end):
    # Ctrl-C with the main thread in a plain join(): the call takes it first,
    # stores the rows that arrived (the batch is larger than the run) and
    # raises; only then does the main thread's KeyboardInterrupt end the
    # process. The main thread ending by sys.exit while the run goes on (a
    # daemon thread): the interpreter's exit stops the run, which stores what
    # arrived. Neither ends in an abort.
    backup = tmp_path / "b.bin"
    proc, out, err = script_signalled_while_running(tmp_path, THREAD_SCRIPT, [mode, str(backup), end],
                                                    signal.SIGINT if end == "ctrl_c" else signal.SIGUSR1)
    assert "terminate called" not in err and "FATAL" not in err, err[-2000:]
    stored = backup_keys(backup, reference)
    assert 0 < len(stored) < len(TASKS)
    said = [line for line in out.splitlines() if line.startswith(("CALL", "MAIN"))]
    if end == "ctrl_c":
        assert proc.returncode == -signal.SIGINT, (out[-2000:], err[-2000:])
        # The Ctrl-C goes on to the main thread as the call ends, so the two lines may come in
        # either order; what the main thread counts is everything the call stored.
        main = [line for line in said if line.startswith("MAIN KeyboardInterrupt rows=")]
        assert "CALL KeyboardInterrupt" in said and len(main) == 1, said
        assert int(main[0].split("=")[1]) == len(stored)  # all stored before the main thread saw it
    else:
        assert proc.returncode == 5, (out[-2000:], err[-2000:])


# ---- a fork of a process whose run goes on -----------------------------------------------------

FORK_SCRIPT = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, {build!r})
import korvanta

mode, backup = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session: the run takes Ctrl-C
# A flag, not an Event: the handler runs between any two steps of the main
# thread, and an Event's set() there waits for ever on the lock its wait() holds.
asked = []
signal.signal(signal.SIGUSR1, lambda *_: asked.append(True))
with open(sys.argv[3]) as f:
    tasks = json.load(f)
said = []


def work():
    try:
        korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, {length}, {calendar!r}, mode=mode,
                                     bind_cores=False, backup_batch_size=100000)
        said.append("FINISHED")
    except BaseException as e:
        said.append(type(e).__name__)


def in_child(how):
    # A copy ends as any process does, and the call's signals are not its own.
    if how == "exit":
        sys.exit(0)
    try:
        os.kill(os.getpid(), signal.SIGTERM if how == "sigterm" else signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        os._exit(7)
    os._exit(9)


def end_of(pid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


thread = threading.Thread(target=work, daemon=True)
thread.start()
while not asked:
    time.sleep(0.01)
children = []
for how in ("exit", "sigterm", "sigint"):
    pid = os.fork()
    if pid == 0:
        in_child(how)
    children.append((how, pid))
alive = thread.is_alive()  # the run went on past the forks
print("FORKS", alive, [(how, end_of(pid)) for how, pid in children], flush=True)
thread.join()
print("CALL", said[0], flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
def test_a_fork_while_a_run_goes_on_on_a_thread_ends_as_any_process_and_the_run_completes(tmp_path, reference,
                                                                                           mode):
    # The copy has the module's state but not the threads of the run: its
    # exit waits for no call, and SIGTERM and Ctrl-C reach it as they would
    # without the run. The run itself goes on to its end.
    backup = tmp_path / "b.bin"
    proc, out, err = script_signalled_while_running(tmp_path, FORK_SCRIPT, [mode, str(backup)], signal.SIGUSR1)
    assert proc.returncode == 0, (out[-2000:], err[-2000:])
    said = [line for line in out.splitlines() if line.startswith(("FORKS", "CALL"))]
    assert said == ["FORKS True [('exit', 0), ('sigterm', -15), ('sigint', 7)]", "CALL FINISHED"], \
        (out[-2000:], err[-2000:])
    assert sorted(backup_keys(backup, reference)) == sorted((d, c) for d, c in TASKS)


# ---- a resume's read of a large backup -----------------------------------------------------------

RESUME_READ = r"""
import signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
backup, tasks, where = sys.argv[1], eval(sys.argv[2]), "main"


def call():
    # Every task stored: the call reads the backup's keys and returns.
    korvanta.run_factor_pipeline("observable_order", tasks, 1, backup, 20, [20240102], mode="thread",
                                 update_mode=True)
""" + STOPPED_CALL


@pytest.mark.slow
def test_ctrl_c_stops_a_resumes_read_of_a_large_backup_within_moments(tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
    import backup_files as bf

    backup = tmp_path / "b.bin"
    rows = 1_000_000
    i = np.arange(rows)
    bf.write_v4_arrays(backup, 20240102 + i // 1000, [f"{600000 + k}" for k in i % 1000],
                       np.ones((rows, 20), dtype=np.float32), chunk_records=5000)
    tasks = [[20240102, "600000"], [20240103, "600001"]]
    said, after, err, took, whole = ctrl_c_into_a_third_call(["-c", RESUME_READ, str(backup), repr(tasks)],
                                                                 cwd=tmp_path)
    assert said == ["✅ 所有任务都已完成"] * 2, (said, err[-2000:])  # the whole calls
    assert after == ["KEYBOARD_INTERRUPT"], (after, err[-2000:])
    assert took < whole / 3, (took, whole)

"""Ctrl-C and SIGTERM during a long Parquet export: the backup's export at
the end of run_factor_pipeline and the factor store's export. Each stops
within moments; the files it wrote are whole, no temporary stays, and the
next call writes the rest."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import korvanta
import store_files as sf
from process_checks import default_termination_signals, ended_at_its_line, killed_at_the_end

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "backup"))
import backup_files as bf  # noqa: E402

FACTORS = 400  # one file each: seconds of writing on one thread, each file synced
CALENDAR = [20240104, 20240105]
CODES = ["000001", "600000", "300750"]
KEYS = [(d, c) for d in CALENDAR for c in CODES]
NAMES = [f"f{k}" for k in range(FACTORS)]


def value(k, i):
    """Factor k of the i-th record (of KEYS), exact in float32."""
    return k * 0.5 + i


def expected_column(k, code):
    return [value(k, KEYS.index((d, code))) for d in CALENDAR]


@pytest.fixture(scope="module")
def backup(tmp_path_factory):
    path = tmp_path_factory.mktemp("export_stop") / "b.bin"
    rows = [(d, c, 1_700_000_000_000 + i, [value(k, i) for k in range(FACTORS)]) for i, (d, c) in enumerate(KEYS)]
    bf.write_v4(path, [rows], FACTORS)
    return path


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    s = sf.Store(NAMES)
    s.add([(d, c, [value(k, i) for k in range(FACTORS)]) for i, (d, c) in enumerate(KEYS)])
    return s.write(str(tmp_path_factory.mktemp("export_stop_store") / "s"))


SCRIPT = r"""
import json, signal, sys
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
call = json.loads(sys.argv[1])
if call.get("own_handler"):  # a SIGTERM handler of the caller's own, which only says that it ran
    signal.signal(signal.SIGTERM, lambda signum, frame: print("HANDLER", signum, flush=True))
try:
    if call["kind"] == "backup":
        korvanta.run_factor_pipeline("observable_order", call["tasks"], 1, call["backup"], call["factors"],
                                     call["calendar"], mode="thread", update_mode=True, export_names=call["names"],
                                     export_dir=call["out"], export_n_jobs=1)
    else:
        korvanta.factor_store_v5_export_factors_parquet(call["store"], call["out"], call["names"])
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(3)
except RuntimeError as e:
    print("RUNTIME_ERROR", e, flush=True)
    sys.exit(4)
print("FINISHED", flush=True)
"""
ENDS = ("KEYBOARD_INTERRUPT", "RUNTIME_ERROR", "FINISHED")  # the script's lines as the call returns or raises


def exported(out):
    return sorted(os.listdir(out)) if out.exists() else []


def stopped_export(tmp_path, call, signum):
    """Runs the export `call` in an interpreter of its own with one thread and
    sends it `signum` once its first file is there; (process, stdout, stderr,
    seconds from the signal to the call's end line, or to the process's end
    where the signal ended it as the call ended)."""
    out = Path(call["out"])
    env = dict(os.environ, KORVANTA_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, json.dumps(call)], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_termination_signals)
    with killed_at_the_end(proc):
        deadline = time.monotonic() + 60
        while not any(name.endswith(".parquet") for name in exported(out)):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no file written"
            time.sleep(0.002)
        stdout, stderr, took = ended_at_its_line(proc, lambda: proc.send_signal(signum), ENDS)
    return proc, stdout, stderr, took


def check_files(out, suffixed):
    """Every file in `out` is a whole export of its factor, none a temporary."""
    names = exported(out)
    assert all(name.endswith(".parquet") and name[:-8] in NAMES for name in names), names
    for name in names:
        k = int(name[1:-8])
        table = pq.read_table(out / name)
        assert table.column("date").to_pylist() == CALENDAR
        for code in CODES:
            assert table.column(suffixed[code]).to_pylist() == expected_column(k, code), name
    return len(names)


# The column of each code, in both exports' suffix rules.
COLUMNS = {"000001": "000001.SZ", "600000": "600000.SH", "300750": "300750.SZ"}


@pytest.mark.slow
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: signal.Signals(s).name)
def test_a_signal_stops_the_export_of_a_run_and_the_resume_finishes_it(tmp_path, backup, signum, capfd):
    out = tmp_path / "out"
    call = dict(kind="backup", tasks=[list(k) for k in KEYS], backup=str(backup), factors=FACTORS,
                calendar=CALENDAR, names=NAMES, out=str(out))
    proc, stdout, stderr, took = stopped_export(tmp_path, call, signum)
    if signum == signal.SIGINT:
        assert proc.returncode == 3 and "KEYBOARD_INTERRUPT" in stdout, (proc.returncode, stdout, stderr[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, stdout, stderr[-2000:])
    assert "✅ 导出完成" not in stdout and "FINISHED" not in stdout
    assert "⚠️ 导出已中断: 已写出的因子文件完整保留，用 update_mode=True 重新运行可导出其余因子" in stdout
    assert took < 5, took
    written = check_files(out, COLUMNS)
    assert 0 < written < FACTORS

    # The resume finds every task stored and writes the files that are missing.
    capfd.readouterr()
    korvanta.run_factor_pipeline("observable_order", call["tasks"], 1, str(backup), FACTORS, CALENDAR, mode="thread",
                                 update_mode=True, export_names=NAMES, export_dir=str(out))
    assert f"📋 导出 {FACTORS - written}/{FACTORS} 个因子到 {out}" in capfd.readouterr().out
    assert check_files(out, COLUMNS) == FACTORS


@pytest.mark.slow
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: signal.Signals(s).name)
def test_a_signal_stops_the_store_export_and_the_next_call_writes_every_file(tmp_path, store, signum):
    out = tmp_path / "out"
    proc, stdout, stderr, took = stopped_export(tmp_path, dict(kind="store", store=store, names=NAMES, out=str(out)),
                                                signum)
    if signum == signal.SIGINT:
        assert proc.returncode == 3 and "KEYBOARD_INTERRUPT" in stdout, (proc.returncode, stdout, stderr[-2000:])
    else:
        assert proc.returncode == -signum, (proc.returncode, stdout, stderr[-2000:])
    assert "FINISHED" not in stdout
    assert "⚠️ 导出已中断" in stdout
    assert took < 5, took
    assert 0 < check_files(out, COLUMNS) < FACTORS
    assert korvanta.factor_store_v5_export_factors_parquet(store, str(out), NAMES) == FACTORS
    assert check_files(out, COLUMNS) == FACTORS


@pytest.mark.slow
def test_sigterm_under_a_handler_of_the_callers_own_says_the_store_exports_files_are_kept(tmp_path, store):
    out = tmp_path / "out"
    proc, stdout, stderr, took = stopped_export(
        tmp_path, dict(kind="store", store=store, names=NAMES, out=str(out), own_handler=True), signal.SIGTERM)
    assert proc.returncode == 4, (proc.returncode, stdout, stderr[-2000:])
    assert took < 5, took
    # The handler runs once the export has stopped; then the call says what it kept.
    assert stdout.splitlines()[-2:] == [f"HANDLER {int(signal.SIGTERM)}",
                                        f"RUNTIME_ERROR the run was stopped by signal {int(signal.SIGTERM)}; "
                                        "the Parquet files written before it are kept"], stdout
    assert 0 < check_files(out, COLUMNS) < FACTORS


def test_the_values_checked_are_those_of_an_export_that_was_not_stopped(tmp_path, backup, store):
    # The reference the stopped exports are held to, against both exports run to their end.
    korvanta.factor_store_v5_export_factors_parquet(store, str(tmp_path / "s"), NAMES[:3])
    assert check_files(tmp_path / "s", COLUMNS) == 3
    korvanta.run_factor_pipeline("observable_order", [list(k) for k in KEYS], 1, str(backup), FACTORS, CALENDAR,
                                 mode="thread", update_mode=True, export_names=NAMES[:3],
                                 export_dir=str(tmp_path / "b"))
    assert check_files(tmp_path / "b", COLUMNS) == 3

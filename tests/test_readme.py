"""The README's examples, run as they stand.

Every ```python block of README.md runs as a script of its own, in order, in
one temporary folder, the way a reader pastes them into files. The level-2
sample tree comes from the README's own `tools/level2_sample.py` line and is
found through KORVANTA_LEVEL2_PATH. The interpreter variables are cleared, as
for a reader whose environment is not activated: the blocks must choose the
children's interpreter themselves, as the README says.
"""

import math
import os
import re
import shlex
import struct
import subprocess
import sys
from pathlib import Path

import pytest
import zstandard

import korvanta

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCK_TIMEOUT_SECS = 300


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


def sample_tree_arguments(text: str) -> list[str]:
    """The arguments after the root of the README's sample-tree command."""
    line = re.search(r"^\S*python\S* tools/level2_sample\.py \S+(.*)$", text, re.M)
    assert line, "README.md shows no tools/level2_sample.py command"
    return shlex.split(line.group(1))


def reader_environment(level2_root: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON_INTERPRETER", "VIRTUAL_ENV", "CONDA_PREFIX")}
    env["KORVANTA_LEVEL2_PATH"] = str(level2_root)
    build = os.environ.get("KORVANTA_BUILD_DIR")
    if build:  # the blocks and their children import the build tree under test
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(build).resolve()), env.get("PYTHONPATH")]))
    return env


def output_of(outputs: list[str], marker: str) -> str:
    """The output of the one README block whose text holds `marker`."""
    found = [out for block, out in zip(python_blocks(README), outputs) if marker in block]
    assert len(found) == 1, f"{len(found)} README python blocks hold {marker!r}"
    return found[0]


@pytest.fixture(scope="module")
def guide_run(tmp_path_factory):
    """Runs the blocks in order; gives the folder and each block's output."""
    work = tmp_path_factory.mktemp("readme")
    level2_root = work / "level2-sample"
    subprocess.run([sys.executable, str(ROOT / "tools" / "level2_sample.py"), str(level2_root),
                    *sample_tree_arguments(README)], check=True, capture_output=True, timeout=120)
    env = reader_environment(level2_root)
    # What a block makes in the temporary folder (as a reader's own would) goes with the test's.
    (work / "tmp").mkdir()
    env["TMPDIR"] = str(work / "tmp")
    outputs = []
    for number, block in enumerate(python_blocks(README), start=1):
        script = work / f"block_{number}.py"
        script.write_text(block, encoding="utf-8")
        done = subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True,
                              text=True, timeout=BLOCK_TIMEOUT_SECS)
        assert done.returncode == 0, f"README python block {number} failed:\n{block}\n{done.stdout}\n{done.stderr}"
        outputs.append(done.stdout)
    return work, outputs


@pytest.mark.slow
def test_every_python_block_runs(guide_run):
    _, outputs = guide_run
    assert len(outputs) >= 3  # the quick start, reading it back, the date-only sibling


@pytest.mark.slow
def test_quick_start_stores_what_the_rules_promise(guide_run):
    work, outputs = guide_run
    table = korvanta.query_backup_fast(str(work / "factors.bin"))
    rows = {(int(d), str(c)): list(f) for d, c, f in zip(table["date"], table["code"], table["factors"])}
    assert len(rows) == 7 and "(7, 7)" in outputs[0]
    # The task whose function raised is stored, as NaN, and its message is in the debug log.
    assert all(math.isnan(v) for v in rows[(20240105, "000002")])
    assert all(math.isfinite(v) for key, row in rows.items() if key[1] != "000002" for v in row)
    log = (work / "factors.bin.log").read_text(encoding="utf-8")
    assert "Task execution error for 20240105, 000002" in log


@pytest.mark.slow
def test_date_only_block_stores_a_row_per_code(guide_run):
    work, _ = guide_run
    table = korvanta.query_backup_fast(str(work / "days.bin"))
    assert sorted(zip(table["date"].tolist(), table["code"].tolist())) == [
        (d, c) for d in (20240105, 20240108) for c in ("000001", "600000")]


@pytest.mark.slow
def test_simple_runner_block_runs_every_task(guide_run):
    # run_pools_simple returns None whether its tasks ran or failed: the files tell.
    work, _ = guide_run
    done = {p.name: p.read_text() for p in work.glob("done_*.txt")}
    assert done == {"done_20240105_000001.txt": "20240105 000001", "done_20240108_600000.txt": "20240108 600000"}


@pytest.mark.slow
def test_pipeline_block_fills_a_backup_its_export_and_a_store(guide_run):
    work, outputs = guide_run
    table = korvanta.query_backup_fast(str(work / "pairs.bin"))
    assert table["factors"].shape == (6, 3740)
    first_day = table["factors"][table["date"] == 20240105]
    assert first_day.size and all(math.isnan(v) for v in first_day.ravel())
    assert sorted(p.name for p in (work / "pairs_parquet").iterdir()) == ["pair_0.parquet", "pair_1.parquet"]
    # The export's code columns come in arrival order; the block sorts them as its comment says.
    assert re.search(r"date\s+000001\.SZ\s+300750\.SZ\s+600000\.SH", output_of(outputs, "export_names="))
    shards = [korvanta.factor_store_v5_info(str(work / "orders_store" / f"shard_{k}")) for k in range(8)]
    assert sum(info["record_count"] for info in shards) == 6
    assert all(info["factor_count"] == 61344 for info in shards)


@pytest.mark.slow
def test_first_run_advice_holds_on_the_file_such_a_run_leaves(guide_run):
    work, outputs = guide_run
    out = output_of(outputs, "def stored_table").splitlines()  # the runner's status lines, then the block's
    assert out[-3].startswith("❌ 1 of 1 tasks failed (first: date=20240105, code=000001: ValueError: no data")
    assert out[-2:] == ["0 None None", "7"]
    # The check is needed: the readers refuse the empty file the failed run left.
    empty = str(work / "first_run.bin")
    assert os.path.getsize(empty) == 0 and not (work / "no_run_yet.bin").exists()
    for query in (korvanta.query_backup, korvanta.query_backup_fast):
        with pytest.raises(ValueError, match="Backup file is empty"):
            query(empty)


@pytest.mark.slow
def test_own_level2_block_reads_back_what_it_wrote(guide_run):
    out = output_of(guide_run[1], "a level-2 root of its own").splitlines()
    assert out == [
        "[[10.5, 100.0, 1050.0, 66.0, 1001.0, 2001.0], [10.25, 200.0, 2050.0, 83.0, 1002.0, 2002.0], "
        "[10.75, 300.0, 3225.0, 66.0, 1004.0, 2003.0]]",
        "[34200.0, 34203.0, 46800.0]",
        "[34200.0, 34203.0, 41400.0]",
        "[100.0, 600.0] [1000.0, 1100.0, 1200.0]",
        "True",
    ]


# ---- claims of the guide's text, run as it states them --------------------------------------------


def readme_sentence(pattern: str) -> re.Match:
    found = re.search(pattern, README, re.S)
    assert found, f"README.md no longer says {pattern!r}"
    return found


@pytest.mark.slow
def test_the_blocks_leave_as_many_files_in_the_working_folder_as_the_guide_says(guide_run):
    readme_sentence(r"write their files into\s+the working folder, a dozen files and folders in all")
    work, outputs = guide_run
    ours = {"level2-sample", "tmp"} | {f"block_{n}.py" for n in range(1, len(outputs) + 1)}  # the test's own
    made = sorted(p.name for p in work.iterdir() if p.name not in ours)
    assert len(made) == 12 and {"factors.bin", "pairs_parquet", "orders_store", "jobs"} <= set(made), made


def task_never_run(date, code):
    return [0.0]


def date_never_run(date):
    return []


RUNNERS_THAT_CANNOT_START = {
    "run_pools_queue": lambda tmp: korvanta.run_pools_queue(task_never_run, [[20240105, "000001"]], 1,
                                                            str(tmp / "b.bin"), 1),
    "run_pools_queue_date_only": lambda tmp: korvanta.run_pools_queue_date_only(date_never_run, [20240105], 1,
                                                                                str(tmp / "d.bin"), 1),
    "run_pools_simple": lambda tmp: korvanta.run_pools_simple(task_never_run, [[20240105, "000001"]], 1,
                                                              log_path=str(tmp / "s.log")),
}


@pytest.mark.parametrize("runner, packages_said", [
    ("run_pools_queue", r'"set PYTHON_INTERPRETER to an interpreter (with korvanta, numpy and msgpack) \(this process'),
    ("run_pools_queue_date_only", r"\(for the date-only runner: (with korvanta, numpy, pandas and msgpack)\)"),
    ("run_pools_simple", r"set PYTHON_INTERPRETER to an interpreter (with msgpack) \(this process"),
])
def test_children_that_cannot_start_end_the_call_with_the_advice_the_guide_quotes(tmp_path, monkeypatch, runner,
                                                                                packages_said):
    packages = re.search(packages_said, " ".join(README.split()))
    assert packages, f"README.md no longer says {packages_said!r}"
    wrapper = tmp_path / "python"
    wrapper.write_text("#!/bin/sh\nexit 1\n")  # an interpreter that never becomes ready
    wrapper.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(wrapper))
    with pytest.raises(RuntimeError, match="^Failed to start the worker processes") as raised:
        RUNNERS_THAT_CANNOT_START[runner](tmp_path)
    assert str(raised.value).endswith(f"; set PYTHON_INTERPRETER to an interpreter {packages.group(1)} "
                                      f"(this process's own interpreter is {sys.executable})"), str(raised.value)


def backup_of_one_chunk(cut_short: bool = False) -> bytes:
    """A backup's bytes: four records of three factors, (20240105, "000001") among them, in one chunk."""
    records = b"".join(struct.pack("<q16sq3f", 20240105, b"000001", 1_700_000_000_000 + i, 1.0, 2.0, 3.0)
                       + struct.pack("<I", 0) for i in range(4))
    frame = zstandard.ZstdCompressor().compress(records)
    header = b"KVBACKUP" + struct.pack("<IQIII", 4, 4, 48, 3, 1) + bytes(32)
    return header + struct.pack("<II", len(frame), 4) + (frame[: len(frame) // 2] if cut_short else frame)


def test_a_backup_whose_only_chunk_an_append_cut_short_reads_as_its_header_alone(tmp_path):
    readme_sentence(r"its header alone, or a first chunk an unfinished append cut short\)\s+gives `\{\}`")
    path = tmp_path / "cut.bin"
    path.write_bytes(backup_of_one_chunk(cut_short=True))
    assert korvanta.query_backup_fast(str(path)) == {}
    with pytest.raises(ValueError, match=f"^No records found in backup file, file={re.escape(str(path))}$"):
        korvanta.query_backup(str(path))
    # whatever column they are asked for
    assert korvanta.query_backup_factor_only(str(path), 5).shape == (0,)


def test_the_store_exports_line_for_a_name_it_does_not_hold_is_the_guides(tmp_path, capfd):
    said = readme_sentence(r'named on standard error:\s+"(⚠️ 因子库中没有以下 1 个因子，已跳过: "facotr_1")"\.').group(1)
    store = str(tmp_path / "shard")
    korvanta.factor_store_v5_open(store, ["factor_0"])
    capfd.readouterr()
    assert korvanta.factor_store_v5_export_factors_parquet(store, str(tmp_path / "out"), ["factor_0", "facotr_1"]) == 1
    assert capfd.readouterr().err == said + "\n"


@pytest.fixture(scope="module")
def coded_outputs(tmp_path_factory):
    """A pipeline's backup export and factor store over codes of every first character the suffix rule knows."""
    import level2_sample

    work = tmp_path_factory.mktemp("suffixes")
    codes = [code for code, _, _ in EXCHANGE_SUFFIXES]
    for code in codes:
        for date in (20240105, 20240108):
            level2_sample.write_day(work, code, date, seed=1, trades=200, step_seconds=60)
    tasks = [[20240108, code] for code in codes]
    old = os.environ.get("KORVANTA_LEVEL2_PATH")
    os.environ["KORVANTA_LEVEL2_PATH"] = str(work)
    try:
        korvanta.run_factor_pipeline("order_pair_hm90", tasks, 1, str(work / "b.bin"), 1, [20240105, 20240108],
                                     mode="thread", export_names=["f"], export_dir=str(work / "export"))
        korvanta.run_factor_pipeline("order_pair_hm90", tasks, 1, str(work / "s.bin"), 1, [20240105, 20240108],
                                     mode="thread", store_dir=str(work / "store"))
    finally:
        if old is None:
            os.environ.pop("KORVANTA_LEVEL2_PATH")
        else:
            os.environ["KORVANTA_LEVEL2_PATH"] = old
    import pyarrow.parquet as pq

    exported = pq.read_schema(work / "export" / "f.parquet").names
    shard = next(str(s) for s in sorted((work / "store").iterdir())
                 if korvanta.factor_store_v5_info(str(s))["record_count"])
    return exported, korvanta.factor_store_v5_template(shard)["stocks"]


# code, its column in a backup's export, its name among a store's stocks
EXCHANGE_SUFFIXES = [
    ("000001", "000001.SZ", "000001.SZ"),
    ("300750", "300750.SZ", "300750.SZ"),
    ("600000", "600000.SH", "600000.SH"),
    ("900901", "900901.SH", "900901.SH"),
    ("430047", "430047.BJ", "430047.BJ"),
    ("830799", "830799.BJ", "830799.BJ"),
    ("100001", "100001", "100001.SZ"),
]


@pytest.mark.parametrize("code, in_export, in_store", EXCHANGE_SUFFIXES)
def test_a_codes_suffix_in_the_export_and_the_store_is_the_guides(coded_outputs, code, in_export, in_store):
    readme_sentence(r"`\.SZ` for a code beginning with 0 or 3, `\.SH` with 6 or 9, `\.BJ` with 4\s+or 8, "
                    r"none with any other character")
    readme_sentence(r"but `\.SZ` for a code\s+beginning with any other character: `100001\.SZ`")
    exported, stocks = coded_outputs
    assert in_export in exported and in_store in stocks


def thread_counts_seen(task_date, task_code=None):
    """OMP_NUM_THREADS and KORVANTA_NUM_THREADS as a runner's child sees them."""
    import os

    seen = [float(os.environ.get(name, "-1")) for name in ("OMP_NUM_THREADS", "KORVANTA_NUM_THREADS")]
    if task_code is not None:
        return seen
    import pandas as pd

    return [pd.Series([value], index=["000001"]) for value in seen]


@pytest.mark.parametrize("runner, callers_own", [
    ("run_pools_queue", False),
    ("run_pools_queue_date_only", True),
])
def test_which_runners_children_get_one_thread_per_library_is_the_guides(tmp_path, monkeypatch, runner,
                                                                          callers_own):
    readme_sentence(r"`run_pools_queue`, `run_pools_simple` and the full-test queues start their children with")
    readme_sentence(r"`run_pools_queue_date_only`'s children keep your environment as it is")
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    monkeypatch.setenv("OMP_NUM_THREADS", "7")
    monkeypatch.setenv("KORVANTA_NUM_THREADS", "7")
    backup = str(tmp_path / "b.bin")
    if runner == "run_pools_queue":
        korvanta.run_pools_queue(thread_counts_seen, [[20240105, "000001"]], 1, backup, 2)
    else:
        korvanta.run_pools_queue_date_only(thread_counts_seen, [20240105], 1, backup, 2)
    expected = [7.0, 7.0] if callers_own else [1.0, 1.0]
    assert korvanta.query_backup_fast(backup)["factors"].tolist() == [expected]


def three_factors(date, code):
    return [1.0, 2.0, 3.0]


def test_what_an_unfinished_append_left_is_cut_only_by_a_run_that_appends(tmp_path, monkeypatch):
    readme_sentence(r"is cut by the next run that appends to the file \(one that finds every\s+task stored leaves it\)")
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    path = tmp_path / "b.bin"
    left = backup_of_one_chunk() + b"\x07" * 10  # bytes after the counted chunk
    path.write_bytes(left)
    korvanta.run_pools_queue(three_factors, [[20240105, "000001"]], 1, str(path), 3)
    assert path.read_bytes() == left
    korvanta.run_pools_queue(three_factors, [[20240105, "000002"]], 1, str(path), 3)
    assert korvanta.query_backup_fast(str(path))["code"].tolist() == ["000001"] * 4 + ["000002"]


def test_the_name_list_holds_what_the_guide_says():
    said = readme_sentence(r"`korvanta\.__all__` lists the (\d+) functions and the three classes `(\w+)`,\s+"
                           r"`(\w+)` and `(\w+)`; the exception `korvanta\.InternalFailure` is\s+not in it "
                           r"\(a `BaseException`, .*?which `except Exception` does not\s+catch\)")
    classes = [name for name in korvanta.__all__ if isinstance(getattr(korvanta, name), type)]
    assert classes == list(said.group(2, 3, 4))
    assert len(korvanta.__all__) - len(classes) == int(said.group(1))
    assert "InternalFailure" not in korvanta.__all__
    assert issubclass(korvanta.InternalFailure, BaseException) and not issubclass(korvanta.InternalFailure, Exception)


@pytest.mark.parametrize("pipeline, needs_snapshots", [("order_pair_hm90", False), ("observable_order", True)])
def test_which_day_files_a_pipelines_task_needs_is_the_guides(tmp_path, monkeypatch, pipeline, needs_snapshots):
    readme_sentence(r'"order_pair_hm90" reads the trade\s+files alone, the task\'s day\'s and its previous '
                    r'trading day\'s')
    import level2_sample

    for date in (20240105, 20240108):
        level2_sample.write_day(tmp_path, "000001", date, seed=2, trades=200, step_seconds=60)
        (tmp_path / str(date) / "market_data" / f"000001_{date}_market_data.csv").unlink()
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    backup = str(tmp_path / "b.bin")

    def run():
        korvanta.run_factor_pipeline(pipeline, [[20240108, "000001"]], 1, backup, 4, [20240105, 20240108],
                                     mode="thread")

    if needs_snapshots:
        with pytest.raises(RuntimeError, match=r"^no task succeeded: .*000001_20240108_market_data\.csv"):
            run()
    else:
        run()
        assert not math.isnan(korvanta.query_backup_fast(backup)["factors"][0, 0])


@pytest.mark.parametrize("name", ["run_factor_pipeline", "factor_store_v5_read_factor",
                                  "factor_store_v5_export_factors_parquet"])
def test_a_signature_the_guide_quotes_names_the_functions_arguments(name):
    quoted = readme_sentence(rf"`{name}\(([^)`]*)\)`").group(1)
    said = [arg.strip() for arg in quoted.split(",") if arg.strip() not in ("", "...")]
    import inspect

    assert list(inspect.signature(getattr(korvanta, name)).parameters)[: len(said)] == said


@pytest.mark.parametrize("exchtime", ["1704418200999999", "999999", "-1", "-28800000001", "-28801999999"])
def test_a_trades_second_is_the_guides_quotient_cut_toward_zero(tmp_path, monkeypatch, exchtime):
    readme_sentence(r"`time_sec` is \(exchange time \+ 28,800,000,000\) / 1,000,000, cut toward zero")
    fields = [""] * 16
    fields[4], fields[7], fields[8], fields[9], fields[10] = exchtime, "10", "1", "10", "66"
    day = tmp_path / "20240105" / "transaction"
    day.mkdir(parents=True)
    (day / "000001_20240105_transaction.csv").write_text("header\n" + ",".join(fields) + "\n")
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    shifted = int(exchtime) + 28_800_000_000
    cut = abs(shifted) // 1_000_000 * (1 if shifted >= 0 else -1)
    assert korvanta.read_trade_fast("000001", 20240105)[:, 0].tolist() == [float(cut)]

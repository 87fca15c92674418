"""The syncs of the runners' backup that fail, each in turn up to the last one: the call raises
naming the file, and what it stored reads back."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from failing_folder_sync import FROM_VARIABLE, PATH_VARIABLE, failing_folder_sync  # noqa: F401  (the fixture)

PYTHON = os.environ.get("KORVANTA_TEST_PYTHON", sys.executable)
TASKS = [[20240102, "000001"], [20240103, "000002"]]
DATES = [20240102, 20240103]

# Runs one runner once with every sync passing, to count the syncs of its backup (its data, its
# header, the folder entry that names it), then once per sync, that one and every later one
# failing; prints, for each call, its error, the syncs counted and the rows it stored.
EACH_SYNC_FAILING = textwrap.dedent("""
    import json, os, sys
    import korvanta
    from failing_folder_sync import counted_syncs

    PATH_VARIABLE, FROM_VARIABLE = {variables!r}
    runner, root = sys.argv[1:3]
    tasks, dates = {tasks!r}, {dates!r}

    def fac(date, code):
        return [date % 100, int(code)]

    def fac_by_date(date):
        import pandas as pd
        return [pd.Series([date % 100, 1.0], index=["000001", "000002"]),
                pd.Series([1.0, 2.0], index=["000001", "000002"])]

    def call(backup):
        try:
            if runner == "queue":
                korvanta.run_pools_queue(fac, tasks, 1, backup, 2, backup_batch_size=1, return_results=False)
            else:
                korvanta.run_pools_queue_date_only(fac_by_date, dates, 1, backup, 2, backup_batch_size=1)
            return None
        except Exception as e:
            return [type(e).__name__, str(e)]

    def run(n):
        folder = os.path.join(root, "run%03d" % n)
        os.mkdir(folder)
        backup = os.path.join(folder, "b.bin")
        os.environ[PATH_VARIABLE], os.environ[FROM_VARIABLE] = folder, str(n)
        error = call(backup)
        syncs = counted_syncs()
        del os.environ[PATH_VARIABLE]
        rows = korvanta.query_backup(backup)
        stored = None if rows is None else [[int(r[0]), int(r[1]), float(r[3]), float(r[4])] for r in rows]
        return dict(backup=backup, error=error, syncs=syncs, stored=stored, files=sorted(os.listdir(folder)))

    clean = run(0)
    print(json.dumps([clean] + [run(n) for n in range(1, clean["syncs"] + 1)]))
""")


@pytest.fixture(scope="module", params=["queue", "date_only"])
def each_sync_failing(request, tmp_path_factory, failing_folder_sync):
    root = tmp_path_factory.mktemp(f"syncs_{request.param}")
    script = root / "each_sync_failing.py"
    script.write_text(EACH_SYNC_FAILING.format(variables=(PATH_VARIABLE, FROM_VARIABLE), tasks=TASKS, dates=DATES))
    # The shim preloaded, failing nothing until the script names a folder of its calls.
    env = failing_folder_sync.env(str(root / "none"), from_nth=0)
    env["PYTHON_INTERPRETER"] = PYTHON
    done = subprocess.run([sys.executable, str(script), request.param, str(root)], env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return request.param, json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def expected_rows(runner):
    if runner == "queue":
        return [[d, int(c), float(d % 100), float(int(c))] for d, c in TASKS]
    return [[d, code, v, w] for d in DATES for code, v, w in ((1, d % 100, 1.0), (2, 1.0, 2.0))]


def test_every_sync_of_the_backup_that_fails_is_the_calls_error_and_the_stored_rows_read_back(each_sync_failing):
    runner, (clean, *failing), stderr = each_sync_failing
    everything = expected_rows(runner)
    assert clean["error"] is None and clean["stored"] == everything
    # The first header with its folder entry, two chunks and the last sync at the least.
    assert len(failing) >= 4, clean
    # The last sync alone: every row is stored, and the call says they may not survive a power cut.
    last = failing[-1]
    assert last["error"] == ["OSError", f"同步备份文件失败: Input/output error, file={last['backup']}"]
    assert last["stored"] == everything
    assert f"❌ 同步备份文件失败: Input/output error, file={last['backup']}" in stderr
    for n, run in enumerate(failing, 1):
        kind, text = run["error"] or (None, f"sync {n} of {len(failing)} failed and the call returned")
        assert f"file={run['backup']}" in text, text
        stored = run["stored"] or []
        assert stored == everything[:len(stored)], run
        if " results could not be written to the backup file " in text:
            # Appends whose syncs failed: what they lost is counted, the rest is stored.
            assert kind == "RuntimeError" and "同步备份文件失败: Input/output error" in text, text
            assert len(stored) == len(everything) - int(text.split()[0]), run
        else:
            # The first header, never made; or every row stored and the last sync failed.
            assert kind == "OSError" and "同步备份文件失败: " in text, text
            assert stored in ([], everything), run
            if not stored:
                assert run["files"] == [], run

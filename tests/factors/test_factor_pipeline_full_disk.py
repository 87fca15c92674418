"""A disk that fills under the factor pipeline: nothing the call counts as stored is lost, the
errors say the disk is full and name the file, and the rerun with room completes."""

import json
import os
import sys
import textwrap

import numpy as np
import pytest

import korvanta
from factor_pipeline_support import linked_tree
from small_tmpfs import run_on_a_small_tmpfs

CODES = ("000001", "600000", "300750")
DATES = (20240102, 20240103, 20240104, 20240105)  # four shards
CALENDAR = [20240101, *DATES]
TASKS = [[d, c] for d in DATES for c in CODES]
LENGTH = 16 * 3834  # a whole observable_order row: 12 of them do not fit 8 MiB with their projection
COLUMNS = (0, 1, 4000, LENGTH - 1)

# The first call on a disk that fills, what it left, the rerun after room is made, what that left.
FULL_DISK_RUN = textwrap.dedent("""
    import json, os, subprocess, sys
    import korvanta
    folder, sink, tasks, days, length, columns = sys.argv[1:7]
    tasks, days, length, columns = json.loads(tasks), json.loads(days), int(length), json.loads(columns)
    backup = folder + "/b.bin"
    kw = dict(store_dir=folder + "/store") if sink == "store" else {}

    def run(**more):
        try:
            korvanta.run_factor_pipeline("observable_order", tasks, 2, backup, length, days, mode="thread",
                                         backup_batch_size=2, **kw, **more)
            return None
        except Exception as e:
            return [type(e).__name__, str(e)]

    def held():
        # What the sink holds, read as its readers read it: {key: [values of the columns]}.
        out = {}
        if sink == "store":
            for k in range(8):
                shard = f"{folder}/store/shard_{k}"
                axes = korvanta.factor_store_v5_template(shard)
                for c in columns:
                    flat = korvanta.factor_store_v5_read_factor(shard, c)
                    for d, s, v in zip(flat["date_id"], flat["code_id"], flat["factor"]):
                        key = f"{int(axes['dates'][d])} {axes['stocks'][s].split('.')[0]}"
                        out.setdefault(key, []).append(float(v))
            projected = [korvanta.factor_store_v5_info(f"{folder}/store/shard_{k}")["is_projected"]
                         for k in range(8)]
        else:
            rows = korvanta.query_backup(backup)
            for r in rows:
                out[f"{int(r[0])} {int(r[1]):06d}"] = [float(r[3 + c]) for c in columns]
            projected = None
        return out, projected

    first = run()
    held_first = held()
    tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime in the tool
    subprocess.run(["mount", "-o", "remount,size=256m", folder], check=True, env=tools)
    rerun = run(update_mode=True)
    print(json.dumps(dict(first=first, held_first=held_first, rerun=rerun, held_rerun=held())))
""")


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The rows of the tasks on a disk with room: {key: values of COLUMNS}, and the tree's root."""
    root = tmp_path_factory.mktemp("full_disk_tree")
    linked_tree(root, CODES, DATES, seed=7, trades=3000)
    backup = tmp_path_factory.mktemp("full_disk_reference") / "b.bin"
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KORVANTA_LEVEL2_PATH", str(root))
        korvanta.run_factor_pipeline("observable_order", TASKS, 2, str(backup), LENGTH, CALENDAR, mode="thread")
    rows = korvanta.query_backup(str(backup))
    values = {f"{int(r[0])} {int(r[1]):06d}": np.asarray(r[3:])[list(COLUMNS)] for r in rows}
    return values, root


def full_disk_run(tmp_path, root, sink, size):
    folder = tmp_path / "disk"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KORVANTA_LEVEL2_PATH=str(root))
    done = run_on_a_small_tmpfs(folder, size, [sys.executable, "-c", FULL_DISK_RUN, str(folder), sink,
                                               json.dumps(TASKS), json.dumps(CALENDAR), str(LENGTH),
                                               json.dumps(COLUMNS)], env)
    if done is None:
        pytest.skip("no tmpfs can be mounted in a mount namespace here")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr, folder


def assert_values(held, reference):
    for key, values in held.items():
        np.testing.assert_array_equal(np.asarray(values, dtype=np.float32),
                                      reference[key].astype(np.float32), err_msg=key)


# A disk that fills during the appends (a store's idx files hold the 61,344 factor names, a
# backup's rows are compressed), and one that fills during the store's projection.
@pytest.mark.parametrize("sink, size", [("store", "8m"), ("store", "12m"), ("backup", "320k")])
def test_a_full_disk_keeps_what_was_stored_and_the_rerun_with_room_completes(tmp_path, reference, sink, size):
    values, root = reference
    out, stderr, folder = full_disk_run(tmp_path, root, sink, size)
    kind, text = out["first"]
    # The disk is named as full, with the file it could not write.
    assert "No space left on device" in text, text
    assert str(folder) in text, text
    held, _ = out["held_first"]
    if kind == "RuntimeError":
        lost = int(text.split()[0])
        assert "the disk is full: make room on it, then run the call again" in text, text
        assert f"⚠️ {lost} 条结果写入失败" in stderr
        # What the call counts as stored reads back, and only that.
        assert len(held) == len(TASKS) - lost
    else:
        assert kind == "OSError" and text.startswith("投影失败: "), text
        assert text.endswith("; the disk is full: make room on it, then run the call again with update_mode=True "
                             "to project the store"), text
        assert len(held) == len(TASKS)
    assert_values(held, values)

    assert out["rerun"] is None, out["rerun"]
    held, projected = out["held_rerun"]
    assert sorted(held) == sorted(f"{d} {c}" for d, c in TASKS)
    assert_values(held, values)
    if sink == "store":
        assert all(projected[d % 8] for d in DATES), projected

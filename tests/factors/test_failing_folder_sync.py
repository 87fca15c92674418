"""Folder syncs that fail (EIO) under the factor pipeline: the call reports them, nothing stands
under a final name that the call does not report written, and a rerun repairs what is missing."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import korvanta
from failing_folder_sync import failing_folder_sync  # noqa: F401  (the fixture)
import level2_sample as sample

CODES = ("000001", "600000")
DATES = (20240105, 20240108)  # shards 1 and 4
CALENDAR = [20240104, *DATES]
TASKS = [[d, c] for d in DATES for c in CODES]

CALL = textwrap.dedent("""
    import json, sys
    import korvanta
    args, kw = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    try:
        korvanta.run_factor_pipeline("observable_order", *args, mode="thread", **kw)
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")


@pytest.fixture(scope="module", autouse=True)
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("sync_tree")
    sample.write_tree(root, CODES, DATES, seed=4, trades=2000)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KORVANTA_LEVEL2_PATH", str(root))
        yield root


def call_failing(shim, folder_text, tasks, backup, length, **kw):
    """The pipeline in a child whose syncs of folders whose path holds `folder_text` fail."""
    done = subprocess.run([sys.executable, "-c", CALL, json.dumps([tasks, 1, str(backup), length, CALENDAR]),
                           json.dumps(kw)], env=shim.env(folder_text), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stdout, done.stderr


def run(tasks, backup, length, **kw):
    korvanta.run_factor_pipeline("observable_order", tasks, 1, str(backup), length, CALENDAR, mode="thread", **kw)


def stored_keys(store):
    keys = set()
    for k in range(8):
        shard = f"{store}/shard_{k}"
        axes = korvanta.factor_store_v5_template(shard)
        flat = korvanta.factor_store_v5_read_factor(shard, 0)
        keys |= {(int(axes["dates"][d]), axes["stocks"][s][:6]) for d, s in zip(flat["date_id"], flat["code_id"])}
    return keys


def test_a_shard_folder_whose_sync_fails_after_an_append_is_reported_and_the_rerun_repairs_it(
        tmp_path, failing_folder_sync):
    store, backup = tmp_path / "store", tmp_path / "b.bin"
    second_day = [t for t in TASKS if t[0] == DATES[1]]
    run(second_day, backup, 4, store_dir=str(store))  # every shard made, shard_1 empty
    error, _, stderr = call_failing(failing_folder_sync, "store/shard_1", TASKS, backup, 4, store_dir=str(store),
                                    update_mode=True, backup_batch_size=1)
    assert error is not None, "a shard folder's failed sync passed as success"
    kind, text = error
    folder = str(store / "shard_1")
    assert f"同步目录失败 {folder}: Input/output error" in stderr, stderr
    assert kind == "RuntimeError" and text.startswith("2 results could not be written"), text
    # Every shard opens and holds what it held.
    assert stored_keys(store) == {(d, c) for d, c in second_day}
    run(TASKS, backup, 4, store_dir=str(store), update_mode=True)
    assert stored_keys(store) == {(d, c) for d, c in TASKS}
    assert all(korvanta.factor_store_v5_info(str(store / f"shard_{d % 8}"))["is_projected"] for d in DATES)


def test_an_export_whose_folder_sync_fails_leaves_no_file_and_the_rerun_writes_it(tmp_path, failing_folder_sync):
    backup, out = tmp_path / "b.bin", tmp_path / "exported"
    names = ["e0", "e1"]
    error, stdout, stderr = call_failing(failing_folder_sync, "exported", TASKS, backup, 4, export_names=names,
                                         export_dir=str(out))
    assert error is None, error
    assert "⚠️ 2 个因子导出失败:" in stderr
    for name in names:
        assert f"  {name}: 创建文件 {out}/{name}.parquet 失败: 同步目录失败 {out}: Input/output error" in stderr
    assert "✅ 导出完成" not in stdout and f"⚠️ 导出结束: {out}，2/2 个因子导出失败" in stdout
    assert sorted(os.listdir(out)) == []  # no file under its final name, no temporary
    run(TASKS, backup, 4, export_names=names, export_dir=str(out), update_mode=True)
    assert sorted(os.listdir(out)) == ["e0.parquet", "e1.parquet"]


# Each call in one child whose syncs of folders below a "SYNCFAIL" folder fail: the text it
# raises names the folder and gives the system's reason.
NAMING_CALLS = textwrap.dedent("""
    import json, sys
    import korvanta
    root, shard, days = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    task = [[20240105, "000001"]]

    def text_of(call):
        try:
            call()
            return None
        except Exception as e:
            return str(e)

    def pipeline(**kw):
        return lambda: korvanta.run_factor_pipeline("observable_order", task, 1, root + "/b.bin", 4, days,
                                                    mode="thread", **kw)

    print(json.dumps(dict(
        store_dir=text_of(pipeline(store_dir=root + "/SYNCFAIL/store")),
        shard_dir=text_of(pipeline(store_dir=root + "/SYNCFAIL2")),
        idx=text_of(pipeline(store_dir=root + "/SYNCFAIL3")),
        export_dir=text_of(pipeline(export_names=["e0"], export_dir=root + "/SYNCFAIL/out")),
        store_export_dir=text_of(lambda: korvanta.factor_store_v5_export_factors_parquet(
            shard, root + "/SYNCFAIL/out2", ["factor_0"])),
    )))
""")

NAMED = [
    ("store_dir", "打开 colblk 存储失败: 创建 store_dir 失败: {root}/SYNCFAIL/store: Input/output error"),
    ("shard_dir", "打开 colblk 存储失败: 创建 store_dir 失败: {root}/SYNCFAIL2/shard_0: Input/output error"),
    ("idx", "打开 colblk 存储失败: 替换 idx 文件失败: 同步目录失败 {root}/SYNCFAIL3/shard_0: Input/output error"),
    ("export_dir", "创建输出目录失败: {root}/SYNCFAIL/out: Input/output error"),
    ("store_export_dir", "创建输出目录失败: {root}/SYNCFAIL/out2: Input/output error"),
]


@pytest.fixture(scope="module")
def named_failures(tmp_path_factory, failing_folder_sync):
    root = tmp_path_factory.mktemp("naming")
    (root / "SYNCFAIL").mkdir()
    (root / "SYNCFAIL2").mkdir()
    for k in range(8):  # made already: only the idx's folder sync is left to fail
        (root / "SYNCFAIL3" / f"shard_{k}").mkdir(parents=True)
    run(TASKS[:1], root / "s.bin", 4, store_dir=str(root / "s"))
    done = subprocess.run([sys.executable, "-c", NAMING_CALLS, str(root), str(root / "s" / "shard_1"),
                           json.dumps(CALENDAR)], env=failing_folder_sync.env("SYNCFAIL"), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return root, json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("call, text", NAMED)
def test_a_failed_folder_sync_is_raised_naming_the_folder(named_failures, call, text):
    root, texts = named_failures
    assert texts[call] == text.format(root=root)

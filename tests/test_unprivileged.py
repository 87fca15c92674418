"""The helper that runs a child as an unprivileged user of its own: the child
is that user, under the limits asked, reaches the interpreter and korvanta
wherever they lie, and leaves the machine as it was."""

import json
import os
import sys
from pathlib import Path

from unprivileged import run_unprivileged

CHILD = r"""
import json, os, resource, sys, threading
import korvanta
open("written", "w").write("x")
release = threading.Event()
started = 0
try:
    for _ in range(10):
        threading.Thread(target=release.wait).start()
        started += 1
except RuntimeError:
    pass
release.set()
print(json.dumps({"uid": os.getuid(), "groups": os.getgroups(), "cwd": os.getcwd(), "started": started,
                  "address_space": resource.getrlimit(resource.RLIMIT_AS)[0]}))
"""


def modes_on_the_way(paths):
    return {str(folder): os.stat(folder).st_mode for p in paths for folder in Path(p).resolve().parents}


def test_a_child_runs_as_a_user_of_its_own_under_its_limits_and_changes_nothing(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    watched = [sys.executable, sys.base_prefix, work]
    modes = modes_on_the_way(watched)
    proc = run_unprivileged([sys.executable, "-c", CHILD], nproc=4, address_space=8 << 30, writable=[work])
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    assert seen["uid"] not in (0, os.getuid()) and seen["groups"] == []
    assert seen["started"] == 3  # four tasks: its first thread and three more
    assert seen["address_space"] == 8 << 30
    assert seen["cwd"] == str(work) and (work / "written").stat().st_uid == seen["uid"]
    assert modes_on_the_way(watched) == modes
    assert work.stat().st_uid == os.getuid()  # given back

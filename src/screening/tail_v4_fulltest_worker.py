#!/usr/bin/env python3
import os
import sys

project_root = os.environ.get("TAIL_V4_PROJECT_ROOT", os.fsdecode(bytes.fromhex("{PROJECT_ROOT_HEX}")))
if project_root not in sys.path:
    sys.path.insert(0, project_root)

from quorvane.tail_v4 import run_tail_v4_fulltest_worker

if __name__ == "__main__":
    run_tail_v4_fulltest_worker()

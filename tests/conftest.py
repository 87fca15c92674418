import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Developers may point the tests at a build tree (KORVANTA_BUILD_DIR) instead
# of the copy installed in .venv; the probe module of the argument-layer
# tests lives only in a build tree.
_build = os.environ.get("KORVANTA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve()))
else:
    sys.path.append(str(ROOT / "build" / "py"))

# Sample-data generators used by the tests (tools/level2_sample.py, ...).
sys.path.insert(0, str(ROOT / "tools"))

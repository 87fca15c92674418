"""Child interpreters for the column-cache tests, and the preloaded stand-in (pause_open.c) that
pauses one of them before its first open of a named path."""

import os
import sys
import time
from pathlib import Path

from process_checks import preload_library


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update(extra)
    return env


def pause_open_library(folder):
    """The stand-in built in `folder`, for LD_PRELOAD."""
    return preload_library(folder, Path(__file__).with_name("pause_open.c"), "-ldl")


def paused_env(library, name, mark, seconds=1.0, **extra):
    """A child's environment that pauses it `seconds` before its first open of a path ending in
    `name`, once it has written a line to `mark`."""
    preload = os.environ.get("LD_PRELOAD", "").strip()  # the sanitizer's runtime stays first
    return child_env(LD_PRELOAD=f"{preload} {library}".strip(), PAUSE_OPEN_NAME=name, PAUSE_OPEN_MARK=str(mark),
                     PAUSE_OPEN_SECONDS=str(seconds), **extra)


def wait_for(mark, proc, limit=60):
    """Waits until the file `mark` is there, while `proc` runs."""
    deadline = time.monotonic() + limit
    while not mark.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.005)

"""Helpers of the factor pipeline tests."""

import contextlib
import os
from pathlib import Path

import korvanta


@contextlib.contextmanager
def hidden_default_worker():
    """Moves the worker installed beside the extension out of the way."""
    path = Path(korvanta.__file__).with_name("korvanta_worker")
    hidden = path.with_name("korvanta_worker.hidden")
    moved = path.exists()
    if moved:
        os.rename(path, hidden)
    try:
        yield
    finally:
        if moved:
            os.rename(hidden, path)

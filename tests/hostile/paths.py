"""Markers for path arguments of recorded calls."""
from dataclasses import dataclass


@dataclass(frozen=True)
class PathArg:
    key: str             # the name of the stored file or folder in the call's folder
    as_pathlike: bool    # the test passed a pathlib.Path rather than a text
    is_dir: bool = False

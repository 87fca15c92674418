"""The build is quiet: no compile of the build tree under test printed a
warning or a note.

A tree configured with the tests (KORVANTA_BUILD_TESTS, as `make setup` and
the sanitizer build configure theirs) keeps what each compile printed in
"<object>.diagnostics" beside the object (cmake/keep_diagnostics.sh), made
anew by each compile. The tree is KORVANTA_BUILD_DIR, else build/py. A tree
without the tests (a plain `pip install .`) keeps nothing, and nothing is
checked.
"""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def tree_under_test() -> Path:
    return Path(os.environ.get("KORVANTA_BUILD_DIR") or ROOT / "build" / "py").resolve()


def defines_the_tests(tree: Path) -> bool:
    cache = tree / "CMakeCache.txt"
    return cache.is_file() and "KORVANTA_BUILD_TESTS:BOOL=ON" in cache.read_text(errors="replace")


def test_no_compile_printed_a_warning_or_a_note():
    tree = tree_under_test()
    if not defines_the_tests(tree):
        pytest.skip(f"{tree} is no build tree that defines the tests")
    records = sorted((tree / "CMakeFiles").glob("*.dir/**/*.diagnostics"))
    assert records, f"the compiles of {tree} kept no diagnostics (cmake/keep_diagnostics.sh)"
    printed = {str(r.relative_to(tree)): r.read_text(errors="replace") for r in records}
    printed = {name: text for name, text in printed.items() if text.strip()}
    assert not printed, f"{len(printed)} compiles of {tree} printed diagnostics; the first:\n" + "\n".join(
        f"--- {name}\n{text[:3000]}" for name, text in list(printed.items())[:2])

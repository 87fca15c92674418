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

# Each run of the suite keeps its temporary folders under a root of its own.
# Another suite may run at once on the same machine (another clone, another
# worktree) and share the temporary folder; pytest's sweep of the numbered
# folders older runs left then never meets a folder this run is still using.
# The root goes at the end when nothing is left in it (a failed session keeps
# what pytest_sessionfinish below leaves).
import shutil  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402

import pytest  # noqa: E402

_RUN_TEMP_ROOT = None
if "PYTEST_DEBUG_TEMPROOT" not in os.environ:
    _RUN_TEMP_ROOT = tempfile.mkdtemp(prefix="korvanta-tests-")
    os.environ["PYTEST_DEBUG_TEMPROOT"] = _RUN_TEMP_ROOT


# What a failed session keeps of its temporary tree: the folders of its failed tests (pytest
# removes a passed test's folder at its end), with the smallest of their files up to this many
# bytes in all; the folders of the fixtures (the large backups, stores and caches that module
# fixtures make) and the rest of the failed tests' files go at the session's end.
KEPT_BYTES_OF_A_FAILED_SESSION = 50 << 20
_failed_test_folders = set()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call" and report.failed and "tmp_path" in getattr(item, "funcargs", {}):
        _failed_test_folders.add(Path(item.funcargs["tmp_path"]))


def pytest_sessionfinish(session, exitstatus):
    factory = getattr(session.config, "_tmp_path_factory", None)
    basetemp = getattr(factory, "_basetemp", None)
    if exitstatus == 0 or basetemp is None or not basetemp.is_dir():
        return  # a passed session's tree goes whole (pytest)
    for entry in basetemp.iterdir():
        if entry not in _failed_test_folders:
            _remove(entry)
    files = sorted((os.lstat(path).st_size, path) for folder in _failed_test_folders if folder.is_dir()
                   for path in _files_in(folder))
    kept = 0
    for size, path in files:
        kept += size
        if kept > KEPT_BYTES_OF_A_FAILED_SESSION:
            path.unlink(missing_ok=True)


def _files_in(folder):
    for top, _, names in os.walk(folder):
        for name in names:
            path = Path(top) / name
            if stat.S_ISREG(os.lstat(path).st_mode):
                yield path


def _remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def pytest_unconfigure(config):
    if _RUN_TEMP_ROOT is None:
        return
    for folder in sorted(Path(_RUN_TEMP_ROOT).glob("pytest-of-*")) + [Path(_RUN_TEMP_ROOT)]:
        try:
            folder.rmdir()
        except OSError:
            pass  # not empty: a failed test's folder is kept


# Sample-data generators used by the tests (tools/level2_sample.py, ...).
sys.path.insert(0, str(ROOT / "tools"))

# The tests send Ctrl-C to the interpreters they start and expect them to take it as an
# interactive session does. A shell's background job starts with SIGINT ignored, and an
# interpreter started with it ignored keeps it so; a handler here is reset to the default
# action in every program the tests start, whose interpreter then installs its own.
import signal  # noqa: E402

if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# ---- paths that are not regular files ----------------------------------------------------

import re  # noqa: E402

NODE_KINDS = ["named pipe", "device", "directory", "dangling link", "link to a pipe"]
# Every kind a reader of files must refuse, and every kind a folder may not be.
NOT_A_FILE_KINDS = NODE_KINDS + ["socket"]
NOT_A_FOLDER_KINDS = ["regular file", "named pipe", "device", "socket", "dangling link", "link to a pipe"]


class Node:
    """A path that is not a regular file (or, kind "regular file", a user's
    notes where a folder is meant), alone in a folder of its own.

    `refusal` is the text a refusal names it by ("not a regular file: ..."),
    `folder_refusal` the text when it stands where a folder is meant ("not a
    directory: ..."); `check_untouched()` asserts that the node is still what
    it was and that nothing (a cache folder, a temporary) was left beside it.
    """

    def __init__(self, kind, folder, name="node"):
        self.kind, self.folder = kind, Path(folder)
        self.path = self.folder / name
        if kind == "named pipe":
            os.mkfifo(self.path)
        elif kind == "device":
            if os.geteuid() != 0:
                pytest.skip("making a device node needs root")
            os.mknod(self.path, stat.S_IFCHR | 0o600, os.makedev(1, 5))
        elif kind == "directory":
            self.path.mkdir()
        elif kind == "dangling link":
            os.symlink(self.folder / (name + ".missing"), self.path)
        elif kind == "socket":
            self._bind_socket()
        elif kind == "regular file":
            self.path.write_bytes(b"a user's notes\n")
        else:
            os.mkfifo(self.folder / (name + ".pipe"))
            os.symlink(self.folder / (name + ".pipe"), self.path)
        self.before = self._shape()
        self.names = sorted(os.listdir(self.folder))
        detail = {"dangling link": " (a symbolic link to a missing file)",
                  "link to a pipe": " (a symbolic link to a named pipe)"}.get(kind, "")
        self.refusal = re.escape(f"not a regular file: {self.path}{detail}")
        self.folder_refusal = re.escape(f"not a directory: {self.path}{detail}")

    def __str__(self):
        return str(self.path)

    def _bind_socket(self):
        # Bound by its name inside the folder: a socket's path has a short limit.
        import socket
        here = os.getcwd()
        os.chdir(self.folder)
        try:
            with socket.socket(socket.AF_UNIX) as sock:
                sock.bind(self.path.name)
        finally:
            os.chdir(here)

    def _shape(self):
        st = os.lstat(self.path)
        link = os.readlink(self.path) if stat.S_ISLNK(st.st_mode) else None
        inside = sorted(os.listdir(self.path)) if stat.S_ISDIR(st.st_mode) else None
        content = self.path.read_bytes() if stat.S_ISREG(st.st_mode) else None
        return stat.S_IFMT(st.st_mode), st.st_rdev, st.st_ino, link, inside, content

    def check_untouched(self, added=()):
        """`added`: names the call was meant to write beside the node."""
        assert self._shape() == self.before, f"the {self.kind} was changed"
        assert sorted(os.listdir(self.folder)) == sorted(self.names + list(added)), \
            "something was left beside the node"


def _maker(kind):
    return lambda folder, name="node": Node(kind, folder, name)


@pytest.fixture(params=NODE_KINDS)
def node_kind(request):
    return request.param


@pytest.fixture
def not_a_file(node_kind, tmp_path):
    """Each kind of path that is not a regular file (see Node), in a folder of its own."""
    folder = tmp_path / "nodes"
    folder.mkdir()
    return Node(node_kind, folder)


@pytest.fixture
def make_node(node_kind):
    """make_node(folder, name): each kind of node under a name of the test's choice."""
    return _maker(node_kind)


@pytest.fixture(params=NOT_A_FILE_KINDS)
def make_non_file(request):
    """make_non_file(folder, name): each kind a reader of files refuses, sockets included."""
    return _maker(request.param)


@pytest.fixture(params=NOT_A_FOLDER_KINDS)
def make_non_folder(request):
    """make_non_folder(folder, name): each kind of path that is not a folder (see Node)."""
    return _maker(request.param)


# ---- temporaries that runs leave beside an output ------------------------------------------

import subprocess  # noqa: E402

# Holds each "flock:{path}" under an exclusive flock and each "lockf:{path}"
# under an exclusive record lock (fcntl/lockf) until its stdin closes.
_HOLD_LOCKED = """
import fcntl, os, sys
for arg in sys.argv[1:]:
    kind, path = arg.split(":", 1)
    fd = os.open(path, os.O_RDWR)
    if kind == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("locked", flush=True)
sys.stdin.read()
"""

# Names users give their own files that no run of the project makes, by the
# infix of the temporaries beside them: a writer keeps them, whatever they end with.
USER_NAMES = {
    ".tmp-": ["prices.tmp-backup", "report.tmp-202406", "notes.tmp-abcdef", "alpha.parquet.tmp-v2copy"],
    ".tmp.": ["report.tmp.abc123", "x.json.tmp.123456"],
    # Six characters after a bare ".": no run's temporary looks so, however it ends.
    ".": ["manifest.bin.backup", "manifest.bin.old123", "notes.txt.abcdef"],
}


class Leftovers:
    """Temporaries beside an output as other runs leave them, and a user's
    files around them. Beside an output of the call: one a killed run left
    (nobody holds its lock), one another run is writing now (held under a
    flock by another process) and one another process holds under a record
    lock. `check()` asserts that the call removed the first and kept the
    others, that it removed nothing beside an output it does not write
    (`own=False`), and that every user file stayed as it was."""

    def __init__(self):
        self.kept, self.gone, self.holders = [], [], []

    def _hold(self, *locks):
        holder = subprocess.Popen([sys.executable, "-c", _HOLD_LOCKED, *locks],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.holders.append(holder)
        assert holder.stdout.readline() == b"locked\n"

    def _place(self, path, text, keep):
        path = Path(path)
        path.write_bytes(text)
        (self.kept if keep else self.gone).append((path, text))
        return path

    def beside(self, output, infix, own=True):
        self._place(f"{output}{infix}AAAAAA", b"left by a killed run", keep=not own)
        live = self._place(f"{output}{infix}BBBBBB", b"being written", keep=True)
        held = self._place(f"{output}{infix}CCCCCC", b"held under a record lock", keep=True)
        self._hold(f"flock:{live}", f"lockf:{held}")

    def user_files(self, folder, infix):
        """The user's own files in `folder`, one of them held under a record lock by another process."""
        names = USER_NAMES[infix]
        for name in names:
            self._place(Path(folder) / name, f"the user's {name}".encode(), keep=True)
        self._hold(f"lockf:{Path(folder) / names[0]}")

    def user_file(self, path):
        """One file of the user's at `path`, whatever its name looks like."""
        return self._place(path, f"the user's {Path(path).name}".encode(), keep=True)

    def user_link(self, link, target):
        """A symbolic link at `link` to the user's file `target`: a call may
        replace the link by a file of its own, never write through it."""
        self.user_file(target)
        os.symlink(target, link)

    def check(self):
        for path, _ in self.gone:
            assert not path.exists(), f"{path.name}, left by a killed run, is still there"
        for path, text in self.kept:
            assert path.exists() and path.read_bytes() == text, f"{path.name} was removed or changed"

    def release(self):
        for holder in self.holders:
            holder.stdin.close()
            holder.wait(timeout=30)


@pytest.fixture
def leftovers():
    held = Leftovers()
    yield held
    held.release()

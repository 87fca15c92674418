"""A command run as an unprivileged user of its own under resource limits,
for the tests of what a process does when the system refuses it threads,
processes or memory.

    from unprivileged import run_unprivileged

    proc = run_unprivileged([sys.executable, "-c", script], nproc=5, writable=[tmp_path])
    assert proc.returncode == 0, proc.stderr

`run_unprivileged(command, *, nproc=None, address_space=None, writable=(),
reachable=(), cwd=None, env=None, timeout=240)` runs `command` and returns
its subprocess.CompletedProcess (text, standard output and error captured):

- The user is made for the call: a user id no process has, without an entry
  in the user database (nothing on the machine changes). Its only tasks are
  those of `command`, so `nproc` is the number of tasks (processes and
  threads, the command's own first thread among them) the command may have
  at once, whatever else runs on the machine.
- `nproc` (RLIMIT_NPROC) and `address_space` (RLIMIT_AS, in bytes) are soft
  limits: the hard ones stay, so the command may lift them again itself (for
  a second pass without the limit).
- `writable` folders (the test's own, e.g. tmp_path) are given to the user
  for the run and given back after; `cwd` (default: the first of them) is
  where the command starts.
- The interpreter, the parent's sys.path (korvanta's build, the test
  helpers), the writable folders and the `reachable` paths are made
  reachable for the user, also where they lie in a folder only root may
  enter (a home of mode 0700, the tests' temporary root): the command runs
  in a mount namespace of its own, where a folder of mode 0755 holding just
  those paths (bind mounts of them) is mounted over each such folder. No
  permission on the machine changes, and the mounts end with the command.
- `env` is added to the parent's environment, whose PYTHONPATH becomes the
  parent's sys.path; a key given as None is removed.

The test is skipped, saying why, where no such user can be made (not root,
no setpriv or prlimit) or no mount namespace set up; any other failure is
the command's result.
"""

import functools
import os
import random
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

TOOLS = ("unshare", "mount", "setpriv", "prlimit", "env")


@functools.cache
def _why_not():
    """Why no unprivileged child can be run here, or None."""
    if os.geteuid() != 0:
        return "needs root to run a child as another user"
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        return f"no {', '.join(missing)} to run a child as another user in a mount namespace"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no mount namespace can be set up here: {probe.stderr.strip()}"
    return None


def _unused_user_id():
    """A user id that no process runs under now, far above those a system gives out."""
    taken = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            taken.add(os.stat(f"/proc/{pid}").st_uid)
        except OSError:
            pass
    while (uid := random.randrange(1 << 30, (1 << 31) - 2)) in taken:
        pass
    return uid


def _hidden_ancestor(path):
    """The outermost folder on the way to `path` that others may not enter, or None."""
    for folder in [*reversed(path.parents), path]:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return folder
    return None


def _paths_to_reach(reachable, writable):
    paths = {Path(sys.executable).parent, Path(sys.prefix), Path(sys.base_prefix), Path(sys.exec_prefix)}
    paths |= {Path(p) for p in sys.path if p and os.path.isdir(p)}
    paths |= {Path(p) for p in [*reachable, *writable]}
    every = {q for p in paths for q in (Path(os.path.abspath(p)), Path(os.path.realpath(p)))}
    # A path inside another comes with it.
    return sorted(p for p in every if not any(other != p and other in p.parents for other in every))


def _mount_script(stage, paths):
    """Shell text that mounts, over each folder on the way to `paths` that
    others may not enter, a folder of `stage` holding just those paths."""
    staged = {}  # hidden folder: (its stand-in, [(path, its place in the stand-in)])
    for path in paths:
        hidden = _hidden_ancestor(path)
        if hidden is None:
            continue
        if hidden not in staged:
            stand_in = Path(tempfile.mkdtemp(dir=stage))
            stand_in.chmod(0o755)
            staged[hidden] = (stand_in, [])
        stand_in, binds = staged[hidden]
        place = stand_in
        for part in path.relative_to(hidden).parts:
            place = place / part
            place.mkdir(mode=0o755, exist_ok=True)
            place.chmod(0o755)  # whatever the umask
        binds.append((path, place))
    lines = []
    for hidden, (stand_in, binds) in staged.items():
        lines += [f"mount --rbind {shlex.quote(str(path))} {shlex.quote(str(place))}" for path, place in binds]
        lines.append(f"mount --rbind {shlex.quote(str(stand_in))} {shlex.quote(str(hidden))}")
    return " && ".join(lines) or "true"


def run_unprivileged(command, *, nproc=None, address_space=None, writable=(), reachable=(), cwd=None, env=None,
                     timeout=240):
    """`command` as a user of its own under the given soft limits (see the module's docstring)."""
    why_not = _why_not()
    if why_not:
        pytest.skip(why_not)
    uid = _unused_user_id()
    writable = [Path(folder) for folder in writable]
    cwd = Path(cwd) if cwd is not None else (writable[0] if writable else Path("/"))
    environment = os.environ | {"PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}
    environment = {k: v for k, v in (environment | (env or {})).items() if v is not None}
    # The tools run without a preloaded runtime (a sanitizer's); the command gets it back.
    preload = environment.pop("LD_PRELOAD", None)
    limits = [f"--{name}={value}:" for name, value in (("nproc", nproc), ("as", address_space)) if value is not None]
    owners = {folder: os.stat(folder) for folder in writable}
    with tempfile.TemporaryDirectory(prefix="korvanta-unprivileged-") as stage:
        mounts = _mount_script(stage, _paths_to_reach(reachable, writable))
        for folder in writable:
            os.chown(folder, uid, uid)
        try:
            script = (f"{mounts} && cd {shlex.quote(str(cwd))} && exec setpriv --reuid={uid} --regid={uid} "
                      f"--clear-groups -- prlimit {' '.join(limits)} -- env "
                      + (f"LD_PRELOAD={shlex.quote(preload)} " if preload else "") + '"$@"')
            return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *command],
                                  env=environment, capture_output=True, text=True, timeout=timeout)
        finally:
            for folder, was in owners.items():
                os.chown(folder, was.st_uid, was.st_gid)

"""The set-up's wait for a package manager that another program runs.

`apt_get_waiting` (scripts/apt_wait.sh, sourced by scripts/setup.sh) runs
here against a stand-in for apt-get, on a PATH that holds nothing else but
the few tools the function and the stand-in use: the real apt-get and dpkg
cannot be reached. The stand-in reports a held lock, as apt-get prints it,
for its first calls, then does its work; it waits for dpkg's lock as long as
DPkg::Lock::Timeout asks, as apt-get does.
"""

import shutil
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
APT_WAIT = ROOT / "scripts" / "apt_wait.sh"

# What apt-get prints for each lock another program holds.
LOCKS = {
    "dpkg": "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
            "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
            "is another process using it?",
    "lists": "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
             "E: Unable to lock directory /var/lib/apt/lists/",
    "archives": "E: Could not get lock /var/cache/apt/archives/lock. It is held by process 4242 (apt-get)\n"
                "E: Unable to lock directory /var/cache/apt/archives/",
}
NO_SUCH_PACKAGE = "E: Unable to locate package no-such-package"

STAND_IN = r"""#!/bin/bash
# apt-get -o DPkg::Lock::Timeout=N COMMAND ...: $FAILURE, or for the first
# $LOCKED_{COMMAND} calls of COMMAND the held lock $LOCK_{COMMAND}; then its work.
timeout=${2#DPkg::Lock::Timeout=}
command=$3
echo "$*" >> "$CALLS"
if [ -n "$FAILURE" ]; then
  echo "$FAILURE" >&2
  exit 100
fi
locked=LOCKED_$command lock=LOCK_$command
if [ "$(grep -c " $command" "$CALLS")" -le "${!locked:-0}" ]; then
  message=${!lock}
  case $message in *"/var/lib/dpkg/lock"*) sleep "$timeout" ;; esac  # dpkg's lock is waited for
  echo "$message" >&2
  exit 100
fi
[ "$DEBIAN_FRONTEND" = noninteractive ] || { echo "E: a prompt waits for an answer" >&2; exit 100; }
echo "Reading package lists..."
echo "$command done"
"""

# sudo as its default set-up runs it: the command gets a cleared environment.
SUDO_STAND_IN = r"""#!/bin/bash
exec env -i PATH="$PATH" CALLS="$CALLS" "$@"
"""


def waiting_message(seconds):
    return f"setup: another program runs the package manager; waiting for it, at most {seconds} s in all:"


@pytest.fixture
def stand_in(tmp_path):
    """A folder for PATH with the stand-in apt-get and the tools the steps use."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("grep", "sleep", "env"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    apt_get = bin_dir / "apt-get"
    apt_get.write_text(STAND_IN)
    apt_get.chmod(0o755)
    return bin_dir


def run_steps(bin_dir, steps, wait, locks=None, failure="", sudo=""):
    """Runs `apt_get_waiting` once per step in one shell, as setup.sh runs them.

    `locks` maps a command (update, install) to the lock its first calls find
    held, and how many of them.
    """
    calls = bin_dir.parent / "calls"
    calls.touch()
    script = "set -euo pipefail\n. " + str(APT_WAIT) + "\nSUDO=" + sudo + "\n" + "".join(
        f"apt_get_waiting {step}\n" for step in steps)
    env = {"PATH": str(bin_dir), "APT_LOCK_WAIT": str(wait), "CALLS": str(calls), "FAILURE": failure}
    for command, (lock, times) in (locks or {}).items():
        env.update({f"LOCK_{command}": LOCKS[lock], f"LOCKED_{command}": str(times)})
    started = time.monotonic()
    done = subprocess.run([shutil.which("bash"), "-c", script], env=env, capture_output=True, text=True,
                          timeout=wait + 60)
    return done, calls.read_text().splitlines(), time.monotonic() - started


@pytest.mark.parametrize("command", ["update -qq", "install -y -qq g++"])
def test_a_free_package_manager_runs_once_and_passes_its_output_on(stand_in, command):
    done, calls, _ = run_steps(stand_in, [command], wait=2)
    assert done.returncode == 0, done.stderr
    assert calls == [f"-o DPkg::Lock::Timeout=0 {command}"]
    assert done.stdout == f"Reading package lists...\n{command.split()[0]} done\n"
    assert done.stderr == ""


@pytest.mark.parametrize("command, lock", [("install -y -qq g++", "dpkg"), ("update -qq", "lists"),
                                           ("install -y -qq g++", "archives")])
def test_a_lock_held_once_is_waited_for_and_then_the_step_succeeds(stand_in, command, lock):
    done, calls, _ = run_steps(stand_in, [command], wait=2, locks={command.split()[0]: (lock, 1)})
    assert done.returncode == 0, done.stderr
    assert calls == [f"-o DPkg::Lock::Timeout=0 {command}"] * 2
    first_lock_line = LOCKS[lock].splitlines()[0]
    assert done.stdout == (f"{waiting_message(2)}\n{first_lock_line}\n"
                           f"Reading package lists...\n{command.split()[0]} done\n")
    assert done.stderr == "", "the messages of a try that waited are not shown"


def test_the_steps_wait_at_most_apt_lock_wait_in_all_then_fail_with_apt_gets_messages(stand_in):
    # The update finds the lists locked once: it pauses 5 s, then tries with
    # the 1 or 2 s left of the 7, which apt-get would wait for dpkg's lock.
    # The install finds dpkg locked for good: with the same deadline it waits
    # only for what is left, tries once more without time left, and fails
    # as apt-get does; the set-up ends there.
    done, calls, elapsed = run_steps(stand_in, ["update -qq", "install -y -qq g++", "install -y -qq cmake"],
                                     wait=7, locks={"update": ("lists", 1), "install": ("dpkg", 99)})
    assert done.returncode == 100
    assert len(calls) == 4 and calls[0] == "-o DPkg::Lock::Timeout=0 update -qq"
    left = int(calls[1].split()[1].removeprefix("DPkg::Lock::Timeout="))
    assert calls[1] == f"-o DPkg::Lock::Timeout={left} update -qq" and 1 <= left <= 2
    assert calls[2:] == ["-o DPkg::Lock::Timeout=0 install -y -qq g++"] * 2
    assert elapsed >= 7.0, "the steps gave up before APT_LOCK_WAIT"
    assert done.stderr == LOCKS["dpkg"] + "\n"
    assert done.stdout == (f"{waiting_message(7)}\n{LOCKS['lists'].splitlines()[0]}\n"
                           f"Reading package lists...\nupdate done\n"
                           f"{waiting_message(7)}\n{LOCKS['dpkg'].splitlines()[0]}\n")


def test_another_failure_is_not_waited_for(stand_in):
    done, calls, _ = run_steps(stand_in, ["install -y -qq no-such-package"], wait=30, failure=NO_SUCH_PACKAGE)
    assert done.returncode == 100
    assert calls == ["-o DPkg::Lock::Timeout=0 install -y -qq no-such-package"]
    assert done.stderr == NO_SUCH_PACKAGE + "\n" and done.stdout == ""


def test_setup_takes_its_wait_from_the_shared_file():
    # setup.sh keeps no copy of the function: the one tested here is the one it runs.
    setup = (ROOT / "scripts" / "setup.sh").read_text()
    assert ". scripts/apt_wait.sh" in setup and "apt_get_waiting() {" not in setup
    assert subprocess.run([shutil.which("bash"), "-n", str(ROOT / "scripts" / "setup.sh")]).returncode == 0


def test_apt_get_under_sudo_keeps_its_noninteractive_setting(stand_in):
    sudo = stand_in / "sudo"
    sudo.write_text(SUDO_STAND_IN)
    sudo.chmod(0o755)
    done, calls, _ = run_steps(stand_in, ["install -y -qq g++"], wait=2, sudo=str(sudo))
    assert done.returncode == 0, done.stderr
    assert calls == ["-o DPkg::Lock::Timeout=0 install -y -qq g++"]

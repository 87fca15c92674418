"""A command run where a folder is read-only, for the tests of calls that must only read."""

import shutil
import subprocess


def run_on_a_read_only_mount(folder, command, env):
    """`command` run where `folder` is mounted read-only (a bind mount in a mount namespace of its
    own); None where no such mount can be made here."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    mount = f'mount --bind "{folder}" "{folder}" && mount -o remount,ro,bind "{folder}" "{folder}"'
    for flags in (["-m"], ["-r", "-m"]):
        probe = subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && ! touch "{folder}/.probe" 2>/dev/null'],
                               capture_output=True)
        if probe.returncode == 0:
            return subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && exec "$@"', "sh", *command],
                                  env=env, capture_output=True, text=True, timeout=120)
    return None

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
    # The tools run without a preloaded sanitizer runtime; `command` gets it back.
    tools = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    preload = f'LD_PRELOAD="{env["LD_PRELOAD"]}" ' if env.get("LD_PRELOAD") else ""
    for flags in (["-m"], ["-r", "-m"]):
        probe = subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && ! touch "{folder}/.probe" 2>/dev/null'],
                               env=tools, capture_output=True)
        if probe.returncode == 0:
            return subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && {preload}exec "$@"', "sh", *command],
                                  env=tools, capture_output=True, text=True, timeout=120)
    return None

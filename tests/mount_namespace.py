"""A command run in a mount namespace of its own, after a mount made there, so that nothing
outlives it: the core of the read-only and full-disk helpers."""

import shutil
import subprocess


def run_after_mount(mount, probe, command, env, timeout=120):
    """`command` run after the shell text `mount` in a mount namespace of its own (as root, or as
    root of a user namespace where only that is allowed); `probe` is shell text that must then
    succeed. None where no such namespace and mount can be made here."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    # The tools run without a preloaded sanitizer runtime; `command` gets it back.
    tools = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    preload = f'LD_PRELOAD="{env["LD_PRELOAD"]}" ' if env.get("LD_PRELOAD") else ""
    for flags in (["-m"], ["-r", "-m"]):
        made = subprocess.run([unshare, *flags, "sh", "-c", f"{mount} && {probe}"], env=tools, capture_output=True)
        if made.returncode == 0:
            return subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && {preload}exec "$@"', "sh", *command],
                                  env=tools, capture_output=True, text=True, timeout=timeout)
    return None

"""A command run where a folder is mounted otherwise (read-only, a small tmpfs) in a mount namespace
of its own, for the tests of calls that must only read or that meet a full disk."""

import shutil
import subprocess


def _run_with_a_mount(mount, probe, command, env):
    """`command` run after the shell commands `mount` in a mount namespace of its own, once `mount`
    followed by `probe` succeeds there; None where it does not."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    # The tools run without a preloaded sanitizer runtime; `command` gets it back.
    tools = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    preload = f'LD_PRELOAD="{env["LD_PRELOAD"]}" ' if env.get("LD_PRELOAD") else ""
    for flags in (["-m"], ["-r", "-m"]):
        probed = subprocess.run([unshare, *flags, "sh", "-c", f"{mount} && {probe}"], env=tools, capture_output=True)
        if probed.returncode == 0:
            return subprocess.run([unshare, *flags, "sh", "-c", f'{mount} && {preload}exec "$@"', "sh", *command],
                                  env=tools, capture_output=True, text=True, timeout=120)
    return None


def run_on_a_read_only_mount(folder, command, env):
    """`command` run where `folder` is mounted read-only (a bind mount in a mount namespace of its
    own); None where no such mount can be made here."""
    mount = f'mount --bind "{folder}" "{folder}" && mount -o remount,ro,bind "{folder}" "{folder}"'
    return _run_with_a_mount(mount, f'! touch "{folder}/.probe" 2>/dev/null', command, env)


def run_on_a_small_tmpfs(folder, size, command, env):
    """`command` run where `folder` is a tmpfs of `size` ("256k", "8m") in a mount namespace of its
    own, so that nothing written there outlives it; None where no such mount can be made here."""
    return _run_with_a_mount(f'mount -t tmpfs -o size={size} tmpfs "{folder}"', "true", command, env)

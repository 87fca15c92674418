"""A command run where a folder is a small tmpfs that fills, for the tests of full disks."""

from mount_namespace import run_after_mount


def run_on_a_small_tmpfs(folder, size, command, env, timeout=300):
    """`command` run where `folder` is a tmpfs of `size` (e.g. "8m") in a mount namespace of its
    own; the command may make room with `mount -o remount,size=... folder`. None where no such
    mount can be made here."""
    return run_after_mount(f'mount -t tmpfs -o size={size} tmpfs "{folder}"', "true", command, env, timeout)

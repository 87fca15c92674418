"""A command run where a folder is mounted read-only in a mount namespace of its own, for the tests
of calls that must only read."""

from mount_namespace import run_after_mount


def run_on_a_read_only_mount(folder, command, env):
    """`command` run where `folder` is mounted read-only (a bind mount in a mount namespace of its
    own); None where no such mount can be made here."""
    mount = f'mount --bind "{folder}" "{folder}" && mount -o remount,ro,bind "{folder}" "{folder}"'
    return run_after_mount(mount, f'! touch "{folder}/.probe" 2>/dev/null', command, env)

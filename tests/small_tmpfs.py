"""A command run where a folder is a small tmpfs that fills, for the tests of full disks."""

from mount_namespace import run_after_mount


def run_on_a_small_tmpfs(folder, size, command, env, timeout=300):
    """`command` run where `folder` is a tmpfs of `size` (e.g. "8m") in a mount namespace of its
    own; the command may make room with `mount -o remount,size=... folder`. None where no such
    mount can be made here."""
    return run_after_mount(f'mount -t tmpfs -o size={size} tmpfs "{folder}"', "true", command, env, timeout)


def fill_the_disk(folder, name="filler"):
    """In the command: takes the rest of the disk holding `folder` with a file `name` there, until
    the next write fails for want of room (ENOSPC)."""
    import errno
    import os
    with open(os.path.join(folder, name), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e

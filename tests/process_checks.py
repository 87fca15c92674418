"""Checks on child processes shared by the tests of the runs that manage them."""

import contextlib
import os
import shlex
import signal
import time

import psutil


def default_termination_signals():
    """For preexec_fn: the run under test starts with the default actions even
    when the tests themselves run under nohup (an ignored SIGHUP would be
    inherited, and a run keeps ignored signals ignored)."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@contextlib.contextmanager
def killed_at_the_end(proc):
    """The process `proc`, killed (and reaped) when the block leaves it running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def ended_after(proc, send, timeout=60):
    """Calls send() to signal `proc` and waits for it to end; (stdout, stderr,
    seconds from the signal to the end)."""
    send()
    sent = time.monotonic()
    out, err = proc.communicate(timeout=timeout)
    return out, err, time.monotonic() - sent


def fd_listing_command(folder):
    """A shell line by which a process lists its descriptors into a file of its own in `folder`."""
    return f"ls -l /proc/$$/fd > {shlex.quote(str(folder))}/$$"


def listed_fd_targets(folder):
    """What the descriptors listed in `folder` (fd_listing_command) point at: (processes, targets)."""
    listings = list(folder.iterdir())
    return len(listings), [line.split(" -> ", 1)[1] for p in listings for line in p.read_text().splitlines()
                           if " -> " in line]


@contextlib.contextmanager
def inheritable_descriptors(folder):
    """A file in `folder` and a pipe, opened by the caller and made inheritable
    (as a subprocess with close_fds=False would pass them on); yields what a
    listing (listed_fd_targets) shows of them."""
    file_fd = os.open(folder / "callers_file", os.O_RDWR | os.O_CREAT, 0o600)
    read_end, write_end = os.pipe()
    fds = (file_fd, read_end, write_end)
    try:
        for fd in fds:
            os.set_inheritable(fd, True)
        yield {str(folder / "callers_file"), f"pipe:[{os.fstat(read_end).st_ino}]"}
    finally:
        for fd in fds:
            os.close(fd)

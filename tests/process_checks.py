"""Checks on child processes shared by the tests of the runs that manage them."""

import signal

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

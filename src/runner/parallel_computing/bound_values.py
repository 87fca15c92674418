# The values a functools.partial binds come once, with a child's first
# request ("bound_values", pickled), and are unpickled at their first use:
# the code of each task finds them through _bound_values.
_bound_pickle = None
_bound = None


def keep_bound_values(request):
    global _bound_pickle, _bound
    data = request.get("bound_values")
    if data is not None:
        _bound_pickle, _bound = data, None


def bound_values():
    global _bound
    if _bound is None:
        if _bound_pickle is None:
            raise RuntimeError("the values that functools.partial binds did not reach this process")
        import pickle
        _bound = pickle.loads(_bound_pickle)
    return _bound


def take_requests_off_stdin():
    # The request pipe, moved to a close-on-exec descriptor of its own, with
    # /dev/null put on standard input: nothing a task runs (a subprocess that
    # reads its standard input, input()) can take a byte of a request. Made
    # before the first task; the frames on the pipe are as before.
    stdin = sys.stdin.fileno()
    requests = os.dup(stdin)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, stdin)
    os.close(null)
    return requests


# A task's own os.fork() leaves a copy of this program that returns into it
# when the task's code returns or raises there. The copy must never answer
# for the child (the parent reads only the child's own replies), read its
# requests or run its own stop and exit handling: it ends at once, before
# any handler of this program runs, as an interpreter would end.
_child_pid = os.getpid()


def is_forked_copy():
    return os.getpid() != _child_pid


def end_if_forked_copy(error=None):
    # In a copy: ends it as an interpreter that `error` (None: none) reached
    # unhandled ends, by SIGINT for a KeyboardInterrupt.
    if not is_forked_copy():
        return
    if isinstance(error, KeyboardInterrupt):
        import signal
        end_by_signal(signal.SIGINT)
    os._exit(_exit_status(error))


def end_copy_by_signal(signum):
    # The first step of a child's own stop handler: a copy (should the
    # handler ever run in one) dies by the signal instead.
    if is_forked_copy():
        end_by_signal(signum)
        os._exit(128 + signum)


def end_by_signal(signum):
    # Dies by `signum` under its default action, as a process the signal
    # reaches without a handler; returns only where that cannot be set (a
    # thread other than the main one).
    import signal
    try:
        signal.signal(signum, signal.SIG_DFL)
    except ValueError:
        return
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
    os.kill(os.getpid(), signum)


def take_stops(handler):
    # This program's handler of SIGTERM and SIGINT. A task's fork copies (the
    # workers of a fork pool among them) go back to the interpreter's own
    # handling of both: a handler written in Python runs only between Python
    # steps, so a stop that lands as a copy begins to wait in native code (a
    # pool worker taking its next task) would never be acted on, and a pool
    # that ends its workers with SIGTERM would wait for them for ever.
    # Both stay blocked across the fork, so that one sent to a copy before its
    # handling is reset waits for it, instead of being noted for the handler
    # the reset then drops.
    import signal
    defaults = {signal.SIGTERM: signal.SIG_DFL, signal.SIGINT: signal.default_int_handler}
    for signum in defaults:
        signal.signal(signum, handler)
    mask_before_fork = []

    def before_fork():
        mask_before_fork.append(signal.pthread_sigmask(signal.SIG_BLOCK, defaults))

    def unblock():
        if mask_before_fork:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask_before_fork.pop())

    def in_fork_copy():
        for signum, default in defaults.items():
            if signal.getsignal(signum) is handler:
                signal.signal(signum, default)
        try:
            unblock()  # a held SIGTERM ends the copy here
        except KeyboardInterrupt:
            # A held Ctrl-C: raised inside this hook, whose errors the fork
            # only prints, it would be lost. The copy ends as an interpreter
            # that a KeyboardInterrupt reaches unhandled.
            end_by_signal(signal.SIGINT)

    os.register_at_fork(before=before_fork, after_in_child=in_fork_copy, after_in_parent=unblock)


def _exit_status(error):
    # What the interpreter would exit with for `error` left unhandled.
    if error is None:
        return 0
    if isinstance(error, SystemExit):
        if error.code is None:
            return 0
        return error.code & 0xFF if isinstance(error.code, int) else 1
    return 1


def call_task_code(function, *args):
    # function(*args) for the task's code (its exec, its function), ending a
    # forked copy that comes back through it.
    try:
        result = function(*args)
    except BaseException as error:
        end_if_forked_copy(error)
        raise
    end_if_forked_copy()
    return result

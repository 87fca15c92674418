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


# A task's own os.fork() leaves a copy of this program that returns into it
# when the task's code returns or raises there. The copy must never answer
# for the child (the parent reads only the child's own replies): it ends at
# once, before any handler of this program runs.
_child_pid = os.getpid()


def end_if_forked_copy(status=0):
    if os.getpid() != _child_pid:
        os._exit(status)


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
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)

    os.register_at_fork(before=before_fork, after_in_child=in_fork_copy, after_in_parent=unblock)


def _exit_status(error):
    # What the interpreter would exit with for `error` left unhandled.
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
        end_if_forked_copy(_exit_status(error))
        raise
    end_if_forked_copy()
    return result

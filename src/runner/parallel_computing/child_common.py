# The memory rule applies when psutil is installed. Importing it costs
# more than the rest of the start-up, so it is only looked up here and
# imported when /proc cannot give the figure directly.
try:
    import importlib.util
    _psutil_installed = importlib.util.find_spec("psutil") is not None
except (ImportError, ValueError):
    _psutil_installed = False

# Frames travel on the real standard output, kept on a private descriptor.
# Whatever the user's function prints (from Python or from native code)
# goes to standard error, which the parent forwards to its debug log, so it
# can never be read as a frame.
_frame_out = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
sys.stdout = sys.stderr

MAX_MESSAGE_SIZE = 100 * 1024 * 1024
_NAN = float("nan")


def announce_ready():
    # One frame once the start-up is over, before the first request is read:
    # the parent counts a task's time from here, so a slow start (the
    # interpreter, the imports) never counts against the task's time-out.
    # The pid lets the parent stop this process's group too where a wrapper
    # moved it into one of its own.
    payload = msgpack.packb({"ready": True, "pid": os.getpid()}, use_bin_type=True)
    _frame_out.write(struct.pack("<I", len(payload)) + payload)
    _frame_out.flush()


def _psutil_process():
    # This process as psutil sees it, or None where it cannot (a /proc of a
    # mount namespace of its own is empty): the memory rule then stays off,
    # which is no reason to refuse the interpreter.
    try:
        import psutil
    except ImportError:
        return None
    try:
        process = psutil.Process()
        process.memory_info()
    except psutil.Error:
        return None
    return process


class WorkerHealthManager:
    def __init__(self):
        self.task_count = 0
        self.error_count = 0
        # Tasks whose function raised or returned no list: they count as
        # successes for the health rules (the child itself is sound), but
        # the statistics lines say that they failed.
        self.failed_tasks = 0
        self.consecutive_errors = 0
        self.start_time = time.time()
        self.max_consecutive_errors = 5
        self.max_errors = 100
        self.max_memory_mb = 3072
        # The resident set size as psutil reports it (from /proc/self/statm),
        # read through one open descriptor: this check runs for every task.
        self._memory_rule = _psutil_installed
        self._statm = None
        self._process = None
        self._page_size = os.sysconf("SC_PAGE_SIZE")
        if self._memory_rule:
            try:
                self._statm = os.open("/proc/self/statm", os.O_RDONLY)
            except OSError:
                self._process = _psutil_process()
                self._memory_rule = self._process is not None

    def _rss_bytes(self):
        if self._statm is not None:
            return int(os.pread(self._statm, 128, 0).split()[1]) * self._page_size
        return self._process.memory_info().rss

    def record_task_success(self):
        self.task_count += 1
        self.consecutive_errors = 0

    def record_task_done(self, failed):
        self.record_task_success()
        if failed:
            self.failed_tasks += 1

    def record_task_error(self):
        self.error_count += 1
        self.consecutive_errors += 1

    def should_restart(self):
        if self.consecutive_errors >= self.max_consecutive_errors:
            print(f"Worker restart: 连续错误达到 {self.consecutive_errors} 次", file=sys.stderr)
            return True
        if self.error_count >= self.max_errors:
            print(f"Worker restart: 总错误数达到 {self.error_count} 次", file=sys.stderr)
            return True
        if self._memory_rule:
            memory_mb = self._rss_bytes() / 1024 / 1024
            if memory_mb > self.max_memory_mb:
                print(f"Worker restart: 内存使用过高 ({memory_mb:.1f}MB > {self.max_memory_mb}MB)", file=sys.stderr)
                return True
        return False

    def get_stats(self):
        return {
            "uptime": time.time() - self.start_time,
            "task_count": self.task_count,
            "error_count": self.error_count,
            "errors": self.error_count + self.failed_tasks,
            "consecutive_errors": self.consecutive_errors,
        }


health_manager = WorkerHealthManager()


def normalize_value(x):
    # What float() refuses becomes NaN alone, an int too large for a float
    # (OverflowError) included: the list's other values stay. Any other
    # exception (one of the value's own __float__) fails the task.
    if x is None:
        return _NAN
    try:
        v = float(x)
    except (ValueError, TypeError, OverflowError):
        return _NAN
    if math.isnan(v) or math.isinf(v):
        return _NAN
    return v


# {BOUND_VALUES}

_frame_in_fd = take_requests_off_stdin()


def error_text(error):
    # "KeyboardInterrupt", "SystemExit: 0", "ValueError: boom".
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


# The exit status of a child that could not get what it needs before it
# calls a task's function (the thread of the task's time-out, memory): the
# function did not run, so the task is not answered. The child's last line
# on standard error says what was refused and why; the parent gives the
# task to another child, or leaves it for the next run.
NOT_RUN_STATUS = 75


def end_without_running(what, error):
    try:
        print(f"the child process could not run the function: {what}: {error_text(error)}", file=sys.stderr)
        sys.stderr.flush()
    finally:
        os._exit(NOT_RUN_STATUS)


def task_namespace():
    # What a task's code runs in: the built-ins, and the bound values.
    return {"__builtins__": __builtins__, "_bound_values": bound_values}

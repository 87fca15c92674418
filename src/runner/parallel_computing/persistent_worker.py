import sys
import msgpack
import time
import struct
import math
import signal
import os
import traceback

# {CHILD_COMMON}
_compiled_code = {}


def _compile(func_code):
    # The text is the same for every task of a run: compile it once. Each
    # task still executes it in a fresh namespace.
    code_object = _compiled_code.get(func_code)
    if code_object is None:
        if len(_compiled_code) > 4:
            _compiled_code.clear()
        code_object = compile(func_code, "<string>", "exec")
        _compiled_code[func_code] = code_object
    return code_object


def _run_task(func_code, date, code, expected_length):
    # The values; the error text when the function raised; the type's name
    # when it returned something other than a list. The last two are told to
    # the parent, which reports such tasks at the end of the run.
    try:
        namespace = task_namespace()
    except MemoryError as e:
        end_without_running("no memory for the task's namespace", e)
    try:
        call_task_code(exec, _compile(func_code), namespace)
        func = None
        for name, obj in namespace.items():
            if callable(obj) and not name.startswith("_"):
                func = obj
                break
        if func is None:
            return [_NAN] * expected_length, "no function found in the code", None
        result = call_task_code(func, date, code)
        if isinstance(result, list):
            return [normalize_value(x) for x in result], None, None
        return [_NAN] * expected_length, None, type(result).__name__
    except BaseException as e:
        end_if_forked_copy(e)
        print(f"Task execution error for {date}, {code}: {error_text(e)}", file=sys.stderr)
        return [_NAN] * expected_length, error_text(e), None


_write_lock = None
_watchdog_thread = None
# The task being run: (date, code, expected_length, deadline, timestamp), or None.
_current_task = None
_task_timestamp = 0


def _watchdog(timeout):
    # Runs beside the task; when the task outlives its time-out it answers
    # for it with NaN values and ends the child, so a hung function can
    # neither block the reply nor run on into the next task.
    while True:
        current = _current_task
        if current is None:
            time.sleep(0.05)
            continue
        date, code, expected_length, deadline, timestamp = current
        remaining = deadline - time.monotonic()
        if remaining > 0:
            time.sleep(min(remaining, 0.05))
            continue
        with _write_lock:
            if _current_task is not current:
                continue
            print(f"Task timeout for {date}, {code} after {timeout}s", file=sys.stderr)
            health_manager.record_task_error()
            # "exiting" tells the parent that requests sent after this one
            # will not be read.
            reply = msgpack.packb({"result": {"date": date, "code": code, "timestamp": timestamp,
                                              "facs": [_NAN] * expected_length}, "exiting": True,
                                   "error": f"timed out after {timeout}s", "timed_out": True},
                                  use_bin_type=True)
            try:
                write_message(reply)
            except OSError:
                pass
            print(f"Worker restarting after task timeout for {date}, {code}", file=sys.stderr)
            sys.stderr.flush()
            os._exit(1)


def execute_task_with_timeout(func_code, date, code, expected_length, timeout={TIMEOUT}):
    global _current_task, _watchdog_thread, _write_lock
    try:
        import threading
        if _watchdog_thread is None:
            _write_lock = threading.Lock()
            watchdog = threading.Thread(target=_watchdog, args=(timeout,), daemon=True)
            watchdog.start()
            _watchdog_thread = watchdog
        _current_task = (date, code, expected_length, time.monotonic() + timeout, _task_timestamp)
    except Exception as e:
        # A thread the system refuses (a process limit), memory: before the call.
        end_without_running("the thread of the task's time-out could not start", e)
    try:
        outcome = _run_task(func_code, date, code, expected_length)
        with _write_lock:
            _current_task = None
        return outcome
    except Exception as e:
        end_if_forked_copy(e)
        _current_task = None
        print(f"Task error for {date}, {code}: {e}", file=sys.stderr)
        return [_NAN] * expected_length, error_text(e), None


def _read_exact(n):
    chunks = []
    remaining = n
    while remaining:
        chunk = os.read(_frame_in_fd, min(remaining, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def read_message_with_timeout(timeout=30):
    end_if_forked_copy()  # the requests are the child's alone
    import select
    ready, _, _ = select.select([_frame_in_fd], [], [], timeout)
    if not ready:
        return None
    header = _read_exact(4)
    if header is None:
        return None
    length = struct.unpack("<I", header)[0]
    if length == 0:
        return None
    if length > MAX_MESSAGE_SIZE:
        print(f"Message too large: {length} bytes", file=sys.stderr)
        return None
    return _read_exact(length)


def write_message(data):
    end_if_forked_copy()  # only the child answers
    try:
        _frame_out.write(struct.pack("<I", len(data)))
        _frame_out.write(data)
        _frame_out.flush()
    except OSError as e:
        print(f"Failed to write message: {e}", file=sys.stderr)
        raise


def signal_handler(signum, frame):
    end_copy_by_signal(signum)
    stats = health_manager.get_stats()
    print(f"Worker received signal {signum}, shutting down gracefully...", file=sys.stderr)
    print(f"Worker stats: uptime={stats['uptime']:.1f}s, tasks={stats['task_count']}, errors={stats['errors']}",
          file=sys.stderr)
    sys.stderr.flush()
    os._exit(0)


def _error_reply(expected_length, error):
    return msgpack.packb({"result": {"date": 0, "code": "", "timestamp": int(time.time() * 1000),
                                     "facs": [_NAN] * expected_length}, "error": error}, use_bin_type=True)


def main():
    global _task_timestamp
    expected_length = None
    checked_before_reply = False
    try:
        announce_ready()
    except OSError:
        os._exit(0)  # the parent has gone
    while True:
        end_if_forked_copy()
        try:
            # The check of this pass was already made before the last reply.
            already_checked, checked_before_reply = checked_before_reply, False
            if not already_checked and health_manager.should_restart():
                print("🔄 Worker initiating restart due to health check", file=sys.stderr)
                sys.stderr.flush()
                sys.exit(1)
            payload = read_message_with_timeout(30)
            if payload is None:
                break
            try:
                task_data = msgpack.unpackb(payload, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr)
                continue
            if not isinstance(task_data, dict):
                print(f"Error: Expected dict, got {type(task_data)}: {task_data}", file=sys.stderr)
                continue
            keep_bound_values(task_data)
            func_code = task_data["python_code"]
            task = task_data["task"]
            expected_length = task_data["expected_result_length"]
            timestamp = int(time.time() * 1000)
            _task_timestamp = timestamp
            date = task["date"]
            code = task["code"]
            returned = None
            try:
                values, error, returned = execute_task_with_timeout(func_code, date, code, expected_length,
                                                                    {TIMEOUT})
                health_manager.record_task_done(failed=error is not None or returned is not None)
            except Exception as e:
                print(f"Task execution failed for {date}, {code}: {e}", file=sys.stderr)
                values = [_NAN] * expected_length
                error = error_text(e)
                health_manager.record_task_error()
            message = {"result": {"date": date, "code": code, "timestamp": timestamp, "facs": values}}
            if error is not None:
                message["error"] = error
            if returned is not None:
                message["returned"] = returned
            # The health check of the next pass, made before the reply goes
            # out so that the parent knows not to expect further replies.
            # (A task that timed out is answered by the watchdog, which then
            # ends the child.)
            restart_due = health_manager.should_restart()
            checked_before_reply = True
            if restart_due:
                message["exiting"] = True
            write_message(msgpack.packb(message, use_bin_type=True))
            if restart_due:
                print("🔄 Worker initiating restart due to health check", file=sys.stderr)
                sys.stderr.flush()
                sys.exit(1)
        except OSError as e:
            end_if_forked_copy(e)
            print(f"🏁 Worker I/O error: {e}", file=sys.stderr)
            break
        except Exception as e:
            end_if_forked_copy(e)
            print(f"Worker error: {e}", file=sys.stderr)
            traceback.print_exc(file=sys.stderr)
            health_manager.record_task_error()
            if expected_length is None:
                raise
            try:
                write_message(_error_reply(expected_length, error_text(e)))
            except Exception as write_error:
                print(f"Failed to send error result: {write_error}", file=sys.stderr)
                break
    stats = health_manager.get_stats()
    print("🏁 Enhanced worker finished", file=sys.stderr)
    print(f"Final stats: uptime={stats['uptime']:.1f}s, tasks={stats['task_count']}, errors={stats['errors']}",
          file=sys.stderr)
    # Nothing is left to clean up: skip the interpreter's teardown so that
    # the parent sees the exit at once.
    sys.stderr.flush()
    try:
        _frame_out.flush()
    except OSError:
        pass
    os._exit(0)


take_stops(signal_handler)
print(f"🚀 Enhanced worker started (PID: {os.getpid()})", file=sys.stderr)

if __name__ == "__main__":
    main()

#!/usr/bin/env python3
import sys
import msgpack
import struct
import os
import textwrap
import traceback


def open_ack_stream():
    stream = os.fdopen(os.dup(1), "wb", buffering=0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return stream


def read_exact(stream, size):
    data = bytearray()
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


# {BOUND_VALUES}


def find_function(namespace):
    if "user_function" in namespace:
        return namespace["user_function"]
    for name, value in namespace.items():
        if callable(value) and not name.startswith("_"):
            return value
    return None


class NotLoaded(Exception):
    # The task's code could not give the function (a module the child
    # cannot import): the function never ran.
    pass


def error_text(error):
    # "MemoryError", "ValueError: boom".
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def run_task(python_code, date, code):
    # Memory refused for the namespace is a function that never ran, too.
    try:
        namespace = {"__builtins__": __builtins__, "_bound_values": bound_values}
        call_task_code(exec, python_code, namespace)
    except Exception as e:
        raise NotLoaded(error_text(e)) from e
    function = find_function(namespace)
    if function is None:
        raise LookupError("no function to call in the task code")
    call_task_code(function, date, code)


def one_line(text):
    return " ".join(str(text).split())


def main():
    acks = open_ack_stream()
    requests = os.fdopen(take_requests_off_stdin(), "rb")
    # The parent sends nothing before this line: a slow start never counts
    # against a task's time-out, and a child that cannot start is told apart
    # from a task that failed.
    try:
        # The pid lets the parent stop this process's group too where a
        # wrapper moved it into one of its own.
        acks.write(b"READY %d\n" % os.getpid())
    except OSError:
        return
    while True:
        end_if_forked_copy()  # the requests are the child's alone
        try:
            header = read_exact(requests, 4)
            if header is None:
                break
            length = struct.unpack("<I", header)[0]
            if length == 0:
                break
            payload = read_exact(requests, length)
            if payload is None:
                break
            message = msgpack.unpackb(payload, raw=False)
            keep_bound_values(message)
            task = message["task"]
            date, code = task["date"], task["code"]
            python_code = textwrap.dedent(message["python_code"])
        except Exception:
            break
        try:
            run_task(python_code, date, code)
            ack = b"DONE\n"
        except NotLoaded as e:
            end_if_forked_copy(e)
            print(f"❌ Worker无法加载函数: {date}, {code} -> {e}", file=sys.stderr, flush=True)
            print(traceback.format_exc(), file=sys.stderr, flush=True)
            ack = b"NOT_LOADED " + one_line(e).encode("utf-8", "replace") + b"\n"
        except Exception as e:
            end_if_forked_copy(e)
            print(f"❌ Worker任务失败: {date}, {code} -> {e}", file=sys.stderr, flush=True)
            print(traceback.format_exc(), file=sys.stderr, flush=True)
            ack = b"FAILED\n"
        end_if_forked_copy()  # only the child answers
        try:
            acks.write(ack)
        except Exception:
            break


if __name__ == "__main__":
    main()

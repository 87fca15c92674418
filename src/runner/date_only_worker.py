#!/usr/bin/env python3
import sys
import os
import math
import struct
import time
import select
import signal
import traceback

import msgpack
import numpy
import pandas as pd

# {CHILD_COMMON}

IDLE_TIMEOUT = 30


def signal_handler(signum, frame):
    sys.exit(0)


def read_exact(size):
    data = bytearray()
    while len(data) < size:
        chunk = os.read(_frame_in_fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def read_message_with_timeout(timeout=IDLE_TIMEOUT):
    ready, _, _ = select.select([_frame_in_fd], [], [], timeout)
    if not ready:
        return None
    header = read_exact(4)
    if header is None:
        return None
    length = struct.unpack("<I", header)[0]
    if length == 0 or length > MAX_MESSAGE_SIZE:
        return None
    return read_exact(length)


def write_message(data):
    _frame_out.write(struct.pack("<I", len(data)))
    _frame_out.write(data)
    _frame_out.flush()


def lookup(series, code):
    if code in series.index:
        return normalize_value(series.loc[code])
    if code.isascii() and code.isdigit() and int(code) in series.index:
        return normalize_value(series.loc[int(code)])
    return _NAN


def column_getter(series):
    # A label lookup per code; through a dict when every label is unique
    # (the same answers as the index, much faster than .loc per code).
    if series is None:
        return lambda code: _NAN
    if not series.index.is_unique:
        return lambda code: lookup(series, code)
    values = dict(zip(series.index, series.tolist()))

    def get(code):
        if code in values:
            return normalize_value(values[code])
        if code.isascii() and code.isdigit():
            key = int(code)
            if key in values:
                return normalize_value(values[key])
        return _NAN
    return get


def transpose_series_list(series_list, expected_length):
    codes = []
    seen = set()
    for item in series_list:
        if isinstance(item, pd.Series):
            for label in item.index:
                text = str(label)
                if text not in seen:
                    seen.add(text)
                    codes.append(text)
    columns = []
    for i in range(expected_length):
        item = series_list[i] if i < len(series_list) else None
        columns.append(item if isinstance(item, pd.Series) else None)
    getters = [column_getter(s) for s in columns]
    return [{"code": code, "facs": [get(code) for get in getters]} for code in codes]


def run_date(python_code, date, expected_length):
    # The records of the date and the number of values (Series) the function returned.
    namespace = {"__builtins__": __builtins__}
    exec(python_code, namespace)
    functions = [value for name, value in namespace.items() if callable(value) and not name.startswith("_")]
    if not functions:
        raise ValueError("No user function found")
    output = functions[0](date)
    if not isinstance(output, list):
        raise ValueError(f"Expected list[pd.Series], got {type(output)}")
    return transpose_series_list(output, expected_length), len(output)


def reply(date, timestamp, records, error=None, values=None):
    # The error text of a function that raised, and the number of values it
    # returned, go with the reply: the parent reports failed dates and
    # short or long returns at the end of the run.
    message = {"result": {"date": date, "timestamp": timestamp, "records": records}}
    if error is not None:
        message["error"] = error
    if values is not None:
        message["values"] = values
    write_message(msgpack.packb(message, use_bin_type=True))


def main():
    try:
        announce_ready()
    except OSError:
        os._exit(0)  # the parent has gone
    while True:
        try:
            if health_manager.should_restart():
                sys.exit(1)
            payload = read_message_with_timeout()
            if payload is None:
                break
            try:
                task_data = msgpack.unpackb(payload, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr, flush=True)
                continue
            if not isinstance(task_data, dict):
                continue
            python_code = task_data["python_code"]
            task = task_data["task"]
            expected_length = task_data["expected_result_length"]
            date = task["date"]
            timestamp = int(time.time() * 1000)
            error = None
            values = None
            try:
                records, values = run_date(python_code, date, expected_length)
                health_manager.record_task_success()
            except Exception as e:
                print(f"Task error for date={date}: {e}", file=sys.stderr, flush=True)
                traceback.print_exc()
                sys.stderr.flush()
                records = []
                error = f"{type(e).__name__}: {e}"
                health_manager.record_task_error()
            reply(date, timestamp, records, error, values)
        except (KeyboardInterrupt, IOError):
            break
        except Exception as e:
            print(f"Worker error: {e}", file=sys.stderr, flush=True)
            traceback.print_exc()
            sys.stderr.flush()
            health_manager.record_task_error()
            try:
                reply(0, int(time.time() * 1000), [], f"{type(e).__name__}: {e}")
            except Exception:
                break


signal.signal(signal.SIGTERM, signal_handler)
signal.signal(signal.SIGINT, signal_handler)

if __name__ == "__main__":
    main()

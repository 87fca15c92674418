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
    end_copy_by_signal(signum)
    # At once, even in the middle of the user's function: an exit request
    # raised there would be taken for the date's failure.
    sys.stderr.flush()
    os._exit(0)


def read_exact(size):
    data = bytearray()
    while len(data) < size:
        chunk = os.read(_frame_in_fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def read_message_with_timeout(timeout=IDLE_TIMEOUT):
    end_if_forked_copy()  # the requests are the child's alone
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
    end_if_forked_copy()  # only the child answers
    _frame_out.write(struct.pack("<I", len(data)))
    _frame_out.write(data)
    _frame_out.flush()


def integer_label(label):
    # The integer a label stands for: an integer, or a float of a whole
    # number (a pandas code column turns float once it holds a NaN).
    if isinstance(label, (bool, numpy.bool_)):
        return None
    if isinstance(label, (int, numpy.integer)):
        return int(label)
    if isinstance(label, (float, numpy.floating)) and math.isfinite(label) and float(label).is_integer():
        return int(label)
    return None


def code_of(label):
    # A whole-number float label gives the code its integer gives ("600000",
    # not "600000.0").
    number = integer_label(label)
    if number is not None and not isinstance(label, (int, numpy.integer)):
        return str(number)
    return str(label)


def missing_label(label):
    # A NaN (or None, NaT, NA) label stands for no stock: it gives no code.
    return label is None or (pd.api.types.is_scalar(label) and bool(pd.isna(label)))


_AMBIGUOUS = object()


def _put(table, key, value):
    table[key] = _AMBIGUOUS if key in table else value


def _digits(code):
    return code.isascii() and code.isdigit()


def column_getter(series):
    # A code's value in this Series: at the label the code came from (a
    # label whose own text is the code wins over one that gives it, as 1.0
    # gives "1"), else, for a code of digits, at the label of its integer
    # value, so that Series indexed by text and by integers combine. A code
    # that two labels of one Series give equally has no single value: NaN.
    if series is None:
        return lambda code: _NAN
    index = series.index
    values = series.tolist()
    if index.is_unique and index.inferred_type == "string":
        # Text labels only: each is its code.
        own = dict(zip(index, values))
        return lambda code: normalize_value(own[code]) if code in own else _NAN
    if index.is_unique and index.dtype.kind in "iu":
        # Integer labels only: a code stands for one when it is the
        # integer's text or, as any code of digits, its value.
        by_integer = dict(zip(index.tolist(), values))

        def get_integer(code):
            try:
                number = int(code)
            except ValueError:
                return _NAN
            if (str(number) == code or _digits(code)) and number in by_integer:
                return normalize_value(by_integer[number])
            return _NAN
        return get_integer
    own = {}
    given = {}
    by_integer = {}
    has_missing = index.hasnans
    for label, value in zip(index, values):
        if has_missing and missing_label(label):
            continue
        text = str(label)
        _put(own, text, value)
        code = code_of(label)
        if code != text:
            _put(given, code, value)
        number = integer_label(label)
        if number is not None:
            _put(by_integer, number, value)

    def get(code):
        if code in own:
            value = own[code]
        elif code in given:
            value = given[code]
        elif _digits(code) and int(code) in by_integer:
            value = by_integer[int(code)]
        else:
            return _NAN
        return _NAN if value is _AMBIGUOUS else normalize_value(value)
    return get


def transpose_series_list(series_list, expected_length):
    codes = []
    seen = set()
    for item in series_list:
        if isinstance(item, pd.Series):
            has_missing = item.index.hasnans
            for label in item.index:
                if has_missing and missing_label(label):
                    continue
                text = code_of(label)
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
    try:
        namespace = task_namespace()
    except MemoryError as e:
        end_without_running("no memory for the task's namespace", e)
    call_task_code(exec, python_code, namespace)
    functions = [value for name, value in namespace.items() if callable(value) and not name.startswith("_")]
    if not functions:
        raise ValueError("No user function found")
    output = call_task_code(functions[0], date)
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
        end_if_forked_copy()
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
            keep_bound_values(task_data)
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
            except BaseException as e:
                end_if_forked_copy(e)
                # SystemExit and KeyboardInterrupt raised by the function are
                # the date's failure too: the child lives on for the next date.
                print(f"Task error for date={date}: {error_text(e)}", file=sys.stderr, flush=True)
                traceback.print_exc()
                sys.stderr.flush()
                records = []
                error = error_text(e)
                health_manager.record_task_error()
            reply(date, timestamp, records, error, values)
        except (KeyboardInterrupt, IOError) as e:
            end_if_forked_copy(e)
            break
        except Exception as e:
            end_if_forked_copy(e)
            print(f"Worker error: {e}", file=sys.stderr, flush=True)
            traceback.print_exc()
            sys.stderr.flush()
            health_manager.record_task_error()
            try:
                reply(0, int(time.time() * 1000), [], error_text(e))
            except Exception:
                break


take_stops(signal_handler)

if __name__ == "__main__":
    main()

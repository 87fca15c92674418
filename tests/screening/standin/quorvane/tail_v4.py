"""Stand-in for the researcher's full-test worker, speaking the child's side
of the full-test frame protocol.

Requests arrive on standard input as a 4-byte little-endian length and a
msgpack map; every request gets one reply frame on standard output; a zero
length ends the worker. What the worker does per task is scripted through
QUORVANE_STANDIN_BEHAVIOURS, a JSON object whose keys are a task key, a
factor name or "*" (looked up in this order; the default is a plain
success). A behaviour is an object with "kind":

    ok        success, the task's fields echoed (optionally after "sleep" s)
    busy      success after "ms" milliseconds of busy work
    fail      "ok": false with "error" if given; "error_nil" sends nil
    raise     an uncaught exception (traceback on stderr, the child exits)
    hang      never answers
    exit      the child ends with status 3 while the task is out
    raw       the reply body is the bytes given in "hex"
    length    announces a reply of "length" bytes and sends none
    stderr    writes the byte lines given in "hex_lines" ("repeat" times) to stderr, then succeeds
    sabotage  replaces the directory "path" by a file, then succeeds
    import    imports the module "module", then succeeds

A behaviour with "wait_requests": n first waits until the children together
have read n requests (it needs QUORVANE_STANDIN_RECORD).

QUORVANE_STANDIN_IGNORE_STOP=1 makes the worker ignore the stop frame.
QUORVANE_STANDIN_RECORD names a directory that receives, per child, what it
saw at start ("start_{pid}.json") and every request frame in hex
("requests_{pid}.txt").
"""
import json
import os
import shutil
import struct
import sys
import time

import msgpack

WATCHED_VARIABLES = (
    "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS", "POLARS_MAX_THREADS", "KORVANTA_NUM_THREADS",
    "TAIL_V4_PROJECT_ROOT", "PYTHONPATH", "TAIL_V4_FULLTEST_WORKER_CONFIG",
)


def _read_exact(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _record_start(record_dir):
    seen = {
        "pid": os.getpid(),
        "argv": sys.argv,
        "executable": sys.executable,
        "script_dir_mode": os.stat(os.path.dirname(os.path.abspath(sys.argv[0]))).st_mode & 0o777,
        "cwd": os.getcwd(),
        "environment": {name: os.environ.get(name) for name in WATCHED_VARIABLES},
    }
    with open(os.path.join(record_dir, f"start_{os.getpid()}.json"), "w") as f:
        json.dump(seen, f)


def _reply(task, **changes):
    reply = {"ok": True, "task_key": task["task_key"], "factor_name": task["factor_name"],
             "stage": task["stage"], "gap": task["gap"], "error": None}
    reply.update(changes)
    return msgpack.packb(reply, use_bin_type=True)


def _wait_for_requests(record_dir, count):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        seen = 0
        for name in os.listdir(record_dir):
            if name.startswith("requests_"):
                with open(os.path.join(record_dir, name)) as f:
                    seen += len(f.read().split())
        if seen >= count:
            return
        time.sleep(0.01)


def _act(behaviour, task):
    """The reply body for one task, or None to send only a length."""
    if "wait_requests" in behaviour:
        _wait_for_requests(os.environ["QUORVANE_STANDIN_RECORD"], behaviour["wait_requests"])
    kind = behaviour.get("kind", "ok")
    if kind == "ok":
        time.sleep(behaviour.get("sleep", 0))
        return _reply(task)
    if kind == "busy":
        end = time.perf_counter() + behaviour["ms"] / 1000.0
        while time.perf_counter() < end:
            pass
        return _reply(task)
    if kind == "fail":
        reply = {"ok": False, "task_key": task["task_key"], "factor_name": task["factor_name"],
                 "stage": task["stage"], "gap": task["gap"]}
        if "error" in behaviour:
            reply["error"] = behaviour["error"]
        elif behaviour.get("error_nil"):
            reply["error"] = None
        return msgpack.packb(reply, use_bin_type=True)
    if kind == "raise":
        raise RuntimeError("stand-in failure for " + task["task_key"])
    if kind == "hang":
        time.sleep(3600)
    if kind == "exit":
        os._exit(3)
    if kind == "raw":
        return bytes.fromhex(behaviour["hex"])
    if kind == "stderr":
        for line in behaviour["hex_lines"] * behaviour.get("repeat", 1):
            os.write(2, bytes.fromhex(line))
        return _reply(task)
    if kind == "sabotage":
        shutil.rmtree(behaviour["path"])
        with open(behaviour["path"], "w") as f:
            f.write("not a directory")
        return _reply(task)
    if kind == "import":
        __import__(behaviour["module"])
        return _reply(task)
    if kind == "length":
        return None
    raise ValueError("unknown stand-in behaviour " + kind)


def run_tail_v4_fulltest_worker():
    json.loads(os.environ["TAIL_V4_FULLTEST_WORKER_CONFIG"])
    behaviours = json.loads(os.environ.get("QUORVANE_STANDIN_BEHAVIOURS") or "{}")
    default = behaviours.get("*", {"kind": "ok"})
    record_dir = os.environ.get("QUORVANE_STANDIN_RECORD")
    if record_dir:
        _record_start(record_dir)
    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = _read_exact(requests, 4)
        if header is None:
            return
        (length,) = struct.unpack("<I", header)
        if length == 0:
            break
        body = _read_exact(requests, length)
        if body is None:
            return
        if record_dir:
            with open(os.path.join(record_dir, f"requests_{os.getpid()}.txt"), "a") as f:
                f.write((header + body).hex() + "\n")
        task = msgpack.unpackb(body, raw=False)
        behaviour = behaviours.get(task["task_key"], behaviours.get(task["factor_name"], default))
        reply = _act(behaviour, task)
        if reply is None:
            replies.write(struct.pack("<I", behaviour["length"]))
        else:
            replies.write(struct.pack("<I", len(reply)) + reply)
        replies.flush()
    if os.environ.get("QUORVANE_STANDIN_IGNORE_STOP") == "1":
        time.sleep(60)

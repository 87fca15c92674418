"""A hostile sweep over every public function and class of `korvanta`.

Each case is one valid baseline call (baselines.py) with one argument replaced
by a mutation of mutations.py. Cases run in child processes under an
address-space and a time limit, many per child, each call in a fresh folder.
A call passes when it returns or raises an ordinary Python exception; it fails
on a signal, a time-out, MemoryError, SystemError, korvanta.InternalFailure
(which no argument may cause), or a peak memory far beyond its data.

    python -m hostile.sweep [--sample N] [--workers W] [--timeout S] [--slot S]
                            [--mutation M ...] [--include-known] [--json OUT] [NAME ...]

(with tests/ and the build tree on sys.path) runs the table, or part of it,
and prints the failures. KORVANTA_HOSTILE_AS_GB (default 4) sets the address
limit, KORVANTA_HOSTILE_GROWTH_MB (default 1024) the peak-memory limit.
"""
import argparse
import inspect
import json
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from hostile import baselines
from hostile.mutations import (TILED_LENGTH, File, Folder, Missing, Together, common_length, leading_length,
                               mutations_for, tile)
from hostile.paths import PathArg

ADDRESS_LIMIT = int(float(os.environ.get("KORVANTA_HOSTILE_AS_GB", "4")) * 1024 ** 3)
# A call's peak resident memory beyond this fails (the data of a call is small).
GROWTH_LIMIT = int(os.environ.get("KORVANTA_HOSTILE_GROWTH_MB", "1024")) * 1024 ** 2
SLOW_SECONDS = 5.0              # reported, not failed
BASELINE = "baseline"
TOGETHER_SLOT = "*arrays"      # the slot of the mutations applied to all arrays of one length
TILED = "@tiled"               # a slot suffix: the arrays of the common length first grown to more rows


@dataclass(frozen=True)
class Case:
    target: str          # "function" or "Class" or "Class.method"
    slot: str            # "" for the baseline, a parameter's name or TOGETHER_SLOT, maybe + TILED
    mutation: str        # BASELINE or a mutation name

    def label(self):
        return self.target if not self.slot else f"{self.target}[{self.slot}]={self.mutation}"


# ---- building calls -----------------------------------------------------------


def _signature_defaults(fn, args, kwargs):
    """Parameters with a default that the baseline leaves out, with that default."""
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return {}
    if params and params[0].name == "self":
        params = params[1:]
    out = {}
    for i, p in enumerate(params):
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) or p.default is p.empty:
            continue
        if i < len(args) or p.name in kwargs or p.kind is p.POSITIONAL_ONLY:
            continue
        out[p.name] = p.default
    return out


def _parameter_names(fn):
    try:
        names = [p.name for p in inspect.signature(fn).parameters.values()
                 if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    except (TypeError, ValueError):
        return []
    return names[1:] if names and names[0] == "self" else names


def _slots(entry, fn):
    """(slot, valid value) for every argument one may mutate; a slot is the parameter's name."""
    args, kwargs = entry["args"], entry["kwargs"]
    names = _parameter_names(fn)
    slots = [(names[i] if i < len(names) else str(i), v) for i, v in enumerate(args)]
    slots += [(k, v) for k, v in kwargs.items()]
    slots += list(_signature_defaults(fn, args, kwargs).items())
    if common_length(list(args) + list(kwargs.values())) is not None:
        slots.append((TOGETHER_SLOT, Together))
    return slots


def _is_short(entry):
    n = common_length(entry["args"] + list(entry["kwargs"].values()))
    return n is not None and n < TILED_LENGTH


def all_cases(names=None):
    """Every case of the table, in a fixed order.

    Where the baseline's arrays are short, the array mutations run a second
    time on the baseline with those arrays grown to TILED_LENGTH rows."""
    table = baselines.load()
    cases = []
    for target in sorted(table):
        if names and target.split(".")[0] not in names and target not in names:
            continue
        entry = table[target]
        cases.append(Case(target, "", BASELINE))
        slots = _slots(entry, baselines.resolve_callable(target, entry))
        for slot, value in slots:
            for mutation in mutations_for(value):
                cases.append(Case(target, slot, mutation))
        if _is_short(entry):
            n = common_length(entry["args"] + list(entry["kwargs"].values()))
            cases.append(Case(target, TILED, BASELINE))
            for slot, value in slots:
                if slot == TOGETHER_SLOT or leading_length(value) == n:
                    for mutation in mutations_for(value):
                        cases.append(Case(target, slot + TILED, mutation))
    return cases


def _materialise(value, folder):
    """Path markers become paths in `folder`; the mutation markers become paths too."""
    if isinstance(value, PathArg):
        path = folder / value.key
        return path if value.as_pathlike else str(path)
    if value is Missing:
        return str(folder / "missing" / "nothing.bin")
    if value is Folder:
        path = folder / "a_folder"
        path.mkdir(exist_ok=True)
        return str(path)
    if value is File:
        path = folder / "a_file.bin"
        path.write_bytes(b"\x00" * 64)
        return str(path)
    if isinstance(value, list):
        return [_materialise(v, folder) for v in value]
    if isinstance(value, tuple):
        return tuple(_materialise(v, folder) for v in value)
    if isinstance(value, dict):
        return {k: _materialise(v, folder) for k, v in value.items()}
    return value


def _write_tree(path, tree):
    if tree is None:
        return
    if isinstance(tree, bytes):
        path.write_bytes(tree)
        return
    path.mkdir(parents=True, exist_ok=True)
    for name, sub in tree.items():
        _write_tree(path / name, sub)


def _call(case, table, folder):
    entry = table[case.target]
    for key, tree in entry.get("files", {}).items():
        _write_tree(folder / key, tree)
    fn = baselines.resolve_callable(case.target, entry, folder=folder, materialise=_materialise)
    args, kwargs = list(entry["args"]), dict(entry["kwargs"])
    slot = case.slot
    if slot.endswith(TILED):
        slot = slot[:-len(TILED)]
        n = common_length(args + list(kwargs.values()))
        args = [tile(v, n) for v in args]
        kwargs = {k: tile(v, n) for k, v in kwargs.items()}
    if slot == TOGETHER_SLOT:
        n = common_length(args + list(kwargs.values()))
        mutate = mutations_for(Together)[case.mutation]
        args = [mutate(v) if leading_length(v) == n else v for v in args]
        kwargs = {k: mutate(v) if leading_length(v) == n else v for k, v in kwargs.items()}
    elif slot:
        names = _parameter_names(fn)
        position = int(slot) if slot.isdigit() else (names.index(slot) if slot in names[:len(args)] else None)
        if position is not None:
            args[position] = mutations_for(args[position])[case.mutation](args[position])
        else:
            valid = kwargs[slot] if slot in kwargs else _signature_defaults(fn, args, kwargs)[slot]
            kwargs[slot] = mutations_for(valid)[case.mutation](valid)
    args, kwargs = _materialise(args, folder), _materialise(kwargs, folder)
    return fn(*args, **kwargs)


# ---- the child ------------------------------------------------------------------


def _peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _outcome(error):
    import korvanta
    # The internal failure is for what no input can cause: a hostile argument
    # that reaches it is a check that raises the wrong exception.
    failed = isinstance(error, (MemoryError, SystemError, korvanta.InternalFailure))
    kind = "fail" if failed else "raised"
    text = f"{kind}:{type(error).__name__}:{str(error)[:100]}"
    return "_".join(text.split())


def child_main(report_fd, address_limit):
    """Runs the cases named on stdin; reports 'start i' and 'end i outcome seconds' lines."""
    resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))
    os.set_inheritable(report_fd, False)  # processes a call starts must not hold the report open
    request = json.loads(sys.stdin.read())
    cases = [Case(*c) for c in request["cases"]]
    table = baselines.load(lazy=True)
    report = os.fdopen(report_fd, "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    # In the chunk's own folder, which the parent removes whatever way this child ends.
    base = Path(tempfile.mkdtemp(prefix="hostile-", dir=os.environ.get("KORVANTA_HOSTILE_SCRATCH")))
    trees = os.environ.get("KORVANTA_HOSTILE_LEVEL2")
    if trees is None:
        trees = str(base / "level2")
        baselines.write_level2_trees(trees)
    import korvanta  # noqa: F401  (imported once, before the first measurement)
    import gc
    # Modules live as long as the child: what is loaded by now, and what a
    # call imports, is kept out of the collections after each call, which
    # would otherwise walk it every time.
    gc.freeze()
    modules = len(sys.modules)
    for index in range(request["first"], len(cases)):
        case = cases[index]
        folder = base / f"c{index}"
        folder.mkdir()
        os.chdir(folder)
        os.environ["KORVANTA_LEVEL2_PATH"] = os.path.join(trees, table[case.target].get("level2", "plain"))
        report.write(f"start {index}\n")
        before = _peak_rss()
        start = time.perf_counter()
        try:
            result = _call(case, table, folder)
            del result
            error_text = "ok"
        except BaseException as e:  # noqa: BLE001  (the module's internal failure included)
            error_text = _outcome(e)
            del e
        seconds = time.perf_counter() - start
        gc.collect()
        if len(sys.modules) != modules:
            gc.freeze()
            modules = len(sys.modules)
        grown = _peak_rss() - before
        os.chdir(base)
        shutil.rmtree(folder, ignore_errors=True)
        if grown > GROWTH_LIMIT and not error_text.startswith("fail"):
            report.write(f"end {index} fail:grew:{grown // 1024 ** 2}MB {seconds:.3f}\n")
            break  # a fresh child, so the next call measures its own peak
        report.write(f"end {index} {error_text} {seconds:.3f}\n")
        if case.target in baselines.ISOLATED:
            break
    shutil.rmtree(base, ignore_errors=True)
    os._exit(0)


# ---- the parent ----------------------------------------------------------------


def _spawn(cases, first, address_limit, extra_env):
    read_fd, write_fd = os.pipe()
    env = {**os.environ, **extra_env}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    env["MALLOC_ARENA_MAX"] = "4"  # malloc arenas of many threads would fill the address limit
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys; from hostile.sweep import child_main; "
         f"child_main({write_fd}, {address_limit})"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        pass_fds=(write_fd,), env=env, start_new_session=True)
    os.close(write_fd)
    proc.stdin.write(json.dumps({"first": first, "cases": [list(vars(c).values()) for c in cases]}).encode())
    proc.stdin.close()
    return proc, os.fdopen(read_fd, "r")


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run_chunk(cases, timeout, address_limit=ADDRESS_LIMIT, env=None):
    """Outcomes of `cases`: a list of (outcome, seconds), restarting the child after each death."""
    scratch = tempfile.mkdtemp(prefix="hostile-chunk-")
    try:
        return _run_chunk_in(cases, timeout, address_limit, {**(env or {}), "KORVANTA_HOSTILE_SCRATCH": scratch})
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _run_chunk_in(cases, timeout, address_limit, env):
    outcomes = [None] * len(cases)
    first = 0
    while first < len(cases):
        proc, report = _spawn(cases, first, address_limit, env)
        current, started = None, time.monotonic()
        buffer = ""
        while True:
            wait = timeout - (time.monotonic() - started) if current is not None else timeout * 4 + 60
            ready, _, _ = select.select([report], [], [], max(wait, 0))
            if not ready:
                _kill(proc)
                if current is not None:
                    outcomes[current] = ("fail:timeout", timeout)
                    first = current + 1
                else:
                    first = len(cases)
                break
            chunk = os.read(report.fileno(), 65536).decode()
            if not chunk:  # the child ended
                _kill(proc)  # with whatever it left running
                if current is not None:
                    outcomes[current] = (f"fail:signal:{-proc.returncode}" if proc.returncode < 0
                                         else f"fail:exit:{proc.returncode}", time.monotonic() - started)
                    first = current + 1
                else:
                    first = next((i for i, o in enumerate(outcomes) if o is None), len(cases))
                break
            buffer += chunk
            *lines, buffer = buffer.split("\n")
            for line in lines:
                word, index, *rest = line.split(" ")
                if word == "start":
                    current, started = int(index), time.monotonic()
                else:
                    outcomes[int(index)] = (rest[0], float(rest[1]))
                    current = None
        report.close()
    return outcomes


_shared = None


def shared_env():
    """The environment that hands the children the level-2 trees and the style
    file, written once per process (the children only read them)."""
    global _shared
    if _shared is None:
        import atexit
        folder = tempfile.mkdtemp(prefix="hostile-level2-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        baselines.write_level2_trees(folder)
        style = Path(folder) / "style.parquet"
        style.write_bytes(baselines.style_file())
        _shared = {"KORVANTA_HOSTILE_LEVEL2": folder, "KORVANTA_HOSTILE_STYLE": str(style)}
    return _shared


def run_cases(cases, timeout, workers=2, chunk=400, address_limit=ADDRESS_LIMIT):
    """Runs `cases` in `workers` parallel chunk runners; returns {case: (outcome, seconds)}.

    The chunks hold about `chunk` cases, as many chunks as keeps every
    runner busy, each every n-th case: a target's cases (the isolated ones,
    a child each, among them) spread over the runners."""
    from concurrent.futures import ThreadPoolExecutor
    count = max(1, round(len(cases) / chunk))
    count = -(-count // workers) * workers
    chunks = [part for part in (cases[i::count] for i in range(count)) if part]
    results = {}
    with ThreadPoolExecutor(workers) as pool:
        env = shared_env()
        for part, outcomes in zip(chunks, pool.map(lambda c: run_chunk(c, timeout, address_limit, env), chunks)):
            for case, outcome in zip(part, outcomes):
                results[case] = outcome if outcome is not None else ("fail:not-run", 0.0)
    return results


def known_reason(case):
    """The reason a case is excluded as known and handled elsewhere, or None."""
    case_slot = case.slot[:-len(TILED)] if case.slot.endswith(TILED) else case.slot
    for target, slot, mutation, reason in baselines.KNOWN:
        if target == case.target and slot in ("*", case_slot) and mutation in ("*", case.mutation):
            return reason
    return None


def sample(cases, count):
    """A fixed, spread sample of `count` cases that includes every baseline."""
    base = [c for c in cases if c.mutation == BASELINE]
    rest = [c for c in cases if c.mutation != BASELINE]
    if count <= len(base):
        return base
    step = max(1, len(rest) // (count - len(base)))
    return base + rest[::step]


def _result_too_large(case, outcome):
    slot = case.slot[:-len(TILED)] if case.slot.endswith(TILED) else case.slot
    return outcome.startswith(("fail:MemoryError", "fail:grew")) and (case.target, slot) in baselines.RESULT_TOO_LARGE


def failures(results):
    return {c: o for c, o in results.items() if o[0].startswith("fail") and not _result_too_large(c, o[0])}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*")
    parser.add_argument("--sample", type=int, default=0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--include-known", action="store_true")
    parser.add_argument("--slot", help="only the cases of this argument slot (e.g. '*arrays')")
    parser.add_argument("--mutation", action="append", help="only the cases of these mutations")
    parser.add_argument("--json", help="write every outcome to this file")
    options = parser.parse_args(argv)
    cases = all_cases(set(options.names) or None)
    if not options.include_known:
        cases = [c for c in cases if known_reason(c) is None]
    if options.slot:
        cases = [c for c in cases if c.slot == options.slot or c.slot.endswith(options.slot)]
    if options.mutation:
        cases = [c for c in cases if c.mutation in options.mutation]
    if options.sample:
        cases = sample(cases, options.sample)
    start = time.monotonic()
    results = run_cases(cases, options.timeout, options.workers)
    elapsed = time.monotonic() - start
    bad = failures(results)
    baseline_raised = [c for c, o in results.items() if c.slot == "" and o[0] != "ok"]
    slow = [(c, o) for c, o in results.items() if o[1] > SLOW_SECONDS and not o[0].startswith("fail")]
    print(f"{len(cases)} calls in {elapsed:.1f} s; {len(bad)} failed; "
          f"{len(baseline_raised)} baselines raised; {len(slow)} slower than {SLOW_SECONDS} s")
    for c in baseline_raised:
        print("baseline", c.target, results[c][0])
    for c, o in slow:
        print("slow", c.label(), f"{o[1]:.1f} s", o[0])
    for c, o in sorted(bad.items(), key=lambda x: x[0].label()):
        print("FAIL", c.label(), o[0], f"{o[1]:.1f} s")
    if options.json:
        Path(options.json).write_text(json.dumps(
            [[c.target, c.slot, c.mutation, o[0], o[1]] for c, o in results.items()]))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

"""Records one small, valid call per public function while the test suite runs.

    .venv/bin/python -m pytest -q -p hostile.record tests/<folders>

(with tests/ on sys.path) wraps every function of `korvanta`, keeps for each
the smallest successful call whose arguments pickle, and writes the table to
$KORVANTA_BASELINES_OUT (default tests/hostile/recorded.pickle.xz) at the end
of the session, merged with what the file held (the better call wins). Path arguments that name files or folders are stored with their
contents and replaced by `PathArg` markers, so a sweep can rebuild them in a
fresh folder. Class constructors and methods are not recorded (see
baselines.py).
"""
import functools
import inspect
import lzma
import os
import pickle
import time
from pathlib import Path

import numpy as np

from hostile.paths import PathArg

MAX_PICKLE = 64 * 1024       # larger calls are kept only while nothing smaller is known
MAX_FILES = 256 * 1024       # the total bytes of files one call may carry
MAX_SECONDS = 2.0

_best = {}


def _array_lengths(value, out):
    if isinstance(value, np.ndarray):
        out.append(value.size)
    elif isinstance(value, (list, tuple)) and (not value or not isinstance(value[0], (str, bytes))):
        out.append(len(value))  # an empty list too: a call on it is degenerate
    return out


def _disk_bytes(value, depth=0):
    """The bytes of the files that a path argument names (0 for other values)."""
    if depth < 2 and isinstance(value, (list, tuple, dict)) and len(value) <= 64:
        items = value.values() if isinstance(value, dict) else value
        return sum(_disk_bytes(v, depth + 1) for v in items)
    if not _looks_like_path(value):
        return 0
    p = Path(value)
    if p.is_file():
        return p.stat().st_size
    if p.is_dir():
        return sum(f.stat().st_size for f in p.rglob("*") if f.is_file())
    return 0


def _rank(args, kwargs, size):
    lengths = []
    for v in list(args) + list(kwargs.values()):
        _array_lengths(v, lengths)
    degenerate = bool(lengths) and min(lengths) < 4
    size += _disk_bytes(list(args) + list(kwargs.values()))
    return (size > MAX_PICKLE, degenerate, size)


def _snapshot(path):
    """The contents under `path`: bytes for a file, a dict for a folder, None when absent."""
    p = Path(path)
    if p.is_file():
        return p.read_bytes()
    if p.is_dir():
        return {c.name: _snapshot(c) for c in sorted(p.iterdir())}
    return None


def _bytes_in(tree):
    if tree is None:
        return 0
    if isinstance(tree, bytes):
        return len(tree)
    return sum(_bytes_in(v) for v in tree.values())


def _looks_like_path(value):
    if isinstance(value, os.PathLike):
        return True
    if not isinstance(value, str) or not value or "\x00" in value or len(value) > 4096:
        return False
    return os.sep in value or os.path.exists(value)


def _replace_paths(value, files):
    if isinstance(value, np.ndarray):
        return np.array(value)  # a plain, writable array (test subclasses do not load elsewhere)
    if isinstance(value, (list, tuple)) and len(value) <= 64:
        items = [_replace_paths(v, files) for v in value]
        return type(value)(items) if isinstance(value, tuple) else items
    if isinstance(value, dict) and len(value) <= 64:
        return {k: _replace_paths(v, files) for k, v in value.items()}
    if _looks_like_path(value):
        text = os.fspath(value)
        key = f"p{len(files)}_{Path(text).name or 'root'}"
        tree = _snapshot(text)
        files[key] = tree
        return PathArg(key, isinstance(value, os.PathLike), is_dir=isinstance(tree, dict))
    return value


def _rough_size(value, depth=0):
    if isinstance(value, np.ndarray):
        return value.nbytes
    if isinstance(value, (bytes, str)):
        return len(value)
    if depth < 3 and isinstance(value, (list, tuple)):
        return sum(_rough_size(v, depth + 1) for v in value[:1000]) + 8 * len(value)
    if depth < 3 and isinstance(value, dict):
        return sum(_rough_size(v, depth + 1) for v in list(value.values())[:1000])
    return 64


def _recording(name, call, args, kwargs):
    """Runs `call()`; keeps (args, kwargs) as the baseline of `name` when it is the best so far."""
    if _rough_size(list(args) + list(kwargs.values())) > 16 * MAX_PICKLE:
        return call()
    try:
        size = len(pickle.dumps((args, kwargs), protocol=5))
    except Exception:  # noqa: BLE001  (arguments that do not pickle are not recorded)
        return call()
    rank = _rank(args, kwargs, size)
    current = _best.get(name)
    if current is not None and current["rank"] <= rank:
        return call()
    files = {}
    try:
        stored = pickle.dumps((_replace_paths(list(args), files), _replace_paths(dict(kwargs), files)),
                              protocol=5)
    except Exception:  # noqa: BLE001
        return call()
    start = time.perf_counter()
    result = call()
    if time.perf_counter() - start <= MAX_SECONDS and _bytes_in(files) <= MAX_FILES:
        _best[name] = {"rank": rank, "call": stored, "files": files}
    return result


def _wrap(name, fn):
    @functools.wraps(fn)
    def recorded(*args, **kwargs):
        return _recording(name, lambda: fn(*args, **kwargs), args, kwargs)
    return recorded


def _wrap_method(name, descriptor):
    def method(self, *args, **kwargs):
        return _recording(name, lambda: descriptor(self, *args, **kwargs), args, kwargs)
    method.__name__ = descriptor.__name__
    method.__doc__ = descriptor.__doc__
    return method


def pytest_configure(config):
    import korvanta
    for name in korvanta.__all__:
        obj = getattr(korvanta, name)
        if not inspect.isclass(obj):
            setattr(korvanta, name, _wrap(name, obj))
            continue
        for attr, member in list(vars(obj).items()):
            if not attr.startswith("_") and inspect.ismethoddescriptor(member) and callable(member):
                setattr(obj, attr, _wrap_method(f"{name}.{attr}", member))


def pytest_sessionfinish(session, exitstatus):
    out = Path(os.environ.get("KORVANTA_BASELINES_OUT", Path(__file__).with_name("recorded.pickle.xz")))
    merged = {}
    if out.exists():
        merged = pickle.loads(lzma.decompress(out.read_bytes()))
    for name, entry in _best.items():
        if name not in merged or merged[name]["rank"] > entry["rank"]:
            merged[name] = entry
    out.write_bytes(lzma.compress(pickle.dumps(merged, protocol=5), preset=9 | lzma.PRESET_EXTREME))

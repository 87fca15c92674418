"""The table of hostile argument mutations, keyed by the kind of the valid value.

Each entry maps a mutation name to a function of the valid value that returns
the hostile one. `mutations_for(value)` picks the table that fits the value's
kind; the sweep applies every mutation of it to one argument at a time.
"""
import numpy as np

from hostile.paths import PathArg

NAN, INF = float("nan"), float("inf")


class Missing:
    """A path (inside the call's folder) that does not exist."""


class Folder:
    """A path that names an existing, empty folder."""


class File:
    """A path that names an existing small file (where a folder is expected)."""


def _set_first(a, value):
    out = np.array(a, dtype=np.float64 if a.dtype.kind not in "fc" else a.dtype, copy=True)
    if out.size:
        out.flat[0] = value
    return out


def _set_middle(a, value):
    out = np.array(a, dtype=np.float64 if a.dtype.kind not in "fc" else a.dtype, copy=True)
    if out.size:
        out.flat[out.size // 2] = value
    return out


def _strided(a):
    """The same values through a view with a stride of two elements."""
    if a.ndim == 0:
        return a
    return np.repeat(a, 2, axis=0)[::2]


def _constant(a):
    """Every element the first one (the zero-d value of an empty array: none)."""
    if not a.size:
        return a
    return np.full(a.shape, a.flat[0], dtype=a.dtype)


# A quarter of the rows, one and none: with the other arrays at their full
# length, every pair of arrays of different lengths.
ARRAY = {
    "empty": lambda a: a[:0] if a.ndim else a.reshape(1)[:0],
    "len1": lambda a: a[:1] if a.ndim else a,
    "quarter": lambda a: a[:len(a) // 4] if a.ndim else a,
    "drop_last": lambda a: a[:-1] if a.ndim else a,
    "first_nan": lambda a: _set_first(a, NAN),
    "middle_inf": lambda a: _set_middle(a, INF),
    "middle_neg_inf": lambda a: _set_middle(a, -INF),
    "all_nan": lambda a: np.full(a.shape, NAN),
    "constant": _constant,
    "huge_values": lambda a: np.full(a.shape, 1e300),
    "int64_max": lambda a: np.full(a.shape, np.iinfo(np.int64).max, dtype=a.dtype) if a.dtype == np.int64
    else np.full(a.shape, 9.3e18),
    "negative_values": lambda a: -np.abs(a.astype(np.float64)) - 1.0 if a.dtype.kind in "biuf" else a,
    "strided": _strided,
    "reversed": lambda a: a[::-1] if a.ndim else a,
    "as_int64": lambda a: a.astype(np.int64) if a.dtype.kind in "biuf" else a.astype(object),
    "as_float32": lambda a: a.astype(np.float32) if a.dtype.kind in "biuf" else a,
    "as_bool": lambda a: a.astype(bool) if a.dtype.kind in "biuf" else a,
    "as_object": lambda a: a.astype(object),
    "as_text": lambda a: a.astype(str),
    "zero_d": lambda a: np.asarray(a.flat[0]) if a.size else np.asarray(0.0),
    "extra_dim": lambda a: a[None, ...],
    "as_list": lambda a: a.tolist(),
    "none": lambda a: None,
}

ARRAY_2D = {
    "no_columns": lambda a: a[:, :0],
    "few_rows_no_columns": lambda a: a[:5, :0],
    "one_column": lambda a: a[:, :1],
    "transposed": lambda a: a.T,
    "fortran": lambda a: np.asfortranarray(a),
    "column_strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "flattened": lambda a: a.ravel(),
}

SEQUENCE = {
    "empty": lambda s: type(s)(),
    "len1": lambda s: type(s)(list(s)[:1]),
    "quarter": lambda s: type(s)(list(s)[:len(s) // 4]),
    "drop_last": lambda s: type(s)(list(s)[:-1]),
    "none_item": lambda s: type(s)([None] + list(s)[1:]),
    "nan_item": lambda s: type(s)([NAN] + list(s)[1:]),
    "all_nan": lambda s: type(s)([NAN] * len(s)),
    "constant": lambda s: type(s)(list(s)[:1] * len(s)),
    "text_item": lambda s: type(s)(["x"] + list(s)[1:]),
    "nul_item": lambda s: type(s)(["a\x00b"] + list(s)[1:]),
    "huge_int_item": lambda s: type(s)([2 ** 63] + list(s)[1:]),
    "none": lambda s: None,
    "text": lambda s: "abc",
}

INT = {
    "zero": lambda v: 0,
    "minus_one": lambda v: -1,
    "int32_min": lambda v: -(2 ** 31),
    "int32_over": lambda v: 2 ** 31,
    "ten_million": lambda v: 10 ** 7,
    "two_pow_62": lambda v: 2 ** 62,
    "int64_over": lambda v: 2 ** 63,
    "int64_min": lambda v: -(2 ** 63),
    "float": lambda v: 1.5,
    "nan": lambda v: NAN,
    "text": lambda v: "1",
    "none": lambda v: None,
}

FLOAT = {
    "nan": lambda v: NAN,
    "inf": lambda v: INF,
    "neg_inf": lambda v: -INF,
    "zero": lambda v: 0.0,
    "minus_one": lambda v: -1.0,
    "huge": lambda v: 1e308,
    "tiny": lambda v: 5e-324,
    "int64_over": lambda v: 2 ** 63,
    "text": lambda v: "1.0",
    "none": lambda v: None,
}

BOOL = {
    "none": lambda v: None,
    "int_two": lambda v: 2,
    "text": lambda v: "yes",
}

TEXT = {
    "empty": lambda v: "",
    "nul": lambda v: "\x00",
    "embedded_nul": lambda v: v + "\x00x",
    "lone_surrogate": lambda v: "\udcff",
    "long": lambda v: "x" * 100_000,
    "other_word": lambda v: "not_a_known_option",
    "bytes": lambda v: v.encode("utf-8", "surrogatepass"),
    "int": lambda v: 1,
    "none": lambda v: None,
}

PATH = {
    "missing": lambda v: Missing,
    "folder": lambda v: Folder,
    "file": lambda v: File,
    "empty": lambda v: "",
    "embedded_nul": lambda v: "a\x00b",
    "none": lambda v: None,
    "int": lambda v: 3,
}

NONE = {
    "zero": lambda v: 0,
    "minus_one": lambda v: -1,
    "text": lambda v: "x",
    "empty_array": lambda v: np.zeros(0),
    "nan_array": lambda v: np.array([NAN]),
}

DICT = {
    "empty": lambda d: {},
    "none_values": lambda d: {k: None for k in d},
    "none": lambda d: None,
    "list": lambda d: [1, 2],
}

CALLABLE = {
    "none": lambda f: None,
    "builtin_len": lambda f: len,
    "not_callable": lambda f: 3,
}

FRAME = {
    "empty": lambda f: f.iloc[:0],
    "len1": lambda f: f.iloc[:1],
    "all_nan": lambda f: f.astype(float) * NAN if f.select_dtypes("number").shape == f.shape else f.iloc[:0],
    "values": lambda f: f.to_numpy(),
    "none": lambda f: None,
}

OTHER = {
    "none": lambda v: None,
    "text": lambda v: "x",
}


# For a parameter the baseline leaves at its default, whose type the text
# signature does not tell ("name=..."): counts, sizes, options and paths alike.
DEFAULTED = {
    "zero": lambda v: 0,
    "minus_one": lambda v: -1,
    "int32_over": lambda v: 2 ** 31,
    "ten_million": lambda v: 10 ** 7,
    "two_pow_62": lambda v: 2 ** 62,
    "int64_over": lambda v: 2 ** 63,
    "nan": lambda v: NAN,
    "inf": lambda v: INF,
    "neg_inf": lambda v: -INF,
    "minus_one_float": lambda v: -1.0,
    "huge": lambda v: 1e308,
    "empty_text": lambda v: "",
    "unknown_text": lambda v: "not_a_known_option",
    "embedded_nul": lambda v: "a\x00b",
    "missing_path": lambda v: Missing,
    "empty_array": lambda v: np.zeros(0),
    "none": lambda v: None,
}


class Together:
    """The slot of a mutation applied to every array argument of the common length at once."""


def leading_length(value):
    if isinstance(value, np.ndarray) and value.ndim:
        return value.shape[0]
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, (int, float)) for v in value):
        return len(value)
    return None


def common_length(values):
    """The most frequent leading length (two or more) of the array and number-list arguments."""
    lengths = [n for n in map(leading_length, values) if n is not None and n >= 2]
    return max(set(lengths), key=lengths.count) if lengths else None


def _sequence_too(mutation):
    """An array mutation that also applies to a list of numbers (converted and back)."""
    def apply(value):
        if isinstance(value, np.ndarray):
            return mutation(value)
        return type(value)(mutation(np.asarray(value, dtype=np.float64)).tolist())
    return apply


# Every argument of the common length mutated alike, so the lengths still agree
# and the call reaches the computation with empty, tiny or hostile data.
TOGETHER = {name: _sequence_too(ARRAY[name]) for name in (
    "empty", "len1", "first_nan", "middle_inf", "all_nan", "constant", "huge_values", "int64_max", "negative_values",
    "strided", "reversed")}
TOGETHER["no_columns"] = _sequence_too(lambda a: a[:, :0] if a.ndim == 2 else a)
TOGETHER["len2"] = _sequence_too(lambda a: a[:2])
TOGETHER["repeated_first"] = _sequence_too(lambda a: np.repeat(a[:1], len(a), axis=0))


TILED_LENGTH = 48


def _tile_array(a, length):
    """`a` repeated along its first axis to `length` rows; a non-decreasing series keeps rising."""
    reps = -(-length // a.shape[0])
    out = np.concatenate([a] * reps, axis=0)[:length]
    if a.ndim == 1 and a.dtype.kind in "iuf" and a.shape[0] > 1 and np.all(np.diff(a) >= 0):
        span = a[-1] - a[0] + (a[1] - a[0] if a[1] > a[0] else 1)
        out = out + (np.arange(length) // a.shape[0]).astype(a.dtype) * span
    return out


def tile(value, n, length=TILED_LENGTH):
    """An argument of the common length n grown to `length` rows; other arguments unchanged."""
    if leading_length(value) != n:
        return value
    if isinstance(value, np.ndarray):
        return _tile_array(value, length)
    return type(value)(_tile_array(np.asarray(value), length).tolist())


def mutations_for(value):
    """The mutation table that fits `value`."""
    if value is Ellipsis:
        return DEFAULTED
    if value is Together:
        return TOGETHER
    if isinstance(value, PathArg):
        return PATH
    if isinstance(value, bool) or isinstance(value, np.bool_):
        return BOOL
    if isinstance(value, (int, np.integer)):
        return INT
    if isinstance(value, (float, np.floating)):
        return FLOAT
    if isinstance(value, str):
        return TEXT
    if value is None:
        return NONE
    if isinstance(value, np.ndarray):
        return {**ARRAY, **ARRAY_2D} if value.ndim == 2 else ARRAY
    if isinstance(value, (list, tuple)):
        return SEQUENCE
    if isinstance(value, dict):
        return DICT
    if type(value).__name__ in ("DataFrame", "Series"):
        return FRAME
    if callable(value):
        return CALLABLE
    return OTHER

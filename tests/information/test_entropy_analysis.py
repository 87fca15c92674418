"""Shannon entropies of continuous, discrete and binned data, whole arrays and per row or column."""
import math
from collections import Counter
from decimal import ROUND_HALF_EVEN, Context, Decimal

import numpy as np
import pytest
import scipy.stats

import korvanta

NAN = float("nan")
LN2, LN3 = math.log(2), math.log(3)


def symbol(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    exact = Context(prec=400, rounding=ROUND_HALF_EVEN)
    text = format(Decimal(float(v)).quantize(Decimal("1e-10"), context=exact), "f")  # from the exact binary value
    return "-" + text if math.copysign(1, v) < 0 and not text.startswith("-") else text


def entropy_of(symbols):
    n = len(symbols)
    return -sum(c / n * math.log(c / n) for c in Counter(symbols).values()) if n else 0.0


def equal_width(values, b):
    valid = [v for v in values if not math.isnan(v)]
    if len(valid) < 2 or abs(max(valid) - min(valid)) < 2.220446049250313e-16:
        return [0] * len(values)
    lo, width = min(valid), (max(valid) - min(valid)) / b
    out = []
    for v in values:
        if math.isnan(v):
            out.append(b)
            continue
        q = math.floor((v - lo) / width) if not math.isnan((v - lo) / width) else 0
        out.append(min(max(q, 0), b - 1))
    return out


def equal_frequency(values, b):
    pos = [i for i, v in enumerate(values) if not math.isnan(v)]
    out = [0] * len(values)
    if not pos:
        return out
    pos.sort(key=lambda i: values[i])
    step = len(pos) / b
    for r, i in enumerate(pos):
        out[i] = min(math.floor(r / step), b - 1)
    return [b if math.isnan(v) else out[i] for i, v in enumerate(values)]


@pytest.mark.parametrize("values, expected", [
    ([], 0.0),
    ([1.0, 1.0, 1.0], -0.0),
    ([1.0, 2.0], LN2),
    ([0.1, 0.1 + 1e-12], -0.0),
    ([0.0, -0.0], LN2),
    ([-1e-12, 0.0], LN2),                    # rounds to "-0.0000000000"
    ([NAN, NAN, 1.0], entropy_of(["NaN", "NaN", "1"])),
    ([math.inf, -math.inf, math.inf], entropy_of([1, 2, 1])),
    ([0.12345678905, 0.1234567891], -0.0),   # 0.12345678905 lies below the tie in binary
])
def test_continuous_worked_examples(values, expected):
    got = korvanta.calculate_entropy_1d(np.array(values, float))
    assert got == pytest.approx(expected, abs=1e-15)
    assert math.copysign(1, got) == math.copysign(1, expected)


def test_continuous_symbols_are_correctly_rounded_ten_digit_texts():
    rng = np.random.default_rng(0)
    values = np.concatenate([np.round(rng.normal(size=300), 10) + rng.choice([0, 4e-11, 6e-11, 5e-11], 300),
                             -np.abs(rng.normal(size=50)) * 1e-11, [1e300, -1e300, 2.5e-10, 3.5e-10, 5e-11]])
    want = entropy_of([symbol(v) for v in values])
    assert korvanta.calculate_entropy_1d(values) == pytest.approx(want, rel=1e-13)


@pytest.mark.parametrize("seed", range(4))
def test_discrete_entropy_matches_scipy(seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(-5, 5 + 10 ** (seed + 1), size=20000) * (1 if seed < 3 else 2 ** 40)
    data[-1] = 10 ** 9 if seed == 1 else data[-1]   # one far value, found last
    want = scipy.stats.entropy(np.unique(data, return_counts=True)[1])
    assert korvanta.calculate_entropy_discrete_1d(data) == pytest.approx(want, rel=1e-12)
    assert korvanta.calculate_entropy_discrete_1d(data[::2]) == pytest.approx(
        scipy.stats.entropy(np.unique(data[::2], return_counts=True)[1]), rel=1e-12)
    assert korvanta.calculate_entropy_discrete_1d(np.array([1, 1, 2, 2])) == pytest.approx(LN2)
    assert korvanta.calculate_entropy_discrete_1d(np.array([], np.int64)) == 0.0
    extremes = np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0])
    assert korvanta.calculate_entropy_discrete_1d(extremes) == pytest.approx(math.log(3))


@pytest.mark.parametrize("values, b, method, labels", [
    ([0, 1, 2, 3], 2, "equal_width", [0, 0, 1, 1]),
    ([5, 5, NAN], 2, "equal_width", [0, 0, 0]),
    ([1, 2, NAN], 2, "equal_width", [0, 1, 2]),
    ([NAN, 3.0], 4, "equal_width", [0, 0]),                # fewer than two valid values
    ([1.0, math.inf, 2.0], 3, "equal_width", [0, 0, 0]),  # infinite width: quotients 0 or NaN
    (list(range(10)), 3, "equal_frequency", [0] * 4 + [1] * 3 + [2] * 3),
    ([7.0] * 10, 3, "equal_frequency", [0] * 4 + [1] * 3 + [2] * 3),
    ([NAN, NAN], 3, "equal_frequency", [0, 0]),
    ([1.0, NAN], 3, "equal_frequency", [0, 3]),
    ([3.0, 1.0, 2.0, 1.0], 2, "equal_frequency", [1, 0, 1, 0]),
])
def test_binning_rules(values, b, method, labels):
    rule = equal_width if method == "equal_width" else equal_frequency
    assert rule([float(v) for v in values], b) == labels
    got = korvanta.calculate_binned_entropy_1d(np.array(values, float), b, method)
    assert got == pytest.approx(entropy_of(labels), abs=1e-15)
    assert math.copysign(1, got) == math.copysign(1, entropy_of(labels) if len(set(labels)) > 1 else -0.0)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("method", [None, "equal_width", "equal_frequency"])
def test_binned_entropy_matches_the_reference(seed, method):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=200)
    values[rng.random(200) < 0.1] = NAN
    rule = equal_frequency if method == "equal_frequency" else equal_width
    b = int(rng.integers(1, 12))
    got = korvanta.calculate_binned_entropy_1d(values, b, method)
    assert got == pytest.approx(entropy_of(rule(list(values), b)), rel=1e-12)


@pytest.mark.parametrize("fn, dtype, extra", [
    (korvanta.calculate_entropy_2d, float, ()),
    (korvanta.calculate_entropy_discrete_2d, np.int64, ()),
    (korvanta.calculate_binned_entropy_2d, float, (3, "equal_frequency")),
])
def test_two_dimensional_reductions_in_any_layout(fn, dtype, extra):
    rng = np.random.default_rng(5)
    base = rng.integers(0, 4, size=(7, 10)).astype(dtype)
    one = {korvanta.calculate_entropy_2d: korvanta.calculate_entropy_1d,
           korvanta.calculate_entropy_discrete_2d: korvanta.calculate_entropy_discrete_1d,
           korvanta.calculate_binned_entropy_2d: korvanta.calculate_binned_entropy_1d}[fn]
    for data in (base, base.T, base[::2, ::3], np.asfortranarray(base)):
        rows = fn(data, *extra, axis=1)
        cols = fn(data, *extra, axis=0)
        assert rows.shape == (data.shape[0],) and cols.shape == (data.shape[1],)
        np.testing.assert_allclose(rows, [one(np.ascontiguousarray(r), *extra) for r in data], rtol=1e-13)
        np.testing.assert_allclose(cols, [one(np.ascontiguousarray(c), *extra) for c in data.T], rtol=1e-13)
        assert fn(data, *extra) == pytest.approx(one(data.ravel().copy(), *extra), rel=1e-13)
        assert fn(data, *extra, axis=None) == pytest.approx(one(data.ravel().copy(), *extra), rel=1e-13)


def test_empty_shapes():
    assert korvanta.calculate_entropy_2d(np.zeros((0, 3))) == 0.0
    assert korvanta.calculate_entropy_2d(np.zeros((2, 0)), axis=1).tolist() == [0.0, 0.0]
    assert korvanta.calculate_binned_entropy_2d(np.zeros((3, 0)), 2, "nope", axis=1).tolist() == [0.0] * 3
    assert korvanta.calculate_binned_entropy_2d(np.zeros((0, 4)), 2, "nope") == 0.0
    assert korvanta.calculate_binned_entropy_1d(np.array([]), 0, "nope") == 0.0


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.calculate_entropy_2d(np.ones((2, 3)), axis=2), ValueError, "axis must be None, 0, or 1"),
    (lambda: korvanta.calculate_entropy_discrete_2d(np.ones((2, 3), np.int64), axis=-1), ValueError,
     "axis must be None, 0, or 1"),
    (lambda: korvanta.calculate_binned_entropy_1d(np.ones(1), 0), ValueError, "n_bins must be greater than 0"),
    (lambda: korvanta.calculate_binned_entropy_1d(np.ones(1), 0, "nope"), ValueError, "n_bins must be greater than 0"),
    (lambda: korvanta.calculate_binned_entropy_1d(np.ones(2), 2, "Equal_width"), ValueError,
     "bin_method must be 'equal_width' or 'equal_frequency'"),
    (lambda: korvanta.calculate_binned_entropy_2d(np.zeros((0, 0)), 0), ValueError, "n_bins must be greater than 0"),
    (lambda: korvanta.calculate_binned_entropy_2d(np.ones((2, 2)), 2, "x", axis=5), ValueError, "axis must be"),
    (lambda: korvanta.calculate_binned_entropy_2d(np.ones((2, 2)), 2, "x", axis=0), ValueError, "bin_method must"),
    (lambda: korvanta.calculate_binned_entropy_1d(np.array([]), -1), OverflowError, None),
    (lambda: korvanta.calculate_binned_entropy_1d(np.array([]), 2, 5), TypeError, "argument 'bin_method'"),
    (lambda: korvanta.calculate_entropy_1d(np.ones(3, np.int64)), TypeError, "argument 'data'"),
    (lambda: korvanta.calculate_entropy_discrete_1d(np.ones(3)), TypeError, "argument 'data'"),
    (lambda: korvanta.calculate_entropy_2d(np.ones(3)), TypeError, "argument 'data'"),
    (lambda: korvanta.calculate_entropy_2d(np.ones((2, 2)), axis=2**40), OverflowError, None),
    (lambda: korvanta.calculate_entropy_2d(np.ones((2, 2)), axis="0"), TypeError, "argument 'axis'"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()

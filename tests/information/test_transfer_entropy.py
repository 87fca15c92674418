"""Transfer entropy over rank classes, plain and with missing values."""
import math

import numpy as np
import pytest

import korvanta

NAN = float("nan")


def ranks(values, c):
    order = sorted(range(len(values)), key=lambda i: values[i])  # stable
    labels = [0.0] * len(values)
    w = len(values) // c
    for r, i in enumerate(order):
        labels[i] = float(c) if w == 0 else float(min(r // w, c - 1) + 1)
    return labels


def ranks_safe(values, c):
    pos = [i for i, v in enumerate(values) if not math.isnan(v)]
    m = len(pos)
    labels = [0.0] * len(values)
    if m == 0:
        return labels
    order = sorted(range(m), key=lambda r: values[pos[r]])
    f = m // c if m >= c else 1
    for r, j in enumerate(order):
        labels[pos[j]] = float(min(r // f, min(m, c) - 1) + 1)
    return labels


def counts(a, b, k, length):
    joint, cy, cx = {}, {}, {}
    for t in range(k, length):
        u, v = a[t - k], b[t]
        joint[(u, v)] = joint.get((u, v), 0) + 1
        cy[v] = cy.get(v, 0) + 1
        cx[u] = cx.get(u, 0) + 1
    return joint, cy, cx


def reference_plain(x, y, k, c):
    a, b = ranks(x, c), ranks(y, c)
    if len(a) <= k:
        return 0.0
    joint, cy, _ = counts(a, b, k, len(a))
    n = len(a) - k
    total = 0.0
    for (u, v), j in joint.items():
        weight = j * j / cy[u] if cy.get(u, 0) > 0 else 0.0
        total += j / n * (math.log2(weight / cy[v]) if weight > 0 else -math.inf)
    return total


def reference_safe(x, y, k, c):
    m = min(len(x), len(y))
    keep = [i for i in range(m) if not math.isnan(x[i]) and not math.isnan(y[i])]
    if m == 0 or len(keep) <= k:
        return 0.0
    a = ranks_safe([x[i] for i in keep], c)
    b = ranks_safe([y[i] for i in keep], c)
    joint, cy, cx = counts(a, b, k, len(keep))
    n = len(keep) - k
    return sum(j / n * math.log2((j * j / cx[u]) / (cy[v] / n)) for (u, v), j in joint.items())


@pytest.mark.parametrize("x, y, k, c, plain, safe", [
    ([1, 2, 3, 4, 5, 6, 7, 8], [0, 1, 2, 3, 4, 5, 6, 7], 2, 4, -math.inf, math.log2(6)),
    ([1, 2, 1, 2, 1, 2], [2, 1, 2, 1, 2, 1], 1, 2, 0.0, math.log2(5)),
    ([1, 2, 3], [3, 2, 1], 3, 2, 0.0, 0.0),          # k = length: too little data
    ([1, 2, 3], [3, 2, 1], 7, 2, 0.0, 0.0),
    ([], [], 0, 3, 0.0, 0.0),
])
def test_worked_examples(x, y, k, c, plain, safe):
    assert korvanta.transfer_entropy(x, y, k, c) == pytest.approx(plain, abs=1e-12)
    assert korvanta.transfer_entropy_safe(x, y, k, c) == pytest.approx(safe, abs=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_random_series_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 60))
    x = rng.integers(0, 5, n).astype(float).tolist()     # ties split by rank
    y = (rng.normal(size=n + int(rng.integers(0, 4)))).tolist()  # y may be longer
    k, c = int(rng.integers(0, 4)), int(rng.integers(1, 6))
    got = korvanta.transfer_entropy(x, y, k, c)
    want = reference_plain(x, y, k, c)
    assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
    xs = [v if rng.random() > 0.2 else NAN for v in x]
    ys = [v if rng.random() > 0.2 else NAN for v in y]
    assert korvanta.transfer_entropy_safe(xs, ys, k, c) == pytest.approx(reference_safe(xs, ys, k, c), rel=1e-12,
                                                                         abs=1e-12)


def test_nan_is_removed_pairwise_before_ranking():
    x = [1.0, NAN, 3.0, 2.0, 5.0, 4.0, 0.5]
    y = [2.0, 9.0, NAN, 1.0, 3.0, 6.0, 5.0]
    kept_x, kept_y = [1.0, 2.0, 5.0, 4.0, 0.5], [2.0, 1.0, 3.0, 6.0, 5.0]
    assert korvanta.transfer_entropy_safe(x, y, 1, 2) == korvanta.transfer_entropy_safe(kept_x, kept_y, 1, 2)
    assert korvanta.transfer_entropy_safe([NAN] * 4, [NAN] * 4, 1, 2) == 0.0


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.transfer_entropy([1, NAN, 3], [1, 2, 3], 1, 2), ValueError, "^NaN cannot be compared while ranking$"),
    (lambda: korvanta.transfer_entropy([NAN, 1], [1, 2], 5, 2), ValueError, "^NaN cannot be compared while ranking$"),
    (lambda: korvanta.transfer_entropy([], [], 0, 0), ValueError, "^attempt to divide by zero$"),
    (lambda: korvanta.transfer_entropy_safe([1, 2, 3], [1, 2, 3], 1, 0), ValueError, "^attempt to divide by zero$"),
    # c = 0 is refused whatever the series, in both forms
    (lambda: korvanta.transfer_entropy_safe([1, 2], [1, 2], 3, 0), ValueError, "^attempt to divide by zero$"),
    (lambda: korvanta.transfer_entropy_safe([], [], 0, 0), ValueError, "^attempt to divide by zero$"),
    (lambda: korvanta.transfer_entropy([NAN, 1], [1, 2], 1, 0), ValueError, "^attempt to divide by zero$"),
    (lambda: korvanta.transfer_entropy([1, 2, 3, 4], [1, 2], 1, 2), ValueError,
     "^y_ holds 2 values, fewer than the 4 of x_$"),
    (lambda: korvanta.transfer_entropy(1.0, [1], 1, 2), TypeError, "argument 'x_'"),
    (lambda: korvanta.transfer_entropy([1], ["a"], 1, 2), TypeError, "argument 'y_'"),
    (lambda: korvanta.transfer_entropy([1], [1], -1, 2), OverflowError, None),
    (lambda: korvanta.transfer_entropy([1], [1], 1, -2), OverflowError, None),
    (lambda: korvanta.transfer_entropy([1], [1], 1.5, 2), TypeError, "argument 'k'"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_safe_function_tolerates_what_the_plain_one_refuses():
    assert korvanta.transfer_entropy_safe([1, 2, 3, 4], [1, 2], 1, 2) == reference_safe([1, 2, 3, 4], [1, 2], 1, 2)
    assert korvanta.transfer_entropy([1, 2], [2, 1], 2, 1) == 0.0
    assert korvanta.transfer_entropy(np.array([1.0, 2.0, 3.0]), (3, 2, 1), 1, 1) == pytest.approx(0.0)

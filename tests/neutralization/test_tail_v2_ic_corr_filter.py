"""IC-correlation selection against a brute-force greedy reference."""
import math

import numpy as np
import pytest

import korvanta

select = korvanta.tail_v2_select_by_ic_corr_abs_f32


def pair_abs_corr(x, y):
    """|corr| over the columns where both are finite, or None when it cannot be computed."""
    both = [(float(a), float(b)) for a, b in zip(x, y) if math.isfinite(a) and math.isfinite(b)]
    n = len(both)
    if n < 2:
        return None
    sx = sum(a for a, _ in both); sy = sum(b for _, b in both)
    sxx = sum(a * a for a, _ in both); syy = sum(b * b for _, b in both); sxy = sum(a * b for a, b in both)
    ssx, ssy = sxx - sx * sx / n, syy - sy * sy / n
    if not (ssx > 1e-12 and ssy > 1e-12):
        return None
    c = abs((sxy - sy * sx / n) / (math.sqrt(ssy) * math.sqrt(ssx)))
    return c if math.isfinite(c) else None


def reference(ic, threshold):
    with np.errstate(over="ignore"):
        t = float(np.float32(threshold))  # too large for a float32: +inf
    selected = []
    for i in range(ic.shape[0]):
        if all((c := pair_abs_corr(ic[i], ic[k])) is None or c < t for k in selected):
            selected.append(i)
    return selected


def correlated_rows(seed, F=30, T=40):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((5, T))
    mix = rng.standard_normal((F, 5))
    ic = (mix @ base + 0.8 * rng.standard_normal((F, T))).astype(np.float32)
    ic[rng.random((F, T)) < 0.1] = np.nan
    ic[2, 5] = np.inf
    return ic


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("threshold", [0.3, 0.7, 0.95, 0.0, -np.inf, np.inf, 1e40])
def test_matches_brute_force_greedy(seed, threshold):
    ic = correlated_rows(seed)
    assert select(ic, threshold) == reference(ic, threshold)


def test_negative_correlation_rejects_and_equal_to_threshold_rejects():
    x = np.array([1, 2, 3, 4, 5], np.float32)
    ic = np.stack([x, -x, x[::-1] * 2 + 1])
    assert select(ic, 0.99) == [0]
    # threshold equal to an exactly representable |c| of 0.5
    a = np.array([1, 0, 0, 1], np.float32)
    b = np.array([1, 1, 0, 0], np.float32)
    c = np.corrcoef(a, b)[0, 1]
    assert select(np.stack([a, b]), abs(c)) == [0] and select(np.stack([a, b]), abs(c) + 1e-6) == [0, 1]


def test_only_selected_rows_reject():
    x = np.arange(10, dtype=np.float32)
    y = x + np.float32(0.6) * np.sin(x * 3).astype(np.float32)
    z = y + np.float32(0.6) * np.cos(x * 5).astype(np.float32)
    ic = np.stack([x, y, z])
    cxy, cyz, cxz = (abs(np.corrcoef(p, q)[0, 1]) for p, q in [(x, y), (y, z), (x, z)])
    t = (min(cxy, cyz) + cxz) / 2
    assert cxz < t <= min(cxy, cyz)  # z resembles only the rejected y
    assert select(ic, t) == [0, 2]


@pytest.mark.parametrize("ic, expected", [
    (np.zeros((0, 5), np.float32), []),
    (np.full((1, 5), np.nan, np.float32), [0]),
    (np.zeros((3, 0), np.float32), [0, 1, 2]),
    (np.array([[1, 2, 3], [5, 5, 5], [1, 2, 3]], np.float32), [0, 1]),   # a flat row never rejects
    (np.array([[1, 2, np.nan], [np.nan, 4, 6]], np.float32), [0, 1]),  # one shared finite column
])
def test_edge_cases(ic, expected):
    assert select(ic, 0.5) == expected


def test_nan_threshold_and_layout_errors():
    ic = correlated_rows(3)
    with pytest.raises(ValueError, match="^threshold 不能是 NaN$"):
        select(np.zeros((0, 3), np.float32), float("nan"))
    with pytest.raises(ValueError, match="C contiguous"):
        select(ic[:, ::2], 0.5)
    with pytest.raises(ValueError, match="C contiguous"):
        select(np.asfortranarray(ic), 0.5)
    assert select(ic[:, ::2][:0], 0.5) == []
    assert select(ic[::2][:1], 0.5) == [0]  # one row: the row step does not matter
    one_column = np.lib.stride_tricks.as_strided(ic, shape=(3, 1), strides=(4, 8))
    assert select(one_column, 0.5) == [0, 1, 2]  # one column: the column step does not matter
    with pytest.raises(ValueError, match="C contiguous"):
        select(ic[:1, ::2], 0.5)
    with pytest.raises(TypeError, match="ic_by_factor"):
        select(ic.astype(np.float64), 0.5)
    with pytest.raises(TypeError, match="threshold"):
        select(ic, "0.5")

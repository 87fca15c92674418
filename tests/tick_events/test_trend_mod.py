"""Trend coefficient against scipy's Pearson correlation of positions and values."""
import math

import numpy as np
import pytest
from scipy import stats

import korvanta


def reference(values):
    values = np.asarray(values, dtype=float)
    pos = np.arange(1, len(values) + 1, dtype=float)
    keep = np.isfinite(values)
    x, y = pos[keep], values[keep]
    if len(y) < 2 or np.all(y == y[0]):
        return 0.0
    return stats.pearsonr(x, y).statistic


@pytest.mark.parametrize("seed, n", [(0, 2), (1, 7), (2, 100), (3, 1001)])
def test_trend_matches_pearson(seed, n):
    rng = np.random.default_rng(seed)
    values = np.cumsum(rng.normal(size=n))
    assert korvanta.trend(list(values)) == pytest.approx(reference(values), abs=1e-12)
    assert korvanta.trend_fast(values) == pytest.approx(reference(values), abs=1e-9)
    holes = values.copy()
    holes[::5] = np.nan
    holes[1::11] = np.inf
    assert korvanta.trend(holes) == pytest.approx(reference(holes), abs=1e-12)


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0, 3.0, 4.0], 1.0),
    ([4, 3, 2, 1], -1.0),
    ([1, 1, 1, 1], 0.0),
    ([], 0.0),
    ([5], 0.0),
    ([1.0, math.nan, 3.0], 1.0),
    ([math.nan, 2.0, 1.0], -1.0),
])
def test_trend_cases(values, expected):
    assert korvanta.trend(values) == pytest.approx(expected)


def test_trend_inputs():
    with pytest.raises(TypeError, match="^List elements must be numeric \\(float or int\\)$"):
        korvanta.trend([1.0, "a"])
    ints = np.array([3, 1, 4, 1, 5, 9, 2, 6])
    assert korvanta.trend(ints) == korvanta.trend(ints.astype(float))
    assert korvanta.trend((1, 2, 4)) == pytest.approx(reference([1, 2, 4]))
    with pytest.raises(TypeError):
        korvanta.trend(np.ones((2, 3)))


def test_trend_fast_rules():
    assert korvanta.trend_fast(np.array([1.0, 2.0, 3.0, 4.0])) == pytest.approx(1.0)
    assert math.isnan(korvanta.trend_fast(np.array([1.0, np.nan, 3.0, 4.0])))
    assert math.isnan(korvanta.trend_fast(np.array([1.0, np.inf, 3.0, 4.0, 5.0])))
    assert korvanta.trend_fast(np.full(9, 7.0)) == 0.0
    assert korvanta.trend_fast(np.array([3.0])) == 0.0
    assert korvanta.trend_fast(np.zeros(0)) == 0.0
    with pytest.raises(TypeError, match="argument 'arr'"):
        korvanta.trend_fast(np.arange(5))
    with pytest.raises(TypeError, match="argument 'arr'"):
        korvanta.trend_fast([1.0, 2.0])


def test_trend_fast_reads_strided_views():
    rng = np.random.default_rng(9)
    base = rng.normal(size=203)
    for view in (base[::2], base[::-1], base[5:150:3]):
        assert korvanta.trend_fast(view) == pytest.approx(korvanta.trend_fast(view.copy()), rel=1e-13)
        assert korvanta.trend_fast(view) == pytest.approx(reference(view), abs=1e-9)


def test_trend_2d():
    block = np.array([[1, 2, 3, 4], [4, 3, 2, 1], [1, 3, 2, 4]], dtype=float)
    assert korvanta.trend_2d(block, 1) == pytest.approx([1.0, -1.0, 0.8])
    assert korvanta.trend_2d(block, 0) == pytest.approx([0.0, math.sqrt(3) / 2, -math.sqrt(3) / 2, 0.0])
    assert korvanta.trend_2d(block.T.copy(), 1) == pytest.approx(korvanta.trend_2d(block, 0))
    assert korvanta.trend_2d(np.zeros((0, 4)), 1) == []
    assert korvanta.trend_2d(np.zeros((3, 0)), 1) == [0.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="^axis must be 0 or 1$"):
        korvanta.trend_2d(block, 2)
    with pytest.raises(TypeError, match="argument 'arr'"):
        korvanta.trend_2d(block[0], 1)

"""Per-date factor groups and rank correlations."""
import math

import numpy as np
import pytest
import scipy.stats

import korvanta


def groups_of(n, g):
    return korvanta.factor_grouping(np.zeros(n, dtype=np.int64), np.arange(n, dtype=np.float64), g).tolist()


def sizes(groups, g):
    return [groups.count(k) for k in range(1, g + 1)]


@pytest.mark.parametrize("n, g, expected", [
    (15, 10, [2, 2, 2, 2, 2, 2, 2, 1, 0, 0]),
    (24, 10, [2] * 9 + [6]),
    (25, 10, [3] * 8 + [1, 0]),
    (100, 10, [10] * 10),
    (5, 10, [1] * 5 + [0] * 5),
    (4, 10, [1] * 4 + [0] * 6),
    (1, 10, [1] + [0] * 9),
    (10, 3, [3, 3, 4]),
    (11, 3, [4, 4, 3]),
])
def test_group_sizes(n, g, expected):
    groups = groups_of(n, g)
    assert sizes(groups, g) == expected
    assert groups == sorted(groups)  # ascending factors get ascending groups


def test_ties_nan_dates_and_zero_groups():
    assert korvanta.factor_grouping(np.zeros(4, dtype=np.int64), np.ones(4), 2).tolist() == [1, 1, 2, 2]
    out = korvanta.factor_grouping(np.array([1, 2, 1, 2, 1], dtype=np.int64),
                                   np.array([3.0, 1.0, np.nan, 0.5, 1.0]), 2)
    assert out.dtype == np.int32 and out.tolist() == [2, 2, 0, 1, 1]
    assert korvanta.factor_grouping(np.zeros(3, dtype=np.int64), np.ones(3), 0).tolist() == [0, 0, 0]
    assert korvanta.factor_grouping(np.zeros(0, dtype=np.int64), np.zeros(0)).dtype == np.int32
    # many dates on the pool give the same groups as each date alone
    rng = np.random.default_rng(1)
    dates = rng.integers(0, 50, 5000)
    factors = rng.normal(size=5000)
    got = korvanta.factor_grouping(dates, factors, 5)
    for d in range(50):
        mask = dates == d
        assert (got[mask] == korvanta.factor_grouping(dates[mask], factors[mask], 5)).all()


def test_grouping_errors():
    with pytest.raises(ValueError, match="dates and factors must have the same length"):
        korvanta.factor_grouping(np.zeros(2, dtype=np.int64), np.zeros(3))
    with pytest.raises(TypeError, match="not contiguous"):
        korvanta.factor_grouping(np.zeros(4, dtype=np.int64)[::2], np.zeros(2))
    with pytest.raises(OverflowError):
        korvanta.factor_grouping(np.zeros(2, dtype=np.int64), np.zeros(2), -1)
    with pytest.raises(TypeError):
        korvanta.factor_grouping(np.zeros(2, dtype=np.int64), np.zeros(2), None)
    with pytest.raises(TypeError):
        korvanta.factor_grouping(np.zeros(2), np.zeros(2))


def corr(pairs):
    ret, fac = (np.ascontiguousarray(c) for c in np.array(pairs, dtype=np.float64).T)
    return korvanta.factor_correlation_by_date(np.zeros(len(pairs), dtype=np.int64), ret, fac)


@pytest.mark.parametrize("pairs, full, low, high", [
    ([(1, 1), (2, 2), (3, 3), (4, 4)], 1.0, 1.0, 1.0),
    ([(1, 1), (2, 2), (3, 3)], 1.0, math.nan, math.nan),
    ([(0.1, 1), (0.3, 2), (0.2, 3), (0.5, 4), (0.4, 5), (0.6, 6)], 0.8857142857142857, 0.5, 0.5),
    ([(1, 4), (2, 3), (3, 2), (4, 1)], -1.0, -1.0, -1.0),
    ([(1, 1), (1, 2), (1, 3)], math.nan, math.nan, math.nan),
    ([(1, 1), (1, 2), (2, 3)], 0.8660254037844386, math.nan, math.nan),
    ([(1, 1)], math.nan, math.nan, math.nan),
])
def test_worked_correlations(pairs, full, low, high):
    d, f, lo, hi = corr(pairs)
    assert d.tolist() == [0]
    np.testing.assert_allclose([f[0], lo[0], hi[0]], [full, low, high], rtol=1e-12)


def test_correlations_against_spearman():
    rng = np.random.default_rng(4)
    dates = rng.choice([20240103, -5, 20231229], size=300)
    ret = rng.normal(size=300)
    fac = rng.normal(size=300)
    ret[::17] = np.nan
    fac[::23] = np.nan
    d, full, low, high = korvanta.factor_correlation_by_date(dates, ret, fac)
    assert d.tolist() == [-5, 20231229, 20240103]
    for i, date in enumerate(d):
        m = (dates == date) & ~np.isnan(ret) & ~np.isnan(fac)
        r, f = ret[m], fac[m]
        med = np.median(f)
        assert full[i] == pytest.approx(scipy.stats.spearmanr(r, f)[0], rel=1e-10)
        assert low[i] == pytest.approx(scipy.stats.spearmanr(r[f < med], f[f < med])[0], rel=1e-10)
        assert high[i] == pytest.approx(scipy.stats.spearmanr(r[f > med], f[f > med])[0], rel=1e-10)


def test_correlation_edges():
    d, *_ = korvanta.factor_correlation_by_date(np.array([1, 2], dtype=np.int64), np.array([np.nan, 1.0]),
                                                np.array([1.0, 1.0]))
    assert d.tolist() == [2]
    assert all(a.size == 0 for a in korvanta.factor_correlation_by_date(
        np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0)))
    with pytest.raises(ValueError, match="dates, ret, and fac must have the same length"):
        korvanta.factor_correlation_by_date(np.zeros(2, dtype=np.int64), np.zeros(2), np.zeros(3))
    with pytest.raises(TypeError, match="not contiguous"):
        korvanta.factor_correlation_by_date(np.zeros(2, dtype=np.int64), np.zeros(4)[::2], np.zeros(3))

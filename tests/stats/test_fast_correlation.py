"""Parallel correlation matrices and the rolling correlation-matrix summaries."""
import math

import numpy as np
import pandas as pd
import pytest

import korvanta

NAN = math.nan
FUNCS = [korvanta.fast_correlation_matrix, korvanta.fast_correlation_matrix_v2]


@pytest.fixture
def masked():
    rng = np.random.default_rng(21)
    base = rng.normal(size=(300, 1))
    data = base * rng.uniform(-1, 1, size=(1, 12)) + rng.normal(size=(300, 12))
    data[rng.random(data.shape) < 0.1] = NAN
    data[:, 3] = rng.normal(size=300)  # one complete column among columns with gaps
    data[:, 5] = rng.normal(size=300)
    return data


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("min_periods", [1, 280])
def test_matches_pandas_corr_on_masked_data(func, masked, min_periods):
    want = pd.DataFrame(masked).corr(min_periods=min_periods).to_numpy().copy()
    np.fill_diagonal(want, 1.0)
    got = func(masked, min_periods=min_periods)
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-14, equal_nan=True)
    assert np.array_equal(got, got.T, equal_nan=True)


@pytest.mark.parametrize("func", FUNCS)
def test_complete_columns_match_numpy_corrcoef(func):
    data = np.random.default_rng(2).normal(size=(500, 150)) + 3.0
    np.testing.assert_allclose(func(data), np.corrcoef(data, rowvar=False), rtol=1e-10, atol=1e-13)
    for workers in (0, 1, 2, 1000):
        np.testing.assert_allclose(func(data[:, :10], max_workers=workers), np.corrcoef(data[:, :10], rowvar=False),
                                   rtol=1e-10, atol=1e-13)


def plain_means(data):
    return np.cumsum(data, axis=0)[-1] / len(data)  # one sum in row order per column


def compensated_means(data):
    total = np.zeros(data.shape[1])
    carry = np.zeros(data.shape[1])
    for row in data:
        y = row - carry
        t = total + y
        carry = (t - total) - y
        total = t
    return total / len(data)


def two_pass_blocked(data, means, block=64):
    """Coefficients of complete columns: the centred sums over consecutive
    blocks of rows, added block by block."""
    centred = data - means
    sums = np.zeros((data.shape[1], data.shape[1]))
    for start in range(0, len(data), block):
        part = centred[start:start + block]
        sums += part.T @ part
    own = np.diag(sums)
    with np.errstate(invalid="ignore", divide="ignore"):
        out = sums / np.sqrt(np.outer(own, own))
    defined = own >= 2.220446049250313e-16
    out[~np.outer(defined, defined)] = NAN
    np.fill_diagonal(out, 1.0)
    return out


# Each function's own column means: columns near a large offset are so
# coarse that a mean one unit in the last place away changes their sums.
@pytest.mark.parametrize("func, means", [(korvanta.fast_correlation_matrix, plain_means),
                                         (korvanta.fast_correlation_matrix_v2, compensated_means)])
def test_complete_columns_of_any_scale_match_two_pass_sums(func, means):
    # 70 columns: more than one tile of the product, partial register blocks,
    # and a row count that leaves a partial block of 64.
    rng = np.random.default_rng(11)
    rows, cols = 2000, 70
    base = rng.normal(size=(rows, 1))
    data = base * rng.uniform(0.3, 1.0, size=(1, cols)) + rng.normal(size=(rows, cols))
    scales = np.array([1e-9, 1e-3, 1.0, 7.5, 1e3, 1e9])[np.arange(cols) % 6]
    offsets = np.array([0.0, -5.0, 1e6, 3e-7, -2e4])[np.arange(cols) % 5]
    data = data * scales + offsets
    data[:, 17] = 3.25  # constant: its row and column are NaN
    data[:, 40] = -1e6
    want = two_pass_blocked(data, means(data))
    got = func(data)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, equal_nan=True)
    assert np.isnan(np.delete(got[17], 17)).all() and np.isnan(np.delete(got[40], 40)).all()
    assert np.array_equal(got, got.T, equal_nan=True)


@pytest.mark.parametrize("func", FUNCS)
def test_infinite_value_without_any_nan(func):
    # No column has a gap: every pair goes through the product of the
    # centred columns, where the infinite column's sums are NaN.
    data = np.random.default_rng(5).normal(size=(200, 6))
    data[7, 2] = -math.inf
    got = func(data)
    assert np.isnan(np.delete(got[2], 2)).all() and np.isnan(np.delete(got[:, 2], 2)).all()
    keep = [0, 1, 3, 4, 5]
    np.testing.assert_allclose(got[np.ix_(keep, keep)], np.corrcoef(data[:, keep], rowvar=False), rtol=1e-12)


@pytest.mark.parametrize("func", FUNCS)
def test_degenerate_columns_and_pairs(func):
    data = np.array([[1.0, 2.0, 5.0, NAN, 1.0],
                     [2.0, 2.0, NAN, NAN, 3.0],
                     [3.0, 2.0, 4.0, NAN, NAN],
                     [4.0, 2.0, NAN, 1.0, 7.0]])
    out = func(data)
    assert np.all(np.diag(out) == 1.0)
    assert np.isnan(np.delete(out[1], 1)).all()  # constant column
    assert np.isnan(np.delete(out[3], 3)).all()  # a single value
    assert math.isnan(out[2, 4])  # one common row
    assert out[0, 4] == pytest.approx(np.corrcoef([1, 2, 4], [1, 3, 7])[0, 1])
    inf = data.copy()
    inf[0, 0] = math.inf
    assert math.isnan(func(inf)[0, 4])
    # exactly min_periods common rows are computed, one fewer are not
    assert not math.isnan(func(data, min_periods=3)[0, 4])
    assert math.isnan(func(data, min_periods=4)[0, 4])


@pytest.mark.parametrize("func", FUNCS)
def test_shapes_and_checks(func):
    assert func(np.empty((5, 0))).shape == (0, 0)
    assert func(np.ones((5, 1))).tolist() == [[1.0]]
    with pytest.raises(ValueError, match="样本数量少于最小需求"):
        func(np.empty((0, 3)))
    empty = func(np.empty((0, 3)), min_periods=0)
    assert np.array_equal(empty, np.where(np.eye(3) == 1, 1.0, NAN), equal_nan=True)
    for method in ("spearman", "Pearson", " pearson"):
        with pytest.raises(ValueError, match="目前只支持'pearson'相关系数计算方法"):
            func(np.empty((0, 3)), method)  # the method check comes first
    assert func(np.ones((3, 2)), None, None, None).shape == (2, 2)
    with pytest.raises(OverflowError):
        func(np.ones((3, 2)), max_workers=-1)
    with pytest.raises(TypeError, match="method"):
        func(np.ones((3, 2)), 5)


def test_v2_long_pairs_with_gaps_match_sequential_sums():
    rng = np.random.default_rng(4)
    data = rng.normal(size=(2100, 3))
    data[1500:, 0] = NAN  # 1500 common rows: the chunked sums
    data[1025:, 2] = NAN  # exactly 1025
    want = pd.DataFrame(data).corr().to_numpy()
    np.testing.assert_allclose(korvanta.fast_correlation_matrix_v2(data), want, rtol=1e-12)


# ---- rolling correlation-matrix summaries ------------------------------------------

def ref_window_matrix(w):
    m, n = w.shape
    if m < 2:
        return None
    usable = []
    for c in range(n):
        v = w[~np.isnan(w[:, c]), c]
        usable.append(len(v) >= 2 and np.sqrt(((v - v.mean()) ** 2).sum() / len(v)) > 2.220446049250313e-16)
    if sum(usable) < 2:
        return None
    out = np.full((n, n), NAN)
    np.fill_diagonal(out, 1.0)
    for i in range(n):
        for j in range(i + 1, n):
            if not (usable[i] and usable[j]):
                continue
            keep = ~np.isnan(w[:, i]) & ~np.isnan(w[:, j])
            if keep.sum() <= 1:
                continue
            x, y = w[keep, i] - w[keep, i].mean(), w[keep, j] - w[keep, j].mean()
            if abs((x * x).sum()) < 2.220446049250313e-16 or abs((y * y).sum()) < 2.220446049250313e-16:
                continue
            out[i, j] = out[j, i] = (x * y).sum() / math.sqrt((x * x).sum() * (y * y).sum())
    return out


def ref_rolling(data, window, min_periods, kind):
    out = []
    for t in range(len(data)):
        w = data[max(0, t + 1 - window):t + 1]
        mat = ref_window_matrix(w) if len(w) >= min_periods else None
        if mat is None:
            out.append(NAN)
            continue
        e = mat[~np.isnan(mat)]
        h = len(e)
        if kind == "mean":
            out.append(e.mean() if h else NAN)
            continue
        if h < 3:
            out.append(NAN)
            continue
        d = e - e.mean()
        m2, m3 = (d ** 2).mean(), (d ** 3).mean()
        out.append(NAN if abs(m2) < 2.220446049250313e-16 else m3 / m2 ** 1.5 * math.sqrt(h * (h - 1)) / (h - 2))
    return np.array(out)


ROLLING = {"mean": korvanta.rolling_correlation_mean, "skew": korvanta.rolling_correlation_skew}


@pytest.mark.parametrize("kind", ["mean", "skew"])
@pytest.mark.parametrize("window, min_periods", [(6, None), (6, 2), (4, 1), (30, 3), (5, 8)])
def test_rolling_summaries_match_brute_force(kind, window, min_periods):
    rng = np.random.default_rng(8)
    data = rng.normal(size=(25, 4))
    data[rng.random(data.shape) < 0.15] = NAN
    data[10:16, 2] = 1.5  # a constant stretch
    got = ROLLING[kind](data, window, min_periods)
    want = ref_rolling(data, window, window if min_periods is None else min_periods, kind)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_rolling_mean_with_a_constant_column_is_three_plus_two_rho_over_five():
    rng = np.random.default_rng(1)
    a = rng.normal(size=8)
    data = np.column_stack([a, a + rng.normal(size=8), np.full(8, 4.0)])
    rho = np.corrcoef(data[:, 0], data[:, 1])[0, 1]
    assert korvanta.rolling_correlation_mean(data, 8)[-1] == pytest.approx((3 + 2 * rho) / 5, rel=1e-12)


def test_rolling_summary_edge_cases():
    data = np.random.default_rng(3).normal(size=(6, 2))
    mean = korvanta.rolling_correlation_mean(data, 4)
    assert np.isnan(mean[:3]).all() and not np.isnan(mean[3:]).any()
    assert math.isnan(korvanta.rolling_correlation_mean(data, 5, 1)[0])  # single-row window
    assert not math.isnan(korvanta.rolling_correlation_mean(data, 5, 2)[1])
    apart = np.array([[1.0, NAN], [2.0, NAN], [NAN, 3.0], [NAN, 5.0]])  # no common row: only the diagonal
    assert korvanta.rolling_correlation_mean(apart, 4)[-1] == 1.0
    assert math.isnan(korvanta.rolling_correlation_skew(apart, 4)[-1])
    assert korvanta.rolling_correlation_mean(np.empty((0, 3)), 3).shape == (0,)
    assert np.isnan(korvanta.rolling_correlation_mean(np.empty((4, 0)), 2)).all()
    same = np.column_stack([np.arange(6.0), 2 * np.arange(6.0)])
    assert np.allclose(korvanta.rolling_correlation_mean(same, 3)[2:], 1.0)
    assert np.isnan(korvanta.rolling_correlation_skew(same, 3)).all()


@pytest.mark.parametrize("func", list(ROLLING.values()))
def test_rolling_summary_errors(func):
    with pytest.raises(ValueError, match="窗口大小必须大于0"):
        func(np.ones((3, 2)), 0, 0)
    with pytest.raises(ValueError, match="最小周期数必须大于0"):
        func(np.ones((3, 2)), 2, 0)
    with pytest.raises(TypeError, match="window_size"):
        func(np.ones((3, 2)))
    with pytest.raises(OverflowError):
        func(np.ones((3, 2)), -2)


@pytest.mark.parametrize("func", FUNCS)
def test_pair_constant_over_its_common_rows_is_nan(func):
    # Column 0 varies, but only where column 1 has gaps: over their common
    # rows it is constant, so the pair has no correlation (the shared
    # products must not turn rounding into a coefficient).
    rng = np.random.default_rng(9)
    data = rng.normal(size=(400, 6)) * 50 + 1000
    data[:, 0] = 7.3
    data[:200, 0] = rng.normal(size=200) * 100
    data[:200, 1] = NAN
    data[rng.random(400) < 0.05, 2] = NAN
    out = func(data)
    assert math.isnan(out[0, 1])
    want = pd.DataFrame(data).corr().to_numpy()
    np.testing.assert_allclose(np.delete(np.delete(out, 1, 0), 1, 1), np.delete(np.delete(want, 1, 0), 1, 1),
                               rtol=1e-10, atol=1e-13, equal_nan=True)

"""Difference matrices, vector similarity, column-wise correlation, cosine coefficients, block skewness."""
import math

import numpy as np
import pandas as pd
import pytest
import scipy.fft
import scipy.stats

import korvanta

NAN = math.nan
DIFF = [korvanta.difference_matrix, korvanta.difference_matrix_memory_efficient]


@pytest.mark.parametrize("func", DIFF)
@pytest.mark.parametrize("n", [0, 1, 3, 257, 300, 513])
def test_difference_matrix_matches_subtract_outer(func, n):
    data = np.random.default_rng(n).normal(size=n)
    out = func(data)
    assert out.shape == (n, n) and out.flags.c_contiguous
    assert np.array_equal(out, np.subtract.outer(data, data))


def test_difference_matrix_examples_and_errors():
    for f in DIFF:
        assert f(np.array([1.0, 2.0, 4.0])).tolist() == [[0, -1, -3], [1, 0, -2], [3, 2, 0]]
        out = f(np.array([1.0, NAN, 2.0]))
        assert np.isnan(out[1]).all() and np.isnan(out[:, 1]).all()
        with pytest.raises(TypeError, match="The given array is not contiguous"):
            f(np.arange(10.0)[::2])


def test_vector_similarity_matches_numpy():
    rng = np.random.default_rng(1)
    v = rng.normal(size=(3, 20))
    v[:, 4] = 0.0
    v[:, 7] = -v[:, 6]
    p, c = korvanta.vector_similarity_matrices(*v)
    norm = np.linalg.norm(v, axis=0)
    np.testing.assert_allclose(p, np.outer(norm, norm), rtol=1e-14)
    with np.errstate(all="ignore"):
        want = (v.T @ v) / np.outer(norm, norm)
    want[4, :] = want[:, 4] = 0.0
    np.testing.assert_allclose(c, want, rtol=1e-13, atol=1e-15)
    assert c[6, 7] == pytest.approx(-1.0)
    assert np.array_equal(korvanta.cosine_similarity_matrix(*v), c)
    assert np.array_equal(c, c.T)


def test_vector_similarity_edge_cases():
    p, c = korvanta.vector_similarity_matrices(np.empty(0), np.empty(0), np.empty(0))
    assert p.shape == c.shape == (0, 0)
    c = korvanta.cosine_similarity_matrix(np.array([NAN, 0.0]), np.array([1.0, 0.0]), np.array([1.0, 0.0]))
    assert math.isnan(c[0, 0]) and c[0, 1] == 0.0
    with pytest.raises(ValueError, match="输入数组长度不相等: arr1=3, arr2=3, arr3=4"):
        korvanta.vector_similarity_matrices(np.ones(3), np.ones(3), np.ones(4))


@pytest.fixture
def square_pair():
    rng = np.random.default_rng(3)
    a = rng.normal(size=(19, 19))
    b = 0.3 * a + rng.normal(size=(19, 19))
    a[rng.random(a.shape) < 0.1] = NAN
    b[rng.random(b.shape) < 0.1] = NAN
    b[:, 5] = 2.0
    b[2:, 6] = NAN
    a[:, 7] = 3 * b[:, 7] - 1
    return a, b


def test_column_correlation_matches_pandas(square_pair):
    a, b = square_pair
    want = pd.DataFrame(a).corrwith(pd.DataFrame(b)).to_numpy().copy()
    want[5] = NAN
    fast = korvanta.column_correlation_fast(a, b)
    np.testing.assert_allclose(fast, want, rtol=1e-10, atol=1e-12, equal_nan=True)
    assert math.isnan(fast[6]) and fast[7] == pytest.approx(1.0)
    assert np.all(np.abs(fast[~np.isnan(fast)]) <= 1.0)
    assert np.array_equal(fast, korvanta.column_correlation_batch(a, b), equal_nan=True)


@pytest.mark.parametrize("func", [korvanta.column_correlation_fast, korvanta.column_correlation_batch])
def test_column_correlation_shapes(func):
    assert func(np.empty((0, 0)), np.empty((0, 0))).shape == (0,)
    assert math.isnan(func(np.ones((1, 1)), np.ones((1, 1)))[0])
    with pytest.raises(ValueError, match=r"输入数组形状必须相同，got \[3, 3\] and \[3, 4\]"):
        func(np.ones((3, 3)), np.ones((3, 4)))
    with pytest.raises(ValueError, match=r"输入数组必须是n×n的二维数组，got shape \[2, 3\]"):
        func(np.ones((2, 3)), np.ones((2, 3)))


def test_dct_matches_scipy_halved():
    x = np.random.default_rng(4).normal(size=37)
    np.testing.assert_allclose(korvanta.dct_1d(x, 37), scipy.fft.dct(x, type=2) / 2, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(korvanta.dct_1d(x, 50)[:37], scipy.fft.dct(x, type=2) / 2, rtol=1e-10, atol=1e-12)
    m = x[:36].reshape(12, 3)
    np.testing.assert_allclose(korvanta.dct_2d(m, 5), (scipy.fft.dct(m, type=2, axis=0) / 2)[:5], rtol=1e-10,
                               atol=1e-12)
    np.testing.assert_allclose(korvanta.dct_2d(np.asfortranarray(m), 5), korvanta.dct_2d(m, 5))


def test_dct_examples_and_errors():
    c = korvanta.dct_1d(np.array([1.0, 2.0, 3.0]), 3)
    assert c[0] == 6.0 and c[1] == pytest.approx(-math.sqrt(3)) and abs(c[2]) < 1e-12
    c = korvanta.dct_1d(np.array([1.0, NAN, 3.0]), 2)
    assert c[0] == 4.0 and c[1] == pytest.approx(math.cos(math.pi / 6) + 3 * math.cos(5 * math.pi / 6))
    assert korvanta.dct_1d(np.arange(6.0).reshape(2, 3), 2)[0] == 15.0  # flattened
    assert korvanta.dct_1d(np.empty(0), 3).tolist() == [0.0, 0.0, 0.0]
    assert korvanta.dct_1d(np.ones(3), 0).shape == (0,)
    assert korvanta.dct_2d(np.empty((4, 0)), 3).shape == (3, 0)
    assert korvanta.dct_2d(np.empty((0, 2)), 2).tolist() == [[0.0, 0.0], [0.0, 0.0]]
    row = korvanta.dct_2d(np.array([[2.0, -1.0]]), 3)
    np.testing.assert_allclose(row, [[2.0 * math.cos(0.5 * math.pi * i), -math.cos(0.5 * math.pi * i)]
                                     for i in range(3)])
    for bad in (np.ones(3), np.ones((2, 2, 2)), np.array(1.0)):
        with pytest.raises(ValueError, match=r"输入必须是二维矩阵 \(n, m\)"):
            korvanta.dct_2d(bad, 2)
    with pytest.raises(OverflowError):
        korvanta.dct_1d(np.ones(3), -1)
    with pytest.raises(TypeError, match="values"):
        korvanta.dct_1d(np.ones(3, dtype=np.int64), 2)


def test_skew_matches_scipy_biased():
    rng = np.random.default_rng(5)
    block = rng.exponential(size=(4, 6, 9))
    out = korvanta.skew_numba(block)
    np.testing.assert_allclose(out, scipy.stats.skew(block[:, :4], axis=2, bias=True), rtol=1e-12)
    assert np.array_equal(korvanta.skew_numba(np.transpose(block.copy(order="F"), (0, 1, 2))), out)


def test_skew_degenerate_lanes_and_shape():
    block = np.zeros((2, 2, 3))
    block[0, 0] = [0, 0, 3]
    block[0, 1] = [1, NAN, 2]
    block[1, 0] = [1, math.inf, 2]
    block[1, 1] = [1, 1 + 1e-12, 1]
    out = korvanta.skew_numba(block)
    assert out[0, 0] == 0.7071067811865474
    assert out[0, 1] == 0.0 and out[1, 0] == 0.0 and out[1, 1] == 0.0
    assert korvanta.skew_numba(np.ones((2, 2, 0))).tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert korvanta.skew_numba(np.empty((0, 0, 4))).shape == (0, 0)
    with pytest.raises(ValueError):
        korvanta.skew_numba(np.ones((3, 2, 4)))
    with pytest.raises(TypeError, match="arr"):
        korvanta.skew_numba(np.ones((3, 3)))

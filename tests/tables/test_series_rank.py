"""Row and series ranks against scipy and pandas, and the tie/NaN rules."""
import math

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import korvanta

NAN = float("nan")
METHODS = ["average", "min", "max", "first", "dense"]
SCIPY_METHOD = {"average": "average", "min": "min", "max": "max", "first": "ordinal", "dense": "dense"}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.integers(0, 12, size=(6, 40)).astype(np.float64)  # exact ties, no near-ties
    x[rng.random(x.shape) < 0.15] = np.nan
    return x


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
def test_matches_pandas(data, method, ascending, na_option):
    expected = pd.DataFrame(data).rank(axis=1, method=method, ascending=ascending, na_option=na_option).to_numpy()
    if method == "dense" and na_option == "top":
        # the dense ranks of valid values start after the k missing ones, not at 2
        k = np.isnan(data).sum(axis=1, keepdims=True)
        expected = np.where(np.isnan(data), expected, expected + k - 1)
    got = korvanta.rank_axis1(data, method=method, ascending=ascending, na_option=na_option)
    np.testing.assert_array_equal(got, expected)
    for row in range(data.shape[0]):
        series = korvanta.pandas_series_rank(data[row], method, ascending, na_option)
        np.testing.assert_array_equal(series, expected[row])


@pytest.mark.parametrize("method", METHODS)
def test_matches_scipy_without_nan(method):
    x = np.random.default_rng(2).integers(0, 20, size=200).astype(np.float64)
    np.testing.assert_array_equal(korvanta.pandas_series_rank(x, method=method),
                                  scipy.stats.rankdata(x, method=SCIPY_METHOD[method]))
    np.testing.assert_array_equal(korvanta.pandas_series_rank(x, method=method, ascending=False),
                                  scipy.stats.rankdata(-x, method=SCIPY_METHOD[method]))


@pytest.mark.parametrize("values, kw, expected", [
    ([1, 2, 2, 3], dict(method="average"), [1, 2.5, 2.5, 4]),
    ([1, 2, 2, 3], dict(method="first", ascending=False), [4, 2, 3, 1]),
    ([NAN, 5, NAN, 3], dict(method="average", na_option="top"), [1.5, 4, 1.5, 3]),
    ([NAN, 5, NAN, 3], dict(method="first", na_option="bottom"), [3, 2, 4, 1]),
    ([NAN, 5, NAN, 3], dict(method="max", na_option="top"), [2, 4, 2, 3]),
    ([NAN, 5, NAN, 3, 3], dict(method="dense", na_option="top"), [1, 4, 1, 3, 3]),
    ([NAN, 5, NAN, 3, 3], dict(method="dense", na_option="bottom"), [3, 2, 3, 1, 1]),
    ([NAN, NAN, NAN], dict(method="first", na_option="bottom"), [1, 2, 3]),
    ([NAN, NAN, NAN], dict(method="dense", na_option="bottom"), [1, 1, 1]),
    ([NAN, NAN, NAN], dict(method="average", na_option="top"), [2, 2, 2]),
    ([0, 6e-16, 1.2e-15], dict(method="average"), [1.5, 1.5, 3]),
    ([0, 6e-16, 1.2e-15], dict(method="average", ascending=False), [3, 1.5, 1.5]),
    ([1.0, 1.0000000000000004], dict(method="average"), [1.5, 1.5]),
    ([1.0, 1.0000000000000004], dict(method="first"), [1, 2]),
    ([-0.0, 0.0], dict(method="average"), [1.5, 1.5]),
    ([math.inf, math.inf, 1.0], dict(method="average"), [2, 3, 1]),
    ([math.inf, math.inf, 1.0], dict(method="average", ascending=False), [1, 2, 3]),
])
def test_tie_and_missing_rules(values, kw, expected):
    got = korvanta.pandas_series_rank(np.array(values, dtype=np.float64), **kw)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(korvanta.rank_axis1(np.array([values], dtype=np.float64), **kw)[0], expected)


def test_strided_rows_and_empty_shapes():
    x = np.arange(12, dtype=np.float64).reshape(3, 4)[:, ::-1].T  # non-contiguous
    np.testing.assert_array_equal(korvanta.rank_axis1(x), pd.DataFrame(x).rank(axis=1).to_numpy())
    for shape in [(0, 3), (3, 0)]:
        assert korvanta.rank_axis1(np.zeros(shape)).shape == shape
    assert korvanta.pandas_series_rank(np.zeros(0)).shape == (0,)
    assert np.isnan(korvanta.rank_axis1(np.full((2, 2), np.nan))).all()


# Option texts are checked before any row is ranked, whatever the data
# (empty shapes and rows of NaN included); na_option is examined first.
@pytest.mark.parametrize("data", [np.ones((1, 2)), np.zeros((0, 3)), np.zeros((3, 0)), np.full((2, 2), np.nan)],
                         ids=["values", "no rows", "no columns", "all NaN"])
@pytest.mark.parametrize("options, message", [
    (dict(na_option="middle"), "不支持的na_option: middle"),
    (dict(method="foo"), "不支持的method: foo"),
    (dict(method="foo", na_option="x"), "不支持的na_option: x"),
    (dict(method=""), "不支持的method: "),
    (dict(na_option=""), "不支持的na_option: "),
])
def test_option_errors_whatever_the_data(data, options, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        korvanta.rank_axis1(data, **options)
    with pytest.raises(ValueError, match=f"^{message}$"):
        korvanta.pandas_series_rank(data.ravel(), **options)


def test_option_errors():
    for kw in [dict(method=None), dict(na_option=None), dict(ascending=None), dict(ascending=1)]:
        with pytest.raises(TypeError):
            korvanta.rank_axis1(np.ones((1, 2)), **kw)
    with pytest.raises(TypeError):
        korvanta.pandas_series_rank(np.ones(2), ascending=1)
    np.testing.assert_array_equal(korvanta.pandas_series_rank(np.array([2.0, 1.0]), None, None, None), [2, 1])
    with pytest.raises(TypeError):
        korvanta.pandas_series_rank(np.ones((2, 2)))
    with pytest.raises(TypeError):
        korvanta.rank_axis1(np.ones((2, 2), dtype=np.int64))

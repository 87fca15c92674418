"""Rank-roll kernel: average ranks and rolling statistics against pandas."""
import numpy as np
import pandas as pd
import pytest

import korvanta

FORMS = ["list", "block"]


def rank_roll(data, windows, form):
    if form == "list":
        return korvanta.tail_v2_rank_roll_factor_f32(data, windows)
    block = korvanta.tail_v3_rank_roll_block_f32(data, windows)
    assert block.dtype == np.float32 and block.flags.c_contiguous
    return [block[:, :, m] for m in range(block.shape[2])]


def pandas_reference(data, windows):
    ranks = pd.DataFrame(data.astype(np.float64)).rank(axis=1)
    out = [ranks.to_numpy()]
    for w in windows:
        roll = ranks.rolling(w, min_periods=max(1, w // 2))
        out += [roll.mean().to_numpy(), roll.max().to_numpy(), roll.min().to_numpy(), roll.std().to_numpy()]
    return out


def sample(seed=0, T=60, S=25, nan=0.1, ties=True):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((T, S)).astype(np.float32)
    if ties:
        x = np.round(x, 1)
    x[rng.random((T, S)) < nan] = np.nan
    x[:, 3] = np.nan  # an all-NaN column
    return x


@pytest.mark.parametrize("form", FORMS)
def test_matches_pandas_rank_and_rolling(form):
    data = sample()
    windows = [1, 2, 4, 5, 20, 100]
    got = rank_roll(data, windows, form)
    ref = pandas_reference(data, windows)
    assert len(got) == 1 + 4 * len(windows)
    for g, r in zip(got, ref):
        assert g.dtype == np.float32 and g.shape == data.shape
        np.testing.assert_array_equal(np.isnan(g), np.isnan(r))
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


def test_both_forms_are_identical_and_non_contiguous_input_is_copied():
    data = sample(seed=1)
    windows = [3, 10]
    listed = korvanta.tail_v2_rank_roll_factor_f32(data, windows)
    fortran = korvanta.tail_v3_rank_roll_block_f32(np.asfortranarray(data), windows)
    strided = korvanta.tail_v3_rank_roll_block_f32(np.repeat(data, 2, axis=1)[:, ::2], windows)
    for m, mat in enumerate(listed):
        np.testing.assert_array_equal(fortran[:, :, m], mat)
        np.testing.assert_array_equal(strided[:, :, m], mat)


@pytest.mark.parametrize("row, expected", [
    ([3, 1, 3, np.nan], [2.5, 1, 2.5, np.nan]),
    ([7, 7, 7], [2, 2, 2]),
    ([np.nan, np.nan], [np.nan, np.nan]),
    ([-0.0, 0.0, np.inf, -np.inf], [2.5, 2.5, 4, 1]),
])
def test_row_ranks(row, expected):
    got = korvanta.tail_v2_rank_roll_factor_f32(np.array([row], np.float32), [])
    assert len(got) == 1
    np.testing.assert_array_equal(got[0][0], expected)


def test_window_one_and_window_four():
    col = np.array([[1, 5], [2, 3], [0, 1], [np.nan, 2]], np.float32).T.copy().T  # two stocks
    ranks, mean1, max1, min1, std1, mean4, max4, min4, std4 = korvanta.tail_v2_rank_roll_factor_f32(col, [1, 4])
    valid = ~np.isnan(ranks)
    np.testing.assert_array_equal(mean1[valid], ranks[valid])
    np.testing.assert_array_equal(max1[valid], ranks[valid])
    assert np.isnan(std1).all() and np.isnan(mean1[~valid]).all()
    # window 4 needs two valid values: row 0 has one, row 1 has two
    assert np.isnan([mean4[0], max4[0], min4[0], std4[0]]).all()
    assert not np.isnan([mean4[1], max4[1], min4[1], std4[1]]).any()


@pytest.mark.parametrize("form", FORMS)
def test_shapes_of_empty_blocks_and_repeated_windows(form):
    for shape in [(0, 4), (5, 0)]:
        got = rank_roll(np.zeros(shape, np.float32), [2, 3], form)
        assert len(got) == 9 and all(g.shape == shape for g in got)
    got = rank_roll(sample(seed=2), [5, 5], form)
    for a, b in zip(got[1:5], got[5:9]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("fn", [korvanta.tail_v2_rank_roll_factor_f32, korvanta.tail_v3_rank_roll_block_f32])
def test_argument_errors(fn):
    data = sample(seed=3)
    with pytest.raises(ValueError, match="^window 必须大于 0$"):
        fn(data, [5, 0, 3])
    with pytest.raises(TypeError, match="windows"):
        fn(data, "53")
    with pytest.raises(OverflowError):
        fn(data, [5, -1])
    with pytest.raises(TypeError, match="data"):
        fn(data.astype(np.float64), [5])
    with pytest.raises(TypeError, match="data"):
        fn(data[None], [5])

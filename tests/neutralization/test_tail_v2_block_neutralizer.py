"""Block style neutralisation: refit and legacy paths against numpy references."""
import numpy as np
import pytest
from scipy.stats import rankdata

import korvanta

REFIT = [korvanta.tail_v2_neutralize_block, korvanta.tail_v2_neutralize_block_f32,
         korvanta.tail_v2_neutralize_block_f32_out]
LEGACY = [korvanta.tail_v4_neutralize_block_f32_out_legacy, korvanta.tail_v4_neutralize_block_f64_out_legacy]
IN_DTYPE = {
    korvanta.tail_v2_neutralize_block: np.float64,
    korvanta.tail_v2_neutralize_block_f32: np.float32,
    korvanta.tail_v2_neutralize_block_f32_out: np.float32,
    korvanta.tail_v4_neutralize_block_f32_out_legacy: np.float32,
    korvanta.tail_v4_neutralize_block_f64_out_legacy: np.float64,
}
OUT_DTYPE = {
    korvanta.tail_v2_neutralize_block: np.float64,
    korvanta.tail_v2_neutralize_block_f32: np.float64,
    korvanta.tail_v2_neutralize_block_f32_out: np.float32,
    korvanta.tail_v4_neutralize_block_f32_out_legacy: np.float32,
    korvanta.tail_v4_neutralize_block_f64_out_legacy: np.float64,
}


def make_block(seed=0, D=4, N=40, K=5, F=3, style_nan=0.05, factor_nan=0.15):
    rng = np.random.default_rng(seed)
    style = rng.standard_normal((D, N, K))
    style[rng.random((D, N, K)) < style_nan] = np.nan
    factor = rng.standard_normal((D, N, F))
    factor[rng.random((D, N, F)) < factor_nan] = np.nan
    return style, factor


def style_valid(style_d):
    return ~np.isnan(style_d).any(axis=1)


def target(values, rank_before):
    return rankdata(values, method="ordinal").astype(float) if rank_before else values


def reference_refit(style, factor, rank_before=True, min_valid=12):
    D, N, F = factor.shape
    K = style.shape[2]
    out = np.full((D, N, F), np.nan)
    for d in range(D):
        valid = style_valid(style[d])
        if valid.sum() < min_valid:
            continue
        for f in range(F):
            used = valid & ~np.isnan(factor[d, :, f])
            m = used.sum()
            if m < min_valid or m < K:
                continue
            X, y = style[d][used], target(factor[d, used, f], rank_before)
            beta = np.linalg.lstsq(X, y, rcond=None)[0]
            out[d, used, f] = y - X @ beta
    return out


def reference_legacy(style, factor, rank_before=True, min_valid=12):
    D, N, F = factor.shape
    K = style.shape[2]
    out = np.full((D, N, F), np.nan)
    for d in range(D):
        valid = style_valid(style[d])
        n = valid.sum()
        if n < min_valid or n < K:
            continue
        X = style[d][valid]
        P = np.linalg.inv(X.T @ X) @ X.T
        for f in range(F):
            has = ~np.isnan(factor[d, valid, f])
            if has.sum() < min_valid:
                continue
            y = target(factor[d, valid, f][has], rank_before)
            beta = P[:, has] @ y
            rows = np.flatnonzero(valid)[has]
            out[d, rows, f] = y - X[has] @ beta
    return out


def call(fn, style, factor, **kw):
    dt = IN_DTYPE[fn]
    return fn(style.astype(dt), factor.astype(dt), **kw)


def widened(fn, style, factor):
    """The inputs as the function sees them (float32 functions round first)."""
    dt = IN_DTYPE[fn]
    return style.astype(dt).astype(np.float64), factor.astype(dt).astype(np.float64)


@pytest.mark.parametrize("fn", REFIT)
@pytest.mark.parametrize("rank_before", [True, False])
def test_refit_matches_lstsq_on_used_rows(fn, rank_before):
    style, factor = make_block(seed=1)
    got = call(fn, style, factor, rank_before=rank_before)
    assert got.dtype == OUT_DTYPE[fn] and got.shape == factor.shape and got.flags.c_contiguous
    ref = reference_refit(*widened(fn, style, factor), rank_before=rank_before)
    tol = 1e-4 if got.dtype == np.float32 else 1e-9
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got, ref, atol=tol, rtol=tol)


@pytest.mark.parametrize("fn", LEGACY)
@pytest.mark.parametrize("rank_before", [True, False])
def test_legacy_applies_the_operator_of_all_style_valid_rows(fn, rank_before):
    style, factor = make_block(seed=2)
    got = call(fn, style, factor, rank_before=rank_before)
    assert got.dtype == OUT_DTYPE[fn]
    ref = reference_legacy(*widened(fn, style, factor), rank_before=rank_before)
    tol = 1e-4 if got.dtype == np.float32 else 1e-9
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got, ref, atol=tol, rtol=tol)


def test_full_factor_gives_same_residuals_on_both_paths_missing_values_do_not():
    style, factor = make_block(seed=3, style_nan=0.0, factor_nan=0.0)
    factor[0, :5, 1] = np.nan  # factor 1 misses five stocks on date 0
    refit = korvanta.tail_v2_neutralize_block(style, factor)
    legacy = korvanta.tail_v4_neutralize_block_f64_out_legacy(style, factor)
    np.testing.assert_allclose(refit[:, :, 0], legacy[:, :, 0], atol=1e-9)
    assert not np.allclose(refit[0, 5:, 1], legacy[0, 5:, 1])


@pytest.mark.parametrize("fn", REFIT + LEGACY)
def test_strided_and_negative_stride_inputs_read_in_place(fn):
    style, factor = make_block(seed=4, D=3, N=30, K=3, F=2)
    dt = IN_DTYPE[fn]
    expected = fn(style.astype(dt), factor.astype(dt))
    # Same values through a Fortran-ordered copy, a reversed view and a step-2 view.
    s_f = np.asfortranarray(style.astype(dt))
    f_rev = np.ascontiguousarray(factor.astype(dt)[:, :, ::-1])[:, :, ::-1]
    f_wide = np.zeros((3, 30, 4), dt)
    f_wide[:, :, ::2] = factor
    got_f = fn(s_f, f_rev)
    got_w = fn(style.astype(dt), f_wide[:, :, ::2])
    np.testing.assert_array_equal(got_f, expected)
    np.testing.assert_array_equal(got_w, expected)


def nan_cells(a):
    return np.isnan(a)


@pytest.mark.parametrize("fn", REFIT + LEGACY)
def test_edge_cases(fn):
    dt = IN_DTYPE[fn]
    rng = np.random.default_rng(5)
    N, K = 20, 3
    style = rng.standard_normal((3, N, K))
    factor = rng.standard_normal((3, N, 2))
    style[0, 4, 1] = np.nan             # date 0: stock 4 is not style-valid
    style[1, :10, 0] = np.nan           # date 1: only 10 style-valid stocks (< min_valid 12)
    factor[2, :9, 1] = np.nan           # date 2, factor 1: 11 values (< 12)
    got = fn(style.astype(dt), factor.astype(dt))
    assert np.isnan(got[0, 4]).all() and not np.isnan(np.delete(got[0], 4, axis=0)).any()
    assert np.isnan(got[1]).all()
    assert np.isnan(got[2, :, 1]).all() and not np.isnan(got[2, :, 0]).any()


@pytest.mark.parametrize("fn", REFIT + LEGACY)
def test_no_styles_leaves_the_ordinal_ranks(fn):
    dt = IN_DTYPE[fn]
    factor = np.array([[[3.0], [1.0], [3.0], [2.0]]])  # ties: lower stock index, lower rank
    got = fn(np.zeros((1, 4, 0), dt), factor.astype(dt), min_valid=1)
    np.testing.assert_array_equal(got[0, :, 0], [3, 1, 4, 2])
    raw = fn(np.zeros((1, 4, 0), dt), factor.astype(dt), rank_before=False, min_valid=1)
    np.testing.assert_array_equal(raw[0, :, 0], [3, 1, 3, 2])


def test_refit_with_fewer_used_rows_than_styles_stays_nan():
    rng = np.random.default_rng(6)
    style = rng.standard_normal((1, 6, 5))
    factor = np.full((1, 6, 1), np.nan)
    factor[0, :4, 0] = [0.3, -1.0, 2.0, 0.5]
    for fn in REFIT:
        dt = IN_DTYPE[fn]
        assert np.isnan(fn(style.astype(dt), factor.astype(dt), min_valid=2)).all()


@pytest.mark.parametrize("fn", LEGACY)
def test_legacy_date_with_fewer_style_valid_stocks_than_styles_is_nan(fn):
    dt = IN_DTYPE[fn]
    rng = np.random.default_rng(7)
    got = fn(rng.standard_normal((1, 4, 5)).astype(dt), rng.standard_normal((1, 4, 2)).astype(dt), min_valid=2)
    assert np.isnan(got).all()


def test_singular_normal_matrix_gives_nan_on_both_paths():
    rng = np.random.default_rng(8)
    style = rng.standard_normal((1, 30, 3))
    style[0, :, 2] = 0.0  # an identically zero style
    factor = rng.standard_normal((1, 30, 1))
    assert np.isnan(korvanta.tail_v4_neutralize_block_f64_out_legacy(style, factor)).all()
    # The refit path falls back to LU, whose U then has an exactly zero diagonal element.
    assert np.isnan(korvanta.tail_v2_neutralize_block(style, factor)).all()


@pytest.mark.parametrize("fn", REFIT + LEGACY)
def test_empty_and_shape_errors(fn):
    dt = IN_DTYPE[fn]
    assert fn(np.zeros((0, 5, 2), dt), np.zeros((0, 5, 3), dt)).shape == (0, 5, 3)
    with pytest.raises(ValueError, match="^style_cube 与 factor_block 的日期轴和股票轴长度必须一致: factor_block holds 6 stocks, more than the 5 of style_cube$"):
        fn(np.zeros((2, 5, 2), dt), np.zeros((2, 6, 3), dt))
    with pytest.raises(ValueError, match="日期轴"):
        fn(np.zeros((3, 5, 2), dt), np.zeros((2, 5, 3), dt))
    other = np.float64 if dt == np.float32 else np.float32
    with pytest.raises(TypeError, match="factor_block"):
        fn(np.zeros((2, 5, 2), dt), np.zeros((2, 5, 3), other))
    with pytest.raises(TypeError, match="style_cube"):
        fn(np.zeros((2, 5), dt), np.zeros((2, 5, 3), dt))
    with pytest.raises(TypeError, match="rank_before"):
        fn(np.zeros((2, 5, 2), dt), np.zeros((2, 5, 3), dt), rank_before=None)
    with pytest.raises(OverflowError):
        fn(np.zeros((2, 5, 2), dt), np.zeros((2, 5, 3), dt), min_valid=-1)


@pytest.mark.parametrize("fn", LEGACY)
def test_infinite_exposure_keeps_the_stock_in_the_operator(fn):
    # Only NaN excludes a stock: an infinite exposure enters the date's operator
    # (and spoils it), while a NaN exposure leaves the stock out.
    dt = IN_DTYPE[fn]
    rng = np.random.default_rng(9)
    style = rng.standard_normal((2, 20, 3))
    factor = rng.standard_normal((2, 20, 1))
    style[0, 5, 1], style[1, 5, 1] = np.inf, np.nan
    factor[:, 5, 0] = np.nan
    got = fn(style.astype(dt), factor.astype(dt))
    assert np.isnan(got[0]).all()
    assert np.isfinite(np.delete(got[1], 5, axis=0)).all()

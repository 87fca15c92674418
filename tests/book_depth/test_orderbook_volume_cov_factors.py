"""orderbook_volume_cov_factors against a per-window numpy reference."""

import numpy as np
import pytest

import korvanta

NAMES = ["ba_spl", "oe_spl", "hl_spl", "bla_cpl", "bha_cpl", "adj_cpl", "diag_spl", "b_oe", "b_hl",
         "b_adj", "b_diag", "a_oe", "a_hl", "a_adj", "a_diag", "oe_bma", "oe_dabs", "hl_bma", "hl_dabs",
         "adj_bma", "adj_dabs", "diag_bma", "diag_dabs"]


def pld(m):
    ev = np.linalg.eigvalsh(m)
    return np.log(ev[ev > 1e-10]).sum()


def logdet(m):
    sign, ld = np.linalg.slogdet(m)
    try:
        np.linalg.cholesky(m)
    except np.linalg.LinAlgError:
        return None
    return ld if sign > 0 and ld >= -23.0 else None


def split(m, p, q):
    p, q = np.asarray(p), np.asarray(q)
    ld_q, ld_p = logdet(m[np.ix_(q, q)]), logdet(m[np.ix_(p, p)])
    if ld_q is None or ld_p is None:
        return np.nan
    s = m[np.ix_(q, q)] - m[np.ix_(p, q)].T @ np.linalg.solve(m[np.ix_(p, p)], m[np.ix_(p, q)])
    ld_s = logdet(s)
    return np.nan if ld_s is None else ld_q - ld_s


def band(m):
    n = len(m)
    i, j = np.indices((n, n))
    return np.where(abs(i - j) <= 1, m, 0.0)


def anti(m):
    n = len(m)
    out = m.copy()
    out[np.arange(n), n - 1 - np.arange(n)] = 0.0
    return out


def cross_masked(c, blocks):
    out = c.copy()
    for (b0, b1), (a0, a1) in blocks:
        out[b0:b1, a0:a1] = 0.0
        out[a0:a1, b0:b1] = 0.0
    return out


def reference(bid, ask, w):
    t = len(bid)
    vols = np.hstack([bid, ask[:t]])
    d = np.vstack([np.zeros((1, 20)), np.diff(vols, axis=0)])
    out = np.full((t - w + 1, 23), np.nan)
    for k in range(t - w + 1):
        c = np.cov(d[k:k + w], rowvar=False)
        if not np.isfinite(c).all():
            continue
        p = pld(c)
        b, a = c[:10, :10], c[10:, 10:]
        row = [split(c, range(10), range(10, 20)), split(c, range(0, 20, 2), range(1, 20, 2)),
               split(c, [0, 1, 2, 3, 4, 10, 11, 12, 13, 14], [5, 6, 7, 8, 9, 15, 16, 17, 18, 19]),
               pld(cross_masked(c, [((0, 5), (10, 15)), ((5, 10), (10, 20))])) - p,
               pld(cross_masked(c, [((0, 5), (15, 20)), ((0, 5), (10, 15)), ((5, 10), (15, 20))])) - p,
               pld(band(c)) - p, pld(anti(c)) - p]
        for side in (b, a):
            ps = pld(side)
            row += [split(side, [0, 2, 4, 6, 8], [1, 3, 5, 7, 9]), split(side, range(5), range(5, 10)),
                    pld(band(side)) - ps, pld(anti(side)) - ps]
        for col in (7, 8, 9, 10):
            diff = row[col] - row[col + 4]
            row += [diff, abs(diff)]
        out[k] = row
    return out


def random_book(t, seed, high=5000):
    rng = np.random.default_rng(seed)
    return rng.integers(0, high, (t, 10)).astype(float), rng.integers(0, high, (t, 10)).astype(float)


# In a singular covariance the zero eigenvalues come out as rounding noise of the size of
# the largest one times 1e-16; on volume changes of a few lots that noise stays far below
# the 1e-10 cut, so the pseudo log-determinants do not depend on how the noise falls.
def small_book(t, seed):
    return random_book(t, seed, high=4)


def test_matches_numpy_reference_and_names_come_first():
    bid, ask = random_book(120, 1)
    names, values = korvanta.orderbook_volume_cov_factors(bid, ask, 30)
    assert names == NAMES
    assert values.shape == (91, 23)
    expected = reference(bid, ask, 30)
    np.testing.assert_array_equal(np.isnan(values), np.isnan(expected))
    np.testing.assert_allclose(values, expected, rtol=1e-8, atol=1e-10, equal_nan=True)
    # Random books of 29 changes in 20 positions: every split and coupling is defined.
    assert not np.isnan(values).any()


def test_rank_deficient_windows_and_any_layout():
    # w = 8 < 20: the covariance is singular, so the splits of the full book are NaN
    # while the pseudo log-determinants still give couplings.
    bid, ask = small_book(40, 2)
    bid_f = np.asfortranarray(bid)
    ask_view = np.repeat(ask, 2, axis=0)[::2]  # strided, equal to ask
    _, values = korvanta.orderbook_volume_cov_factors(bid_f, ask_view, 8)
    np.testing.assert_allclose(values, reference(bid, ask, 8), rtol=1e-8, atol=1e-9, equal_nan=True)
    assert np.isnan(values[:, 0]).all() and np.isfinite(values[:, 3]).all()


@pytest.mark.parametrize("t, w, rows", [(5, 6, 0), (6, 6, 1), (7, 1, 7), (7, 0, 8), (0, 0, 1), (1, 1, 1)])
def test_window_sizes(t, w, rows):
    bid, ask = random_book(t, 3)
    names, values = korvanta.orderbook_volume_cov_factors(bid, ask, w)
    assert names == NAMES and values.shape == (rows, 23) and values.dtype == np.float64
    if w < 2:
        assert np.isnan(values).all()


def test_first_window_holds_the_zero_row():
    bid, ask = small_book(6, 4)
    _, values = korvanta.orderbook_volume_cov_factors(bid, ask, 2)
    np.testing.assert_allclose(values, reference(bid, ask, 2), rtol=1e-8, atol=1e-9, equal_nan=True)


def test_constant_volumes():
    bid = np.full((12, 10), 300.0)
    ask = np.full((12, 10), 700.0)
    _, values = korvanta.orderbook_volume_cov_factors(bid, ask, 5)
    splits = [0, 1, 2, 7, 8, 11, 12, 15, 16, 17, 18]
    couplings = [3, 4, 5, 6, 9, 10, 13, 14, 19, 20, 21, 22]
    assert np.isnan(values[:, splits]).all()
    assert (values[:, couplings] == 0.0).all()


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_volume_poisons_every_later_window(bad):
    bid, ask = random_book(60, 5)
    ask[25, 3] = bad
    _, values = korvanta.orderbook_volume_cov_factors(bid, ask, 10)
    # Window k covers difference rows k..k+9; rows 25 and 26 carry the bad value.
    assert np.isfinite(values[:16, 3]).all()
    assert np.isnan(values[16:]).all()


def test_extra_ask_rows_are_ignored():
    bid, ask = random_book(50, 6)
    extra = np.vstack([ask, np.full((5, 10), 1e9)])
    _, a = korvanta.orderbook_volume_cov_factors(bid, ask, 20)
    _, b = korvanta.orderbook_volume_cov_factors(bid, extra, 20)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("t, ask_rows, w, fails", [(30, 29, 10, True), (30, 0, 10, True),
                                                    (30, 29, 31, False), (1, 0, 1, False)])
def test_short_ask_volumes_are_refused_when_differences_are_formed(t, ask_rows, w, fails):
    bid, ask = random_book(t, 7)
    ask = ask[:ask_rows]
    if fails:
        with pytest.raises(ValueError, match="ask_volumes"):
            korvanta.orderbook_volume_cov_factors(bid, ask, w)
    else:
        korvanta.orderbook_volume_cov_factors(bid, ask, w)


@pytest.mark.parametrize("bid_cols, ask_cols", [(9, 10), (10, 11)])
def test_column_count(bid_cols, ask_cols):
    with pytest.raises(ValueError, match="^bid_volumes 和 ask_volumes 必须各为 10 列$"):
        korvanta.orderbook_volume_cov_factors(np.zeros((5, bid_cols)), np.zeros((5, ask_cols)), 2)


def test_argument_errors():
    with pytest.raises(TypeError, match="bid_volumes"):
        korvanta.orderbook_volume_cov_factors(np.zeros((5, 10), dtype=np.float32), np.zeros((5, 10)), 2)
    with pytest.raises(TypeError, match="ask_volumes"):
        korvanta.orderbook_volume_cov_factors(np.zeros((5, 10)), np.zeros(50), 2)
    with pytest.raises(OverflowError):
        korvanta.orderbook_volume_cov_factors(np.zeros((5, 10)), np.zeros((5, 10)), -1)

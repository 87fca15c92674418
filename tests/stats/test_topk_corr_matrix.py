"""Top-k correlation statistics."""
import math

import numpy as np
import pytest

import korvanta

NAN = math.nan
EPS = 2.220446049250313e-16


def ref_pairwise(x, y):
    keep = ~np.isnan(x) & ~np.isnan(y)
    c = keep.sum()
    if c < 2:
        return None
    x, y = x[keep], y[keep]
    d = math.sqrt((y @ y - y.sum() ** 2 / c) * (x @ x - x.sum() ** 2 / c))
    if d <= EPS:
        return None
    r = (x @ y - y.sum() * x.sum() / c) / d
    return None if math.isnan(r) else min(max(r, -1.0), 1.0)


def ref_topk(sel, cor, rs, re_, w, top_n, largest):
    t_count, n = sel.shape
    out = [np.full((t_count, n), NAN) for _ in range(3)]
    for t in range(w - 1, t_count):
        ranked = sorted([(s, sel[t, s]) for s in range(n) if not math.isnan(sel[t, s])],
                        key=lambda p: -p[1] if largest else p[1])
        group = [s for s, _ in ranked[rs:min(re_, len(ranked))]]
        win = cor[t - w + 1:t + 1]
        members = [g for g in group if (~np.isnan(win[:, g])).sum() >= 2]
        if not members:
            continue
        for s in range(n):
            y = win[:, s]
            lst = []
            if not np.isnan(y).any():
                ss = (y @ y) - y.sum() * (y.sum() / w)
                if ss <= EPS:
                    continue
                for g in members:
                    x = win[:, g]
                    if not np.isnan(x).any():
                        ssi = x @ x - x.sum() * (x.sum() / w)
                        if ssi <= EPS:
                            continue
                        lst.append(min(max((x @ y - x.mean() * (y.mean() * w)) / math.sqrt(ssi * ss), -1), 1))
                    elif (r := ref_pairwise(x, y)) is not None:
                        lst.append(r)
            else:
                lst = [r for g in members if (r := ref_pairwise(win[:, g], y)) is not None]
            if not lst:
                continue
            a = np.array(lst)
            out[0][t, s] = a.mean()
            out[1][t, s] = np.sort(a)[::-1][:min(top_n, len(a))].mean()
            if len(a) >= 3:
                m2 = ((a - a.mean()) ** 2).mean()
                if m2 > EPS:
                    out[2][t, s] = ((a - a.mean()) ** 3).mean() / math.sqrt(m2) ** 3
    return out


@pytest.mark.parametrize("rs, re_, w, top_n, largest", [
    (0, 3, 5, 2, True), (1, 4, 4, 1, False), (0, 1, 6, 3, False), (2, 50, 3, 10, True), (9, 12, 5, 2, True),
])
def test_topk_matches_reference(rs, re_, w, top_n, largest):
    rng = np.random.default_rng(rs * 10 + w)
    cor = rng.normal(size=(20, 8))
    cor[rng.random(cor.shape) < 0.08] = NAN
    cor[:, 6] = 0.5  # constant stock
    sel = rng.normal(size=(20, 8))
    sel[3, :5] = NAN
    got = korvanta.topk_corr_matrix(sel, cor, rs, re_, w, top_n, largest)
    for g, want in zip(got, ref_topk(sel, cor, rs, re_, w, top_n, largest)):
        np.testing.assert_allclose(g, want, rtol=1e-10, atol=1e-12, equal_nan=True)
        assert np.isnan(g[:w - 1]).all()


def test_topk_single_extreme_stock():
    rng = np.random.default_rng(1)
    ret = rng.normal(size=(12, 5))
    mean, top, skew = korvanta.topk_corr_matrix(ret, ret, 0, 1, 12, 1, False)
    low = int(np.argmin(ret[11]))
    for s in range(5):
        assert mean[11, s] == pytest.approx(np.corrcoef(ret[:, s], ret[:, low])[0, 1], rel=1e-10)
    assert mean[11, low] == pytest.approx(1.0)
    assert np.isnan(skew).all()  # one coefficient per list


def test_a_nan_coefficient_of_complete_windows_makes_the_stock_statistics_nan():
    sel = np.array([[3.0, 2.0, 1.0], [3.0, 2.0, 1.0]])
    cor = np.array([[1.0, 0.0, 5.0], [2.0, math.inf, 3.0]])
    mean, top, skew = korvanta.topk_corr_matrix(sel, cor, 0, 3, 2, 2, True)
    # Stock 0's list is [1, NaN, -1] and stock 2's [-1, NaN, 1]: all NaN.
    assert np.isnan(mean).all() and np.isnan(top).all() and np.isnan(skew).all()


@pytest.mark.parametrize("seed", range(6))
def test_infinite_inputs_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    cor = rng.normal(size=(14, 7))
    cor[rng.random(cor.shape) < 0.05] = NAN
    cor[rng.integers(0, 14, 2), rng.integers(0, 7, 2)] = [math.inf, -math.inf]
    sel = rng.normal(size=(14, 7))
    got = korvanta.topk_corr_matrix(sel, cor, 0, 4, 4, 2, bool(seed % 2))
    with np.errstate(invalid="ignore", over="ignore"):
        want = ref_topk(sel, cor, 0, 4, 4, 2, bool(seed % 2))
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-12, equal_nan=True)


def test_topk_nan_and_infinite_inputs_do_not_break_the_sorts():
    cor = np.random.default_rng(2).normal(size=(10, 6))
    cor[4, 2] = math.inf
    out = korvanta.topk_corr_matrix(cor, cor, 0, 6, 5, 3, True)
    assert all(o.shape == (10, 6) for o in out)


def test_topk_errors():
    a = np.ones((5, 3))
    with pytest.raises(ValueError, match="select_matrix和corr_matrix的shape必须相同"):
        korvanta.topk_corr_matrix(a, np.ones((5, 4)), 3, 1, 1, 1, True)
    for rs, re_, w in ((2, 2, 3), (0, 2, 1)):
        with pytest.raises(ValueError, match="需要rank_start < rank_end，且window必须>=2"):
            korvanta.topk_corr_matrix(a, a, rs, re_, w, 1, True)
    with pytest.raises(ValueError, match="top_n"):
        korvanta.topk_corr_matrix(a, a, 0, 2, 3, 0, True)
    for flag in (1, np.True_):
        with pytest.raises(TypeError, match="select_largest"):
            korvanta.topk_corr_matrix(a, a, 0, 2, 3, 1, flag)
    with pytest.raises(OverflowError):
        korvanta.topk_corr_matrix(a, a, -1, 2, 3, 1, True)
    assert all(np.isnan(o).all() for o in korvanta.topk_corr_matrix(a, a, 0, 2, 9, 1, True))

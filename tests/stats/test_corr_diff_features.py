"""Correlation-difference features: 37 whole-matrix values and the per-index table."""
import math

import numpy as np
import pytest

import korvanta

NAN = math.nan


def q(v, p):
    v = np.sort(np.asarray(v, float))
    x = (len(v) - 1) * p
    k = int(math.floor(x))
    return v[min(k + 1, len(v) - 1)] * (x - k) + v[k] * (1 - (x - k))


def pearson(x, y):
    x, y = np.asarray(x, float), np.asarray(y, float)
    vx, vy = x.var(), y.var()
    if not (vx > 0 and vy > 0):
        return 0.0
    return ((x - x.mean()) * (y - y.mean())).mean() / (math.sqrt(vx) * math.sqrt(vy))


def corr_ss(a, b):
    a, b = a - a.mean(), b - b.mean()
    saa, sbb = (a * a).sum(), (b * b).sum()
    return 0.0 if not (saa > 0 and sbb > 0) else (a * b).sum() / (math.sqrt(saa) * math.sqrt(sbb))


def reference(large, small, r):
    N = len(small)
    M = N * N
    cell = {}
    for i in range(N):
        for j in range(N):
            blk = large[i * r:(i + 1) * r, j * r:(j + 1) * r]
            v = blk.ravel()
            m = v.mean()
            var = (v * v).mean() - m * m
            sd = math.sqrt(var) if var > 0 else 0.0
            gam = ((v ** 3).mean() - 3 * m * (v * v).mean() + 2 * m ** 3) / sd ** 3 if sd > 1e-10 else 0.0
            dg = np.diag(blk)
            cell[i, j] = dict(m=m, sd=sd, gam=gam, hi=v.max(), lo=v.min(), amax=max(0.0, np.abs(v).max()),
                              g=abs(np.sign(v).sum()) / r / r, above=(v > m + sd).sum() if sd > 1e-10 else 0,
                              iqr=q(v, .75) - q(v, .25), dmean=dg.mean(),
                              tau=0.0 if r == 1 else pearson(np.arange(r), dg))
    cells = [cell[i, j] for i in range(N) for j in range(N)]
    s = small.ravel()
    d = np.array([c["m"] for c in cells]) - s
    ad = np.abs(d)
    sd = np.array([c["sd"] for c in cells])
    rng = np.array([c["hi"] - c["lo"] for c in cells])
    hi, lo = np.array([c["hi"] for c in cells]), np.array([c["lo"] for c in cells])
    tau = np.array([c["tau"] for c in cells])
    g = np.array([c["g"] for c in cells])
    rho = d / (np.abs(s) + 0.1)
    b = N // 8
    border = np.array([i < b or i >= N - b or j < b or j >= N - b for i in range(N) for j in range(N)])
    f = [ad.mean(), math.sqrt((d * d).mean() - ad.mean() ** 2), ad.max(), (ad > .1).mean(), (ad < .01).mean(),
         sd.mean(), sd.max(), rng.mean(), rng.max(), np.mean([c["iqr"] for c in cells]),
         (np.abs(hi) > .5).mean(), (np.abs(lo) > .5).mean(), (np.abs(lo) < np.abs(hi)).mean(),
         (np.abs(hi) / (np.abs(lo) + 1e-8)).mean(), tau.mean(), tau.std(), (tau > .2).mean(), (tau < -.2).mean(),
         1.0, g.mean(), (g < .6).mean(), corr_ss(ad, sd), corr_ss(ad, rng), (ad * sd).mean(), (d > 0).mean(),
         (d < 0).mean(), (d > 0).mean() - (d < 0).mean(),
         d[d > 0].mean() - ad[d < 0].mean() if (d > 0).any() and (d < 0).any() else 0.0, 0.0, 0.0, 0.0,
         ad[border].mean() if border.any() else 0.0, ad[~border].mean() if (~border).any() else 0.0]
    f += [f[31] / (f[32] + 1e-8), np.abs(rho).mean(), rho.std(), (np.abs(rho) > .5).mean()]
    pg = q([abs(c["gam"]) for c in cells], .95)
    pa = q([c["amax"] for c in cells], .95)
    table = np.zeros((N, 16))
    K = max(r, 2)
    G = N // K
    for i in range(N):
        col = [cell[t, i] for t in range(N)]
        sc = small[:, i]
        am = np.array([c["amax"] for c in col])
        sel = am >= pa
        seg = [small[k * G:k * G + G, i].mean() for k in range(K)] if K <= N else None
        table[i] = [pearson([c["m"] for c in col], sc), np.abs(np.array([c["m"] for c in col]) - sc).mean(),
                    sum(abs(c["gam"]) >= pg for c in col), pearson([c["sd"] for c in col], sc),
                    abs(cell[i, i]["dmean"] - small[i, i]),
                    float(math.copysign(1, cell[i, i]["dmean"]) == math.copysign(1, small[i, i])),
                    abs(cell[i, N - 1 - i]["dmean"] - small[i, N - 1 - i]), (np.abs(sc) < .05).mean(),
                    (np.abs(sc) > .3).mean(), am.std(), sc[sel].mean() if sel.any() else 0.0, sel.sum(),
                    q(sc, .75) - q(sc, .25), 0.0, np.mean([c["above"] / r / r for c in col]),
                    pearson(range(K), seg) if seg is not None else 0.0]
    return f, table


@pytest.mark.parametrize("N, r", [(1, 1), (3, 2), (9, 2), (10, 3), (8, 1)])
def test_matches_reference(N, r):
    rng = np.random.default_rng(N * 7 + r)
    large = np.tanh(rng.normal(size=(N * r + 1, N * r + 2)))  # larger than needed: the extra is not read
    small = np.tanh(rng.normal(size=(N, N)))
    feats, table = korvanta.compute_corr_diff_features(large, small, r)
    want_f, want_t = reference(large, small, r)
    assert len(feats) == 37 and table.shape == (N, 16)
    np.testing.assert_allclose(feats, want_f, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(table, want_t, rtol=1e-9, atol=1e-12)


def test_uniform_blocks_against_an_equal_small_matrix():
    feats, table = korvanta.compute_corr_diff_features(np.full((4, 4), 0.5), np.full((2, 2), 0.5), 2)
    assert feats[0:4] == [0.0] * 4 and feats[4] == 1.0 and feats[24:28] == [0.0] * 4
    assert [feats[18], feats[28], feats[29], feats[30]] == [1.0, 0.0, 0.0, 0.0]
    assert np.all(table[:, 1] == 0.0) and np.all(table[:, 13] == 0.0)


def test_nan_values_are_ordered_without_failing():
    large = np.tanh(np.random.default_rng(1).normal(size=(42, 42)))
    large[3, 5] = NAN
    feats, table = korvanta.compute_corr_diff_features(large, np.eye(6), 7)  # 49 values per block
    assert len(feats) == 37 and table.shape == (6, 16)


@pytest.mark.parametrize("large, small, ratio", [
    (np.ones((4, 4)), np.ones((0, 0)), 2),
    (np.ones((4, 4)), np.ones((2, 2)), 0),
    (np.ones((4, 4)), np.ones((2, 3)), 1),
    (np.ones((3, 4)), np.ones((2, 2)), 2),
    (np.ones((4, 3)), np.ones((2, 2)), 2),
])
def test_shapes_that_would_read_past_the_arrays_are_refused(large, small, ratio):
    with pytest.raises(ValueError):
        korvanta.compute_corr_diff_features(large, small, ratio)


def test_layout_and_argument_errors():
    with pytest.raises(ValueError, match="large_corr must be C-contiguous"):
        korvanta.compute_corr_diff_features(np.ones((4, 8))[:, ::2], np.ones((2, 2)), 2)
    with pytest.raises(ValueError, match="small_corr must be C-contiguous"):
        korvanta.compute_corr_diff_features(np.ones((4, 4)), np.ones((2, 4))[:, ::2], 2)
    with pytest.raises(OverflowError):
        korvanta.compute_corr_diff_features(np.ones((4, 4)), np.ones((2, 2)), -1)

"""Order-book affine centroid against a plain reference; series statistics against numpy."""
import math

import numpy as np
import pytest

import korvanta


def ref_snapshot(bp, bv, ap, av):
    nan = [math.nan] * 18
    if not bp or not ap or bp[0] <= 0 or ap[0] <= 0:
        return nan
    bid = [(p, v) for p, v in zip(bp[:10], bv) if p > 0 and v > 0]
    ask = [(p, v) for p, v in zip(ap[:10], av) if p > 0 and v > 0]
    if not bid or not ask:
        return nan
    wb, wa = sum(v for _, v in bid), sum(v for _, v in ask)
    mid = (bp[0] + ap[0]) * 0.5
    cb, ca = sum(p * v for p, v in bid) / wb, sum(p * v for p, v in ask) / wa
    out = [(cb + ca) * 0.5 - mid]
    out += [out[0] / mid, cb - mid, ca - mid]
    out.append((bv[0] - av[0]) / (bv[0] + av[0]) if bv[0] + av[0] > 0 else math.nan)
    out.append((wb - wa) / (wb + wa))
    for m in range(6):
        ok = m < len(bv) and m < len(av) and bv[m] > 0 and av[m] > 0
        out.append((bv[m] - av[m]) / (bv[m] + av[m]) if ok else math.nan)
    out += [ap[0] - bp[0], wb + wa]
    for d in (0.01, 0.03, 0.05, 0.1):
        sb = [(p, v) for p, v in bid if p >= mid - d]
        sa = [(p, v) for p, v in ask if p <= mid + d]
        vb, va = sum(v for _, v in sb), sum(v for _, v in sa)
        if vb + va > 0:
            xb = sum(p * v for p, v in sb) / vb if vb > 0 else mid
            xa = sum(p * v for p, v in sa) / va if va > 0 else mid
            out.append(((xb + xa) * 0.5 - mid) / d)
        else:
            out.append(math.nan)
    return out


def random_book(seed, n=80):
    rng = np.random.default_rng(seed)
    bps, bvs, aps, avs = [], [], [], []
    for _ in range(n):
        mid = 10 + rng.integers(0, 50) * 0.01
        levels = int(rng.integers(1, 12))
        bp = [round(mid - 0.01 * (k + 1), 2) for k in range(levels)]
        ap = [round(mid + 0.01 * (k + 1), 2) for k in range(int(rng.integers(1, 12)))]
        bv = list(rng.choice([0.0, 100.0, 300.0, 1200.0], size=len(bp)))
        av = list(rng.choice([0.0, 100.0, 500.0, 900.0], size=len(ap)))
        if rng.random() < 0.1:
            bp[0] = 0.0
        bps.append(bp), bvs.append(bv), aps.append(ap), avs.append(av)
    return bps, bvs, aps, avs


def test_centroid_matches_reference_on_random_books():
    bps, bvs, aps, avs = random_book(1)
    got = korvanta.compute_affine_centroid(bps, bvs, aps, avs)
    assert len(got) == 18 and all(len(series) == len(bps) for series in got)
    expected = [ref_snapshot(*row) for row in zip(bps, bvs, aps, avs)]
    np.testing.assert_allclose(np.array(got).T, np.array(expected), rtol=1e-12, atol=1e-12)


def test_single_level_snapshot():
    got = [s[0] for s in korvanta.compute_affine_centroid([[10.00]], [[100.0]], [[10.02]], [[300.0]])]
    assert got[0] == pytest.approx(0.0, abs=1e-12)
    assert got[2] == pytest.approx(-0.01) and got[3] == pytest.approx(0.01)
    assert got[4] == got[5] == got[6] == -0.5
    assert all(math.isnan(v) for v in got[7:12])
    assert got[12] == pytest.approx(0.02) and got[13] == 400.0
    assert got[14:] == pytest.approx([0.0] * 4, abs=1e-9)


def test_two_level_snapshot_slices():
    got = [s[0] for s in korvanta.compute_affine_centroid([[10.00, 9.99]], [[100.0, 200.0]],
                                                          [[10.01, 10.02]], [[100.0, 100.0]])]
    assert got[14] == pytest.approx(0.0, abs=1e-9)
    assert got[15] == pytest.approx(((2998 / 300 + 10.015) * 0.5 - 10.005) / 0.03)
    assert got[5] == pytest.approx(0.2)


@pytest.mark.parametrize("bp, ap", [([0.0], [10.0]), ([-1.0], [10.0]), ([], [10.0]), ([10.0], [])])
def test_unevaluated_snapshots_are_nan(bp, ap):
    got = korvanta.compute_affine_centroid([bp], [[100.0]], [ap], [[100.0]])
    assert all(math.isnan(s[0]) for s in got)


def test_centroid_shapes_and_failures():
    assert korvanta.compute_affine_centroid([], [], [], []) == [[] for _ in range(18)]
    with pytest.raises(ValueError, match="must hold a row for every snapshot of bid_prices"):
        korvanta.compute_affine_centroid([[10.0]], [], [[10.1]], [[1.0]])
    with pytest.raises(ValueError, match="^bid volumes hold no value at level 2$"):
        korvanta.compute_affine_centroid([[10.0, 9.9]], [[1.0]], [[10.1]], [[1.0]])
    with pytest.raises(TypeError, match="argument 'bid_prices'"):
        korvanta.compute_affine_centroid("abc", [], [], [])
    with pytest.raises(TypeError, match="argument 'ask_vols'"):
        korvanta.compute_affine_centroid([[1.0]], [[1.0]], [[1.0]], [["x"]])


# ---- series statistics ------------------------------------------------------------------

def ref_stats(series):
    x = np.asarray(series, dtype=float)
    x = x[np.isfinite(x)]
    n = len(x)
    if n < 5:
        return []
    k = n // 3
    early, late = x[:k], x[2 * k:3 * k]
    return [x.mean(), x.std(), np.abs(x).mean(), (x > 0).mean(), early.mean(),
            early.std() if k >= 2 else math.nan, late.mean(), late.std() if k >= 2 else math.nan]


@pytest.mark.parametrize("n", [5, 6, 7, 8, 50, 301])
def test_ts_stats_match_numpy(n):
    rng = np.random.default_rng(n)
    series = rng.normal(size=n)
    series[::7] = np.nan
    series[3::13] = -np.inf
    np.testing.assert_allclose(korvanta.compute_ts_stats(list(series)), ref_stats(series), rtol=1e-12)
    np.testing.assert_allclose(korvanta.compute_ts_stats(series), ref_stats(series), rtol=1e-12)


def test_ts_stats_cases():
    assert korvanta.compute_ts_stats([1.0, 2.0, math.nan, 3.0, math.inf, 4.0]) == []
    got = korvanta.compute_ts_stats([1, 2, 3, 4, 5, 6])
    assert got == pytest.approx([3.5, math.sqrt(17.5 / 6), 3.5, 1.0, 1.5, 0.5, 5.5, 0.5])
    five = korvanta.compute_ts_stats([1.0, 2.0, 3.0, 4.0, 5.0])
    assert five[4] == 1.0 and five[6] == 3.0 and math.isnan(five[5]) and math.isnan(five[7])
    with pytest.raises(TypeError, match="argument 'series'"):
        korvanta.compute_ts_stats("12345")

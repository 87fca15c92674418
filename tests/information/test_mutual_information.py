"""k-nearest-neighbour mutual information: series and row-wise, against a brute-force estimator."""
import math

import numpy as np
import pytest
import scipy.special

import korvanta

NAN = float("nan")


def psi_approx(a):
    if a == 0:
        return 0.0
    x, s = float(a), 0.0
    if a <= 7:
        while x < 8:
            s -= 1 / x
            x += 1
    return math.log(x - 0.5) - 0.5 / x + 1 / (12 * x * x) + s


def brute_ksg(x, y, k, norm="max", counting="open", radius="floor", direct_pass=True, psi=psi_approx):
    """The estimator by direct distances from every point to every other."""
    x, y = np.asarray(x, float), np.asarray(y, float)
    n = len(x)
    total = 0.0
    for i in range(n):
        dx, dy = np.abs(x - x[i]), np.abs(y - y[i])
        d = np.sqrt(dx * dx + dy * dy) if norm == "euclid" else np.maximum(dx, dy)
        others = np.delete(d, i)
        positive = np.sort(others[others > 0])
        if len(positive) >= k:
            dk = positive[k - 1]
        elif direct_pass:
            dk = np.sort(others)[k - 1]
        else:
            dk = positive[-1] if len(positive) else 0.0
        if radius == "shrink_radius":
            eps = t = max(dk - 1e-12, 1e-10)
        else:
            eps = max(dk, 1e-10)
            t = max(eps - 1e-12, 0.0) if radius == "shrink_window" else eps
        if counting == "open":
            ax = int((np.delete(dx, i) < eps).sum()) + 1
            ay = int((np.delete(dy, i) < eps).sum()) + 1
        else:
            ax = int(((x >= x[i] - t) & (x <= x[i] + t)).sum())
            ay = int(((y >= y[i] - t) & (y <= y[i] + t)).sum())
        total += (psi(n) + psi(k)) - psi(ax) - psi(ay)
    return total / n


ROW_VARIANTS = {
    "mutual_information_2d_knn": dict(norm="euclid", radius="shrink_window"),
    "mutual_information_2d_knn_chebyshev": dict(norm="max", radius="shrink_window"),
    "mutual_information_2d_knn_fixed": dict(norm="max", radius="shrink_radius"),
    "mutual_information_2d_knn_final": dict(norm="max", radius="shrink_radius"),
}


def brute_row(x, y, k, name):
    keep = np.isfinite(x) & np.isfinite(y)
    if keep.sum() <= k:
        return NAN
    value = brute_ksg(x[keep], y[keep], k, counting="closed", direct_pass=False, **ROW_VARIANTS[name])
    return max(value, 0.0) if name.endswith("final") else value


def test_digamma_approximation():
    psi8 = math.log(7.5) - 1 / 16 + 1 / 768
    x = np.array([0.0, 1.0, 2.0, 3.0])
    # All points identical but one: the estimate is built from ψ̃ alone.
    same = np.zeros(6)
    assert korvanta.mutual_information_knn(same, same, 2) == pytest.approx(psi_approx(2) - psi_approx(6), rel=1e-14)
    assert korvanta.mutual_information_knn_chebyshev(same, same, 5) == pytest.approx(psi_approx(5) - psi_approx(6))
    assert psi_approx(8) == pytest.approx(psi8)
    assert psi_approx(3) == pytest.approx(psi8 - (1 / 3 + 1 / 4 + 1 / 5 + 1 / 6 + 1 / 7))
    assert korvanta.mutual_information_knn(x, x, 1) == pytest.approx(brute_ksg(x, x, 1, "euclid", "closed"))


def test_brute_force_estimator_agrees_with_the_library_once():
    from sklearn.feature_selection._mutual_info import _compute_mi_cc
    rng = np.random.default_rng(0)
    x = rng.normal(size=300)
    y = x + 0.5 * rng.normal(size=300)
    library = _compute_mi_cc(x, y, 3)
    assert library > 0
    assert brute_ksg(x, y, 3, psi=scipy.special.digamma) == pytest.approx(library, rel=1e-12)
    assert korvanta.mutual_information_knn_chebyshev(x, y, 3) == pytest.approx(brute_ksg(x, y, 3), rel=1e-12)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("k", [1, 3, 6])
def test_series_estimates_match_the_brute_force(seed, k):
    rng = np.random.default_rng(seed)
    n = 60
    x = rng.normal(size=n)
    y = np.sin(x) + 0.3 * rng.normal(size=n) if seed % 2 else rng.normal(size=n)
    if seed >= 3:   # grid values: ties at the k-th distance and on the window ends
        x, y = np.round(x * 2) / 2, np.round(y * 2) / 2
    assert korvanta.mutual_information_knn(x, y, k) == pytest.approx(brute_ksg(x, y, k, "euclid", "closed"),
                                                                      rel=1e-12, abs=1e-12)
    assert korvanta.mutual_information_knn_chebyshev(x, y, k) == pytest.approx(brute_ksg(x, y, k), rel=1e-12,
                                                                                abs=1e-12)


def test_duplicates_take_their_radius_from_a_direct_pass():
    x = np.array([0.0, 0.0, 0.0, 1.0, 3.0])
    y = np.array([0.0, 0.0, 0.0, 2.0, 1.0])
    for fn, norm, counting in ((korvanta.mutual_information_knn, "euclid", "closed"),
                               (korvanta.mutual_information_knn_chebyshev, "max", "open")):
        assert fn(x, y, 3) == pytest.approx(brute_ksg(x, y, 3, norm, counting), rel=1e-14)
        # the row-wise functions do not fall back: the largest distance found counts
        assert brute_ksg(x, y, 3, norm, counting) != brute_ksg(x, y, 3, norm, counting, direct_pass=False)


def test_closed_and_open_windows_at_the_radius():
    x = np.array([0.0, 1.0, 2.0, 4.0])
    y = np.array([0.0, 0.0, 0.0, 0.0])
    # the point at exactly the radius counts in the closed window only
    assert korvanta.mutual_information_knn(x, y, 1) == pytest.approx(brute_ksg(x, y, 1, "euclid", "closed"))
    assert korvanta.mutual_information_knn_chebyshev(x, y, 1) == pytest.approx(brute_ksg(x, y, 1))


def test_negative_estimates_are_returned():
    rng = np.random.default_rng(9)
    x, y = rng.normal(size=40), rng.normal(size=40)
    values = [korvanta.mutual_information_knn(x, np.roll(y, s), 3) for s in range(10)]
    assert min(values) < 0


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("name", ROW_VARIANTS)
def test_row_estimates_match_the_brute_force(seed, name):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(6, 25))
    b = a + rng.normal(size=(6, 25))
    a[1, :3] = [NAN, np.inf, -np.inf]
    b[2, 5] = NAN
    a[3, :] = 1.0
    b[3, :] = 2.0                 # one point repeated: ψ̃(k) - ψ̃(m)
    a[4, 4:] = NAN                # four valid pairs, k = 3 -> a number; k = 4 -> NaN
    a[5] = np.round(a[5])         # ties
    fn = getattr(korvanta, name)
    for k in (3, 4):
        want = [brute_row(a[i], b[i], k, name) for i in range(6)]
        np.testing.assert_allclose(fn(a, b, k), want, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(fn(np.asfortranarray(a), b[:, ::-1][:, ::-1], k), want, rtol=1e-12, atol=1e-12)
    same = fn(a, b)[3]
    assert same == (0.0 if name.endswith("final") else pytest.approx(psi_approx(3) - psi_approx(25)))
    assert np.all(korvanta.mutual_information_2d_knn_final(a, b, 2) >= 0)


def test_row_shapes_that_give_nan():
    assert np.isnan(korvanta.mutual_information_2d_knn(np.ones((5, 10)), np.ones((5, 9)))).all()
    assert np.isnan(korvanta.mutual_information_2d_knn_fixed(np.ones((2, 0)), np.ones((2, 0)))).all()
    assert korvanta.mutual_information_2d_knn_final(np.ones((5, 10)), np.ones((5, 9))).shape == (5,)


@pytest.mark.parametrize("fn", [korvanta.mutual_information_knn, korvanta.mutual_information_knn_chebyshev])
def test_nan_and_infinite_values_give_a_float(fn):
    rng = np.random.default_rng(2)
    x, y = rng.normal(size=50), rng.normal(size=50)
    x[::7] = NAN
    y[::5] = np.inf
    assert isinstance(fn(x, y, 3), float)
    assert isinstance(fn(np.full(20, NAN), np.full(20, NAN), 2), float)


@pytest.mark.parametrize("call, error, text", [
    (lambda f: f(np.ones(4)[::2], np.ones(2)), TypeError, "The given array is not contiguous"),
    (lambda f: f(np.ones(2), np.ones(4)[::2]), TypeError, "The given array is not contiguous"),
    (lambda f: f(np.ones(4)[::2], np.ones(3)), TypeError, "The given array is not contiguous"),
    (lambda f: f(np.ones(3), np.ones(2)), ValueError, "x and y must have the same length"),
    (lambda f: f(np.ones(1), np.ones(1), 0), ValueError, "k must be positive"),
    (lambda f: f(np.ones(1), np.ones(1), 1), ValueError, "k must be less than the length of the arrays"),
    (lambda f: f(np.ones(3), np.ones(3), -1), OverflowError, None),
    (lambda f: f(np.ones(3), np.ones(3), 1.0), TypeError, "argument 'k'"),
    (lambda f: f(np.ones(3, np.float32), np.ones(3)), TypeError, "argument 'x'"),
])
@pytest.mark.parametrize("fn", [korvanta.mutual_information_knn, korvanta.mutual_information_knn_chebyshev])
def test_series_errors(fn, call, error, text):
    with pytest.raises(error, match=text):
        call(fn)


@pytest.mark.parametrize("fn", [korvanta.mutual_information_knn, korvanta.mutual_information_knn_chebyshev])
def test_empty_series_and_default_k(fn):
    assert fn(np.array([]), np.array([]), 0) == 0.0
    assert fn(np.array([]), np.array([]), 10 ** 6) == 0.0
    x = np.random.default_rng(1).normal(size=20)
    assert fn(x, x * 2, None) == fn(x, x * 2) == fn(x, x * 2, 3)


@pytest.mark.parametrize("name", ROW_VARIANTS)
@pytest.mark.parametrize("args, error, text", [
    ((np.ones((2, 3)), np.ones((3, 3))), ValueError, "a and b must have the same number of rows"),
    ((np.ones((0, 3)), np.ones((0, 3))), ValueError, "arrays must not be empty"),
    ((np.ones((2, 3)), np.ones((2, 3)), 0), ValueError, "k must be positive"),
    ((np.ones((2, 3)), np.ones((2, 3)), -2), OverflowError, None),
    ((np.ones(3), np.ones((2, 3))), TypeError, "argument 'a'"),
])
def test_row_errors(name, args, error, text):
    with pytest.raises(error, match=text):
        getattr(korvanta, name)(*args)

"""Brachistochrone curves against plain references of the two fitting procedures."""
import math
import re

import numpy as np
import pytest

import korvanta

PI = math.pi


def setup(x1, y1, x2, y2):
    (xs, ys), (xe, ye) = ((x2, y2), (x1, y1)) if x1 > x2 else ((x1, y1), (x2, y2))
    dx, dy = xe - xs, ye - ys
    h = -abs(dy)
    def err(r, t):
        ex, ey = r * (t - math.sin(t)) - dx, -r * (1 - math.cos(t)) - h
        return ex * ex + ey * ey  # products, not pow: pow(x, 2) is not always x * x rounded
    height = lambda r, t: ys + r * (1 - math.cos(t)) if dy > 0 else ys - r * (1 - math.cos(t))
    return xs, ys, xe, ye, dx, dy, h, err, height


def bisect(r, d, hi, steps, tolerance):
    """(theta or None, midpoint of the last bracket)."""
    lo = 0.0
    for _ in range(steps):
        mid = (lo + hi) / 2
        xm = r * (mid - math.sin(mid))
        if abs(xm - d) < tolerance:
            return mid, mid
        if d > xm:
            lo = mid
        else:
            hi = mid
    return None, (lo + hi) / 2


def ref_v1(x1, y1, x2, y2, xs_series):
    xs, ys, xe, ye, dx, dy, h, err, height = setup(x1, y1, x2, y2)
    r = 0.5 * math.sqrt(dx * dx + h * h)
    sr, t, st = 0.1 * r, PI, 0.1
    for _ in range(100):
        e0 = err(r, t)
        if e0 > err(r + sr, t):
            r += sr
        elif e0 > err(r - sr, t):
            r -= sr
        else:
            sr /= 2
        if e0 > err(r, t + st):
            t += st
        elif e0 > err(r, t - st):
            t -= st
        else:
            st /= 2
        if sr < 1e-6 and st < 1e-6:
            break
    out = []
    for x in xs_series:
        d = x - xs
        if d < 0 or d > dx:
            out.append(math.nan)
            continue
        theta, mid = bisect(r, d, t, 50, 1e-6)
        if theta is None and abs(r * (mid - math.sin(mid)) - d) < 9.999999999999999e-06:
            theta = mid
        out.append(math.nan if theta is None else height(r, theta))
    return out


def ref_v2(x1, y1, x2, y2, xs_series):
    xs, ys, xe, ye, dx, dy, h, err, height = setup(x1, y1, x2, y2)
    flat_x, flat_y = abs(dx) < 1e-12, abs(dy) < 1e-12
    if flat_x and flat_y:
        return [ys] * len(xs_series)
    if flat_x:
        return [ys + dy / 2 if abs(x - xs) < 1e-12 else math.nan for x in xs_series]
    if flat_y:
        return [ys if xs <= x <= xe else math.nan for x in xs_series]
    L = math.sqrt(dx * dx + h * h)
    F = lambda r, t: err(r, t) + (1e6 if (t <= 0 or r <= 0) else 0.0)
    best, best_f = (0.0, 0.0), math.inf
    for r, t in [(0.5 * L, PI), (L, 1.5 * PI), (0.7 * L, 1.2 * PI), (1.5 * L, 0.8 * PI)]:
        for i in range(200):
            f0 = F(r, t)
            gr, gt = (F(r + 1e-8, t) - f0) / 1e-8, (F(r, t + 1e-8) - f0) / 1e-8
            lr = 0.01 / (1 + 0.001 * i)
            r2, t2 = max(r - lr * gr, 1e-6), min(max(t - lr * gt, 1e-6), 2 * PI)
            if f0 > err(r2, t2) + (1e6 if t2 <= 0 else 0.0):
                r, t = r2, t2
            if f0 < 1e-10:
                break
        if F(r, t) < best_f:
            best_f, best = F(r, t), (r, t)
    e_best = math.sqrt(err(*best))
    if e_best > 0.001:
        refined = ref_refine(dx, h, err)
        if math.sqrt(err(*refined)) <= e_best:
            best = refined
    r, t = best
    x_end = r * (t - math.sin(t))
    out = []
    for x in xs_series:
        d = x - xs
        if abs(d) < 1e-12:
            out.append(ys)
        elif abs(x - xe) < 1e-12:
            out.append(ye)
        elif d < 0 or d > dx:
            out.append(math.nan)
        elif d >= x_end:
            out.append(height(r, t))
        else:
            theta, mid = bisect(r, d, t, 100, 1e-12)
            out.append(height(r, mid))
    return out


def ref_refine(dx, h, err):
    L = math.sqrt(dx * dx + h * h)
    G = lambda r, t: err(r, t) + (1e10 if (t <= 0 or r <= 0) else 0.0)
    score = lambda r, t: err(r, t) + (1e10 if t <= 0 else 0.0)
    clamp = lambda t: min(max(t, 1e-8), 3 * PI)
    guesses = [(0.5 * L, PI), (L, 1.5 * PI), (0.7 * L, 1.2 * PI), (1.5 * L, 0.8 * PI), (0.3 * L, 2 * PI),
               (2 * L, 0.6 * PI), (0.5 * L, 1.8 * PI), (1.2 * L, PI), (0.1 * L, 3 * PI), (3 * L, 0.4 * PI)]
    best, best_g = (0.0, 0.0), math.inf
    for r, t in guesses:
        for i in range(500):
            g0 = G(r, t)
            if i < 100:
                gr, gt = (G(r + 1e-10, t) - g0) / 1e-10, (G(r, t + 1e-10) - g0) / 1e-10
                lr = 0.001 / (1 + 1e-4 * i)
                r2, t2 = max(r - lr * gr, 1e-8), clamp(t - lr * gt)
                if g0 > score(r2, t2):
                    r, t = r2, t2
                if g0 < 1e-12:
                    break
                continue
            s = 0.1 * (1 - i / 500)
            p, q, s2 = 1 + s, 1 - s, s / 2
            moved = False
            for tr, tt in [(p * r, t), (q * r, t), (r, p * t), (r, q * t), (p * r, p * t), (q * r, q * t),
                           ((1 + s2) * r, (1 - s2) * t), ((1 - s2) * r, (1 + s2) * t)]:
                tr, tt = max(tr, 1e-8), clamp(tt)
                if score(tr, tt) < g0:
                    r, t, moved = tr, tt, True
                    break
            if moved and g0 < 1e-12:
                break
        if G(r, t) < best_g:
            best_g, best = G(r, t), (r, t)
    return best


POINTS = [(0.0, 10.0, 4.0, 7.0), (0.0, 1.0, 2.0, 3.0), (5.0, 2.0, 1.0, 0.5), (0.0, 0.0, 1.0, -10.0),
          (-3.0, 1.0, 3.0, 1.5)]


@pytest.mark.parametrize("pts", POINTS)
def test_both_curves_match_their_references(pts):
    lo, hi = min(pts[0], pts[2]), max(pts[0], pts[2])
    xs = np.concatenate([np.linspace(lo - 1, hi + 1, 37), [lo, hi, math.nan]])
    got1 = korvanta.brachistochrone_curve(*pts, xs)
    np.testing.assert_allclose(got1, ref_v1(*pts, list(xs)), rtol=1e-12, atol=1e-12)
    got2 = korvanta.brachistochrone_curve_v2(*pts, xs)
    np.testing.assert_allclose(got2, ref_v2(*pts, list(xs)), rtol=1e-12, atol=1e-12)


def test_point_order_and_mirror():
    xs = np.linspace(0, 4, 9)
    np.testing.assert_array_equal(korvanta.brachistochrone_curve(0, 10, 4, 7, xs),
                                  korvanta.brachistochrone_curve(4, 7, 0, 10, xs))
    down = korvanta.brachistochrone_curve_v2(0, 10, 4, 7, xs)
    up = korvanta.brachistochrone_curve_v2(0, 10, 4, 13, xs)
    np.testing.assert_allclose(up - 10, -(down - 10), atol=1e-12)
    v2 = korvanta.brachistochrone_curve_v2(0, 10, 4, 7, np.array([0.0, 4.0]))
    assert v2.tolist() == [10.0, 7.0]
    assert korvanta.brachistochrone_curve(0, 10, 4, 7, np.array([0.0]))[0] != 10.0


@pytest.mark.parametrize("pts, xs, expected", [
    ((1.0, 2.0, 1.0, 2.0), [-5.0, 1.0, 9.0], [2.0, 2.0, 2.0]),
    ((1.0, 2.0, 1.0, 4.0), [1.0, 1.5], [3.0, math.nan]),
    ((1.0, 4.0, 1.0, 2.0), [1.0], [3.0]),  # equal x: the first point given is the start
    ((1.0, 2.0, 3.0, 2.0), [0.5, 1.0, 2.0, 3.0, 3.5], [math.nan, 2.0, 2.0, 2.0, math.nan]),
])
def test_degenerate_pairs_of_the_second_version(pts, xs, expected):
    got = korvanta.brachistochrone_curve_v2(*pts, np.array(xs), timeout_seconds=0.0)  # answered before any check
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("f, message", [
    (korvanta.brachistochrone_curve, "最速曲线计算超时"),
    (korvanta.brachistochrone_curve_v2, "修正版最速曲线计算超时"),
])
@pytest.mark.parametrize("limit", [0.0, -1.0])
def test_time_out_raises_shared_runtime_error(f, message, limit):
    with pytest.raises(RuntimeError) as info:
        f(0, 10, 4, 7, np.linspace(0, 4, 5), timeout_seconds=limit)
    match = re.fullmatch(r"计算超时: " + re.escape(message) + r" \(耗时 ([0-9.]+)秒\)", str(info.value))
    assert match, str(info.value)
    assert "e" not in match.group(1)


def test_nan_limit_never_fires_and_empty_series():
    xs = np.linspace(0, 4, 5)
    np.testing.assert_array_equal(korvanta.brachistochrone_curve(0, 10, 4, 7, xs, timeout_seconds=math.nan),
                                  korvanta.brachistochrone_curve(0, 10, 4, 7, xs))
    assert korvanta.brachistochrone_curve_v2(0, 10, 4, 7, np.zeros(0)).shape == (0,)
    np.testing.assert_array_equal(korvanta.brachistochrone_curve(0, 10, 4, 7, np.repeat(xs, 2)[::2]),
                                  korvanta.brachistochrone_curve(0, 10, 4, 7, xs))
    with pytest.raises(TypeError, match="argument 'x1'"):
        korvanta.brachistochrone_curve("a", 10, 4, 7, xs)
    with pytest.raises(TypeError, match="argument 'x_series'"):
        korvanta.brachistochrone_curve(0, 10, 4, 7, [0.0, 1.0])

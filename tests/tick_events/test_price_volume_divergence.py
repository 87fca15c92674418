"""Price-volume divergence against a plain reference of the event, space and theta rules."""
import math

import numpy as np
import pytest

import korvanta


def events(price, volume):
    d, q = [], []
    if len(price) >= 2:
        acc = volume[0]
        for i in range(1, len(price)):
            ch = price[i] - price[i - 1]
            if abs(ch) <= 1e-8 or math.isnan(ch):
                acc += volume[i]
            else:
                d.append(ch)
                q.append(acc)
                acc = volume[i]
    return d, q


def p99(values):
    s = sorted(values)
    return s[min(int(math.floor(0.99 * len(s))), len(s) - 1)]


def spaces_of(price, volume):
    d, q = events(price, volume)
    if len(d) < 100:
        return None
    r, qm = p99([abs(x) for x in d]), p99(q)
    kept = [(a, b) for a, b in zip(d, q) if abs(a) < r and b < qm]
    if len(kept) < 100:
        return None
    m = len(kept)
    return [
        [(a, math.log(b + 1)) for a, b in kept],
        [(a, b) for a, b in kept],
        [(a, 0.0) for a, _ in kept],
        [(0.0, math.log(b + 1)) for _, b in kept],
        [(k / m, a) for k, (a, _) in enumerate(kept)],
    ]


def ndir(s):
    return 2 if s in (2, 3) else 3


def sliding_sums(pts, w):
    """Window sums [sx, sy, sxy, sxx, syy] per position, slid as the module does: add the new point, drop the old."""
    terms = lambda p: (p[0], p[1], p[0] * p[1], p[0] * p[0], p[1] * p[1])
    sums = [0.0] * 5
    for p in pts[:w]:
        sums = [a + b for a, b in zip(sums, terms(p))]
    for start in range(len(pts) - w):
        if start:
            sums = [a + b for a, b in zip(sums, terms(pts[start + w - 1]))]
            sums = [a - b for a, b in zip(sums, terms(pts[start - 1]))]
        yield start, sums


def directions(sums, w, c, count):
    sx, sy, sxy, sxx, syy = sums
    mx, my = sx / w, sy / w
    vx, vy, cxy = sxx / w - mx * mx, syy / w - my * my, sxy / w - mx * my
    out = [None, None, None]
    lx, ly = mx - c[0], my - c[1]
    ln = math.sqrt(lx * lx + ly * ly)
    if ln > 1e-10:
        out[0] = (lx / ln, ly / ln)

    def orient(g):
        return (-g[0], -g[1]) if (c[0] - mx) * g[0] + (c[1] - my) * g[1] < 0 else g

    if abs(vx) > 1e-15 or abs(vy) > 1e-15:
        u = ((vy - vx) + math.sqrt((vx - vy) ** 2 + 4 * cxy * cxy)) / 2
        nn = math.sqrt(u * u + cxy * cxy)
        if nn > 1e-10:
            out[1] = orient((cxy / nn, u / nn))
    if count == 3 and abs(vx) > 1e-15:
        s = cxy / vx
        nn = math.sqrt(1 + s * s)
        out[2] = orient((1 / nn, s / nn))
    return out


def theta(others, c, g, pct):
    proj = [(x - c[0]) * g[0] + (y - c[1]) * g[1] for x, y in others]
    pos = sorted(p for p in proj if p > 0)
    if len(pos) < 5:
        return None
    tau = pos[min(int(pct / 100 * len(pos)) if pct / 100 * len(pos) > 0 else 0, len(pos) - 1)]
    sel = [pt for pt, p in zip(others, proj) if 0 < p <= tau]
    if len(sel) < 3:
        return None
    vx = sum(p[0] for p in sel) / len(sel) - c[0]
    vy = sum(p[1] for p in sel) / len(sel) - c[1]
    ln = math.sqrt(vx * vx + vy * vy)
    if ln < 1e-10:
        return None
    return math.acos(max(-1.0, min(1.0, (vx * g[0] + vy * g[1]) / ln))) * 57.29577951308232


def stats(th):
    n = len(th)
    if n < 10:
        return [math.nan] * 5
    a = np.array(th)
    k = n // 3
    return [a.mean(), a.std(), (a < 30).mean(), (a > 60).mean(), a[n - k:].mean() - a[:k].mean()]


def ref_divergence(price, volume, windows, pcts):
    spaces = spaces_of(price, volume)
    if spaces is None or any(w > 1024 for w in windows):
        return []
    out = []
    for s, pts in enumerate(spaces):
        count, m = ndir(s), len(pts)
        for w in windows:
            if not 1 <= w < m:
                out += [math.nan] * (15 * count)
                continue
            lists = {(q, g): [] for q in range(3) for g in range(count)}
            for p, sums in sliding_sums(pts, w):
                win = pts[p:p + w]
                c = win[-1]
                for g, dirv in enumerate(directions(sums, w, c, count)[:count]):
                    if dirv is None:
                        continue
                    for q, pct in enumerate(pcts[:3]):
                        t = theta(win[:-1], c, dirv, pct)
                        if t is not None:
                            lists[(q, g)].append(t)
            for q in range(3):
                for g in range(count):
                    out += stats(lists[(q, g)])
    return out


def trades(seed, n=400):
    rng = np.random.default_rng(seed)
    price = 10 + 0.01 * np.cumsum(rng.choice([-3, -2, -1, 0, 1, 2, 3], size=n))
    volume = rng.integers(1, 50, size=n) * 100.0
    return price, volume


@pytest.mark.parametrize("windows", [[20], [5, 60], [1, 0]])
def test_divergence_matches_reference(windows):
    price, volume = trades(1)
    pcts = [10.0, 50.0, 100.0, 77.0]
    got = korvanta.compute_divergence(list(price), list(volume), windows, pcts)
    expected = ref_divergence(list(price), list(volume), windows, pcts)
    assert len(got) == 195 * len(windows)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)
    assert np.isnan(got).all() == (max(windows) <= 1)


def test_window_zero_and_one_give_nan_groups():
    price, volume = trades(2)
    got = korvanta.compute_divergence(price, volume, [0, 1], [10.0, 20.0, 30.0])
    assert len(got) == 390 and np.isnan(got).all()


def test_too_few_events_and_window_limits():
    price, volume = trades(3)
    assert korvanta.compute_divergence(price[:90], volume[:90], [10], [10, 20, 30]) == []
    assert korvanta.compute_divergence(price, volume, [10, 1025], [10, 20, 30]) == []
    assert len(korvanta.compute_divergence(price, volume, [1024], [10, 20, 30])) == 195
    assert np.isnan(korvanta.compute_divergence(price, volume, [1024], [10, 20, 30])).all()  # 1024 >= m
    assert korvanta.compute_divergence(price, [], [10], [10, 20, 30]) == []
    # a volume shorter than the prices is refused; an empty one gives no result
    n = len(price)
    with pytest.raises(ValueError, match=f"^volume holds {n - 1} values, fewer than the {n} of price$"):
        korvanta.compute_divergence(price, volume[:-1], [10], [10, 20, 30])
    assert korvanta.compute_divergence(price, volume[:0], [10], [10, 20, 30]) == []
    with pytest.raises(OverflowError):
        korvanta.compute_divergence(price, volume, [-1], [10, 20, 30])
    with pytest.raises(TypeError, match="argument 'price'"):
        korvanta.compute_divergence("abc", volume, [10], [10])


def test_missing_percentiles_give_nan_statistics():
    price, volume = trades(4)
    full = np.array(korvanta.compute_divergence(price, volume, [30], [10.0, 50.0, 90.0]))
    two = np.array(korvanta.compute_divergence(price, volume, [30], [10.0, 50.0]))
    assert len(two) == 195
    # per space: 3 percentile groups of ndir x 5 values; the third percentile's group is NaN
    offset = 0
    for count in (3, 3, 2, 2, 3):
        size = count * 5
        np.testing.assert_array_equal(two[offset:offset + 2 * size], full[offset:offset + 2 * size])
        assert np.isnan(two[offset + 2 * size:offset + 3 * size]).all()
        offset += 3 * size


def test_nan_event_volumes_sort_after_numbers():
    price, volume = trades(5)
    volume = volume.copy()
    volume[[3, 50, 120]] = np.nan
    got = korvanta.compute_divergence(price, volume, [20], [10.0, 50.0, 90.0])
    assert len(got) == 195  # NaN events fail the strict filter, the rest stand


def test_debug_theta_and_compare():
    price, volume = trades(6, n=1500)
    spaces = spaces_of(list(price), list(volume))
    m = len(spaces[0])
    pts = spaces[4]
    expected = []
    for p, sums in sliding_sums(pts, 40):
        win = pts[p:p + 40]
        g = directions(sums, 40, win[-1], 3)[1]
        if g is not None:
            t = theta(win[:-1], win[-1], g, 30.0)
            if t is not None:
                expected.append(t)
    got = korvanta.debug_theta(price, volume, 7, 40, 30.0, 1)  # space 7 acts as space 4
    np.testing.assert_allclose(got, expected, rtol=1e-10)
    assert korvanta.debug_theta(price, volume, 2, 40, 30.0, 2) == []
    assert korvanta.debug_theta(price, volume, 0, 0, 30.0, 0) == []
    assert korvanta.debug_theta(price, volume, 0, m, 30.0, 0) == []
    assert korvanta.debug_theta(price, volume, 0, 1025, 30.0, 0) == []
    compare = korvanta.debug_compare_thetas(price, volume)
    groups = np.array(compare).reshape(-1, 4)
    windows = sum(1 for w in (200, 500) if w < m)
    assert len(groups) == windows * (9 + 9 + 6 + 6 + 9)
    assert (groups[:, 0] == groups[:, 1]).all() and (groups[:, 2:] == 0).all()
    assert korvanta.debug_compare_thetas(price[:50], volume[:50]) == []

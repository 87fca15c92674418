"""Hawkes fit: a simulated exponential process through a plain reference of the EM, the log-likelihood and
the grouping; the start points, the event-indicator variant and the refusals."""

import math

import numpy as np
import pytest

import korvanta


def simulate(mu=0.8, alpha=1.2, beta=2.0, horizon=300.0, seed=7):
    """Ogata thinning of an exponential Hawkes process."""
    rng = np.random.default_rng(seed)
    t, events, excite = 0.0, [], 0.0
    while True:
        bound = mu + excite
        w = rng.exponential(1.0 / bound)
        excite *= math.exp(-beta * w)
        t += w
        if t > horizon:
            return np.array(events)
        if rng.uniform() * bound <= mu + excite:
            events.append(t)
            excite += alpha


def bound(x, lo, hi):
    return lo if math.isnan(x) else min(max(x, lo), hi)


def intensities(t, mu, alpha, beta):
    lam = [mu + alpha]
    for i in range(1, len(t)):
        lam.append((lam[-1] - mu) * math.exp(-beta * (t[i] - t[i - 1])) + mu + alpha)
    return lam


def loglik(t, mu, alpha, beta):
    lam = intensities(t, mu, alpha, beta)
    s = 0.0
    for v in lam:
        s += math.log(v)
    d = 0.0
    for ti in t:
        d += math.exp(-beta * (t[-1] - ti))
    return s - (mu * (t[-1] - t[0]) + (alpha / beta) * (len(t) - d))


def em(t, iters, mu0, a0, b0, tol):
    n, span = len(t), t[-1] - t[0]
    mu, a = bound(mu0, 0.001, 1000), bound(a0, 0.001, 1000)
    b = b0 if b0 > 0.01 else bound(5 / (span / n), 0.01, 1000)
    if a / b >= 0.95:
        a = 0.5 * b
    prev = loglik(t, mu, a, b)
    if iters == 0:
        return mu, a, b
    for k in range(1, iters + 1):
        lam = intensities(t, mu, a, b)
        cut = 10 / b
        roots = 0.0
        for v in lam:
            roots += bound(mu / v, 0, 1)
        children = decay = 0.0
        for i in range(n):
            c = e = 0.0
            terms = 0
            for j in range(i + 1, n):
                g = t[j] - t[i]
                if g > cut:
                    break
                ker = math.exp(-b * g)
                if terms < 200:
                    c += a * ker / lam[j]
                    terms += 1
                e += g * ker
            children += c
            decay += e
        mu2 = bound(roots / span, 0.001, 1000)
        a2, b2 = (bound(children / n, 0.001, 1000), bound(children / decay, 0.01, 1000)) \
            if children > 0 and decay > 0 else (a, b)
        if a2 / b2 >= 0.95:
            a2 = 0.8 * b2
        new = loglik(t, mu2, a2, b2)
        if tol > new - prev or (abs(mu2 - mu) < tol and abs(a2 - a) < tol and abs(b2 - b) < tol) or k == iters:
            return mu2, a2, b2
        mu, a, b, prev = mu2, a2, b2, new


def clusters(t, v, lam, mu, a, b, theta=0.8, wp=200, fp=10.0, wm=500, fm=20.0, rho=3.0):
    n = len(t)
    tc = theta if math.isnan(theta) else min(max(theta, 0), 1)
    s = 0.0 if math.isnan(tc) else max(1 - tc, 0)
    w = max(0, int(math.floor((2 * s + 1) * wm + 0.5)))
    tw, tp = (rho * s + 1) * (fm / b), fp / b
    roots = [mu / x for x in lam]
    children = []
    for i in range(n):
        c, terms = 0.0, 0
        for j in range(i + 1, n):
            if terms >= wp or t[j] - t[i] > tp:
                break
            c += a * math.exp(-b * (t[j] - t[i])) / lam[j]
            terms += 1
        children.append(c)
    ids, sizes, first, last, vol = [], [], [], [], []
    for i in range(n):
        r = mu / lam[i]
        best, parent = r, None
        for q in range(i - 1, i - 1 - min(i, w), -1):
            if t[i] - t[q] > tw:
                break
            p = a * math.exp(-b * (t[i] - t[q])) / lam[i]
            if p > best:
                best, parent = p, q
        if parent is not None and best > r * tc:
            c = ids[parent]
            ids.append(c)
            first[c], last[c] = min(first[c], t[i]), max(last[c], t[i])
            vol[c] += v[i]
            sizes[c] += 1
        else:
            ids.append(len(sizes))
            sizes.append(1)
            first.append(t[i])
            last.append(t[i])
            vol.append(v[i])
    return roots, children, ids, sizes, [b_ - a_ for a_, b_ in zip(first, last)], vol


KEYS = ["mu", "alpha", "beta", "branching_ratio", "mean_intensity", "exogenous_intensity", "endogenous_intensity",
        "expected_cluster_size", "half_life", "mean_parent_child_interval", "log_likelihood", "event_intensities",
        "root_probabilities", "expected_children", "cluster_assignments", "cluster_sizes", "cluster_durations",
        "cluster_volumes"]


@pytest.fixture(scope="module")
def process():
    t = simulate()
    rng = np.random.default_rng(3)
    order = rng.permutation(len(t))
    return t, rng.integers(1, 10, len(t)).astype(float), order


def heuristic(t):
    gaps = np.sort(np.diff(t))
    med = gaps[len(gaps) // 2]
    b0 = 1.3862943611198906 / max(med, 0.001)
    return (len(t) / (t[-1] - t[0])) * 0.25, 0.6 * b0, b0


@pytest.mark.parametrize("kw", [{}, dict(initial_guess=(0.5, 0.3, 1.5), max_iterations=40),
                                dict(cluster_merge_threshold=0.2, merge_search_window=3, max_parent_search_window=5)])
def test_fit_matches_reference(process, kw):
    t, v, order = process
    got = korvanta.fit_hawkes_process(t[order], v[order], **kw)
    assert list(got) == KEYS
    tl, vl = list(t), list(v)
    start = kw.get("initial_guess") or heuristic(t)
    mu, a, b = em(tl, kw.get("max_iterations", 1000), *start, 1e-6)
    assert (got["mu"], got["alpha"], got["beta"]) == pytest.approx((mu, a, b), rel=1e-6)
    lam = intensities(tl, mu, a, b)
    assert got["log_likelihood"] == pytest.approx(loglik(tl, mu, a, b), rel=1e-6)
    np.testing.assert_allclose(got["event_intensities"], lam, rtol=1e-6)
    ckw = dict(theta=kw.get("cluster_merge_threshold", 0.8), wm=kw.get("merge_search_window", 500),
               wp=kw.get("max_parent_search_window", 200))
    roots, children, ids, sizes, durations, volumes = clusters(tl, vl, lam, mu, a, b, **ckw)
    np.testing.assert_allclose(got["root_probabilities"], roots, rtol=1e-6)
    np.testing.assert_allclose(got["expected_children"], children, rtol=1e-6, atol=1e-12)
    assert got["cluster_assignments"].dtype == np.int32 and got["cluster_sizes"].dtype == np.int32
    assert got["cluster_assignments"].tolist() == ids and got["cluster_sizes"].tolist() == sizes
    np.testing.assert_allclose(got["cluster_durations"], durations, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["cluster_volumes"], volumes)
    r = got["alpha"] / got["beta"]
    assert r < 0.95 and got["branching_ratio"] == r
    assert got["mean_intensity"] == pytest.approx(got["mu"] / (1 - r))
    assert got["expected_cluster_size"] == pytest.approx(1 / (1 - r))
    assert got["half_life"] == pytest.approx(math.log(2) / got["beta"])
    assert np.all(np.diff(got["cluster_assignments"]) >= 0) and np.all(np.diff(got["cluster_assignments"]) <= 1)


def test_start_points(process):
    t, v, _ = process
    zero = korvanta.fit_hawkes_process(t, v, max_iterations=0)
    mu0, a0, b0 = heuristic(t)
    assert (zero["mu"], zero["alpha"], zero["beta"]) == pytest.approx((mu0, min(a0, 1000), b0))
    clipped = korvanta.fit_hawkes_process(t, v, initial_guess=(1.0, 2.0, 1.0), max_iterations=0)
    assert (clipped["alpha"], clipped["beta"]) == (0.5, 1.0)
    low = korvanta.fit_hawkes_process(t, v, initial_guess=(1.0, 0.001, 0.005), max_iterations=0)
    assert low["beta"] == pytest.approx(bound(5 / ((t[-1] - t[0]) / len(t)), 0.01, 1000))
    high = korvanta.fit_hawkes_process(t, v, initial_guess=(1.0, 1.0, 5000.0), max_iterations=0)
    assert high["beta"] == 5000.0
    assert zero["log_likelihood"] == pytest.approx(loglik(list(t), zero["mu"], zero["alpha"], zero["beta"]))


def test_equal_times_bound_mu():
    d = korvanta.fit_hawkes_process(np.full(10, 5.0), np.ones(10), max_iterations=0)
    assert d["mu"] == 1000.0 and d["beta"] == pytest.approx(1.3862943611198906 / 0.001)


def test_cluster_windows_zero():
    t = np.cumsum(np.full(20, 0.01))
    d = korvanta.fit_hawkes_process(t, np.arange(20.0), merge_search_window=0, max_parent_search_window=0)
    assert d["cluster_sizes"].tolist() == [1] * 20
    assert d["cluster_volumes"].tolist() == list(range(20))
    assert np.all(d["expected_children"] == 0)
    nan = korvanta.fit_hawkes_process(t, np.ones(20), cluster_merge_threshold=float("nan"))
    assert len(nan["cluster_sizes"]) == 20


def test_event_indicators():
    t = np.array([3.0, 1.0, 1.0, 2.0, 2.0, 9.0, 50.0])
    v = np.ones(6)
    p = np.array([10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0])
    d = korvanta.hawkes_event_indicators(t, v, p)
    assert list(d) == KEYS + ["cluster_price_changes", "time_intervals"]
    order = np.argsort(t[:6], kind="stable")
    np.testing.assert_array_equal(d["time_intervals"], np.r_[0.0, np.diff(t[:6][order])])
    ts, ps = t[:6][order], p[:6][order]
    ids = d["cluster_assignments"]
    for c in set(ids.tolist()):
        members = np.flatnonzero(ids == c)
        last = members[np.argmax(ts[members] == ts[members].max())]
        np.testing.assert_array_equal(d["cluster_price_changes"][members], ps[last] - ps[members[0]])
    one = korvanta.hawkes_event_indicators(np.array([4.0]), np.array([2.0]), np.array([9.0]))
    assert one["cluster_sizes"].tolist() == [1] and one["time_intervals"].tolist() == [0.0]
    assert one["cluster_price_changes"].tolist() == [0.0] and one["cluster_volumes"].tolist() == [2.0]


T10 = np.arange(10.0)


@pytest.mark.parametrize("fn, args, kw, error, text", [
    ("fit", (T10[:9], T10[:9]), {}, ValueError, "数据点数量必须大于等于10"),
    ("fit", (T10, np.arange(11.0)), {}, ValueError, "event_times和event_volumes长度必须相同"),
    ("fit", (T10[:5], T10[:6]), {}, ValueError, "event_times和event_volumes长度必须相同"),
    ("fit", (np.r_[T10, np.nan], np.ones(11)), {}, ValueError, "event_times不能包含NaN"),
    ("ind", (np.r_[1.0, np.nan], np.ones(2), np.ones(2)), {}, ValueError, "event_times不能包含NaN"),
    ("ind", (np.array([]), np.ones(2), np.ones(2)), {}, ValueError, "事件数量必须大于0"),
    ("ind", (np.ones(3), np.ones(3), np.array([])), {}, ValueError, "事件数量必须大于0"),
    ("fit", (T10, T10), dict(initial_guess=(1.0, 2.0)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    ("fit", (T10, T10), dict(initial_guess=[1.0, 2.0, 3.0]), TypeError, "argument 'initial_guess'"),
    ("fit", (T10, T10), dict(initial_guess=(1.0, "x", 3.0)), TypeError, "argument 'initial_guess'"),
    ("fit", (T10, T10), dict(max_iterations=-1), OverflowError, None),
    ("fit", (T10, T10), dict(max_iterations=None), TypeError, "argument 'max_iterations'"),
    ("fit", (T10, T10), dict(tolerance=None), TypeError, "argument 'tolerance'"),
    ("fit", (T10.astype(np.float32), T10), {}, TypeError, "argument 'event_times'"),
    ("ind", (T10, T10, [1.0] * 10), {}, TypeError, "argument 'event_prices'"),
])
def test_errors(fn, args, kw, error, text):
    f = korvanta.fit_hawkes_process if fn == "fit" else korvanta.hawkes_event_indicators
    with pytest.raises(error) as info:
        f(*args, **kw)
    if text:
        assert str(info.value).startswith(text)


def test_strided_input_and_none_guess():
    t = np.arange(40.0) * 0.5
    a = korvanta.fit_hawkes_process(t[::2], np.ones(40)[::2], initial_guess=None)
    b = korvanta.fit_hawkes_process(t[::2].copy(), np.ones(20))
    assert a["log_likelihood"] == b["log_likelihood"]


@pytest.mark.parametrize("theta, same_as", [(1.5, 1.0), (-2.0, 0.0)])
def test_merge_threshold_is_bounded(process, theta, same_as):
    t, v, _ = process
    a = korvanta.fit_hawkes_process(t, v, cluster_merge_threshold=theta, max_iterations=3)
    b = korvanta.fit_hawkes_process(t, v, cluster_merge_threshold=same_as, max_iterations=3)
    assert a["cluster_assignments"].tolist() == b["cluster_assignments"].tolist()


def test_equal_times_join_when_alpha_exceeds_mu():
    t = np.sort(np.r_[np.arange(10.0) * 100, 450.0, 450.0])  # two events at 450, the rest far apart
    d = korvanta.fit_hawkes_process(t, np.ones(len(t)), initial_guess=(0.001, 5.0, 100.0), max_iterations=0)
    ids = d["cluster_assignments"]
    pos = np.flatnonzero(t == 450.0)
    assert d["alpha"] > d["mu"] and ids[pos[0]] == ids[pos[1]]
    assert len(d["cluster_sizes"]) == len(t) - 1

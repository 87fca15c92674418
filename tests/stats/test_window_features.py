"""Rolling window core feature and variants, local correlation, hidden-Markov trend prediction."""
import math

import numpy as np
import pytest

import korvanta

NAN = math.nan
EPS = 2.220446049250313e-16


# ---- rolling window core feature: a reference written from the rules -------------------

def sums(a, b, skip, blocks):
    def acc(ks):
        s = [0.0] * 6
        for k in ks:
            if k == skip or math.isnan(a[k]) or math.isnan(b[k]):
                continue
            x, y = a[k], b[k]
            for i, v in enumerate((1.0, x, y, x * y, x * x, y * y)):
                s[i] += v
        return s
    w = len(a)
    if not blocks:
        return acc(range(w))
    total = [0.0] * 6
    k = 0
    while k + 4 <= w:  # each block of four summed on its own, then added
        total = [t + v for t, v in zip(total, acc(range(k, k + 4)))]
        k += 4
    for q in range(k, w):  # the remainder one by one
        total = [t + v for t, v in zip(total, acc([q]))]
    return total


def rule(s, ultra):
    m, sa, sb, sab, saa, sbb = s
    if m < 2:
        return None
    da, db = m * saa - sa * sa, m * sbb - sb * sb
    if ultra:
        ca, cb = abs(da) < 1e-12, abs(db) < 1e-12
        if ca and cb:
            return 1.0 if abs(sa / m - sb / m) < 1e-12 else 0.0
        if ca or cb:
            return 0.0
        q = da * db
        if q <= 0:
            return 0.0
        r = (m * sab - sa * sb) / math.sqrt(q)
        return 0.0 if math.isnan(r) else min(max(r, -1.0), 1.0)
    if abs(da) < EPS or abs(db) < EPS:
        return None
    with np.errstate(invalid="ignore"):
        r = (m * sab - sa * sb) / (np.sqrt(da) * np.sqrt(db))
    return -1.0 if math.isnan(r) else min(max(r, -1.0), 1.0)


def one_pass_ok(x, skip=-1):
    v = [x[k] for k in range(len(x)) if k != skip and not math.isnan(x[k])]
    if len(v) < 2:
        return False
    mean = sum(v) / len(v)
    return sum(t * t for t in v) / len(v) - mean * mean > EPS


def two_pass_ok(x):
    v = [t for t in x if not math.isnan(t)]
    if len(v) < 2:
        return False
    mean = sum(v) / len(v)
    return math.sqrt(sum((t - mean) ** 2 for t in v) / len(v)) > EPS


def ref_core(x, w, variant):
    n = len(x)
    wins = [x[s:s + w] for s in range(n - w + 1)]
    core, minor = [NAN] * n, [NAN] * n
    ok = {"base": two_pass_ok, "optimized": one_pass_ok}.get(variant, lambda _: True)
    ultra = variant == "ultra"
    for i, a in enumerate(wins):
        if variant == "optimized" and not one_pass_ok(a):
            continue
        comp = [j for j in range(len(wins)) if j != i and ok(wins[j])]
        base = [r for j in comp if (r := rule(sums(a, wins[j], -1, variant == "simd"), ultra)) is not None]
        if not base:
            continue
        best = (math.inf, None)
        worst = (-math.inf, None)
        for p in range(w):
            if variant == "optimized" and not one_pass_ok(a, p):
                masked = []
            else:
                masked = [r for j in comp if (r := rule(sums(a, wins[j], p, False), ultra)) is not None]
            if len(masked) != len(base):
                continue
            d = [b - m for b, m in zip(base, masked) if not (math.isnan(b) or math.isnan(m))]
            if ultra:
                d = [t for t in d if abs(t) > 1e-12]
                imp = 0.0 if not d else 0.3 * math.sqrt(sum(t * t for t in d) / len(d)) + 0.7 * sum(map(abs, d)) / len(d)
            elif variant == "optimized":
                imp = math.sqrt(sum(t * t for t in d) / len(base))
            else:
                if not d:
                    continue
                imp = math.sqrt(sum(t * t for t in d) / len(d))
            if imp < best[0]:
                best = (imp, p)
            if imp > worst[0]:
                worst = (imp, p)
        if best[1] is not None:
            core[i + w - 1] = a[best[1]]
        if worst[1] is not None:
            minor[i + w - 1] = a[worst[1]]
    return core, minor


CORE = {"base": korvanta.rolling_window_core_feature, "simd": korvanta.rolling_window_core_feature_simd,
        "ultra": korvanta.rolling_window_core_feature_ultra,
        "optimized": korvanta.rolling_window_core_feature_optimized}


@pytest.fixture
def series():
    x = list(np.round(np.random.default_rng(2).normal(size=24).cumsum(), 3))
    x[5] = NAN
    x[14:19] = [3.0] * 5  # a constant window
    return x


@pytest.mark.parametrize("variant", list(CORE))
@pytest.mark.parametrize("w", [3, 5, 9])
def test_core_feature_matches_reference(series, variant, w):
    core, minor = CORE[variant](np.array(series), w)
    want_core, want_minor = ref_core(series, w, variant)
    np.testing.assert_array_equal(core, want_core)
    np.testing.assert_array_equal(minor, want_minor)
    assert np.isnan(core[:w - 1]).all() and np.isnan(minor[:w - 1]).all()


@pytest.mark.parametrize("func", list(CORE.values()))
def test_core_feature_arguments(func):
    x = np.arange(8.0) ** 1.5
    for a, b, c in zip(func(x), func(x, None), func(x, 5)):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(a, c)
    assert all(np.isnan(a).all() for a in func(x, 8))
    for w in (0, 1):
        with pytest.raises(ValueError, match="窗口大小必须至少为2"):
            func(np.empty(0), w)
    with pytest.raises(ValueError, match="窗口大小不能超过序列长度"):
        func(np.empty(0))
    with pytest.raises(OverflowError):
        func(x, -1)


def test_ultra_constant_windows_correlate():
    x = np.array([3.0] * 5 + [1.0, 5.0, 2.0, 8.0, 4.0] + [4.0] * 5)
    core, _ = korvanta.rolling_window_core_feature_ultra(x, 5)
    base, _ = korvanta.rolling_window_core_feature(x, 5)
    assert not math.isnan(core[4])  # a constant window has a profile here
    assert math.isnan(base[4])


# ---- local correlation -----------------------------------------------------------------

def ref_local(p, v, w):
    n = len(p)
    out = np.full((n, 12), NAN)

    def present(i):
        if i < w - 1 or i >= n:
            return False
        win = p[i - w + 1:i + 1]
        return not np.isnan(win).any() and win.std() > EPS

    def score(a, b):
        x, y = p[a - w + 1:a + 1], p[b - w + 1:b + 1]
        return (w * (x * y).sum() - x.sum() * y.sum()) / (w * w * x.std() * y.std())

    def pick(cands, i):
        best = worst = None
        for j in cands:
            if present(j):
                s = score(i, j)
                if best is None or s > best[0]:
                    best = (s, j)
                if worst is None or s < worst[0]:
                    worst = (s, j)
        return best, worst

    for i in range(w, n):
        if not present(i):
            continue
        best, worst = pick(range(i + w, n), i)
        if best:
            tmax, tmin = best[1], worst[1]
            out[i, :6] = [tmax - i, v[i + 1:tmax + 1].sum(), tmin - i, v[i + 1:tmin + 1].sum(), 0, NAN]
            if tmax >= i + 2 * w:
                _, between = pick(range(i + w, tmax - w + 1), i)
                if between:
                    out[i, 4:6] = [between[1] - i, v[i + 1:between[1] + 1].sum()]
        best, worst = pick(range(i - w, -1, -1), i)
        if best:
            tmax, tmin = best[1], worst[1]
            out[i, 6:] = [i - tmax, v[tmax:i].sum(), i - tmin, v[tmin:i].sum(), 0, NAN]
            if tmax + 2 * w <= i:
                _, between = pick(range(tmax + w, i - w + 1), i)
                if between:
                    out[i, 10:] = [i - between[1], v[between[1]:i].sum()]
    return out


@pytest.mark.parametrize("w", [1, 3, 4, 40])
def test_local_correlation_matches_reference(w):
    rng = np.random.default_rng(w)
    p = rng.normal(size=40).cumsum()
    p[17] = NAN
    v = rng.integers(1, 100, size=40).astype(float)
    v[30] = NAN
    table, names = korvanta.local_correlation(p, v, w)
    assert len(names) == 12 and names[0] == "向后corr最大处间隔行数"
    np.testing.assert_allclose(table, ref_local(p, v, w), rtol=1e-12, equal_nan=True)
    assert np.isnan(table[:w]).all()


def test_local_correlation_errors_and_empty():
    with pytest.raises(ValueError, match="价格序列和成交量序列长度必须相同"):
        korvanta.local_correlation(np.ones(3), np.ones(4), 0)
    with pytest.raises(ValueError, match="窗口大小必须大于0"):
        korvanta.local_correlation(np.ones(3), np.ones(3), 0)
    table, names = korvanta.local_correlation(np.empty(0), np.empty(0), 3)
    assert table.shape == (0, 12) and len(names) == 12


# ---- hidden-Markov trend prediction ---------------------------------------------------------

def ref_hmm(prices, window=30, slope_t=0.0003, r2_t=0.4, lr=0.1):
    n = len(prices)
    T = int(max(0.3 * n, 3 * window))
    cls = lambda r: 0 if r < -0.001 else (2 if r > 0.001 else 1)
    labels = {}
    xs = np.arange(window, dtype=float)
    for j in range(window, T):
        y = np.log(prices[j - window:j])
        mx, my = xs.mean(), y.mean()
        slope = ((xs * y).sum() - window * mx * my) / ((xs * xs).sum() - window * mx * mx)
        sst = ((y - my) ** 2).sum()
        r2 = 0.0 if sst == 0 else 1 - ((y - (slope * xs + my - slope * mx)) ** 2).sum() / sst
        labels[j] = 0 if r2 < r2_t else (1 if slope > slope_t else (-1 if slope < -slope_t else 0))
    C, D, N = np.zeros((3, 3)), np.zeros((3, 3)), np.zeros(3)
    for j in range(window + 1, T):
        C[labels[j - 1] + 1, labels[j] + 1] += 1
    for j in range(window, T):
        D[labels[j] + 1, cls(math.log(prices[j] / prices[j - 1]))] += 1
        N[labels[j] + 1] += 1
    A = np.maximum((C + 3) / (C.sum(1, keepdims=True) + 9), 0.1)
    A /= A.sum(1, keepdims=True)
    E = (D + 1) / (D.sum(1, keepdims=True) + 3)
    p = np.maximum((N + 1) / (N.sum() + 3), 0.15)
    p /= p.sum()
    last = lambda a: 2 - int(np.argmax(a[::-1]))
    steps = []
    for t in range(T, n):
        q = p @ A
        o = cls(math.log(prices[t] / prices[t - 1]))
        z = (q * E[:, o]).sum()
        u = q * E[:, o] / z if z > 0 else np.full(3, 1 / 3)
        steps.append((q.copy(), u.copy(), E.copy(), A.copy()))
        e, k = last(p), last(u)
        if p[e] > 0.6 and u[k] > 0.6:
            A[e] *= 1 - 0.05 * lr
            A[e, k] = A[e, k] / (1 - 0.05 * lr) + 0.1 * lr
        A = np.maximum(A, 0.15)
        A /= A.sum(1, keepdims=True)
        c = last(u)
        if u[c] > 0.5:
            E[c, o] = E[c, o] * (1 - 0.2 * lr) + 0.2 * lr
        E = np.maximum(E, 0.1)
        E /= E.sum(1, keepdims=True)
        p = u
    return steps


@pytest.mark.parametrize("window, lr", [(30, 0.1), (10, 0.0), (5, 0.5)])
def test_hmm_matches_reference(window, lr):
    rng = np.random.default_rng(window)
    prices = 10 * np.exp(np.cumsum(rng.normal(0.0005, 0.004, size=400)))
    res = korvanta.hmm_trend_prediction(list(prices), window, learning_rate=lr)
    want = ref_hmm(prices, window, lr=lr)
    assert len(res.state_predictions) == len(want) == 400 - max(120, 3 * window)
    for got, key in zip((res.state_predictions, res.updated_state_probs, res.emission_probs, res.transition_probs),
                        range(4)):
        np.testing.assert_allclose(np.array(got), np.array([s[key] for s in want]), rtol=1e-9, atol=1e-12)


def test_hmm_result_class_and_lengths():
    res = korvanta.hmm_trend_prediction(np.full(90, 5.0))
    assert repr(res) == "HMMPredictionResult(steps=0)" and res.state_predictions == []
    res = korvanta.hmm_trend_prediction(np.full(100, 5.0))
    assert repr(res) == "HMMPredictionResult(steps=10)"
    cls = type(res)
    assert cls.__name__ == "HMMPredictionResult" and not hasattr(korvanta, "HMMPredictionResult")
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(AttributeError):
        res.state_predictions = []
    assert res.transition_probs is not res.transition_probs  # a new list per access
    for n in (39, 40, 89):
        with pytest.raises(ValueError, match="价格序列长度太短，无法进行有效的HMM分析"):
            korvanta.hmm_trend_prediction(np.ones(n))


def test_hmm_argument_errors():
    with pytest.raises(ValueError, match="window"):
        korvanta.hmm_trend_prediction(np.ones(100), 0)
    for kw in ({"window": None}, {"learning_rate": None}):
        with pytest.raises(TypeError):
            korvanta.hmm_trend_prediction(np.ones(100), **kw)
    with pytest.raises(TypeError, match="prices"):
        korvanta.hmm_trend_prediction("abc")
    with pytest.raises(OverflowError):
        korvanta.hmm_trend_prediction(np.ones(100), -1)

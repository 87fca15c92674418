"""Volume-peak statistics against a brute-force reference."""
import math

import numpy as np
import pytest
from scipy import stats

import korvanta

EPS = np.finfo(float).eps
NAMES = ["小峰成交量总和比值", "小峰平均成交量比值", "小峰个数", "时间间隔均值秒", "成交量时间相关系数", "DTW距离",
         "成交量变异系数", "成交量偏度", "成交量峰度", "成交量趋势", "成交量自相关", "时间变异系数", "时间偏度",
         "时间峰度", "时间趋势", "时间自相关", "成交量加权时间距离"]


def pearson(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    da, db = a - a.mean(), b - b.mean()
    saa, sbb = (da * da).sum(), (db * db).sum()
    if saa < EPS or sbb < EPS:
        return 0.0
    return (da * db).sum() / (math.sqrt(saa) * math.sqrt(sbb))


def describe(x):
    """cv, skewness, kurtosis, trend, lag-1 autocorrelation; scipy's unbiased
    estimators rescaled to standardisation by the sample deviation."""
    x = np.asarray(x, float)
    m = len(x)
    s = x.std(ddof=1) if m >= 2 else 0.0
    cv = s / x.mean() if abs(x.mean()) > EPS else 0.0
    skew = kurt = 0.0
    if m > 2 and s >= EPS:
        skew = stats.skew(x, bias=False) * ((m - 1) / m) ** 1.5
    if m > 3 and s >= EPS:
        b2 = stats.kurtosis(x, fisher=False, bias=True) * ((m - 1) / m) ** 2
        kurt = ((m + 1) * b2 - 3 * (m - 1)) * (m - 1) / ((m - 2) * (m - 3))
    trend = pearson(x, np.arange(m)) if m >= 2 else 0.0
    auto = pearson(x[:-1], x[1:]) if m >= 3 else 0.0
    return [cv, skew, kurt, trend, auto]


def dtw(v, t):
    m = len(v)
    if m > 100:
        return math.sqrt(sum((a - b) ** 2 for a, b in zip(v, t)))
    d = np.zeros((m, m))
    for i in range(m):
        for j in range(m):
            c = abs(v[i] - t[j])
            if i == 0 and j == 0:
                d[i, j] = c
            elif j == 0:
                d[i, j] = c + d[i - 1, 0]
            elif i == 0:
                d[i, j] = c + d[0, j - 1]
            else:
                d[i, j] = c + min(d[i - 1, j], d[i, j - 1], d[i - 1, j - 1])
    return d[m - 1, m - 1]


def reference(t, v, f, p1, p2, tw, flag_different, with_forth):
    n = len(t)
    if n == 0:
        return np.zeros((0, 17))
    desc = sorted(v, key=lambda x: (math.isnan(x), -x if not math.isnan(x) else 0))
    thr1 = desc[min(int(max(p1 * n, 0)), n - 1)]
    thr2 = desc[min(int(max(p2 * n, 0)), n - 1)]
    w = int(tw * 1e9) if not math.isnan(tw) else 0
    rows = []
    for i in range(n):
        if not v[i] >= thr1:
            continue
        if any(j != i and abs(int(t[j]) - int(t[i])) <= w and v[j] > v[i] for j in range(n)):
            continue
        V, T = [], []
        for j in range(n):
            dt = int(t[j]) - int(t[i])
            if j == i or (not with_forth and dt <= 0) or abs(dt) > w or not v[j] >= thr2:
                continue
            if flag_different and f[j] == f[i]:
                continue
            V.append(float(v[j]))
            T.append(abs(dt) / 1e9)
        row = [0.0] * 17
        m = len(V)
        if m:
            S = sum(V)
            row[:4] = [S / v[i], S / m / v[i], m, sum(T) / m]
            row[4] = pearson(V, T) if m >= 2 else 0.0
            row[5] = dtw(V, T)
            row[6:11] = describe(V)
            row[11:16] = describe(T)
            row[16] = sum(a * b for a, b in zip(V, T)) / S if abs(S) >= EPS else 0.0
        rows.append(row)
    return np.array(rows).reshape(-1, 17)


def make_day(n, seed):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, n * 400_000_000, n)).astype(np.int64)
    v = rng.choice([100.0, 200.0, 500.0, 800.0, 1500.0, 3000.0], n, p=[0.35, 0.25, 0.2, 0.1, 0.06, 0.04])
    f = rng.choice([66, 83], n).astype(np.int32)
    return t, v, f


@pytest.mark.parametrize("p1,p2,tw,flag_different,with_forth", [
    (0.05, 0.3, 2.0, False, False),
    (0.05, 0.3, 2.0, True, True),
    (0.0, 0.5, 5.0, False, True),
    (0.2, 1.0, 0.5, True, False),
    (0.1, 0.4, -1.0, False, True),
    (0.1, 0.4, float("nan"), False, True),
])
def test_agrees_with_brute_force(p1, p2, tw, flag_different, with_forth):
    t, v, f = make_day(300, seed=int(p1 * 100) + int(p2 * 10))
    t[10] = t[11]  # equal stamps compete and may be small peaks with_forth
    matrix, names = korvanta.trade_peak_analysis(t, v, f, p1, p2, tw, flag_different, with_forth)
    want = reference(t, v, f, p1, p2, tw, flag_different, with_forth)
    assert names == NAMES
    assert matrix.shape == want.shape and len(want) > 0
    np.testing.assert_allclose(matrix, want, rtol=1e-9, atol=1e-9)
    if tw < 0:
        assert (matrix == 0).all()


def test_one_and_two_small_peaks():
    sec = 10**9
    t = np.array([0, 1 * sec, 3 * sec, 50 * sec, 51 * sec], dtype=np.int64)
    v = np.array([1000.0, 300.0, 200.0, 1000.0, 400.0])
    f = np.array([66, 83, 66, 66, 83], dtype=np.int32)
    matrix, _ = korvanta.trade_peak_analysis(t, v, f, 0.0, 1.0, 5.0, False, False)
    two, one = matrix
    assert two[2] == 2 and one[2] == 1
    np.testing.assert_allclose(one[:6], [0.4, 0.4, 1, 1.0, 0.0, 399.0])
    assert (one[6:16] == 0).all() and one[16] == pytest.approx(1.0)
    assert abs(two[4]) == pytest.approx(1.0) and two[7] == two[8] == two[10] == 0


def test_more_than_a_hundred_small_peaks_use_euclidean_distance():
    t = np.arange(102, dtype=np.int64) * 1_000_000
    v = np.full(102, 100.0)
    v[0] = 5000.0
    f = np.full(102, 66, dtype=np.int32)
    matrix, _ = korvanta.trade_peak_analysis(t, v, f, 0.0, 1.0, 1.0, False, False)
    assert matrix.shape == (1, 17) and matrix[0, 2] == 101
    dist = np.arange(1, 102) / 1000.0
    assert matrix[0, 5] == pytest.approx(np.sqrt(((100.0 - dist) ** 2).sum()))


def test_edges_lengths_and_nan_volumes():
    t, v, f = make_day(50, seed=3)
    assert korvanta.trade_peak_analysis(t[:0], v[:5], f[:2], 0.1, 0.2, 1.0, False, False)[0].shape == (0, 17)
    one, _ = korvanta.trade_peak_analysis(t[:1], v[:1], f[:1], 0.1, 0.2, 1.0, False, False)
    assert one.shape == (1, 17) and (one == 0).all()
    with pytest.raises(ValueError, match="输入数组长度不一致"):
        korvanta.trade_peak_analysis(t, v[:-1], f, 0.1, 0.2, 1.0, False, False)
    with pytest.raises(TypeError, match="flag_different"):
        korvanta.trade_peak_analysis(t, v, f, 0.1, 0.2, 1.0, 1, False)
    # NaN volumes sort after every number and never qualify.
    v = v.copy()
    v[[3, 17, 30]] = np.nan
    matrix, _ = korvanta.trade_peak_analysis(t, v, f, 0.1, 0.5, 3.0, False, True)
    np.testing.assert_allclose(matrix, reference(t, v, f, 0.1, 0.5, 3.0, False, True), rtol=1e-9, atol=1e-9)
    # Strided arrays are accepted.
    matrix, _ = korvanta.trade_peak_analysis(np.repeat(t, 2)[::2], v, f, 0.1, 0.5, 3.0, False, True)
    assert len(matrix) > 0

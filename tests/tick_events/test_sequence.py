"""Order-flow entropy and the small sequence utilities against references."""
import math

import numpy as np
import pytest

import korvanta

# ---- order-flow entropy --------------------------------------------------------------------

EX = dict(exchtime=np.array([1e9, 2e9, 3e9, 4e9]), order=np.array([100, 200, 300, 400]),
          volume=np.array([10.0, 20.0, 30.0, 40.0]), price=np.array([100.0, 102.0, 101.0, 103.0]))


def entropy(rows, order, volume):
    dist, total = {}, 0.0
    for r in rows:
        dist[order[r]] = dist.get(order[r], 0.0) + volume[r]
        total += volume[r]
    if not total > 0 or not dist:
        return 0.0
    return -sum(math.log(v / total) * (v / total) for v in dist.values() if v > 0)


def whole(x):
    if math.isnan(x):
        return 0
    return max(min(int(x), 2**63 - 1), -2**63) if abs(x) < 2**63 else (2**63 - 1 if x > 0 else -2**63)


def window_end(t, i, limit, start):
    for j in range(start + 1, len(t)):
        if t[j] > limit:
            return j - 1
    return len(t) - 1


def ref_change(exchtime, order, volume, price, window_seconds, top_k=None, lows=False):
    t = [whole(x / 1e9) for x in exchtime]
    w = whole(window_seconds)
    n = len(t)
    out = [math.nan] * n
    best = math.inf if lows else -math.inf
    highs, cursor = [], 0
    for i in range(n):
        if (price[i] < best) if lows else (price[i] > best):
            best = price[i]
            highs.append((i, price[i]))
            if top_k is None:
                e = window_end(t, i, t[i] + w, cursor)
                cursor = e
                if e > i and sum(volume[: e + 1]) > 0:
                    out[i] = entropy(range(e + 1), order, volume) - entropy(range(i + 1), order, volume)
    if top_k:
        for s, _ in sorted(highs, key=lambda h: h[1], reverse=not lows)[:top_k]:
            e = window_end(t, s, t[s] + w, s)
            if e > s and sum(volume[: e + 1]) > 0:
                out[s] = entropy(range(e + 1), order, volume) - entropy(range(s + 1), order, volume)
    if n:
        out[0] = math.nan
    return out


def test_worked_example():
    change = korvanta.calculate_shannon_entropy_change(**EX, window_seconds=3.0)
    assert isinstance(change, np.ndarray) and change.dtype == np.float64
    np.testing.assert_allclose(change, [math.nan, 0.64334005753885, math.nan, math.nan], rtol=1e-12)
    plain = {k: EX[k] for k in ("exchtime", "order", "volume")}
    assert korvanta.calculate_base_entropy(**plain, index=1) == pytest.approx(0.63651416829481, rel=1e-12)
    assert korvanta.calculate_window_entropy(**plain, index=1, window_seconds=3.0) == \
        pytest.approx(1.27985422583367, rel=1e-12)
    assert np.isnan(korvanta.calculate_shannon_entropy_change(**EX, window_seconds=3.0, top_k=1)).all()
    np.testing.assert_allclose(korvanta.calculate_shannon_entropy_change(**EX, window_seconds=3.0, top_k=2), change)
    assert np.isnan(korvanta.calculate_shannon_entropy_change_at_low(**EX, window_seconds=3.0)).all()


def random_day(seed, n=400):
    rng = np.random.default_rng(seed)
    exchtime = (34200 + np.cumsum(rng.choice([0.0, 0.3, 0.7, 1.0, 2.5], size=n))) * 1e9
    order = rng.integers(1, 60, size=n).astype(np.int64)
    volume = rng.choice([0.0, 100.0, 200.0, 500.0, 1500.0], size=n)
    price = 10 + 0.01 * np.cumsum(rng.choice([-1, 0, 1], size=n))
    price[::17] = np.nan
    return exchtime, order, volume, price


@pytest.mark.parametrize("window", [0.9, 2.7, 10.0, -1.5, math.nan])
@pytest.mark.parametrize("top_k", [None, 0, 3, 1000])
@pytest.mark.parametrize("lows", [False, True])
def test_change_matches_reference(window, top_k, lows):
    exchtime, order, volume, price = random_day(int(abs(window * 10)) % 7 if window == window else 9)
    f = korvanta.calculate_shannon_entropy_change_at_low if lows else korvanta.calculate_shannon_entropy_change
    kw = {("bottom_k" if lows else "top_k"): top_k}
    got = f(exchtime, order, volume, price, window, **kw)
    expected = ref_change(list(exchtime), list(order), list(volume), list(price), window, top_k, lows)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("index", [0, 5, 200, 399])
@pytest.mark.parametrize("window", [0.0, 3.0, 1e19])
def test_base_and_window_entropy_match_reference(index, window):
    exchtime, order, volume, _ = random_day(3)
    base = korvanta.calculate_base_entropy(exchtime, order, volume, index)
    assert base == pytest.approx(entropy(range(index + 1), order, volume), rel=1e-12, abs=1e-15)
    t = [whole(x / 1e9) for x in exchtime]
    limit = min(t[index] + whole(window), 2**63 - 1)
    e = window_end(t, index, limit, index)
    got = korvanta.calculate_window_entropy(exchtime, order, volume, index, window)
    assert got == pytest.approx(entropy(range(max(e, index) + 1), order, volume), rel=1e-12, abs=1e-15)


def test_huge_window_saturates_and_covers_the_rest_of_the_day():
    exchtime, order, volume, price = random_day(4, n=50)
    rest = korvanta.calculate_window_entropy(exchtime, order, volume, 3, 1e19)
    assert rest == pytest.approx(entropy(range(50), order, volume), rel=1e-12)
    change = korvanta.calculate_shannon_entropy_change(exchtime, order, volume, price, 1e19)
    np.testing.assert_allclose(change, ref_change(list(exchtime), list(order), list(volume), list(price), 1e19),
                               rtol=1e-10)


def test_entropy_edge_cases():
    n = 5
    times, orders, price = np.arange(n) * 1e9, np.full(n, 7, dtype=np.int64), np.arange(n, dtype=float)
    one_order = korvanta.calculate_shannon_entropy_change(times, orders, np.ones(n), price, 2.0)
    np.testing.assert_array_equal(one_order, [math.nan, 0.0, 0.0, 0.0, math.nan])
    assert np.isnan(korvanta.calculate_shannon_entropy_change(times, np.arange(n), np.zeros(n), price, 2.0)).all()
    assert korvanta.calculate_base_entropy(times, np.arange(n), np.zeros(n), 3) == 0.0
    assert korvanta.calculate_shannon_entropy_change(np.zeros(0), np.zeros(0, dtype=np.int64), np.zeros(0),
                                                     np.zeros(0), 1.0).shape == (0,)


def test_entropy_errors():
    t, o, v = EX["exchtime"], EX["order"], EX["volume"]
    with pytest.raises(ValueError, match=rf"^所有输入数组长度必须相同: order holds 2 values, fewer than the {len(t)} of exchtime$"):
        korvanta.calculate_base_entropy(t, o[:2], v, 10)  # the length error comes first
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        korvanta.calculate_window_entropy(t, o, v, 4, 1.0)
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        korvanta.calculate_base_entropy(np.zeros(0), np.zeros(0, dtype=np.int64), np.zeros(0), 0)
    with pytest.raises(ValueError, match=rf"^所有输入数组长度必须相同: price holds 3 values, fewer than the {len(t)} of exchtime$"):
        korvanta.calculate_shannon_entropy_change(t, o, v, EX["price"][:3], 1.0)
    with pytest.raises(OverflowError):
        korvanta.calculate_base_entropy(t, o, v, -1)
    with pytest.raises(OverflowError):
        korvanta.calculate_shannon_entropy_change(t, o, v, EX["price"], 1.0, top_k=-1)
    with pytest.raises(TypeError, match="argument 'exchtime'"):
        korvanta.calculate_base_entropy(t.astype(np.int64), o, v, 0)
    doc = korvanta.calculate_shannon_entropy_change.__doc__
    assert "新高" in doc


# ---- small utilities ---------------------------------------------------------------------------

def test_test_function():
    assert korvanta.test_function() == "Hello from Zelt!"
    assert korvanta.test_function.__doc__ == "简单测试函数，确保模块导出正常工作"
    with pytest.raises(TypeError):
        korvanta.test_function(1)


@pytest.mark.parametrize("values, expected", [
    ([1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1, 1, 2, 2, 2, 3]),
    ([5.0], [1]),
    ([math.nan, math.nan], [1, 2]),
    ([], []),
    ([1.0, math.nan, 1.0, 1.0], [1, 2, 3, 3]),
])
def test_identify_segments(values, expected):
    got = korvanta.identify_segments(np.array(values, dtype=float))
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, expected)


def test_identify_segments_strided():
    a = np.array([1.0, 9.0, 1.0, 9.0, 2.0, 9.0])
    np.testing.assert_array_equal(korvanta.identify_segments(a[::2]), [1, 1, 2])


def ref_range_product(arr):
    n = len(arr)
    if n < 2:
        return (0, 0, 0.0)

    def smaller(a, b):
        if math.isnan(a):
            return b
        if math.isnan(b):
            return a
        return min(a, b)

    best, x, y = -math.inf, 0, 0
    l, r = 0, n - 1
    while l < r:
        c = (r - l) * smaller(arr[l], arr[r])
        if c > best:
            best, x, y = c, l, r
        if arr[r] > arr[l]:
            l += 1
        else:
            r -= 1
    for j in range(1, n):
        c = smaller(arr[j - 1], arr[j])
        if c > best:
            best, x, y = c, j - 1, j
    return (x, y, best)


@pytest.mark.parametrize("values, expected", [
    ([4.0, 2.0, 1.0, 3.0], (0, 3, 9.0)),
    ([5.0], (0, 0, 0.0)),
    ([], (0, 0, 0.0)),
    ([-1.0, -2.0, -4.0, 5.0], (0, 1, -2.0)),
    ([math.nan, math.nan], (0, 0, -math.inf)),
])
def test_find_max_range_product_cases(values, expected):
    got = korvanta.find_max_range_product(values)
    assert got == expected and type(got[0]) is int


def test_find_max_range_product_random():
    rng = np.random.default_rng(3)
    for _ in range(20):
        values = list(rng.normal(size=rng.integers(2, 40)))
        if rng.random() < 0.5:
            values[int(rng.integers(0, len(values)))] = math.nan
        assert korvanta.find_max_range_product(tuple(values)) == ref_range_product(values)


def test_compute_max_eigenvalue():
    rng = np.random.default_rng(4)
    b = rng.normal(size=(6, 6))
    sym = b @ b.T + np.diag([60.0, 0, 0, 0, 0, 0])  # a clear gap: power iteration settles quickly
    value, vector = korvanta.compute_max_eigenvalue(sym)
    w, v = np.linalg.eigh(sym)
    assert value == pytest.approx(w[-1], rel=1e-4)
    assert abs(abs(vector @ v[:, -1]) - 1) < 1e-3 and np.linalg.norm(vector) == pytest.approx(1.0)
    value, vector = korvanta.compute_max_eigenvalue(np.eye(4))
    assert value == pytest.approx(1.0)
    np.testing.assert_allclose(vector, [0.5] * 4)
    value, vector = korvanta.compute_max_eigenvalue(np.zeros((3, 3)))
    assert value == 0.0
    np.testing.assert_allclose(vector, [1 / math.sqrt(3)] * 3)
    value, vector = korvanta.compute_max_eigenvalue(np.zeros((0, 0)))
    assert value == 0.0 and vector.shape == (0,)
    with pytest.raises(ValueError, match="^输入必须是方阵$"):
        korvanta.compute_max_eigenvalue(np.zeros((2, 3)))
    with pytest.raises(TypeError, match="argument 'matrix'"):
        korvanta.compute_max_eigenvalue(np.zeros(3))


def ref_segments(a, b, min_length):
    out = ([], [])
    n = len(a)
    if n < 2:
        return out
    states = [x > y for x, y in zip(a, b)]
    bounds, start = [], 0
    for k in range(1, n):
        if states[k] != states[k - 1]:
            bounds.append((start, k))
            start = k
    bounds.append((start, n))
    for s, e in bounds:
        if e - s < min_length or e - s < 2:
            continue
        sa, sb = np.array(a[s:e]), np.array(b[s:e])
        da, db = sa - sa.mean(), sb - sb.mean()
        prod = (da * da).sum() * (db * db).sum()
        if prod == 0:
            continue
        out[0 if states[s] else 1].append(float((da * db).sum() / math.sqrt(prod)))
    return out


@pytest.mark.parametrize("min_length", [0, 1, 3, 10])
def test_segment_and_correlate_matches_reference(min_length):
    rng = np.random.default_rng(min_length)
    a = np.cumsum(rng.normal(size=300))
    b = np.cumsum(rng.normal(size=300))
    got = korvanta.segment_and_correlate(a, b, min_length)
    expected = ref_segments(list(a), list(b), min_length)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=1e-12)


def test_segment_and_correlate_cases():
    assert korvanta.segment_and_correlate(np.array([1.0, 2, 3, 4]), np.array([0.0, 1, 2, 4.5]), 2) == ([1.0], [])
    assert korvanta.segment_and_correlate(np.array([1.0, 2, 3]), np.array([0.0, 0, 0]), 2) == ([], [])
    assert korvanta.segment_and_correlate(np.array([1.0]), np.array([0.0])) == ([], [])
    with pytest.raises(ValueError, match="^输入序列a和b的长度必须相等: b holds 4 values, more than the 3 of a$"):
        korvanta.segment_and_correlate(np.zeros(3), np.zeros(4))
    with pytest.raises(OverflowError):
        korvanta.segment_and_correlate(np.zeros(3), np.zeros(3), -1)
    with pytest.raises(TypeError, match="argument 'min_length'"):
        korvanta.segment_and_correlate(np.zeros(3), np.zeros(3), None)

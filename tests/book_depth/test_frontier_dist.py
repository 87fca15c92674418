"""distances_to_frontier against numpy (cov, cholesky, roots) and its error texts."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvanta


def ridged_factor(sigma, ridge):
    m = len(sigma)
    s = np.trace(sigma) / m
    s = s if s > 0 and np.isfinite(s) else 1.0
    lam = max(ridge, ridge * s) if ridge > 0 else 0.0
    lam_min = ridge if ridge > 1e-12 else 1e-12
    for _ in range(9):
        w = sigma + (lam * np.eye(m) if lam > 0 else 0.0)
        try:
            return w, np.linalg.cholesky(w), lam
        except np.linalg.LinAlgError:
            lam = lam_min if lam == 0 else 10 * lam
    raise AssertionError("no factor")


def roots(a4, a3, a2, a1, a0):
    if abs(a4) >= 1e-12:
        z = np.roots([a4, a3, a2, a1, a0])
    elif abs(a3) >= 1e-12:
        z = []
    elif abs(a2) >= 1e-12:
        z = np.roots([a2, a1, a0])
    elif abs(a1) >= 1e-12:
        z = [-a0 / a1]
    else:
        z = []
    return [complex(x).real for x in z if abs(complex(x).imag) <= 1e-10]


def reference(r, g, ddof=1, ridge=1e-6):
    m = len(r) // g
    x = np.asarray(r[:m * g]).reshape(m, g)
    mu = x.mean(axis=1)
    w, low, _ = ridged_factor(np.cov(x, ddof=ddof), ridge)
    solve = lambda b: np.linalg.solve(low.T, np.linalg.solve(low, b))  # noqa: E731
    x1, x2 = solve(np.ones(m)), solve(mu)
    a, b, c = x1.sum(), x2.sum(), mu @ x2
    d = a * c - b * b
    out = []
    for i in range(m):
        s, u = np.sqrt(w[i, i]), mu[i]
        coeffs = (a * a * d * d, 2 * a * b * b - 2 * a * d * u * u, d * u * u - 2 * b * u + a * a * c - b * b,
                  2 * b * d * s * s - 2 * a * c, c - d * s * s)
        best = np.inf
        for x in roots(*coeffs):
            if abs(1 + a * d * x) < 1e-12 or abs(1 - a * x) < 1e-12:
                continue
            dist = np.sqrt((s / (1 + d * x) - s) ** 2 + ((u + b * x) / (1 - a * x) - u) ** 2)
            best = min(best, dist) if not np.isnan(dist) else best
        out.append(best if np.isfinite(best) else 0.0)
    return np.array(out)


@pytest.mark.parametrize("n, g, ddof, ridge, seed", [(600, 20, 1, 1e-6, 0), (400, 40, 0, 1e-4, 1),
                                                      (90, 3, 1, 1e-3, 2), (1200, 40, 1, 1e-6, 3)])
def test_matches_numpy_reference(n, g, ddof, ridge, seed):
    rng = np.random.default_rng(seed)
    r = rng.normal(0.0, 1e-3, n) + rng.normal(0, 2e-4, n // g).repeat(g)[:n]
    ts, dist = korvanta.distances_to_frontier(r, g, ddof=ddof, ridge=ridge)
    np.testing.assert_array_equal(ts, np.arange(n // g))
    assert ts.dtype == np.int64 and dist.dtype == np.float64
    expected = reference(r, g, ddof, ridge)
    np.testing.assert_allclose(dist, expected, rtol=1e-6, atol=1e-12)
    assert (dist > 0).any()


def test_drop_last_timestamps_and_ignored_tail():
    rng = np.random.default_rng(4)
    r = rng.normal(0, 1e-2, 10)
    r[9] = np.nan  # ignored with drop_last, also by the non-finite check
    stamps = np.arange(100, 110, dtype=np.int64)
    ts, dist = korvanta.distances_to_frontier(r, 3, timestamps=stamps)
    np.testing.assert_array_equal(ts, [100, 103, 106])
    np.testing.assert_allclose(dist, reference(r, 3), rtol=1e-6, atol=1e-12)
    # Strided input gives the same result as its contiguous copy.
    wide = np.repeat(r[:9], 2)[::2]
    np.testing.assert_array_equal(korvanta.distances_to_frontier(wide, 3)[1], dist)


P_IN = "输入参数错误: "
P_LA = "线性代数计算失败: "


@pytest.mark.parametrize("args, kwargs, message", [
    ((np.ones(10), 0), {}, P_IN + "group_size必须大于0"),
    ((np.ones(0), 3), {}, P_IN + "输入序列不能为空"),
    ((np.ones(10), 3), {"timestamps": np.arange(9)}, P_IN + "时间戳长度9与输入序列长度10不一致"),
    ((np.ones(10), 3), {"drop_last": False}, P_IN + "输入长度10不能被group_size=3整除"),
    ((np.ones(2), 3), {}, P_IN + "分块后没有完整的数据块"),
    ((np.array([1.0, np.nan, np.inf, 2.0, -np.inf, 3.0]), 3), {},
     P_IN + "聚合数据中包含3个非有限值(NaN/Inf)，请先清理或填补输入序列"),
    ((np.arange(12.0), 3), {"ddof": 3}, P_IN + "块大小3必须大于自由度调整3"),
    ((np.arange(12.0), 1), {}, P_IN + "块大小1必须大于自由度调整1"),
])
def test_error_texts(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        korvanta.distances_to_frontier(*args, **kwargs)
    assert str(info.value) == message


def test_equal_block_means_fail_on_delta():
    r = np.tile([0.01, -0.01, 0.02, -0.02], 6)  # every block of 4 has mean 0
    with pytest.raises(ValueError, match=r"^数值计算错误: Δ <= 0 \(Δ = .*\)，数据可能病态，建议增大ridge$"):
        korvanta.distances_to_frontier(r, 4)


def test_one_return_per_block_without_ddof():
    # Each block equals its mean: Sigma = 0 and W = ridge * I.
    r = np.array([0.01, 0.03, -0.02, 0.05])
    _, dist = korvanta.distances_to_frontier(r, 1, ddof=0, ridge=1e-4)
    np.testing.assert_allclose(dist, reference(r, 1, 0, 1e-4), rtol=1e-9, atol=1e-15)


def test_ridge_zero_escalates_from_no_ridge():
    # 30 blocks of 3 returns: Sigma has rank 2, so only the 1e-12.. ridge makes it definite.
    rng = np.random.default_rng(5)
    r = rng.normal(0, 1e-2, 90)
    _, dist = korvanta.distances_to_frontier(r, 3, ridge=0.0)
    np.testing.assert_allclose(dist, reference(r, 3, 1, 0.0), rtol=1e-5, atol=1e-12)


def test_exhausted_escalation_reports_the_last_ridge():
    # A negative ridge still tries 0, 1e-12, ..., 1e-5; returns around 1e6 make the rank-2
    # covariance so large that 1e-5 on the diagonal is lost in rounding.
    rng = np.random.default_rng(6)
    r = rng.normal(0, 1e7, 300)
    with pytest.raises(ValueError) as info:
        korvanta.distances_to_frontier(r, 3, ridge=-1.0)
    assert str(info.value) == (P_LA + "协方差矩阵不是正定的，即使在岭化系数增大到1.00e-5后仍然失败，"
                               "建议检查输入数据或增大ridge参数")


def test_argument_errors():
    r = np.ones(10)
    with pytest.raises(TypeError, match="drop_last"):
        korvanta.distances_to_frontier(r, 2, drop_last=None)
    with pytest.raises(TypeError, match="ridge"):
        korvanta.distances_to_frontier(r, 2, ridge=None)
    with pytest.raises(TypeError, match="ddof"):
        korvanta.distances_to_frontier(r, 2, ddof=None)
    with pytest.raises(TypeError, match="timestamps"):
        korvanta.distances_to_frontier(r, 2, timestamps=np.arange(10.0))
    with pytest.raises(OverflowError):
        korvanta.distances_to_frontier(r, -2)


def test_huge_block_count_is_a_memory_error():
    script = textwrap.dedent("""
        import resource, numpy as np, korvanta
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        r = np.random.default_rng(0).normal(0, 1e-3, 2_000_000)
        try:
            korvanta.distances_to_frontier(r, 2)
        except MemoryError:
            print("MemoryError")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**__import__("os").environ, "KORVANTA_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
                         cwd=__import__("os").path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"

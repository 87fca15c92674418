"""Difference-matrix eigenvalue analyses: the plain, modified and ultra variants."""
import math
import time

import numpy as np
import pytest

import korvanta

NAN = math.nan
PLAIN = [korvanta.matrix_eigenvalue_analysis, korvanta.matrix_eigenvalue_analysis_optimized]


def modified_matrix(x, transposed=False):
    x = np.asarray(x, float)
    d = np.subtract.outer(x, x)
    m = np.triu(d, 1) + np.tril(np.abs(d), -1)
    return m.T if transposed else m


def reported(eigs):
    out = []
    for e in eigs:
        if abs(e.imag) < 1e-10:
            v = e.real
        else:
            v = abs(e)
        out.append(v if math.isfinite(v) and abs(v) < 1e15 else 0.0)
    return np.array(sorted(out, key=lambda v: -abs(v)))


def assert_leading_agree(got, want):
    """The modified matrices are far from normal: their eigenvalues near zero
    are dominated by rounding, so only the well-separated leading ones are
    compared with another solver."""
    big = np.abs(want) > 1e-2 * np.abs(want).max()
    np.testing.assert_allclose(np.abs(got[big]), np.abs(want[big]), rtol=1e-7)
    np.testing.assert_allclose(np.sort(got[big]), np.sort(want[big]), rtol=1e-7)
    assert np.all(np.abs(got[~big]) <= 2e-2 * np.abs(want).max())


@pytest.fixture(scope="module")
def block():
    rng = np.random.default_rng(5)
    m = rng.normal(size=(237, 5)).cumsum(axis=0)
    m[:, 2] = 3.25  # constant
    m[10, 3] = NAN
    m[20, 4] = math.inf
    return m


@pytest.fixture(scope="module")
def plain_result(block):
    return [f(block) for f in PLAIN]


def test_plain_analysis_moduli_match_numpy(block, plain_result):
    out = plain_result[0]
    assert out.shape == (237, 5)
    for c in (0, 1):
        x = block[:, c]
        want = np.sort(np.abs(np.linalg.eigvals(np.subtract.outer(x, x))))[::-1]
        np.testing.assert_allclose(out[:, c], want, atol=1e-9 * np.abs(x).max() * 237)
        sigma = x.std()
        assert out[0, c] == pytest.approx(237 * sigma, rel=1e-9)
        assert out[1, c] == pytest.approx(237 * sigma, rel=1e-9)
        assert np.all(np.diff(out[:, c]) <= 0) and np.all(out[:, c] >= 0)
    assert np.all(out[:, 2] == 0.0)  # constant column: zeros
    assert np.isnan(out[:, 3]).all() and np.isnan(out[:, 4]).all()  # NaN and infinity: NaN


def test_plain_variants_identical_and_layout_free(block, plain_result):
    assert np.array_equal(plain_result[0], plain_result[1], equal_nan=True)
    wide = np.zeros((237, 4))
    wide[:, ::2] = block[:, :2]
    assert np.array_equal(korvanta.matrix_eigenvalue_analysis(wide[:, ::2]), plain_result[0][:, :2])


@pytest.mark.parametrize("func", PLAIN)
def test_plain_analysis_row_check(func):
    for rows in (236, 238):
        with pytest.raises(ValueError, match=f"输入矩阵必须有237行，但得到了{rows}行"):
            func(np.ones((rows, 2)))
    assert func(np.empty((237, 0))).shape == (237, 0)
    with pytest.raises(TypeError, match="matrix"):
        func(np.ones(237))


# ---- modified analysis ---------------------------------------------------------------

def test_modified_matches_numpy_eigvals():
    rng = np.random.default_rng(9)
    m = rng.normal(size=(30, 3))
    out = korvanta.matrix_eigenvalue_analysis_modified(m)
    for c in range(3):
        assert_leading_agree(out[:, c], reported(np.linalg.eigvals(modified_matrix(m[:, c]))))


def test_modified_column_rules():
    m = np.array([[1.0, 5.0, 2.0, 3.0, 4.0],
                  [NAN, 5.0, 1.0, 3.0 + 1e-16, 1.0],
                  [2.0, 5.0, 0.5, 3.0, math.inf]])
    out = korvanta.matrix_eigenvalue_analysis_modified(m)
    assert np.isnan(out[:, 0]).all() and np.isnan(out[:, 4]).all()
    assert np.all(out[:, 1] == 0.0) and np.all(out[:, 3] == 0.0)
    assert np.all(korvanta.matrix_eigenvalue_analysis_modified(np.ones((1, 4)) * 7) == 0.0)
    # two rows: a > b gives a - b and b - a; a < b gives |a - b| twice
    two = korvanta.matrix_eigenvalue_analysis_modified(np.array([[5.0, 1.0], [2.0, 4.0]]))
    assert sorted(two[:, 0]) == pytest.approx([-3.0, 3.0])
    assert list(two[:, 1]) == pytest.approx([3.0, 3.0])


@pytest.mark.parametrize("func", [korvanta.matrix_eigenvalue_analysis_modified,
                                  korvanta.matrix_eigenvalue_analysis_modified_ultra])
@pytest.mark.parametrize("shape", [(0, 5), (5, 0)])
def test_modified_refuses_empty(func, shape):
    with pytest.raises(ValueError, match=rf"输入矩阵不能为空，得到形状\({shape[0]}, {shape[1]}\)"):
        func(np.empty(shape))


# ---- ultra analysis ---------------------------------------------------------------------

def test_ultra_small_array_and_summary(capsys):
    out = korvanta.matrix_eigenvalue_analysis_modified_ultra(np.arange(10.0).reshape(2, 5), True)
    assert np.all(out == 0.0)
    assert capsys.readouterr().out == (
        "\n=== 矩阵特征值计算统计 ===\n总列数: 5\n成功计算: 5 (100.0%)\n过滤原因统计:\n"
        "总过滤列数: 0 (0.0%)\n========================\n\n")
    korvanta.matrix_eigenvalue_analysis_modified_ultra(np.arange(10.0).reshape(2, 5))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("flag", [1, None])
def test_ultra_print_stats_must_be_bool(flag):
    with pytest.raises(TypeError, match="print_stats"):
        korvanta.matrix_eigenvalue_analysis_modified_ultra(np.ones((2, 2)), flag)


def test_ultra_filters_and_counts(capsys):
    long = np.random.default_rng(1).normal(size=(300, 2))
    long[5, 0] = NAN
    out = korvanta.matrix_eigenvalue_analysis_modified_ultra(long, True)
    assert np.isnan(out).all()
    text = capsys.readouterr().out
    assert "  - 计算超时或跳过: 2 (100.0%)\n" in text and "NaN/Inf" not in text
    m = np.array([[0.0, 1.0], [0.0, math.inf], [5.0, 2.0], [5.0, 3.0]])
    out = korvanta.matrix_eigenvalue_analysis_modified_ultra(m, True)
    assert np.all(out[:, 0] == 0.0) and np.isnan(out[:, 1]).all()  # two runs; an infinity
    text = capsys.readouterr().out
    assert "成功计算: 1 (50.0%)\n" in text and "  - 包含NaN/Inf值: 1 (50.0%)\n" in text
    assert "总过滤列数: 1 (50.0%)\n" in text


def test_ultra_exact_path_ends_with_its_solve():
    out = korvanta.matrix_eigenvalue_analysis_modified_ultra(np.array([[1.0], [2.0], [1.0]]))
    # D of (1, 2, 1) is nilpotent: its eigenvalues are zero up to rounding.
    assert np.all(np.abs(out[:, 0]) < 1e-4)
    # 500 exact columns: each used to hold its pool thread for the whole
    # 0.5 s time-out (about 25 s in all); a finished solve now wakes its timer.
    m = np.random.default_rng(4).standard_normal((5, 500))
    start = time.monotonic()
    out = korvanta.matrix_eigenvalue_analysis_modified_ultra(m)
    assert time.monotonic() - start < 10.0
    for j in (0, 250, 499):
        want = sorted(np.linalg.eigvals(modified_matrix(m[:, j], True)), key=abs, reverse=True)
        np.testing.assert_allclose(np.abs(out[:, j]), np.abs(want), rtol=1e-6, atol=1e-9)


def test_ultra_synthetic_profile_of_150_rows():
    x = np.random.default_rng(2).normal(size=150).cumsum()
    y = korvanta.matrix_eigenvalue_analysis_modified_ultra(x.reshape(-1, 1))[:, 0]
    sigma, r = x.std(), x.max() - x.min()
    assert y[0] == pytest.approx(math.sqrt(sigma) * r, rel=1e-12)
    for j in range(1, 150):
        u = 1 - j / 149
        v = u ** 1.5 * r * math.sqrt(sigma) * 0.5 if j < 37 else (u * sigma * 0.3 if j < 75 else u * u * sigma * 0.1)
        assert y[j] == pytest.approx(-v if (j < 75 and j % 2) else v, rel=1e-12, abs=1e-300)
    assert all(y[j] < 0 for j in range(1, 75, 2)) and all(y[j] >= 0 for j in range(0, 150) if not (j < 75 and j % 2))


def test_ultra_sample_of_220_rows_matches_numpy():
    x = np.random.default_rng(6).normal(size=220).cumsum()
    y = korvanta.matrix_eigenvalue_analysis_modified_ultra(x.reshape(-1, 1))[:, 0]
    mid = (220 - 15) // 2
    sample = np.concatenate([x[:15], x[mid:mid + 15], x[-15:]])
    e = reported(np.linalg.eigvals(modified_matrix(sample, transposed=True)))
    want = np.array([e[min(j * 45 // 220, 44)] for j in range(220)])
    assert_leading_agree(y, want)
    assert np.all(np.diff(np.abs(y)) <= 1e-12)


def test_ultra_sample_without_variation_gives_zeros():
    x = np.zeros(230)
    x[20:30] = 1.0  # varies, but not at the sampled rows
    x[100] = 2.0
    y = korvanta.matrix_eigenvalue_analysis_modified_ultra(x.reshape(-1, 1))
    assert np.all(y == 0.0)

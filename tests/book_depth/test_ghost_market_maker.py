"""calculate_ghost_market_maker_factor_zelt against numpy.cov and numpy.linalg.eigvalsh."""

import time

import numpy as np
import pytest

import korvanta

f = korvanta.calculate_ghost_market_maker_factor_zelt


def pld(m):
    ev = np.linalg.eigvalsh(m)
    return np.log(ev[ev > 1e-10]).sum()


def reference(v, window):
    d = np.diff(np.log(v + 1.0), axis=0)[-window:]
    c = np.cov(d, rowvar=False)
    if not (np.linalg.eigvalsh(c) > 1e-10).all():
        c = c + 1e-8 * np.eye(20)
    blocks = np.zeros_like(c)
    blocks[:10, :10], blocks[10:, 10:] = c[:10, :10], c[10:, 10:]
    return pld(blocks) - pld(c)


def book(n, seed):
    return np.random.default_rng(seed).integers(0, 3000, (n, 20)).astype(float)


# Windows under 21 changes are singular and get the 1e-8 shift; their zero eigenvalues
# then sit at 1e-8 plus rounding noise, which bounds the agreement.
@pytest.mark.parametrize("n, window, rel", [(200, 50, 1e-8), (60, 59, 1e-8), (40, 10, 1e-6), (30, 2, 1e-6)])
def test_matches_numpy_reference(n, window, rel):
    v = book(n, n)
    assert f(v, window) == pytest.approx(reference(v, window), rel=rel)


def test_only_the_last_window_changes_matter():
    v = book(100, 1)
    w = v.copy()
    w[: 100 - 1 - 30] = 7.0  # rows before n - 1 - window
    assert f(v, 30) == f(np.asfortranarray(w), 30)
    w[100 - 1 - 30] += 1.0
    assert f(v, 30) != f(w, 30)


@pytest.mark.parametrize("n, window, zero", [(30, 30, True), (31, 30, False), (0, 0, True), (5, 0, True)])
def test_too_few_rows_and_empty_window(n, window, zero):
    v = book(n, 2)
    assert (f(v, window) == 0.0) == zero


def test_constant_volumes_give_zero():
    assert f(np.full((20, 20), 500.0), 10) == 0.0


def test_single_change_window_returns_zero_at_once():
    v = book(50, 3)
    start = time.perf_counter()
    assert f(v, 1) == 0.0
    assert time.perf_counter() - start < 1.0


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_volumes_are_an_error(bad):
    v = book(40, 4)
    v[-3, 5] = bad
    with pytest.raises(ValueError, match="^行列式计算失败，矩阵可能过于奇异$"):
        f(v, 10)
    v[:-12] = bad  # outside the window: no effect
    v[-3, 5] = 1.0
    f(v, 10)


@pytest.mark.parametrize("cols", [19, 21])
def test_column_count(cols):
    with pytest.raises(ValueError) as info:
        f(np.ones((30, cols)), 5)
    assert str(info.value) == f"输入数据必须是20列（10档买量+10档卖量），当前为{cols}列"


def test_argument_errors():
    with pytest.raises(TypeError, match="bid_ask_volumes"):
        f(np.ones(20), 5)
    with pytest.raises(OverflowError):
        f(np.ones((30, 20)), -1)

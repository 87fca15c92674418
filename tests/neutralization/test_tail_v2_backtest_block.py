"""Group back-test against a pure-Python reference of the documented rules."""
import math

import numpy as np
import pytest
from scipy.stats import spearmanr

import korvanta

BACKTESTS = [(korvanta.tail_v2_backtest_block, np.float64), (korvanta.tail_v2_backtest_block_f32, np.float32)]
SQRT250 = 15.811388300841896


def avg_rank_runs(order, key, counted):
    """[(members of the run, rank)] walking `order` up to the first NaN key."""
    runs, before, p = [], 0, 0
    while p < len(order) and not math.isnan(key(order[p])):
        q = p
        while q < len(order) and key(order[q]) == key(order[p]):
            q += 1
        members = [j for j in order[p:q] if counted(j)]
        if members:
            runs.append((members, (2 * before + len(members) + 1) / 2))
            before += len(members)
        p = q
    return runs


def nan_last_order(values):
    return sorted(range(len(values)), key=lambda j: (math.isnan(values[j]), 0 if math.isnan(values[j]) else values[j]))


def nanmean(v):
    v = [x for x in v if not math.isnan(x)]
    return sum(v) / len(v) if v else math.nan


def nanstd(v):
    m = nanmean(v)
    v = [x for x in v if not math.isnan(x)]
    return math.sqrt(sum((x - m) ** 2 for x in v) / len(v)) if v else math.nan


def ratio(num, den, scale):
    return math.nan if math.isnan(den) or den <= 1e-12 else num / den * scale


def drawdown(series):
    if not series:
        return math.nan
    cum, peak, dd = 0.0, -math.inf, 0.0
    for x in series:
        if not math.isnan(x):
            cum += x
        peak = max(peak, cum)
        dd = max(dd, peak - cum)
    return dd


def reference(factor, ret, ret_sum, restrict, index_ret, gap, portf_num=10):
    T, N, F = factor.shape
    W = T // gap
    stats, ics = [], []
    for f in range(F):
        ls, hedge, cov, ic = [0.0] * T, [0.0] * T, [math.nan] * T, [math.nan] * W
        ic_sum, ic_count = 0.0, 0
        for d in range(T):
            k, s = d // gap, (d // gap) * gap
            end = (d + 1) % gap == 0
            x = [float(v) for v in factor[s, :, f]]
            order = nan_last_order(x)
            included = {j for j in order if not math.isnan(x[j]) and restrict[s, j] == 0 and not math.isnan(ret[d, j])}
            n = len(included)
            if n < portf_num:
                continue
            sums, counts = [0.0] * portf_num, [0] * portf_num
            ic_rank = {}
            for members, r in avg_rank_runs(order, lambda j: x[j], lambda j: j in included):
                g = min(max(math.ceil(r / n * portf_num), 1), portf_num)
                for j in members:
                    sums[g - 1] += float(ret[d, j]); counts[g - 1] += 1
                    if end and not math.isnan(ret_sum[d, j]):
                        ic_rank[j] = r
            if end:
                value = math.nan
                if len(ic_rank) >= 2:
                    rs = [float(v) for v in ret_sum[d]]
                    pairs = [(ic_rank[j], r2) for members, r2 in
                             avg_rank_runs(nan_last_order(rs), lambda j: rs[j], lambda j: j in ic_rank) for j in members]
                    if len(pairs) >= 2:
                        mx = sum(a for a, _ in pairs) / len(pairs); my = sum(b for _, b in pairs) / len(pairs)
                        sxx = sum((a - mx) ** 2 for a, _ in pairs); syy = sum((b - my) ** 2 for _, b in pairs)
                        sxy = sum((a - mx) * (b - my) for a, b in pairs)
                        if sxx > 1e-12 and syy > 1e-12:
                            value = sxy / (math.sqrt(sxx) * math.sqrt(syy))
                ic[k] = value
                if not math.isnan(value):
                    ic_sum += value; ic_count += 1
            low_long = ic_count > 0 and ic_sum / ic_count < 0
            ret_of = lambda g: sums[g] / counts[g] if counts[g] else 0.0
            long_r, short_r = (ret_of(0), ret_of(portf_num - 1)) if low_long else (ret_of(portf_num - 1), ret_of(0))
            ls[d] = long_r - short_r
            hedge[d] = long_r - float(index_ret[d])
            eligible = sum(1 for j in range(N) if restrict[d, j] == 0 and not math.isnan(ret[d, j]))
            cov[d] = n / eligible if eligible else math.nan
        m_ic, m_ls, m_h = nanmean(ic), nanmean(ls), nanmean(hedge)
        stats.append([m_ic, ratio(abs(m_ic), nanstd(ic), math.sqrt(250 / gap)), m_ls * 250,
                      ratio(m_ls, nanstd(ls), SQRT250), drawdown(ls), float(T), nanmean(cov), m_h * 250,
                      ratio(m_h, nanstd(hedge), SQRT250), drawdown(hedge)])
        ics.append(ic)
    return np.array(stats).reshape(F, 10), np.array(ics).reshape(F, W).T


def panel(seed=0, T=23, N=30, F=3, dtype=np.float64, ties=True):
    rng = np.random.default_rng(seed)
    factor = rng.standard_normal((T, N, F))
    if ties:
        factor = np.round(factor, 0)
    factor[rng.random((T, N, F)) < 0.1] = np.nan
    ret = rng.standard_normal((T, N)) * 0.02
    ret[rng.random((T, N)) < 0.05] = np.nan
    ret_sum = np.round(rng.standard_normal((T, N)), 1)
    ret_sum[rng.random((T, N)) < 0.05] = np.nan
    restrict = (rng.random((T, N)) < 0.1).astype(float)
    restrict[0, 0] = np.nan
    index_ret = rng.standard_normal(T) * 0.01
    index_ret[4] = np.nan
    return [a.astype(dtype) for a in (factor, ret, ret_sum, restrict, index_ret)]


def check(got, ref):
    for g, r in zip(got, ref):
        assert g.dtype == np.float64 and g.shape == r.shape
        np.testing.assert_array_equal(np.isnan(g), np.isnan(r))
        np.testing.assert_allclose(g, r, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("fn, dtype", BACKTESTS)
@pytest.mark.parametrize("gap, portf_num", [(1, 10), (5, 5), (4, 3), (30, 2)])
def test_matches_reference(fn, dtype, gap, portf_num):
    arrays = panel(seed=gap, dtype=dtype)
    got = fn(*arrays, gap, portf_num=portf_num)
    check(got, reference(*[a.astype(np.float64) for a in arrays], gap, portf_num))


def test_ic_is_spearman_within_the_ic_set():
    # Every stock tradable with a valid return: the IC set is everyone, so the IC is Spearman's rho.
    rng = np.random.default_rng(9)
    T, N = 6, 40
    factor = rng.standard_normal((T, N, 1))
    ret, ret_sum, index_ret = rng.standard_normal((T, N)), rng.standard_normal((T, N)), np.zeros(T)
    _, ic = korvanta.tail_v2_backtest_block(factor, ret, ret_sum, np.zeros((T, N)), index_ret, 3)
    for k in range(2):
        rho = spearmanr(factor[3 * k, :, 0], ret_sum[3 * k + 2]).statistic
        assert ic[k, 0] == pytest.approx(rho, abs=1e-12)


def test_float32_equals_widened_float64():
    arrays = panel(seed=11, dtype=np.float32)
    a = korvanta.tail_v2_backtest_block_f32(*arrays, 3)
    b = korvanta.tail_v2_backtest_block(*[x.astype(np.float64) for x in arrays], 3)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_strided_inputs_read_in_place():
    arrays = panel(seed=12)
    views = [np.asfortranarray(a) if a.ndim > 1 else a[::-1].copy()[::-1] for a in arrays]
    check(korvanta.tail_v2_backtest_block(*views, 2), korvanta.tail_v2_backtest_block(*arrays, 2))


def test_worked_examples():
    T, N = 10, 12
    rng = np.random.default_rng(13)
    ret, index_ret = rng.standard_normal((T, N)), rng.standard_normal(T)
    zeros = np.zeros((T, N))
    # All factor values equal: one run, group 6 of 10; long-short 0, hedge -index, IC NaN.
    stats, ic = korvanta.tail_v2_backtest_block(np.ones((T, N, 1)), ret, ret, zeros, index_ret, 5)
    assert stats[0, 2] == 0 and np.isnan(ic).all()
    assert stats[0, 7] == pytest.approx(-index_ret.mean() * 250)
    # One group is both sides: long-short 0, hedge = mean return minus the index.
    stats, _ = korvanta.tail_v2_backtest_block(rng.standard_normal((T, N, 1)), ret, ret, zeros, index_ret, 2,
                                               portf_num=1)
    assert stats[0, 2] == 0 and stats[0, 4] == 0
    assert stats[0, 7] == pytest.approx((ret.mean(axis=1) - index_ret).mean() * 250)


@pytest.mark.parametrize("portf_num", [13, 2 ** 62])
def test_more_groups_than_stocks_skips_every_date(portf_num):
    T, N = 8, 12
    rng = np.random.default_rng(14)
    stats, ic = korvanta.tail_v2_backtest_block(rng.standard_normal((T, N, 2)), rng.standard_normal((T, N)),
                                                rng.standard_normal((T, N)), np.zeros((T, N)), np.zeros(T), 2,
                                                portf_num=portf_num)
    np.testing.assert_array_equal(stats[:, [2, 4, 5, 7, 9]], [[0, 0, T, 0, 0]] * 2)
    assert np.isnan(stats[:, [0, 1, 3, 6, 8]]).all() and np.isnan(ic).all() and ic.shape == (4, 2)


def test_sizes():
    arrays = panel(T=7)
    stats, ic = korvanta.tail_v2_backtest_block(*arrays, 10)  # gap > T: no period ends
    assert ic.shape == (0, 3) and np.isnan(stats[:, :2]).all() and not np.isnan(stats[:, 2]).any()
    stats, ic = korvanta.tail_v2_backtest_block(arrays[0][:, :, :0], *arrays[1:], 2)
    assert stats.shape == (0, 10) and ic.shape == (3, 0)
    empty = [a[:0] for a in arrays]
    stats, ic = korvanta.tail_v2_backtest_block(*empty, 2)
    assert ic.shape == (0, 3) and (stats[:, 5] == 0).all() and np.isnan(np.delete(stats, 5, axis=1)).all()


@pytest.mark.parametrize("fn, dtype", BACKTESTS)
def test_errors_in_order(fn, dtype):
    factor, ret, ret_sum, restrict, index_ret = panel(T=6, dtype=dtype)
    with pytest.raises(ValueError, match="^gap 必须大于 0$"):
        fn(factor, ret, ret_sum[:, :-1], restrict, index_ret, 0, portf_num=0)
    with pytest.raises(ValueError, match="^portf_num 必须大于 0$"):
        fn(factor, ret, ret_sum[:, :-1], restrict, index_ret, 1, portf_num=0)
    shape_error = "^factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配: "
    with pytest.raises(ValueError, match=shape_error + rf"ret_sum_array holds 31 columns, \w+ than the {factor.shape[1]} of factor_block$"):
        fn(factor, ret, np.zeros((6, 31), dtype), restrict, index_ret, 1)
    with pytest.raises(ValueError, match=shape_error + "index_ret holds 5 rows, fewer than the 6 of factor_block$"):
        fn(factor, ret, ret_sum, restrict, index_ret[:-1], 1)
    with pytest.raises(TypeError, match="ret_array"):
        fn(factor, ret.astype(np.float16), ret_sum, restrict, index_ret, 1)
    with pytest.raises(TypeError, match="portf_num"):
        fn(factor, ret, ret_sum, restrict, index_ret, 1, portf_num=None)
    with pytest.raises(OverflowError):
        fn(factor, ret, ret_sum, restrict, index_ret, -1)


@pytest.mark.parametrize("spread, expected", [([0.01, -0.03, 0.01], 0.03), ([-0.01, -0.01], 0.01)])
def test_drawdown_of_cumulative_sums(spread, expected):
    # Two stocks, two groups, IC +1 every date: the long-short value is stock 1's return minus stock 0's.
    T = len(spread)
    factor = np.tile([[[0.0], [1.0]]], (T, 1, 1))
    ret = np.column_stack([np.zeros(T), spread])
    ret_sum = np.tile([0.0, 1.0], (T, 1))
    stats, ic = korvanta.tail_v2_backtest_block(factor, ret, ret_sum, np.zeros((T, 2)), np.zeros(T), 1, portf_num=2)
    np.testing.assert_allclose(ic, 1.0)
    assert stats[0, 4] == pytest.approx(expected) and stats[0, 9] == pytest.approx(expected)

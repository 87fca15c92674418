"""Theme feature expansion of the last day of a minute block."""
import math
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy.fft import dct

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
from segment_reference import bucket_returns, cluster_summaries, random_block, whole_day_basics  # noqa: E402

expand = korvanta.compute_theme_feature_expansion_from_minute

VECTORS = [("ret_vs_theme_path_8", 8), ("flow_vs_theme_path_8", 8), ("amt_vs_theme_path_8", 8),
           ("depth_vs_theme_path_8", 8), ("ret_dct_6", 6), ("flow_dct_6", 6), ("joint_latent_6", 6),
           ("soft_assign_dists_5", 5), ("soft_assign_probs_5", 5), ("theme_gap_vector_3", 3),
           ("open_close_ret_vs_theme_4", 4), ("open_close_path_vs_theme_6", 6),
           ("open_close_center_margin_4", 4), ("flow_to_price_transmission_6", 6),
           ("open_signal_close_confirm_4", 4), ("capital_expression_pricing_confirmation_8", 8)]
FULL_DAY_SCALARS = list(range(0, 10)) + list(range(17, 26))
YESTERDAY_SCALARS = list(range(10, 17)) + list(range(47, 52))
OPEN_CLOSE_SCALARS = list(range(26, 52))
K = 5


def run(block, k=K, summary_dim=3, **kw):
    vectors, scalars, vector_names, scalar_names = expand(block, k=k, summary_dim=summary_dim, **kw)
    return (dict(zip(vector_names, vectors)), dict(zip(scalar_names, scalars)), vector_names, scalar_names,
            vectors, scalars)


@pytest.fixture(scope="module")
def block():
    b = random_block(np.random.default_rng(11), n_days=2, n_minutes=90, n_stocks=40)
    b[-1, 40:42, 0, 6] = 1e308   # stock 0: no full-day theme (its buy sum overflows), valid open and close
    b[-1, :30, 1, 4] = 0.0       # stock 1: no opening theme
    b[-2, 60:, 2, 4] = 0.0       # stock 2: no theme in yesterday's close
    return b


@pytest.fixture(scope="module")
def result(block):
    return run(block)


def group_mean(values, labels):
    return pd.Series(values).groupby(labels).transform("mean").to_numpy()


def group_rank(values, labels):
    frame = pd.DataFrame({"v": values, "g": labels})
    pos = frame.groupby("g")["v"].rank(method="first") - 1
    size = frame.groupby("g")["v"].transform("size")
    return np.where(size == 1, 0.5, pos / (size - 1).clip(lower=1)).astype(float)


def test_names_shapes_and_layout(result, block):
    vec, sca, vector_names, scalar_names, vectors, scalars = result
    assert [(n, v.shape[1]) for n, v in zip(vector_names, vectors)] == VECTORS
    assert len(scalar_names) == 52 and scalar_names[0] == "return_deviation"
    assert scalar_names[25] == "second_theme_buy_gap" and scalar_names[51] == "close_confirm_x_yesterday_theme_return"
    for v in vectors:
        assert v.shape[0] == 40 and v.dtype == np.float64 and v.flags.c_contiguous
    assert all(s.shape == (40,) for s in scalars)
    doc = expand.__doc__
    assert doc is None or doc.strip() == ""


def test_full_day_features_against_references(result, block):
    vec, sca, *_ = result
    today = block[-1]
    basics = whole_day_basics(today)
    summary = np.column_stack([basics["ret"], basics["log_amt"], basics["net_flow"]])
    labels, centres, z = cluster_summaries(summary, K)
    # The scatter clusters the same whole-day summary.
    np.testing.assert_array_equal(korvanta.get_theme_cluster_scatter_3d(block, K)[1], labels)
    ok = labels >= 0
    assert not ok[0] and ok[1:].all()
    L = labels[ok]
    np.testing.assert_allclose(sca["return_deviation"][ok], (basics["ret"] - group_mean(basics["ret"], labels))[ok],
                               atol=1e-15)
    np.testing.assert_allclose(sca["amount_deviation"][ok],
                               basics["log_amt"][ok] - group_mean(basics["log_amt"][ok], L), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(sca["flow_rank_in_theme"][ok], group_rank(basics["net_flow"][ok], L))
    np.testing.assert_allclose(sca["buy_ratio_rank_in_theme"][ok], group_rank(basics["buy_ratio"][ok], L))
    theme_amount = pd.Series(basics["total_amt"][ok]).groupby(L).transform("sum").to_numpy()
    np.testing.assert_allclose(sca["amt_share_in_theme"][ok], basics["total_amt"][ok] / (theme_amount + 1e-6),
                               rtol=1e-12)

    paths = bucket_returns(today, 0, 90, 8)
    theme_paths = pd.DataFrame(paths[ok]).groupby(L).transform("mean").to_numpy()
    np.testing.assert_allclose(vec["ret_vs_theme_path_8"][ok], paths[ok] - theme_paths, atol=1e-15)
    np.testing.assert_allclose(vec["ret_dct_6"][ok], dct(paths[ok], type=2, axis=1)[:, :6] / 2, atol=1e-14)

    # Soft assignment over the reference centres in z units.
    for s in np.flatnonzero(ok):
        d = np.sqrt(((np.array(z[s]) - centres) ** 2).sum(axis=1))
        order = np.argsort(d, kind="stable")
        w = np.exp(-(d - d[order[0]]))
        p = w / w.sum()
        np.testing.assert_allclose(vec["soft_assign_dists_5"][s], d[order[:5]], rtol=1e-12)
        np.testing.assert_allclose(vec["soft_assign_probs_5"][s], p[order[:5]], rtol=1e-12)
        assert sca["center_margin"][s] == pytest.approx(d[order[1]] - d[order[0]], rel=1e-9, abs=1e-12)
        assert sca["soft_membership_entropy"][s] == pytest.approx(-(p * np.log(p)).sum(), rel=1e-12)
        theme_ret = group_mean(basics["ret"][ok], L)
        by_theme = pd.Series(theme_ret, index=L).groupby(level=0).first()
        assert sca["second_theme_return_gap"][s] == pytest.approx(by_theme[labels[s]] - by_theme[order[1]], abs=1e-15)
    # The vector forms repeat their scalar twins.
    np.testing.assert_array_equal(vec["theme_gap_vector_3"][:, 0], sca["second_theme_return_gap"])
    np.testing.assert_array_equal(vec["theme_gap_vector_3"][:, 1], sca["second_theme_buy_gap"])


def test_yesterday_features_read_yesterdays_closing_themes(result, block):
    vec, sca, *_ = result
    close = block[-2, 60:]
    basics = whole_day_basics(close)
    summary = np.column_stack([basics["ret"], basics["log_amt"], basics["net_flow"]])
    labels, _, _ = cluster_summaries(summary, K)
    ok = labels >= 0
    assert not ok[2]
    assert np.isnan([sca[n][2] for n in ("yesterday_theme_buy_ratio", "open_flow_dev_x_yesterday_theme_buy_ratio")]).all()
    assert np.isfinite(sca["open_flow_dev_x_close_ret_dev"][2])
    rows = ok.copy()
    rows[0] = False  # no full-day theme today: no feature at all
    frame = pd.DataFrame({"ret": basics["ret"], "buy": basics["buy_ratio"], "amt": basics["total_amt"],
                          "g": labels})[ok]
    grouped = frame.groupby("g")
    expect = {
        "yesterday_theme_buy_ratio": grouped["buy"].transform("mean"),
        "yesterday_theme_dispersion": grouped["ret"].transform(lambda r: r.std(ddof=0)),
        "yesterday_theme_breadth": grouped["ret"].transform(lambda r: (r > 0).mean()),
        "yesterday_theme_amount": grouped["amt"].transform("sum"),
        "yesterday_theme_leader_gap": grouped["ret"].transform(
            lambda r: r.nlargest(2).diff().abs().iloc[-1] if len(r) > 1 else 0.0),
    }
    for name, values in expect.items():
        full = pd.Series(np.nan, index=range(40))
        full[values.index] = values
        np.testing.assert_allclose(sca[name][rows], full.to_numpy()[rows], rtol=1e-12, atol=1e-15, err_msg=name)


def test_which_stocks_receive_which_groups(result):
    vec, sca, _, scalar_names, vectors, scalars = result
    cols = np.column_stack(scalars)
    # Stock 0 has no full-day theme: everything NaN, although it has opening and closing themes.
    assert np.isnan(cols[0]).all() and all(np.isnan(v[0]).all() for v in vectors)
    # Stock 1 has no opening theme: the open-versus-close groups stay NaN.
    assert np.isnan(cols[1, OPEN_CLOSE_SCALARS]).all() and all(np.isnan(v[1]).all() for v in vectors[10:])
    assert np.isfinite(cols[1, FULL_DAY_SCALARS]).all()
    # (its flow paths are NaN in the buckets without amount)
    assert all(np.isfinite(vectors[i][1]).all() for i in (0, 4, 7, 8, 9))
    # Stock 2 has no theme in yesterday's close.
    assert np.isnan(cols[2, YESTERDAY_SCALARS]).all() and np.isfinite(cols[2, 26:47]).all()
    # Every other stock has every group.
    assert np.isfinite(cols[3:]).all()
    np.testing.assert_array_equal(vec["open_close_center_margin_4"][:, 2], sca["theme_core_upgrade"])
    np.testing.assert_array_equal(vec["open_close_center_margin_4"][:, 3], sca["theme_entropy_drop"])
    np.testing.assert_array_equal(vec["capital_expression_pricing_confirmation_8"][:, 7],
                                  sca["expression_confirmation_cos"])
    assert set(np.unique(sca["signal_consistency_score"][3:])) <= {0, 0.25, 0.5, 0.75, 1.0}
    for name in ("open_strong_close_weak", "edge_to_core_signal"):
        assert set(np.unique(sca[name][3:])) <= {0.0, 1.0}


def test_one_day_leaves_the_yesterday_columns_empty(block):
    *_, scalars = run(block[-1:])
    cols = np.column_stack(scalars)
    assert np.isnan(cols[:, YESTERDAY_SCALARS]).all()
    assert np.isfinite(cols[3:, 17:47]).all() and np.isfinite(cols[3:, :10]).all()
    # Today's features do not depend on yesterday.
    *_, two_days = run(block)
    np.testing.assert_array_equal(cols[:, FULL_DAY_SCALARS], np.column_stack(two_days)[:, FULL_DAY_SCALARS])


def test_short_day_opening_and_closing_cover_the_whole_day():
    b = random_block(np.random.default_rng(5), 1, 25, 30)
    vec, sca, *_ = run(b)
    for name in ("open_strong_close_fade", "theme_core_upgrade", "theme_entropy_drop", "cross_theme_upgrade"):
        np.testing.assert_array_equal(sca[name], 0.0, err_msg=name)
    oc = vec["open_close_ret_vs_theme_4"]
    np.testing.assert_array_equal(oc[:, 0], oc[:, 2])
    np.testing.assert_array_equal(oc[:, 0], sca["return_deviation"])


def same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, list):
            same(x, y)
        else:
            np.testing.assert_array_equal(x, y)


def test_thread_count_and_keywords_do_not_change_the_result(block):
    expect = expand(block, 6, 7, 1)
    same(expect, expand(block, 6, 7, 0))
    same(expand(block, 6, 7, 10), expand(block, 6, 7, 64))
    same(expect, expand(minute_data=block, k=6, summary_dim=7, n_threads=3))


def test_wide_summary_and_defaults_run(block):
    vectors, scalars, _, _ = expand(block)
    assert np.isfinite(np.column_stack(scalars)[3:, :10]).any()
    assert len(vectors) == 16


def test_no_stock():
    vectors, scalars, vector_names, scalar_names = expand(np.ones((2, 10, 0, 34)))
    assert [v.shape for v in vectors] == [(0, d) for _, d in VECTORS]
    assert all(s.shape == (0,) for s in scalars)
    assert len(vector_names) == 16 and len(scalar_names) == 52


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((np.ones((1, 2, 3, 34)),), {"summary_dim": 5}, ValueError, "summary_dim必须是3、7或17"),
    ((np.ones((1, 2, 3, 33)),), {"summary_dim": 5}, ValueError, "minute_data字段数不足，至少需要34列"),
    (("not an array",), {}, TypeError, None),
    ((np.ones((1, 2, 3, 34)),), {"k": -1}, OverflowError, None),
    ((np.ones((1, 2, 3, 34)),), {"n_threads": -2}, OverflowError, None),
    ((np.ones((1, 2, 3, 34)),), {"k": None}, TypeError, None),
    ((np.ones((1, 2, 3, 34)),), {"summary_dim": None}, TypeError, None),
    ((np.ones((1, 2, 3, 34)),), {"n_threads": None}, TypeError, None),
])
def test_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        expand(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message

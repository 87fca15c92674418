import math

import numpy as np
import pytest

import korvanta
from test_order_pair_metrics_reference import random_day, reference_table

TABLES = [
    korvanta.calculate_order_pair_metrics,
    korvanta.calculate_order_pair_metrics_more,
    korvanta.calculate_order_pair_metrics_more_v2,
    korvanta.calculate_order_pair_metrics_more_v2_faster,
]
WIDTH = {f: (33 if f is korvanta.calculate_order_pair_metrics else 44) for f in TABLES}
by_name = pytest.mark.parametrize("func", TABLES, ids=lambda f: f.__name__)


def trades(*rows):
    """Rows of (time, price, volume, flag, bid, ask); turnover = price * volume."""
    return np.array([[t, p, v, p * v, f, b, a] for t, p, v, f, b, a in rows], dtype=np.float64)


@pytest.fixture
def day():
    return random_day(np.random.default_rng(11), n=120, span=60.0)


# ---- arguments and failures ----------------------------------------------------


@by_name
@pytest.mark.parametrize(
    "today, yesterday, tolerance, exc, text",
    [
        ("x", None, 0.001, TypeError, "argument 'today_trades'"),
        (np.zeros(7), None, 0.001, TypeError, "argument 'today_trades'"),
        (np.zeros((2, 7), np.float32), None, 0.001, TypeError, "argument 'today_trades'"),
        (None, [[1.0] * 7], 0.001, TypeError, "argument 'yesterday_trades'"),
        (None, None, None, TypeError, "argument 'tolerance'"),
        (None, None, "0.1", TypeError, "argument 'tolerance'"),
        (np.zeros((1, 6)), None, 0.001, ValueError, "at least 7 columns"),
        (None, np.zeros((3, 5)), 0.001, ValueError, "at least 7 columns"),
        (np.zeros((0, 7)), None, 0.001, ValueError, "today_trades holds no trades"),
        (np.zeros((0, 3)), None, 0.001, ValueError, "today_trades holds no trades"),
        (None, np.zeros((0, 7)), 0.001, ValueError, "yesterday_trades holds no trades"),
    ],
)
def test_bad_arguments_raise(func, day, today, yesterday, tolerance, exc, text):
    today = day if today is None else today
    yesterday = day if yesterday is None else yesterday
    with pytest.raises(exc, match=text):
        func(today, yesterday, tolerance)


@by_name
def test_arguments_by_keyword_default_and_int_tolerance(func, day):
    a, names = func(yesterday_trades=day, today_trades=day)
    b, _ = func(day, day, 0.001)
    c, _ = func(day, day, 0)
    np.testing.assert_array_equal(a, b)
    assert a.shape[1] == WIDTH[func] == len(names) and c.shape[1] == WIDTH[func]
    assert a.flags.c_contiguous


@by_name
def test_layout_and_extra_columns_change_nothing(func, day):
    want, _ = func(day, day[::-1].copy())
    wide = np.hstack([day, np.full((len(day), 3), 7.0)])
    fortran = np.asfortranarray(day[::-1])
    got, _ = func(wide, fortran)
    np.testing.assert_array_equal(got, want)


@by_name
def test_no_pairs_gives_empty_table_with_names(func, day):
    arr, names = func(day, day, -0.5)
    assert arr.shape == (0, WIDTH[func]) and arr.dtype == np.float64
    assert names[0] == "today_order_id" and len(names) == WIDTH[func]


def test_column_names():
    _, names = korvanta.calculate_order_pair_metrics_more(trades((0, 10, 1, 66, 1, 2)), trades((0, 10, 1, 66, 1, 2)))
    metrics = names[1:17]
    assert names[17:33] == ["abs_" + m for m in metrics]
    assert names[33:38] == ["market_lz_complexity_diff", "market_fractal_dim_diff", "market_hurst_exp_diff",
                            "market_predation_pressure_diff", "market_interval_cv_diff"]
    assert names[38:43] == ["abs_" + m for m in names[33:38]]
    assert names[-1] == "trade_count" and len(set(names)) == 44


# ---- pairing behaviour -------------------------------------------------------------


@pytest.mark.parametrize("func", TABLES[1:], ids=lambda f: f.__name__)
def test_identical_days_pair_every_order_with_itself(func, day):
    arr, names = func(day, day, 0.0)
    diff_cols = [i for i, n in enumerate(names) if n.endswith("_diff") or n in ("obs_displacement", "buy_ratio_stability")]
    assert len(arr) > 0
    np.testing.assert_array_equal(arr[:, diff_cols], 0.0)
    # every order pairs with itself: identical shadow lists overlap fully or are empty
    assert set(np.unique(arr[:, names.index("shadow_overlap")])) <= {0.0, 1.0}


def test_sides_never_cross_in_side_aware_pairing():
    today = trades((1, 10, 100, 66, 500, 9000), (2, 10, 100, 83, 8000, 700))  # buy 500, sell 700
    yesterday = trades((1, 10, 100, 83, 1, 500), (2, 10, 100, 66, 700, 2))  # sell 500, buy 700
    arr, _ = korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.0)
    assert arr.shape == (0, 44)
    # The direction-agnostic pairing matches every number present on both days.
    arr2, _ = korvanta.calculate_order_pair_metrics_more_v2(today, yesterday, 0.0)
    assert list(arr2[:, 0]) == [500, 700]


def test_row_order_buy_pairs_first_then_ascending():
    rows = [(1, 10, 100, 83, 1, 100), (2, 10, 100, 66, 300, 2), (3, 10, 100, 83, 3, 50), (4, 10, 100, 66, 200, 4)]
    day = trades(*rows)
    side, names = korvanta.calculate_order_pair_metrics_more(day, day, 0.0)
    assert list(side[:, 0]) == [200, 300, 50, 100]
    agnostic, _ = korvanta.calculate_order_pair_metrics_more_v2(day, day, 0.0)
    assert list(agnostic[:, 0]) == sorted(agnostic[:, 0]) and len(agnostic) == 8
    # trade_count of the agnostic orders counts their trades on both sides.
    assert agnostic[list(agnostic[:, 0]).index(300), names.index("trade_count")] == 1


def test_passive_order_pairs_with_opposite_side_partner():
    # Order 40 is only ever hit passively; today it is sold into, yesterday 41 bought.
    today = trades((1, 10, 100, 83, 40, 7), (2, 10, 50, 83, 40, 8))
    yesterday = trades((1, 11, 100, 66, 9, 41))
    arr, names = korvanta.calculate_order_pair_metrics_more_v2(today, yesterday, 0.05)
    row = arr[list(arr[:, 0]).index(40)]
    # 40 is a sell by amount, 41 (ask side of a buyer-initiated trade) a buy.
    assert row[names.index("signed_turnover_diff")] == 1100 + 1500
    assert row[names.index("trade_count")] == 2
    side, _ = korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.05)
    assert 40 not in side[:, 0]


def test_shared_partner_appears_in_each_row(day):
    today = trades((1, 10, 100, 66, 1000, 1), (2, 10, 200, 66, 1002, 1))
    yesterday = trades((1, 12, 100, 66, 1001, 1))
    arr, names = korvanta.calculate_order_pair_metrics_more(today, yesterday, 0.01)
    assert list(arr[:, 0]) == [1000, 1002]
    np.testing.assert_array_equal(arr[:, names.index("turnover_diff")], [1200 - 1000, 1200 - 2000])


def test_one_time_day_gives_nan_displacement():
    day = trades((5, 10, 100, 66, 1, 2), (5, 10.5, 100, 66, 3, 4))
    arr, names = korvanta.calculate_order_pair_metrics_more(day, day, 0.0)
    assert np.isnan(arr[:, names.index("obs_displacement")]).all()
    assert np.isnan(arr[:, names.index("abs_obs_displacement")]).all()


def test_matrix_value_conversion():
    # flag 66.9 -> 66, NaN order number -> 0, 1e19 -> the largest 64-bit integer.
    today = trades((1, 10, 100, 66.9, np.nan, 5), (2, 10, 100, 83, 6, 1e19))
    arr, _ = korvanta.calculate_order_pair_metrics_more(today, today, 0.0)
    assert sorted(arr[:, 0]) == [0.0, float(2**63 - 1)]


def test_nan_times_stay_deterministic(day):
    noisy = day.copy()
    noisy[::7, 0] = np.nan
    a, _ = korvanta.calculate_order_pair_metrics_more(noisy, day)
    b, _ = korvanta.calculate_order_pair_metrics_more(noisy, day)
    np.testing.assert_array_equal(a, b)


# ---- estimators ----------------------------------------------------------------------


def numpy_hurst(prices):
    r = np.diff(np.log(prices))
    dev = r - r.mean()
    y = np.cumsum(dev)
    s = np.sqrt(np.mean(dev**2))
    if s < 1e-12:
        return 0.5
    return float(np.clip(np.log((y.max() - y.min()) / s) / max(np.log(len(r) * 0.5), 1e-9), 0, 1))


@pytest.mark.parametrize("n", [11, 50, 500])
def test_hurst_matches_numpy(n):
    prices = 10 * np.exp(np.cumsum(np.random.default_rng(n).normal(0, 0.01, n)))
    assert korvanta.hurst_exponent_rs(prices) == pytest.approx(numpy_hurst(prices), rel=1e-12)


@pytest.mark.parametrize("prices", [np.arange(1.0, 11.0), np.full(30, 10.0), 10 * 1.01 ** np.arange(40)])
def test_hurst_fallbacks(prices):
    assert korvanta.hurst_exponent_rs(prices) == 0.5


def test_boxcount_straight_line_and_constant_price():
    t = np.arange(100.0)
    for prices in (10.0 + t, np.full(100, 10.0)):
        dim, cov = korvanta.fractal_dimension_boxcount(prices, t)
        assert dim == pytest.approx(1.0, abs=1e-12)
        np.testing.assert_allclose(cov, [1 / k for k in range(2, 9)], rtol=1e-12)


def test_boxcount_random_path_matches_model():
    from test_order_pair_metrics_reference import box_dimension

    rng = np.random.default_rng(5)
    t, p = np.sort(rng.uniform(0, 50, 80)), rng.normal(10, 1, 80)
    levels = [3, 10, 17, 64]
    dim, cov = korvanta.fractal_dimension_boxcount(p, t, levels)
    want_dim, want_cov = box_dimension(list(t), list(p), levels)
    assert dim == pytest.approx(want_dim, rel=1e-12)
    np.testing.assert_allclose(cov, want_cov, rtol=1e-12)


@pytest.mark.parametrize(
    "n, levels, want",
    [
        (4, None, (0.0, [0.0] * 7)),
        (50, [], (0.0, [])),
        (3, [], (0.0, [])),
    ],
)
def test_boxcount_degenerate(n, levels, want):
    args = (np.arange(float(n)), np.arange(float(n))) + (() if levels is None else (levels,))
    assert korvanta.fractal_dimension_boxcount(*args) == want


def test_boxcount_single_level_and_level_zero():
    t = np.arange(20.0)
    dim, cov = korvanta.fractal_dimension_boxcount(t, t, [4])
    assert dim == 0.0 and cov == [0.25]
    dim, cov = korvanta.fractal_dimension_boxcount(t, t, [0, 4])
    assert math.isnan(dim) and cov == [0.0, 0.25]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(5), np.zeros(6)), ValueError, "prices和times长度必须相同"),
        (lambda: korvanta.fractal_dimension_boxcount([1.0] * 5, np.zeros(5)), TypeError, "argument 'prices'"),
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(5), np.zeros(5, np.int64)), TypeError, "argument 'times'"),
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(5), np.zeros(5), "23"), TypeError, "argument 'levels'"),
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(5), np.zeros(5), None), TypeError, "argument 'levels'"),
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(5), np.zeros(5), [2, -1]), OverflowError, None),
        (lambda: korvanta.fractal_dimension_boxcount(np.zeros(10)[::2], np.zeros(5)), TypeError, "not contiguous"),
        (lambda: korvanta.hurst_exponent_rs(np.zeros(24)[::2]), TypeError, "not contiguous"),
        (lambda: korvanta.hurst_exponent_rs(np.zeros((3, 4))), TypeError, "argument 'prices'"),
    ],
)
def test_estimator_argument_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_docstrings_carry_signatures():
    import inspect

    assert str(inspect.signature(korvanta.calculate_order_pair_metrics_more_v2_faster)) == (
        "(today_trades, yesterday_trades, tolerance=Ellipsis)")
    assert korvanta.calculate_order_pair_metrics_more_v2_faster.__doc__.endswith("通过预计算市场指标来加速")
    assert str(inspect.signature(korvanta.hurst_exponent_rs)) == "(prices)"


def test_reference_model_agrees_on_hand_built_days():
    today = trades((0, 10, 100, 66, 10, 20), (3, 10.2, 50, 83, 11, 21), (12, 10.1, 10, 66, 10, 22))
    yesterday = trades((1, 9.9, 100, 66, 10, 23), (8, 10.0, 20, 83, 12, 21))
    for both, func in ((False, korvanta.calculate_order_pair_metrics_more), (True, korvanta.calculate_order_pair_metrics_more_v2)):
        np.testing.assert_allclose(func(today, yesterday, 0.2)[0], reference_table(today, yesterday, 0.2, both), rtol=1e-12)


def test_trades_without_time_stay_out_of_the_day_span():
    day = trades((0, 10, 100, 66, 1, 2), (np.nan, 10, 100, 66, 3, 4), (10, 10, 100, 66, 5, 6))
    arr, names = korvanta.calculate_order_pair_metrics_more(day, day, 0.0)
    disp = arr[:, names.index("obs_displacement")]
    assert list(arr[:, 0]) == [1, 3, 5]
    np.testing.assert_array_equal(disp[[0, 2]], 0.0)  # finite: the span is 0 .. 10
    assert np.isnan(disp[1])  # the timeless order itself has no place in it

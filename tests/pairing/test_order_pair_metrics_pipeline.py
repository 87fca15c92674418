import numpy as np
import pytest

import korvanta
from test_order_pair_metrics_reference import random_day, reference_table

PAIRS = [
    (korvanta.verify_order_pair_metrics_more, korvanta.calculate_order_pair_metrics_more, False),
    (korvanta.verify_order_pair_metrics_more_v2, korvanta.calculate_order_pair_metrics_more_v2, True),
]
by_pair = pytest.mark.parametrize("verify, calculate, both", PAIRS, ids=["side_aware", "agnostic"])


def float32_day(rng, **kw):
    """A random day whose prices, volumes and turnovers are exact 32-bit floats."""
    day = random_day(rng, **kw)
    day[:, 1:4] = day[:, 1:4].astype(np.float32).astype(np.float64)
    return day


@by_pair
@pytest.mark.parametrize("seed", range(4))
def test_record_slices_equal_matrix_tables_on_float32_values(verify, calculate, both, seed):
    rng = np.random.default_rng(400 + seed)
    today, yesterday = float32_day(rng), float32_day(rng, first_order=10_010)
    got, got_names = verify(today, yesterday, 0.002)
    want, want_names = calculate(today, yesterday, 0.002)
    assert len(want) > 0
    np.testing.assert_array_equal(got, want)
    assert got_names == want_names
    np.testing.assert_allclose(got, reference_table(today, yesterday, 0.002, both), rtol=1e-9, atol=1e-12)


@by_pair
def test_narrowed_prices_move_price_columns_only(verify, calculate, both):
    rng = np.random.default_rng(9)
    today, yesterday = float32_day(rng), float32_day(rng)
    today[:, 1] = 10.01  # not a 32-bit float
    today[:, 3] = today[:, 1] * today[:, 2]
    got, names = verify(today, yesterday)
    want, _ = calculate(today, yesterday)
    np.testing.assert_array_equal(got[:, 0], want[:, 0])  # same pairs, same order
    col = names.index("price_ratio_diff")
    assert not np.array_equal(got[:, col], want[:, col])
    np.testing.assert_allclose(got[:, col], want[:, col], atol=1e-6)


@by_pair
@pytest.mark.parametrize(
    "today, yesterday, exc, text",
    [
        (np.zeros((0, 7)), None, ValueError, "today_trades holds no trades"),
        (np.zeros((0, 7)), np.zeros((0, 7)), ValueError, "today_trades holds no trades"),
        (None, np.zeros((0, 7)), ValueError, "yesterday_trades holds no trades"),
        (np.zeros((2, 6)), None, ValueError, "at least 7 columns"),
        ([[0.0] * 7], None, TypeError, "argument 'today_trades'"),
        (None, np.zeros((2, 7), np.int64), TypeError, "argument 'yesterday_trades'"),
    ],
)
def test_verify_errors(verify, calculate, both, today, yesterday, exc, text):
    day = random_day(np.random.default_rng(1), n=30)
    with pytest.raises(exc, match=text):
        verify(day if today is None else today, day if yesterday is None else yesterday)
    with pytest.raises(TypeError, match="argument 'tolerance'"):
        verify(day, day, None)


@by_pair
def test_record_conversion_and_no_pairs(verify, calculate, both):
    # flag 66.7 -> 66; a NaN order number -> 0; a negative tolerance pairs nothing positive.
    day = np.array([[1, 10.5, 200, 2100, 66.7, np.nan, 3], [2, 10.5, 200, 2100, 83, 4, 5]], dtype=np.float64)
    arr, _ = verify(day, day, 0.0)
    want, _ = calculate(day, day, 0.0)
    np.testing.assert_array_equal(arr, want)
    assert 0.0 in arr[:, 0]
    empty, names = verify(day[1:], day[1:], -0.5)  # order 0 would pair with itself
    assert empty.shape == (0, 44) and len(names) == 44


def test_side_aware_and_agnostic_record_tables_differ():
    rng = np.random.default_rng(3)
    today, yesterday = float32_day(rng), float32_day(rng)
    side, _ = korvanta.verify_order_pair_metrics_more(today, yesterday, 0.0)
    agnostic, _ = korvanta.verify_order_pair_metrics_more_v2(today, yesterday, 0.0)
    assert len(agnostic) > len(side)
    assert list(agnostic[:, 0]) == sorted(agnostic[:, 0])


def test_single_trade_days_pair_each_shared_number():
    day = np.array([[1, 10.5, 200, 2100, 66, 7, 9]], dtype=np.float64)
    arr, names = korvanta.verify_order_pair_metrics_more_v2(day, day, 0.0)
    assert list(arr[:, 0]) == [7, 9]
    np.testing.assert_array_equal(arr[:, names.index("trade_count")], [1, 1])


def test_verify_docstrings():
    import inspect

    for f, inner in ((korvanta.verify_order_pair_metrics_more, "_more_inner"),
                     (korvanta.verify_order_pair_metrics_more_v2, "_v2_inner")):
        assert str(inspect.signature(f)) == "(today_trades, yesterday_trades, tolerance=Ellipsis)"
        assert f"转 TradeRecord 后调 {inner}。" in f.__doc__


def test_reader_output_gives_equal_tables_as_records_and_as_matrix(tmp_path, monkeypatch):
    import level2_sample as sample

    sample.write_tree(tmp_path, ("000001",), (20240105, 20240108), seed=3, trades=3000)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    yesterday = korvanta.read_trade_fast("000001", 20240105)
    today = korvanta.read_trade_fast("000001", 20240108)
    for verify, calculate, _ in PAIRS:
        got, _ = verify(today, yesterday)
        want, _ = calculate(today, yesterday)
        assert len(want) > 0
        np.testing.assert_array_equal(got, want)

"""Mixed-key merge: text, number and time-stamp keys over Python cells."""
import datetime

import numpy as np
import pandas as pd
import pytest

import korvanta


def random_lists(seed, n_left=40, n_right=30):
    rng = np.random.default_rng(seed)
    codes = ["a", "b", "c", "d"]
    left = [[codes[rng.integers(4)], int(rng.integers(3)), float(rng.normal())] for _ in range(n_left)]
    right = [[float(rng.normal()), codes[rng.integers(4)], float(rng.integers(3))] for _ in range(n_right)]
    return left, right


def pandas_pairs(left, right, lk, rk, how):
    lf = pd.DataFrame({f"k{i}": [row[c] for row in left] for i, c in enumerate(lk)}).assign(lrow=range(len(left)))
    rf = pd.DataFrame({f"k{i}": [row[c] for row in right] for i, c in enumerate(rk)}).assign(rrow=range(len(right)))
    m = pd.merge(lf, rf, on=[f"k{i}" for i in range(len(lk))], how=how)
    norm = lambda v: None if pd.isna(v) else int(v)  # noqa: E731
    return [(norm(a), norm(b)) for a, b in zip(m["lrow"], m["rrow"])]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
def test_matches_pandas(seed, how):
    left, right = random_lists(seed)
    lk, rk = [0, 1], [1, 2]
    (first, second), rows = korvanta.fast_merge_mixed(left, right, lk, rk, how)
    if how == "right":
        assert list(zip(first, second)) == pandas_pairs(right, left, rk, lk, "left")
        firsts, seconds = right, left
    else:
        got = list(zip(first, second))
        expected = pandas_pairs(left, right, lk, rk, how)
        assert (got if how != "outer" else sorted(got, key=repr)) == (
            expected if how != "outer" else sorted(expected, key=repr))
        firsts, seconds = left, right
    for row, a, b in zip(rows, first, second):
        assert row == (firsts[a] if a is not None else [None] * 3) + (seconds[b] if b is not None else [None] * 3)
    # result rows hold the input objects themselves
    if rows and first[0] is not None:
        assert rows[0][0] is firsts[first[0]][0]


def test_key_kinds():
    ts = pd.Timestamp("2024-01-02 09:30")
    left = [[1], [1.0], [True], ["1"], [float("nan")], [0.0], [ts], [datetime.date(2024, 1, 2)],
            [pd.Timestamp(ts.value)]]
    right = [[1.0], [float("nan")], [-0.0], [ts.to_pydatetime()], ["2024-01-02"], [ts]]
    (f, s), _ = korvanta.fast_merge_mixed(left, right, [0], [0])
    assert list(zip(f, s)) == [(0, 0), (1, 0), (2, 0), (4, 1), (6, 5), (7, 4), (8, 5)]


def test_numpy_and_frames_are_read_cell_by_cell():
    frame = pd.DataFrame({"k": ["x", "y"], "v": [1.0, 2.0]})
    arr = np.array([[1.0, 5.0], [2.0, 6.0]])
    (f, s), rows = korvanta.fast_merge_mixed(frame, arr, [1], [0])
    assert list(zip(f, s)) == [(0, 0), (1, 1)]
    assert rows[0][:2] == ["x", 1.0] and rows[0][3] == 5.0


def test_edge_tables():
    (f, s), rows = korvanta.fast_merge_mixed([], [[1, "a"], [2, "b"]], [0], [0], "right")
    assert list(zip(f, s)) == [(0, None), (1, None)] and rows == [[1, "a"], [2, "b"]]
    assert korvanta.fast_merge_mixed([], [[1]], [0], [0]) == (([], []), [])
    (f, s), rows = korvanta.fast_merge_mixed([[9, 9]], [["a", "b"]], [0], [0], "right")
    assert rows == [["a", "b", None, None]] and (f, s) == ([0], [None])
    (f, s), rows = korvanta.fast_merge_mixed([[1], [2]], [[3], [4], [3]], [0], [0], "outer")
    assert list(zip(f, s)) == [(0, None), (1, None), (None, 0), (None, 2), (None, 1)]


@pytest.mark.parametrize("left, right, lk, rk, how, error, message", [
    ([[1]], [[1]], [0, 1], [0], "nope", ValueError, "左表和右表的连接键数量必须相同: right_keys holds 1 value, fewer than the 2 of left_keys"),
    ([[1], (1,)], [[1]], [0], [0], "inner", ValueError, "数据必须是二维列表"),
    (([1],), [[1]], [0], [0], "inner", ValueError, "无法获取数组形状"),
    ([[1]], [[1]], [1], [0], "inner", ValueError, "左表连接键索引超出范围"),
    ([[1]], [[1]], [0], [3], "inner", ValueError, "右表连接键索引超出范围"),
    ([[1]], [[1]], [0], [0], "Inner", ValueError, "不支持的连接类型: Inner"),
    ([[None]], [[1]], [0], [0], "inner", TypeError, "不支持的键类型: NoneType (尝试转换为字符串或时间戳失败)"),
])
def test_errors(left, right, lk, rk, how, error, message):
    with pytest.raises(error) as e:
        korvanta.fast_merge_mixed(left, right, lk, rk, how)
    assert str(e.value) == message


def test_row_shorter_than_a_key_is_refused():
    with pytest.raises(ValueError, match="第1行"):
        korvanta.fast_merge_mixed([[1, 2], [1]], [[2]], [1], [0])
    with pytest.raises(ValueError):
        korvanta.fast_merge_mixed([[1]], [[1, 2], []], [0], [0], "outer")
    with pytest.raises((TypeError, ValueError)):
        korvanta.fast_merge_mixed(pd.Series([1, 2]), [[1]], [0], [0])

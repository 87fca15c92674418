"""Float64 key merges and the data-frame inner join, against pandas.merge."""
import math

import numpy as np
import pandas as pd
import pytest

import korvanta

NAN = float("nan")


def random_tables(seed, left_rows=60, right_rows=50):
    rng = np.random.default_rng(seed)
    left = np.column_stack([rng.integers(0, 8, left_rows), rng.integers(0, 3, left_rows),
                            rng.normal(size=left_rows)]).astype(np.float64)
    right = np.column_stack([rng.normal(size=right_rows), rng.integers(0, 3, right_rows),
                             rng.integers(0, 10, right_rows)]).astype(np.float64)
    return left, right


def pandas_pairs(left, right, left_keys, right_keys, how):
    lf = pd.DataFrame({f"k{i}": left[:, c] for i, c in enumerate(left_keys)}).assign(lrow=np.arange(len(left)))
    rf = pd.DataFrame({f"k{i}": right[:, c] for i, c in enumerate(right_keys)}).assign(rrow=np.arange(len(right)))
    m = pd.merge(lf, rf, on=[f"k{i}" for i in range(len(left_keys))], how=how)
    def norm(v):
        return None if pd.isna(v) else int(v)
    return [(norm(a), norm(b)) for a, b in zip(m["lrow"], m["rrow"])]


def expected_row(left, right, lrow, rrow):
    lcells = [NAN] * left.shape[1] if lrow is None else list(left[lrow])
    rcells = [NAN] * right.shape[1] if rrow is None else list(right[rrow])
    return lcells + rcells


def same_cells(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("keys", [([0], [2]), ([0, 1], [2, 1])])
@pytest.mark.parametrize("how", ["inner", "left"])
def test_probe_major_modes_match_pandas(seed, keys, how):
    left, right = random_tables(seed)
    (first, second), rows = korvanta.fast_merge(left, right, *keys, how=how)
    pairs = list(zip(first, second))
    assert pairs == pandas_pairs(left, right, *keys, how)
    assert all(same_cells(r, expected_row(left, right, a, b)) for r, (a, b) in zip(rows, pairs))


@pytest.mark.parametrize("seed", [4, 5])
def test_right_mode_is_left_join_from_the_right_side(seed):
    left, right = random_tables(seed)
    (first, second), rows = korvanta.fast_merge(left, right, [0], [2], how="right")
    assert list(zip(first, second)) == pandas_pairs(right, left, [2], [0], "left")
    for row, (r, l) in zip(rows, zip(first, second)):
        assert same_cells(row, expected_row(right, left, r, l))


@pytest.mark.parametrize("seed", [6, 7])
def test_outer_mode_pairs_and_order(seed):
    left, right = random_tables(seed)
    (first, second), rows = korvanta.fast_merge(left, right, [0], [2], how="outer")
    pairs = list(zip(first, second))
    assert sorted(pairs, key=repr) == sorted(pandas_pairs(left, right, [0], [2], "outer"), key=repr)
    # rows driven by left rows come first, in left order
    n_left_driven = sum(a is not None for a in first)
    assert all(a is not None for a in first[:n_left_driven])
    assert first[:n_left_driven] == sorted(first[:n_left_driven])
    # unmatched right rows: groups by key in first-seen order, ascending within
    tail = [b for a, b in pairs[n_left_driven:]]
    keys_seen = []
    for b in tail:
        k = right[b, 2]
        if not keys_seen or keys_seen[-1] != k:
            assert k not in keys_seen
            keys_seen.append(k)
    firsts = [min(b for b in tail if right[b, 2] == k) for k in keys_seen]
    assert firsts == sorted(firsts)
    for row, (a, b) in zip(rows, pairs):
        assert same_cells(row, expected_row(left, right, a, b))


def test_edge_tables():
    one = np.array([[1.0, 10.0], [1.0, 11.0]])
    (f, s), _ = korvanta.fast_merge(one, one, [0], [0])
    assert list(zip(f, s)) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    # empty key lists: cross product, left-row-major
    (f, s), _ = korvanta.fast_merge(one, np.zeros((3, 1)), [], [])
    assert list(zip(f, s)) == [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]
    # NaN matches the same NaN; 0.0 does not match -0.0
    a = np.array([[np.nan], [0.0]])
    b = np.array([[-0.0], [np.nan]])
    (f, s), _ = korvanta.fast_merge(a, b, [0], [0])
    assert list(zip(f, s)) == [(0, 1)]
    # left with an empty right table of three columns
    (f, s), rows = korvanta.fast_merge(one, np.zeros((0, 3)), [0], [0], how="left")
    assert s == [None, None] and len(rows[0]) == 5 and all(math.isnan(x) for x in rows[0][2:])
    # right with left [a, b] and right [c]
    (f, s), rows = korvanta.fast_merge(np.array([[1.0, 2.0]]), np.array([[1.0], [5.0]]), [0], [0], how="right")
    assert list(zip(f, s)) == [(0, 0), (1, None)]
    assert rows[0] == [1.0, 1.0, 2.0] and rows[1][0] == 5.0 and all(math.isnan(x) for x in rows[1][1:])
    # zero rows on both sides
    for how in ["inner", "left", "right", "outer"]:
        assert korvanta.fast_merge(np.zeros((0, 2)), np.zeros((0, 2)), [1], [0], how=how) == (([], []), [])


def test_strided_views_are_read_in_place():
    base = np.arange(24, dtype=np.float64).reshape(4, 6)
    left = base[:, ::2]  # non-contiguous
    right = np.asfortranarray(base[::-1, 1:3])
    (f, s), rows = korvanta.fast_merge(left, right, [0], [0], how="inner")
    # left keys 0, 6, 12, 18; right keys 19, 13, 7, 1: no match
    assert (f, s, rows) == ([], [], [])
    (f, s), rows = korvanta.fast_merge(left, right, [1], [0], how="inner")
    # left column 1 holds 2, 8, 14, 20; right column 0 holds 19, 13, 7, 1
    assert (f, s, rows) == ([], [], [])
    right2 = np.asfortranarray(base[::-1, 0:2])  # column 0: 18, 12, 6, 0
    (f, s), rows = korvanta.fast_merge(left, right2, [0], [0])
    assert list(zip(f, s)) == [(0, 3), (1, 2), (2, 1), (3, 0)]
    assert rows == [list(left[i]) + list(right2[3 - i]) for i in range(4)]


@pytest.mark.parametrize("args, kw, message", [
    (([0, 1], [0]), {"how": "nope"}, "左表和右表的连接键数量必须相同: right_keys holds 1 value, fewer than the 2 of left_keys"),
    (([2], [5]), {}, "左表连接键索引超出范围"),
    (([0], [2]), {}, "右表连接键索引超出范围"),
    (([0], [0]), {"how": "Inner"}, "不支持的连接类型: Inner"),
    (([0], [0]), {"how": "LEFT"}, "不支持的连接类型: LEFT"),
])
def test_merge_errors(args, kw, message):
    t = np.zeros((2, 2))
    with pytest.raises(ValueError) as e:
        korvanta.fast_merge(t, t, *args, **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("bad", [
    dict(left_data=np.zeros((2, 2), dtype=np.int64)),
    dict(left_data=np.zeros(3)),
    dict(left_keys="0"),
    dict(how=None),
])
def test_argument_types_are_refused(bad):
    args = dict(left_data=np.zeros((2, 2)), right_data=np.zeros((2, 2)), left_keys=[0], right_keys=[0])
    args.update(bad)
    with pytest.raises(TypeError):
        korvanta.fast_merge(**args)


def test_negative_key_overflows():
    with pytest.raises(OverflowError):
        korvanta.fast_merge(np.zeros((2, 2)), np.zeros((2, 2)), [-1], [0])


def test_dataframe_inner_join_drops_right_key_columns():
    rng = np.random.default_rng(9)
    left = pd.DataFrame({"k": rng.integers(0, 5, 30).astype(float), "a": rng.normal(size=30)})
    right = pd.DataFrame({"x": rng.normal(size=20), "k": rng.integers(0, 5, 20).astype(float),
                          "y": rng.normal(size=20)})
    got = korvanta.fast_inner_join_dataframes(left, right, [0], [1])
    m = pd.merge(left.assign(lr=range(30)), right.assign(rr=range(20)), on="k", how="inner")
    expected = [[k, a, x, y] for k, a, x, y in zip(m["k"], m["a"], m["x"], m["y"])]
    assert got == expected


def test_dataframe_join_edges():
    left = pd.DataFrame({"k": [1.0, 2.0], "a": [3.0, 4.0]})
    right = pd.DataFrame({"k": [1.0, 1.0], "b": [5.0, 6.0]})
    assert korvanta.fast_inner_join_dataframes(left, right, [0], [0]) == [[1.0, 3.0, 5.0], [1.0, 3.0, 6.0]]
    assert len(korvanta.fast_inner_join_dataframes(left, right, [], [])) == 4
    assert korvanta.fast_inner_join_dataframes(left, right, [0], [0, 1]) == []
    assert korvanta.fast_inner_join_dataframes(left, right.iloc[:0], [0], [0]) == []
    with pytest.raises(TypeError):
        korvanta.fast_inner_join_dataframes(pd.DataFrame({"k": [1]}), right, [5], [0])
    with pytest.raises(AttributeError):
        korvanta.fast_inner_join_dataframes(np.zeros((2, 2)), right, [0], [0])
    with pytest.raises(ValueError, match="右表连接键索引超出范围"):
        korvanta.fast_inner_join_dataframes(left, right, [0], [2])

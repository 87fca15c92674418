"""String proximity: bounded breadth-first search and the tolerance variant."""
import collections
import itertools
import math
import random

import numpy as np
import pytest

import korvanta

NAN = math.nan


def brute_force(a, b):
    """Breadth-first search over the same operations, straight from their description."""
    if a == b:
        return 0.0
    ab, bb = a.encode(), b.encode()
    if len(ab) != len(bb) or collections.Counter(a) != collections.Counter(b):
        return NAN
    seen = {ab}
    frontier = [ab]
    for depth in range(1, 7):
        nxt = []
        for s in frontier:
            for i, j in itertools.combinations(range(min(4, len(s))), 2):
                t = bytearray(s)
                t[i], t[j] = t[j], t[i]
                nxt.append(bytes(t))
            digits = sorted({c for c in s if 0x30 <= c <= 0x39})
            for x, y in itertools.combinations(digits, 2):
                nxt.append(bytes(y if c == x else x if c == y else c for c in s))
        frontier = []
        for t in nxt:
            if t == bb:
                return float(depth)
            if t not in seen:
                seen.add(t)
                frontier.append(t)
    return NAN


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.mark.parametrize("alphabet", ["0123", "abc1", "ab"])
def test_against_brute_force(alphabet):
    rng = random.Random(len(alphabet))
    for _ in range(150):
        n = rng.randint(0, 6)
        a = "".join(rng.choice(alphabet) for _ in range(n))
        b = list(a)
        rng.shuffle(b)
        b = "".join(b)
        if rng.random() < 0.3:
            b = "".join(rng.choice(alphabet) for _ in range(n))
        assert same(korvanta.check_string_proximity(a, b), brute_force(a, b)), (a, b)
        assert same(korvanta.check_string_proximity_with_tolerance(a, b), brute_force(a, b)), (a, b)


@pytest.mark.parametrize("a, b, expected", [
    ("1234", "2134", 1.0), ("1234", "4321", 2.0), ("abcd", "bcda", 3.0),
    ("11223344", "22113344", 1.0), ("1234567890", "0987654321", 5.0),
    ("0123456", "1234560", 6.0), ("01234567", "12345670", NAN),
    ("abcde", "abced", NAN), ("abcd", "abce", NAN), ("a", "aa", NAN),
    ("", "", 0.0), ("1111", "1111", 0.0), ("éab", "aéb", 2.0),
    # short texts: only swaps whose both positions lie inside the text
    ("12", "21", 1.0), ("abc", "cab", 2.0), ("ab", "ba", 1.0),
    # a NUL is a character of the word like any other
    ("a\0b", "\0ab", 1.0),
])
def test_worked_values(a, b, expected):
    assert same(korvanta.check_string_proximity(a, b), expected)
    assert same(korvanta.check_string_proximity(b, a), expected)


def test_matrix():
    m = korvanta.check_string_proximity_matrix(["1234", "2134", "1243", "abcd"])
    np.testing.assert_array_equal(m, [[0, 1, 1, NAN], [1, 0, 2, NAN], [1, 2, 0, NAN], [NAN, NAN, NAN, 0]])
    assert korvanta.check_string_proximity_matrix([]).shape == (0, 0)
    assert korvanta.check_string_proximity_matrix(["x"]).tolist() == [[0.0]]
    assert korvanta.check_string_proximity_matrix(["a\0", "\0a"]).tolist() == [[0.0, 1.0], [1.0, 0.0]]


@pytest.mark.parametrize("a, b, tol, expected", [
    ("abc", "abd", 1, 0.0), ("abcd", "abef", 2, 0.0), ("abcd", "abef", 1, NAN),
    ("aabb", "abab", 1, 1.0), ("aabb", "abab", 2, 0.0),
    ("abcdef", "badcfe", 2, 3.0), ("abcdef", "badcfe", 6, 0.0), ("abcdef", "badcfe", 0, NAN),
    ("abcd", "bcda", 1, 2.0), ("abcd", "bcda", 0, 3.0), ("1234", "2134", 0, 1.0),
    ("abcd", "wxyz", 3, NAN), ("abcd", "wxyz", 4, 0.0), ("abc", "abcd", 9, NAN), ("zz", "zz", 5, 0.0),
    ("é", "ab", 1, 0.0),
    # word1 with more characters than word2 at equal byte length
    ("ab", "é", 2, 0.0), ("ab", "é", 1, NAN),
])
def test_tolerance_values(a, b, tol, expected):
    assert same(korvanta.check_string_proximity_with_tolerance(a, b, tol), expected)


def test_tolerance_matrix():
    m = korvanta.check_string_proximity_matrix_with_tolerance(["abc", "abd", "aef", "xyz"], 1)
    np.testing.assert_array_equal(m, [[0, 0, NAN, NAN], [0, 0, NAN, NAN], [NAN, NAN, 0, NAN], [NAN, NAN, NAN, 0]])
    m = korvanta.check_string_proximity_matrix_with_tolerance(["ab12", "ab12", "ba12"])
    np.testing.assert_array_equal(m, [[0, 0, 1], [0, 0, 1], [1, 1, 0]])
    assert korvanta.check_string_proximity_matrix_with_tolerance([]).shape == (0, 0)


def test_argument_errors():
    with pytest.raises(TypeError):
        korvanta.check_string_proximity("a", 1)
    with pytest.raises(TypeError):
        korvanta.check_string_proximity_matrix("abc")
    with pytest.raises(TypeError):
        korvanta.check_string_proximity_matrix(["a", 2])
    with pytest.raises(OverflowError):
        korvanta.check_string_proximity_with_tolerance("a", "b", -1)
    with pytest.raises(TypeError):
        korvanta.check_string_proximity_with_tolerance("a", "b", None)
    with pytest.raises(TypeError):
        korvanta.check_string_proximity_matrix_with_tolerance(["a"], 1.5)

"""Word-count vectors, Jaccard similarity and word-set edit distance."""
import collections
import re
import unicodedata

import pytest

import korvanta

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def words(text):
    return [w for w in re.split("[" + re.escape(WS) + "]+", text) if w]


def counts(sentence):
    return collections.Counter(words(sentence.lower().replace(".", "")))


def preprocess(text):
    return "".join(c for c in text.lower() if c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No") or c in WS)


SENTENCES = ["The cat. The dog!", "the CAT sat", "", "Ünïcode\u3000ΣΑΣ σας fox, fox.", "a\u2003b\tc\n\nd"]


def test_vectors_match_counter():
    vectors = korvanta.vectorize_sentences_list(SENTENCES)
    vocab = set().union(*(counts(s) for s in SENTENCES))
    assert all(len(v) == len(vocab) for v in vectors)
    # one word order for every vector: recover it from unit columns
    for s, v in zip(SENTENCES, vectors):
        assert sorted(v) == sorted(list(counts(s).values()) + [0] * (len(vocab) - len(counts(s))))
    columns = list(zip(*vectors))
    for word in vocab:
        assert tuple(counts(s)[word] for s in SENTENCES) in columns
    v1, v2 = korvanta.vectorize_sentences("The cat.", "the CAT sat")
    assert len(v1) == 3 and sorted(zip(v1, v2)) == [(0, 1), (1, 1), (1, 1)]


@pytest.mark.parametrize("call, expected", [
    (lambda: korvanta.vectorize_sentences("", ""), ([], [])),
    (lambda: korvanta.vectorize_sentences_list([]), []),
    (lambda: korvanta.vectorize_sentences_list(["", ""]), [[], []]),
    (lambda: korvanta.vectorize_sentences_list(("x y x",)), [[2, 1]]),
    (lambda: korvanta.vectorize_sentences_list(["x\0 x\0", "x"]), [[0, 2], [1, 0]]),  # NUL is text: "x" < "x\0"
])
def test_vector_edges(call, expected):
    assert call() == expected


@pytest.mark.parametrize("a, b", [
    ("The quick brown fox", "The lazy brown dog"),
    ("THE QUICK BROWN FOX!", "The quick brown fox"),
    ("We expect demand to increase", "We expect worldwide demand to increase"),
    ("We expect demand to increase", "We expect weakness in sales"),
    ("a a b", "b a"), ("", ""), ("!!!", "..."), ("北京，上海", "北京上海"), ("3.14 don't", "314 dont x"),
    ("ΣΑΣ ok", "σας ok"),
])
def test_set_functions_match_reference(a, b):
    sa, sb = set(words(preprocess(a))), set(words(preprocess(b)))
    expected = len(sa & sb) / len(sa | sb) if sa | sb else 0.0
    assert korvanta.jaccard_similarity(a, b) == pytest.approx(expected)
    assert korvanta.min_word_edit_distance(a, b) == len(sa - sb) + len(sb - sa)


def test_worked_values():
    assert korvanta.jaccard_similarity("The quick brown fox", "The lazy brown dog") == pytest.approx(1 / 3)
    assert korvanta.jaccard_similarity("THE QUICK BROWN FOX!", "The quick brown fox") == 1.0
    assert korvanta.min_word_edit_distance("We expect demand to increase", "We expect weakness in sales") == 6
    assert korvanta.min_word_edit_distance("a a b", "b a") == 0
    assert korvanta.jaccard_similarity("北京，上海", "北京上海") == 1.0


def test_argument_errors():
    with pytest.raises(TypeError):
        korvanta.jaccard_similarity("a", 1)
    with pytest.raises(TypeError):
        korvanta.vectorize_sentences_list("abc")
    with pytest.raises(TypeError):
        korvanta.vectorize_sentences_list(["a", 1])
    with pytest.raises(TypeError):
        korvanta.min_word_edit_distance(None, "a")

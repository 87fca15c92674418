"""LZ76 complexity: symbolisation, the two phrase rules, normalisation and phrase statistics."""
import math

import numpy as np
import pytest

import korvanta

NAN = float("nan")


def symbols_of(values, quantiles=None):
    """Symbolisation written from the rules: thresholds in the given order, else 0/1, else first appearance."""
    values = [float(v) for v in values]
    if quantiles is not None:
        ordered = sorted(values, key=lambda v: (math.isnan(v), v))
        thresholds = [ordered[int(q * (len(values) - 1)) if not math.isnan(q) else 0] for q in quantiles]
        return [next((j + 1 for j, t in enumerate(thresholds) if v <= t), len(quantiles) + 1) % 256 for v in values]
    if all(v == 0.0 or v == 1.0 for v in values):
        return [int(v) for v in values]
    codes = {}
    for v in values:
        codes.setdefault(np.float64(v).tobytes(), len(codes) % 256)
    return [codes[np.float64(v).tobytes()] for v in values]


def phrases_exhaustive(s):
    """Lengths of the phrases by direct comparison with every earlier start."""
    n, i, out = len(s), 0, []
    while i < n:
        length = 1
        if i > 0:
            while any(s[p:p + length] == s[i:i + length] for p in range(i)) and i + length < n:
                length += 1
        out.append(length)
        i += length
    return out


def phrases_prefix(s):
    """Lengths by the prefix-history rule: the longest prefix occurring in s[:i]."""
    n, i, out = len(s), 0, []
    while i < n:
        history = bytes(s[:i])
        length = 0
        while i + length < n and bytes(s[i:i + length + 1]) in history:
            length += 1
        if i + length == n:
            out.append(length)
            break
        out.append(length + 1)
        i += length + 1
    return out


def phrases_of(s):
    return phrases_exhaustive(s) if len(s) <= 64 else phrases_prefix(s)


def reference_stats(lengths):
    c = len(lengths)
    L = np.array(lengths, float)
    starts = np.concatenate([[0.0], np.cumsum(L)[:-1]])
    mean = L.mean()
    d = L - mean
    m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
    out = {
        "length_mean": mean, "length_std": math.sqrt(m2),
        "length_skew": 0.0 if c < 3 or m2 == 0 else m3 / m2 ** 1.5,
        "length_kurt": 0.0 if c < 4 or m2 == 0 else m4 / m2 ** 2 - 3,
        "length_max": L.max(),
        "length_autocorr": 0.0 if c == 1 or (d ** 2).sum() == 0 else (d[:-1] * d[1:]).sum() / (d ** 2).sum(),
    }
    ds = starts - starts.mean()
    den = math.sqrt((ds ** 2).sum() * (d ** 2).sum())
    out["length_index_corr"] = 0.0 if c == 1 or den == 0 else (ds * d).sum() / den
    return out


@pytest.mark.parametrize("values, quantiles, phrases, normalized", [
    ([0, 1, 0, 1, 0, 1], None, [1, 1, 4], 3 * math.log(6) / (math.log(2) * 6)),
    ([0, 0, 0, 1], None, [1, 3], 2 * math.log(4) / (math.log(2) * 4)),
    ([0] * 64, None, [1, 63], NAN),
    ([0] * 65, None, [1, 2, 4, 8, 16, 32, 2], NAN),
    ([7.5], None, [1], 0.0),
    ([1, 2, 3, 4], [0.5], [1, 1, 2], 3 * math.log(4) / (math.log(2) * 4)),  # symbols 1, 1, 2, 2
    ([1, 2, 3], [], [1, 2], math.inf),                                      # one symbol expected, one found
])
def test_worked_examples(values, quantiles, phrases, normalized):
    seq = np.array(values, float)
    assert korvanta.lz_complexity(seq, quantiles, normalize=False) == len(phrases)
    got = korvanta.lz_complexity(seq, quantiles)
    assert (math.isnan(got) and math.isnan(normalized)) or got == pytest.approx(normalized, rel=1e-14)
    detailed = korvanta.lz_complexity_detailed(seq, quantiles, normalize=False)
    assert detailed["lz_complexity"] == len(phrases)
    assert detailed["length_max"] == max(phrases)


def test_detailed_dict_of_the_alternating_series():
    got = korvanta.lz_complexity_detailed(np.array([0, 1, 0, 1, 0, 1.0]))
    assert list(got) == ["length_mean", "length_std", "length_skew", "length_kurt", "length_max", "length_autocorr",
                         "length_index_corr", "lz_complexity"]
    want = [2.0, math.sqrt(2), 0.707107, 0.0, 4.0, -1 / 6, 0.866025, 1.292481]
    assert list(got.values()) == pytest.approx(want, abs=1e-6)
    assert korvanta.lz_complexity_detailed(np.zeros(65))["lz_complexity"] == math.inf


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("n, alphabet", [(30, 2), (64, 3), (65, 2), (200, 4), (700, 3)])
def test_random_symbols_match_the_rules(seed, n, alphabet):
    rng = np.random.default_rng(seed * 1000 + n)
    seq = rng.integers(0, alphabet, n).astype(float) + (2.0 if alphabet > 2 else 0.0)
    s = symbols_of(seq)
    lengths = phrases_of(s)
    assert korvanta.lz_complexity(seq, normalize=False) == len(lengths)
    got = korvanta.lz_complexity_detailed(seq, normalize=False)
    want = reference_stats(lengths)
    for key, value in want.items():
        assert got[key] == pytest.approx(value, rel=1e-12, abs=1e-12), key


@pytest.mark.parametrize("seed", range(10))
def test_counts_up_to_64_symbols_match_the_library(seed):
    antropy = pytest.importorskip("antropy")  # imported here: its compiled kernels load slowly
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 65))
    seq = rng.integers(0, 2 + seed % 3, n)
    assert korvanta.lz_complexity(seq.astype(float), normalize=False) == antropy.lziv_complexity(seq)


def test_the_two_rules_differ_where_the_copy_runs_into_the_phrase():
    # From 65 symbols on, the history is only the text before the phrase.
    seq = [0.0] * 65
    assert phrases_exhaustive(symbols_of(seq)) == [1, 64]
    assert korvanta.lz_complexity(np.array(seq), normalize=False) == 7


@pytest.mark.parametrize("values, quantiles", [
    ([3.0, NAN, 1.0, 2.0, NAN], [0.5, 0.2]),   # NaN sorts last and takes the last symbol
    ([5.0, 1.0, 9.0, 2.0], [0.9, 0.1]),         # thresholds keep the order of the quantiles
    ([1.0, 2.0, 3.0], [NAN]),                    # a NaN quantile acts as 0
    (list(range(300)), None),                    # codes repeat modulo 256
    ([0.0, -0.0, 1.0, 0.0], None),               # -0.0 counts as 0.0 in the 0/1 rule
    ([0.0, -0.0, 2.0, 0.0], None),               # but not among first appearances
])
def test_symbolisation_rules(values, quantiles):
    seq = np.array(values, float)
    s = symbols_of(values, quantiles)
    assert korvanta.lz_complexity(seq, quantiles, normalize=False) == len(phrases_of(s))
    distinct = len(set(s))
    expected = 2 if quantiles is None else len(quantiles) + 1
    want = NAN if distinct < expected else len(phrases_of(s)) * math.log(len(s)) / (math.log(distinct) * len(s))
    got = korvanta.lz_complexity(seq, quantiles)
    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-14)


def test_strided_input_and_empty_series():
    base = np.array([0, 9, 1, 9, 0, 9, 1, 9, 0, 9, 1, 9.0])
    assert korvanta.lz_complexity(base[::2]) == korvanta.lz_complexity(base[::2].copy())
    assert korvanta.lz_complexity(np.array([]), [2.0]) == 0.0      # quantiles not examined
    assert korvanta.lz_complexity_detailed(np.array([]), [2.0]) == {}


@pytest.mark.parametrize("call, error, text", [
    (lambda: korvanta.lz_complexity(np.array([1.0, 2.0]), [1.5]), ValueError, "分位数必须在0到1之间"),
    (lambda: korvanta.lz_complexity_detailed(np.array([1.0, 2.0]), [-0.1]), ValueError, "分位数必须在0到1之间"),
    (lambda: korvanta.lz_complexity_detailed(np.array([1.0, NAN]), [0.5]), ValueError, "^NaN cannot be ordered$"),
    (lambda: korvanta.lz_complexity(np.array([1, 2])), TypeError, "argument 'seq'"),
    (lambda: korvanta.lz_complexity(np.ones((2, 2))), TypeError, "argument 'seq'"),
    (lambda: korvanta.lz_complexity(np.ones(3), normalize=None), TypeError, "argument 'normalize'"),
    (lambda: korvanta.lz_complexity(np.ones(3), normalize=1), TypeError, "argument 'normalize'"),
    (lambda: korvanta.lz_complexity(np.ones(3), quantiles=["a"]), TypeError, "argument 'quantiles'"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_a_single_nan_with_quantiles_is_no_failure_in_the_detailed_form():
    assert korvanta.lz_complexity_detailed(np.array([NAN]), [0.5], normalize=False)["lz_complexity"] == 1.0

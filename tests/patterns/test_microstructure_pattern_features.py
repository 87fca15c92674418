"""The pattern-difference family: the base, optimized and second-generation
functions against plain-Python references written from the family's rules."""
import math
import os

import numpy as np
import pytest

import korvanta

NAN = float("nan")
INF = float("inf")

BASE = korvanta.calculate_microstructure_pattern_features
OPTIMIZED = korvanta.calculate_microstructure_pattern_features_optimized
V2 = korvanta.calculate_microstructure_pattern_features_v2

SPLITS = ["moving_split", "adjacent_roll", "cumul_vs_marginal"]
SUMMARY_SUFFIXES = ["_min_time_diff", "_min_vol_ratio_diff", "_min_buy_ratio_diff",
                    "_max_time_diff", "_max_vol_ratio_diff", "_max_buy_ratio_diff"]


def make_day(n, seed=0, nan_volumes=0):
    """A small day with repeated volumes, prices and order numbers."""
    rng = np.random.default_rng(seed)
    times = (1_700_000_000 * 10**9 + np.cumsum(rng.integers(0, 900_000_000, n))).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.0, 0.01], n)), 2)
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0], n)
    if nan_volumes:
        volumes[rng.choice(n, nan_volumes, replace=False)] = np.nan
    flags = rng.choice([66, 83, 32], n, p=[0.45, 0.45, 0.1]).astype(np.int32)
    bid = rng.integers(1000, 1030, n).astype(np.int64)
    ask = rng.integers(1000, 1030, n).astype(np.int64)
    return times, prices, volumes, flags, bid, ask


# ---- plain-Python reference of the base and optimized variants ----------------


def histograms(values, w, b):
    out = []
    for i in range(len(values)):
        length = min(w, i + 1)
        window = values[i + 1 - length:i + 1]
        if length <= 1:
            out.append([0.0] * b)
            continue
        finite = [v for v in window if not math.isnan(v)]
        lo = min(finite) if finite else INF
        hi = max(finite) if finite else -INF
        r = hi - lo
        if abs(r) < 1e-10:
            out.append([1.0 / b] * b)
            continue
        counts = [0.0] * b
        for v in window:
            k = b - 1 if math.isnan(v) else min(b - 1, int(math.floor((v - lo) / (r / b))))
            counts[k] += 1
        out.append([c / length for c in counts])
    return out


def ranks(window):
    order = sorted(range(len(window)), key=lambda k: (math.isnan(window[k]), 0.0 if math.isnan(window[k]) else window[k]))
    r = [0] * len(window)
    for place, k in enumerate(order):
        r[k] = place + 1
    return r


def rank_motifs(values, w, whole_prefix):
    out = []
    for t in range(len(values)):
        if w == 0:
            out.append(ranks(list(values[:t + 1])) if whole_prefix else [])
        else:
            out.append(ranks(list(values[max(0, t + 1 - w):t + 1])))
    return out


def direction_motifs(changes, w):
    out = []
    for t in range(len(changes)):
        length = min(w, t + 1)
        out.append([1 if x > 1e-10 else (-1 if x < -1e-10 else 0) for x in changes[t + 1 - length:t + 1]])
    return out


def mean(a):
    return sum(a) / len(a)


def mean_diff(a, b):
    return NAN if not a or not b else mean(a) - mean(b)


def var(a):
    m = mean(a)
    return sum((x - m) ** 2 for x in a) / (len(a) - 1)


def variance_ratio(a, b):
    if len(a) < 2 or len(b) < 2:
        return NAN
    vb = var(b)
    return NAN if abs(vb) < 1e-10 else var(a) / vb


def dtw(a, b):
    if not a or not b:
        return NAN
    d = [[INF] * (len(b) + 1) for _ in range(len(a) + 1)]
    d[0][0] = 0.0
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = abs(a[i - 1] - b[j - 1]) + min(d[i - 1][j], d[i][j - 1], d[i - 1][j - 1])
    return d[len(a)][len(b)]


def lockstep(a, b):
    if not a or not b:
        return NAN
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def wasserstein(p, q):
    s, total = 0.0, 0.0
    for x, y in zip(p, q):
        s += x - y
        total += abs(s)
    return total


def js(p, q):
    total = 0.0
    for x, y in zip(p, q):
        m = (x + y) * 0.5
        if x > 1e-10:
            total += 0.5 * x * math.log(x / m)
        if y > 1e-10:
            total += 0.5 * y * math.log(y / m)
    return total


def ks(p, q):
    cp = cq = best = 0.0
    for x, y in zip(p, q):
        cp += x
        cq += y
        best = max(best, abs(cp - cq))
    return best


def levenshtein(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return float(d[len(b)])


def rank_edit(a, b):
    if len(a) == len(b) and a:
        return sum(abs(x - y) for x, y in zip(a, b)) / len(a) ** 2
    return levenshtein(a, b)


def jaccard(a, b):
    sa, sb = set(a), set(b)
    if not sa and not sb:
        return 1.0
    return 1 - len(sa & sb) / len(sa | sb)


def scalar_parts(optimized, split, t, n, w, m):
    if split == "moving_split":
        return ((t - w, t), (t, min(n, t + w))) if optimized else ((0, t), (t, n))
    if split == "adjacent_roll":
        return (t - 2 * w, t - w), (t - w, t)
    if optimized:
        return (t - min(t, 2 * m), t), (t - m, t)
    return (0, t), (t - m, t)


def start(split, w, m):
    return {"moving_split": w, "adjacent_roll": 2 * w, "cumul_vs_marginal": m}[split]


def scalar_columns(s, methods, optimized, w, m):
    cols = []
    n = len(s)
    for method in methods:
        for split in SPLITS:
            col = [NAN] * n
            for t in range(start(split, w, m), n):
                (a0, a1), (b0, b1) = scalar_parts(optimized, split, t, n, w, m)
                col[t] = method(list(s[a0:a1]), list(s[b0:b1]))
            cols.append(col)
    return cols


def histogram_part(h, lo, hi, prefix=None):
    if prefix is None:
        part = [sum(h[i][k] for i in range(lo, hi)) for k in range(len(h[0]))]
    else:
        part = [prefix[hi][k] - prefix[lo][k] for k in range(len(h[0]))]
    total = sum(part)
    return [x / total for x in part] if total > 0 else part


def prefix_rows(h):
    rows = [[0.0] * len(h[0])]
    for row in h:
        rows.append([a + b for a, b in zip(rows[-1], row)])
    return rows


def histogram_columns(h, w, m, optimized):
    cols = []
    n = len(h)
    pre = prefix_rows(h) if optimized else None
    for method in (wasserstein, js, ks):
        for split in SPLITS:
            col = [NAN] * n
            for t in range(start(split, w, m), n):
                if split == "moving_split":
                    (a0, a1), (b0, b1) = (0, t), (t, n)
                elif split == "adjacent_roll":
                    (a0, a1), (b0, b1) = (t - 2 * w, t - w), (t - w, t)
                else:
                    (a0, a1), (b0, b1) = (0, t), (t - m, t)
                p, q = histogram_part(h, a0, a1, pre), histogram_part(h, b0, b1, pre)
                col[t] = method(p, q)
            cols.append(col)
    return cols


def motif_columns(motifs, edit, w, m):
    cols = []
    n = len(motifs)
    for method in (edit, jaccard):
        for split in SPLITS:
            col = [NAN] * n
            for t in range(start(split, w, m), n):
                first = motifs[t - w] if split == "adjacent_roll" else motifs[t // 2]
                col[t] = method(first, motifs[t])
            cols.append(col)
    return cols


def summary(columns, times, volumes, flags):
    n = len(times)
    total = sum(volumes)
    out = []
    for x in columns:
        lo, hi, i_min, i_max = INF, -INF, None, None
        for i, v in enumerate(x):
            if math.isnan(v):
                continue
            if v < lo:
                lo, i_min = v, i
            if v > hi:
                hi, i_max = v, i
        for pos in (i_min, i_max):
            if pos is None:
                out += [NAN] * 3
                continue
            td = (int(times[pos]) - int(times[0])) / 1e9 - (int(times[n - 1]) - int(times[pos])) / 1e9
            vb = sum(volumes[:pos + 1])
            va = sum(volumes[pos + 1:])
            bb = sum(v for v, f in zip(volumes[:pos + 1], flags[:pos + 1]) if f == 66)
            ba = sum(v for v, f in zip(volumes[pos + 1:], flags[pos + 1:]) if f == 66)
            share_b = bb / vb if vb > 0 else 0.0
            share_a = ba / va if va > 0 else 0.0
            out += [td, vb / total - va / total if total != 0 else NAN, share_b - share_a]
    return out


def reference_family(day, w, b, m, optimized):
    times, prices, volumes, flags, bid, ask = day
    gaps = [float(abs(int(x) - int(y))) for x, y in zip(bid, ask)]
    vols = [float(v) for v in volumes]
    changes = [0.0] + [float(prices[i] - prices[i - 1]) for i in range(1, len(prices))]
    buys = [1.0 if f == 66 else 0.0 for f in flags]
    scalars = [gaps, vols, vols, buys] if optimized else [gaps, vols, vols, changes, buys]
    methods = [mean_diff, lockstep] if optimized else [mean_diff, variance_ratio, dtw]
    cols = []
    for s in scalars:
        cols += scalar_columns(s, methods, optimized, w, m)
    for s in (vols, gaps):
        cols += histogram_columns(histograms(s, w, b), w, m, optimized)
    edit = rank_edit if optimized else levenshtein
    for s in (vols, gaps):
        cols += motif_columns(rank_motifs(s, w, optimized), edit, w, m)
    if optimized:
        last = [NAN] * len(changes)
        if m >= 2:
            for t in range(m, len(changes)):
                (a0, a1), (b0, b1) = scalar_parts(True, "cumul_vs_marginal", t, len(changes), w, m)
                last[t] = variance_ratio(changes[a0:a1], changes[b0:b1])
        cols.append(last)
    else:
        cols += motif_columns(direction_motifs(changes, w), levenshtein, w, m)
    return np.array(cols).T, summary(cols, times, vols, flags)


# ---- base and optimized ---------------------------------------------------------


PARAMS = [(5, 4, 3), (3, 10, 7), (1, 3, 2), (0, 4, 3), (12, 5, 25), (2, 1, 1)]


@pytest.mark.parametrize("w,b,m", PARAMS)
@pytest.mark.parametrize("optimized", [False, True], ids=["base", "optimized"])
def test_family_agrees_with_reference(w, b, m, optimized):
    day = make_day(40, seed=w * 31 + b + m)
    fn = OPTIMIZED if optimized else BASE
    matrix, names, values, summary_names = fn(*day, window_size=w, histogram_bins=b, marginal_window=m)
    want_matrix, want_summary = reference_family(day, w, b, m, optimized)
    assert matrix.shape == want_matrix.shape == (40, 55 if optimized else 81)
    np.testing.assert_allclose(matrix, want_matrix, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(values, want_summary, rtol=1e-9, atol=1e-9)
    assert summary_names == [f"{nm}{s}" for nm in names for s in SUMMARY_SUFFIXES]


def test_optimized_with_fractional_values_agrees_with_reference():
    # Fractional volumes take the summing path that integers skip.
    times, prices, volumes, flags, bid, ask = make_day(70, seed=11)
    day = (times, prices, volumes * 1.37 + 0.01, flags, bid * 3 + 1, ask)
    matrix, _, values, _ = OPTIMIZED(*day, window_size=6, histogram_bins=4, marginal_window=5)
    want_matrix, want_summary = reference_family(day, 6, 4, 5, True)
    np.testing.assert_allclose(matrix, want_matrix, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(values, want_summary, rtol=1e-9, atol=1e-9)


def test_names_in_column_order():
    day = make_day(5)
    _, base_names, _, _ = BASE(*day)
    _, opt_names, _, _ = OPTIMIZED(*day)
    assert base_names[:3] == ["order_id_gap_mean_diff_moving_split", "order_id_gap_mean_diff_adjacent_roll",
                              "order_id_gap_mean_diff_cumul_vs_marginal"]
    assert base_names[27] == "price_change_mean_diff_moving_split"
    assert base_names[45] == "volume_hist_wasserstein_moving_split"
    assert base_names[-1] == "price_direction_jaccard_cumul_vs_marginal"
    assert opt_names[3] == "order_id_gap_dtw_moving_split"
    assert opt_names[24] == "volume_hist_wasserstein_moving_split"
    assert opt_names[42] == "volume_rank_edit_dist_moving_split"
    assert opt_names[-1] == "price_change_variance_ratio_cumul_vs_marginal"


def test_optimized_shares_histogram_columns_and_turnover_repeats_volume():
    day = make_day(60, seed=3)
    base, bn, _, _ = BASE(*day, window_size=6, histogram_bins=5, marginal_window=4)
    opt, on, _, _ = OPTIMIZED(*day, window_size=6, histogram_bins=5, marginal_window=4)
    hist = [nm for nm in bn if "_hist_" in nm]
    np.testing.assert_allclose(opt[:, [on.index(h) for h in hist]], base[:, [bn.index(h) for h in hist]],
                               rtol=1e-9, atol=1e-12)
    for names, matrix in ((bn, base), (on, opt)):
        vol = [i for i, nm in enumerate(names) if nm.startswith("volume_") and "_hist_" not in nm and "_rank_" not in nm]
        tur = [names.index("turnover_" + names[i][len("volume_"):]) for i in vol]
        np.testing.assert_array_equal(matrix[:, tur], matrix[:, vol])


def test_base_nan_pattern_with_defaults():
    matrix, names, _, _ = BASE(*make_day(150, seed=1))
    for j, nm in enumerate(names):
        col = matrix[:, j]
        if nm.endswith("moving_split"):
            assert np.isnan(col[:100]).all() and not np.isnan(col[100:]).all(), nm
        elif nm.endswith("adjacent_roll"):
            assert np.isnan(col).all(), nm
        else:
            assert np.isnan(col[:50]).all(), nm


def test_optimized_band_width_changes_nothing():
    day = make_day(50, seed=4)
    a = OPTIMIZED(*day, window_size=5, marginal_window=4, dtw_band_width=0)
    b = OPTIMIZED(*day, window_size=5, marginal_window=4, dtw_band_width=10**18)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[2], b[2])
    with pytest.raises(TypeError, match="dtw_band_width"):
        OPTIMIZED(*day, dtw_band_width=None)


def test_single_trade_gives_one_nan_row():
    matrix, names, values, _ = OPTIMIZED(*make_day(1))
    assert matrix.shape == (1, 55) and np.isnan(matrix).all()
    assert len(values) == 330 and np.isnan(values).all()


@pytest.mark.parametrize("fn,k", [(BASE, 81), (OPTIMIZED, 55), (V2, 43)], ids=["base", "optimized", "v2"])
def test_empty_day_and_unequal_lengths(fn, k):
    empty = [np.array([], dtype=a.dtype) for a in make_day(3)]
    matrix, names, values, summary_names = fn(*empty)
    assert matrix.shape == (0, k) and len(names) == k
    assert len(values) == 6 * k and np.isnan(values).all() and len(summary_names) == 6 * k
    for drop in range(6):
        day = list(make_day(10))
        day[drop] = day[drop][:-1]
        with pytest.raises(ValueError, match="长度不一致"):
            fn(*day)


def test_zero_bins_refused_except_in_v2():
    day = make_day(10)
    for fn in (BASE, OPTIMIZED):
        with pytest.raises(ValueError, match="histogram_bins"):
            fn(*day, histogram_bins=0)
    assert V2(*day, histogram_bins=0)[0].shape == (10, 43)


@pytest.mark.parametrize("optimized", [False, True], ids=["base", "optimized"])
def test_nan_volumes_rank_after_every_number(optimized):
    day = make_day(30, seed=5, nan_volumes=6)
    fn = OPTIMIZED if optimized else BASE
    matrix, names, _, _ = fn(*day, window_size=4, histogram_bins=3, marginal_window=3)
    want, _ = reference_family(day, 4, 3, 3, optimized)
    rank = [j for j, nm in enumerate(names) if nm.startswith("volume_rank_")]
    np.testing.assert_allclose(matrix[:, rank], want[:, rank], rtol=1e-12)


@pytest.mark.parametrize("fn,k", [(BASE, 81), (OPTIMIZED, 55), (V2, 43)], ids=["base", "optimized", "v2"])
@pytest.mark.parametrize("w,m", [(2**64 - 1, 2**63), (2**63, 2**64 - 1), (2**64 - 1, 3), (4, 2**64 - 1)])
def test_huge_windows_leave_cells_undefined(fn, k, w, m):
    matrix, *_ = fn(*make_day(30, seed=6), window_size=w, marginal_window=m)
    assert matrix.shape == (30, k)


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("fn", [BASE, OPTIMIZED], ids=["base", "optimized"])
@pytest.mark.parametrize("bins", [2**62, 2**40, lambda: physical_memory() // (8 * 31) + 1])
def test_bin_counts_beyond_the_machine_are_refused_before_allocating(fn, bins):
    # 31 rows of bins for 30 trades: a table the machine cannot hold.
    with pytest.raises(ValueError, match="^histogram_bins is too large for this many trades$"):
        fn(*make_day(30), window_size=5, histogram_bins=bins() if callable(bins) else bins, marginal_window=5)


@pytest.mark.parametrize("fn", [BASE, OPTIMIZED], ids=["base", "optimized"])
@pytest.mark.parametrize("bins", [10**7, 2**62])
def test_no_histogram_is_built_before_the_first_split_position(fn, bins):
    # 40 trades under the default windows (100 and 50): every histogram cell
    # is NaN whatever the bin count; 10**7 bins used to build gigabytes.
    day = make_day(40)
    want = fn(*day)
    got = fn(*day, histogram_bins=bins)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[2], want[2])
    hist = [j for j, name in enumerate(want[1]) if "_hist_" in name]
    assert hist and np.isnan(want[0][:, hist]).all()


def test_argument_conventions():
    day = make_day(5)
    with pytest.raises(TypeError, match="window_size"):
        BASE(*day, window_size=None)
    with pytest.raises(OverflowError):
        BASE(*day, marginal_window=-1)
    with pytest.raises(TypeError, match="trade_flags"):
        BASE(day[0], day[1], day[2], day[3].astype(np.int64), day[4], day[5])
    strided = list(day)
    strided[2] = np.repeat(day[2], 2)[::2]
    with pytest.raises(TypeError, match="not contiguous"):
        BASE(*strided)


# ---- the second generation -------------------------------------------------------


def v2_sequences(day, w):
    times, _, _, flags, bid, ask = day
    n = len(times)
    t = [int(x) for x in times]
    density = [float(sum(1 for k in range(i + 1) if t[i] - t[k] <= 10**9)) for i in range(n)]
    if n == 1:
        rhythm = [1.0]
    else:
        g = [0.0] + [max(1.0, (t[j] - t[j - 1]) / 1e6) for j in range(1, n)]
        g[0] = g[1]
        rhythm = [1.0, 1.0] + [0.0 if g[j] / g[j - 1] < 0.5 else (2.0 if g[j] / g[j - 1] >= 2.0 else 1.0)
                               for j in range(2, n)]
    parity = [float(2 * (abs(int(b)) % 2) + abs(int(a)) % 2) for b, a in zip(bid, ask)]
    tail = [float(abs(int(b)) % 10 + abs(int(a)) % 10) for b, a in zip(bid, ask)]
    ten = []
    for i in range(n):
        win = list(flags[max(0, i - 9):i + 1])
        s = sum(1 for f in win if f == 66) / len(win)
        ten.append(0.0 if s < 0.3 else 1.0 if s < 0.5 else 2.0 if s < 0.7 else 3.0)
    bl, al = list(bid), list(ask)
    frag = []
    for i in range(n):
        k = max(bl.count(bl[i]), al.count(al[i]))
        frag.append(0.0 if k == 1 else 1.0 if k < 6 else 2.0 if k < 21 else 3.0)
    conc = [NAN if w == 0 else len(set(bl[max(0, i + 1 - w):i + 1])) / min(w, i + 1) for i in range(n)]
    flow = []
    for i in range(n):
        win = bl[max(0, i - 4):i + 1]
        order = sorted(range(len(win)), key=lambda k: win[k])
        flow.append(sum(r + 1 for r in range(len(order))) / len(win))
    return [density, rhythm, parity, tail, ten, frag, conc, flow]


def cvi(x, m):
    out = [NAN] * len(x)
    if m == 0 or m >= len(x):
        return out
    for i in range(m, len(x)):
        cum = mean(x[m - 1:i])
        out[i] = cum - sum(x[i - m:i]) / m
    return out


def sym(x, w):
    out = [NAN] * len(x)
    h = w // 2
    if w < 10 or len(x) <= 2 * h:
        return out
    for i in range(h, len(x) - h):
        out[i] = sum(x[i - h:i]) / h - sum(x[i:i + h]) / h
    return out


def ewm(x):
    n = len(x)
    out = [NAN] * n
    if n < 11:
        return out
    w = min(n, 1000)
    for i in range(10, n):
        # Direct form of the decayed mean of x[9 .. i-1], limited to the last w values.
        ks_ = [k for k in range(9, i) if i - 1 - k < w]
        num = sum(x[k] * 0.95 ** (i - 1 - k) for k in ks_)
        den = sum(0.95 ** (i - 1 - k) for k in ks_)
        out[i] = num / den - mean(x[i:min(n, i + w)])
    return out


def back_forward(x, w):
    n = len(x)
    if w >= n:
        return [0.0] * n
    if w == 0:
        return [NAN] * n
    return [0.0] * w + [mean(x[j - w:j]) - mean(x[j:min(n, j + w)]) for j in range(w, n)]


def curvature(x, w):
    c = back_forward(x, w)
    out = [NAN] * len(x)
    for k in range(w + 1, len(x) - 1):
        out[k] = abs(c[k - 1] - 2 * c[k] + c[k + 1])
    return out


def ar_residual(x, w):
    c = back_forward(x, w)
    out = [NAN] * len(x)
    if w + 10 >= len(x):
        return out
    for t in range(w + 10, len(x)):
        pairs = [(c[u - 1], c[u]) for u in range(t - 9, t) if not math.isnan(c[u - 1]) and not math.isnan(c[u])]
        sxx = sum(a * a for a, _ in pairs)
        sxy = sum(a * b for a, b in pairs)
        phi = sxy / sxx if sxx > 1e-10 else 0.0
        if not math.isnan(c[t]) and not math.isnan(c[t - 1]):
            out[t] = c[t] - phi * c[t - 1]
    return out


def diff_of_diff(x, w):
    c = back_forward(x, w)
    out = [NAN] * len(x)
    if w == 0:
        return out
    for g in range(2 * w, len(x)):
        out[g] = mean(c[g - w:g]) - mean(c[g:min(len(x), g + w)])
    return out


def reference_v2(day, w, m):
    seq = v2_sequences(day, w)
    cols = []
    for k in range(7):
        kinds = [lambda s: cvi(s, m), lambda s: sym(s, w)] + ([ewm] if k < 5 else [])
        for sign in (lambda v: v, abs):
            cols += [[sign(v) for v in kind(seq[k])] for kind in kinds]
    cols += [curvature(seq[0], w), ar_residual(seq[0], w), diff_of_diff(seq[0], w), cvi(seq[7], m), sym(seq[7], w)]
    times, _, volumes, flags, _, _ = day
    return np.array(cols).T, summary(cols, times, [float(v) for v in volumes], flags)


@pytest.mark.parametrize("w,m", [(12, 5), (10, 1), (0, 3), (20, 70), (3, 0)])
def test_v2_agrees_with_reference(w, m):
    day = make_day(60, seed=w + 7 * m)
    matrix, names, values, summary_names = V2(*day, window_size=w, marginal_window=m)
    want, want_summary = reference_v2(day, w, m)
    np.testing.assert_allclose(matrix, want, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(values, want_summary, rtol=1e-9, atol=1e-9)
    assert names[0] == "trade_density_mean_diff_cumulative_vs_immediate"
    assert names[38:] == ["trade_density_mean_diff_curvature_peak", "trade_density_mean_diff_ar_residual",
                          "trade_density_mean_diff_diff_of_diff", "order_id_flow_mean_cumulative_vs_immediate",
                          "order_id_flow_mean_symmetric_expansion"]
    assert len(summary_names) == 258


def test_v2_nan_pattern_with_defaults():
    n = 260
    matrix, names, _, _ = V2(*make_day(n, seed=2))
    for j, nm in enumerate(names[:38]):
        col = matrix[:, j]
        if nm.endswith("cumulative_vs_immediate"):
            assert np.isnan(col[:50]).all() and not np.isnan(col[50:]).any(), nm
        elif nm.endswith("symmetric_expansion"):
            assert np.isnan(col[:50]).all() and np.isnan(col[n - 50:]).all(), nm
            assert not np.isnan(col[50:n - 50]).any(), nm
        else:
            assert np.isnan(col[:10]).all() and not np.isnan(col[10:]).any(), nm
    assert np.isnan(matrix[:101, 38]).all() and np.isnan(matrix[n - 1, 38]) and not np.isnan(matrix[101:n - 1, 38]).any()
    assert np.isnan(matrix[:110, 39]).all()
    assert np.isnan(matrix[:200, 40]).all() and not np.isnan(matrix[200:, 40]).any()
    # The mean rank of five order numbers is always 3.
    assert (matrix[54:, 41] == 0).all()
    assert (matrix[54:n - 50, 42] == 0).all()


def test_v2_variance_ratio_is_absolute_mean_diff_and_prices_change_nothing():
    day = make_day(80, seed=9)
    matrix, names, _, _ = V2(*day, window_size=14, marginal_window=6)
    for j, nm in enumerate(names):
        if "_variance_ratio_" in nm:
            np.testing.assert_array_equal(matrix[:, j], np.abs(matrix[:, names.index(nm.replace("variance_ratio", "mean_diff"))]))
    other = list(day)
    other[1] = day[1][::-1].copy()
    np.testing.assert_array_equal(V2(*other, window_size=14, marginal_window=6)[0], matrix)


def test_v2_unique_order_numbers_give_zero_fragmentation():
    times, prices, volumes, flags, _, _ = make_day(40, seed=10)
    bid = np.arange(1, 41, dtype=np.int64)
    ask = np.arange(100, 140, dtype=np.int64)
    matrix, names, _, _ = V2(times, prices, volumes, flags, bid, ask, window_size=10, marginal_window=4)
    frag = matrix[:, [j for j, nm in enumerate(names) if nm.startswith("order_fragmentation")]]
    assert (frag[~np.isnan(frag)] == 0).all() and (~np.isnan(frag)).any()

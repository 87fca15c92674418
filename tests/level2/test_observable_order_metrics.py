import math
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import korvanta
import level2_sample as sample

CODE, DATE = "000001", 20240105
GROUPS = ["bid_A", "bid_B", "ask_A", "ask_B"]
DROPPED = ({2, 24, 28, 33, 35, 41, 45, 46, 48, 49, 51, 61, 72, 78, 79, 81, 85, 89, 91, 92, 94, 99,
            139, 141, 143}
           | set(range(10, 17)) | set(range(55, 58)) | set(range(64, 71)) | set(range(101, 106))
           | set(range(108, 133)) | set(range(134, 138)))
KEPT = [c for c in range(147) if c not in DROPPED]
NAN = float("nan")


# ---- the day ------------------------------------------------------------------


@pytest.fixture(scope="module")
def day(tmp_path_factory):
    """A generated day with small level volumes, so that the covariance
    determinants of ten and twenty levels stay within float32 range."""
    root = tmp_path_factory.mktemp("observable")
    files = sample.write_day(root, CODE, DATE, seed=21, trades=6000, step_seconds=6, edge_rows=False,
                             depth=8, volume_unit=1)
    return root, files


@pytest.fixture
def data_root(day, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(day[0]))
    return day


def load_records(files):
    trades = korvanta.read_trade_fast(CODE, DATE, 0, True)
    df = pd.read_csv(files.market, header=None, skiprows=1, engine="c",
                     usecols=[4, 6, 14, 15, 19, 20] + list(range(21, 61)))
    us = df[4].to_numpy(np.int64)
    d = (us // 1_000_000 + 28_800) % 86_400
    pm = (d >= 46_800) & (d <= 53_820)
    keep = pm | ((d >= 34_200) & (d <= 41_400))
    time_sec = ((us + 28_800_000_000) // 1_000_000 - np.where(pm, 5_400, 0)).astype(np.float64)
    f32 = lambda pos: df[pos].to_numpy(np.float64).astype(np.float32)[keep]
    book = {name: np.column_stack([f32(first + 4 * k) for k in range(10)])
            for name, first in (("ask_prcs", 21), ("ask_vols", 22), ("bid_prcs", 23), ("bid_vols", 24))}
    assert (book["ask_prcs"][:, 0] != 0).all() and (book["bid_prcs"][:, 0] != 0).all()
    snaps = dict(time=time_sec[keep], last=f32(6), volume=f32(14), ask_ref=f32(19), bid_ref=f32(20), **book)
    return trades, snaps


# ---- a plain numpy/scipy reference ----------------------------------------------


# The kernel works in float32. Where an intermediate value comes near the
# float32 range (sums of squares or cubes of large determinants, or a
# determinant itself) the reference marks the statistic SKIP instead of
# guessing how the overflow ends.
F32_MAX = float(np.finfo(np.float32).max)
BIG = F32_MAX * 1e-3
SKIP = 1e300


def corr(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    da, db = a - a.mean(), b - b.mean()
    den = (da * da).sum() * (db * db).sum()
    if den == 0:
        # A constant part: float32 rounding of its mean may leave tiny
        # deviations, so the kernel may give NaN or a meaningless number.
        return SKIP
    if not den > 0:
        return NAN
    if den > BIG:
        return SKIP
    return (da * db).sum() / math.sqrt(den)


class Sample:
    """A sample whose five statistics resolve() computes later, together with
    every other sample of its length: numpy and scipy cost far more per call
    than the statistics of a short sample do."""

    def __init__(self, x, lag):
        self.x, self.lag, self.values = x, lag, None


class Statistic:
    """The k-th of the five statistics of a Sample, in a row until resolved."""

    def __init__(self, sample, k):
        self.sample, self.k = sample, k


def corr_rows(a, b):
    """corr() of every row of a with the same row of b."""
    da, db = a - a.mean(1, keepdims=True), b - b.mean(1, keepdims=True)
    den = (da * da).sum(1) * (db * db).sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = (da * db).sum(1) / np.sqrt(den)
    # As corr(): a constant part or an overflowing product is SKIP, a NaN NaN.
    return np.where(den == 0, SKIP, np.where(~(den > 0), NAN, np.where(den > BIG, SKIP, r)))


def aggregate_rows(x, lag):
    """aggregate5() of every row of x (all rows of one length n): a (rows, 5) array."""
    m, n = x.shape
    out = np.full((m, 5), NAN)
    if n == 0:
        return out
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        big = np.nanmax(np.abs(x), axis=1, initial=0.0) > BIG
        mean = x.mean(1)
        out[:, 0] = mean
        if n > 1:
            out[:, 1] = x.std(1, ddof=1)
        if n > 2:
            std = out[:, 1]
            has_skew = np.isfinite(std) & (std > 0)
            if has_skew.any():
                # scipy's bias-corrected skew, rescaled to the (N-1)^1.5 / (sqrt(N)(N-2)) factor used here
                out[has_skew, 2] = scipy.stats.skew(x[has_skew], axis=1, bias=False) * (n - 1) / n
            out[np.abs(x - mean[:, None]).max(1) ** 3 * n > BIG, 2] = SKIP
        if 0 < lag < n:
            out[:, 3] = corr_rows(x[:, :-lag], x[:, lag:])
        if n >= 2:
            out[:, 4] = corr_rows(x, np.broadcast_to(np.arange(1, n + 1, dtype=np.float64), x.shape))
    out[big] = SKIP
    return out


def resolve(rows):
    """Replaces the Statistic entries of the lists in `rows` by their values."""
    by_length = {}
    for row in rows:
        for v in row:
            if isinstance(v, Statistic) and v.sample.values is None:
                by_length.setdefault((len(v.sample.x), v.sample.lag), {})[id(v.sample)] = v.sample
    for (n, lag), samples in by_length.items():
        samples = list(samples.values())
        values = aggregate_rows(np.stack([p.x for p in samples]).reshape(len(samples), n), lag)
        for p, v in zip(samples, values.tolist()):
            p.values = v
    for row in rows:
        for j, v in enumerate(row):
            if isinstance(v, Statistic):
                row[j] = v.sample.values[v.k]


def aggregate5(x, lag):
    """mean, sample std, skew, lag autocorrelation and trend correlation of x (resolved later)."""
    sample = Sample(np.asarray(x, np.float64), lag)
    return [Statistic(sample, k) for k in range(5)]


def det_cov(m):
    m = np.asarray(m, np.float64)
    if m.shape[0] < m.shape[1]:
        return NAN
    d = float(np.linalg.det(np.atleast_2d(np.cov(m, rowvar=False, bias=True))))
    return SKIP if abs(d) > BIG else d


def derived(a, b):
    """The eight values of two determinants and their differences."""
    if SKIP in (a, b):
        return [SKIP] * 8
    return [a, abs(a), b, abs(b), a - b, abs(a - b), abs(a) - abs(b), abs(abs(a) - abs(b))]


def sample_std(x):
    return float(np.std(x, ddof=1)) if len(x) >= 2 else NAN


def imbalance(snaps, lo, hi):
    a = snaps["ask_vols"][:, lo:hi].astype(np.float64).sum(1)
    b = snaps["bid_vols"][:, lo:hi].astype(np.float64).sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(a + b > 0, (b - a) / (b + a), NAN)


def vol_trend(v):
    v = v.astype(np.float64)
    dev = v - v.mean(1, keepdims=True)
    ss = (dev * dev).sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(ss > 0, (dev * (np.arange(1, 11) - 5.5)).sum(1) / np.sqrt(82.5 * ss), NAN)


def rolling_det(v, n_rows):
    """det_cov() of the n_rows rows up to each row, all windows at once."""
    out = np.full(len(v), NAN)
    if 0 < n_rows <= len(v) and n_rows >= v.shape[1]:
        windows = np.lib.stride_tricks.sliding_window_view(np.asarray(v, np.float64), n_rows, axis=0)
        d = windows - windows.mean(2, keepdims=True)              # (windows, columns, rows)
        cov = np.einsum("kir,kjr->kij", d, d) / n_rows          # np.cov(rowvar=False, bias=True)
        dets = np.linalg.det(cov)
        out[n_rows - 1:] = np.where(np.abs(dets) > BIG, SKIP, dets)
    return out


def day_series(snaps, rolling_n):
    book = np.hstack([snaps["ask_vols"], snaps["bid_vols"]])
    return {
        "imb": [imbalance(snaps, 0, 1), imbalance(snaps, 0, 5), imbalance(snaps, 0, 10), imbalance(snaps, 5, 10)],
        "vt": {s: vol_trend(snaps[f"{s}_vols"]) for s in ("bid", "ask")},
        "vs": {s: snaps[f"{s}_vols"].astype(np.float64).std(1, ddof=1) for s in ("bid", "ask")},
        "r10": {s: rolling_det(snaps[f"{s}_vols"], rolling_n) for s in ("bid", "ask")},
        "r20": rolling_det(book, rolling_n),
    }


def norm_det(t, v, p):
    if len(t) < 3:
        return NAN
    cols = []
    for x in (t, v, p):
        x = np.asarray(x, np.float64)
        sd = x.std()
        cols.append((x - x.mean()) / sd if sd > 0 else np.zeros_like(x))
    return det_cov(np.column_stack(cols))


def window_features(snaps, trades, series, start, end, t0, t1, same, lag):
    opp = "ask" if same == "bid" else "bid"
    sl = slice(start, end)
    out = []
    for imb in series["imb"]:
        out += aggregate5(imb[sl], lag)
    for fam in ("vt", "vs"):
        out += aggregate5(series[fam][same][sl], lag) + aggregate5(series[fam][opp][sl], lag)
    for d in (series["r10"][same][sl], series["r20"][sl]):
        out += aggregate5(d, lag) + aggregate5(np.abs(d), lag)
    last = snaps["last"].astype(np.float64)
    rets = [last[i] / last[i - 1] - 1 for i in range(start + 1, end) if last[i - 1] > 0]
    iv = np.diff(snaps["volume"][sl].astype(np.float64))
    out += [sample_std(rets), sample_std(iv), corr(iv, np.arange(1, len(iv) + 1)) if len(iv) >= 2 else NAN]
    ds = det_cov(snaps[f"{same}_vols"][sl]) if end - start >= 10 else NAN
    do = det_cov(snaps[f"{opp}_vols"][sl]) if end - start >= 10 else NAN
    out += derived(ds, do)
    s20 = det_cov(np.hstack([snaps["ask_vols"], snaps["bid_vols"]])[sl]) if end - start >= 20 else NAN
    out += [s20, abs(s20)]

    w = trades[(trades[:, 0] >= t0) & (trades[:, 0] <= t1)]
    od = w[:, 6] - w[:, 5]
    out += aggregate5(od, lag) + aggregate5(np.abs(od), lag)
    # Sums per second of the trade clock, in the order of the seconds.
    seconds, which = np.unique(np.floor(w[:, 0]), return_inverse=True)
    buy, sell, vol, amt = w[:, 4] == 66, w[:, 4] == 83, w[:, 2], w[:, 3]
    per = lambda weights: np.bincount(which, weights=weights, minlength=len(seconds)).astype(np.float64)
    g = {
        "bv": per(np.where(buy, vol, 0.0)), "sv": per(np.where(sell, vol, 0.0)),
        "ba": per(np.where(buy, amt, 0.0)), "sa": per(np.where(sell, amt, 0.0)),
        "bn": per(buy.astype(np.float64)), "sn": per(sell.astype(np.float64)),
        "n": per(np.ones(len(w))), "a": per(amt),
    }
    with np.errstate(invalid="ignore", divide="ignore"):
        am_b = np.where(g["bn"] > 0, g["ba"] / g["bn"], NAN)
        am_s = np.where(g["sn"] > 0, g["sa"] / g["sn"], NAN)
        per_second = [
            np.where(g["bv"] + g["sv"] > 0, g["bv"] / (g["bv"] + g["sv"]), NAN),
            g["bn"], g["sn"], g["bn"] - g["sn"], np.abs(g["bn"] - g["sn"]), g["n"],
            am_b, am_s, am_b - am_s, np.abs(am_b - am_s), g["a"] / g["n"],
        ]
    for x in per_second:
        out += aggregate5(np.asarray(x, np.float64), lag)
    tr = norm_det(w[:, 0], w[:, 2], w[:, 1]) if len(w) else NAN
    b, s = w[w[:, 4] == 66], w[w[:, 4] == 83]
    bu = norm_det(b[:, 0], b[:, 2], b[:, 1]) if len(w) else NAN
    se = norm_det(s[:, 0], s[:, 2], s[:, 1]) if len(w) else NAN
    out += [tr, abs(tr)] + derived(bu, se)[:6]
    total = w[:, 2].sum()
    out += [w[w[:, 4] == 66, 2].sum() / total if total > 0 else NAN]
    assert len(out) == 147
    return out


def seq_sum32(v):
    s = v[:, 0].copy()
    for k in range(1, v.shape[1]):
        s = s + v[:, k]
    return s


def threshold32(share, q):
    x = np.sort(share[np.isfinite(share)])
    k = len(x)
    if k == 0:
        return np.float32(NAN)
    if k == 1:
        return x[0]
    p = np.float32(k - 1) * np.float32(q)
    lo = min(int(np.floor(p)), k - 1)
    hi = min(lo + 1, k - 1)
    frac = p - np.float32(lo)
    return frac * x[hi] + (np.float32(1) - frac) * x[lo]


def reference(trades, snaps, q=0.1, drop_min=10, forward_sec=60.0, pre_minutes=5.0, rolling_n=20, lag=1):
    series = day_series(snaps, rolling_n)
    times = snaps["time"]
    n = len(times)
    result = {}
    for side in ("bid", "ask"):
        ref = snaps[f"{side}_ref"]
        with np.errstate(invalid="ignore", divide="ignore"):
            share = np.where(ref > 0, seq_sum32(snaps[f"{side}_vols"]) / ref, np.float32(NAN)).astype(np.float32)
        T = threshold32(share, q)
        low = T > share
        a_eps, i = [], 0
        while i < n:
            if not low[i]:
                i += 1
                continue
            m = i + 1
            while m < n and low[m]:
                m += 1
            if m - i >= drop_min:
                a_eps.append((i, m, times[i], times[m] if m < n else times[n - 1]))
            i = m
        b_eps = []
        for i in range(1, n):
            if share[i - 1] >= T and T > share[i]:
                e = times[i] + float(np.float32(forward_sec))
                j = int(np.searchsorted(times, e, side="right"))
                b_eps.append((i, max(j, i), times[i], e))
        for kind, eps in (("A", a_eps), ("B", b_eps)):
            seg, pre = [], []
            for start, end, t0, t1 in eps:
                seg.append(window_features(snaps, trades, series, start, end, t0, t1, side, lag))
                w = float(np.float32(pre_minutes)) * 60
                S = int(np.searchsorted(times, t0 - w, side="left"))
                V = int(np.searchsorted(times, t0, side="right"))
                pre.append(window_features(snaps, trades, series, S, V, t0 - w, t0, side, lag)
                           if S < V else [NAN] * 147)
            resolve(seg + pre)
            result[f"{side}_{kind}"] = (np.array(seg).reshape(-1, 147), np.array(pre).reshape(-1, 147))
    return result


def as_table(group, key):
    return np.array(group[f"{key}_flat"], np.float64).reshape(group[f"{key}_rows"], group["ncols"])


# Columns whose values are covariance determinants (or statistics of them):
# float32 Gaussian elimination carries a larger relative error than a sum.
DET_COLS = set(range(40, 60)) | set(range(63, 73)) | set(range(138, 146))


def assert_matches_reference(got, want, rolling_n):
    assert got.shape == (len(want), len(KEPT))
    for j, c in enumerate(KEPT):
        if 50 <= c < 60 and rolling_n <= 20:
            # Twenty centred rows of twenty columns have rank 19 at most: the
            # rolling book determinant is rounding noise in any precision.
            continue
        known = ~(np.abs(want[:, c]) > BIG)
        g, w = got[known, j], want[known, c]
        np.testing.assert_array_equal(np.isnan(g), np.isnan(w), err_msg=f"NaN pattern of column {c}")
        ok = ~np.isnan(w)
        rtol = 2e-3 if c in DET_COLS else 2e-4
        scale = max(np.abs(w[ok]).max(initial=0.0), 1e-30)
        np.testing.assert_allclose(g[ok], w[ok], rtol=rtol, atol=rtol * scale, err_msg=f"column {c}")


# ---- tests ------------------------------------------------------------------------


@pytest.mark.parametrize("params", [
    None,
    {"q": 0.2, "drop_min": 5, "forward_sec": 30.0, "pre_minutes": 2, "rolling_n": 12, "autocorr_lag": 2},
    {"q": 0.15, "forward_sec": 90, "rolling_n": 30, "autocorr_lag": 3},
])
def test_kept_columns_match_numpy_reference(data_root, params):
    trades, snaps = load_records(data_root[1])
    p = params or {}
    want = reference(trades, snaps, q=p.get("q", 0.1), drop_min=p.get("drop_min", 10),
                     forward_sec=p.get("forward_sec", 60.0), pre_minutes=p.get("pre_minutes", 5.0),
                     rolling_n=p.get("rolling_n", 20), lag=p.get("autocorr_lag", 1))
    got = korvanta.py_compute_observable_order_metrics(CODE, DATE, params)
    assert list(got) == GROUPS
    for name in GROUPS:
        group = got[name]
        assert list(group) == ["seg_flat", "seg_rows", "pre5_flat", "pre5_rows", "ncols"]
        assert group["ncols"] == 71 and group["pre5_rows"] == group["seg_rows"]
        seg_want, pre_want = want[name]
        assert group["seg_rows"] == len(seg_want) > 0, name
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert_matches_reference(as_table(group, "seg"), seg_want, p.get("rolling_n", 20))
            assert_matches_reference(as_table(group, "pre5"), pre_want, p.get("rolling_n", 20))


def test_reference_day_exercises_the_statistics(data_root):
    """Guards the comparison above against a day on which every value is NaN."""
    got = korvanta.py_compute_observable_order_metrics(CODE, DATE)
    seg = np.vstack([as_table(got[g], "seg") for g in GROUPS])
    finite = np.isfinite(seg).mean(axis=0)
    # The determinant families and the trade-flow families must carry numbers.
    for c in (40, 50, 63, 73, 83, 138, 146):
        assert finite[KEPT.index(c)] > 0.5, c
    assert finite[KEPT.index(71)] > 0  # only windows of 20 snapshots or more


@pytest.mark.parametrize("params", [{}, {"q": "0.3"}, {"q": None, "drop_min": -1, "rolling_n": 2.5},
                                    {"unknown": 1}, {"drop_min": "x", "autocorr_lag": []}])
def test_unusable_params_fall_back_to_defaults(data_root, params):
    assert _same(korvanta.py_compute_observable_order_metrics(CODE, DATE, params),
                 korvanta.py_compute_observable_order_metrics(CODE, DATE))


class RaisingLookup:
    def __getitem__(self, key):
        raise RuntimeError("lookup failed")


def _same(a, b):
    # NaN != NaN: compare the results through their text form.
    return repr(a) == repr(b)


def test_params_lookup_errors_fall_back_to_defaults(data_root):
    base = korvanta.py_compute_observable_order_metrics(CODE, DATE)
    assert _same(korvanta.py_compute_observable_order_metrics(CODE, DATE, RaisingLookup()), base)
    assert _same(korvanta.py_compute_observable_order_metrics(CODE, DATE, {"q": 0.1, "drop_min": 10}), base)
    assert not _same(korvanta.py_compute_observable_order_metrics(CODE, DATE, {"q": 0.3}), base)


@pytest.mark.parametrize("q", [-0.01, 1.5, float("nan"), float("inf")])
def test_quantile_outside_unit_interval_is_refused(data_root, q):
    with pytest.raises(ValueError, match=r"q 必须位于 \[0, 1\]"):
        korvanta.py_compute_observable_order_metrics(CODE, DATE, {"q": q})


@pytest.mark.parametrize("q", [0, 1])
def test_quantile_ends_are_accepted(data_root, q):
    got = korvanta.py_compute_observable_order_metrics(CODE, DATE, {"q": q})
    if q == 0:
        # Nothing lies below the smallest share: no episode at all.
        assert all(got[g]["seg_rows"] == 0 and got[g]["seg_flat"] == [] and got[g]["ncols"] == 71 for g in GROUPS)
    else:
        assert got["bid_A"]["seg_rows"] >= 1


def test_missing_day_is_an_io_error(data_root):
    with pytest.raises(OSError, match="NotFound: KORVANTA_LEVEL2_PATH 指定路径不存在: .*20240109/transaction/"):
        korvanta.py_compute_observable_order_metrics(CODE, 20240109)


@pytest.mark.parametrize("args, error", [
    ((1, DATE), TypeError),
    ((CODE, "20240105"), TypeError),
    ((CODE, 2**64), OverflowError),
])
def test_argument_types(data_root, args, error):
    with pytest.raises(error):
        korvanta.py_compute_observable_order_metrics(*args)


# ---- days whose rows run back in time ---------------------------------------------


def _session_time(us):
    """The record time of an exchange time with the afternoon adjustment, or None when dropped."""
    d = (us // 1_000_000 + 28_800) % 86_400
    t = (us + 28_800_000_000) // 1_000_000
    if 46_800 <= d <= 53_820:
        return t - 5_400
    return t if 34_200 <= d <= 41_400 else None


def _number(text):
    return float(text) if text else 0.0


def kept_times(path, market):
    """(line, time) of every row the metrics read: cancellations dropped (trades),
    empty best prices and times dropped (snapshots), the afternoon adjusted."""
    out = []
    for line, text in enumerate(path.read_bytes().decode().splitlines()[1:], start=2):
        f = text.split(",") + [""] * 61
        if market and (_number(f[21]) == 0.0 or _number(f[23]) == 0.0 or not int(f[4] or 0)):
            continue
        if not market and f[10] == "32":
            continue
        t = _session_time(int(f[4] or 0))
        if t is not None:
            out.append((line, t))
    return out


def out_of_order_text(path, market):
    rows = kept_times(path, market)
    i = next(i for i in range(1, len(rows)) if rows[i][1] < rows[i - 1][1])
    (before, t_before), (at, t_at) = rows[i - 1], rows[i]
    return f"行未按时间排序: file={path}, line={at} (time_sec={t_at}) 早于 line={before} (time_sec={t_before})"


@pytest.mark.parametrize("repeat", [2, 16])
@pytest.mark.parametrize("spoiled", ["trades", "snapshots", "both"])
def test_a_day_whose_rows_run_back_in_time_is_refused_naming_the_file_and_row(tmp_path, monkeypatch, repeat,
                                                                             spoiled):
    # A concatenated or duplicated vendor file: refused in one pass before any
    # search by time, instead of windows that reach across the copies.
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    day = sample.write_day(tmp_path, CODE, DATE, seed=21, trades=3000, repeat=repeat)
    plain = sample.write_day(tmp_path / "plain", CODE, DATE, seed=21, trades=3000)
    if spoiled == "trades":
        day.market.write_bytes(plain.market.read_bytes())
    if spoiled == "snapshots":
        day.trades.write_bytes(plain.trades.read_bytes())
    path, market = (day.market, True) if spoiled == "snapshots" else (day.trades, False)  # trades are read first
    with pytest.raises(ValueError) as info:
        korvanta.py_compute_observable_order_metrics(CODE, DATE)
    assert str(info.value) == out_of_order_text(path, market)


def test_rows_repeated_in_place_stay_in_order_and_are_computed(tmp_path, monkeypatch):
    # Equal times are in order: each row twice in a row is a day like any other.
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tmp_path))
    sample.write_day(tmp_path, CODE, DATE, seed=21, trades=3000, repeat=3, repeat_in_place=True)
    got = korvanta.py_compute_observable_order_metrics(CODE, DATE)
    assert sum(got[g]["seg_rows"] for g in GROUPS) > 0

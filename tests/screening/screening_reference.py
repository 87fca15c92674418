"""A plain numpy reference of the screening of one source factor.

From the source's (dates x stocks) factor matrix to the record a candidate run
stores for it: raw cover, the fold base, rank roll, the ten-group back-test at
gaps 1 and 5, the style neutralisation through each day's exposures,
preflight and the pass rules. Returns a dict shaped like the decoded
per-source result file.
"""
from __future__ import annotations

import math
import warnings

import numpy as np
from scipy.stats import rankdata

F32 = np.float32


def raw_cover_rate(f, restrict, ret1):
    ratios = []
    for i in range(f.shape[0]):
        tradable = restrict[i] == 0.0
        covered = tradable & ~np.isnan(f[i]) & np.isfinite(ret1[i])
        if tradable.sum() > 0 and covered.sum() >= 10:
            ratios.append(covered.sum() / tradable.sum())
    return sum(ratios) / len(ratios) if ratios else 1.0


def fold(f):
    out = np.full(f.shape, np.nan, F32)
    for i, row in enumerate(f):
        ok = np.isfinite(row)
        if ok.any():
            mean = F32(sum(float(v) for v in row[ok]) / ok.sum())
            out[i, ok] = np.abs(row[ok] - mean)
    return out


def rank_roll(m, windows):
    """Slice 0: per-date average ranks; then mean, max, min, std of each window
    from running sums (the newest value added before the oldest leaves)."""
    D, S = m.shape
    ranks = np.full((D, S), np.nan, F32)
    for t in range(D):
        ok = ~np.isnan(m[t])
        ranks[t, ok] = rankdata(m[t, ok], method="average").astype(F32)
    slices = [ranks]
    r64 = ranks.astype(np.float64)
    for w in windows:
        need = max(1, w // 2)
        n = np.zeros(S)
        s = np.zeros(S)
        q = np.zeros(S)
        mean, mx, mn, sd = (np.full((D, S), np.nan, F32) for _ in range(4))
        for t in range(D):
            v = r64[t]
            ok = ~np.isnan(v)
            n[ok] += 1
            s[ok] += v[ok]
            q[ok] += v[ok] * v[ok]
            if t >= w:
                old = r64[t - w]
                gone = ~np.isnan(old)
                n[gone] -= 1
                s[gone] -= old[gone]
                q[gone] -= old[gone] * old[gone]
            window = ranks[max(0, t - w + 1):t + 1]
            enough = n >= need
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN columns of the window
                mean[t, enough] = (s / n)[enough]
                mx[t, enough] = np.nanmax(window, axis=0)[enough]
                mn[t, enough] = np.nanmin(window, axis=0)[enough]
                two = enough & (n >= 2)
                sd[t, two] = np.sqrt(np.maximum(0.0, (q - s * s / n) / (n - 1.0)))[two]
        slices += [mean, mx, mn, sd]
    return np.stack(slices, axis=2)


def derived_names(base, windows):
    names = [f"{base}_smooth_1"]
    for w in windows:
        names += [f"{base}_{stat}_smooth_{w}" for stat in ("mean", "max", "min", "std")]
    return names


def ordinal(values):
    """Places in a stable ascending sort, NaN last."""
    v = np.asarray(values, np.float64)
    key = np.where(np.isnan(v), np.inf, v)
    nan_last = np.lexsort((np.arange(len(v)), np.isnan(v), key))
    ranks = np.empty(len(v), np.int64)
    ranks[nan_last] = np.arange(len(v))
    return ranks


def _mean(x):
    x = np.asarray(x, np.float64)
    x = x[~np.isnan(x)]
    return x.sum() / len(x) if len(x) else math.nan


def _sharpe(x):
    x = np.asarray(x, np.float64)
    x = x[~np.isnan(x)]
    if len(x) < 2:
        return math.nan
    v = ((x - x.mean()) ** 2).sum() / (len(x) - 1)
    return x.mean() / math.sqrt(v) * 15.811388300841896 if v >= 0 and math.sqrt(v) > 1e-12 else math.nan


def _drawdown(x):
    c = peak = dd = 0.0
    for v in x:
        if not math.isnan(v):
            c += v
        peak = max(peak, c)
        dd = max(dd, peak - c)
    return dd


NEUTRAL = ([], [], [math.nan] * 10)


def backtest(f, ret, ret_sum, restrict, index_ret, dates, start, gap):
    """(ic_dates, ic_values as float32, ten statistics) of one factor."""
    D, S = f.shape
    if D <= 1 or S == 0:
        return NEUTRAL
    head = f[:-1]
    finite = head[np.isfinite(head)]
    if len(np.unique(finite.view(np.uint32))) < 10:
        return NEUTRAL
    usable = [t for t in range(1, D) if dates[t] > start and np.isfinite(f[t - 1]).any()]
    if not usable:
        return NEUTRAL
    n = len(usable)
    groups = np.zeros((n, 10))
    ratios = np.full(n, np.nan)
    ic_dates, ic_values, ics = [], [], []
    for a, t in enumerate(usable):
        if a % gap == 0:
            r = t - 1
        ok = np.isfinite(f[r]) & (restrict[r] == 0.0) & np.isfinite(ret[t])
        fv, rv, sv = f[r, ok], ret[t, ok], ret_sum[t, ok]
        u = int(ok.sum())
        if (a + 1) % gap == 0:
            ic = math.nan
            if u >= 2:
                p, q = ordinal(sv), ordinal(fv)
                ic = 1.0 - 6.0 * float(((p - q).astype(np.float64) ** 2).sum()) / ((u * u - 1.0) * u)
            ic_dates.append(dates[t])
            ic_values.append(F32(ic))
            ics.append(ic)
        if u < 10:
            continue
        before = int((restrict[t - 1] == 0.0).sum())
        if before > 0:
            ratios[a] = u / before
        g = np.minimum(9, np.floor(rankdata(fv, method="average") / u * 10.0)).astype(int)
        sums = np.bincount(g, weights=rv.astype(np.float64), minlength=10)
        counts = np.bincount(g, minlength=10)
        groups[a] = np.divide(sums, counts, out=np.zeros(10), where=counts > 0)
    long, short = (0, 9) if groups[:, 0].sum() > groups[:, 9].sum() else (9, 0)
    ls = groups[:, long] - groups[:, short]
    ex = groups[:, long] - index_ret[usable].astype(np.float64)
    ic_mean = _mean(ics)
    ir = math.nan
    if not math.isnan(ic_mean):
        x = np.array([v for v in ics if not math.isnan(v)])
        sigma = math.sqrt(((x - ic_mean) ** 2).sum() / len(x))
        if sigma > 1e-12:
            ir = abs(ic_mean) / sigma * math.sqrt(250 / gap)
    stats = [ic_mean, ir, _mean(ls) * 250, _sharpe(ls), _drawdown(ls), float(n), _mean(ratios),
             _mean(ex) * 250, _sharpe(ex), _drawdown(ex)]
    return ic_dates, ic_values, stats


_OPERATORS = {}


def day_operator(x):
    """(X^T X)^-1 X^T of one day's exposures, computed once per matrix."""
    key = (id(x), x.shape)
    if key not in _OPERATORS:
        _OPERATORS[key] = (x, np.linalg.solve(x.T @ x, x.T))
    return _OPERATORS[key][1]


def neutralize(block, dates, stocks, style_truth, min_valid, rank_before=True, operator=day_operator):
    """Per date and factor: the finite values of stocks with a style row
    (gathered in style-code order), as ranks 1..n (ties in gather order) with
    `rank_before`; residuals y - X beta with beta = P[:, rows] @ y, P the day's
    operator (X^T X)^-1 X^T (or `operator`(X))."""
    D, S, K = block.shape
    out = np.full(block.shape, np.nan, F32)
    style_code = [s[:6] if len(s) > 6 else s for s in stocks]
    known = {c for codes, _ in style_truth.values() for c in codes}
    order = sorted(((c, i) for i, c in enumerate(style_code) if c in known), key=lambda e: e[0])
    for d, date in enumerate(dates):
        if date not in style_truth:
            continue
        codes, x = style_truth[date]
        rows = {c: r for r, c in enumerate(codes)}
        p = operator(x)
        for k in range(K):
            picked = [(i, rows[c]) for c, i in order if c in rows and np.isfinite(block[d, i, k])]
            if len(picked) < min_valid:
                continue
            idx = np.array([i for i, _ in picked])
            r = np.array([r for _, r in picked])
            y = block[d, idx, k].astype(np.float64)
            if rank_before:
                y = np.argsort(np.argsort(y, kind="stable"), kind="stable") + 1.0
            out[d, idx, k] = y - x[r] @ (p[:, r] @ y)
    return out


def preflight(f, restrict):
    D = f.shape[0]
    majority, zero, bad, rows = 0.0, 0.0, 0.0, 0
    for i in range(D):
        row = f[i]
        finite = row[np.isfinite(row)]
        if len(finite):
            majority += np.unique(finite.view(np.uint32), return_counts=True)[1].max()
        tradable = restrict[i] == 0.0
        if tradable.sum() > 0:
            t = row[tradable]
            zero += (np.isfinite(t) & (t == 0.0)).sum() / tradable.sum()
            bad += (~np.isfinite(t)).sum() / tradable.sum()
            rows += 1
    return (majority / D if D else 0.0, zero / rows if rows else 0.0, bad / rows if rows else 0.0)


STAT_KEYS = ["IC_mean", "IR", "annualized_return", "sharpe_ratio", "max_drawdown", "date_size", "ratio_mean",
             "hedge_annualized_return", "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"]
DEFAULTS = dict(cover_rate=0.97, ret_point_neu_gap5=0.055, ret_point_neu_gap1=0.08, ic_point_neu_gap5=0.01,
                ic_point_neu_gap1=0.006, ret_point_gap5=0.1, ret_point_gap1=0.13, ic_point_gap5=0.03,
                ic_point_gap1=0.02, majority_count_threshold=200.0, zero_max_threshold=0.01,
                nan_max_threshold=0.04)


def summary_row(name, stage, gap, source, stats):
    row = dict(factor_name=name, stage=stage, gap=gap, source_factor=source)
    for key, v in zip(STAT_KEYS, stats):
        row[key] = v
    row["date_size"] = 0 if math.isnan(stats[5]) else int(stats[5])
    return row


def screen_source(name, factor, world, **thresholds):
    """The stored record of one source, as a dict of the file's fields."""
    th = dict(DEFAULTS, **thresholds)
    a = world.arrays
    factor = np.asarray(factor, F32)
    lists = {k: [] for k in ("raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
                             "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5")}
    out = dict(source_factor=name, **lists, derived_factor_count=0, passed=False, eliminated_by_raw_cover=False,
               any_window_passed_preflight=False, preflight_maj_failed_windows=0,
               preflight_zero_failed_windows=0, preflight_nan_failed_windows=0)
    if raw_cover_rate(factor, a["restrict"], a["ret_gap1"]) < th["cover_rate"]:
        out["eliminated_by_raw_cover"] = True
        return out
    bases = [(name, factor)] + ([(f"{name}_fold", fold(factor))] if world.fold else [])
    for base, m in bases:
        rolled = rank_roll(m, world.windows)
        out["derived_factor_count"] += rolled.shape[2]
        neu = neutralize(rolled, world.dates, world.stocks, world.style_truth, world.min_valid)
        names = derived_names(base, world.windows)
        for k, fname in enumerate(names):
            def bt(block, gap):
                ret, ret_sum = (a["ret_gap1"], a["ret_sum_gap1"]) if gap == 1 else (a["ret_gap5"], a["ret_sum_gap5"])
                return backtest(block[:, :, k], ret, ret_sum, a["restrict"], a["index_ret"], world.dates,
                                world.backtest_start, gap)
            maj, zero, bad = preflight(rolled[:, :, k], a["restrict"])
            fails = (not maj <= th["majority_count_threshold"], not zero < th["zero_max_threshold"],
                     not bad < th["nan_max_threshold"])
            if any(fails):
                out["preflight_maj_failed_windows"] += fails[0]
                out["preflight_zero_failed_windows"] += fails[1]
                out["preflight_nan_failed_windows"] += fails[2]
                continue
            out["any_window_passed_preflight"] = True
            r1, r5, n1, n5 = bt(rolled, 1), bt(rolled, 5), bt(neu, 1), bt(neu, 5)
            rows = {(st, g): summary_row(fname, st, g, base, res[2])
                    for (st, g), res in {("rolled", 1): r1, ("rolled", 5): r5, ("neu", 1): n1, ("neu", 5): n5}.items()}

            def passes(row, ret_point, ic_point):
                return row["hedge_annualized_return"] >= ret_point or abs(row["IC_mean"]) >= ic_point

            p_r1 = passes(rows["rolled", 1], th["ret_point_gap1"], th["ic_point_gap1"])
            p_r5 = passes(rows["rolled", 5], th["ret_point_gap5"], th["ic_point_gap5"])
            p_n1 = passes(rows["neu", 1], th["ret_point_neu_gap1"], th["ic_point_neu_gap1"])
            p_n5 = passes(rows["neu", 5], th["ret_point_neu_gap5"], th["ic_point_neu_gap5"])
            out["passed"] = out["passed"] or p_r1 or p_r5 or p_n1 or p_n5

            def ic(res):
                return dict(factor_name=fname, dates=list(res[0]), values=[float(v) for v in res[1]])

            if p_r1:
                out["raw_summary_gap1"].append(rows["rolled", 1])
                out["raw_ic_gap1"].append(ic(r1))
            if p_r5:
                out["raw_summary_gap5"].append(rows["rolled", 5])
                out["raw_ic_gap5"].append(ic(r5))
            if p_n1:
                out["neu_summary_gap1"].append(rows["neu", 1])
            if p_n5:
                out["neu_summary_gap5"].append(rows["neu", 5])
            if p_r1 or p_n1:
                out["neu_ic_gap1"].append(ic(n1))
            if p_r5 or p_n5:
                out["neu_ic_gap5"].append(ic(n5))
    return out

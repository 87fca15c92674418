"""tail_v4_run_candidates on 20 sources x 500 dates x 1,000 stocks, windows
[5, 20], fold on, n_jobs 1, against a numpy/pandas implementation of the same
screening (pandas for reading, ranks and rolling windows, numpy for the
per-date regressions, back-tests and checks), run source by source in one
thread. Prints both timings, the ratio and how many kept candidates the two
agree on.

    .venv/bin/python bench/screening/bench_tail_v4_pipeline.py [--sources 20 --dates 500 --stocks 1000]
"""
import argparse
import math
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "screening"), str(ROOT / "tools")]

import korvanta  # noqa: E402
from candidate_world import noise, predictive, write_source, write_world  # noqa: E402
from screening_reference import DEFAULTS, derived_names  # noqa: E402

WINDOWS = [5, 20]


def read_matrix(path, dates, stocks):
    frame = pd.read_parquet(path)
    frame = frame.drop_duplicates("date", keep="last").set_index("date")
    return frame.reindex(index=dates, columns=stocks).to_numpy(np.float32)


def rolled_block(m):
    ranks = pd.DataFrame(m).rank(axis=1)
    out = [ranks]
    for w in WINDOWS:
        roll = ranks.rolling(w, min_periods=max(1, w // 2))
        out += [roll.mean(), roll.max(), roll.min(), roll.std()]
    return np.stack([o.to_numpy(np.float32) for o in out], axis=2)


def neutralized_block(block, world, operators, style_rows, min_valid=12):
    D, S, K = block.shape
    out = np.full(block.shape, np.nan, np.float32)
    for d, date in enumerate(world.dates):
        x, p = operators[date]
        idx, rows = style_rows[date]
        y = pd.DataFrame(block[d, idx, :].astype(np.float64)).rank(axis=0, method="first").to_numpy()
        valid = ~np.isnan(y)
        enough = valid.sum(axis=0) >= min_valid
        beta = p[:, rows] @ np.where(valid, y, 0.0)
        resid = y - x[rows] @ beta
        resid[:, ~enough] = np.nan
        out[d, idx, :] = resid.astype(np.float32)
    return out


def ordinal(v):
    key = np.where(np.isnan(v), np.inf, v)
    order = np.lexsort((np.arange(len(v)), np.isnan(v), key))
    r = np.empty(len(v), np.int64)
    r[order] = np.arange(len(v))
    return r


def backtest(f, ret, ret_sum, tradable, index_ret, dates, start, gap):
    D, S = f.shape
    finite = f[:-1][np.isfinite(f[:-1])]
    bits = finite.view(np.uint32)
    if len(np.unique(bits[:1000])) < 10 and len(np.unique(bits)) < 10:
        return [math.nan] * 10
    has = np.isfinite(f).any(axis=1)
    usable = [t for t in range(1, D) if dates[t] > start and has[t - 1]]
    if not usable:
        return [math.nan] * 10
    groups = np.zeros((len(usable), 10))
    ratios = np.full(len(usable), np.nan)
    ics = []
    before = tradable.sum(axis=1)
    for a, t in enumerate(usable):
        if a % gap == 0:
            r = t - 1
        ok = np.isfinite(f[r]) & tradable[r] & np.isfinite(ret[t])
        fv, rv = f[r, ok], ret[t, ok].astype(np.float64)
        u = len(fv)
        if (a + 1) % gap == 0:
            ic = math.nan
            if u >= 2:
                diff = ordinal(ret_sum[t, ok]) - ordinal(fv)
                ic = 1.0 - 6.0 * float((diff.astype(np.float64) ** 2).sum()) / ((u * u - 1.0) * u)
            ics.append(ic)
        if u < 10:
            continue
        if before[t - 1] > 0:
            ratios[a] = u / before[t - 1]
        g = np.minimum(9, np.floor(pd.Series(fv).rank().to_numpy() / u * 10.0)).astype(int)
        counts = np.bincount(g, minlength=10)
        groups[a] = np.divide(np.bincount(g, weights=rv, minlength=10), counts, out=np.zeros(10), where=counts > 0)
    long, short = (0, 9) if groups[:, 0].sum() > groups[:, 9].sum() else (9, 0)
    ls = pd.Series(groups[:, long] - groups[:, short])
    ex = pd.Series(groups[:, long] - index_ret[usable])
    ic = pd.Series(ics, dtype=float)
    ic_mean = ic.mean()
    sigma = ic.std(ddof=0)
    ir = abs(ic_mean) / sigma * math.sqrt(250 / gap) if sigma > 1e-12 else math.nan

    def sharpe(x):
        s = x.std(ddof=1)
        return x.mean() / s * 15.811388300841896 if s > 1e-12 else math.nan

    def drawdown(x):
        c = x.fillna(0).cumsum()
        return float((np.maximum(c.cummax(), 0.0) - c).max())

    return [ic_mean, ir, ls.mean() * 250, sharpe(ls), drawdown(ls), float(len(usable)), np.nanmean(ratios),
            ex.mean() * 250, sharpe(ex), drawdown(ex)]


def preflight(f, tradable, th):
    D = f.shape[0]
    finite = np.isfinite(f)
    majority = 0
    for i in range(D):
        row = f[i, finite[i]]
        if len(row):
            majority += np.unique(row.view(np.uint32), return_counts=True)[1].max()
    n_trad = tradable.sum(axis=1)
    rows = n_trad > 0
    zero = ((finite & (f == 0.0) & tradable).sum(axis=1)[rows] / n_trad[rows]).mean() if rows.any() else 0.0
    bad = ((~finite & tradable).sum(axis=1)[rows] / n_trad[rows]).mean() if rows.any() else 0.0
    return majority / D <= th["majority_count_threshold"] and zero < th["zero_max_threshold"] and \
        bad < th["nan_max_threshold"]


def read_style(path):
    """Per date: (codes, exposures) of the style file."""
    frame = pd.read_parquet(path)
    styles = frame.columns[2:43]
    out = {}
    for date, day in frame.groupby(frame.columns[0], sort=False):
        out[int(date)] = (day.iloc[:, 1].tolist(), day[styles].to_numpy(np.float64))
    return out


def reference_run(world, sources, th=DEFAULTS):
    """The kept candidate names per list, reading the inputs and screening every source in turn."""
    a = {name: np.load(path) for name, path in world.paths.items()}
    tradable = a["restrict"] == 0.0
    stock_index = {c[:6]: j for j, c in enumerate(world.stocks)}
    operators, style_rows = {}, {}
    for date, (codes, x) in read_style(world.style_path).items():
        operators[date] = (x, np.linalg.solve(x.T @ x, x.T))
        pairs = sorted((c, stock_index[c], r) for r, c in enumerate(codes) if c in stock_index)
        style_rows[date] = (np.array([p[1] for p in pairs]), np.array([p[2] for p in pairs]))
    kept = {k: [] for k in ("rolled_gap1", "rolled_gap5", "neu_gap1", "neu_gap5")}
    for name, path in sources:
        f = read_matrix(path, world.dates, world.stocks)
        covered = (tradable & ~np.isnan(f) & np.isfinite(a["ret_gap1"])).sum(axis=1)
        n_trad = tradable.sum(axis=1)
        counts = (n_trad > 0) & (covered >= 10)
        rate = (covered[counts] / n_trad[counts]).mean() if counts.any() else 1.0
        if rate < th["cover_rate"]:
            continue
        mean = np.nanmean(np.where(np.isfinite(f), f, np.nan), axis=1, keepdims=True).astype(np.float32)
        folded = np.where(np.isfinite(f), np.abs(f - mean), np.nan).astype(np.float32)
        for base, m in [(name, f), (f"{name}_fold", folded)]:
            rolled = rolled_block(m)
            neu = neutralized_block(rolled, world, operators, style_rows)
            for k, fname in enumerate(derived_names(base, WINDOWS)):
                if not preflight(rolled[:, :, k], tradable, th):
                    continue
                for stage, block in (("rolled", rolled), ("neu", neu)):
                    for gap, ret, ret_sum in ((1, a["ret_gap1"], a["ret_sum_gap1"]), (5, a["ret_gap5"], a["ret_sum_gap5"])):
                        stats = backtest(block[:, :, k], ret, ret_sum, tradable, a["index_ret"], world.dates,
                                         world.backtest_start, gap)
                        suffix = "" if stage == "rolled" else "neu_"
                        ret_point = th[f"ret_point_{suffix}gap{gap}"]
                        ic_point = th[f"ic_point_{suffix}gap{gap}"]
                        if stats[7] >= ret_point or abs(stats[0]) >= ic_point:
                            kept[f"{stage}_gap{gap}"].append(fname)
    return kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sources", type=int, default=20)
    ap.add_argument("--dates", type=int, default=500)
    ap.add_argument("--stocks", type=int, default=1000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        world = write_world(Path(tmp) / "world", dates=args.dates, stocks=args.stocks)
        world.windows = WINDOWS
        sources = []
        for i in range(args.sources):
            values = predictive(world, i, 0.3) if i % 2 else noise(world, i, missing=0.01)
            sources.append((f"src{i:02d}", write_source(world, f"src{i:02d}", values, "int32")))
        names, paths = [n for n, _ in sources], [p for _, p in sources]

        start = time.perf_counter()
        counts = korvanta.tail_v4_run_candidates(**world.arguments(names, paths, cache_root=Path(tmp) / "cache",
                                                                  n_jobs=1))
        native = time.perf_counter() - start
        start = time.perf_counter()
        kept = reference_run(world, sources)
        reference = time.perf_counter() - start

        import json
        agree = []
        for stem, rows in kept.items():
            got = [r["factor_name"] for r in
                   json.loads((Path(tmp) / "cache" / "metrics" / f"summary_{stem}_candidates.json").read_text())]
            agree.append(f"{stem} {len(set(got) & set(rows))}/{len(set(got) | set(rows))}")
    print(f"tail_v4_run_candidates (n_jobs 1): {native:8.2f} s   {counts['candidate_counts']}")
    print(f"numpy/pandas reference:            {reference:8.2f} s")
    print(f"kept candidates in common: {', '.join(agree)}")
    print(f"ratio reference / tail_v4_run_candidates: {reference / native:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()

"""Plain-Python references of the daily theme clustering (the seeded k-means
of segment_reference with a warm-start run), the column z-score over finite
values, the cluster statistics, cross-day alignment and the per-stock factor
set.

Written from the rules, not from the module; only the test files import it.
"""
import math

import numpy as np
from scipy.optimize import linear_sum_assignment

import segment_reference as seg

NO_THEME = -1


def kmeans(z, k, warm=None):
    """The daily clustering's best run over the rows z: (labels, centres).
    `warm` centres of the right count add a first run started from them."""
    settings = seg.DAILY
    k_init = min(k, len(z))
    k_used = max(1, k_init)
    starts = [[list(c) for c in warm]] if warm is not None and len(warm) == k_used else []
    starts += [seg._seed_centres(z, k_init, k_used, seg.Generator(seed), settings["floor"],
                                 settings["floor_inclusive"]) for seed in settings["seeds"]]
    best = ([0] * len(z), [[0.0] * len(z[0])] * k_used)
    best_inertia = seg.LARGEST
    for centres in starts:
        labels, centres, inertia = seg._lloyd(z, centres, settings["max_iterations"], settings["keep_empty"])
        if inertia < best_inertia:
            best_inertia, best = inertia, (labels, centres)
    return best


def zscore(rows):
    """Column z-scores over finite values (population deviation floored at 1e-15)."""
    n = len(rows)
    dim = len(rows[0]) if n else 0
    out = [[math.nan] * dim for _ in range(n)]
    for j in range(dim):
        vals = [r[j] for r in rows if math.isfinite(r[j])]
        if not vals:
            continue
        s = 0.0
        for v in vals:
            s += v
        mean = s / len(vals)
        sq = 0.0
        for v in vals:
            sq += (v - mean) * (v - mean)
        scale = max(math.sqrt(sq / len(vals)), 1e-15)
        for i in range(n):
            if math.isfinite(rows[i][j]):
                out[i][j] = (rows[i][j] - mean) / scale
    return out


def cluster_day(features, k, warm=None):
    """One day's clustering: dict(labels, valid, centers, rows, k)."""
    features = np.asarray(features, dtype=float)
    valid = [s for s in range(len(features)) if np.all(np.isfinite(features[s]))]
    labels = [NO_THEME] * len(features)
    if not valid:
        return dict(labels=labels, valid=[], centers=[[0.0] * features.shape[1]], rows=[], k=0)
    rows = [list(map(float, features[s])) for s in valid]
    best_labels, centers = kmeans(zscore(rows), k, warm)
    for p, s in enumerate(valid):
        labels[s] = best_labels[p]
    return dict(labels=labels, valid=valid, centers=centers, rows=rows, k=max(1, min(k, len(valid))))


def day_chain(days, k, warm_start=True):
    out = []
    for f in days:
        warm = out[-1]["centers"] if warm_start and out and out[-1]["k"] == k else None
        out.append(cluster_day(f, k, warm))
    return out


def cluster_stats(rows, labels, n_clusters):
    sizes = [0.0] * n_clusters
    ret = [0.0] * n_clusters
    amt = [0.0] * n_clusters
    buy = [0.0] * n_clusters
    vol = [0.0] * n_clusters
    finite_returns = [[] for _ in range(n_clusters)]
    for r, g in zip(rows, labels):
        if g < 0 or g >= n_clusters:
            continue
        sizes[g] += 1
        if math.isfinite(r[0]):
            finite_returns[g].append(r[0])
            ret[g] += r[0]
        if math.isfinite(r[2]):
            amt[g] += r[2]
        if math.isfinite(r[3]):
            buy[g] += r[3]
        if math.isfinite(r[1]):
            vol[g] += r[1]
    std = [0.0] * n_clusters
    for g in range(n_clusters):
        if sizes[g] > 0:
            ret[g] /= sizes[g]
            buy[g] /= sizes[g]
            vol[g] /= sizes[g]
        if len(finite_returns[g]) >= 2:
            m = ret[g]
            std[g] = math.sqrt(sum((x - m) ** 2 for x in finite_returns[g]) / (len(finite_returns[g]) - 1))
    return dict(sizes=sizes, mean_returns=ret, return_stds=std, amount_sums=amt, mean_act_buy_ratios=buy,
                mean_intraday_vols=vol)


def _distances(a, b, metric):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if metric == "cosine":
        out = np.ones((len(a), len(b)))
        for i in range(len(a)):
            for j in range(len(b)):
                den = math.sqrt(float(a[i] @ a[i]) * float(b[j] @ b[j]))
                if den > 1e-15:
                    out[i, j] = 1 - float(a[i] @ b[j]) / den
        return out
    return np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))


def align(today, previous, n_stocks, method, metric, threshold):
    """Aligned ids of today's stocks (-1 for none)."""
    k = today["k"]
    if k == 0:
        return [NO_THEME] * n_stocks
    mapping = [0] * k
    if method == "overlap":
        used = [False] * k
        for c in range(k):
            a = {s for s in range(n_stocks) if today["labels"][s] == c}
            best, choice = -1.0, None
            for j in range(k):
                if used[j]:
                    continue
                b = {s for s in range(n_stocks) if previous["labels"][s] == j}
                score = len(a & b) / (len(a | b) + 1e-10)
                if score > best:
                    best, choice = score, j
            mapping[c] = choice
            used[choice] = True
    else:
        d = _distances(today["centers"], previous["centers"], metric)
        rows, cols = linear_sum_assignment(d)
        for r, c in zip(rows, cols):
            mapping[r] = c
        if threshold > 0:
            centers = np.asarray(today["centers"], float)
            limit = float(np.mean(centers.std(axis=0))) * threshold
            nxt = max(mapping) + 1
            for c in range(k):
                if np.nanmin(d[c]) > limit:
                    mapping[c] = nxt
                    nxt += 1
    return [mapping[l] if 0 <= l < k else NO_THEME for l in today["labels"]]


def factor_set(days, features, micro, n_stocks, method="hungarian", metric="euclidean", threshold=-1.0,
               lookback=5):
    """The per-stock factor rows of the last day (16 + 2 n_micro columns)."""
    n_days = len(days)
    ids = [list(days[0]["labels"])]
    for d in range(1, n_days):
        ids.append(align(days[d], days[d - 1], n_stocks, method, metric, threshold))
    n_themes, stats = [], []
    for d in range(n_days):
        valid_ids = [i for i in ids[d] if i != NO_THEME]
        n_themes.append(max(valid_ids) + 1 if valid_ids else 1)
        stats.append(cluster_stats(days[d]["rows"], [ids[d][s] for s in days[d]["valid"]], n_themes[d]))
    n_micro = micro[0].shape[1] if len(micro) else 0
    out = np.full((n_stocks, 16 + 2 * n_micro), np.nan)
    T = n_days - 1
    start = 0 if lookback >= n_days else n_days - lookback
    window = range(start, T + 1) if lookback > 0 else range(0)
    ok = lambda d, t: 0 <= t < n_themes[d]
    for s in range(n_stocks):
        y = [(d - start, stats[d]["mean_returns"][ids[d][s]]) for d in window if ok(d, ids[d][s])]
        if y:
            out[s, 0] = sum(v for _, v in y) / len(y)
        if n_days >= 2 and lookback >= 2 and ok(T - 1, ids[T - 1][s]):
            out[s, 1] = stats[T - 1]["mean_returns"][ids[T - 1][s]]
        if len(y) >= 2:
            x = np.array([p for p, _ in y], float)
            v = np.array([q for _, q in y])
            out[s, 2] = np.polyfit(x, v, 1)[0]
        seen = [ids[d][s] for d in window if ids[d][s] != NO_THEME]
        if seen:
            counts = np.unique(seen, return_counts=True)[1] / len(seen)
            out[s, 11] = -float(np.sum(counts * np.log(counts + 1e-10)))
        L = ids[T][s]
        st = stats[T]
        if ok(T, L):
            out[s, 3:7] = [st["sizes"][L], st["amount_sums"][L], st["mean_returns"][L],
                           st["mean_act_buy_ratios"][L]]
            h = [stats[d]["amount_sums"][L] for d in range(T - min(lookback, T), T) if L < n_themes[d]]
            out[s, 12] = 1.0 if not h else st["amount_sums"][L] / (np.mean(h) + 1e-10)
            out[s, 13] = 0.0
            if len(h) >= 3:
                dev = np.array(h) - np.mean(h)
                den = float(dev @ dev)
                out[s, 13] = 0.0 if abs(den) < 1e-15 else float(dev[1:] @ dev[:-1]) / den
            out[s, 14] = 0.0
            if T > 0 and L < n_themes[T - 1]:
                before = stats[T - 1]["sizes"][L]
                out[s, 14] = (st["sizes"][L] - before) / (before + 1e-10)
            out[s, 15] = st["sizes"][L] / 4000.0
        if n_days >= 2:
            a, b = ids[T][s], ids[T - 1][s]
            if a != NO_THEME and b != NO_THEME:
                if a == b:
                    out[s, 9:11] = 0.0
                elif ok(T, a) and ok(T - 1, b):
                    out[s, 9] = st["mean_returns"][a] - stats[T - 1]["mean_returns"][b]
                    out[s, 10] = st["amount_sums"][a] - stats[T - 1]["amount_sums"][b]
    # Rank in theme and distance to the (aligned) centre.
    last = np.asarray(features[T], float)
    z = np.array(zscore([list(r) for r in last])) if len(last) else np.zeros((0, last.shape[1]))
    centers = days[T]["centers"]
    for t in range(n_themes[T]):
        members = [s for s in range(n_stocks) if ids[T][s] == t]
        if len(members) == 1:
            out[members[0], 7] = 0.5
        elif members:
            finite = sorted((last[s, 0], s) for s in members if math.isfinite(last[s, 0]))
            for i, (_, s) in enumerate(finite):
                out[s, 7] = i / max(len(finite) - 1, 1)
    for s in range(n_stocks):
        L = ids[T][s]
        if 0 <= L < n_themes[T] and L < len(centers) and np.all(np.isfinite(z[s])):
            out[s, 8] = math.sqrt(float(np.sum((z[s] - np.asarray(centers[L])) ** 2)))
    # Micro deviations.
    for m in range(n_micro):
        v = np.asarray(micro[T], float)[:, m]

        def theme_mean(day_ids, values, t):
            vals = [values[s] for s in range(n_stocks) if day_ids[s] == t and math.isfinite(values[s])]
            return sum(vals) / len(vals) if vals else math.nan

        for s in range(n_stocks):
            L = ids[T][s]
            if not (0 <= L < n_themes[T]):
                continue
            tm = theme_mean(ids[T], v, L)
            if not (math.isfinite(v[s]) and math.isfinite(tm)):
                continue
            out[s, 16 + 2 * m] = v[s] - tm
            if n_days >= 2:
                w = np.asarray(micro[T - 1], float)[:, m]
                b = ids[T - 1][s]
                if 0 <= b < n_themes[T]:
                    pm = theme_mean(ids[T - 1], w, b)
                    if math.isfinite(w[s]) and math.isfinite(pm):
                        out[s, 17 + 2 * m] = (v[s] - tm) - (w[s] - pm)
    return out

"""Plain-Python references of the theme clustering: the seeded generator, the
k-means of the daily and the segment-day clustering (same sums in the same
order) and the whole-day segment features the scatter clusters on."""
import math

import numpy as np

MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407
LARGEST = 1.7976931348623157e308

# The two settings of the one k-means routine.
DAILY = dict(seeds=[42 + 1000 * j for j in range(10)], floor=1e-15, floor_inclusive=False,
             max_iterations=300, keep_empty=False)
SEGMENT = dict(seeds=[42 + 997 * r for r in range(8)], floor=1e-12, floor_inclusive=True,
               max_iterations=80, keep_empty=True)


class Generator:
    def __init__(self, seed):
        self.state = seed % 2**64

    def draw(self):
        self.state = (self.state * MULTIPLIER + INCREMENT) % 2**64
        return (self.state >> 33) / 2**31


def sq(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += (x - y) * (x - y)
    return s


def zscore(rows, floor):
    """Column z-scores over finite rows: population deviation, floored."""
    n, dim = len(rows), len(rows[0])
    out = [[0.0] * dim for _ in rows]
    for c in range(dim):
        total = -0.0
        for r in rows:
            total += r[c]
        mu = total / n
        ss = 0.0
        for r in rows:
            ss += (r[c] - mu) ** 2
        sigma = max(math.sqrt(ss / n), floor)
        for i, r in enumerate(rows):
            out[i][c] = (r[c] - mu) / sigma
    return out


def _seed_centres(z, k_init, k_eff, rng, floor, inclusive):
    n = len(z)
    centres = [list(z[int(rng.draw() * n) % n])]
    nearest = [LARGEST] * n
    for c in range(1, k_init):
        for p in range(n):
            d = sq(z[p], centres[c - 1])
            if d < nearest[p] or math.isnan(nearest[p]):
                nearest[p] = d
        total = -0.0
        for d in nearest:
            total += d
        if (total <= floor) if inclusive else (total < floor):
            centres.append(list(z[0]))
            continue
        threshold = rng.draw() * total
        running, chosen = 0.0, 0
        for p in range(n):
            running += nearest[p]
            if running >= threshold:
                chosen = p
                break
        centres.append(list(z[chosen]))
    assert len(centres) == k_eff
    return centres


def _lloyd(z, centres, max_iterations, keep_empty):
    n, dim, k = len(z), len(z[0]), len(centres)
    labels = [0] * n
    for _ in range(max_iterations):
        changed = False
        for p in range(n):
            best, label = LARGEST, 0
            for j in range(k):
                d = sq(z[p], centres[j])
                if d < best:
                    best, label = d, j
            if label != labels[p]:
                changed = True
            labels[p] = label
        sums = [[0.0] * dim for _ in range(k)]
        counts = [0] * k
        for p in range(n):
            counts[labels[p]] += 1
            for c in range(dim):
                sums[labels[p]][c] += z[p][c]
        for j in range(k):
            if counts[j]:
                centres[j] = [v / counts[j] for v in sums[j]]
            elif not keep_empty:
                centres[j] = [0.0] * dim
        if not changed:
            break
    inertia = 0.0
    for p in range(n):
        inertia += sq(z[p], centres[labels[p]])
    return labels, centres, inertia


def kmeans(z, k, seeds, floor, floor_inclusive, max_iterations, keep_empty):
    """Best of the seeded k-means++ runs: (labels, centres)."""
    n = len(z)
    k_init = min(k, n)
    k_eff = max(1, k_init)
    best = (LARGEST, None, None)
    for seed in seeds:
        rng = Generator(seed)
        centres = _seed_centres(z, k_init, k_eff, rng, floor, floor_inclusive)
        labels, centres, inertia = _lloyd(z, centres, max_iterations, keep_empty)
        if inertia < best[0]:
            best = (inertia, labels, centres)
    return best[1], best[2]


def cluster_summaries(summary, k, settings=SEGMENT):
    """Labels per stock (-1 for a non-finite row), centres and the z rows."""
    summary = np.asarray(summary, dtype=float)
    valid = [s for s in range(len(summary)) if np.isfinite(summary[s]).all()]
    labels = np.full(len(summary), -1, dtype=np.int64)
    if not valid:
        return labels, np.zeros((0, summary.shape[1] if summary.ndim == 2 else 0)), {}
    z = zscore([list(map(float, summary[s])) for s in valid], settings["floor"])
    got, centres = kmeans(z, k, **settings)
    labels[valid] = got
    return labels, np.array(centres), dict(zip(valid, z))


def pos_sum(values):
    return sum(max(float(v), 0.0) for v in values if math.isfinite(v))


def whole_day_basics(day):
    """ret, log_amt, net_flow, total_amt, buy_ratio of every stock of one day
    block (minutes x stocks x fields), the whole day as one segment."""
    n_minutes, n_stocks, _ = day.shape
    out = {name: np.full(n_stocks, np.nan) for name in ("ret", "log_amt", "net_flow", "total_amt", "buy_ratio")}
    for s in range(n_stocks):
        opens = [v for v in day[:, s, 0] if v > 0]
        closes = [v for v in day[:, s, 1] if v > 0]
        if opens and closes:
            out["ret"][s] = closes[-1] / opens[0] - 1.0
        amount = pos_sum(day[:, s, 4])
        buy, sell = pos_sum(day[:, s, 6]), pos_sum(day[:, s, 7])
        if math.isfinite(amount):
            out["total_amt"][s] = amount
        if amount > 0:
            out["log_amt"][s] = math.log(amount)
            out["buy_ratio"][s] = buy / amount
            out["net_flow"][s] = (buy - sell) / amount
    return out


def bucket_returns(day, seg_start, seg_end, n_buckets):
    """The ret_path of every stock: bucket close / bucket open - 1."""
    n_minutes, n_stocks, _ = day.shape
    length = seg_end - seg_start
    paths = np.full((n_stocks, n_buckets), np.nan)
    for s in range(n_stocks):
        for b in range(n_buckets):
            lo = seg_start + b * length // n_buckets
            hi = min(n_minutes, seg_start + (b + 1) * length // n_buckets)
            opens = [v for v in day[lo:hi, s, 0] if v > 0]
            closes = [v for v in day[lo:hi, s, 1] if v > 0]
            if opens and closes:
                paths[s, b] = closes[-1] / opens[0] - 1.0
    return paths


def random_block(rng, n_days, n_minutes, n_stocks, n_fields=34):
    """Positive prices around 10 with a drift per stock, random amounts and
    flows: themes that overlap, not well-separated clusters."""
    block = rng.random((n_days, n_minutes, n_stocks, n_fields))
    drift = rng.normal(0, 0.002, size=(n_days, 1, n_stocks))
    walk = 10 * np.exp(np.cumsum(drift + rng.normal(0, 0.003, size=(n_days, n_minutes, n_stocks)), axis=1))
    block[..., 0] = walk * (1 + rng.normal(0, 0.001, size=walk.shape))
    block[..., 1] = walk
    block[..., 2] = walk * 1.002
    block[..., 3] = walk * 0.998
    block[..., 4] = rng.lognormal(10, 1, size=walk.shape)
    block[..., 6] = block[..., 4] * rng.random(walk.shape)
    block[..., 7] = block[..., 4] - block[..., 6]
    return block

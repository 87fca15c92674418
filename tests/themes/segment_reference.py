"""Plain-Python references of the segment-day side of the theme clustering:
the whole-day features the scatter clusters on, bucket returns, the
segment-day clustering of summary rows (with the seeded k-means reference of
theme_cluster_reference) and random minute blocks."""
import math

import numpy as np

from theme_cluster_reference import SEGMENT, kmeans, zscore


def cluster_summaries(summary, k, settings=SEGMENT):
    """Labels per stock (-1 for a non-finite row), centres and the z rows."""
    summary = np.asarray(summary, dtype=float)
    valid = [s for s in range(len(summary)) if np.isfinite(summary[s]).all()]
    labels = np.full(len(summary), -1, dtype=np.int64)
    if not valid:
        return labels, np.zeros((0, summary.shape[1] if summary.ndim == 2 else 0)), {}
    z = zscore([list(map(float, summary[s])) for s in valid])
    got, centres = kmeans(z, k, settings)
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

"""compute_allo_microstructure_features_tris_expanded_v3 on one stock-day
(4,800 ten-level snapshots, 40,000 trades) against the same version-3
pipeline written with numpy (a Python loop over the snapshots for the
detector, numpy.searchsorted ranges and slices for the features); also the
versions 1 and 2 against version 3. Single-threaded."""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # single-threaded throughout

import numpy as np

import korvanta

GUARD = 1e-9
FIVE_MINUTES = 300_000_000_000
SECOND = 10 ** 9
MODES = ["horizontal", "vertical", "both"]
SIDES = ["bid", "ask", "both"]
NAMES = (["trade_exchtime", "trade_price", "trade_volume", "trade_turnover", "trade_flag", "snap_exchtime"]
         + [f"{c}{k}" for c in ("bid_prc", "bid_vol", "ask_prc", "ask_vol") for k in range(1, 11)])


def synthetic_day(n_snaps=4800, n_trades=40000, orders=80, seed=0):
    """A drifting ten-level book 3 s apart with injected large resting orders."""
    rng = np.random.default_rng(seed)
    times = 1_700_000_000 * SECOND + np.arange(n_snaps, dtype=np.int64) * 3 * SECOND
    moves = rng.choice([-1, 0, 1], size=n_snaps, p=[0.1, 0.8, 0.1])
    moves[0] = 0
    best_bid = 1000 + np.cumsum(moves)
    best_ask = best_bid + np.where(rng.random(n_snaps) < 0.8, 1, 2)
    vols = rng.integers(1, 40, size=(2, n_snaps, 10)).astype(np.float64) * 100
    for _ in range(orders):
        side = int(rng.integers(0, 2))
        start = int(rng.integers(0, n_snaps - 10))
        length = int(rng.integers(10, 300))
        tick = best_bid[start] - int(rng.integers(0, 6)) if side == 0 else best_ask[start] + int(rng.integers(0, 6))
        size = float(rng.integers(12, 100) * 1000)
        stop = min(start + length, n_snaps)
        rows = np.arange(start, stop)
        level = (best_bid[rows] - tick) if side == 0 else (tick - best_ask[rows])
        ok = (level >= 0) & (level < 10)
        vols[side, rows[ok], level[ok]] += size
    day = {"snap_exchtime": times}
    for k in range(10):
        day[f"bid_prc{k + 1}"] = (best_bid - k) / 100.0
        day[f"ask_prc{k + 1}"] = (best_ask + k) / 100.0
        day[f"bid_vol{k + 1}"] = vols[0, :, k].copy()
        day[f"ask_vol{k + 1}"] = vols[1, :, k].copy()
    stamps = np.unique(rng.integers(times[0], times[-1] + 60 * SECOND, 2 * n_trades))
    t = np.sort(rng.choice(stamps, n_trades, replace=False))
    i = np.clip(np.searchsorted(times, t, side="right") - 1, 0, n_snaps - 1)
    flag = rng.choice([66, 83, 32], size=n_trades, p=[0.45, 0.45, 0.1]).astype(np.int32)
    price = np.where(flag == 66, best_ask[i], best_bid[i]) / 100.0
    volume = rng.integers(1, 30, n_trades).astype(np.float64) * 100
    day.update(trade_exchtime=t.astype(np.int64), trade_price=price, trade_volume=volume,
               trade_turnover=price * volume, trade_flag=flag)
    return day


# ---- the numpy way --------------------------------------------------------------------------------


def price_keys(p):
    x = p * 10000.0
    return (np.sign(x) * np.floor(np.abs(x) + 0.5)).astype(np.int64)


def last_equal_or_below(idx, b):
    right = np.searchsorted(idx, b, side="right")
    left = np.searchsorted(idx, b, side="left")
    return right - 1 if right > left else left


def build_cache(prc, vol):
    keys = price_keys(prc)
    mask = vol > GUARD
    rows = np.nonzero(mask)[0]
    k, v = keys[mask], vol[mask]
    order = np.argsort(k, kind="stable")
    k, rows, v = k[order], rows[order], v[order]
    cuts = np.flatnonzero(np.diff(k)) + 1
    return {int(kk[0]): (rr, np.cumsum(vv)) for kk, rr, vv in zip(np.split(k, cuts), np.split(rows, cuts),
                                                                      np.split(v, cuts)) if len(kk)}


def cache_avg(cache, key, t, window):
    entry = cache.get(key)
    if entry is None:
        return 0.0
    idx, cum = entry
    end = last_equal_or_below(idx, t)
    if end == 0:
        return 0.0
    start = last_equal_or_below(idx, max(t - window, 0))
    if end <= start:
        return 0.0
    s = cum[end - 1] - (cum[start - 1] if start else 0.0)
    return s / (end - start)


def numpy_detect(prc, vol, times, k1, k2, window, decay):
    n = len(times)
    if n <= window:
        return []
    caches = [build_cache(prc[s], vol[s]) for s in (0, 1)]
    keys = [price_keys(prc[s]) for s in (0, 1)]
    total = vol.sum(axis=2)
    horizontal = (total[:, :, None] - vol > GUARD) & (vol > (total[:, :, None] - vol) * k1)
    vertical = np.zeros_like(horizontal)
    for s in (0, 1):
        for w in range(window, n):
            for j in range(10):
                a = cache_avg(caches[s], int(keys[s][w, j]), w, window)
                vertical[s, w, j] = a > GUARD and vol[s, w, j] > a * k2
    events = []
    for mi, mode in enumerate(MODES):
        fire = horizontal if mode == "horizontal" else vertical if mode == "vertical" else horizontal | vertical
        for si, side in enumerate(SIDES):
            sides = {"bid": [0], "ask": [1], "both": [0, 1]}[side]
            active = [{}, {}]
            for w in range(window, n):
                for s in sides:
                    table = active[s]
                    pw, vw, kw = prc[s, w], vol[s, w], keys[s][w]
                    for j in range(10):
                        key = int(kw[j])
                        ev = table.get(key)
                        if ev is not None:
                            ev[2] = max(ev[2], vw[j])
                            if vw[j] < ev[1] * decay:
                                events.append((mi, si, ev[0], w, pw[j], ev[2], s == 0))
                                del table[key]
                        elif fire[s, w, j]:
                            table[key] = [w, vw[j], vw[j]]
                    for key in list(table):
                        if not (np.abs(pw - key / 10000.0) < GUARD).any():
                            ev = table.pop(key)
                            events.append((mi, si, ev[0], w, key / 10000.0, ev[2], s == 0))
            for s in (0, 1):
                for key, ev in active[s].items():
                    events.append((mi, si, ev[0], n - 1, key / 10000.0, ev[2], s == 0))
    events.sort(key=lambda e: (e[0], e[1], e[2], float(np.round(e[4] * 10000.0))))
    return events


def morphology(t, v, start, end):
    n, d = len(t), end - start
    if n == 0 or d <= 0:
        return [0.0] * 4
    r = (t - start).astype(np.float64)
    skew = 0.0
    if n >= 3:
        c = r - r.mean()
        var = (c * c).sum() / n
        skew = 0.0 if var < GUARD else ((c ** 3).sum() / n) / var ** 1.5
    peak = float(t[np.argmax(v)] - start) / d if (v > 0).any() else 0.0
    if n == 1:
        return [skew, peak, 0.0, 0.0]
    x = np.arange(n, dtype=np.float64)
    dx, dy = x - x.mean(), v - v.mean()
    sxx, syy = (dx * dx).sum(), (dy * dy).sum()
    courage = 0.0 if sxx < GUARD or syy < GUARD else (dy * dx).sum() / (np.sqrt(sxx) * np.sqrt(syy))
    g = np.diff(t).astype(np.float64)
    entropy = 0.0
    if abs(g.max() - g.min()) >= GUARD:
        b = np.minimum(np.floor((g - g.min()) / ((g.max() - g.min()) / 10.0)), 9).astype(np.int64)
        p = np.bincount(b, minlength=10)
        p = p[p > 0] / len(g)
        entropy = float(-(p * np.log(p)).sum())
    return [skew, peak, courage, entropy]


def lower_positions(v, x):
    right = np.searchsorted(v, x, side="right")
    left = np.searchsorted(v, x, side="left")
    return np.where(right > left, right - 1, left)


def numpy_features(ev, day, prc, vol):
    _, _, s0, s1, P, peak, bid = ev
    st, tt = day["snap_exchtime"], day["trade_exchtime"]
    t0, t1 = int(st[s0]), int(st[s1])
    own, opp = (0, 1) if bid else (1, 0)
    a, b = int(lower_positions(st, t0)), int(np.searchsorted(st, t1, side="right"))
    if b <= a:
        return [0.0] * 21
    n = b - a
    T = (t1 - t0) / 1e9
    ta, tb = int(lower_positions(tt, t0)), int(np.searchsorted(tt, t1, side="right"))
    flags, tp, tv = day["trade_flag"][ta:tb], day["trade_price"][ta:tb], day["trade_volume"][ta:tb]
    ally, oppo = (flags == (66 if bid else 83)), (flags == (83 if bid else 66))
    m1d = vol[opp, a:b, :5].sum(axis=1).__truediv__(5.0).sum() / n
    m1 = peak / m1d if m1d > GUARD else 0.0
    op, ov = prc[own, a:b], vol[own, a:b]
    match = np.abs(op - P) < GUARD
    has = match.any(axis=1)
    series = ov[has, np.argmax(match, axis=1)[has]]
    m3 = 0.0
    if len(series) >= 2:
        mean, sd = series.mean(), series.std(ddof=1)
        count = int((np.abs(np.diff(series)) > 0.1 * mean).sum())
        rate = count / T if T > GUARD else 0.0
        m3 = rate if sd < 0.2 * mean else 0.5 * rate
    hit = np.nonzero(np.abs(op[:, 0] - P) < GUARD)[0]
    m7 = (st[a + hit[0]] - t0) / 1e9 if len(hit) else T
    better = (op > P + GUARD) if bid else (op < P - GUARD)
    ahead = (ov * better).sum(axis=1)
    d_event = ahead.sum() / n
    m8 = d_event / peak if peak > GUARD else 0.0
    m9 = float(tv[ally].sum())
    vs, ve = vol[own, s0].sum(), vol[own, s1].sum()
    m10 = max(vs - ve, 0.0) / vs if vs > GUARD else 0.0
    tt_ev = tt[ta:tb]
    mo = morphology(tt_ev[oppo], tv[oppo], t0, t1)
    ma = morphology(tt_ev[ally], tv[ally], t0, t1)
    w0 = max(s0 - 100, 0)
    if s0 > w0:
        wp, wv = prc[own, w0:s0], vol[own, w0:s0]
        d_before = (wv * ((wp > P + GUARD) if bid else (wp < P - GUARD))).sum(axis=1).sum() / (s0 - w0)
    else:
        d_before = d_event
    m15 = d_event / d_before if d_before > GUARD else 1.0
    beyond = (tp > P) if bid else (tp < P)
    pa, pb = int(lower_positions(tt, t0 - FIVE_MINUTES)), int(np.searchsorted(tt, t0, side="right"))
    pre = day["trade_price"][pa:pb]
    r_before = ((pre > P) if bid else (pre < P)).sum() / 300.0
    r_event = beyond.sum() / T if T > GUARD else 0.0
    m16 = r_event / r_before if r_before > GUARD else 1.0
    gap = (prc[1, a:b, 0] - P) if bid else (P - prc[0, a:b, 0])
    dt = np.diff(st[a:b]) / 1e9
    ok = dt > GUARD
    m17 = float((-np.diff(gap)[ok] / dt[ok]).mean()) if ok.any() else 0.0
    mids = (prc[0, :, 0] + prc[1, :, 0]) * 0.5
    F = W = m21 = 0.0
    for t, p in zip(tt_ev[ally], tp[ally]):
        j = int(lower_positions(st, t + 1))
        if j >= len(st):
            continue
        w = np.append(np.diff(st[j:]).astype(np.float64), 1e9)
        u = np.append(np.diff(st[j:]) / 1e9, 0.0)
        m = mids[j:]
        W += w.sum()
        F += w[(m > p) if bid else (m < p)].sum()
        m21 += (u * np.maximum((p - m) if bid else (m - p), 0.0) / p).sum()
    m20 = F / W if W > GUARD else 0.5
    vsum = tv.sum()
    vwap = day["trade_turnover"][ta:tb].sum() / vsum if vsum > GUARD else 0.0
    sa, sb = int(lower_positions(tt, t0 - FIVE_MINUTES)), int(np.searchsorted(tt, t0 - 1, side="right"))
    ea, eb = int(lower_positions(tt, t1 + 1)), int(np.searchsorted(tt, t1 + FIVE_MINUTES, side="right"))
    av = day["trade_volume"][sa:sb].sum() + day["trade_volume"][ea:eb].sum()
    at = day["trade_turnover"][sa:sb].sum() + day["trade_turnover"][ea:eb].sum()
    m22 = vwap - (at / av if av > GUARD else vwap)
    return [m1, m3, m7, m8, m9, m10, *mo, *ma, m15, m16, m17, m8, m20, m21, m22]


def numpy_v3(day, k1=2.0, k2=5.0, window=100, decay=0.5):
    prc = np.stack([np.column_stack([day[f"{s}_prc{k}"] for k in range(1, 11)]) for s in ("bid", "ask")])
    vol = np.stack([np.column_stack([day[f"{s}_vol{k}"] for k in range(1, 11)]) for s in ("bid", "ask")])
    rows = [[] for _ in range(9)]
    for ev in numpy_detect(prc, vol, day["snap_exchtime"], k1, k2, window, decay):
        rows[ev[0] * 3 + ev[1]].append(numpy_features(ev, day, prc, vol))
    tables = [np.nan_to_num(np.array(r, dtype=np.float64).reshape(-1, 21), nan=0.0, posinf=0.0, neginf=0.0)
              for r in rows]
    names = [[f"{m}_{s}_{n}" for n in korvanta.compute_allo_microstructure_features(
        *[np.zeros(0, dtype=day[x].dtype) for x in NAMES])[1]] for m in MODES for s in SIDES]
    return tables, names


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    day = synthetic_day()
    args = [day[n] for n in NAMES]
    t3, (native, _) = timed(lambda: korvanta.compute_allo_microstructure_features_tris_expanded_v3(*args), 3)
    tn, (reference, _) = timed(lambda: numpy_v3(day), 1)
    worst = max((np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-12)) if a.size else 0.0)
                for a, b in zip(native, reference))
    shapes_equal = [a.shape for a in native] == [b.shape for b in reference]
    events = sum(a.shape[0] for a in native)
    print(f"one stock-day: {len(day['snap_exchtime'])} snapshots, {len(day['trade_exchtime'])} trades, "
          f"{events} event rows over the nine combinations")
    print(f"numpy version-3 pipeline       {tn * 1e3:10.1f} ms")
    print(f"tris_expanded_v3 (korvanta)    {t3 * 1e3:10.1f} ms   ratio {tn / t3:6.1f}x (goal >= 10x)")
    print(f"  same tables: shapes {shapes_equal}, largest relative difference {worst:.2e}")
    t1, _ = timed(lambda: korvanta.compute_allo_microstructure_features_tris_expanded(*args), 1)
    t2, _ = timed(lambda: korvanta.compute_allo_microstructure_features_tris_expanded_v2(*args), 1)
    print(f"tris_expanded    (version 1)   {t1 * 1e3:10.1f} ms   {t1 / t3:6.1f}x the time of version 3")
    print(f"tris_expanded_v2 (version 2)   {t2 * 1e3:10.1f} ms   {t2 / t3:6.1f}x the time of version 3")


if __name__ == "__main__":
    main()

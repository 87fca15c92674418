"""Illusion-liquidity distance factors against window covariances from numpy."""
import numpy as np
import pytest

import korvanta

COMBOS = ["cum_T", "cum_F", "rol_T", "rol_F"]


def distances(v, g):
    diag = np.sqrt(sum(v[k] ** 2 / (g[k, k] + 1e-15) for k in range(3)))
    if abs(np.linalg.det(g)) < 1e-15:
        return diag, 0.0
    with np.errstate(invalid="ignore"):
        full = np.sqrt(v @ np.linalg.inv(g) @ v)
    return full, full - diag


def windows(rows, w):
    """Window means, population covariances (numpy.cov, bias=True) and next-row deviations."""
    out = []
    for j in range(len(rows) - w):
        win = rows[j:j + w]
        out.append((rows[j + w] - win.mean(axis=0), np.cov(win.T, bias=True)))
    return out


def third_moments(dev):
    return np.einsum("ik,ik,il->kl", dev, dev, dev) / len(dev)


def adjusted(c, k):
    a = c * (1 + 0.5 * k)
    np.fill_diagonal(a, np.diag(c) + 1e-8)
    return a


def combo(rows, w, standardise):
    first = windows(rows, w)
    if standardise:
        z = np.array([d / np.sqrt(np.diag(c) + 1e-8) for d, c in first]).reshape(-1, 3)
        second = [(d, c + np.eye(3) * 1e-8) for d, c in windows(z, w)]
        m2 = [distances(d, c) for d, c in second]
        dev = np.array([d for d, _ in second]).reshape(-1, 3)
        mats = [c for _, c in second]
    else:
        m2 = [distances(d, c + np.eye(3) * 1e-8) for d, c in first]
        dev = np.array([d for d, _ in first]).reshape(-1, 3)
        mats = [c for _, c in first]
    m3 = [distances(dev[b + w], adjusted(mats[b + w], third_moments(dev[b:b + w])))
          for b in range(len(dev) - w)]
    return m2, m3


def reference(price, volume, turnover, ts, w):
    n = len(price)
    dt = np.maximum(np.diff(ts).astype(float) / 1e9, 1e-9)
    log_dt = np.log(np.concatenate([[1e-9], dt]))
    with np.errstate(divide="ignore", invalid="ignore"):
        log_size = np.log(volume[:n])
        cv = np.concatenate([[0.0], np.cumsum(volume[:n])[:-1]])
        ct = np.concatenate([[0.0], np.cumsum(turnover[:n])[:-1]])
        cum = np.where(cv > 0, ct / np.where(cv > 0, cv, 1), np.nan)
        cum[0] = np.nan
        rol = np.full(n, np.nan)
        for i in range(1, n):
            lo = max(0, i - w)
            vs = volume[lo:i].sum()
            if vs > 0:
                rol[i] = turnover[lo:i].sum() / vs
        results = {}
        for name, vwap in (("cum", cum), ("rol", rol)):
            dev = np.where((vwap > 0) & np.isfinite(vwap) & (price > 0), np.log(price / vwap), np.nan)
            x = np.column_stack([dev, log_size, log_dt])
            results[name] = x[np.isfinite(x).all(axis=1)]
    out = {c: combo(results[c[:3]], w, c.endswith("T")) for c in COMBOS}
    rows = min(min(len(m2), len(m3)) for m2, m3 in out.values())
    matrix = np.full((rows, 32), np.nan)
    for c, name in enumerate(COMBOS):
        m2, m3 = out[name]
        for r in range(rows):
            f2, c2 = m2[len(m2) - rows + r]
            f3, c3 = m3[len(m3) - rows + r]
            matrix[r, 4 * c:4 * c + 4] = [c2, f2, c3, f3]
            with np.errstate(invalid="ignore"):
                matrix[r, 16 + 4 * c:20 + 4 * c] = np.log(np.array([c2, f2, c3, f3]) + 1e-8)
    return matrix, rows, len(results["cum"]), len(results["rol"])


def make_day(n, seed):
    rng = np.random.default_rng(seed)
    price = 10 + np.cumsum(rng.normal(0, 0.01, n))
    volume = rng.integers(1, 50, n) * 100.0
    volume[rng.choice(n, 5, replace=False)] = 0.0
    turnover = price * volume
    ts = (np.cumsum(rng.exponential(2e8, n))).astype(np.int64)
    ts[10:13] = ts[10]
    return price, volume, turnover, ts


@pytest.mark.parametrize("w,n", [(3, 80), (8, 120), (5, 60)])
def test_agrees_with_numpy_inverse(w, n):
    day = make_day(n, seed=w)
    names, matrix = korvanta.illusion_liquidity_distance_factors(*day, w)
    want, rows, m_cum, m_rol = reference(*day, w)
    assert names[:4] == ["factor_cum_T_m2", "full_cum_T_m2", "factor_cum_T_m3", "full_cum_T_m3"]
    assert names[16] == "log_factor_cum_T_m2" and names[31] == "log_full_rol_F_m3"
    assert matrix.shape == (rows, 32) and rows == max(0, min(m_cum, m_rol) - 3 * w) > 0
    # Window moments come from running sums, numpy sums each window afresh:
    # near-singular windows amplify the rounding difference.
    np.testing.assert_allclose(matrix, want, rtol=1e-4, atol=1e-6)


def test_row_count_edges_and_constant_windows():
    day = make_day(40, seed=5)
    assert korvanta.illusion_liquidity_distance_factors(*day, 0)[1].shape == (0, 32)
    _, rows, m_cum, m_rol = reference(*day, 4)
    m = min(m_cum, m_rol)
    for w, want in ((m // 3, m - 3 * (m // 3)), (100, 0)):
        assert korvanta.illusion_liquidity_distance_factors(*day, w)[1].shape == (want, 32)
    # Constant observations: |det| < 1e-15 gives factor 0 and log factor ln(1e-8).
    n = 20
    const = (np.full(n, 10.0), np.full(n, 100.0), np.full(n, 1000.0), np.arange(n, dtype=np.int64) * 10**9)
    _, matrix = korvanta.illusion_liquidity_distance_factors(*const, 2)
    assert matrix.shape == (n - 1 - 6, 32)
    raw = [4, 12]
    assert (matrix[:, raw] == 0).all()
    np.testing.assert_allclose(matrix[:, [16 + r for r in raw]], np.log(1e-8))


def test_lengths_and_small_days():
    price, volume, turnover, ts = make_day(30, seed=1)
    for n in (0, 1):
        with pytest.raises(ValueError, match=f"当前只有{n}条"):
            korvanta.illusion_liquidity_distance_factors(price[:n], volume, turnover, ts, 3)
    for short in range(3):
        args = [volume, turnover, ts]
        args[short] = args[short][:-1]
        with pytest.raises(ValueError, match="长度不能少于"):
            korvanta.illusion_liquidity_distance_factors(price, *args, 3)
    longer = korvanta.illusion_liquidity_distance_factors(price, np.append(volume, 1.0), turnover, ts, 2)[1]
    np.testing.assert_array_equal(longer, korvanta.illusion_liquidity_distance_factors(price, volume, turnover, ts, 2)[1])
    with pytest.raises(TypeError, match="not contiguous"):
        korvanta.illusion_liquidity_distance_factors(price, volume, np.repeat(turnover, 2)[::2], ts, 2)

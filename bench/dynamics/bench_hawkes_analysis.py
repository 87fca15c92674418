"""fit_hawkes_process on 20,000 events against a numpy-vectorised EM of the same iteration (lag-offset
vectorisation over the sorted times); goal 10x."""

import math
import sys
from pathlib import Path

import numpy as np

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from timing import best_of  # noqa: E402


def simulate(n, mu=2.0, alpha=1.5, beta=3.0, seed=11):
    rng = np.random.default_rng(seed)
    t, excite, out = 0.0, 0.0, []
    while len(out) < n:
        bound = mu + excite
        w = rng.exponential(1.0 / bound)
        excite *= math.exp(-beta * w)
        t += w
        if rng.uniform() * bound <= mu + excite:
            out.append(t)
            excite += alpha
    return np.array(out)


def bound(x, lo, hi):
    return lo if math.isnan(x) else min(max(x, lo), hi)


def intensities(t, mu, a, b):
    # The recursion is sequential; a Python loop over a precomputed decay array.
    decay = np.exp(-b * np.diff(t))
    lam = np.empty(len(t))
    lam[0] = mu + a
    prev = lam[0]
    for i, d in enumerate(decay, 1):
        prev = (prev - mu) * d + mu + a
        lam[i] = prev
    return lam


def loglik(t, mu, a, b):
    lam = intensities(t, mu, a, b)
    return np.log(lam).sum() - (mu * (t[-1] - t[0]) + (a / b) * (len(t) - np.exp(-b * (t[-1] - t)).sum()))


def numpy_em(t, iters, mu, a, b, tol):
    n, span = len(t), t[-1] - t[0]
    mu, a = bound(mu, 0.001, 1000), bound(a, 0.001, 1000)
    if a / b >= 0.95:
        a = 0.5 * b
    prev = loglik(t, mu, a, b)
    for k in range(1, iters + 1):
        lam = intensities(t, mu, a, b)
        cut = 10 / b
        roots = np.clip(mu / lam, 0, 1).sum()
        children = decay = 0.0
        lag = 1
        while lag < n:
            gap = t[lag:] - t[:-lag]
            inside = gap <= cut
            if not inside.any():
                break
            ker = np.exp(-b * gap) * inside
            if lag <= 200:
                children += (a * ker / lam[lag:]).sum()
            decay += (gap * ker).sum()
            lag += 1
        mu2 = bound(roots / span, 0.001, 1000)
        if children > 0 and decay > 0:
            a2, b2 = bound(children / n, 0.001, 1000), bound(children / decay, 0.01, 1000)
        else:
            a2, b2 = a, b
        if a2 / b2 >= 0.95:
            a2 = 0.8 * b2
        new = loglik(t, mu2, a2, b2)
        if tol > new - prev or (abs(mu2 - mu) < tol and abs(a2 - a) < tol and abs(b2 - b) < tol) or k == iters:
            return mu2, a2, b2
        mu, a, b, prev = mu2, a2, b2, new


def heuristic_start(t):
    gaps = np.sort(np.diff(t))
    beta = 1.3862943611198906 / max(gaps[len(gaps) // 2], 0.001)
    return (len(t) / (t[-1] - t[0])) * 0.25, 0.6 * beta, beta


def main():
    t = simulate(20_000)
    v = np.ones(len(t))
    for guess in (None, (1.0, 1.0, 2.0)):
        run(t, v, guess)


def run(t, v, guess):
    start = guess or heuristic_start(t)
    ours, fit = best_of(lambda: korvanta.fit_hawkes_process(t, v, initial_guess=guess), 5)
    base, params = best_of(lambda: numpy_em(t, 1000, *start, 1e-6), 2)
    assert np.allclose((fit["mu"], fit["alpha"], fit["beta"]), params, rtol=1e-6)
    print(f"fit_hawkes_process, {len(t)} events, start {'heuristic' if guess is None else guess}: korvanta {ours * 1e3:.1f} ms (EM, log-likelihood and clusters), "
          f"numpy EM {base * 1e3:.1f} ms, ratio {base / ours:.1f}x (goal 10x)")


if __name__ == "__main__":
    main()

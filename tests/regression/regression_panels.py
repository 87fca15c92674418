"""Seeded test data of the regression tests and benchmarks: AR(1) panels of
T time steps by N stocks, standardised per column, with optional NaN cells
and constant columns."""

import numpy as np


def ar1_panel(t, n, seed=0, phi=0.5, nan_share=0.0, constant_columns=(), standardise=True):
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal((t, n))
    panel = np.empty((t, n))
    if t:
        panel[0] = noise[0]
    for i in range(1, t):
        panel[i] = phi * panel[i - 1] + noise[i]
    if standardise and t > 1:
        panel = (panel - panel.mean(axis=0)) / panel.std(axis=0)
    for c in constant_columns:
        panel[:, c] = 1.0
    if nan_share:
        panel[rng.random((t, n)) < nan_share] = np.nan
    return panel


def ar1_series(n, seed=0, phi=0.5, scale=1.0):
    return scale * ar1_panel(n, 1, seed=seed, phi=phi, standardise=False)[:, 0]

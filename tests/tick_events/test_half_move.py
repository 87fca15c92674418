"""Half-move timing: the four forms against plain Python references written from their rules."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvanta

FORMS = ["find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
         "super_find_half_extreme_time"]


def finite(x):
    return math.isfinite(x)


def per_row(times, prices, row):
    """NaN for rows with a non-finite price, row(t, i) for the others (t in seconds)."""
    t = [x / 1e9 for x in times]
    return [row(t, i) if finite(prices[i]) else math.nan for i in range(len(t))]


def ref_energy(times, prices, w, direction):
    def row(t, i):
        n, p = len(t), prices[i]
        if i == n - 1:
            return 0.0
        end = next((k for k in range(i + 1, n) if t[k] - t[i] >= w and finite(prices[k])), None)
        if end is None:
            return 0.0
        d = prices[end] - p
        if (direction == "pos" and d <= 0) or (direction == "neg" and d >= 0):
            return math.nan
        energy = abs(d) / p
        if energy <= 0:
            return 0.0
        for k in range(i + 1, n):
            if t[k] - t[i] > w:
                break
            if finite(prices[k]) and abs(prices[k] - p) / p >= 0.5 * energy:
                return t[k] - t[i]
        return w
    return per_row(times, prices, row)


def direction_choice(rise, drop, direction):
    """(rising, target) or a final value ('nan' / 'keep')."""
    if direction == "pos":
        return ("nan", None) if rise <= 0 else (True, rise * 0.5)
    if direction == "neg":
        return ("nan", None) if drop <= 0 else (False, -0.5 * drop)
    if max(rise, drop) <= 0:
        return ("keep", None)
    return (True, rise * 0.5) if rise > drop else (False, -0.5 * drop)


def ref_extreme(times, prices, w, direction):
    def row(t, i):
        p = prices[i]
        window = []
        for k in range(i, len(t)):
            if not t[k] - t[i] <= w:
                break
            if finite(prices[k]):
                window.append(k)
        rel = {k: (prices[k] - p) / p for k in window}
        rise = max([0.0] + list(rel.values()))
        drop = max([0.0] + [-r for r in rel.values()])
        rising, target = direction_choice(rise, drop, direction)
        if rising in ("nan", "keep"):
            return math.nan if rising == "nan" else w
        hit = next((k for k in window if (rel[k] >= target if rising else rel[k] <= target)), None)
        return w if hit is None else t[hit] - t[i]
    return per_row(times, prices, row)


def ref_bisect(times, prices, w, direction, super_form):
    def row(t, i):
        n, p = len(t), prices[i]
        end = next((k for k in range(i + 1, n) if not t[k] - t[i] <= w), n)
        if end <= i + 1:
            return w
        inv = 0.0 if p == 0 else 1.0 / p
        rel = lambda k: (prices[k] - p) * inv
        vals = [rel(k) for k in range(i + 1, end) if finite(prices[k])]
        rise, drop = max([0.0] + vals), max([0.0] + [-v for v in vals])
        rising, target = direction_choice(rise, drop, direction)
        if rising in ("nan", "keep"):
            return math.nan if rising == "nan" else w
        target = (rise if rising else drop) * 0.5 * (1.0 if rising else -1.0)
        cond = (lambda k: rel(k) >= target) if rising else (lambda k: rel(k) <= target)
        lo, hi, found = i + 1, end - 1, None
        while lo <= hi:
            mid = lo + (hi - lo) // 2
            if not finite(prices[mid]):
                if super_form and not rising:
                    hi = mid - 1
                else:
                    lo = mid + 1
            elif cond(mid):
                found, hi = mid, mid - 1
            else:
                lo = mid + 1
        if found is None and super_form:
            found = next((k for k in range(i + 1, end) if finite(prices[k]) and cond(k)), None)
        return w if found is None else t[found] - t[i]
    return per_row(times, prices, row)


REFERENCES = {
    "find_half_energy_time": ref_energy,
    "find_half_extreme_time": ref_extreme,
    "fast_find_half_extreme_time": lambda *a: ref_bisect(*a, super_form=False),
    "super_find_half_extreme_time": lambda *a: ref_bisect(*a, super_form=True),
}


def random_day(seed, n=1500):
    rng = np.random.default_rng(seed)
    # whole seconds keep window edges exact; zero steps give shared time stamps
    steps = rng.choice([0, 0, 1, 1, 2, 3, 5, 8], size=n)
    times = (34200 + np.cumsum(steps)).astype(np.float64) * 1e9
    prices = 10 + 0.01 * np.cumsum(rng.choice([-2, -1, 0, 0, 1, 2], size=n))
    prices[rng.choice(n, size=n // 40, replace=False)] = np.nan
    prices[rng.choice(n, size=3, replace=False)] = np.inf
    return times, prices


def assert_same(got, expected):
    assert isinstance(got, list) and len(got) == len(expected)
    np.testing.assert_array_equal(np.array(got), np.array(expected, dtype=float))


@pytest.mark.parametrize("name", FORMS)
@pytest.mark.parametrize("direction", ["ignore", "pos", "neg", "POS"])
@pytest.mark.parametrize("window", [5.0, 3.0])
def test_forms_match_their_references_on_random_days(name, direction, window):
    times, prices = random_day(hash((direction, window)) % 1000)
    got = getattr(korvanta, name)(times, prices, time_window=window, direction=direction)
    assert_same(got, REFERENCES[name](list(times), list(prices), window, direction))


@pytest.mark.parametrize("name", FORMS)
def test_last_row_and_non_finite_rows(name):
    times = np.array([0.0, 1e9, 2e9])
    prices = np.array([np.nan, np.inf, 10.0])
    got = {d: getattr(korvanta, name)(times, prices, direction=d) for d in ("ignore", "pos")}
    assert math.isnan(got["ignore"][0]) and math.isnan(got["ignore"][1])
    last = {"find_half_energy_time": (0.0, 0.0), "find_half_extreme_time": (5.0, math.nan)}.get(name, (5.0, 5.0))
    np.testing.assert_array_equal([got["ignore"][2], got["pos"][2]], last)


def test_window_edge_is_end_row_of_energy_and_inside_the_extreme_window():
    times = np.array([0.0, 2e9, 5e9])
    prices = np.array([10.0, 10.05, 10.2])
    assert korvanta.find_half_energy_time(times, prices) == [5.0, 0.0, 0.0]
    # the row exactly 5 s away holds the extreme: half of it is reached at that row
    assert korvanta.find_half_extreme_time(times, prices)[0] == 5.0
    # window running past the last row: 0.0, not the window
    assert korvanta.find_half_energy_time(times, prices, time_window=9.0) == [0.0, 0.0, 0.0]


def test_tie_of_rise_and_drop_searches_downward():
    times = np.array([0.0, 1e9, 2e9])
    prices = np.array([10.0, 11.0, 9.0])
    for name in FORMS[1:]:
        assert getattr(korvanta, name)(times, prices)[0] == 2.0, name


def test_zero_price_row_in_the_bisection_forms():
    times = np.array([0.0, 1e9, 2e9])
    prices = np.array([0.0, 1.0, 2.0])
    for name in FORMS[2:]:
        got = getattr(korvanta, name)
        assert got(times, prices)[0] == 5.0
        assert math.isnan(got(times, prices, direction="pos")[0])


@pytest.mark.parametrize("name", FORMS)
def test_budget_returns_all_nan(name):
    times, prices = random_day(5, n=50)
    got = getattr(korvanta, name)(times, prices, timeout_seconds=0.0)
    assert len(got) == 50 and all(math.isnan(v) for v in got)
    assert_same(getattr(korvanta, name)(times, prices, timeout_seconds=60.0), getattr(korvanta, name)(times, prices))


@pytest.mark.parametrize("name", FORMS)
def test_arguments(name):
    f = getattr(korvanta, name)
    assert f(np.zeros(0), np.zeros(0)) == []
    times, prices = random_day(3, n=40)
    # strided views read through their strides
    assert_same(f(np.repeat(times, 2)[::2], np.repeat(prices, 2)[::2]), f(times, prices))
    # prices longer than times: the surplus is ignored
    assert_same(f(times[:10], prices), f(times[:10], prices[:10]))
    with pytest.raises(ValueError, match="^prices holds 5 values, fewer than the 40 of times$"):
        f(times, prices[:5])
    with pytest.raises(TypeError, match="argument 'times'"):
        f(times.astype(np.int64), prices)
    with pytest.raises(TypeError, match="argument 'prices'"):
        f(times, prices.reshape(2, 20))
    with pytest.raises(TypeError, match="argument 'time_window'"):
        f(times, prices, time_window=None)
    with pytest.raises(TypeError, match="argument 'direction'"):
        f(times, prices, direction=None)


def test_super_form_identical_for_one_and_eight_threads():
    script = textwrap.dedent("""
        import sys, numpy as np, korvanta
        rng = np.random.default_rng(42)
        n = 5000
        times = (34200 + np.cumsum(rng.choice([0, 1, 2, 3], size=n))).astype(float) * 1e9
        prices = 10 + 0.01 * np.cumsum(rng.choice([-1, 0, 1], size=n))
        prices[::37] = np.nan
        out = korvanta.super_find_half_extreme_time(times, prices, time_window=8.0)
        sys.stdout.write(np.array(out).tobytes().hex())
    """)
    outputs = []
    for threads in ("1", "8"):
        env = dict(os.environ, KORVANTA_NUM_THREADS=threads, PYTHONPATH=":".join(sys.path))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1] and len(outputs[0]) == 5000 * 16

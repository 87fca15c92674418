"""Row-wise tick analytics on 200,000 trades against numpy idioms: find_local_peaks_within_window and
find_half_extreme_time (searchsorted window ends, masked sliding_window_view maxima), mark_follow_groups
(a per-row numpy loop); super_find_half_extreme_time on the process-wide pool for comparison."""

import sys
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import korvanta

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from timing import best_of  # noqa: E402


def synthetic_day(n=200_000, seed=0):
    rng = np.random.default_rng(seed)
    gaps = rng.choice([0.0, 0.01, 0.02, 0.05, 0.1, 0.2], size=n, p=[0.3, 0.2, 0.2, 0.15, 0.1, 0.05])
    seconds = 34200 + np.cumsum(gaps) * 1.0
    times = np.round(seconds * 1000) * 1e6  # whole milliseconds in nanoseconds
    prices = np.round(10 + 0.01 * np.cumsum(rng.choice([-1, 0, 0, 0, 1], size=n)), 2)
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0], size=n)
    return times, prices, volumes


def window_view(values, times_s, window, fill):
    """Each row's later rows inside the window, as a masked sliding view (width = the widest window)."""
    n = len(values)
    ends = np.searchsorted(times_s, times_s + window, side="right")
    width = int((ends - np.arange(n)).max())
    padded = np.concatenate([values, np.full(width, fill)])
    view = sliding_window_view(padded, width)[:n]
    inside = np.arange(width)[None, :] < (ends - np.arange(n))[:, None]
    return view, inside


def numpy_peaks(times, prices, window):
    t = times / 1e9
    view, inside = window_view(prices, t, window, -np.inf)
    later = np.where(inside[:, 1:], view[:, 1:], -np.inf).max(axis=1)
    return later <= prices


def numpy_half_extreme(times, prices, window):
    t = times / 1e9
    view, inside = window_view(prices, t, window, np.nan)
    rel = (view - prices[:, None]) / prices[:, None]
    rel = np.where(inside, rel, np.nan)
    rise = np.maximum(np.nanmax(rel, axis=1), 0.0)
    drop = np.maximum(np.nanmax(-rel, axis=1), 0.0)
    rising = rise > drop
    target = np.where(rising, rise * 0.5, -0.5 * drop)
    crossed = np.where(rising[:, None], rel >= target[:, None], rel <= target[:, None]) & inside
    first = crossed.argmax(axis=1)
    tview, _ = window_view(t, t, window, np.nan)
    out = np.where(crossed.any(axis=1), tview[np.arange(len(t)), first] - t, window)
    return np.where(np.maximum(rise, drop) <= 0, window, out)


def numpy_follow_groups(times, prices, volumes, window=0.1):
    t = times / 1e9
    ends = np.searchsorted(t, t + window, side="right")
    group = np.zeros(len(t), dtype=np.int64)
    counter = 0
    for i in range(len(t)):
        if group[i]:
            continue
        seg = slice(i, ends[i])
        match = (np.abs(prices[seg] - prices[i]) < 1e-10) & (np.abs(volumes[seg] - volumes[i]) < 1e-10)
        if match.any():
            counter += 1
            group[seg][match] = counter
    return group



def report(name, native_s, numpy_s, goal):
    print(f"  {name:32s} korvanta {native_s * 1e3:8.1f} ms   numpy {numpy_s * 1e3:9.1f} ms   "
          f"ratio = {numpy_s / native_s:6.1f}x (goal >= {goal}x)")


def main():
    times, prices, volumes = synthetic_day()
    print(f"row-wise tick analytics on {len(times)} trades (single thread unless noted)")

    native_s, native = best_of(lambda: korvanta.find_local_peaks_within_window(times, prices, 5.0), 3)
    numpy_s, reference = best_of(lambda: numpy_peaks(times, prices, 5.0), 1)
    assert np.array_equal(np.array(native), reference)
    report("find_local_peaks_within_window", native_s, numpy_s, 10)

    native_s, native = best_of(lambda: korvanta.find_half_extreme_time(times, prices, time_window=5.0), 3)
    numpy_s, reference = best_of(lambda: numpy_half_extreme(times, prices, 5.0), 1)
    np.testing.assert_allclose(native, reference, rtol=1e-9)
    report("find_half_extreme_time", native_s, numpy_s, 10)
    super_s, _ = best_of(lambda: korvanta.super_find_half_extreme_time(times, prices, time_window=5.0), 3)
    print(f"  {'super_find_half_extreme_time':32s} korvanta {super_s * 1e3:8.1f} ms   (process-wide pool)")

    native_s, native = best_of(lambda: korvanta.mark_follow_groups(times, prices, volumes), 3)
    numpy_s, reference = best_of(lambda: numpy_follow_groups(times, prices, volumes), 1)
    assert np.array_equal(np.array(native), reference)
    report("mark_follow_groups", native_s, numpy_s, 10)


if __name__ == "__main__":
    main()

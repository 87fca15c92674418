"""A caller's mistake is an ordinary exception (ValueError, TypeError for a
type or shape, MemoryError for a result too large), never the internal
failure, which derives from BaseException and escapes `except Exception`.

One table per cause, across the functions that check it, with the message.
"""
import math
import re

import numpy as np
import pytest

import korvanta

N = 40
NAN = math.nan


def tape(n=N):
    rng = np.random.default_rng(7)
    times = np.cumsum(rng.integers(1, 3, n)).astype(np.float64) * 1e9
    prices = 10.0 + np.round(rng.normal(0, 0.02, n).cumsum(), 2)
    volumes = rng.integers(1, 4, n).astype(np.float64) * 100
    flags = rng.choice([66, 83], n).astype(np.int64)
    return times, prices, volumes, flags


def raises_ordinary(error, message, call):
    """`call` raises `error` with exactly `message`, and an `except Exception` catches it."""
    with pytest.raises(error, match=message) as caught:
        try:
            call()
        except Exception:  # noqa: BLE001  (what a researcher's loop over stocks does)
            raise
        else:
            pytest.fail("no exception")
    assert isinstance(caught.value, Exception)
    assert not isinstance(caught.value, korvanta.InternalFailure)


# ---- one array shorter than another ------------------------------------------------------

HALF_MOVES = ["find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
              "super_find_half_extreme_time"]


def _short_calls(m):
    """(label, short argument, reference argument, call) of every function given
    one array of m rows beside arrays of N."""
    times, prices, volumes, flags = tape()
    calls = [(name, "prices", "times", lambda name=name: getattr(korvanta, name)(times, prices[:m]))
             for name in HALF_MOVES]
    calls += [
        ("find_local_peaks_within_window", "prices", "times",
         lambda: korvanta.find_local_peaks_within_window(times, prices[:m], 5.0)),
        ("mark_follow_groups", "volumes", "times", lambda: korvanta.mark_follow_groups(times, prices, volumes[:m])),
        ("mark_follow_groups_with_flag", "flags", "times",
         lambda: korvanta.mark_follow_groups_with_flag(times, prices, volumes, flags[:m])),
        ("find_follow_volume_sum_same_price", "prices", "times",
         lambda: korvanta.find_follow_volume_sum_same_price(times, prices[:m], volumes)),
        ("find_follow_volume_sum_same_price_and_flag", "flags", "times",
         lambda: korvanta.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags[:m])),
        ("transfer_entropy", "y_", "x_", lambda: korvanta.transfer_entropy(list(prices), list(volumes[:m]), 1, 3)),
    ]
    return calls


@pytest.mark.parametrize("m", [N // 4, 1, 0], ids=["quarter", "one row", "none"])
@pytest.mark.parametrize("index", range(len(_short_calls(0))), ids=[label for label, *_ in _short_calls(0)])
def test_an_array_shorter_than_the_rows_is_a_value_error_naming_both(index, m):
    _, short, reference, call = _short_calls(m)[index]
    values = "value" if m == 1 else "values"
    raises_ordinary(ValueError, f"^{short} holds {m} {values}, fewer than the {N} of {reference}$", call)


@pytest.mark.parametrize("call, message", [
    (lambda: korvanta.compute_affine_centroid([[10.0], [10.0]], [[1.0]], [[10.1], [10.1]], [[1.0], [1.0]]),
     "^bid_vols, ask_prices and ask_vols must hold a row for every snapshot of bid_prices$"),
    (lambda: korvanta.compute_affine_centroid([[10.0, 9.9]], [[1.0]], [[10.1]], [[1.0]]),
     "^bid volumes hold no value at level 2$"),
    (lambda: korvanta.compute_affine_centroid([[10.0]], [[1.0]], [[10.1]], [[]]),
     "^ask volumes hold no value at level 1$"),
], ids=["fewer volume rows", "bid level without volume", "ask level without volume"])
def test_order_book_rows_without_volumes_are_a_value_error(call, message):
    raises_ordinary(ValueError, message, call)


# ---- NaN where the values must be ordered --------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: korvanta.transfer_entropy([NAN] * 8, [1.0] * 8, 1, 3), "^NaN cannot be compared while ranking$"),
    (lambda: korvanta.transfer_entropy([1.0] * 8, [NAN] * 8, 1, 3), "^NaN cannot be compared while ranking$"),
    (lambda: korvanta.rolling_effective_memory_length(np.full(60, NAN), 20, 3), "^NaN cannot be ordered$"),
    (lambda: korvanta.rolling_information_gain(np.full(60, NAN), 20, 3), "^NaN cannot be ordered$"),
    (lambda: korvanta.rolling_information_gain_fast(np.full(60, NAN), 20, 3), "^NaN cannot be ordered$"),
    (lambda: korvanta.calculate_effective_memory_length(np.full(60, NAN), 3, 2), "^NaN cannot be ordered$"),
    (lambda: korvanta.lz_complexity_detailed(np.full(10, NAN), [0.5]), "^NaN cannot be ordered$"),
], ids=["transfer_entropy x", "transfer_entropy y", "rolling_effective_memory_length", "rolling_information_gain",
        "rolling_information_gain_fast", "calculate_effective_memory_length", "lz_complexity_detailed"])
def test_nan_only_input_to_a_ranking_is_a_value_error(call, message):
    raises_ordinary(ValueError, message, call)


# ---- zero for a divisor ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["transfer_entropy", "transfer_entropy_safe"])
@pytest.mark.parametrize("x, y, k", [([1.0, 3.0, 2.0, 5.0], [2.0, 1.0, 4.0, 3.0], 1), ([1.0], [2.0], 3), ([], [], 0)],
                         ids=["series", "shorter than k", "empty"])
def test_zero_classes_are_refused_whatever_the_series(name, x, y, k):
    raises_ordinary(ValueError, "^attempt to divide by zero$", lambda: getattr(korvanta, name)(x, y, k, 0))


# ---- unknown and empty option texts ---------------------------------------------------------------------

def _rolling(name):
    return lambda text: getattr(korvanta, name)(np.arange(4.0), np.arange(4.0), 1.0, text, True)


OPTIONS = [
    ("rank_axis1 method", lambda text: korvanta.rank_axis1(np.ones((2, 3)), method=text), "不支持的method: "),
    ("rank_axis1 na_option", lambda text: korvanta.rank_axis1(np.ones((2, 3)), na_option=text),
     "不支持的na_option: "),
    ("pandas_series_rank method", lambda text: korvanta.pandas_series_rank(np.ones(3), method=text),
     "不支持的method: "),
    ("pandas_series_rank na_option", lambda text: korvanta.pandas_series_rank(np.ones(3), na_option=text),
     "不支持的na_option: "),
    ("rolling_window_stat", _rolling("rolling_window_stat"), "不支持的统计类型: "),
    ("rolling_window_stat_backward", _rolling("rolling_window_stat_backward"), "不支持的统计类型: "),
]


@pytest.mark.parametrize("text", ["not_a_known_option", "", "Mean"])
@pytest.mark.parametrize("call, prefix", [o[1:] for o in OPTIONS], ids=[o[0] for o in OPTIONS])
def test_an_unknown_option_text_is_a_value_error(call, prefix, text):
    raises_ordinary(ValueError, f"^{prefix}{text}$", lambda: call(text))


def test_rank_axis1_refuses_an_unknown_method_whatever_the_data():
    for data in (np.zeros((0, 3)), np.zeros((3, 0)), np.full((2, 2), NAN)):
        raises_ordinary(ValueError, "^不支持的method: foo$", lambda: korvanta.rank_axis1(data, method="foo"))


# ---- thread counts no machine can start --------------------------------------------------------------------

# Each call runs in a child capped at 1 GiB of address space beyond its
# imports: a call that started the threads instead of refusing them fails
# there, not the machine.
THREAD_COUNT_CALLS = r"""
import json, os, resource, sys
sys.path[:0] = {paths!r}
import korvanta

folder, n_jobs = sys.argv[1], int(sys.argv[2])
cases = {{
    name: lambda name=name: getattr(korvanta, name)(
        ["f"], [os.path.join(folder, "f.parquet")], [20240102], ["000001"], [5], False, n_jobs, 1,
        os.path.join(folder, "cache"), os.path.join(folder, "style.parquet"),
        *[os.path.join(folder, stem + ".npy") for stem in
          ("ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5", "restrict", "index_ret")], 20240102)
    for name in ("tail_v4_run_candidates", "tail_v5_run_candidates")
}}
cases["run_factor_pipeline"] = lambda: korvanta.run_factor_pipeline(
    "observable_order", [[20230105, "000001"]], n_jobs, os.path.join(folder, "b.bin"), 3, [20230104, 20230105])
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), size + (1 << 30)))
outcomes = {{}}
for name, call in cases.items():
    try:
        call()
        outcomes[name] = ["returned", "", os.listdir(folder)]
    except Exception as e:
        outcomes[name] = [type(e).__name__, str(e), os.listdir(folder)]
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("n_jobs", [10 ** 9, 2 ** 62])
def test_a_thread_count_beyond_the_machine_is_refused_before_anything(n_jobs, tmp_path):
    import json
    import subprocess
    import sys
    script = tmp_path / "calls.py"
    script.write_text(THREAD_COUNT_CALLS.format(paths=sys.path))
    folder = tmp_path / "work"
    folder.mkdir()
    done = subprocess.run([sys.executable, str(script), str(folder), str(n_jobs)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert sorted(outcomes) == ["run_factor_pipeline", "tail_v4_run_candidates", "tail_v5_run_candidates"]
    for name, (error, message, made) in outcomes.items():
        assert error == "ValueError" and re.fullmatch(r"n_jobs 不能超过本机的线程数上限 \d+", message), (name, message)
        assert made == [], name  # nothing was made


# ---- a row of values no child's reply could carry ---------------------------------------------------------

def never_run(date, code=None):
    raise AssertionError("no task may run")


ROW_TOO_LONG = [
    ("run_pools_queue", lambda b, n: korvanta.run_pools_queue(never_run, [[20240105, "000001"]], 2, b, n)),
    ("run_pools_queue_date_only", lambda b, n: korvanta.run_pools_queue_date_only(never_run, [20240105], 2, b, n)),
    ("run_factor_pipeline threads", lambda b, n: korvanta.run_factor_pipeline(
        "observable_order", [[20240105, "000001"]], 2, b, n, [20240104, 20240105], mode="thread")),
    ("run_factor_pipeline processes", lambda b, n: korvanta.run_factor_pipeline(
        "observable_order", [[20240105, "000001"]], 2, b, n, [20240104, 20240105])),
]


@pytest.mark.parametrize("length", [29826049, 10 ** 9])
@pytest.mark.parametrize("call", [c for _, c in ROW_TOO_LONG], ids=[name for name, _ in ROW_TOO_LONG])
def test_a_row_longer_than_one_reply_carries_is_refused_before_anything_is_made(tmp_path, call, length):
    # Otherwise the tasks ran, and every result was lost at the final write.
    raises_ordinary(ValueError, f"^expected_result_length must be at most 29826048, got {length}: a task's padded "
                                "row must come back in one reply of at most 256 MiB$",
                    lambda: call(str(tmp_path / "b.bin"), length))
    assert list(tmp_path.iterdir()) == []


# ---- other arguments --------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: korvanta.dct_1d(np.ones(3), 2 ** 62),
    lambda: korvanta.dct_2d(np.ones((3, 4)), 2 ** 62),
    lambda: korvanta.dct_2d(np.ones((3, 2 ** 4)), 2 ** 60),
], ids=["dct_1d", "dct_2d", "dct_2d k times m beyond 64 bits"])
def test_a_result_too_large_is_a_memory_error(call):
    raises_ordinary(MemoryError, "^the k DCT coefficients asked for do not fit in memory$", call)


def test_a_strided_array_is_a_type_error():
    a = np.arange(6, dtype=np.int64)
    call = lambda: korvanta.order_neighborhood_analysis(a[::2], a[:3], np.ones(3), a[:3])  # noqa: E731
    raises_ordinary(TypeError, "^The given array is not contiguous$", call)

"""Every call that builds a pool for itself returns the same result whatever
the pool's size: the pool sizes it takes as an argument (1, 2, 3 and its
default), the CPUs the process may use (1, 2, 3 and all), which bound
every pool, and the threads a user's process limit lets the pools start.
Each CPU count runs in a child of its own, bound before it imports
korvanta; the inputs are large enough that the pools get as many threads
as they may have."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta
from unprivileged import run_unprivileged, why_no_unprivileged_child

MODULE_DIR = str(Path(korvanta.__file__).resolve().parent)
TESTS = Path(__file__).resolve().parent
HELPERS = [MODULE_DIR, str(TESTS.parent / "tools"), str(TESTS / "backup"), str(TESTS / "themes")]
CPUS = sorted(os.sched_getaffinity(0))

# Each case: its inputs made from `rng` in `work`, then calls(size) for the
# pool sizes of its argument (None: the call has no such argument).
CASES = {
    "dataframe_corrwith": ("""
a, b = rng.normal(size=(4000, 60)), rng.normal(size=(4000, 60))
a[::7, 3] = np.nan
""", None, "korvanta.dataframe_corrwith(a, b)"),
    "matrix_eigenvalue_analysis": ("m = rng.normal(size=(237, 4))", None, "korvanta.matrix_eigenvalue_analysis(m)"),
    "matrix_eigenvalue_analysis_modified": ("m = rng.normal(size=(120, 6))", None,
                                            "korvanta.matrix_eigenvalue_analysis_modified(m)"),
    "matrix_eigenvalue_analysis_modified_ultra": ("m = rng.normal(size=(120, 6))", None,
                                                  "korvanta.matrix_eigenvalue_analysis_modified_ultra(m)"),
    "fast_correlation_matrix": ("x = rng.normal(size=(2000, 40)); x[::5, 2] = np.nan", (1, 2, 3, 10),
                                "korvanta.fast_correlation_matrix(x, max_workers=size)"),
    "rolling_correlation_mean": ("r = rng.normal(size=(400, 12))", (1, 2, 3, 10),
                                 "korvanta.rolling_correlation_mean(r, 30, max_workers=size)"),
    "rolling_dtw_distance": ("""
son, template = rng.normal(size=300), rng.normal(size=20)
times = np.cumsum(rng.uniform(1e8, 1e9, 300))
""", None, "korvanta.rolling_dtw_distance(son, template, times, 1000.0)"),
    "order_contamination_parallel": ("""
t = np.arange(100_000, dtype=np.int64) * 10**7
orders = rng.integers(1, 5000, 100_000).astype(np.int64)
volume = rng.integers(1, 1000, 100_000)
""", None, "korvanta.order_contamination_parallel(t, orders, volume)"),
    "order_neighborhood_analysis": ("""
ids = rng.permutation(np.arange(1, 3001, dtype=np.int64))
ask, bid = np.where(ids % 2 == 0, ids, 0), np.where(ids % 2 == 1, ids, 0)
t = np.sort(rng.integers(0, 10**12, 3000)).astype(np.int64)
vol = rng.uniform(100, 1000, 3000)
""", (1, 2, 3, 8), "korvanta.order_neighborhood_analysis(ask, bid, vol, t, num_threads=size)"),
    "compute_theme_feature_expansion_from_minute": ("""
from segment_reference import random_block
block = random_block(rng, n_days=2, n_minutes=60, n_stocks=100, n_fields=36)
""", (1, 2, 3, 8), "korvanta.compute_theme_feature_expansion_from_minute(block, 4, 3, size)"),
    "get_theme_cluster_scatter_3d": ("""
from segment_reference import random_block
scatter_block = random_block(rng, n_days=1, n_minutes=60, n_stocks=100)
""", (1, 2, 3, 8), "korvanta.get_theme_cluster_scatter_3d(scatter_block, 4, size)"),
    "theme_cluster_factors_batch": ("""
days = [rng.normal(size=(700, 12)) for _ in range(5)]
micro = [rng.normal(size=(700, 8)) for _ in range(5)]
""", (1, 2, 3, 8), "korvanta.theme_cluster_factors_batch(days, micro, [3, 4, 5, 6], ['hungarian'], ['euclidean'], "
                   "[-1.0], [2], size)"),
    **{f"{name} v{version}": (f"""
import backup_files as bf
path = os.path.join(work, "b{version}.bin")
if not os.path.exists(path):
    count = {dict(v2=40_000, v3=200_000, v4=30_000)[f"v{version}"]}
    dates, codes = 20240102 + np.arange(count) // 1000, [f"{{600000 + k % 1000}}" for k in range(count)]
    values = rng.normal(size=(count, 2)).astype(np.float32)
    if {version} == 2:
        bf.write_v2(path, list(zip(dates, codes, [1_700_000_000_000] * count, values.astype(float).tolist())), 2)
    elif {version} == 3:
        bf.write_v3_arrays(path, dates, codes, values)
    else:
        bf.write_v4_arrays(path, dates, codes, values, chunk_records=5000)
""", sizes, call)
       for version in (2, 3, 4)
       for name, sizes, call in [
           ("query_backup_fast", (1, 2, 3, 0), "korvanta.query_backup_fast(path, num_threads=size)"),
           ("query_backup_single_column", None, "korvanta.query_backup_single_column(path, 1)"),
           ("query_backup_single_column_with_filter", None,
            "korvanta.query_backup_single_column_with_filter(path, 1, codes=['600001', '600500'])"),
           ("query_backup_factor_only", None, "korvanta.query_backup_factor_only(path, 1)"),
           ("query_backup_factor_only_ultra_fast", None, "korvanta.query_backup_factor_only_ultra_fast(path, 1)"),
       ]},
    "batch_factor_neutralization_io_optimized": ("""
from style_factor_sample import stock_codes, trading_dates, write_factor_folder, write_style_file
neutral = os.path.join(work, "neutral")
if not os.path.exists(neutral):
    os.makedirs(neutral)
    codes, dates = stock_codes(60), trading_dates(4)
    write_style_file(os.path.join(neutral, "style.parquet"), dates, codes, seed=1)
    write_factor_folder(os.path.join(neutral, "factors"), 4, dates, codes)
def neutralized(size):
    out = os.path.join(neutral, f"out_{os.getpid()}_{size}")
    with contextlib.redirect_stdout(io.StringIO()):
        korvanta.batch_factor_neutralization_io_optimized(os.path.join(neutral, "style.parquet"),
            os.path.join(neutral, "factors"), out, num_threads=size)
    return {name: open(os.path.join(out, name), "rb").read() for name in sorted(os.listdir(out))}
""", (1, 2, 3, 0), "neutralized(size)"),
    "the export of run_factor_pipeline": ("""
import backup_files as bf
export_dates = [20240102 + d for d in range(4)]
export_codes = [f"{600000 + k}" for k in range(30)]
export_backup = os.path.join(work, f"export_{os.getpid()}.bin")
bf.write_v4_arrays(export_backup, np.repeat(export_dates, 30), export_codes * 4,
                   np.random.default_rng(3).normal(size=(120, 6)).astype(np.float32))
def exported(size):
    import pyarrow.parquet as pq
    out = os.path.join(work, f"exported_{os.getpid()}_{size}")
    with contextlib.redirect_stdout(io.StringIO()):
        korvanta.run_factor_pipeline("observable_order", [[d, c] for d in export_dates for c in export_codes], 1,
                                     export_backup, 6, export_dates, update_mode=True, mode="thread",
                                     export_names=[f"f{k}" for k in range(6)], export_dir=out, export_n_jobs=size)
    return {name: pq.read_table(os.path.join(out, name)).to_pydict() for name in sorted(os.listdir(out))}
""", (1, 2, 3, 80), "exported(size)"),
}

CHILD = r"""
import contextlib, hashlib, io, json, os, pickle, sys
sys.path[:0] = json.loads(sys.argv[1])
os.sched_setaffinity(0, json.loads(sys.argv[2]))
import numpy as np
import korvanta
work, cases = sys.argv[3], json.loads(sys.argv[4])

def digest(value):
    return hashlib.sha256(pickle.dumps(value)).hexdigest()

out = {}
for name, (setup, sizes, call) in cases.items():
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    exec(setup)
    out[name] = {str(size): digest(eval(call)) for size in (sizes or [None])}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """{cpus: {case: {size: digest}}} for 1, 2, 3 and all CPUs (those the machine has)."""
    work = tmp_path_factory.mktemp("pool_sizes")
    env = {k: v for k, v in os.environ.items() if k != "KORVANTA_NUM_THREADS"} | {"PYTHONHASHSEED": "0"}
    seen = {}
    for count in sorted({1, 2, 3, len(CPUS)} & set(range(1, len(CPUS) + 1))):
        proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(HELPERS), json.dumps(CPUS[:count]),
                               str(work), json.dumps(CASES)], capture_output=True, text=True, timeout=600, env=env)
        assert proc.returncode == 0, proc.stderr
        seen[count] = json.loads(proc.stdout.splitlines()[-1])
    return seen


@pytest.mark.parametrize("case", CASES)
def test_a_call_gives_the_same_result_on_every_pool_size(results, case):
    digests = {(cpus, size): by_case[case][size] for cpus, by_case in results.items() for size in by_case[case]}
    assert len(set(digests.values())) == 1, digests


# The calls that read or write Parquet are left out: the Arrow libraries
# start threads of their own, which such a limit refuses.
ARROW_CASES = {"batch_factor_neutralization_io_optimized", "the export of run_factor_pipeline"}


@pytest.fixture(scope="module")
def results_of_few_threads(tmp_path_factory):
    """{case: {size: digest}} on every CPU as a user who may run 6 tasks: the
    process-wide pool of 3 threads, and pools of their own on the threads
    that start beside it."""
    why_not = why_no_unprivileged_child()
    if why_not:
        pytest.skip(why_not)
    work = tmp_path_factory.mktemp("pool_sizes_of_few_threads")
    cases = {name: case for name, case in CASES.items() if name not in ARROW_CASES}
    proc = run_unprivileged([sys.executable, "-c", CHILD, json.dumps(HELPERS), json.dumps(CPUS), str(work),
                             json.dumps(cases)], nproc=6, writable=[work], timeout=600,
                            env={"KORVANTA_NUM_THREADS": None, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", sorted(set(CASES) - ARROW_CASES))
def test_a_call_gives_the_same_result_on_the_threads_a_process_limit_lets_start(results, results_of_few_threads,
                                                                                  case):
    assert results_of_few_threads[case] == results[1][case]

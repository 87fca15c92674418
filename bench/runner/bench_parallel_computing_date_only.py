"""Throughput of run_pools_queue_date_only against multiprocessing.Pool.imap_unordered.

1,000 dates, each returning three pandas Series over 200 codes (600,000 stored
values) at n_jobs = CPU count. The runner also turns every date into per-code
records and stores them durably in a backup file; the pool only returns the
Series. Prints dates per second of both and their ratio.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import korvanta
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from runner_bench import pool_seconds, report  # noqa: E402

N_DATES = 1_000
N_CODES = 200


def date_task(date):
    import numpy as np
    import pandas as pd
    codes = ["%06d" % i for i in range(200)]
    rng = np.random.default_rng(date)
    return [pd.Series(rng.standard_normal(len(codes)), index=codes) for _ in range(3)]


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    n_jobs = len(os.sched_getaffinity(0))
    dates = [20200101 + i for i in range(N_DATES)]

    with tempfile.TemporaryDirectory() as tmp:
        backup = str(Path(tmp) / "bench.bin")
        t0 = time.perf_counter()
        korvanta.run_pools_queue_date_only(date_task, dates, n_jobs, backup, 3)
        runner_seconds = time.perf_counter() - t0
        assert len(korvanta.query_backup(backup)) == N_DATES * N_CODES

    baseline, chunksize = pool_seconds(date_task, dates, n_jobs)
    print(f"n_jobs={n_jobs}, dates={N_DATES}, codes per date={N_CODES}, pool chunksize={chunksize}")
    report("run_pools_queue_date_only", runner_seconds, baseline, N_DATES, "dates")


if __name__ == "__main__":
    main()

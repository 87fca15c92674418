"""Many exits of the interpreter beside a daemon thread inside each call that
lets go of the interpreter lock (tests/test_exit_beside_calls.py makes a few
of them): each exit at a random moment in 0-300 ms, on one CPU and on two
(the first CPUs of the process's binding). Prints, per call and binding, the
exits and how many ended otherwise than with status 0 (134 is an abort).

    taskset -c 2,3 .venv/bin/python bench/core/bench_exit_beside_calls.py --exits 500 [--call NAME ...]
"""

import argparse
import collections
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
if os.environ.get("KORVANTA_BUILD_DIR"):  # the module of that build tree, as the tests take it
    sys.path.insert(0, str(Path(os.environ["KORVANTA_BUILD_DIR"]).resolve()))

from test_exit_beside_calls import LOCK_RELEASING_CALLS, available_cpus, exit_statuses  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exits", type=int, default=500)
    parser.add_argument("--call", action="append", choices=sorted(LOCK_RELEASING_CALLS))
    args = parser.parse_args()
    import korvanta

    print(f"module: {korvanta.__file__}; load average before: {os.getloadavg()}")
    for call in args.call or LOCK_RELEASING_CALLS:
        for cpus in (1, 2):
            with tempfile.TemporaryDirectory() as work:
                statuses, _ = exit_statuses(call, available_cpus(cpus), args.exits, work)
            others = collections.Counter(s for s in statuses if s != 0)
            print(f"{call} on {cpus} CPU(s): {len(statuses)} exits, {sum(others.values())} not 0 {dict(others)}",
                  flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()

"""Benchmarks of several builds of the module side by side: each build runs
in a child interpreter of its own, the builds in turn within each round
(A, B, A, B, ...), so that a change in the machine's load meets every build
alike. A child prints {case: [wall seconds, CPU seconds of all threads]} as
JSON on its last line; the best of every round counts."""

import json
import os
import subprocess
import sys


def run_child(script, build, *args):
    """`script` run with `args` by a child that imports the module of `build`
    (a folder holding it; empty: the importable one); its last line's JSON."""
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
        env.pop("KORVANTA_BUILD_DIR", None)
    out = subprocess.run([sys.executable, script, *args], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of_rounds(builds, rounds, measure):
    """{(build, case): (best wall, best CPU)} over `rounds` rounds of
    measure(build) for every build in turn."""
    best = {}
    for _ in range(max(1, rounds)):
        for build in builds:
            for case, (wall, cpu) in measure(build).items():
                old_wall, old_cpu = best.get((build, case), (float("inf"), float("inf")))
                best[(build, case)] = (min(old_wall, wall), min(old_cpu, cpu))
    return best


def print_best(builds, best, cases):
    """Each case's best per build and its ratio to the first build's (above
    1: faster than the first)."""
    for case in cases:
        first_wall, first_cpu = best[(builds[0], case)]
        print(f"{case} (wall; CPU time of all threads)")
        for build in builds:
            wall, cpu = best[(build, case)]
            print(f"  {build or 'module':40} {wall * 1e3:9.2f} ms  x{first_wall / wall:5.3f}   "
                  f"cpu {cpu * 1e3:9.1f} ms  x{first_cpu / cpu:5.3f}")


def parse_arguments(doc, repeat, runs, runs_help):
    """--build (repeatable), --repeat, --runs and the child's own --child."""
    import argparse

    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", default=[], help="folder of a build of the module (repeatable)")
    parser.add_argument("--repeat", type=int, default=repeat, help="rounds; the best of each build counts")
    parser.add_argument("--runs", type=int, default=runs, help=runs_help)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.builds = args.build or [os.environ.get("KORVANTA_BUILD_DIR", "")]
    return args


def best_wall_and_cpu(call, runs):
    """[best wall seconds, best CPU seconds of all threads] of `runs` calls."""
    import time

    wall, cpu = [], []
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.process_time()
        call()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return [min(wall), min(cpu)]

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


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def cases_side_by_side(doc, script, cases, write_inputs, folder_prefix, runs):
    """The main of a benchmark of `cases(paths)` ({name: call}) over the
    inputs write_inputs(folder) writes: run as itself with --child, the
    best wall and CPU seconds of each case in that child as JSON; else each
    --build in turn over --repeat rounds, the best printed with the load."""
    import tempfile

    args = parse_arguments(doc, repeat=5, runs=runs, runs_help="timed calls of each case in each child")
    if args.child:
        best = {}
        for name, call in cases(json.loads(args.child)).items():
            call()  # the page cache, the pool and the column cache warmed
            best[name] = best_wall_and_cpu(call, args.runs)
        print(json.dumps(best))
        return
    builds = args.builds
    with tempfile.TemporaryDirectory(prefix=folder_prefix) as tmp:
        paths = write_inputs(tmp)
        before = uptime()
        best = best_of_rounds(builds, args.repeat, lambda build: run_child(
            script, build, "--child", json.dumps(paths), "--runs", str(args.runs)))
        print(f"best of {args.repeat} rounds x {args.runs} calls, cpus={len(os.sched_getaffinity(0))}")
        print(f"load before: {before}\nload after:  {uptime()}")
        print_best(builds, best, dict.fromkeys(case for _, case in best))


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


# ---- long-lived children -------------------------------------------------------------------

class LongLivedChild:
    """One child interpreter per build that stays for every round: `script
    --child ARGS` made ready once, then one line of JSON times for each
    "round" line it reads. A process that has done other work meets every
    case as a researcher's session does."""

    def __init__(self, script, build, args, cpus=None):
        env = dict(os.environ)
        if build:
            env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
            env.pop("KORVANTA_BUILD_DIR", None)
        self.build = build
        self.first_call = {}  # case -> [minor faults, context switches] of its first call in the child
        self.proc = subprocess.Popen([sys.executable, script, "--child", *args], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.first_call = self._answer().get("first", {})  # ready: its cases made and warmed

    def _answer(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the child of {self.build or 'module'} ended with {self.proc.wait()}")
            if line.startswith("{"):
                return json.loads(line)

    def round(self):
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def minor_faults_and_switches():
    """Minor page faults and context switches (voluntary and not) of every
    thread of this process so far."""
    import resource

    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_minflt, u.ru_nvcsw + u.ru_nivcsw


def call_costs(call, runs):
    """[best wall, best CPU, minor faults a call, context switches a call]
    of `runs` calls: the faults and switches beside the times, so that an
    allocator's state (memory faulted in anew, or kept) is not read as the
    code's speed."""
    faults, switches = minor_faults_and_switches()
    wall, cpu = best_wall_and_cpu(call, runs)
    faults_after, switches_after = minor_faults_and_switches()
    return [wall, cpu, (faults_after - faults) / runs, (switches_after - switches) / runs]


def child_loop(cases, runs_of):
    """The child's side: warms every case (answering with {case: [minor
    faults, context switches]} of that first call in the process), then
    answers each "round" with {case: call_costs of runs_of(case) calls}."""
    first = {}
    for name, call in cases.items():
        before = minor_faults_and_switches()
        call()
        first[name] = [after - b for after, b in zip(minor_faults_and_switches(), before)]
    print(json.dumps({"first": first}), flush=True)
    for line in sys.stdin:
        if line.strip() != "round":
            continue
        print(json.dumps({name: call_costs(call, runs_of(name)) for name, call in cases.items()}), flush=True)


def best_of_interleaved_rounds(children, rounds):
    """{(build, case): (best wall, best CPU, minor faults a call, context
    switches a call)} over `rounds` rounds, the children in turn within each
    round: the best times, the faults and switches averaged over the rounds."""
    best, costs = {}, {}
    for _ in range(max(1, rounds)):
        for child in children:
            for case, (wall, cpu, faults, switches) in child.round().items():
                old_wall, old_cpu = best.get((child.build, case), (float("inf"), float("inf")))
                best[(child.build, case)] = (min(old_wall, wall), min(old_cpu, cpu))
                costs.setdefault((child.build, case), []).append((faults, switches))
    return {key: (wall, cpu, *(sum(c[i] for c in costs[key]) / len(costs[key]) for i in range(2)))
            for key, (wall, cpu) in best.items()}


class BusyLoops:
    """`count` shell loops that keep CPUs busy, bound to `cpus`, for a `with`
    block; each is ended by its own process id."""

    def __init__(self, count, cpus):
        self.count, self.cpus, self.procs = count, cpus, []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                               preexec_fn=lambda: os.sched_setaffinity(0, self.cpus)))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()

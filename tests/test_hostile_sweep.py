"""Hostile calls over every public function and class (tests/hostile/).

`make test` runs a fixed sample of the table; `make test-hostile`
(KORVANTA_HOSTILE=full) runs all of it.
"""
import inspect
import json
import os

import pytest

import korvanta
from hostile import baselines, sweep

FULL = os.environ.get("KORVANTA_HOSTILE") == "full"
SAMPLE_SIZE = 900


def _report(results):
    lines = [f"{case.label()}: {outcome} after {seconds:.1f} s"
             for case, (outcome, seconds) in sorted(sweep.failures(results).items(), key=lambda x: x[0].label())]
    return "\n".join(lines)


def test_every_public_name_has_a_baseline():
    table = baselines.load()
    missing = [name for name in korvanta.__all__ if name not in table]
    assert not missing, missing
    for name in korvanta.__all__:
        if inspect.isclass(getattr(korvanta, name)):
            assert any(target.startswith(name + ".") for target in table), name


def test_mutated_calls_raise_or_return():
    cases = [c for c in sweep.all_cases() if sweep.known_reason(c) is None]
    if not FULL:
        cases = sweep.sample(cases, SAMPLE_SIZE)
    results = sweep.run_cases(cases, timeout=30.0 if FULL else 15.0, workers=2)
    assert not sweep.failures(results), _report(results)


def test_baselines_return():
    cases = [sweep.Case(target, "", sweep.BASELINE) for target in sorted(baselines.load())]
    results = sweep.run_cases(cases, timeout=15.0, workers=2)
    raised = [f"{c.target}: {o}" for c, (o, _) in results.items() if o != "ok"]
    assert not raised, "\n".join(raised)


@pytest.mark.parametrize("target, args, crash", [
    ("os:abort", [], "signal:6"),
    ("time:sleep", [60], "timeout"),
    ("hostile.baselines:raise_internal_failure", [], "InternalFailure:no_input_can_cause_this"),
])
def test_the_sweep_sees_crashes_and_hangs(target, args, crash, monkeypatch):
    # A child process that dies or hangs, or a call that ends in the internal
    # failure, is reported as the call that did it, and the cases after it
    # still run.
    monkeypatch.setenv("KORVANTA_HOSTILE_EXTRA", json.dumps({target: {"args": args, "kwargs": {}}}))
    cases = [sweep.Case(target, "", sweep.BASELINE), sweep.Case("sum_as_string", "", sweep.BASELINE)]
    outcomes = sweep.run_chunk(cases, timeout=1.0, env=sweep.shared_env())
    assert outcomes[0][0] == "fail:" + crash
    assert outcomes[1][0] == "ok"

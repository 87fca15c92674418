"""Arrays meant to pair whose lengths disagree.

The arrays of a call that are meant to pair are found from each public
function's valid call (tests/hostile/baselines.py) bound to its declared
parameters: the array and list arguments that share one leading length. Each
of them in turn is made one element shorter and one longer, the others kept.
Unless the function admits it, the call is a ValueError that names the
argument at odds with its length and one it disagrees with, with that one's
length. What a function admits stands in the table below, and its outcome is
checked too: a longer array read only as far as another goes gives what the
call gives without the extra element, a common prefix what the call gives on
the arrays cut to it.
"""
import fnmatch
import inspect
import math
import re
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

import korvanta
from hostile import baselines, sweep


@dataclass(frozen=True)
class AsFarAs:
    """The others are read as far as `reference` goes: a longer one is read
    in part, a shorter one is refused; `free` arguments may have any length.
    With `ignored`, what lies beyond the reference changes nothing."""
    reference: str
    free: frozenset = field(default_factory=frozenset)
    ignored: bool = True


@dataclass(frozen=True)
class CommonPrefix:
    """Arrays of any lengths, used over their common prefix."""


@dataclass(frozen=True)
class Independent:
    """Arguments that share a length only by chance: each is a table or a
    list of settings of its own."""
    names: frozenset


@dataclass(frozen=True)
class Refused:
    """Refused with another error than ValueError, which the function's rule fixes."""
    error: type


def _as_far_as(reference, *free, ignored=True):
    return AsFarAs(reference, frozenset(free), ignored)


_ORDER_STATISTICS = [
    "calculate_trade_price_statistics_by_volume", "calculate_trade_price_statistics_by_volume_optimized",
    "calculate_trade_price_statistics_by_volume_ultra_fast", "calculate_trade_price_statistics_by_volume_v3",
    "calculate_trade_price_statistics_by_volume_bucketed", "calculate_trade_price_statistics_by_volume_bucketed_v3",
    "calculate_trade_time_gap_and_price_percentile_ultra_sorted",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed",
]
# `flag` is accepted but never read, or read only where an order number selects it.
_ORDER_STATISTICS_FREE_FLAG = [
    "calculate_trade_price_statistics_by_volume_v2", "calculate_trade_price_statistics_by_volume_v2_bucketed",
    "calculate_trade_price_statistics_by_volume_order_level",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v3",
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v6",
]
_COPULAS = ["gaussian_copula_estimate", "t_copula_estimate", "clayton_copula_estimate", "gumbel_copula_estimate",
            "copula_kendall_tau", "empirical_tail_dependence", "estimate_all_copulas"]

ADMITTED = {
    **{name: _as_far_as("volume") for name in _ORDER_STATISTICS},
    **{name: _as_far_as("volume", "flag") for name in _ORDER_STATISTICS_FREE_FLAG},
    "analyze_long_orders_python": _as_far_as("order"),
    **{name: CommonPrefix() for name in _COPULAS},
    "transfer_entropy_safe": CommonPrefix(),
    # y is ranked over all of its length.
    "copula_analysis": _as_far_as("x", ignored=False),
    "transfer_entropy": _as_far_as("x_", ignored=False),
    **{name: _as_far_as("price") for name in ("compute_divergence", "debug_theta", "debug_compare_thetas")},
    **{name: _as_far_as("times") for name in (
        "find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
        "super_find_half_extreme_time", "find_local_peaks_within_window", "mark_follow_groups",
        "mark_follow_groups_with_flag", "find_follow_volume_sum_same_price",
        "find_follow_volume_sum_same_price_and_flag", "rolling_window_stat", "rolling_window_stat_backward")},
    "illusion_liquidity_distance_factors": _as_far_as("price"),
    "ols_residuals": _as_far_as("x"),
    "find_density_peaks": _as_far_as("sell_vol"),
    "cross_stock_autoreg_peak_38_fast": _as_far_as("data_fit"),
    "cross_stock_crossvar_peak_38_fast": _as_far_as("y_fit"),
    **{name: Independent(frozenset({"today_trades", "yesterday_trades"})) for name in (
        "calculate_order_pair_metrics", "calculate_order_pair_metrics_more", "calculate_order_pair_metrics_more_v2",
        "calculate_order_pair_metrics_more_v2_faster", "verify_order_pair_metrics_more",
        "verify_order_pair_metrics_more_v2")},
    **{name: Independent(frozenset({"left_data", "right_data"})) for name in ("fast_merge", "fast_merge_mixed")},
    "reconstruct_limit_order_lifecycle": Independent(frozenset({"ticks_array", "snaps_array"})),
    "tail_v5_run_fulltest_queue": Independent(frozenset({"gap5_selected", "gap1_selected"})),
    # The axes of a grid of settings, every combination taken.
    **{name: Independent(frozenset({"k_values", "align_methods", "distance_metrics", "distance_thresholds",
                                    "lookback_values"}))
       for name in ("get_theme_cluster_factor_names", "theme_cluster_factors_batch",
                    "theme_cluster_factors_batch_multi_segments", "theme_cluster_factors_from_minute")},
    # ask_volumes must reach as far as bid_volumes only where differences are
    # formed, from two rows on (tests/book_depth): the valid call has one.
    "orderbook_volume_cov_factors": _as_far_as("bid_volumes", "ask_volumes"),
    # The volume total counts every element of volumes.
    "PriceTree.build_tree": _as_far_as("times", ignored=False),
    **{name: Refused(RuntimeError) for name in (
        "tail_v4_neutralize_block_exact", "tail_v5_neutralize_block_exact", "TailV4LegacyStyleData.neutralize_block_exact",
        "TailV5LegacyStyleData.neutralize_block_exact")},
}


def _length(value):
    """The leading length of an array or list argument, None for anything else."""
    if isinstance(value, np.ndarray):
        return value.shape[0] if value.ndim else None
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, (int, float, str, list, tuple)) for v in value):
        return len(value)
    return None


def _bound(target, entry):
    """(parameter names, arguments by name) of the valid call."""
    fn = baselines.resolve_callable(target, entry)
    names = [p.name for p in inspect.signature(fn).parameters.values()]
    names = names[1:] if names and names[0] == "self" else names
    args = dict(zip(names, entry["args"]))
    args.update(entry["kwargs"])
    return names, args


def _paired_groups(names, args):
    """The groups of two or more arguments of one leading length, in parameter order."""
    lengths = {name: _length(args[name]) for name in names if name in args}
    counts = Counter(n for n in lengths.values() if n is not None and n >= 1)
    groups = {}
    for name, n in lengths.items():
        if counts.get(n, 0) >= 2:
            groups.setdefault(n, []).append(name)
    return list(groups.values())


def _cases():
    cases = []
    for target, entry in sorted(baselines.load().items()):
        if ":" in target or target in baselines.ISOLATED:
            continue
        if "." not in target and inspect.isclass(baselines.resolve_callable(target, entry)):
            continue
        names, args = _bound(target, entry)
        for group in _paired_groups(names, args):
            cases += [(target, name, tuple(group), how) for name in group for how in ("short", "long")]
    return cases


CASES = _cases()


def _shorter(value):
    return value[:-1]


def _longer(value):
    if isinstance(value, np.ndarray):
        return np.concatenate([value, value[-1:]], axis=0)
    return type(value)(list(value) + [value[-1]])


def _call(target, entry, folder, changes):
    """The valid call with `changes` (name -> value) made to its arguments."""
    for key, tree in entry.get("files", {}).items():
        sweep._write_tree(folder / key, tree)
    fn = baselines.resolve_callable(target, entry, folder=folder, materialise=sweep._materialise)
    names, _ = _bound(target, entry)
    args, kwargs = list(entry["args"]), dict(entry["kwargs"])
    for name, value in changes.items():
        if name in kwargs:
            kwargs[name] = value
        else:
            args[names.index(name)] = value
    return fn(*sweep._materialise(args, folder), **sweep._materialise(kwargs, folder))


def _named(name, text):
    return re.search(rf"(?<![A-Za-z0-9_]){re.escape(name)}(?![A-Za-z0-9_])", text) is not None


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            _same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, float) and math.isnan(a):
        assert isinstance(b, float) and math.isnan(b)
    else:
        assert a == b


def _expected(rule, name, how):
    """"ok", "ignored" (the same as without the extra element), "prefix" (the
    same as on the arrays cut to the shortest) or an error type."""
    if isinstance(rule, Independent) and name in rule.names:
        return "independent"
    if isinstance(rule, CommonPrefix):
        return "prefix"
    if isinstance(rule, Refused):
        return rule.error
    if isinstance(rule, AsFarAs):
        if name in rule.free:
            return "ok"
        if (name == rule.reference) == (how == "short"):
            return "prefix" if rule.ignored else "ok"
        return ValueError
    return ValueError


@pytest.mark.parametrize("target, name, group, how", CASES,
                         ids=[f"{t}[{n}]-{h}" for t, n, _, h in CASES])
def test_a_length_mismatch_is_refused_naming_both_or_read_as_the_function_admits(target, name, group, how,
                                                                                tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    entry = baselines.load()[target]
    _, args = _bound(target, entry)
    value = (_shorter if how == "short" else _longer)(args[name])
    rule = ADMITTED.get(target)
    expected = _expected(rule, name, how)
    (tmp_path / "call").mkdir()
    if isinstance(expected, type):
        with pytest.raises(expected) as caught:
            _call(target, entry, tmp_path / "call", {name: value})
        message = str(caught.value)
        n = _length(args[group[0]])
        assert _named(name, message) and re.search(rf"\b{len(value)}\b", message), message
        reference = [other for other in group + ((rule.reference,) if isinstance(rule, AsFarAs) else ())
                     if other != name and _named(other, message)]
        assert reference and re.search(rf"\b{n}\b", message), message
        return
    if expected == "independent":  # whatever the argument's own rules say (an empty table may be refused)
        try:
            _call(target, entry, tmp_path / "call", {name: value})
        except ValueError as e:
            assert not any(_named(other, str(e)) for other in group if other != name), e
        return
    result = _call(target, entry, tmp_path / "call", {name: value})
    if expected == "ok":
        return
    # What the call reads of the arrays: the shortest length of the group.
    shortest = min(len(value) if other == name else len(args[other]) for other in group
                   if not (isinstance(rule, AsFarAs) and other in rule.free))
    cut = {other: (value if other == name else args[other])[:shortest] for other in group}
    (tmp_path / "cut").mkdir()
    _same(result, _call(target, entry, tmp_path / "cut", cut))


def _readme_on_lengths():
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    start = text.index("Arrays whose lengths disagree")
    return " ".join(text[start:text.index("Paths are", start)].split())


def test_the_readme_names_every_function_that_admits_other_lengths():
    named = re.findall(r"`([A-Za-z0-9_.*]+)", _readme_on_lengths())
    missing = [target for target, rule in ADMITTED.items() if not isinstance(rule, Independent)
               and not any(fnmatch.fnmatchcase(target, pattern) for pattern in named)]
    assert not missing, missing


@pytest.mark.parametrize("call", [
    lambda: korvanta.find_half_extreme_time(np.arange(10.0) * 1e9, np.ones(3)),
    lambda: korvanta.order_neighborhood_analysis(np.arange(1, 11), np.arange(11, 21), np.ones(9), np.arange(10)),
], ids=["half extreme", "neighbourhood"])
def test_the_readme_quotes_the_module(call):
    with pytest.raises(ValueError) as caught:
        call()
    assert f'"{caught.value}"' in _readme_on_lengths()

"""Hawkes advisor: the rule tables, texts, number formats and counts."""

import numpy as np
import pytest

import korvanta

KEYS = ["branching_ratio", "branching_level", "branching_interpretation", "cluster_size_score",
        "cluster_interpretation", "market_memory_score", "memory_interpretation", "overall_market_state",
        "trading_suggestions", "total_clusters", "large_clusters_10", "max_cluster_size"]


def advise(sizes, mu=0.5, beta=2.0, r=0.5, c=2.0, h=0.3):
    return korvanta.analyze_hawkes_indicators(mu, 0.0, beta, r, 0.0, c, h, np.asarray(sizes, dtype=np.int32))


@pytest.mark.parametrize("sizes, score, text, counts", [
    ([], 0.0, "No valid clusters", (0, 0, 0)),
    ([1, 1, 1], 1 - 0.7, "Weak clustering: Mostly single-event clusters with few multi-event clusters", (3, 0, 1)),
    ([2, 3, 4], 1.0, "Strong clustering: Multi-event clusters account for 100.0%, max cluster size 4 events",
     (3, 0, 4)),
    ([1, 1, 12, 3], 1 - 0.35 + 0.075,
     "Moderate clustering: Multi-event clusters account for 50.0%, 1 clusters with 10+ events", (4, 1, 12)),
    ([1] * 9 + [2], 1 - 0.7 * 0.9, "Weak clustering: Mostly single-event clusters with few multi-event clusters",
     (10, 0, 2)),
])
def test_cluster_reading(sizes, score, text, counts):
    d = advise(sizes)
    assert list(d) == KEYS
    assert d["cluster_size_score"] == pytest.approx(score)
    assert d["cluster_interpretation"] == text
    assert (d["total_clusters"], d["large_clusters_10"], d["max_cluster_size"]) == counts


def test_group_four_texts():
    assert advise([])["trading_suggestions"][4] == \
        "No significant large clusters: Market fragmented, volatility may be low"
    assert advise([1, 1, 12, 3])["trading_suggestions"][4] == \
        "Few large clusters: Max cluster 12 events, watch abnormal clustering"
    many = advise([10, 11, 12, 13, 30, 1])["trading_suggestions"]
    assert many[4:6] == ["Multiple large clusters: 5 clusters with 10+ events, obvious local clustering",
                         "Watch volume spikes: Large clusters usually accompanied by volume expansion"]


@pytest.mark.parametrize("r, level", [(0.9, "Extremely Strong"), (0.8999, "Strong"), (0.7, "Strong"),
                                      (0.5, "Moderate"), (0.3, "Weak"), (0.1, "Very Weak"), (0.0999, "Negligible"),
                                      (float("nan"), "Negligible")])
def test_branching_levels(r, level):
    assert advise([2], r=r)["branching_level"] == level


@pytest.mark.parametrize("h, score, head", [
    (0.01, 0.9, "Ultra-short memory: half-life 0.010s"), (0.05, 0.7, "Short memory: half-life 0.050s"),
    (0.5, 0.5, "Medium memory"), (1.0, 0.3, "Long memory"), (5.0, 0.1, "Ultra-long memory"),
    (float("nan"), 0.1, "Ultra-long memory: half-life NaNs"),
])
def test_memory_rows(h, score, head):
    d = advise([2], h=h, beta=1.0 / 3.0)
    assert d["market_memory_score"] == score
    assert d["memory_interpretation"].startswith(head) and d["memory_interpretation"].endswith("beta=0.33")


def test_memory_text_prints_single_precision():
    # 0.1235 is just below the tie in float64 but rounds up as float32 (0.12350000...)
    d = advise([2], h=0.1235, beta=2.675)
    assert "half-life 0.124s" in d["memory_interpretation"] or "half-life 0.123s" in d["memory_interpretation"]
    import struct
    f32 = struct.unpack("f", struct.pack("f", 0.1235))[0]
    assert f"half-life {f32:.3f}s" in d["memory_interpretation"]
    assert d["memory_interpretation"].endswith("beta=" + format(struct.unpack("f", struct.pack("f", 2.675))[0], ".2f"))


def test_suggestions_and_state():
    d = advise([2, 3, 4], mu=2.5, r=0.8, c=3.25, h=0.05)
    assert d["trading_suggestions"] == [
        "Strong trend signal: Recommend trend-following strategy",
        "Momentum play: Follow direction at cluster formation",
        "Large cluster opportunities: Average cluster size 3.2, watch high-volume clusters",
        "Ultra-short: half-life 0.050s, suitable for high-frequency trading",
        "No significant large clusters: Market fragmented, volatility may be low",
        "High activity: Base intensity 2.500 events/sec, many trading opportunities",
    ]
    assert d["overall_market_state"].startswith("Strong trending market")
    low = advise([1], mu=0.05, r=0.25, c=1.0, h=2.0)
    assert low["trading_suggestions"][:3] == [
        "Weak mean-reverting: Avoid chasing trends", "Counter-trend: Reverse position after cluster ends",
        "Small clusters dominate: Market fragmented, lower profit expectations"]
    assert low["trading_suggestions"][3] == "Long-term memory: half-life 2.00s, reduce trading frequency"
    assert low["trading_suggestions"][-1] == "Low activity: Base intensity 0.050 events/sec, watch liquidity"
    for mu in (1.0, 0.1):
        assert len(advise([1], mu=mu, r=0.0, c=1.0, h=2.0)["trading_suggestions"]) == 5
    nan = advise([1], r=float("nan"), c=1.0, h=2.0)
    assert nan["trading_suggestions"][:2] == ["High randomness: Avoid momentum strategies",
                                              "Mean-reversion: Watch for price deviation reversals"]
    assert nan["overall_market_state"].startswith("Highly random market")
    assert advise([2], r=0.45, c=1.6, h=0.2)["trading_suggestions"][0] == "Mild trend: Try short-term momentum strategy"


def test_strided_sizes_and_unused_arguments():
    sizes = np.array([1, 99, 12, 99, 3], dtype=np.int32)[::2]
    d = korvanta.analyze_hawkes_indicators(0.5, 123.0, 2.0, 0.5, -7.0, 2.0, 0.3, sizes)
    assert d == advise([1, 12, 3])


@pytest.mark.parametrize("args, name", [
    (("x", 0, 1, 0.5, 0, 2, 0.3, np.array([1], np.int32)), "mu"),
    ((1, "x", 1, 0.5, 0, 2, 0.3, np.array([1], np.int32)), "_alpha"),
    ((1, 0, 1, 0.5, "x", 2, 0.3, np.array([1], np.int32)), "_mean_intensity"),
    ((1, 0, 1, None, 0, 2, 0.3, np.array([1], np.int32)), "branching_ratio"),
    ((1, 0, 1, 0.5, 0, 2, 0.3, np.array([1], np.int64)), "cluster_sizes"),
    ((1, 0, 1, 0.5, 0, 2, 0.3, [1, 2]), "cluster_sizes"),
])
def test_errors(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        korvanta.analyze_hawkes_indicators(*args)

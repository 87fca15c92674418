"""PriceTree: the build, the 30 properties and the four views against a plain-Python reference tree."""
import gc
import inspect
import math
import sys
import threading
from datetime import datetime, timedelta

import numpy as np
import pytest

import korvanta

EPS = 2.220446049250313e-16
DMAX = 1.7976931348623157e308
I64_MAX, I64_MIN = 2**63 - 1, -2**63
NAN = float("nan")

PROPERTIES = [
    "min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes", "leaf_internal_ratio",
    "degree_one_nodes", "degree_two_nodes", "degree_ratio", "avg_balance_factor", "max_balance_factor", "skewness",
    "avg_path_length", "max_path_length", "avg_subtree_nodes", "max_subtree_nodes", "min_width", "max_width",
    "avg_width", "completeness", "density", "critical_nodes", "asl", "wpl", "diameter", "total_volume",
    "avg_volume_per_node", "price_range", "time_range",
]
INT_PROPERTIES = {"min_depth", "max_depth", "total_nodes", "leaf_nodes", "internal_nodes", "degree_one_nodes",
                  "degree_two_nodes", "max_balance_factor", "max_path_length", "max_subtree_nodes", "min_width",
                  "max_width", "critical_nodes", "diameter"}
GROUPS = {
    "structure": ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes"],
    "distribution": ["leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio"],
    "balance": ["avg_balance_factor", "max_balance_factor", "skewness"],
    "path_tree": ["avg_path_length", "max_path_length", "avg_subtree_nodes", "max_subtree_nodes"],
    "shape": ["min_width", "max_width", "avg_width", "completeness", "density", "critical_nodes"],
    "efficiency": ["asl", "wpl", "diameter"],
    "data": ["total_volume", "avg_volume_per_node", "min_price", "max_price", "earliest_time", "latest_time"],
}


# ---- the reference, written from the definitions -----------------------------

class Node:
    def __init__(self, price, volume, probability, time):
        self.price, self.volume, self.probability, self.time = price, volume, probability, time
        self.left = self.right = None


def div(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def ref_build(times, prices, volumes):
    total = 0.0
    for v in volumes:
        total += float(v)
    root = Node(float(prices[0]), float(volumes[0]), div(volumes[0], total), int(times[0]))
    last_price, last = float(prices[0]), None
    for t, p, v in zip(times[1:], prices[1:], volumes[1:len(times)]):
        t, p, v = int(t), float(p), float(v)
        if last is not None and abs(last_price - p) < EPS:
            last.volume += v
            last.probability = div(last.volume, total)
            last.time = min(last.time, t)
        else:
            node, fresh = root, Node(p, v, div(v, total), t)
            while True:
                side = "left" if node.price > p else "right"
                if getattr(node, side) is None:
                    setattr(node, side, fresh)
                    break
                node = getattr(node, side)
            last = fresh
        last_price = p
    return root


def height(n):
    return 0 if n is None else 1 + max(height(n.left), height(n.right))


def size(n):
    return 0 if n is None else 1 + size(n.left) + size(n.right)


def preorder(root, depth=0):
    if root is not None:
        yield root, depth
        yield from preorder(root.left, depth + 1)
        yield from preorder(root.right, depth + 1)


def ratio(a, b):
    return a / b if b > 0 else 0.0


def ref_properties(root):
    nodes = list(preorder(root))
    n = len(nodes)
    depths = [d for _, d in nodes]
    children = [(x.left is not None) + (x.right is not None) for x, _ in nodes]
    balances = [abs(height(x.left) - height(x.right)) for x, _ in nodes]
    sizes = [size(x) for x, _ in nodes]
    total_volume = 0.0
    for x, _ in nodes:
        total_volume += x.volume
    min_price, max_price = DMAX, -DMAX
    for x, _ in nodes:
        if x.price < min_price or math.isnan(min_price):
            min_price = x.price
        if x.price > max_price or math.isnan(max_price):
            max_price = x.price
    max_depth = max(depths, default=0)
    leaves = children.count(0)
    widths = [depths.count(d) for d in range(max_depth + 1)] if n else []
    wpl = 0.0
    for (x, d), c in zip(nodes, children):
        if c == 0:
            wpl += d * x.probability
    hl, hr = (height(root.left), height(root.right)) if root else (0, 0)
    avg_subtree = ratio(sum(sizes), n)
    if max_depth <= 0:
        completeness = 1.0 if n > 0 else 0.0
    elif max_depth <= 62:
        completeness = n / float(2**max_depth - 1)
    else:
        completeness = n / DMAX
    return {
        "min_depth": 0, "max_depth": max_depth, "avg_depth": ratio(sum(depths), n), "total_nodes": n,
        "leaf_nodes": leaves, "internal_nodes": n - leaves, "leaf_internal_ratio": ratio(leaves, n - leaves),
        "degree_one_nodes": children.count(1), "degree_two_nodes": children.count(2),
        "degree_ratio": ratio(children.count(1), children.count(2)),
        "avg_balance_factor": ratio(sum(balances), n), "max_balance_factor": max(balances, default=0),
        "skewness": (hl - hr) / (hl + hr) if hl + hr > 0 else 0.0,
        "avg_path_length": ratio(sum(depths), n), "max_path_length": max_depth,
        "avg_subtree_nodes": avg_subtree, "max_subtree_nodes": max(sizes, default=0),
        "min_width": min(widths, default=0), "max_width": max(widths, default=0),
        "avg_width": sum(widths) / len(widths) if widths else 0.0,
        "completeness": completeness, "density": 0.0 if n < 2 else (n - 1) / ((n + (-1.0)) * n * 0.5),
        "critical_nodes": sum(1 for c, s in zip(children, sizes) if c == 1 and s > avg_subtree),
        "asl": ratio(sum(d + 1 for d in depths), n), "wpl": wpl,
        "diameter": max((height(x.left) + height(x.right) for x, _ in nodes), default=0),
        "total_volume": total_volume, "avg_volume_per_node": ratio(total_volume, n) if n else 0.0,
        "price_range": (min_price, max_price),
        "time_range": (min((x.time for x, _ in nodes), default=I64_MAX),
                       max((x.time for x, _ in nodes), default=I64_MIN)),
    }


def fixed(v, k):
    return "NaN" if math.isnan(v) else f"{v:.{k}f}"


def debug_float(v):
    if math.isnan(v):
        return "NaN"
    text = repr(v)  # the same thresholds: exponent form at 1e16 and above and below 1e-4
    if "e" in text:
        mantissa, exponent = text.split("e")
        return f"{mantissa}e{int(exponent)}"
    return text


def time_text(s):
    try:
        dt = datetime(1970, 1, 1) + timedelta(seconds=s)
    except OverflowError:
        return "Invalid timestamp"
    return f"{dt.year:04d}-{dt.month:02d}-{dt.day:02d} {dt.hour:02d}:{dt.minute:02d}:{dt.second:02d}"


def ref_structure(node, indent=0, out=None):
    pieces = [] if out is None else out
    pad, inner = " " * indent, " " * (indent + 4)
    pieces += [f"{pad}TreeNode {{\n", f"{inner}price: {debug_float(node.price)},\n",
               f"{inner}volume: {debug_float(node.volume)},\n",
               f"{inner}probability: {debug_float(node.probability)},\n", f"{inner}time: {node.time},\n"]
    for name in ("left", "right"):
        child = getattr(node, name)
        if child is None:
            pieces.append(f"{inner}{name}: None,\n")
        else:
            pieces.append(f"{inner}{name}: Some(\n")
            ref_structure(child, indent + 8, pieces)
            pieces.append(f",\n{inner}),\n")
    pieces.append(pad + "}")
    return "".join(pieces) if out is None else None


def label(x):
    return (f"Price: {fixed(x.price, 2)}\nVolume: {fixed(x.volume, 2)}\n"
            f"Prob: {fixed(x.probability * 100.0, 2)}%\nTime: {x.time}")


def ref_visualization(root):
    nodes, edges = [], []

    def collect(x, ident):
        nodes.append((ident, label(x)))
        for child, step in ((x.left, "L"), (x.right, "R")):
            if child is not None:
                edges.append((ident, ident + step))
                collect(child, ident + step)

    if root is not None:
        collect(root, "0")
    return nodes, edges


def ref_statistics(p):
    (lo, hi), (t0, t1) = p["price_range"], p["time_range"]
    return [
        ("Tree Depth (min/avg/max)", f"{p['min_depth']}/{fixed(p['avg_depth'], 2)}/{p['max_depth']}"),
        ("Total Nodes", f"{p['total_nodes']}"),
        ("Leaf Nodes", f"{p['leaf_nodes']}"),
        ("Node Distribution (leaf/internal)",
         f"{p['leaf_nodes']}/{p['internal_nodes']} (ratio: {fixed(p['leaf_internal_ratio'], 2)})"),
        ("Degree Distribution (1/2)",
         f"{p['degree_one_nodes']}/{p['degree_two_nodes']} (ratio: {fixed(p['degree_ratio'], 2)})"),
        ("Balance Factor (avg/max)", f"{fixed(p['avg_balance_factor'], 2)}/{p['max_balance_factor']}"),
        ("Skewness", fixed(p["skewness"], 4)),
        ("Path Length (avg/max)", f"{fixed(p['avg_path_length'], 2)}/{p['max_path_length']}"),
        ("Subtree Nodes (avg/max)", f"{fixed(p['avg_subtree_nodes'], 2)}/{p['max_subtree_nodes']}"),
        ("Tree Width (min/avg/max)", f"{p['min_width']}/{fixed(p['avg_width'], 2)}/{p['max_width']}"),
        ("Completeness", fixed(p["completeness"], 4)),
        ("Density", fixed(p["density"], 4)),
        ("Critical Nodes", f"{p['critical_nodes']}"),
        ("Total Volume", fixed(p["total_volume"], 2)),
        ("Avg Volume/Node", fixed(p["avg_volume_per_node"], 2)),
        ("Price Range", f"[{fixed(lo, 2)}, {fixed(hi, 2)}]"),
        ("Time Range", f"{time_text(t0)} \u2192 {time_text(t1)}"),
        ("Average Search Length", fixed(p["asl"], 2)),
        ("Weighted Path Length", fixed(p["wpl"], 2)),
        ("Tree Diameter", f"{p['diameter']}"),
    ]


def ref_features(p):
    flat = dict(p, min_price=p["price_range"][0], max_price=p["price_range"][1],
                earliest_time=p["time_range"][0], latest_time=p["time_range"][1])
    return {g: {k: float(flat[k]) for k in keys} for g, keys in GROUPS.items()}


def same(a, b):
    """Equal values, NaN equal to NaN, ints and floats kept apart."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def assert_matches_reference(tree, root):
    p = ref_properties(root)
    for name in PROPERTIES:
        assert same(getattr(tree, name), p[name]), (name, getattr(tree, name), p[name])
    assert tree.get_tree_structure() == (ref_structure(root) if root else "Empty tree")
    assert tree.get_visualization_data() == ref_visualization(root)
    assert tree.get_tree_statistics() == ref_statistics(p)
    got, want = tree.get_all_features(), ref_features(p)
    assert got.keys() == want.keys()
    for g in want:
        assert got[g].keys() == want[g].keys()
        for k in want[g]:
            assert same(got[g][k], want[g][k]), (g, k)


def built(times, prices, volumes):
    tree = korvanta.PriceTree()
    tree.build_tree(np.asarray(times, dtype=np.int64), np.asarray(prices, dtype=np.float64),
                    np.asarray(volumes, dtype=np.float64))
    return tree


EXAMPLE = ([1, 2, 3, 4, 5], [10.0, 10.0, 10.0, 9.5, 10.5], [100, 200, 300, 400, 500])


# ---- fixed values ------------------------------------------------------------

def test_fresh_instance_reports_the_empty_tree():
    tree = korvanta.PriceTree()
    expected = {name: (0 if name in INT_PROPERTIES else 0.0) for name in PROPERTIES}
    expected.update(price_range=(DMAX, -DMAX), time_range=(I64_MAX, I64_MIN))
    for name in PROPERTIES:
        assert same(getattr(tree, name), expected[name]), name
    assert tree.get_tree_structure() == "Empty tree"
    assert tree.get_visualization_data() == ([], [])
    digits = str(int(DMAX))
    assert len(digits) == 309
    assert [v for _, v in tree.get_tree_statistics()] == [
        "0/0.00/0", "0", "0", "0/0 (ratio: 0.00)", "0/0 (ratio: 0.00)", "0.00/0", "0.0000", "0.00/0", "0.00/0",
        "0/0.00/0", "0.0000", "0.0000", "0", "0.00", "0.00", f"[{digits}.00, -{digits}.00]",
        "Invalid timestamp \u2192 Invalid timestamp", "0.00", "0.00", "0"]
    features = tree.get_all_features()
    data = features.pop("data")
    assert data == {"total_volume": 0.0, "avg_volume_per_node": 0.0, "min_price": DMAX, "max_price": -DMAX,
                    "earliest_time": 9.223372036854776e18, "latest_time": -9.223372036854776e18}
    assert all(v == 0.0 for group in features.values() for v in group.values())


def test_example_tree_properties():
    tree = built(*EXAMPLE)
    expected = dict(
        min_depth=0, max_depth=2, avg_depth=1.0, total_nodes=4, leaf_nodes=2, internal_nodes=2,
        leaf_internal_ratio=1.0, degree_one_nodes=1, degree_two_nodes=1, degree_ratio=1.0, avg_balance_factor=0.5,
        max_balance_factor=1, skewness=-0.3333333333333333, avg_path_length=1.0, max_path_length=2,
        avg_subtree_nodes=2.0, max_subtree_nodes=4, min_width=1, max_width=2, avg_width=1.3333333333333333,
        completeness=1.3333333333333333, density=0.5, critical_nodes=0, asl=2.0, wpl=0.9333333333333333,
        diameter=3, total_volume=1500.0, avg_volume_per_node=375.0, price_range=(9.5, 10.5), time_range=(1, 5))
    assert list(expected) == PROPERTIES
    for name, value in expected.items():
        assert same(getattr(tree, name), value), name


def test_example_tree_views():
    tree = built(*EXAMPLE)
    nodes, edges = tree.get_visualization_data()
    assert nodes == [
        ("0", "Price: 10.00\nVolume: 100.00\nProb: 6.67%\nTime: 1"),
        ("0L", "Price: 9.50\nVolume: 400.00\nProb: 26.67%\nTime: 4"),
        ("0R", "Price: 10.00\nVolume: 500.00\nProb: 33.33%\nTime: 2"),
        ("0RR", "Price: 10.50\nVolume: 500.00\nProb: 33.33%\nTime: 5"),
    ]
    assert edges == [("0", "0L"), ("0", "0R"), ("0R", "0RR")]
    stats = tree.get_tree_statistics()
    assert [k for k, _ in stats] == [k for k, _ in ref_statistics(ref_properties(None))]
    assert [v for _, v in stats] == [
        "0/1.00/2", "4", "2", "2/2 (ratio: 1.00)", "1/1 (ratio: 1.00)", "0.50/1", "-0.3333", "1.00/2", "2.00/4",
        "1/1.33/2", "1.3333", "0.5000", "0", "1500.00", "375.00", "[9.50, 10.50]",
        "1970-01-01 00:00:01 \u2192 1970-01-01 00:00:05", "2.00", "0.93", "3"]
    text = tree.get_tree_structure()
    assert text.startswith("TreeNode {\n    price: 10.0,\n    volume: 100.0,\n    probability: 0.06666666666666667,\n"
                           "    time: 1,\n    left: Some(\n        TreeNode {\n            price: 9.5,\n")
    assert text.endswith("\n    ),\n}")
    assert_matches_reference(tree, ref_build(*EXAMPLE))


def test_falling_chain_of_three():
    tree = built([1, 2, 3], [3.0, 2.0, 1.0], [1, 1, 1])
    expected = dict(degree_one_nodes=2, degree_two_nodes=0, degree_ratio=0.0, avg_balance_factor=1.0,
                    max_balance_factor=2, skewness=1.0, min_width=1, max_width=1, avg_width=1.0, completeness=1.0,
                    density=0.6666666666666666, critical_nodes=1, asl=2.0, wpl=0.6666666666666666, diameter=2)
    for name, value in expected.items():
        assert same(getattr(tree, name), value), name
    assert tree.get_visualization_data()[1] == [("0", "0L"), ("0L", "0LL")]


def test_single_tick():
    tree = built([7], [5.0], [3.0, 1.0])  # the extra volume enters the total only
    expected = dict(max_depth=0, total_nodes=1, leaf_nodes=1, internal_nodes=0, leaf_internal_ratio=0.0,
                    completeness=1.0, density=0.0, asl=1.0, wpl=0.0, diameter=0, skewness=0.0, min_width=1,
                    max_width=1, avg_width=1.0, avg_subtree_nodes=1.0, critical_nodes=0)
    for name, value in expected.items():
        assert same(getattr(tree, name), value), name
    assert tree.get_visualization_data()[0] == [("0", "Price: 5.00\nVolume: 3.00\nProb: 75.00%\nTime: 7")]


# ---- the build's rules ---------------------------------------------------------

def shape(tree):
    """(id, price text) of every node, pre-order."""
    return [(ident, lab.split("\n")[0]) for ident, lab in tree.get_visualization_data()[0]]


@pytest.mark.parametrize("prices, expected", [
    # a run that starts the series: the root and one right child holding the rest
    ([4.0, 4.0, 4.0, 4.0], [("0", "Price: 4.00"), ("0R", "Price: 4.00")]),
    # a returning price goes right of its earlier node
    ([5.0, 6.0, 5.0], [("0", "Price: 5.00"), ("0R", "Price: 6.00"), ("0RL", "Price: 5.00")]),
    # within machine epsilon of the previous tick: folded into its node
    ([2.0, 0.9999999999999999, 1.0], [("0", "Price: 2.00"), ("0L", "Price: 1.00")]),
    # at 1.0 and above distinct doubles never fold
    ([2.0, 1.0, 1.0000000000000002], [("0", "Price: 2.00"), ("0L", "Price: 1.00"), ("0LR", "Price: 1.00")]),
    # NaN never folds and always goes right
    ([NAN, NAN, NAN], [("0", "Price: NaN"), ("0R", "Price: NaN"), ("0RR", "Price: NaN")]),
    ([1.0, NAN, 0.5], [("0", "Price: 1.00"), ("0L", "Price: 0.50"), ("0R", "Price: NaN")]),
])
def test_insertion_and_folding(prices, expected):
    tree = built(list(range(len(prices))), prices, [1.0] * len(prices))
    assert shape(tree) == expected


def test_folded_node_keeps_its_price_and_earliest_time():
    tree = built([9, 5, 7, 3], [3.0, 2.0, 2.0, 2.0], [1, 2, 4, 8])
    nodes, _ = tree.get_visualization_data()
    assert nodes[1] == ("0L", "Price: 2.00\nVolume: 14.00\nProb: 93.33%\nTime: 3")
    assert tree.time_range == (3, 9)


def test_all_nan_prices_keep_the_initial_price_range():
    tree = built([1, 2], [NAN, NAN], [1, 1])
    assert tree.price_range == (DMAX, -DMAX)
    assert "price: NaN," in tree.get_tree_structure()


def test_zero_volume_total_gives_nan_probabilities():
    tree = built([1, 2], [1.0, 2.0], [0.0, 0.0])
    assert "probability: NaN" in tree.get_tree_structure()
    assert math.isnan(tree.wpl)


@pytest.mark.parametrize("seed", range(8))
def test_random_series_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 120))
    prices = rng.integers(0, 12, n) * 0.5 + (rng.random(n) < 0.1) * 1e-17  # repeats, near-repeats
    if seed % 3 == 0:
        prices[rng.random(n) < 0.1] = NAN
    volumes = rng.integers(0, 1000, n + int(rng.integers(0, 3))).astype(np.float64)
    # times around the epoch, far in the past and beyond the year 9999
    times = rng.choice([0, 1, -1, 86399, -62135596800, 253402300799, 253402300800, 10**18, -10**15], n)
    times = times + rng.integers(0, 100, n)
    tree = built(times, prices, volumes)
    assert_matches_reference(tree, ref_build(times, prices, volumes))


def test_a_second_build_replaces_everything_and_an_empty_one_changes_nothing():
    second = ([10, 20, 30], [1.0, 3.0, 2.0], [5, 6, 7])
    tree = built(*EXAMPLE)
    tree.build_tree(*(np.asarray(a, dtype=d) for a, d in zip(second, (np.int64, np.float64, np.float64))))
    assert_matches_reference(tree, ref_build(*second))
    before = tree.get_tree_structure(), [getattr(tree, p) for p in PROPERTIES]
    tree.build_tree(np.array([], dtype=np.int64), np.array([]), np.array([]))
    assert (tree.get_tree_structure(), [getattr(tree, p) for p in PROPERTIES]) == before


def test_arrays_are_read_through_their_strides():
    times = np.arange(20, dtype=np.int64)[::-2]
    prices = np.linspace(1.0, 9.0, 40).reshape(20, 2)[:, 1][::2].copy()[::-1][::-1]
    volumes = np.arange(30, dtype=np.float64)[::3]
    tree = built(times, prices, volumes)
    assert_matches_reference(tree, ref_build(list(times), list(prices), list(volumes)))


@pytest.mark.parametrize("short", ["prices", "volumes"])
def test_short_prices_or_volumes_fail_before_the_tree_changes(short):
    tree = built(*EXAMPLE)
    arrays = dict(times=np.arange(5, dtype=np.int64), prices=np.ones(5), volumes=np.ones(5))
    arrays[short] = np.ones(4)
    with pytest.raises(ValueError, match=f"{short}的长度\\(4\\)小于times的长度\\(5\\)"):
        tree.build_tree(**arrays)
    assert_matches_reference(tree, ref_build(*EXAMPLE))


@pytest.mark.parametrize("args, message", [
    ((np.array([1.0]), np.array([1.0]), np.array([1.0])), "argument 'times': type mismatch"),
    ((np.array([1]), np.array([1], dtype=np.float32), np.array([1.0])), "argument 'prices': type mismatch"),
    ((np.array([1]), np.array([1.0]), [1.0]), "argument 'volumes'"),
    ((np.array([[1]]), np.array([1.0]), np.array([1.0])), "argument 'times': dimensionality mismatch"),
    ((np.array([1]), np.array([1.0])), "missing 1 required positional argument: 'volumes'"),
])
def test_argument_errors_leave_the_tree_unchanged(args, message):
    tree = built(*EXAMPLE)
    with pytest.raises(TypeError, match=message):
        tree.build_tree(*args)
    assert tree.total_nodes == 4


def test_keywords_signatures_and_constructor():
    tree = korvanta.PriceTree()
    tree.build_tree(volumes=np.array([1.0]), times=np.array([3]), prices=np.array([2.0]))
    assert tree.time_range == (3, 3)
    assert list(inspect.signature(korvanta.PriceTree.build_tree).parameters) == ["self", "times", "prices",
                                                                                  "volumes"]
    for view in ("get_tree_structure", "get_visualization_data", "get_tree_statistics", "get_all_features"):
        assert list(inspect.signature(getattr(korvanta.PriceTree, view)).parameters) == ["self"]
    with pytest.raises(TypeError):
        korvanta.PriceTree(1)
    with pytest.raises(TypeError):
        korvanta.PriceTree(size=1)
    assert korvanta.__all__.index("PriceTree") == korvanta.__all__.index("rolling_window_stat_backward") + 1


def test_properties_are_read_only_and_methods_need_a_tree():
    tree = built(*EXAMPLE)
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(tree, name, 1)
    with pytest.raises(TypeError):
        korvanta.PriceTree.get_tree_structure(object())
    with pytest.raises(TypeError):
        korvanta.PriceTree.build_tree(object(), np.array([1]), np.array([1.0]), np.array([1.0]))
    with pytest.raises(TypeError):
        korvanta.PriceTree.total_nodes.__get__(object())


# ---- borrowing -----------------------------------------------------------------

@pytest.mark.parametrize("view", ["get_visualization_data", "get_tree_statistics", "get_all_features"])
def test_a_finalizer_run_inside_a_view_may_read_but_not_rebuild(view):
    """An allocation inside the view runs the collector, whose finalizer re-enters the same tree."""
    tree = built(*EXAMPLE)
    seen = []

    class Hook:
        def __del__(self):
            try:
                tree.build_tree(np.array([1]), np.array([1.0]), np.array([1.0]))
                seen.append("rebuilt")
            except RuntimeError as e:
                seen.append(str(e))
            seen.append(tree.total_nodes)

    threshold = gc.get_threshold()
    gc.collect()
    try:
        gc.set_threshold(1)
        hook = Hook()
        hook.cycle = hook
        del hook
        getattr(tree, view)()
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert seen == ["Already borrowed", 4]
    assert tree.total_nodes == 4
    tree.build_tree(np.array([1]), np.array([1.0]), np.array([1.0]))  # the access was given back
    assert tree.total_nodes == 1


# ---- degenerate heights ---------------------------------------------------------

def in_small_stack(work):
    """Runs `work` in a thread with a 512 KiB stack and returns its result."""
    out = {}

    def run():
        try:
            out["value"] = work()
        except BaseException as e:  # handed to the test thread
            out["error"] = e

    old = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    if "error" in out:
        raise out["error"]
    return out["value"]


def falling_chain(n):
    tree = korvanta.PriceTree()
    tree.build_tree(np.arange(n, dtype=np.int64), np.arange(n, 0, -1, dtype=np.float64), np.ones(n))
    return tree


def test_a_long_falling_chain_is_built_read_and_released_in_a_small_stack():
    n = 20_000

    def work():
        tree = falling_chain(n)
        values = {name: getattr(tree, name) for name in PROPERTIES}
        stats = dict(tree.get_tree_statistics())
        features = tree.get_all_features()
        del tree
        return values, stats, features

    values, stats, features = in_small_stack(work)
    expected = dict(max_depth=n - 1, total_nodes=n, leaf_nodes=1, internal_nodes=n - 1, degree_one_nodes=n - 1,
                    degree_two_nodes=0, max_balance_factor=n - 1, avg_balance_factor=(n - 1) / 2, skewness=1.0,
                    max_subtree_nodes=n, avg_subtree_nodes=(n + 1) / 2, min_width=1, max_width=1, avg_width=1.0,
                    completeness=n / DMAX, critical_nodes=n // 2, diameter=n - 1, wpl=(n - 1) / n,
                    asl=(n + 1) / 2, price_range=(1.0, float(n)), time_range=(0, n - 1))
    for name, value in expected.items():
        assert values[name] == pytest.approx(value, rel=1e-12), name
    assert stats["Tree Diameter"] == str(n - 1)
    assert features["efficiency"]["diameter"] == n - 1


def test_views_of_a_deep_chain_in_a_small_stack():
    def work():
        return falling_chain(1000).get_tree_structure(), falling_chain(5000).get_visualization_data()

    text, (nodes, edges) = in_small_stack(work)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10_000)  # the recursive reference, on the main thread's large stack
    try:
        assert text == ref_structure(ref_build(range(1000), range(1000, 0, -1), [1.0] * 1000))
    finally:
        sys.setrecursionlimit(limit)
    assert [ident for ident, _ in nodes] == ["0" + "L" * d for d in range(5000)]
    assert edges == [("0" + "L" * d, "0" + "L" * (d + 1)) for d in range(4999)]


# ---- number and time texts --------------------------------------------------------

@pytest.mark.parametrize("price, debug, two_decimals", [
    (10.0, "10.0", "10.00"),
    (1e16, "1e16", "10000000000000000.00"),
    (9999999999999998.0, "9999999999999998.0", "9999999999999998.00"),
    (1.5e-5, "1.5e-5", "0.00"),
    (0.0001, "0.0001", "0.00"),
    (-0.0, "-0.0", "-0.00"),
    (-0.004, "-0.004", "-0.00"),
    (0.125, "0.125", "0.12"),  # correctly rounded from the binary value
    (2.675, "2.675", "2.67"),
    (1.2345e300, "1.2345e300", f"{1.2345e300:.2f}"),
    (float("inf"), "inf", "inf"),
    (float("-inf"), "-inf", "-inf"),
])
def test_number_texts(price, debug, two_decimals):
    tree = built([0], [price], [1.0])
    assert f"price: {debug}," in tree.get_tree_structure()
    assert tree.get_visualization_data()[0][0][1].startswith(f"Price: {two_decimals}\n")


@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01 00:00:00"),
    (-1, "1969-12-31 23:59:59"),
    (951782400, "2000-02-29 00:00:00"),
    (-62135596800, "0001-01-01 00:00:00"),
    (-62135596801, "Invalid timestamp"),
    (253402300799, "9999-12-31 23:59:59"),
    (253402300800, "Invalid timestamp"),
    (1_700_000_000_000_000_000, "Invalid timestamp"),  # nanoseconds of the present era
    (I64_MIN, "Invalid timestamp"),
])
def test_time_texts(seconds, text):
    tree = built([seconds], [1.0], [1.0])
    assert dict(tree.get_tree_statistics())["Time Range"] == f"{text} \u2192 {text}"
    assert tree.time_range == (seconds, seconds)
    assert time_text(seconds) == text

/*
 * Grows an unbalanced binary search tree of prices from a series of ticks, measures its shape, and
 * renders it as indented text, as a graph or as lists of features. Nodes live in one vector in
 * creation order and refer to their children by index; the root is node 0, and a child has a
 * higher index than its parent, which the measuring passes rely on. build stores the nodes and
 * their features together, and the renderers just read them. Steadily rising or falling prices
 * make the tree a chain, so the walks keep their own stacks instead of recursing.
 */
#include "tables/price_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error.hpp"

namespace korvanta::tables {

namespace {

// Consecutive ticks closer than this fold into one node.
constexpr double kMergeTolerance = 2.220446049250313e-16;

bool has_child(const PriceNode& node) { return node.left != kNoChild || node.right != kNoChild; }
int degree(const PriceNode& node) { return (node.left != kNoChild) + (node.right != kNoChild); }

double ratio(int64_t numerator, int64_t denominator) {
    // A zero denominator gives 0 instead of infinity, as for the degree ratio of a tree without
    // two-child nodes.
    return denominator > 0 ? static_cast<double>(numerator) / static_cast<double>(denominator) : 0.0;
}

void require_length(size_t have, size_t need, const char* name) {
    // Longer arrays pass; a shorter one would be read past its end by the build loop.
    if (have < need)
        throw_value(std::string(name) + "的长度(" + std::to_string(have) + ")小于times的长度(" +
                    std::to_string(need) + ")");
}

// Places a new node below the root: left of every node with a strictly
// greater price, right of the others; returns its index.
int64_t insert(std::vector<PriceNode>& nodes, const PriceNode& fresh) {
    // The size before the append is the index the new node will have. The descent starts at node
    // 0, so a root must exist.
    const int64_t index = static_cast<int64_t>(nodes.size());
    int64_t* slot = nullptr;
    for (int64_t at = 0; at != kNoChild; at = *slot) {
        PriceNode& node = nodes[static_cast<size_t>(at)];
        // Equal prices go right: below a root of 10, another 10 becomes its right child or lands
        // in its right subtree. A NaN price compares false and goes right as well.
        slot = node.price > fresh.price ? &node.left : &node.right;
    }
    *slot = index;
    nodes.push_back(fresh);  // capacity reserved by the build: `slot` is not read again
    return index;
}

// Height and size of every subtree, children before parents (reverse
// creation order), plus every node's depth.
struct NodeMeasures {
    // Depth counts edges from the root, height counts nodes: a leaf has height 1 and a missing
    // child 0. A chain of three nodes has depths 0, 1, 2 and heights 3, 2, 1.
    std::vector<int64_t> depth, height, size;

    explicit NodeMeasures(const std::vector<PriceNode>& nodes)
        : depth(nodes.size(), 0), height(nodes.size(), 0), size(nodes.size(), 0) {
        // A parent precedes its children in the vector, so depth[i] is final by the time it is
        // passed on.
        for (size_t i = 0; i < nodes.size(); ++i)
            for (int64_t c : {nodes[i].left, nodes[i].right})
                if (c != kNoChild) depth[static_cast<size_t>(c)] = depth[i] + 1;
        // Running backward finishes both children before their parent reads them.
        for (size_t i = nodes.size(); i-- > 0;) {
            const int64_t hl = height_of(nodes[i].left), hr = height_of(nodes[i].right);
            height[i] = std::max(hl, hr) + 1;
            size[i] = 1 + size_of(nodes[i].left) + size_of(nodes[i].right);
        }
    }
    int64_t height_of(int64_t node) const { return node == kNoChild ? 0 : height[static_cast<size_t>(node)]; }
    int64_t size_of(int64_t node) const { return node == kNoChild ? 0 : size[static_cast<size_t>(node)]; }
};

// Calls visit(index, depth) for every node in pre-order (node, left
// subtree, right subtree), with an explicit stack.
template <class Visit>
void walk_preorder(const std::vector<PriceNode>& nodes, Visit&& visit) {
    if (nodes.empty()) return;
    std::vector<std::pair<int64_t, int64_t>> stack{{0, 0}};
    while (!stack.empty()) {
        // Copied out, because the pop ends the life of the stack entry.
        const auto [at, depth] = stack.back();
        stack.pop_back();
        const PriceNode& node = nodes[static_cast<size_t>(at)];
        visit(at, depth);
        // The right child is pushed first so that the left one is popped, and its whole subtree
        // visited, before it.
        if (node.right != kNoChild) stack.push_back({node.right, depth + 1});
        if (node.left != kNoChild) stack.push_back({node.left, depth + 1});
    }
}

double completeness(int64_t max_depth, int64_t total_nodes) {
    const double n = static_cast<double>(total_nodes);
    // Depth 0 is a lone root, which counts as complete.
    if (max_depth <= 0) return total_nodes > 0 ? 1.0 : 0.0;
    // 62 is the largest shift of 1 that still fits a signed 64-bit integer.
    if (max_depth <= 62) return n / static_cast<double>((int64_t{1} << max_depth) - 1);
    return n / std::numeric_limits<double>::max();
}

double density(int64_t total_nodes) {
    if (total_nodes < 2) return 0.0;
    const double n = static_cast<double>(total_nodes);
    // The n - 1 edges of the tree over the n(n - 1) / 2 possible node pairs: 4 nodes give 3 / 6 =
    // 0.5.
    return static_cast<double>(total_nodes - 1) / ((n + (-1.0)) * n * 0.5);
}

TreeFeatures compute_features(const std::vector<PriceNode>& nodes) {
    TreeFeatures f;
    // An empty tree keeps the default features. The code below may therefore count on a root, for
    // nodes[0] and for at least one level in `widths`.
    if (nodes.empty()) return f;
    const NodeMeasures m(nodes);

    int64_t depth_sum = 0, balance_sum = 0, path_sum = 0, subtree_sum = 0, search_sum = 0;
    std::vector<int64_t> widths;
    walk_preorder(nodes, [&](int64_t at, int64_t d) {
        const PriceNode& node = nodes[static_cast<size_t>(at)];
        const size_t i = static_cast<size_t>(at);
        ++f.total_nodes;
        depth_sum += d;
        // Taken over all nodes, not just the leaves, so the root's depth of 0 counts.
        f.min_depth = std::min(f.min_depth, d);
        f.max_depth = std::max(f.max_depth, d);
        if (degree(node) == 1) ++f.degree_one_nodes;
        if (degree(node) == 2) ++f.degree_two_nodes;
        const int64_t hl = m.height_of(node.left), hr = m.height_of(node.right);
        // The difference of the child heights, with a missing child as 0: a node with only a chain
        // of two below it has balance 2.
        const int64_t balance = std::abs(hl - hr);
        balance_sum += balance;
        f.max_balance_factor = std::max(f.max_balance_factor, balance);
        path_sum += d;
        f.max_path_length = std::max(f.max_path_length, d);
        f.max_subtree_nodes = std::max(f.max_subtree_nodes, m.size[i]);
        subtree_sum += m.size[i];
        // A comparison with NaN is false, so without the isnan test a NaN held so far would never
        // give way to a real price.
        if (node.price < f.min_price || std::isnan(f.min_price)) f.min_price = node.price;
        if (node.price > f.max_price || std::isnan(f.max_price)) f.max_price = node.price;
        f.earliest_time = std::min(f.earliest_time, node.time);
        f.latest_time = std::max(f.latest_time, node.time);
        f.total_volume += node.volume;
        if (has_child(node)) {
            ++f.internal_nodes;
        } else {
            ++f.leaf_nodes;
            f.wpl += static_cast<double>(d) * node.probability;  // leaves from left to right
        }
        // Reaching a node at depth d means looking at d + 1 nodes, itself included.
        search_sum += d + 1;
        // Heights count nodes, so their sum is the number of edges on that path: a root with two
        // leaves gives 1 + 1 = 2. The longest path need not pass through the root, hence the
        // maximum over all nodes.
        f.diameter = std::max(f.diameter, hl + hr);  // longest path through this node
        // Pre-order goes down one level at a time, so this adds at most one level, and the
        // increment below fills it at once.
        if (widths.size() <= static_cast<size_t>(d)) widths.resize(static_cast<size_t>(d) + 1, 0);
        ++widths[static_cast<size_t>(d)];
    });

    const int64_t n = f.total_nodes;
    f.avg_depth = ratio(depth_sum, n);
    f.leaf_internal_ratio = ratio(f.leaf_nodes, f.internal_nodes);
    f.degree_ratio = ratio(f.degree_one_nodes, f.degree_two_nodes);
    f.avg_balance_factor = ratio(balance_sum, n);
    f.avg_path_length = ratio(path_sum, n);
    f.avg_subtree_nodes = ratio(subtree_sum, n);
    f.avg_volume_per_node = n > 0 ? f.total_volume / static_cast<double>(n) : 0.0;
    f.asl = ratio(search_sum, n);
    f.completeness = completeness(f.max_depth, n);
    f.density = density(n);

    const int64_t hl = m.height_of(nodes[0].left), hr = m.height_of(nodes[0].right);
    // Lies between -1 and 1, positive when the left side is taller: heights 2 and 1 give 1 / 3, a
    // chain to the right gives -1, a lone root 0.
    f.skewness = hl + hr > 0 ? static_cast<double>(hl - hr) / static_cast<double>(hl + hr) : 0.0;

    // Level widths: the minimum starts from the largest count, the maximum from 0.
    f.min_width = std::numeric_limits<int64_t>::max();
    int64_t width_sum = 0;
    for (int64_t w : widths) {
        f.min_width = std::min(f.min_width, w);
        f.max_width = std::max(f.max_width, w);
        width_sum += w;
    }
    f.avg_width = static_cast<double>(width_sum) / static_cast<double>(widths.size());

    // One-child nodes whose subtree is larger than the average subtree.
    const double threshold = f.avg_subtree_nodes;
    // In a chain of three the subtree sizes are 3, 2, 1 with an average of 2, so only the root
    // counts; the middle node equals the average and is left out.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (degree(nodes[i]) == 1 && static_cast<double>(m.size[i]) > threshold) ++f.critical_nodes;
    return f;
}

std::string integer(int64_t v) { return std::to_string(v); }

std::string spaces(size_t n) { return std::string(n, ' '); }

std::string node_label(const PriceNode& node) {
    return "Price: " + format_fixed(node.price, 2) + "\nVolume: " + format_fixed(node.volume, 2) +
           "\nProb: " + format_fixed(node.probability * 100.0, 2) + "%\nTime: " + integer(node.time);
}

// The field lines of one node's listing before its children.
void append_fields(std::string& out, const PriceNode& node, size_t indent) {
    const std::string pad = spaces(indent);
    out += pad + "price: " + format_debug_float(node.price) + ",\n";
    out += pad + "volume: " + format_debug_float(node.volume) + ",\n";
    out += pad + "probability: " + format_debug_float(node.probability) + ",\n";
    out += pad + "time: " + integer(node.time) + ",\n";
}

}  // namespace

void PriceTree::build(View1<int64_t> times, View1<double> prices, View1<double> volumes) {
    const size_t n = times.size;
    // Without ticks the call changes nothing, so an earlier tree and its features remain.
    if (n == 0) return;
    require_length(prices.size, n, "prices");
    require_length(volumes.size, n, "volumes");

    // Every element of `volumes` counts, also those past the last tick.
    double total = 0.0;
    for (size_t i = 0; i < volumes.size; ++i) total += volumes[i];

    // Built apart and swapped in: a failure leaves the earlier tree.
    std::vector<PriceNode> nodes;
    // A tick adds at most one node, so the vector never reallocates and the pointers and
    // references into it hold during the build.
    nodes.reserve(n);
    nodes.push_back({prices[0], volumes[0], volumes[0] / total, times[0]});
    double last_price = prices[0];
    int64_t last_node = kNoChild;  // never the root: the root absorbs no tick
    for (size_t i = 1; i < n; ++i) {
        const double p = prices[i], v = volumes[i];
        const int64_t t = times[i];
        // Compares with the tick just before, so only runs fold. Prices 10, 12, 12, 10 make three
        // nodes: the second 12 joins the first, while the last 10 gets its own node left of the
        // 12. For prices of 1 or more, neighbouring doubles are at least this tolerance apart, so
        // there only equal prices fold.
        if (last_node != kNoChild && std::fabs(last_price - p) < kMergeTolerance) {
            PriceNode& node = nodes[static_cast<size_t>(last_node)];
            node.volume += v;
            // Recomputed from the folded volume, which keeps the share in step with it.
            node.probability = node.volume / total;
            // A folded node carries the earliest time of its ticks, even if they arrive out of
            // order.
            node.time = std::min(node.time, t);
        } else {
            last_node = insert(nodes, {p, v, v / total, t});
        }
        // Moves on with every tick, folded or not.
        last_price = p;
    }
    // Computed before either member is assigned, so an exception here cannot leave new nodes
    // beside old features.
    TreeFeatures features = compute_features(nodes);
    nodes_ = std::move(nodes);
    features_ = features;
}

std::string PriceTree::structure_text() const {
    if (nodes_.empty()) return "Empty tree";
    // Each frame is one node's listing in progress: stage 0 writes the head,
    // the fields and opens `left`; stage 1 closes `left` and opens `right`;
    // stage 2 closes `right` and the node.
    struct Frame {
        int64_t node;
        size_t indent;
        int stage;
    };
    std::string out;
    std::vector<Frame> stack{{0, 0, 0}};
    // Returns true if a child frame was pushed. The caller must then go back to the top of the
    // loop, since its own frame reference may dangle and the child has to be written first.
    auto open_child = [&](Frame& frame, int64_t child, const char* field) {
        out += spaces(frame.indent + 4) + field + ": ";
        // Advanced before the push, while `frame` is still valid; the parent then resumes at the
        // next stage once the child is done.
        ++frame.stage;
        if (child == kNoChild) {
            out += "None,\n";
            return false;
        }
        out += "Some(\n";
        stack.push_back({child, frame.indent + 8, 0});  // invalidates `frame`
        return true;
    };
    auto close_child = [&](const Frame& frame, int64_t child) {
        // A missing child was written in full as "None", so there is nothing to close.
        if (child != kNoChild) out += ",\n" + spaces(frame.indent + 4) + "),\n";
    };
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const PriceNode& node = nodes_[static_cast<size_t>(frame.node)];
        if (frame.stage == 0) {
            out += spaces(frame.indent) + "TreeNode {\n";
            append_fields(out, node, frame.indent + 4);
            if (open_child(frame, node.left, "left")) continue;
        }
        // Reached in the same pass when there is no left child, the stage then being 1 already,
        // and also when a parent resumes after its left subtree.
        Frame& current = stack.back();
        if (current.stage == 1) {
            close_child(current, node.left);
            if (open_child(current, node.right, "right")) continue;
        }
        Frame& last = stack.back();
        close_child(last, node.right);
        // No line break follows: the parent's close_child adds it with the comma, and the root's
        // brace ends the text.
        out += spaces(last.indent) + "}";
        stack.pop_back();
    }
    return out;
}

TreeVisualization PriceTree::visualization() const {
    TreeVisualization out;
    out.nodes.reserve(nodes_.size());
    // Every node but the root has exactly one edge, the one from its parent.
    out.edges.reserve(nodes_.empty() ? 0 : nodes_.size() - 1);
    // `path` holds the id of the node being visited; a node of depth d
    // keeps the first d characters (its parent's id) and adds its own.
    std::string path;
    // The letter each node adds to its parent's id, gathered beforehand because a node does not
    // know its parent. The left child of the root is "0L" and that node's right child "0LR".
    std::vector<char> step(nodes_.size(), '0');
    for (const PriceNode& node : nodes_) {
        if (node.left != kNoChild) step[static_cast<size_t>(node.left)] = 'L';
        if (node.right != kNoChild) step[static_cast<size_t>(node.right)] = 'R';
    }
    walk_preorder(nodes_, [&](int64_t at, int64_t depth) {
        // An id of depth d has d + 1 characters, so cutting to d leaves the parent's id. After
        // "0LL" the walk may come to the root's right child at depth 1: the path is cut to "0" and
        // becomes "0R". This works because pre-order stays within the parent's subtree until both
        // children are done.
        path.resize(static_cast<size_t>(depth));
        if (depth > 0) {
            std::string child = path + step[static_cast<size_t>(at)];
            // Has to come before the move, while `path` is still the parent's id.
            out.edges.emplace_back(path, child);
            path = std::move(child);
        } else {
            path = "0";
        }
        out.nodes.emplace_back(path, node_label(nodes_[static_cast<size_t>(at)]));
    });
    return out;
}

TextPairs PriceTree::statistics() const {
    // The stored features are only formatted here, so the text reflects the last build that
    // completed with ticks.
    const TreeFeatures& f = features_;
    auto fx = format_fixed;
    return {
        {"Tree Depth (min/avg/max)", integer(f.min_depth) + "/" + fx(f.avg_depth, 2) + "/" + integer(f.max_depth)},
        {"Total Nodes", integer(f.total_nodes)},
        {"Leaf Nodes", integer(f.leaf_nodes)},
        {"Node Distribution (leaf/internal)", integer(f.leaf_nodes) + "/" + integer(f.internal_nodes) +
                                                  " (ratio: " + fx(f.leaf_internal_ratio, 2) + ")"},
        {"Degree Distribution (1/2)", integer(f.degree_one_nodes) + "/" + integer(f.degree_two_nodes) +
                                          " (ratio: " + fx(f.degree_ratio, 2) + ")"},
        {"Balance Factor (avg/max)", fx(f.avg_balance_factor, 2) + "/" + integer(f.max_balance_factor)},
        {"Skewness", fx(f.skewness, 4)},
        {"Path Length (avg/max)", fx(f.avg_path_length, 2) + "/" + integer(f.max_path_length)},
        {"Subtree Nodes (avg/max)", fx(f.avg_subtree_nodes, 2) + "/" + integer(f.max_subtree_nodes)},
        {"Tree Width (min/avg/max)", integer(f.min_width) + "/" + fx(f.avg_width, 2) + "/" + integer(f.max_width)},
        {"Completeness", fx(f.completeness, 4)},
        {"Density", fx(f.density, 4)},
        {"Critical Nodes", integer(f.critical_nodes)},
        {"Total Volume", fx(f.total_volume, 2)},
        {"Avg Volume/Node", fx(f.avg_volume_per_node, 2)},
        {"Price Range", "[" + fx(f.min_price, 2) + ", " + fx(f.max_price, 2) + "]"},
        {"Time Range", format_timestamp(f.earliest_time) + " \u2192 " + format_timestamp(f.latest_time)},
        {"Average Search Length", fx(f.asl, 2)},
        {"Weighted Path Length", fx(f.wpl, 2)},
        {"Tree Diameter", integer(f.diameter)},
    };
}

FeatureGroups PriceTree::grouped_features() const {
    const TreeFeatures& f = features_;
    // All features share one value type here; integers up to 2^53 in size convert without loss.
    auto d = [](auto v) { return static_cast<double>(v); };
    return {
        {"structure",
         {{"min_depth", d(f.min_depth)}, {"max_depth", d(f.max_depth)}, {"avg_depth", f.avg_depth},
          {"total_nodes", d(f.total_nodes)}, {"leaf_nodes", d(f.leaf_nodes)}, {"internal_nodes", d(f.internal_nodes)}}},
        {"distribution",
         {{"leaf_internal_ratio", f.leaf_internal_ratio}, {"degree_one_nodes", d(f.degree_one_nodes)},
          {"degree_two_nodes", d(f.degree_two_nodes)}, {"degree_ratio", f.degree_ratio}}},
        {"balance",
         {{"avg_balance_factor", f.avg_balance_factor}, {"max_balance_factor", d(f.max_balance_factor)},
          {"skewness", f.skewness}}},
        {"path_tree",
         {{"avg_path_length", f.avg_path_length}, {"max_path_length", d(f.max_path_length)},
          {"avg_subtree_nodes", f.avg_subtree_nodes}, {"max_subtree_nodes", d(f.max_subtree_nodes)}}},
        {"shape",
         {{"min_width", d(f.min_width)}, {"max_width", d(f.max_width)}, {"avg_width", f.avg_width},
          {"completeness", f.completeness}, {"density", f.density}, {"critical_nodes", d(f.critical_nodes)}}},
        {"efficiency", {{"asl", f.asl}, {"wpl", f.wpl}, {"diameter", d(f.diameter)}}},
        {"data",
         {{"total_volume", f.total_volume}, {"avg_volume_per_node", f.avg_volume_per_node},
          {"min_price", f.min_price}, {"max_price", f.max_price}, {"earliest_time", d(f.earliest_time)},
          {"latest_time", d(f.latest_time)}}},
    };
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    // Room for the 309 integer digits of the largest double, the sign and the decimals.
    char buf[340 + 32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // The largest double takes 309 digits, a sign and a point, which leaves 61 decimals in the 372
    // characters; a request for more can end here.
    if (ec != std::errc()) throw_internal("fixed-point text does not fit its buffer");
    return std::string(buf, end);
}

std::string format_debug_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const double magnitude = std::fabs(value);
    // Zero is kept out of the exponent form, although it is below 1e-4.
    if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
        // Shortest digits in exponent form, exponent without sign padding: "1.5e-5".
        char buf[64];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        const std::string sci(buf, end);
        const size_t e = sci.find('e');
        // to_chars pads the exponent to two digits and writes its plus sign; going through an
        // integer drops both, so "5e-05" becomes "5e-5" and "1e+16" becomes "1e16".
        return sci.substr(0, e) + "e" + std::to_string(std::atoi(sci.c_str() + e + 1));
    }
    std::string plain = format_shortest_plain(value);
    // Marks whole numbers as floating point: 3 is written "3.0".
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
}

std::string format_timestamp(int64_t seconds) {
    constexpr int64_t kSecondsPerDay = 86400;
    constexpr int64_t kFirstDay = -719162;  // 0001-01-01
    constexpr int64_t kLastDay = 2932896;   // 9999-12-31
    int64_t days = seconds / kSecondsPerDay;
    int64_t of_day = seconds % kSecondsPerDay;
    // Integer division truncates toward zero, so times before 1970 need a step down: -1 second
    // starts as day 0 and second -1, and becomes day -1 and second 86399, that is 1969-12-31
    // 23:59:59.
    if (of_day < 0) {
        of_day += kSecondsPerDay;
        --days;
    }
    // Also keeps the year within the four digits of the format.
    if (days < kFirstDay || days > kLastDay) return "Invalid timestamp";

    // Civil date of a day count (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    // Days are counted from 0000-03-01 in eras of 400 years, 146097 days each. Day 0 of 1970 has z
    // = 719468, which is era 4 and day 135080 of that era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365; day 135080 falls in year 369 of its era and
    // is day 306 of that year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years start in March, which puts the leap day last and lets one formula cover all month
    // lengths. Day 306 gives month 10 counted from March as 0, and the first day of it: January 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next civil
    // year: 369 + 1600 + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[48];  // room for any int in every field
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(year), static_cast<int>(month),
                  static_cast<int>(day), static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                  static_cast<int>(of_day % 60));
    return buf;
}

}  // namespace korvanta::tables

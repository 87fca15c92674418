// A tree of price levels built from one series of ticks, and the numbers
// that describe its shape.
//
// The tree is an unbalanced binary search tree keyed by price: a tick goes
// left of a node whose price is strictly greater, right otherwise (equal
// prices and every comparison with NaN go right). A tick whose price is
// within machine epsilon of the previous tick's folds into the node that
// tick created, unless that node is the root.
//
// Nodes live in one vector in creation order, children as indices. A child
// is always created after its parent, so a reverse scan of the vector visits
// children before parents: heights and sizes come from that one pass, and no
// walk (features, views, release) needs call-stack depth proportional to the
// tree height, which reaches the node count for falling prices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/view.hpp"

namespace korvanta::tables {

inline constexpr int64_t kNoChild = -1;

struct PriceNode {
    double price;
    double volume;       // sum of the volumes of the ticks held
    double probability;  // volume / volume total of the build
    int64_t time;        // earliest time stamp of the ticks held
    int64_t left = kNoChild;
    int64_t right = kNoChild;
};

// The 30 shape numbers; the defaults are those of the empty tree.
struct TreeFeatures {
    int64_t min_depth = 0;
    int64_t max_depth = 0;
    double avg_depth = 0.0;
    int64_t total_nodes = 0;
    int64_t leaf_nodes = 0;
    int64_t internal_nodes = 0;
    double leaf_internal_ratio = 0.0;
    int64_t degree_one_nodes = 0;
    int64_t degree_two_nodes = 0;
    double degree_ratio = 0.0;
    double avg_balance_factor = 0.0;
    int64_t max_balance_factor = 0;
    double skewness = 0.0;
    double avg_path_length = 0.0;
    int64_t max_path_length = 0;
    double avg_subtree_nodes = 0.0;
    int64_t max_subtree_nodes = 0;
    int64_t min_width = 0;
    int64_t max_width = 0;
    double avg_width = 0.0;
    double completeness = 0.0;
    double density = 0.0;
    int64_t critical_nodes = 0;
    double asl = 0.0;
    double wpl = 0.0;
    int64_t diameter = 0;
    double total_volume = 0.0;
    double avg_volume_per_node = 0.0;
    double min_price = std::numeric_limits<double>::max();
    double max_price = -std::numeric_limits<double>::max();
    int64_t earliest_time = std::numeric_limits<int64_t>::max();
    int64_t latest_time = std::numeric_limits<int64_t>::min();
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;
// Named groups of (feature key, value as a float).
using FeatureGroups = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;

struct TreeVisualization {
    TextPairs nodes;  // (id, label), pre-order
    TextPairs edges;  // (parent id, child id)
};

class PriceTree {
public:
    // Replaces the tree and its features by those of the ticks; n is
    // times.size. With n = 0 nothing changes. Throws ValueError, with the
    // instance unchanged, when prices or volumes hold fewer than n elements.
    void build(View1<int64_t> times, View1<double> prices, View1<double> volumes);

    bool empty() const { return nodes_.empty(); }
    // Index 0 is the root.
    const std::vector<PriceNode>& nodes() const { return nodes_; }
    const TreeFeatures& features() const { return features_; }

    // The indented listing of every node, or "Empty tree".
    std::string structure_text() const;
    TreeVisualization visualization() const;
    // The 20 (key, value text) rows of the statistics table.
    TextPairs statistics() const;
    // Every feature as a float, grouped by theme.
    FeatureGroups grouped_features() const;

private:
    std::vector<PriceNode> nodes_;
    TreeFeatures features_;
};

// Text forms of the views.
// Fixed point with `decimals` digits, correctly rounded; "NaN", "inf", "-inf".
std::string format_fixed(double value, int decimals);
// Shortest round-trip text with a point ("10.0"), in exponent form ("1e16",
// "1.5e-5") at magnitudes of 1e16 and above or below 1e-4.
std::string format_debug_float(double value);
// Whole seconds since the epoch as "%Y-%m-%d %H:%M:%S" in UTC, for the years
// 1 to 9999; "Invalid timestamp" outside them.
std::string format_timestamp(int64_t seconds);

}  // namespace korvanta::tables

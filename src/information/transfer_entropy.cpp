/*
 * Turns two series into rank-class labels and sums a log-ratio over the distinct pairs of a lagged
 * source label and a target label. Both entry points run the same chain: label each series, tally
 * the pairs, weight each pair by its tallies, then add one term per distinct pair in order of
 * first appearance. They differ in how they treat NaN, in which tally divides the weights and in
 * how the ratio under the logarithm is formed. Nothing is kept between calls.
 */
#include "information/transfer_entropy.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::transfer_entropy {

namespace {

// Positions ordered by value, ascending; equal values keep position order.
std::vector<size_t> stable_rank_order(std::span<const double> values) {
    // Sorts indices, so the input stays untouched: 3, 1, 3 gives 1, 0, 2. NaN would break the
    // ordering the comparison needs, so callers refuse it or filter it out first.
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    return order;
}

// Labels by rank: rank r gets min(r div width, classes - 1) + 1.
void label_by_rank(std::span<const size_t> order, uint64_t width, uint64_t classes, std::span<double> labels,
                   std::span<const size_t> positions = {}) {
    for (size_t r = 0; r < order.size(); ++r) {
        // With positions given, order indexes a filtered series: for positions 0, 2 the filtered
        // index 1 writes to slot 2.
        const size_t at = positions.empty() ? order[r] : positions[order[r]];
        // Width must not be zero. With 7 ranks, width 2 and 3 classes, ranks 0-1 get 1, ranks 2-3
        // get 2 and ranks 4-6 get 3; rank 6 would reach a fourth class without the min.
        labels[at] = static_cast<double>(std::min<uint64_t>(r / width, classes - 1) + 1);
    }
}

struct PairKey {
    double source, target;
    bool operator==(const PairKey&) const = default;
};
struct PairHash {
    size_t operator()(const PairKey& p) const noexcept {
        const size_t h = std::hash<double>{}(p.source);
        // A plain xor would send every pair of equal labels to 0 and give (u, v) and (v, u) the
        // same hash; the shifts make the order count.
        return h ^ (std::hash<double>{}(p.target) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};

// Counts of one pass over the pairs (a[t - k], b[t]), t = k .. L - 1, with
// the distinct pairs in order of first appearance (the summation order).
struct PairCounts {
    boost::unordered_flat_map<PairKey, int32_t, PairHash> joint;
    // Tallied over the pairs, not the whole series: the first k target labels and the last k
    // source labels are left out.
    boost::unordered_flat_map<double, int32_t> target, source;
    std::vector<PairKey> distinct;
};

PairCounts count_pairs(std::span<const double> a, std::span<const double> b, size_t k, size_t length) {
    PairCounts counts;
    // Starting at k keeps t - k from wrapping below zero.
    for (size_t t = k; t < length; ++t) {
        const PairKey key{a[t - k], b[t]};
        auto [it, fresh] = counts.joint.try_emplace(key, 0);
        if (fresh) counts.distinct.push_back(key);
        ++it->second;
        ++counts.target[key.target];
        ++counts.source[key.source];
    }
    return counts;
}

int32_t count_of(const boost::unordered_flat_map<double, int32_t>& map, double key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

// B(u, v): J(u, v) / divisor(u) added once per occurrence of the pair.
boost::unordered_flat_map<PairKey, double, PairHash> accumulate_weights(
    std::span<const double> a, std::span<const double> b, size_t k, size_t length, const PairCounts& counts,
    const boost::unordered_flat_map<double, int32_t>& divisor) {
    // A pair seen 3 times with divisor 4 gains 3/4 on each occurrence and ends at 2.25.
    boost::unordered_flat_map<PairKey, double, PairHash> weights;
    for (size_t t = k; t < length; ++t) {
        const PairKey key{a[t - k], b[t]};
        // Creates the entry even when the divisor is 0, so the callers' at() finds every distinct
        // pair.
        double& w = weights[key];
        const int32_t d = count_of(divisor, key.source);
        if (d > 0) w += static_cast<double>(counts.joint.at(key)) / static_cast<double>(d);
    }
    return weights;
}

// The class count divides the ranks: zero is refused whatever the series.
void require_classes(uint64_t c) {
    if (c == 0) throw_value("attempt to divide by zero");
}

}  // namespace

std::vector<double> discretize(std::span<const double> values, uint64_t c) {
    require_classes(c);
    const size_t n = values.size();
    // A lone value is never compared, so it may be NaN.
    if (n >= 2) require_no_nan(values, "NaN cannot be compared while ranking");
    const auto order = stable_rank_order(values);
    std::vector<double> labels(n);
    // Ten values in 4 classes give width 2, and the last class takes ranks 6 to 9.
    const uint64_t width = n / c;
    if (width == 0) {
        std::fill(labels.begin(), labels.end(), static_cast<double>(c));
        return labels;
    }
    label_by_rank(order, width, c, labels);
    return labels;
}

std::vector<double> discretize_safe(std::span<const double> values, uint64_t c) {
    require_classes(c);
    std::vector<double> labels(values.size(), 0.0);
    std::vector<size_t> positions;
    std::vector<double> valid;
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(values[i])) {
            positions.push_back(i);
            valid.push_back(values[i]);
        }
    const size_t m = valid.size();
    if (m == 0) return labels;
    const auto order = stable_rank_order(valid);
    // With fewer values than classes the width is raised to 1, so 3 values and c = 5 give labels
    // 1, 2, 3.
    const uint64_t width = m >= c ? m / c : 1;
    label_by_rank(order, width, std::min<uint64_t>(m, c), labels, positions);
    return labels;
}

double transfer_entropy(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c) {
    const auto a = discretize(x, c);
    const auto b = discretize(y, c);
    const size_t length = a.size();
    // Compared before subtracting, since length - k is unsigned and would wrap.
    if (length <= k) return 0.0;
    require_as_long_as(named("x_", x), named("y_", y));
    const auto counts = count_pairs(a, b, k, length);
    const auto weights = accumulate_weights(a, b, k, length, counts, counts.target);
    const double pairs = static_cast<double>(length - k);
    double sum = 0.0;
    for (const PairKey& key : counts.distinct) {
        const double cy = static_cast<double>(counts.target.at(key.target));
        sum += static_cast<double>(counts.joint.at(key)) / pairs * std::log2(weights.at(key) / cy);
    }
    return sum;
}

double transfer_entropy_safe(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c) {
    // discretize_safe checks c too, but the early returns below would let zero pass for short
    // input.
    require_classes(c);
    const size_t common = std::min(x.size(), y.size());
    if (common == 0) return 0.0;
    std::vector<double> xv, yv;
    // Dropping pairs closes the gaps, so the lag counts surviving pairs: with position 1 dropped,
    // lag 1 joins source 0 to target 2.
    for (size_t i = 0; i < common; ++i)
        if (!std::isnan(x[i]) && !std::isnan(y[i])) {
            xv.push_back(x[i]);
            yv.push_back(y[i]);
        }
    const size_t m = xv.size();
    if (m <= k) return 0.0;
    const auto a = discretize_safe(xv, c);
    const auto b = discretize_safe(yv, c);
    const auto counts = count_pairs(a, b, k, m);
    const auto weights = accumulate_weights(a, b, k, m, counts, counts.source);
    const double pairs = static_cast<double>(m - k);
    double sum = 0.0;
    for (const PairKey& key : counts.distinct) {
        const double cy = static_cast<double>(counts.target.at(key.target));
        const double w = weights.at(key);
        if (cy > 0 && w > 0)
            sum += static_cast<double>(counts.joint.at(key)) / pairs * std::log2(w / (cy / pairs));
    }
    return sum;
}

}  // namespace korvanta::transfer_entropy

// The histogram columns of the pattern features and the trailing-window
// histograms they compare (Wasserstein, Jensen-Shannon, Kolmogorov-Smirnov).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/numeric.hpp"
#include "patterns/microstructure_pattern_detail.hpp"
#include "patterns/pattern_distances.hpp"

namespace korvanta::patterns {

using namespace detail;

namespace {

// Parts of a histogram sequence (ranges of positions); the same in both variants.
Parts histogram_parts(Split s, size_t t, size_t n, size_t w, size_t m) {
    switch (s) {
        case Split::moving: return {{0, t}, {t, n}};
        case Split::adjacent: return {{t - 2 * w, t - w}, {t - w, t}};
        case Split::cumulative: return {{0, t}, {t - m, t}};
    }
    return {};
}

// Running bin sums of a histogram sequence: row i + 1 = row i + histogram i.
std::vector<double> histogram_prefix_sums(const Histograms& h) {
    const size_t b = h.bins;
    std::vector<double> prefix((h.rows() + 1) * b, 0.0);
    for (size_t i = 0; i < h.rows(); ++i)
        for (size_t k = 0; k < b; ++k) prefix[(i + 1) * b + k] = prefix[i * b + k] + h.cells[i * b + k];
    return prefix;
}

// The bin-wise sum of rows [r.begin, r.end), normalised by its total when that is positive.
void histogram_part(const Histograms& h, const std::vector<double>* prefix, Range r, std::vector<double>& out) {
    const size_t b = h.bins;
    if (prefix) {
        for (size_t k = 0; k < b; ++k) out[k] = (*prefix)[r.end * b + k] - (*prefix)[r.begin * b + k];
    } else {
        std::fill(out.begin(), out.end(), 0.0);
        for (size_t i = r.begin; i < r.end; ++i)
            for (size_t k = 0; k < b; ++k) out[k] += h.cells[i * b + k];
    }
    double total = 0.0;
    for (double x : out) total += x;
    if (total > 0.0)
        for (double& x : out) x /= total;
}

// Minimum or maximum of a sliding window, NaN ignored: a monotonic queue of
// positions (each position enters and leaves once).
class SlidingExtreme {
public:
    SlidingExtreme(std::span<const double> values, bool maximum) : values_(values), maximum_(maximum) {}
    void add(size_t i) {
        const double x = values_[i];
        if (std::isnan(x)) return;
        while (queue_.size() > head_ && !beats(values_[queue_.back()], x)) queue_.pop_back();
        queue_.push_back(i);
    }
    // The extreme over positions >= begin of those added (or +-infinity).
    double value(size_t begin) {
        while (queue_.size() > head_ && queue_[head_] < begin) ++head_;
        if (queue_.size() == head_) return maximum_ ? -kInf : kInf;
        return values_[queue_[head_]];
    }

private:
    // An earlier value stays only while it is strictly better than the new one.
    bool beats(double earlier, double x) const { return maximum_ ? earlier > x : earlier < x; }
    std::span<const double> values_;
    bool maximum_;
    std::vector<size_t> queue_;
    size_t head_ = 0;
};

size_t histogram_bin(double v, double lo, double width, size_t bins) {
    if (std::isnan(v)) return bins - 1;
    return std::min(bins - 1, saturating_cast<size_t>(std::floor((v - lo) / width)));
}

}  // namespace

Histograms trailing_histograms(std::span<const double> values, size_t window, size_t bins) {
    Histograms h;
    h.bins = bins;
    h.cells.assign(checked_mul(values.size(), bins, "histogram_bins is too large for this many trades"), 0.0);
    const double b = static_cast<double>(bins);
    SlidingExtreme lows(values, false), highs(values, true);
    // Bin counts of the previous window [prev_begin, i - 1] and the bounds
    // they were counted with: when the bounds stay, only the element that
    // left and the one that entered change bins.
    std::vector<double> counts(bins, 0.0);
    bool counted = false;
    double prev_lo = 0.0, prev_hi = 0.0;
    size_t prev_begin = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        lows.add(i);
        highs.add(i);
        const size_t len = std::min(window, i + 1);
        const size_t begin = i + 1 - len;
        if (len <= 1) {
            counted = false;
            continue;
        }
        const double lo = lows.value(begin), hi = highs.value(begin);
        double* row = h.cells.data() + i * bins;
        const double range = hi - lo;
        if (std::abs(range) < 1e-10) {
            std::fill(row, row + bins, 1.0 / b);
            counted = false;
            continue;
        }
        const double width = range / b;
        if (counted && lo == prev_lo && hi == prev_hi) {
            for (size_t j = prev_begin; j < begin; ++j) counts[histogram_bin(values[j], lo, width, bins)] -= 1.0;
            counts[histogram_bin(values[i], lo, width, bins)] += 1.0;
        } else {
            std::fill(counts.begin(), counts.end(), 0.0);
            for (size_t j = begin; j <= i; ++j) counts[histogram_bin(values[j], lo, width, bins)] += 1.0;
        }
        counted = true;
        prev_lo = lo;
        prev_hi = hi;
        prev_begin = begin;
        for (size_t k = 0; k < bins; ++k) row[k] = counts[k] / static_cast<double>(len);
    }
    return h;
}

void detail::add_histogram_features(const Histograms& h, PatternVariant v, size_t w, size_t m,
                                    FeatureMatrix& columns) {
    const size_t first = columns.size();
    const size_t n = h.rows();
    columns.extend(kHistogramMethods.size() * kSplits.size());
    std::vector<double> prefix;
    if (v == PatternVariant::optimized) prefix = histogram_prefix_sums(h);
    const std::vector<double>* sums = prefix.empty() ? nullptr : &prefix;
    std::vector<double> past(h.bins), p(h.bins), q(h.bins);
    auto put = [&](Split s, size_t t, std::span<const double> a, std::span<const double> b) {
        const size_t si = static_cast<size_t>(s);
        const HistogramDistances d = histogram_distances(a, b);
        columns[first + si][t] = d.wasserstein;
        columns[first + kSplits.size() + si][t] = d.js;
        columns[first + 2 * kSplits.size() + si][t] = d.ks;
    };
    const size_t start_adjacent = split_start(Split::adjacent, w, m);
    for (size_t t = 0; t < n; ++t) {
        // The moving and the cumulative split share their first part, the whole past.
        if (t >= w || t >= m) histogram_part(h, sums, {0, t}, past);
        if (t >= w) {
            histogram_part(h, sums, {t, n}, q);
            put(Split::moving, t, past, q);
        }
        if (t >= start_adjacent) {
            const Parts parts = histogram_parts(Split::adjacent, t, n, w, m);
            histogram_part(h, sums, parts.first, p);
            histogram_part(h, sums, parts.second, q);
            put(Split::adjacent, t, p, q);
        }
        if (t >= m) {
            histogram_part(h, sums, {t - m, t}, q);
            put(Split::cumulative, t, past, q);
        }
    }
}

}  // namespace korvanta::patterns

// Pieces the pattern-feature files share: the split schemes, the distance
// methods and the feature matrix being filled, with the column blocks each
// file adds (scalar sequences, histograms, motifs). Internal to src/patterns/.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/numeric.hpp"
#include "error.hpp"
#include "patterns/microstructure_pattern_features.hpp"

namespace korvanta::patterns::detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Split { moving, adjacent, cumulative };
constexpr std::array<Split, 3> kSplits = {Split::moving, Split::adjacent, Split::cumulative};
constexpr std::array<const char*, 3> kSplitNames = {"moving_split", "adjacent_roll", "cumul_vs_marginal"};

enum class Method { mean_diff, variance_ratio, dtw, wasserstein, js_divergence, ks_stat, edit_dist, jaccard };

constexpr std::array<Method, 3> kHistogramMethods = {Method::wasserstein, Method::js_divergence, Method::ks_stat};
constexpr std::array<Method, 2> kMotifMethods = {Method::edit_dist, Method::jaccard};

inline std::vector<Method> scalar_methods(PatternVariant v) {
    if (v == PatternVariant::base) return {Method::mean_diff, Method::variance_ratio, Method::dtw};
    return {Method::mean_diff, Method::dtw};
}

// The feature matrix being filled in place: rows x width, row-major, NaN
// at first; `extend(k)` hands out the next k columns.
class FeatureMatrix {
public:
    class Column {
    public:
        Column(double* first, size_t stride) : first_(first), stride_(stride) {}
        double& operator[](size_t row) const { return first_[row * stride_]; }

    private:
        double* first_;
        size_t stride_;
    };

    FeatureMatrix(size_t rows, size_t width) : rows_(rows), width_(width), cells_(rows * width, kNaN) {}
    size_t size() const { return used_; }  // columns handed out so far
    size_t rows() const { return rows_; }
    void extend(size_t k) {
        if (used_ + k > width_) throw_internal("feature matrix has fewer columns than features");
        used_ += k;
    }
    Column operator[](size_t column) { return {cells_.data() + column, width_}; }
    // Columns [from, from + count) into [to, to + count), row by row.
    void copy_columns(size_t from, size_t to, size_t count) {
        for (size_t i = 0; i < rows_; ++i) {
            double* row = cells_.data() + i * width_;
            std::copy(row + from, row + from + count, row + to);
        }
    }
    std::vector<double> take() { return std::move(cells_); }

private:
    size_t rows_, width_, used_ = 0;
    std::vector<double> cells_;
};

// First position of a split; the positions run from there to the end.
inline size_t split_start(Split s, size_t w, size_t m) {
    switch (s) {
        case Split::moving: return w;
        case Split::adjacent: return saturating_mul<size_t>(w, 2);
        case Split::cumulative: return m;
    }
    return 0;
}

struct Range {
    size_t begin, end;
};
struct Parts {
    Range first, second;
};

// ---- the column blocks, each appended at the matrix's next columns ------------

// Columns of one scalar sequence: method-major, then split.
void add_scalar_features(std::span<const double> s, PatternVariant v, size_t w, size_t m, FeatureMatrix& columns);
// The optimized variant's last column: the capped cumulative split of the
// price changes with the variance ratio; NaN throughout below m = 2.
std::vector<double> capped_cumulative_variance_ratio(std::span<const double> pc, size_t m);

// Columns of one histogram sequence: method-major, then split.
void add_histogram_features(const Histograms& h, PatternVariant v, size_t w, size_t m, FeatureMatrix& columns);

// Rank motif columns of `values` (the optimized motifs cover the prefix when w = 0).
void add_rank_features(std::span<const double> values, size_t w, size_t m, bool optimized, FeatureMatrix& columns);
// The base variant's direction motif columns of the price changes.
void add_direction_features(std::span<const double> changes, size_t w, size_t m, FeatureMatrix& columns);

}  // namespace korvanta::patterns::detail

// Theme factors over a grid of clustering parameters: the one road shared by
// the batch, multi-segment and from-minute entry points (owned copies, the
// days clustered once per (segment, k) on the calling thread, the factor
// sets evaluated on a dedicated pool, blocks placed by their key), the
// checks of the day matrices, and the column names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "themes/factor_set.hpp"
#include "themes/kmeans.hpp"

namespace korvanta::themes {

struct OwnedMatrix {
    std::vector<double> values;  // row-major
    size_t rows = 0;
    size_t cols = 0;
    MatrixView view() const { return {values, rows, cols}; }
};

// The days of one segment (or of the whole day list): feature and micro matrices.
struct DaySeries {
    std::string name;
    std::vector<OwnedMatrix> features;
    std::vector<OwnedMatrix> micro;
};

struct ParameterGrid {
    std::vector<uint64_t> k_values;
    std::vector<std::string> align_methods;
    std::vector<std::string> distance_metrics;
    std::vector<double> distance_thresholds;
    std::vector<uint64_t> lookback_values;
};

struct Combination {
    uint64_t k;
    std::string align_method;
    std::string distance_metric;
    double distance_threshold;
    uint64_t lookback;
};

// The full product, k outermost and lookback innermost.
std::vector<Combination> grid_combinations(const ParameterGrid& grid);

// Pool size of the grid entry points: max(1, min(n_threads, 10)).
size_t grid_pool_size(size_t n_threads);

// Rejects, before any work, day matrices the factor set would read past:
// feature matrices of another shape than (n_stocks, n_features) or with
// fewer than 4 columns, and (unless empty) micro lists with fewer matrices
// than days, a first micro matrix with another column count than n_micro, or
// micro matrices of the last two days with fewer rows than stocks or fewer
// columns than n_micro.
// `where` prefixes the message ("" or "segment 'am': ").
void check_day_series(const DaySeries& series, size_t n_stocks, size_t n_features, size_t n_micro,
                      std::string_view where);

struct GridResult {
    std::vector<double> values;  // rows x cols, row-major
    size_t rows = 0;
    size_t cols = 0;
};

// Evaluates every (series, combination) block. Series i takes the clustering
// of series cluster_source[i] (the later of two same-named segments) and its
// own matrices; block i * n_combos + c holds 16 + 2 n_micro columns.
GridResult run_theme_grid(const std::vector<DaySeries>& series, const std::vector<size_t>& cluster_source,
                          const std::vector<Combination>& combos, size_t n_stocks, size_t n_micro, size_t n_threads);

// ---- column names -----------------------------------------------------------

enum class NameStyle {
    Batch,         // {factor}__k{k}_{align}_{dist}_{thresh}_{lookback}
    MultiSegment,  // {factor}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}
    Minute,        // {factor}__k{k}_{align}_{dist}_{thresh}_lb{lookback}__{segment}
};

// "None" for a negative threshold, else the shortest round-trip decimal
// without exponent ("NaN", "inf", "-0" included).
std::string threshold_text(double threshold);

// Segment outer, combination inner; the segment names are ignored by Batch.
std::vector<std::string> theme_factor_names(std::span<const std::string> segments,
                                            const std::vector<Combination>& combos, size_t n_micro, NameStyle style);

// ---- the process-wide cluster cache ------------------------------------------

// Nothing fills the cache; clearing it is its only operation.
void clear_cluster_cache();

}  // namespace korvanta::themes

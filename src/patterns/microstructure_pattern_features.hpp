// Pattern-difference features of one stock-day of trades.
//
// For every trade position a sequence derived from the trades is cut into a
// first and a second part by a split scheme, and the parts are compared with
// a distance suited to the sequence's kind (scalar series, per-position
// histograms, per-position motifs). Two members of the family share these
// building blocks here and differ only by `PatternVariant`:
//  - `base`: whole past and whole future parts, dynamic time warping and the
//    Levenshtein distance of motifs (81 columns);
//  - `optimized`: window-bounded scalar parts, a lock-step distance, prefix
//    sums of histograms and a normalised rank difference of equal-length
//    motifs (55 columns).
// Every feature is summarised by the family summary: where in the day its
// minimum and its maximum fall (time, volume share and buy share before
// against after that trade). The second generation of the family
// (microstructure_pattern_features_v2.hpp) has its own sequences and uses the
// same summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "patterns/pattern_distances.hpp"

namespace korvanta::patterns {

constexpr int32_t kBuyFlag = 66;

// The six trade arrays of one stock-day, in the caller's order.
struct PatternTrades {
    std::span<const int64_t> times;
    std::span<const double> prices;
    std::span<const double> volumes;
    std::span<const int32_t> flags;
    std::span<const int64_t> bid_orders;
    std::span<const int64_t> ask_orders;
};

// The family's 4-part result: an n x names.size() matrix in row-major order,
// the column names, and six summary values per column with their names.
struct PatternResult {
    size_t rows = 0;
    std::vector<std::string> names;
    std::vector<double> matrix;
    std::vector<double> summary_values;
    std::vector<std::string> summary_names;
};

enum class PatternVariant { base, optimized };

// ValueError unless all six arrays have one length.
void require_equal_lengths(const PatternTrades& trades);

PatternResult microstructure_pattern_features(const PatternTrades& trades, size_t window, size_t bins,
                                              size_t marginal, PatternVariant variant);

// Column names of a variant, in column order.
std::vector<std::string> pattern_feature_names(PatternVariant variant);

// ---- building blocks --------------------------------------------------------

// [0, p1 - p0, p2 - p1, ...]; an empty input gives [0].
std::vector<double> price_changes(std::span<const double> prices);
// |bid - ask| as float64, length min of the two.
std::vector<double> order_id_gaps(std::span<const int64_t> bid, std::span<const int64_t> ask);

// One histogram of `bins` probabilities per position over the trailing window.
struct Histograms {
    size_t bins = 0;
    std::vector<double> cells;  // rows x bins
    size_t rows() const { return bins == 0 ? 0 : cells.size() / bins; }
    std::span<const double> row(size_t i) const { return {cells.data() + i * bins, bins}; }
};
Histograms trailing_histograms(std::span<const double> values, size_t window, size_t bins);

// One int32 motif per position, stored back to back.
struct Motifs {
    std::vector<int32_t> values;
    std::vector<size_t> offsets{0};  // motif t is values[offsets[t], offsets[t + 1])
    size_t size() const { return offsets.size() - 1; }
    std::span<const int32_t> at(size_t t) const {
        return {values.data() + offsets[t], offsets[t + 1] - offsets[t]};
    }
};
// Ranks 1..len of the trailing window (stable: ties rank in window order, NaN
// after every number). A window of 0 gives empty motifs, or with
// `whole_prefix_without_window` the ranks of the whole prefix.
Motifs trailing_rank_motifs(std::span<const double> values, size_t window, bool whole_prefix_without_window);

// ---- the family summary -----------------------------------------------------

enum class SummarySums {
    direct,  // every share summed over its positions
    prefix,  // shares from running sums of the volumes
};

// Fills `out.matrix` with n rows of NaN and places column j's values in rows
// 0 .. len - 1, then appends the summaries of all columns.
void assemble_pattern_result(const std::vector<std::vector<double>>& columns, const PatternTrades& trades,
                             SummarySums sums, PatternResult& out);

// The result of a day without trades: (0, K), the names, K * 6 NaN.
PatternResult empty_pattern_result(std::vector<std::string> names);

}  // namespace korvanta::patterns

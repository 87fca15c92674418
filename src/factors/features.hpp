// Per-series statistic features: a metric table of n rows by m named columns
// reduced to one flat row of named float values (per-column statistics, the
// correlation of every column pair, and three shape estimators).
//
// Every statistic is computed in 32-bit floats with sums in row order; a
// statistic that cannot be formed takes a fixed fallback (NaN or 0.0). The
// routines are pure and re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::factors {

// A read-only float matrix with element strides (any layout).
struct MatrixView {
    const float* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    ptrdiff_t row_stride = 0;  // in elements
    ptrdiff_t col_stride = 1;

    static MatrixView row_major(const float* data, size_t rows, size_t cols) {
        return {data, rows, cols, static_cast<ptrdiff_t>(cols), 1};
    }
    float at(size_t r, size_t c) const {
        return data[static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride];
    }
};

struct FeatureRow {
    std::vector<float> values;
    std::vector<std::string> names;
};

// Number of values for m columns: 19m + m(m-1)/2, or 21m + m(m-1)/2 with the tail means.
size_t feature_count(size_t m, bool include_tail_means);

// The whole row with its names. n = 0 or m = 0 gives two empty sequences.
FeatureRow get_features_factors_zelt_full(const MatrixView& table, std::span<const std::string> names,
                                          bool include_tail_means);
// The values alone, appended to `out` (the pipeline's path: no names built).
void append_feature_values(const MatrixView& table, bool include_tail_means, std::vector<float>& out);

// Appends group[j] named "{names[j]}_{statistic}" for every j (an index
// beyond the names gives the empty column name).
void push_group(std::vector<float>& values, std::vector<std::string>& value_names, std::span<const float> group,
                const std::string& statistic, std::span<const std::string> names);

// Linear-interpolation quantile over the non-NaN values (NaN when none).
float col_quantile(std::span<const float> column, float q);
// Pearson correlation over the positions where both series are present;
// NaN with fewer than two pairs or a side without variance.
float corr_pair(std::span<const float> a, std::span<const float> b);

// ---- shape estimators --------------------------------------------------------

// Short sequences (up to this many symbols) use the direct parse that lets an
// earlier occurrence run into the phrase itself; longer ones the prefix-only
// parse through a suffix automaton.
inline constexpr size_t kDirectParseMaxSymbols = 64;

// Phrase count of a symbol sequence under the rule chosen by its length.
size_t lz_phrase_count(std::span<const uint8_t> symbols);
// Tertile symbols 1, 2, 3 of a NaN-free column.
std::vector<uint8_t> tertile_symbols(std::span<const float> column);
float lz_complexity(std::span<const float> column);
// Histogram bin count of a column of n rows: ceil(log2 n) + 1.
size_t entropy_bins(size_t n);
float entropy_1d(std::span<const float> column, size_t bins);
float max_range_product(std::span<const float> column);

}  // namespace korvanta::factors

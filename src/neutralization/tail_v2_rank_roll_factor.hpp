// Rank-roll kernel: the cross-sectional average rank of a (dates x stocks)
// float32 block and, per window, the rolling mean, max, min and sample std
// of every stock's rank down the dates.
//
// Result order (a contract of the screening pipeline): matrix 0 is the rank
// matrix; window k of the list adds matrices 1+4k .. 4+4k, its mean, max,
// min and std. Windows need max(1, floor(w / 2)) valid ranks; every 64-bit
// intermediate is stored as float32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::rank_roll {

inline constexpr char kZeroWindowError[] = "window 必须大于 0";

// A read-only (rows x cols) float32 block whose rows are contiguous;
// `row_stride` is the element step between rows (>= cols).
struct BlockView {
    const float* data = nullptr;
    size_t rows = 0, cols = 0;
    size_t row_stride = 0;

    const float* row(size_t t) const { return data + t * row_stride; }
    static BlockView row_major(const float* data, size_t rows, size_t cols) { return {data, rows, cols, cols}; }
};

// Row-major (rows x cols x depth) float32 block; depth = 1 + 4 * windows.
struct RankRollBlock {
    std::vector<float> values;
    size_t rows = 0, cols = 0, depth = 0;

    float at(size_t t, size_t j, size_t m) const { return values[(t * cols + j) * depth + m]; }
};

// The block, or `error` set to "window 必须大于 0" (then `block` is empty).
struct RankRollResult {
    RankRollBlock block;
    std::string error;
    bool ok() const { return error.empty(); }
};

// With `parallel` set, rows (ranking) and columns (rolling) are spread over
// the process-wide pool; without it everything runs on the calling thread.
// Both give bit-identical values. Safe to call from several threads at once.
RankRollResult rank_roll_block_f32_with_parallel(const BlockView& block, std::span<const uint64_t> windows,
                                                 bool parallel);

// Average ranks of one row (1-based, ties share the mean place, NaN stays NaN).
std::vector<float> rank_average_row(std::span<const float> row);

// The four statistics (mean, max, min, std) of one column of a matrix.
std::array<std::vector<float>, 4> rolling_stats_for_column(const BlockView& matrix, size_t column, size_t window,
                                                           size_t min_count);

// The list form: 1 + 4 * windows row-major matrices in result order, always
// parallel. ValueError "window 必须大于 0" for a zero window.
std::vector<std::vector<float>> rank_roll_matrices(const BlockView& block, std::span<const uint64_t> windows);

// max(1, floor(w / 2)).
inline size_t min_count_of(uint64_t window) { return window / 2 > 1 ? static_cast<size_t>(window / 2) : 1; }

}  // namespace korvanta::rank_roll

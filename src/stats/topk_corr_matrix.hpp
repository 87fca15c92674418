// Per-minute correlation statistics of every stock against the group of
// stocks ranked rank_start .. rank_end - 1 by their value at that minute.
#pragma once

#include <cstdint>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

struct TopkOptions {
    uint64_t rank_start, rank_end, window, top_n;
    bool select_largest;
};

struct TopkResult {
    std::vector<double> corr_mean, corr_top_n_mean, corr_skew;  // T x n row-major each
};

// ValueError for differing shapes, rank_start >= rank_end or window < 2, and
// top_n 0.
void check_topk_request(size_t rows1, size_t cols1, size_t rows2, size_t cols2, const TopkOptions& options);

TopkResult topk_corr_matrix(MatrixView select, MatrixView corr, const TopkOptions& options);

}  // namespace korvanta::stats

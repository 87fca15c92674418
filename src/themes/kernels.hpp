// Numeric kernels of the theme factors: column z-scores, distances between
// two point sets, and per-cluster statistics. Matrices are flat row-major
// buffers with explicit row and column counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvanta::themes {

// The two points in which the single-combination entry point's arithmetic
// differs from the batch kernels.
struct KernelArithmetic {
    // Sums of squares and dot products in blocks of four coordinates
    // (((s0 + s1) + s2) + s3 per block), else one coordinate at a time.
    bool blocked_sums = true;
    // Cosine distance defined when the norm product is >= 1e-15 (else > 1e-15).
    bool cosine_bound_inclusive = false;
};

inline constexpr KernelArithmetic kBatchArithmetic{true, false};
inline constexpr KernelArithmetic kSingleArithmetic{false, true};

// Each column standardised over its finite values (population deviation,
// floored at `deviation_floor`); non-finite cells and all-missing columns are NaN.
// Column sums start from negative zero, so a column of -0.0 keeps its sign.
std::vector<double> zscore_standardize_flat(std::span<const double> values, size_t n_rows, size_t n_cols,
                                            double deviation_floor = 1e-15);

// Euclidean distances between the rows of a (n_a x dim) and b (n_b x dim).
std::vector<double> cdist_euclidean_simd(std::span<const double> a, std::span<const double> b, size_t n_a,
                                         size_t n_b, size_t dim, KernelArithmetic arithmetic = kBatchArithmetic);

// "mahalanobis" (pooled covariance, euclidean when singular), "cosine", or
// euclidean for any other text.
std::vector<double> compute_distance_matrix_flat(std::span<const double> a, std::span<const double> b, size_t n_a,
                                                 size_t n_b, size_t dim, std::string_view metric,
                                                 KernelArithmetic arithmetic = kBatchArithmetic);

struct ClusterStats {
    std::vector<double> sizes;
    std::vector<double> mean_returns;
    std::vector<double> return_stds;
    std::vector<double> amount_sums;
    std::vector<double> mean_act_buy_ratios;
    std::vector<double> mean_intraday_vols;
};

// Statistics of columns 0 (return), 1 (intraday volatility), 2 (log amount)
// and 3 (active-buy ratio) per cluster; rows whose label is not below
// n_clusters count nowhere. Needs stride >= 4.
ClusterStats compute_cluster_stats_flat(std::span<const double> values, std::span<const uint64_t> labels,
                                        size_t n_rows, size_t stride, size_t n_clusters);

}  // namespace korvanta::themes

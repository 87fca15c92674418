/*
 * Walks each lane twice, first for its mean and then for the second and third central moments, and
 * writes an n x n row-major result; columns from n up to m are not read.
 */
#include "stats/skewness.hpp"

#include <cmath>
#include <string>

#include "error.hpp"

namespace korvanta::stats {

void check_block_shape(size_t n, size_t m) {
    if (m < n)
        throw_value("skew_numba expects a block of shape (n, n, k) or wider, got a second dimension of " +
                    std::to_string(m) + " below the first of " + std::to_string(n));
}

void skew_lanes(const double* data, size_t n, size_t m, size_t k, ptrdiff_t stride0, ptrdiff_t stride1,
                ptrdiff_t stride2, double* out) {
    check_block_shape(n, m);
    const double kd = static_cast<double>(k);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const double* lane = data + static_cast<ptrdiff_t>(i) * stride0 + static_cast<ptrdiff_t>(j) * stride1;
            double s = -0.0;
            for (size_t q = 0; q < k; ++q) s += lane[static_cast<ptrdiff_t>(q) * stride2];
            const double mu = s / kd;
            double s2 = 0.0, s3 = 0.0;
            for (size_t q = 0; q < k; ++q) {
                const double d = lane[static_cast<ptrdiff_t>(q) * stride2] - mu;
                s2 += d * d;
                s3 += (d * d) * d;
            }
            const double sigma = std::sqrt(s2 / kd);
            // A NaN sigma fails this comparison, so non-finite lanes and k = 0 also give 0.0. Lane
            // 0, 0, 3 has mean 1 and both sums 6, giving 2 / 2^1.5, about 0.707.
            out[i * n + j] = sigma > 1e-10 ? (s3 / kd) / ((sigma * sigma) * sigma) : 0.0;
        }
    }
}

}  // namespace korvanta::stats

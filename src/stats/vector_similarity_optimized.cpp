/*
 * Computes each vector's norm once, then works out every pair with j >= i a single time and
 * mirrors the result across the diagonal.
 */
#include "stats/vector_similarity_optimized.hpp"

#include <cmath>
#include <string>

#include "error.hpp"
#include "stats/matrix.hpp"

namespace korvanta::stats {

void check_vector_lengths(size_t a, size_t b, size_t c) {
    if (a != b || b != c)
        throw_value("输入数组长度不相等: arr1=" + std::to_string(a) + ", arr2=" + std::to_string(b) +
                    ", arr3=" + std::to_string(c));
}

void vector_similarity(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                       double* products, double* cosines) {
    check_vector_lengths(x.size(), y.size(), z.size());
    const size_t n = x.size();
    std::vector<double> norm(n);
    for (size_t i = 0; i < n; ++i) norm[i] = std::sqrt((x[i] * x[i] + y[i] * y[i]) + z[i] * z[i]);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i; j < n; ++j) {
            const double p = norm[i] * norm[j];
            if (products) products[i * n + j] = products[j * n + i] = p;
            // Testing both norms first keeps the division away from a vanishing p, so a zero
            // vector gets 0.0 even against itself. For (1, 2, 2) and (2, 1, 2) both norms are 3, p
            // is 9 and the cosine 8 / 9.
            const double c = (norm[i] < kEpsilon || norm[j] < kEpsilon)
                                 ? 0.0
                                 : (z[i] * z[j] + (y[i] * y[j] + x[i] * x[j])) / p;
            cosines[i * n + j] = cosines[j * n + i] = c;
        }
    }
}

}  // namespace korvanta::stats

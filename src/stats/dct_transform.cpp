/*
 * Evaluates every coefficient by a direct sum over the strided input, about k times n cosines, so
 * k may exceed n.
 */
#include "stats/dct_transform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvanta::stats {

std::vector<double> dct_first_k(const double* x, size_t n, size_t stride, uint64_t k) {
    std::vector<double> c(k, 0.0);
    // For n = 0 the inner loop never runs and every coefficient stays 0.0.
    const double denom = static_cast<double>(std::max<size_t>(n, 1));
    for (uint64_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double v = x[j * stride];
            if (!std::isfinite(v)) continue;
            s += v * std::cos(((static_cast<double>(j) + 0.5) * std::numbers::pi * static_cast<double>(i)) / denom);
        }
        c[i] = s;
    }
    return c;
}

}  // namespace korvanta::stats

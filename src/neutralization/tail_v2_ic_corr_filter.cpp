/*
 * Walks the rows once in order and keeps a row unless its correlation with one kept earlier is too
 * strong, so of two similar rows the earlier survives.
 */
#include "neutralization/tail_v2_ic_corr_filter.hpp"

#include <cmath>

namespace korvanta::ic_corr_filter {
namespace {

// |corr(x, y)| over the columns where both are finite, or NaN when it
// cannot be computed (fewer than two columns, a flat series).
double abs_corr(const float* x, const float* y, size_t T) {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t t = 0; t < T; ++t) {
        const double a = x[t], b = y[t];
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        n += 1;
        sx += a;
        sy += b;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
    }
    if (n < 2) return NAN;
    // Sums of squares about the mean: 1, 2, 3 gives 14 - 36 / 3 = 2.
    const double ssx = sxx - sx * sx / n, ssy = syy - sy * sy / n;
    if (!(ssx > 1e-12 && ssy > 1e-12)) return NAN;
    return std::fabs((sxy - sy * sx / n) / (std::sqrt(ssy) * std::sqrt(ssx)));
}

}  // namespace

std::vector<size_t> select_by_ic_corr_abs(std::span<const float> ic_by_factor, size_t rows, size_t cols,
                                          float threshold) {
    std::vector<size_t> selected;
    if (rows == 0) return selected;
    const double limit = threshold;
    // Row 0 has nothing to be compared with and is kept whatever it holds.
    selected.push_back(0);
    for (size_t i = 1; i < rows; ++i) {
        const float* candidate = ic_by_factor.data() + i * cols;
        bool rejected = false;
        for (size_t k : selected) {
            const double c = abs_corr(candidate, ic_by_factor.data() + k * cols, cols);
            // A NaN correlation is no evidence of likeness, so a flat row or one with too little
            // overlap is kept.
            if (std::isfinite(c) && c >= limit) {
                rejected = true;
                break;
            }
        }
        if (!rejected) selected.push_back(i);
    }
    return selected;
}

}  // namespace korvanta::ic_corr_filter

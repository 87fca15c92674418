/*
 * Correlates column c of one square array with column c of another in a single pass over the rows.
 * Columns are handled in groups, with one running state for each column of the group, so that a
 * row is read along neighbouring cells. After the last row the states become correlations.
 */
#include "stats/column_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

std::string shape_text(size_t r, size_t c) { return "[" + std::to_string(r) + ", " + std::to_string(c) + "]"; }

struct Welford {
    size_t k = 0;
    double mean_x = 0, mean_y = 0, m2x = 0, m2y = 0, cxy = 0;
    void add(double x, double y) {
        ++k;
        const double dx = x - mean_x, dy = y - mean_y;
        // The deviation from the old mean is multiplied by the one from the new mean, so the means
        // must be updated before the sums. For x = 1, 3 the second step has dx = 2, mean 2 and
        // adds 2 * 1 = 2, and the sample variance is 2 / 1.
        mean_x += dx / static_cast<double>(k);
        mean_y += dy / static_cast<double>(k);
        m2x += dx * (x - mean_x);
        m2y += dy * (y - mean_y);
        cxy += dx * (y - mean_y);
    }
    double correlation() const {
        if (k < 2) return std::numeric_limits<double>::quiet_NaN();
        const double n1 = static_cast<double>(k - 1);
        const double vx = m2x / n1, vy = m2y / n1;
        if (vx <= kEpsilon || vy <= kEpsilon) return std::numeric_limits<double>::quiet_NaN();
        const double r = cxy / (std::sqrt(vx) * n1 * std::sqrt(vy));
        // Rounding can push r slightly past 1. An infinite input makes the sums NaN, which passes
        // the variance test and is returned here as NaN.
        return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
    }
};

}  // namespace

void check_square_pair(size_t rows1, size_t cols1, size_t rows2, size_t cols2) {
    const std::string rule = "输入数组形状必须相同，got " + shape_text(rows1, cols1) + " and " + shape_text(rows2, cols2);
    require_equal_lengths({{"array1", rows1}, {"array2", rows2}}, rule, "rows");
    require_equal_lengths({{"array1", cols1}, {"array2", cols2}}, rule, "columns");
    if (rows1 != cols1) throw_value("输入数组必须是n×n的二维数组，got shape " + shape_text(rows1, cols1));
}

std::vector<double> column_correlation(MatrixView a, MatrixView b, size_t group) {
    check_square_pair(a.rows, a.cols, b.rows, b.cols);
    const size_t n = a.cols;
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    std::vector<Welford> state(group);
    // The step is the group size, so group must be at least 1; the last group may be narrower.
    for (size_t c0 = 0; c0 < n; c0 += group) {
        const size_t c1 = std::min(n, c0 + group);
        std::fill(state.begin(), state.end(), Welford{});
        for (size_t i = 0; i < a.rows; ++i) {
            for (size_t c = c0; c < c1; ++c) {
                const double x = a(i, c), y = b(i, c);
                // A row missing in one column is skipped for that column alone, so counts can
                // differ between columns.
                if (!std::isnan(x) && !std::isnan(y)) state[c - c0].add(x, y);
            }
        }
        for (size_t c = c0; c < c1; ++c) out[c] = state[c - c0].correlation();
    }
    return out;
}

}  // namespace korvanta::stats

/*
 * Slides a trailing window over the rows and reduces the correlation matrix of each window to one
 * number. Columns are first screened for enough values and spread, then each pair of usable
 * columns is correlated over the rows present in both, and the non-NaN entries are summarised.
 * Output rows do not depend on each other, so they run in parallel and each writes only its own
 * slot. A row stays NaN when its window is too short or has fewer than two usable columns.
 */
#include "stats/statistics/rolling_correlation_mean.hpp"

#include <cmath>
#include <limits>

#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct WindowColumn {
    std::vector<uint32_t> rows;  // present rows of the window, ascending
    bool usable = false;         // >= 2 values with a spread above epsilon
};

WindowColumn window_column(MatrixView w, size_t c) {
    WindowColumn col;
    double sum = 0.0;
    for (size_t r = 0; r < w.rows; ++r) {
        const double v = w(r, c);
        if (std::isnan(v)) continue;
        col.rows.push_back(static_cast<uint32_t>(r));
        sum += v;
    }
    const size_t count = col.rows.size();
    if (count < 2) {
        col.rows.clear();
        return col;
    }
    const double mean = sum / static_cast<double>(count);
    double ss = 0.0;
    for (uint32_t r : col.rows) ss += (w(r, c) - mean) * (w(r, c) - mean);
    const double sd = std::sqrt(ss / static_cast<double>(count));
    col.usable = sd > kEpsilon;
    return col;
}

// Intersects the two ascending row lists in one linear merge, then takes means and deviations over
// the shared rows alone. `common` is scratch space that keeps its capacity from pair to pair.
double pair_over_common_rows(MatrixView w, size_t c1, size_t c2, const WindowColumn& a, const WindowColumn& b,
                             std::vector<uint32_t>& common) {
    common.clear();
    size_t i = 0, j = 0;
    while (i < a.rows.size() && j < b.rows.size()) {
        if (a.rows[i] == b.rows[j]) {
            common.push_back(a.rows[i]);
            ++i;
            ++j;
        } else if (a.rows[i] < b.rows[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    const size_t k = common.size();
    if (k <= 1) return kNaN;
    double sx = 0.0, sy = 0.0;
    for (uint32_t r : common) {
        sx += w(r, c1);
        sy += w(r, c2);
    }
    const double mx = sx / static_cast<double>(k), my = sy / static_cast<double>(k);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (uint32_t r : common) {
        const double dx = w(r, c1) - mx, dy = w(r, c2) - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // A usable column can still be constant over the shared rows: (1, 2, 2) against (NaN, 3, 4)
    // shares the last two rows, where the first column is 2 and 2, so sxx is 0 and the result is
    // NaN.
    if (std::fabs(sxx) < kEpsilon || std::fabs(syy) < kEpsilon) return kNaN;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// The sample includes the diagonal and both mirrored halves: two columns with correlation 0.5 give
// a mean of (1 + 1 + 0.5 + 0.5) / 4 = 0.75.
double summarise(const std::vector<double>& matrix, WindowSummary summary) {
    std::vector<double> sample;
    sample.reserve(matrix.size());
    for (double v : matrix)
        if (!std::isnan(v)) sample.push_back(v);
    const size_t h = sample.size();
    KahanSum total;
    for (double v : sample) total.add(v);
    if (summary == WindowSummary::Mean) return h == 0 ? kNaN : total.sum / static_cast<double>(h);
    if (h < 3) return kNaN;
    const double mean = total.sum / static_cast<double>(h);
    double s2 = 0.0, s3 = 0.0;
    for (double v : sample) {
        const double d = v - mean;
        s2 += d * d;
        s3 += d * (d * d);
    }
    const double m2 = s2 / static_cast<double>(h), m3 = s3 / static_cast<double>(h);
    if (std::fabs(m2) < kEpsilon) return kNaN;
    // Adjusts the population skewness for sample size; the h < 3 test above keeps the divisor h -
    // 2 positive.
    return (m3 / std::pow(m2, 1.5)) * (std::sqrt(static_cast<double>(h * (h - 1))) / static_cast<double>(h - 2));
}

}  // namespace

std::optional<std::vector<double>> compute_correlation_matrix_fast(MatrixView w) {
    if (w.rows < 2) return std::nullopt;
    const size_t n = w.cols;
    std::vector<WindowColumn> cols(n);
    size_t usable = 0;
    for (size_t c = 0; c < n; ++c) {
        cols[c] = window_column(w, c);
        usable += cols[c].usable;
    }
    if (usable < 2) return std::nullopt;
    std::vector<double> m(n * n, kNaN);
    // Unusable columns get their 1 too, so they still count in the summary.
    for (size_t c = 0; c < n; ++c) m[c * n + c] = 1.0;
    std::vector<uint32_t> common;
    for (size_t c1 = 0; c1 < n; ++c1) {
        if (!cols[c1].usable) continue;
        for (size_t c2 = c1 + 1; c2 < n; ++c2) {
            if (!cols[c2].usable) continue;
            const double r = pair_over_common_rows(w, c1, c2, cols[c1], cols[c2], common);
            m[c1 * n + c2] = r;
            m[c2 * n + c1] = r;
        }
    }
    return m;
}

void check_rolling_correlation_request(uint64_t window_size, uint64_t min_periods) {
    if (window_size == 0) throw_value("窗口大小必须大于0");
    if (min_periods == 0) throw_value("最小周期数必须大于0");
}

std::vector<double> rolling_correlation_summary(MatrixView data, uint64_t window_size, uint64_t min_periods,
                                                WindowSummary summary) {
    check_rolling_correlation_request(window_size, min_periods);
    std::vector<double> out(data.rows, kNaN);
    pool::parallel_for(data.rows, 4, [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t) {
            const size_t end = t + 1;
            // Early windows grow from row 0: with window_size 5, t = 2 covers rows 0 to 2 and t =
            // 6 covers rows 2 to 6. min_periods is compared with this row count, whether or not
            // the rows hold NaN, so a min_periods above window_size leaves the whole output NaN.
            const size_t start = end >= window_size ? end - window_size : 0;
            const size_t length = end - start;
            if (length < min_periods) continue;
            const auto matrix = compute_correlation_matrix_fast(data.rows_view(start, length));
            if (!matrix) continue;
            out[t] = summarise(*matrix, summary);
        }
    });
    return out;
}

}  // namespace korvanta::stats

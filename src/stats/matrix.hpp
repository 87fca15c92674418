// A read-only row-major matrix view over a plain buffer, shared by the
// kernels of the statistics folder.
#pragma once

#include <cstddef>
#include <span>

namespace korvanta::stats {

struct MatrixView {
    const double* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;

    MatrixView() = default;
    MatrixView(std::span<const double> values, size_t rows_, size_t cols_)
        : data(values.data()), rows(rows_), cols(cols_) {}
    MatrixView(const double* values, size_t rows_, size_t cols_) : data(values), rows(rows_), cols(cols_) {}

    double operator()(size_t r, size_t c) const { return data[r * cols + c]; }
    const double* row(size_t r) const { return data + r * cols; }
    // Rows [first, first + count) as a view of its own.
    MatrixView rows_view(size_t first, size_t count) const { return {data + first * cols, count, cols}; }
};

// Machine epsilon of float64: the threshold below which most sums of
// squares, variances and norms of these kernels count as zero.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// Compensated (Kahan) summation, value by value in the order given.
struct KahanSum {
    double sum = 0.0;
    double compensation = 0.0;
    void add(double x) {
        const double y = x - compensation;
        const double t = sum + y;
        compensation = (t - sum) - y;
        sum = t;
    }
};

// Sums of products of deviations, Sxy, Sxx and Syy, over k pairs
// (x(q), y(q)) around the means mx and my; each block of `block` pairs is
// summed on its own and its totals added to the running sums.
struct CentredSums {
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
};
template <class X, class Y>
CentredSums blocked_centred_sums(size_t k, size_t block, X&& x, Y&& y, double mx, double my) {
    CentredSums total;
    for (size_t b = 0; b < k; b += block) {
        const size_t e = b + block < k ? b + block : k;
        CentredSums part;
        for (size_t q = b; q < e; ++q) {
            const double dx = x(q) - mx, dy = y(q) - my;
            part.sxy += dx * dy;
            part.sxx += dx * dx;
            part.syy += dy * dy;
        }
        total.sxy += part.sxy;
        total.sxx += part.sxx;
        total.syy += part.syy;
    }
    return total;
}

}  // namespace korvanta::stats

// The sums behind the least-squares line of y on x, shared by the kernels
// that fit a slope: each sum runs over the pairs in index order, and the
// slope's numerator and denominator are formed the same way everywhere; the
// callers keep their own guards on the denominator.
#pragma once

#include <cstddef>
#include <span>

namespace korvanta {

struct LineSums {
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;

    // n·Σx² − (Σx)²: zero when every x is the same.
    double denominator() const noexcept { return n * sxx - sx * sx; }
    // n·Σxy − Σx·Σy.
    double slope_numerator() const noexcept { return n * sxy - sx * sy; }
};

// Over the first x.size() pairs (y holds at least as many).
inline LineSums line_sums(std::span<const double> x, std::span<const double> y) noexcept {
    LineSums s;
    s.n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        s.sx += x[i];
        s.sy += y[i];
        s.sxx += x[i] * x[i];
        s.sxy += x[i] * y[i];
    }
    return s;
}

}  // namespace korvanta

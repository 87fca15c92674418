/*
 * Inverts general square matrices by row reduction and solves symmetric positive definite systems
 * through a triangular factor. Both routines work on their own storage and report failure by
 * returning false, after which the output must not be used.
 */
#include "regression/dense.hpp"

#include <cmath>
#include <utility>

namespace korvanta::regression {

bool invert(const SquareMatrix& a, SquareMatrix& inverse) {
    const size_t n = a.size();
    SquareMatrix work = a;
    inverse.reset(n);
    for (size_t i = 0; i < n; ++i) inverse(i, i) = 1.0;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        double best = std::fabs(work(col, col));
        for (size_t r = col + 1; r < n; ++r)
            if (std::fabs(work(r, col)) > best) {
                best = std::fabs(work(r, col));
                pivot = r;
            }
        // A NaN on the diagonal stays in best, since no comparison with it succeeds, and is
        // rejected here.
        if (best == 0.0 || !std::isfinite(best)) return false;
        if (pivot != col)
            for (size_t j = 0; j < n; ++j) {
                std::swap(work(col, j), work(pivot, j));
                std::swap(inverse(col, j), inverse(pivot, j));
            }
        // Copied first, because the loop overwrites the pivot itself; the same holds for f below.
        const double p = work(col, col);
        for (size_t j = 0; j < n; ++j) {
            work(col, j) /= p;
            inverse(col, j) /= p;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = work(r, col);
            if (f == 0.0) continue;
            for (size_t j = 0; j < n; ++j) {
                work(r, j) -= f * work(col, j);
                inverse(r, j) -= f * inverse(col, j);
            }
        }
    }
    return true;
}

// Reads only the lower triangle of a, so symmetry is assumed, not checked. c must not view beta,
// which is zeroed before c is read.
bool cholesky_solve(const SquareMatrix& a, std::span<const double> c, std::vector<double>& beta) {
    const size_t n = a.size();
    SquareMatrix l(n);
    for (size_t j = 0; j < n; ++j) {
        double d = a(j, j);
        for (size_t k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
        if (!(d > 0.0)) return false;  // also NaN
        l(j, j) = std::sqrt(d);
        for (size_t i = j + 1; i < n; ++i) {
            double s = a(i, j);
            for (size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
            l(i, j) = s / l(j, j);
        }
    }
    beta.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double s = c[i];
        for (size_t k = 0; k < i; ++k) s -= l(i, k) * beta[k];
        beta[i] = s / l(i, i);
    }
    // Runs upwards from the last unknown, in place: entries past i are already final. For A = (4
    // 2; 2 5) and c = (8, 12), L = (2 0; 1 2), the forward pass gives (4, 4) and this one (1, 2).
    for (size_t i = n; i-- > 0;) {
        double s = beta[i];
        for (size_t k = i + 1; k < n; ++k) s -= l(k, i) * beta[k];
        beta[i] = s / l(i, i);
    }
    return true;
}

}  // namespace korvanta::regression

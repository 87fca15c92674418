// k-nearest-neighbour mutual information (nats) of two series, or of
// corresponding rows of two matrices, on one KD tree and one neighbour
// search; the variants differ only in the options below.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/view.hpp"

namespace korvanta::mutual_information {

enum class Norm { Euclidean, Chebyshev };

enum class Counting {
    ClosedWindow,  // values within [v - t, v + t], the point itself included; ψ̃(n)
    OpenWindow,    // other points with |Δ| < ε by a direct pass; ψ̃(n + 1)
};

enum class Radius {
    Floor,         // ε = max(d, 1e-10), window t = ε
    ShrinkWindow,  // ε = max(d, 1e-10), window t = max(ε - 1e-12, 0)
    ShrinkRadius,  // ε = max(d - 1e-12, 1e-10), window t = ε
};

struct Options {
    Norm norm = Norm::Euclidean;
    Counting counting = Counting::ClosedWindow;
    Radius radius = Radius::Floor;
    // Fewer than k neighbours at positive distance: the k-th of all distances
    // by a direct pass (duplicates at 0), else the largest distance found.
    bool direct_pass_for_duplicates = true;
    bool clip_at_zero = false;
};

// The digamma approximation on whole numbers (ψ̃(0) = 0).
double digamma_approx(uint64_t a);

// Points (x_i, y_i); k in 1 .. n - 1 (checked by the caller).
double estimate(std::span<const double> x, std::span<const double> y, uint64_t k, const Options& options);

// The one-dimensional functions with their checks.
double mutual_information_knn(std::span<const double> x, std::span<const double> y, uint64_t k, Norm norm);

enum class RowVariant { Euclidean, Chebyshev, Fixed, Final };
std::vector<double> mutual_information_2d(const View2<double>& a, const View2<double>& b, uint64_t k,
                                          RowVariant variant);

}  // namespace korvanta::mutual_information

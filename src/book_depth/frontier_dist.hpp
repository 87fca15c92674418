// Distances of blocks of a return series to the mean-variance efficient
// frontier of those blocks: each block of `group_size` returns is an asset,
// the positions inside a block are its observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanta::book_depth {

struct FrontierOptions {
    size_t group_size = 0;
    bool drop_last = true;
    size_t ddof = 1;
    double ridge = 1e-6;
};

struct FrontierDistances {
    std::vector<int64_t> block_timestamps;
    std::vector<double> distances;
};

// A float in exponent notation with two digits after the point and no
// padding of the exponent: 1e-5 -> "1.00e-5", 12345 -> "1.23e4".
std::string format_exponent2(double value);

// Real roots of a4 x^4 + a3 x^3 + a2 x^2 + a1 x + a0 with |imaginary part| <= 1e-10
// (real parts), by the degree rules of the frontier procedure.
std::vector<double> frontier_real_roots(double a4, double a3, double a2, double a1, double a0);

FrontierDistances distances_to_frontier(std::span<const double> r, const FrontierOptions& options,
                                        std::optional<std::span<const int64_t>> timestamps);

}  // namespace korvanta::book_depth

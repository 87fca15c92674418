// The ghost market-maker factor: how much the pseudo log-determinant of the
// covariance of the latest log-volume changes grows when the bid side and the
// ask side are forcibly decoupled.
#pragma once

#include <cstddef>
#include <span>

namespace korvanta::book_depth {

// `volumes` holds rows x 20 values row by row (ten bid, then ten ask levels).
double ghost_market_maker_factor(std::span<const double> volumes, size_t rows, size_t window);

}  // namespace korvanta::book_depth

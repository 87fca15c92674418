// Sliding-window covariance factors of the ten-level bid and ask volume
// changes: split values (log-determinant drops under conditioning, by
// Cholesky factors) and coupling values (pseudo log-determinant changes when
// chosen covariances are cleared), 15 base and 8 derived columns per window.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace korvanta::book_depth {

constexpr size_t kCovFactorColumns = 23;

std::vector<std::string> cov_factor_names();

struct CovFactorTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 23, row k for the window ending at snapshot k + w - 1
};

// `bid` holds bid_rows x 10 volumes and `ask` ask_rows x 10, row by row.
// ask_rows must reach bid_rows whenever differences are formed (ValueError).
CovFactorTable orderbook_volume_cov_factors(std::span<const double> bid, size_t bid_rows,
                                            std::span<const double> ask, size_t ask_rows, size_t window);

}  // namespace korvanta::book_depth

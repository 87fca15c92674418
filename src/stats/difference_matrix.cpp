/*
 * Fills the matrix tile by tile, each inner loop subtracting a run of columns from one fixed row
 * value.
 */
#include "stats/difference_matrix.hpp"

#include <algorithm>

namespace korvanta::stats {

void difference_matrix(std::span<const double> data, double* out, bool tiled) {
    const size_t n = data.size();
    // Untiled mode is one tile of side n; tiled with n = 600, tiles start at 0, 256 and 512.
    const size_t tile = tiled ? 256 : (n ? n : 1);
    for (size_t r0 = 0; r0 < n; r0 += tile) {
        const size_t r1 = std::min(n, r0 + tile);
        for (size_t c0 = 0; c0 < n; c0 += tile) {
            const size_t c1 = std::min(n, c0 + tile);
            for (size_t i = r0; i < r1; ++i) {
                const double v = data[i];
                double* row = out + i * n;
                for (size_t j = c0; j < c1; ++j) row[j] = v - data[j];
            }
        }
    }
}

}  // namespace korvanta::stats

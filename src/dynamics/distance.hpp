// Distances between embedded points.
#pragma once

#include <cstdint>

namespace korvanta::dynamics {

// Squared Euclidean distance of two points of `dim` coordinates, summed in
// coordinate order.
inline double squared_distance(const double* a, const double* b, uint64_t dim) {
    double sum = 0.0;
    for (uint64_t k = 0; k < dim; ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

}  // namespace korvanta::dynamics

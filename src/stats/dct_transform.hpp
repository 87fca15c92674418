// The first k coefficients of the unnormalised type-II discrete cosine
// transform; non-finite values are left out of the sums but keep their place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::stats {

// c[i] = sum_j x[j] * cos(((j + 0.5) * pi * i) / max(n, 1)) over finite x[j].
// `stride` steps through x (a column of a row-major matrix).
std::vector<double> dct_first_k(const double* x, size_t n, size_t stride, uint64_t k);

}  // namespace korvanta::stats

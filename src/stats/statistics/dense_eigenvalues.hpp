// The one dense eigenvalue solver of the statistics module: all eigenvalues
// of a general real matrix by Hessenberg reduction and the real Schur form
// (shifted QR iterations on the matrix scaled by its largest entry).
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

namespace korvanta::stats {

// The k eigenvalues of the row-major k x k matrix `m`, in the order of the
// Schur form's diagonal blocks. The iterations are bounded: nothing when the
// matrix holds a non-finite value or the iterations do not converge. A zero
// matrix gives k zeros at once.
std::optional<std::vector<std::complex<double>>> general_eigenvalues(const std::vector<double>& m, size_t k);

// The reported value of an eigenvalue a + bi: a when |b| < 1e-10, else its
// modulus; 0.0 when that value is not finite or not below 1e15 in size.
double reported_eigenvalue(std::complex<double> lambda);

// Sorts by absolute value, largest first; equal absolute values keep their
// order.
void sort_by_magnitude_descending(std::vector<double>& values);

}  // namespace korvanta::stats

/*
 * Solves and inverts small dense systems for least-squares regressions on row-major buffers.
 * solve_beta tries a Cholesky factorisation and, when that fails, starts over from the untouched
 * input with a pivoted LU. compute_regression_operator takes the other path: gram_matrix, then
 * invert_partial_pivot, then a product with the transposed rows. The LU and the inversion share
 * bring_pivot_up, each passing a callback that repeats the row swap on its own companion data. A
 * numerical failure comes back as false or nullopt, not as an exception.
 */
#include "neutralization/dense_solve.hpp"

#include <cmath>
#include <utility>

namespace korvanta::neutralization {
namespace {

// Cholesky A = L L^T column by column into `L` (row-major, lower part).
bool cholesky(std::span<const double> A, size_t K, std::span<double> L) {
    // For A = [4 2; 2 3], column 0 gives root 2 and L[1][0] = 2 / 2 = 1; column 1 gives d = 3 - 1
    // * 1 = 2 and root sqrt(2).
    for (size_t j = 0; j < K; ++j) {
        double d = A[j * K + j];
        for (size_t k = 0; k < j; ++k) d -= L[j * K + k] * L[j * K + k];
        // Written as a negated comparison so that a NaN d fails too; d <= 0.0 would let it through
        // to the root.
        if (!(d > 0.0)) return false;
        const double root = std::sqrt(d);
        L[j * K + j] = root;
        for (size_t i = j + 1; i < K; ++i) {
            double s = A[i * K + j];
            for (size_t k = 0; k < j; ++k) s -= L[i * K + k] * L[j * K + k];
            L[i * K + j] = s / root;
        }
    }
    return true;
}

void cholesky_solve(std::span<const double> L, std::span<const double> b, size_t K, std::span<double> x) {
    for (size_t i = 0; i < K; ++i) {
        double s = b[i];
        for (size_t k = 0; k < i; ++k) s -= L[i * K + k] * x[k];
        x[i] = s / L[i * K + i];
    }
    for (size_t i = K; i-- > 0;) {
        double s = x[i];
        // L[k][i] with k > i is read as element (i, k) of L^T, so the upper part is never needed.
        for (size_t k = i + 1; k < K; ++k) s -= L[k * K + i] * x[k];
        x[i] = s / L[i * K + i];
    }
}

// The row at or below c whose entry in column c has the largest magnitude
// (the first such row on ties), swapped into row c of M and of `also`.
template <class Also>
void bring_pivot_up(std::span<double> M, size_t K, size_t c, Also&& also) {
    size_t p = c;
    double best = std::fabs(M[c * K + c]);
    for (size_t r = c + 1; r < K; ++r) {
        const double v = std::fabs(M[r * K + c]);
        if (v > best) best = v, p = r;
    }
    if (p == c) return;
    // Whole rows move, including the columns left of c, so in the LU the multipliers stored there
    // stay with their row.
    for (size_t k = 0; k < K; ++k) std::swap(M[c * K + k], M[p * K + k]);
    also(p);
}

// LU with partial pivoting of `M` in place (unit lower multipliers below the
// diagonal), then the solve of b reordered as the rows were.
bool lu_solve(std::span<double> M, std::span<const double> b, size_t K, std::span<double> x,
              std::vector<size_t>& perm) {
    perm.resize(K);
    for (size_t i = 0; i < K; ++i) perm[i] = i;
    for (size_t c = 0; c < K; ++c) {
        bring_pivot_up(M, K, c, [&](size_t p) { std::swap(perm[c], perm[p]); });
        const double pivot = M[c * K + c];
        // A zero pivot is the largest magnitude left in the column, so there is nothing to
        // eliminate; the backward pass reports the failure at this diagonal.
        if (pivot == 0.0) continue;
        for (size_t r = c + 1; r < K; ++r) {
            const double f = M[r * K + c] / pivot;
            M[r * K + c] = f;
            for (size_t k = c + 1; k < K; ++k) M[r * K + k] -= f * M[c * K + k];
        }
    }
    for (size_t i = 0; i < K; ++i) {
        // perm[i] is the original row now in place i, so b is read in the new order without being
        // changed.
        double s = b[perm[i]];
        for (size_t k = 0; k < i; ++k) s -= M[i * K + k] * x[k];
        x[i] = s;
    }
    for (size_t i = K; i-- > 0;) {
        const double d = M[i * K + i];
        if (d == 0.0) return false;
        double s = x[i];
        for (size_t k = i + 1; k < K; ++k) s -= M[i * K + k] * x[k];
        x[i] = s / d;
    }
    return true;
}

}  // namespace

bool solve_beta(std::span<const double> A, std::span<const double> b, size_t K, std::span<double> beta,
                std::vector<double>& scratch) {
    scratch.assign(K * K, 0.0);
    if (cholesky(A, K, scratch)) {
        cholesky_solve(scratch, b, K, beta);
        return true;
    }
    // The failed factorisation may have left partial results in scratch, so it is refilled with A,
    // which the LU then overwrites.
    scratch.assign(A.begin(), A.end());
    thread_local std::vector<size_t> perm;
    return lu_solve(scratch, b, K, beta, perm);
}

std::optional<std::vector<double>> invert_partial_pivot(std::vector<double> A, size_t K) {
    std::vector<double> inv(K * K, 0.0);
    for (size_t i = 0; i < K; ++i) inv[i * K + i] = 1.0;
    for (size_t c = 0; c < K; ++c) {
        bring_pivot_up(A, K, c, [&](size_t p) {
            for (size_t k = 0; k < K; ++k) std::swap(inv[c * K + k], inv[p * K + k]);
        });
        const double pivot = A[c * K + c];
        if (pivot == 0.0) return std::nullopt;
        for (size_t k = 0; k < K; ++k) {
            A[c * K + k] /= pivot;
            inv[c * K + k] /= pivot;
        }
        for (size_t r = 0; r < K; ++r) {
            if (r == c) continue;
            const double f = A[r * K + c];
            for (size_t k = 0; k < K; ++k) {
                A[r * K + k] -= f * A[c * K + k];
                inv[r * K + k] -= f * inv[c * K + k];
            }
        }
    }
    return inv;
}

std::vector<double> gram_matrix(std::span<const double> X, size_t n, size_t K) {
    std::vector<double> G(K * K, 0.0);
    for (size_t r = 0; r < n; ++r) {
        const double* x = X.data() + r * K;
        for (size_t a = 0; a < K; ++a) {
            const double xa = x[a];
            double* row = G.data() + a * K;
            for (size_t g = 0; g < K; ++g) row[g] += xa * x[g];
        }
    }
    return G;
}

std::optional<std::vector<double>> compute_regression_operator(std::span<const double> X, size_t n, size_t K) {
    if (n < K) return std::nullopt;
    auto inv = invert_partial_pivot(gram_matrix(X, n, K), K);
    if (!inv) return std::nullopt;
    std::vector<double> P(K * n, 0.0);
    for (size_t r = 0; r < n; ++r) {
        const double* x = X.data() + r * K;
        for (size_t j = 0; j < K; ++j) {
            const double* irow = inv->data() + j * K;
            double s = 0.0;
            for (size_t a = 0; a < K; ++a) s += irow[a] * x[a];
            // Row j of P holds the weights of coefficient j, one per row r of X, so the
            // coefficient is the dot product of that row with the targets.
            P[j * n + r] = s;
        }
    }
    return P;
}

}  // namespace korvanta::neutralization

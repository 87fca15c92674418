/*
 * Slides a window over the row-to-row changes of ten bid and ten ask volumes and turns the
 * covariance of each window into one row of 23 numbers. orderbook_volume_cov_factors keeps running
 * sums in WindowSums, adding the entering change and removing the leaving one, so the cost of a
 * step does not grow with the window. window_factors derives split and coupling values from the
 * covariance, and the put helpers store those that exist. The table starts out as NaN, so a value
 * that could not be computed stays NaN.
 */
#include "book_depth/orderbook_volume_cov_factors.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "book_depth/linalg.hpp"
#include "error.hpp"

namespace korvanta::book_depth {

namespace {

constexpr int kLevels = 10;
constexpr int kPositions = 2 * kLevels;
// exp(-23) is about 1e-10: a block with a smaller determinant counts as singular and gives no
// split value.
constexpr double kLogDetFloor = -23.0;

using Mat20 = Eigen::Matrix<double, kPositions, kPositions>;
using Mat10 = Eigen::Matrix<double, kLevels, kLevels>;
using Row = std::array<double, kPositions>;

// Running sums of a window of difference rows: s and the lower triangle of P.
struct WindowSums {
    Row s{};
    std::array<Row, kPositions> p{};

    void add(const Row& d) {
        for (int i = 0; i < kPositions; ++i) {
            s[i] += d[i];
            for (int j = 0; j <= i; ++j) p[i][j] += d[i] * d[j];
        }
    }
    // The caller must pass the same values that add received. A NaN or infinite change stays in
    // the sums even after its removal (inf - inf is NaN), so later windows have no covariance
    // either.
    void remove(const Row& d) {
        for (int i = 0; i < kPositions; ++i) {
            s[i] -= d[i];
            for (int j = 0; j <= i; ++j) p[i][j] -= d[i] * d[j];
        }
    }
    // The sample covariance, or nullopt when an entry is not finite.
    std::optional<Mat20> covariance(double w) const {
        Mat20 c;
        for (int i = 0; i < kPositions; ++i)
            for (int j = 0; j <= i; ++j) {
                // For changes 1, 2, 3 at one position, s is 6 and p is 14, so with w = 3 the
                // variance is (14 - 36 / 3) / 2 = 1.
                const double v = (p[i][j] - s[i] * s[j] / w) / (w - 1.0);
                if (!std::isfinite(v)) return std::nullopt;
                c(i, j) = v;
                // Both halves are filled because the index lists and the masks read entries above
                // the diagonal too.
                c(j, i) = v;
            }
        return c;
    }
};

// M[p, q] for index lists p and q.
template <int P, int Q, class Matrix>
Eigen::Matrix<double, P, Q> extract_submatrix(const Matrix& m, const std::array<int, P>& p, const std::array<int, Q>& q) {
    Eigen::Matrix<double, P, Q> out;
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < Q; ++j) out(i, j) = m(p[i], q[j]);
    return out;
}

// Drop of the log-determinant of M[q, q] when conditioned on M[p, p]; every
// log-determinant involved must be valid and at least -23.0.
template <int K, class Matrix>
std::optional<double> schur_factor(const Matrix& m, const std::array<int, K>& p, const std::array<int, K>& q) {
    using MatK = Eigen::Matrix<double, K, K>;
    const MatK mpp = extract_submatrix<K, K>(m, p, p);
    const MatK mqq = extract_submatrix<K, K>(m, q, q);
    const MatK mpq = extract_submatrix<K, K>(m, p, q);
    double ld_q = 0.0, ld_p = 0.0, ld_s = 0.0;
    if (!log_det_cholesky(mqq, &ld_q) || ld_q < kLogDetFloor) return std::nullopt;
    // This factor serves twice: for the log-determinant of the conditioning block and for the
    // solve below.
    Eigen::LLT<MatK> llt(mpp);
    if (!log_det_of_factor(llt, &ld_p) || ld_p < kLogDetFloor) return std::nullopt;
    const MatK x = llt.solve(mpq);
    // The transpose of mpq stands in for M[q, p], so m must be symmetric.
    const MatK schur = mqq - mpq.transpose() * x;
    if (!log_det_cholesky(schur, &ld_s) || ld_s < kLogDetFloor) return std::nullopt;
    // With unit variances and a correlation of 0.5 between one p and one q, the Schur complement
    // is 0.75 and the result ln 1 - ln 0.75 = 0.288.
    return ld_q - ld_s;
}

// Keeps the diagonal and its direct neighbours. In the 20 x 20 matrix positions 9 and 10 are
// neighbours, so the covariance of the last bid with the first ask level survives.
template <class Matrix>
Matrix build_adjacent_mask(const Matrix& m) {
    Matrix out = Matrix::Zero(m.rows(), m.cols());
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = std::max<Eigen::Index>(0, i - 1); j <= std::min<Eigen::Index>(m.cols() - 1, i + 1); ++j)
            out(i, j) = m(i, j);
    return out;
}

// Clears `count` mirrored pairs along the anti-diagonal. The callers pass an even n and count = n
// / 2, so for n = 20 the pairs run from (0, 19) to (9, 10) and no variance is touched.
template <class Matrix>
Matrix build_anti_diag_mask(const Matrix& m, int count, int n) {
    Matrix out = m;
    for (int j = 0; j < count; ++j) {
        out(j, n - 1 - j) = 0.0;
        out(n - 1 - j, j) = 0.0;
    }
    return out;
}

// Clears the symmetric pairs of bid positions [b0, b1) x ask positions [a0, a1).
void clear_cross(Mat20& m, int b0, int b1, int a0, int a1) {
    for (int i = b0; i < b1; ++i)
        for (int j = a0; j < a1; ++j) {
            m(i, j) = 0.0;
            m(j, i) = 0.0;
        }
}

// PLD(masked) - PLD(m), given PLD(m); nullopt when either is not finite.
template <class Matrix>
std::optional<double> coupling(const Matrix& masked, double pld_unmasked) {
    // Clearing covariances can make a matrix indefinite; the pseudo log-determinant leaves out
    // eigenvalues at or below its floor, so the masked matrix need not have a Cholesky factor.
    const double pld = pseudo_log_det(masked);
    if (!std::isfinite(pld) || !std::isfinite(pld_unmasked)) return std::nullopt;
    return pld - pld_unmasked;
}

constexpr std::array<int, 10> kBid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr std::array<int, 10> kAsk = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
// Each side starts at an even position, so an even index means the same levels on the bid and on
// the ask side.
constexpr std::array<int, 10> kEven = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
constexpr std::array<int, 10> kOdd = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
constexpr std::array<int, 10> kHigh = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
constexpr std::array<int, 10> kLow = {5, 6, 7, 8, 9, 15, 16, 17, 18, 19};
// The lists for one side count from 0 within its 10 x 10 block, for the ask side as well.
constexpr std::array<int, 5> kSideEven = {0, 2, 4, 6, 8};
constexpr std::array<int, 5> kSideOdd = {1, 3, 5, 7, 9};
constexpr std::array<int, 5> kSideHigh = {0, 1, 2, 3, 4};
constexpr std::array<int, 5> kSideLow = {5, 6, 7, 8, 9};

// oe split, hl split, band coupling, anti-diagonal coupling of one side's block.
struct SideValues {
    std::optional<double> oe, hl, adj, diag;
};

SideValues side_values(const Mat10& block) {
    const double pld = pseudo_log_det(block);
    return {schur_factor<5>(block, kSideEven, kSideOdd), schur_factor<5>(block, kSideHigh, kSideLow),
            coupling(build_adjacent_mask(block), pld), coupling(build_anti_diag_mask(block, kLevels / 2, kLevels), pld)};
}

void put(double* row, int column, const std::optional<double>& v) {
    if (v) row[column] = *v;
}

// Writes the signed and the absolute difference, or neither when one side is missing: bid 0.2 and
// ask 0.5 give -0.3 and 0.3.
void put_pair(double* row, int column, const std::optional<double>& bid, const std::optional<double>& ask) {
    if (!bid || !ask) return;
    row[column] = *bid - *ask;
    row[column + 1] = std::fabs(*bid - *ask);
}

// The column numbers used here must stay in step with the order in cov_factor_names and with
// kCovFactorColumns.
void window_factors(const Mat20& c, double* row) {
    const double pld = pseudo_log_det(c);
    put(row, 0, schur_factor<10>(c, kBid, kAsk));
    put(row, 1, schur_factor<10>(c, kEven, kOdd));
    put(row, 2, schur_factor<10>(c, kHigh, kLow));

    // Only covariances between the sides are cleared; those within a side stay. What remains
    // between them is positions 0-4 x 15-19.
    Mat20 first = c;  // only bid 1-5 x ask 6-10 remain
    clear_cross(first, 0, 5, 10, 15);
    clear_cross(first, 5, 10, 10, 20);
    put(row, 3, coupling(first, pld));
    Mat20 second = c;  // only bid 6-10 x ask 1-5 remain
    clear_cross(second, 0, 5, 15, 20);
    clear_cross(second, 0, 5, 10, 15);
    clear_cross(second, 5, 10, 15, 20);
    put(row, 4, coupling(second, pld));
    put(row, 5, coupling(build_adjacent_mask(c), pld));
    put(row, 6, coupling(build_anti_diag_mask(c, kPositions / 2, kPositions), pld));

    const SideValues b = side_values(c.topLeftCorner<kLevels, kLevels>());
    const SideValues a = side_values(c.bottomRightCorner<kLevels, kLevels>());
    put(row, 7, b.oe);
    put(row, 8, b.hl);
    put(row, 9, b.adj);
    put(row, 10, b.diag);
    put(row, 11, a.oe);
    put(row, 12, a.hl);
    put(row, 13, a.adj);
    put(row, 14, a.diag);
    put_pair(row, 15, b.oe, a.oe);
    put_pair(row, 17, b.hl, a.hl);
    put_pair(row, 19, b.adj, a.adj);
    put_pair(row, 21, b.diag, a.diag);
}

}  // namespace

std::vector<std::string> cov_factor_names() {
    return {"ba_spl",  "oe_spl",  "hl_spl",   "bla_cpl", "bha_cpl",  "adj_cpl", "diag_spl", "b_oe",
            "b_hl",    "b_adj",   "b_diag",   "a_oe",    "a_hl",     "a_adj",   "a_diag",   "oe_bma",
            "oe_dabs", "hl_bma",  "hl_dabs",  "adj_bma", "adj_dabs", "diag_bma", "diag_dabs"};
}

CovFactorTable orderbook_volume_cov_factors(std::span<const double> bid, size_t bid_rows,
                                            std::span<const double> ask, size_t ask_rows, size_t window) {
    // The bid side sets the number of snapshots; surplus ask rows are ignored.
    const size_t t = bid_rows;
    CovFactorTable table;
    if (t < window) return table;
    // With fewer than two snapshots no difference is formed and the ask data is never read, so its
    // length does not matter then.
    if (t >= 2 && ask_rows < t)
        throw_value("ask_volumes 的行数(" + std::to_string(ask_rows) + ")少于 bid_volumes 的行数(" +
                    std::to_string(t) + ")");
    table.rows = t - window + 1;  // window 0 gives t + 1 rows
    table.values.assign(table.rows * kCovFactorColumns, std::numeric_limits<double>::quiet_NaN());
    // A window of one or no changes has divisor w - 1 <= 0: every covariance
    // entry is 0/0 or undefined, so every row stays NaN.
    if (window < 2) return table;

    // Snapshot 0 has no predecessor and counts as a change of zero. The first window therefore
    // holds window - 1 real changes and one zero row.
    auto diff = [&](size_t r) {
        Row d{};
        if (r == 0) return d;
        for (int k = 0; k < kLevels; ++k) {
            d[k] = bid[r * kLevels + k] - bid[(r - 1) * kLevels + k];
            d[kLevels + k] = ask[r * kLevels + k] - ask[(r - 1) * kLevels + k];
        }
        return d;
    };
    WindowSums sums;
    for (size_t r = 0; r < window; ++r) sums.add(diff(r));
    const double w = static_cast<double>(window);
    for (size_t k = 0; k < table.rows; ++k) {
        if (const auto c = sums.covariance(w)) window_factors(*c, &table.values[k * kCovFactorColumns]);
        // The last row has no successor, and sliding once more would read past the volumes. With t
        // = 10 and window = 4 there are 7 rows, and the last slide, at k = 5, adds change 9.
        if (k < t - window) {
            sums.remove(diff(k));
            sums.add(diff(k + window));
        }
    }
    return table;
}

}  // namespace korvanta::book_depth

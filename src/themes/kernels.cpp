/*
 * Standardises feature columns, measures distances between two sets of points and summarises
 * clustered rows, all on flat row-major buffers. The functions keep no shared state, and a caller
 * can feed the output of one into the next. The general distance entry point checks both buffers,
 * then picks a metric by its text; the covariance-based metric falls back to the Euclidean one
 * when its matrix cannot be inverted. Euclidean and cosine sums go through one helper whose
 * addition order is part of the result, so reordering its terms can change the last bits.
 */
#include "themes/kernels.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::themes {

namespace {

// Sum over c < dim of term(c), in blocks of four or one at a time. The
// order of additions is fixed so results agree bit for bit everywhere.
template <class Term>
double fixed_order_sum(size_t dim, bool blocked, Term&& term) {
    // Floating-point addition is not associative, so both modes must keep their grouping. With dim
    // 6 and blocks on, terms 0 to 3 are summed first and added as one value, then terms 4 and 5
    // are added singly.
    double sum = 0.0;
    size_t c = 0;
    if (blocked) {
        for (; c + 4 <= dim; c += 4) {
            const double s0 = term(c), s1 = term(c + 1), s2 = term(c + 2), s3 = term(c + 3);
            sum += ((s0 + s1) + s2) + s3;
        }
    }
    for (; c < dim; ++c) sum += term(c);
    return sum;
}

// Inverse of the dim x dim matrix s by Gauss-Jordan elimination with partial
// pivoting; empty when a pivot's magnitude is below 1e-12.
std::vector<double> gauss_jordan_inverse(const std::vector<double>& s, size_t dim) {
    const size_t width = 2 * dim;
    // Each row holds s on the left and the identity on the right. Row operations that turn the
    // left half into the identity turn the right half into the inverse.
    std::vector<double> m(dim * width, 0.0);
    for (size_t r = 0; r < dim; ++r) {
        for (size_t c = 0; c < dim; ++c) m[r * width + c] = s[r * dim + c];
        m[r * width + dim + r] = 1.0;
    }
    for (size_t c = 0; c < dim; ++c) {
        // Taking the largest remaining entry of the column limits rounding error and copes with a
        // zero on the diagonal: for rows (0, 1) and (1, 0), column 0 swaps the two rows before
        // dividing.
        size_t pivot = c;
        double largest = std::fabs(m[c * width + c]);
        for (size_t r = c + 1; r < dim; ++r) {
            const double v = std::fabs(m[r * width + c]);
            if (v > largest) {
                largest = v;
                pivot = r;
            }
        }
        // A NaN pivot also counts as singular.
        if (!(largest >= 1e-12)) return {};
        if (pivot != c)
            for (size_t j = 0; j < width; ++j) std::swap(m[c * width + j], m[pivot * width + j]);
        // The pivot is copied because the loop overwrites its cell at j == c; reading it in place
        // would divide the later cells by 1. The factor f below is copied for the same reason.
        const double p = m[c * width + c];
        for (size_t j = 0; j < width; ++j) m[c * width + j] /= p;
        for (size_t q = 0; q < dim; ++q) {
            if (q == c) continue;
            const double f = m[q * width + c];
            for (size_t j = 0; j < width; ++j) m[q * width + j] -= m[c * width + j] * f;
        }
    }
    std::vector<double> inverse(dim * dim);
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c) inverse[r * dim + c] = m[r * width + dim + c];
    return inverse;
}

std::vector<double> mahalanobis(std::span<const double> a, std::span<const double> b, size_t n_a, size_t n_b,
                                size_t dim, KernelArithmetic arithmetic) {
    std::vector<double> out(n_a * n_b, 0.0);
    if (dim == 0) return out;
    const size_t pooled = n_a + n_b;
    // Treats a and b as one list of points, with the rows of b after those of a, so mean and
    // covariance cover both sets.
    auto row = [&](size_t i) { return i < n_a ? a.data() + i * dim : b.data() + (i - n_a) * dim; };
    std::vector<double> mean(dim, 0.0);
    for (size_t i = 0; i < pooled; ++i)
        for (size_t c = 0; c < dim; ++c) mean[c] += row(i)[c];
    for (double& m : mean) m /= static_cast<double>(pooled);
    std::vector<double> cov(dim * dim, 0.0);
    for (size_t i = 0; i < pooled; ++i) {
        const double* x = row(i);
        for (size_t k = 0; k < dim; ++k)
            for (size_t l = 0; l < dim; ++l) cov[k * dim + l] += (x[l] - mean[l]) * (x[k] - mean[k]);
    }
    // Sample divisor; a single pooled point divides by 1 instead of 0.
    const double divisor = pooled > 1 ? static_cast<double>(pooled - 1) : 1.0;
    for (double& v : cov) v /= divisor;
    // Keeps a constant coordinate invertible: its variance of 0 becomes a pivot of 1e-6, well
    // above the 1e-12 limit.
    for (size_t k = 0; k < dim; ++k) cov[k * dim + k] += 1e-6;
    const std::vector<double> w = gauss_jordan_inverse(cov, dim);
    // The fallback replaces the whole matrix, not single pairs. A NaN coordinate in one point also
    // leads here, because it makes the covariance NaN.
    if (w.empty()) return cdist_euclidean_simd(a, b, n_a, n_b, dim, arithmetic);
    std::vector<double> delta(dim);
    for (size_t i = 0; i < n_a; ++i) {
        for (size_t j = 0; j < n_b; ++j) {
            for (size_t c = 0; c < dim; ++c) delta[c] = a[i * dim + c] - b[j * dim + c];
            double q = 0.0;
            for (size_t l = 0; l < dim; ++l) {
                double inner = 0.0;
                for (size_t m = 0; m < dim; ++m) inner += w[l * dim + m] * delta[m];
                q += delta[l] * inner;
            }
            // Rounding can push the quadratic form slightly below zero, hence the clamp before the
            // root. NaN is tested separately because std::max(q, 0.0) would return it unchanged.
            out[i * n_b + j] = std::isnan(q) ? 0.0 : std::sqrt(std::max(q, 0.0));
        }
    }
    return out;
}

std::vector<double> cosine(std::span<const double> a, std::span<const double> b, size_t n_a, size_t n_b, size_t dim,
                           KernelArithmetic arithmetic) {
    // Pairs without a usable norm product keep distance 1. That includes pairs with a NaN
    // coordinate, since both comparisons below are false for NaN.
    std::vector<double> out(n_a * n_b, 1.0);
    for (size_t i = 0; i < n_a; ++i) {
        const double* x = a.data() + i * dim;
        const double xx = fixed_order_sum(dim, arithmetic.blocked_sums, [&](size_t c) { return x[c] * x[c]; });
        for (size_t j = 0; j < n_b; ++j) {
            const double* y = b.data() + j * dim;
            const double yy = fixed_order_sum(dim, arithmetic.blocked_sums, [&](size_t c) { return y[c] * y[c]; });
            const double xy = fixed_order_sum(dim, arithmetic.blocked_sums, [&](size_t c) { return x[c] * y[c]; });
            const double den = std::sqrt(xx * yy);
            const bool defined = arithmetic.cosine_bound_inclusive ? den >= 1e-15 : den > 1e-15;
            if (defined) out[i * n_b + j] = 1.0 - xy / den;
        }
    }
    return out;
}

void require_values(std::span<const double> values, size_t rows, size_t cols, const char* what) {
    // The product is tested for overflow first, since a wrapped value could let a short buffer
    // pass. Longer buffers are accepted.
    size_t need = 0;
    if (mul_overflows(rows, cols, &need) || values.size() < need)
        throw_value(std::string(what) + " holds fewer values than its shape promises");
}

}  // namespace

std::vector<double> zscore_standardize_flat(std::span<const double> values, size_t n_rows, size_t n_cols,
                                            double deviation_floor) {
    require_values(values, n_rows, n_cols, "z-score matrix");
    std::vector<double> out(n_rows * n_cols, std::nan(""));
    for (size_t j = 0; j < n_cols; ++j) {
        // A column of -0.0 gets mean -0.0 and cells of +0.0; starting from 0.0 would give mean
        // +0.0 and cells of -0.0.
        double sum = -0.0;
        size_t count = 0;
        for (size_t i = 0; i < n_rows; ++i) {
            const double x = values[i * n_cols + j];
            if (std::isfinite(x)) {
                sum += x;
                ++count;
            }
        }
        if (count == 0) continue;
        const double n = static_cast<double>(count);
        const double mean = sum / n;
        double squares = 0.0;
        for (size_t i = 0; i < n_rows; ++i) {
            const double x = values[i * n_cols + j];
            if (std::isfinite(x)) squares += (x - mean) * (x - mean);
        }
        // The floor stops a constant column from dividing 0 by 0: values 2 and 2 give 0 and 0. A
        // column of 1, 3 and NaN has mean 2 and deviation 1, giving -1, 1 and NaN.
        const double scale = std::max(std::sqrt(squares / n), deviation_floor);
        for (size_t i = 0; i < n_rows; ++i) {
            const double x = values[i * n_cols + j];
            if (std::isfinite(x)) out[i * n_cols + j] = (x - mean) / scale;
        }
    }
    return out;
}

std::vector<double> cdist_euclidean_simd(std::span<const double> a, std::span<const double> b, size_t n_a,
                                         size_t n_b, size_t dim, KernelArithmetic arithmetic) {
    require_values(a, n_a, dim, "first point set");
    require_values(b, n_b, dim, "second point set");
    std::vector<double> out(n_a * n_b, 0.0);
    for (size_t i = 0; i < n_a; ++i) {
        const double* x = a.data() + i * dim;
        for (size_t j = 0; j < n_b; ++j) {
            const double* y = b.data() + j * dim;
            const double s = fixed_order_sum(dim, arithmetic.blocked_sums, [&](size_t c) {
                const double d = x[c] - y[c];
                return d * d;
            });
            // A NaN coordinate makes this distance NaN, whereas the cosine metric returns 1 for
            // such a pair.
            out[i * n_b + j] = std::sqrt(s);
        }
    }
    return out;
}

std::vector<double> compute_distance_matrix_flat(std::span<const double> a, std::span<const double> b, size_t n_a,
                                                 size_t n_b, size_t dim, std::string_view metric,
                                                 KernelArithmetic arithmetic) {
    // Checked here because the cosine and Mahalanobis helpers index the buffers without checks of
    // their own.
    require_values(a, n_a, dim, "first point set");
    require_values(b, n_b, dim, "second point set");
    if (metric == "mahalanobis") return mahalanobis(a, b, n_a, n_b, dim, arithmetic);
    if (metric == "cosine") return cosine(a, b, n_a, n_b, dim, arithmetic);
    return cdist_euclidean_simd(a, b, n_a, n_b, dim, arithmetic);
}

ClusterStats compute_cluster_stats_flat(std::span<const double> values, std::span<const uint64_t> labels,
                                        size_t n_rows, size_t stride, size_t n_clusters) {
    if (stride < 4) throw_value("cluster statistics need at least 4 values per row");
    require_values(values, n_rows, stride, "cluster statistics matrix");
    if (labels.size() < n_rows) throw_value("cluster statistics need one label per row");
    ClusterStats st;
    for (auto* v : {&st.sizes, &st.mean_returns, &st.return_stds, &st.amount_sums, &st.mean_act_buy_ratios,
                    &st.mean_intraday_vols})
        v->assign(n_clusters, 0.0);
    // Finite returns are kept per cluster because the deviation needs a second pass once the mean
    // is known.
    std::vector<std::vector<double>> returns(n_clusters);
    for (size_t i = 0; i < n_rows; ++i) {
        const uint64_t g = labels[i];
        if (g >= n_clusters) continue;
        const double* row = values.data() + i * stride;
        st.sizes[g] += 1.0;
        if (std::isfinite(row[0])) {
            returns[g].push_back(row[0]);
            // Holds a running sum until the final loop divides it; the ratio and volatility fields
            // work the same way.
            st.mean_returns[g] += row[0];
        }
        if (std::isfinite(row[2])) st.amount_sums[g] += row[2];
        if (std::isfinite(row[3])) st.mean_act_buy_ratios[g] += row[3];
        if (std::isfinite(row[1])) st.mean_intraday_vols[g] += row[1];
    }
    for (size_t g = 0; g < n_clusters; ++g) {
        if (st.sizes[g] > 0) {
            // The divisor counts every row of the cluster, including rows whose value was not
            // finite. Empty clusters skip the division and stay 0.
            st.mean_returns[g] /= st.sizes[g];
            st.mean_act_buy_ratios[g] /= st.sizes[g];
            st.mean_intraday_vols[g] /= st.sizes[g];
        }
        const auto& r = returns[g];
        // Runs after the division above, as it needs the finished mean. Returns 0.01 and 0.03 give
        // mean 0.02 and deviation of about 0.0141; fewer than two finite returns leave 0.
        if (r.size() >= 2) {
            double squares = 0.0;
            for (double x : r) squares += (x - st.mean_returns[g]) * (x - st.mean_returns[g]);
            st.return_stds[g] = std::sqrt(squares / static_cast<double>(r.size() - 1));
        }
    }
    return st;
}

}  // namespace korvanta::themes

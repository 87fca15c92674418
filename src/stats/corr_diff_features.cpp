/*
 * Compares a large matrix with a smaller square one by reducing each ratio x ratio block of the
 * large matrix to summary statistics and setting them against the matching small entry. The shape
 * check runs first, because the block indexing and the later divisions rely on it. One pass then
 * fills a row-major grid of cells, and everything after it reads that grid instead of the large
 * matrix. The cells feed a 37-value global vector and a table of 16 values per column of the small
 * matrix. The quantile and correlation helpers serve both stages and return fixed values for
 * degenerate input.
 */
#include "stats/corr_diff_features.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

// Statistics of one block. The extremes start at opposite infinities so that the first value
// compared replaces both; above is a raw count, divided by the block size only when the table is
// built.
struct Cell {
    double m = 0, sigma = 0, gamma = 0, hi = -INFINITY, lo = INFINITY, amax = 0, g = 0, iqr = 0;
    double diag_mean = 0, tau = 0;
    size_t above = 0;
};

// Population Pearson; 0 when either variance is not positive.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    if (x.empty()) return 0.0;
    double sx = 0, sy = 0;
    for (size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i];
    const double mx = sx / n, my = sy / n;
    double vx = 0, vy = 0, cov = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        vx += (x[i] - mx) * (x[i] - mx);
        vy += (y[i] - my) * (y[i] - my);
        cov += (x[i] - mx) * (y[i] - my);
    }
    vx /= n, vy /= n, cov /= n;
    // The negated test also catches a NaN variance, so NaN input gives 0 here instead of spreading
    // into the features.
    if (!(vx > 0) || !(vy > 0)) return 0.0;
    return cov / (std::sqrt(vx) * std::sqrt(vy));
}

// Correlation over the cells with sums of squares (0 when one is not positive).
double cell_correlation(const std::vector<double>& a, const std::vector<double>& b) {
    // The sums are not divided by n because the factor cancels in the ratio; only the positivity
    // test sees the unscaled values. b must be at least as long as a.
    const double n = static_cast<double>(a.size());
    double sa = 0, sb = 0;
    for (size_t i = 0; i < a.size(); ++i) sa += a[i], sb += b[i];
    const double ma = sa / n, mb = sb / n;
    double saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
        sab += (a[i] - ma) * (b[i] - mb);
    }
    if (!(saa > 0) || !(sbb > 0)) return 0.0;
    return sab / (std::sqrt(saa) * std::sqrt(sbb));
}

// Works on the sign bit, so +0 counts as positive and -0 as negative. NaN is passed through and
// compares unequal to everything, itself included.
double sign_of(double x) {
    if (std::isnan(x)) return NAN;
    return std::signbit(x) ? -1.0 : 1.0;
}

}  // namespace

// Takes its input by value because it sorts it. Interpolates linearly between neighbouring order
// statistics: four values at p = 0.75 give x = 2.25, hence 0.75 * v[2] + 0.25 * v[3]. p must lie
// in [0, 1]; an empty input gives NaN.
double quantile(std::vector<double> v, double p) {
    std::stable_sort(v.begin(), v.end(), NanLast{});
    const size_t n = v.size();
    if (n == 0) return NAN;
    const double x = static_cast<double>(n - 1) * p;
    const size_t k = static_cast<size_t>(std::floor(x));
    // At p = 1, k is already the last index, so the upper neighbour is clamped to stay inside the
    // vector.
    const size_t k1 = std::min(k + 1, n - 1);
    const double f = x - static_cast<double>(k);
    return v[k1] * f + v[k] * (1 - f);
}

void check_corr_diff_shapes(size_t large_rows, size_t large_cols, size_t small_rows, size_t small_cols,
                            uint64_t ratio) {
    if (small_rows == 0 || ratio == 0) throw_value("small_corr must have at least one row and ratio must be positive");
    if (small_rows != small_cols)
        throw_value("small_corr must be square, got " + std::to_string(small_rows) + " x " +
                    std::to_string(small_cols));
    uint64_t need = 0;
    // The overflow test must come first, since it also stores the product that the two comparisons
    // read. With 3 rows and ratio 4 the large matrix needs 12 rows and columns; a surplus is
    // accepted and never read.
    if (mul_overflows<uint64_t>(small_rows, ratio, &need) || large_rows < need || large_cols < need)
        throw_value("large_corr must have at least N*ratio rows and columns, got " + std::to_string(large_rows) +
                    " x " + std::to_string(large_cols));
}

CorrDiffFeatures compute_corr_diff_features(MatrixView large, MatrixView small, uint64_t ratio) {
    check_corr_diff_shapes(large.rows, large.cols, small.rows, small.cols, ratio);
    const size_t N = small.rows, r = static_cast<size_t>(ratio), M = N * N;
    const double r2 = static_cast<double>(r * r), Md = static_cast<double>(M), Nd = static_cast<double>(N);
    std::vector<Cell> cells(M);
    std::vector<double> block, diag(r), positions(r);
    for (size_t a = 0; a < r; ++a) positions[a] = static_cast<double>(a);
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            Cell& c = cells[i * N + j];
            double s1 = 0, s2 = 0, s3 = 0, sign = 0;
            // The buffer is shared by all blocks, so it has to be emptied each time; diag needs no
            // reset because every entry is overwritten.
            block.clear();
            for (size_t a = 0; a < r; ++a) {
                for (size_t b = 0; b < r; ++b) {
                    const double v = large(i * r + a, j * r + b);
                    s1 += v, s2 += v * v, s3 += v * v * v;
                    c.hi = std::max(c.hi, v);
                    c.lo = std::min(c.lo, v);
                    c.amax = std::max(c.amax, std::fabs(v));
                    // Adds up signs, so g becomes the net sign share: three positives and one
                    // negative in a 2 x 2 block give 2 / 4 = 0.5.
                    sign += v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0);
                    if (a == b) diag[a] = v;
                    block.push_back(v);
                }
            }
            c.m = s1 / r2;
            const double var = s2 / r2 - c.m * c.m;
            c.sigma = var > 0 ? std::sqrt(var) : 0.0;
            // Third central moment expanded from the raw power sums, then scaled by sigma cubed.
            // The threshold avoids dividing by almost nothing when a block is nearly constant.
            c.gamma = c.sigma > 1e-10 ? (s3 / r2 - 3 * c.m * s2 / r2 + 2 * c.m * c.m * c.m) / std::pow(c.sigma, 3) : 0;
            c.g = std::fabs(sign) / r2;
            if (c.sigma > 1e-10)
                for (double v : block) c.above += v > c.m + c.sigma;
            c.iqr = quantile(block, 0.75) - quantile(block, 0.25);
            double ds = 0;
            for (double v : diag) ds += v;
            c.diag_mean = ds / static_cast<double>(r);
            // Correlates position along the block's main diagonal with the value there, which
            // measures a linear trend.
            c.tau = r == 1 ? 0.0 : pearson(positions, diag);
        }
    }
    // For N = 16 the border is 2 cells wide, leaving a 12 x 12 interior. Below N = 8 it is 0 and
    // every cell counts as interior.
    const size_t border = N / 8;
    std::vector<double> d(M), ad(M), sigmas(M), ranges(M), rho(M), gammas(M), amaxes(M);
    std::vector<double> f(37, 0.0);
    double border_sum = 0, interior_sum = 0, pos_sum = 0, neg_sum = 0;
    size_t border_n = 0, interior_n = 0, pos_n = 0, neg_n = 0;
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            const size_t q = i * N + j;
            const Cell& c = cells[q];
            const double s = small(i, j);
            d[q] = c.m - s;
            ad[q] = std::fabs(d[q]);
            sigmas[q] = c.sigma;
            ranges[q] = c.hi - c.lo;
            // Entries 2, 6 and 8 are running maxima, which is why the averaging list below leaves
            // them out.
            rho[q] = d[q] / (std::fabs(s) + 0.1);
            gammas[q] = std::fabs(c.gamma);
            amaxes[q] = c.amax;
            f[0] += ad[q];
            f[2] = std::max(f[2], ad[q]);
            f[3] += ad[q] > 0.1;
            f[4] += ad[q] < 0.01;
            f[5] += c.sigma;
            f[6] = std::max(f[6], c.sigma);
            f[7] += ranges[q];
            f[8] = std::max(f[8], ranges[q]);
            f[9] += c.iqr;
            f[10] += std::fabs(c.hi) > 0.5;
            f[11] += std::fabs(c.lo) > 0.5;
            f[12] += std::fabs(c.lo) < std::fabs(c.hi);
            f[13] += std::fabs(c.hi) / (std::fabs(c.lo) + 1e-8);
            f[19] += c.g;
            f[20] += c.g < 0.6;
            f[23] += ad[q] * c.sigma;
            if (d[q] > 0) f[24] += 1, pos_sum += d[q], ++pos_n;
            if (d[q] < 0) f[25] += 1, neg_sum += ad[q], ++neg_n;
            const bool on_border = i < border || i >= N - border || j < border || j >= N - border;
            if (on_border) border_sum += ad[q], ++border_n;
            else interior_sum += ad[q], ++interior_n;
            f[34] += std::fabs(rho[q]);
            f[36] += std::fabs(rho[q]) > 0.5;
        }
    }
    double sum_d2 = 0;
    for (double v : d) sum_d2 += v * v;
    f[0] /= Md;
    // Population deviation of the absolute differences, as squaring drops the sign; f[0] must
    // already be a mean. Differences 0.3 and -0.1 give sqrt(0.05 - 0.04) = 0.1.
    f[1] = std::sqrt(sum_d2 / Md - f[0] * f[0]);
    for (int k : {3, 4, 5, 7, 9, 10, 11, 12, 13, 19, 20, 23, 24, 25, 34, 36}) f[k] /= Md;
    double tau_sum = 0;
    for (const Cell& c : cells) tau_sum += c.tau;
    f[14] = tau_sum / Md;
    double tau_ss = 0;
    for (const Cell& c : cells) {
        tau_ss += (c.tau - f[14]) * (c.tau - f[14]);
        f[16] += c.tau > 0.2;
        f[17] += c.tau < -0.2;
    }
    f[15] = std::sqrt(tau_ss / Md);
    f[16] /= Md;
    f[17] /= Md;
    f[18] = 1.0;
    f[21] = cell_correlation(ad, sigmas);
    f[22] = cell_correlation(ad, ranges);
    f[26] = f[24] - f[25];
    // Mean size of the positive differences minus that of the negative ones, 0 unless both signs
    // occur.
    f[27] = pos_n && neg_n ? pos_sum / static_cast<double>(pos_n) - neg_sum / static_cast<double>(neg_n) : 0.0;
    f[31] = border_n ? border_sum / static_cast<double>(border_n) : 0.0;
    f[32] = interior_n ? interior_sum / static_cast<double>(interior_n) : 0.0;
    f[33] = f[31] / (f[32] + 1e-8);
    double rho_sum = 0;
    for (double v : rho) rho_sum += v;
    const double rho_mean = rho_sum / Md;
    double rho_ss = 0;
    for (double v : rho) rho_ss += (v - rho_mean) * (v - rho_mean);
    f[35] = std::sqrt(rho_ss / Md);

    const double p95_gamma = quantile(gammas, 0.95), p95_amax = quantile(amaxes, 0.95);
    std::vector<double> table(N * 16, 0.0);
    std::vector<double> col_m(N), col_s(N), col_sigma(N), col_amax(N);
    // Splits the rows into K equal groups of G, at least two so that a trend can exist. With N =
    // 10 and r = 3 there are three groups of 3, and the last row is left out.
    const size_t K = std::max<size_t>(r, 2), G = N / K;
    for (size_t i = 0; i < N; ++i) {
        double* row = &table[i * 16];
        double amax_sum = 0, above = 0;
        for (size_t t = 0; t < N; ++t) {
            // Table row i describes column i of the cell grid, so t walks down the rows.
            const Cell& c = cells[t * N + i];
            col_m[t] = c.m;
            col_s[t] = small(t, i);
            col_sigma[t] = c.sigma;
            col_amax[t] = c.amax;
            row[1] += std::fabs(c.m - col_s[t]);
            row[2] += std::fabs(c.gamma) >= p95_gamma;
            row[7] += std::fabs(col_s[t]) < 0.05;
            row[8] += std::fabs(col_s[t]) > 0.3;
            if (c.amax >= p95_amax) row[10] += col_s[t], row[11] += 1;
            amax_sum += c.amax;
            above += static_cast<double>(c.above) / r2;
        }
        row[0] = pearson(col_m, col_s);
        row[1] /= Nd;
        row[3] = pearson(col_sigma, col_s);
        const Cell& dc = cells[i * N + i];
        row[4] = std::fabs(dc.diag_mean - small(i, i));
        row[5] = sign_of(dc.diag_mean) == sign_of(small(i, i)) ? 1.0 : 0.0;
        // A NaN on either side gives 0, because NaN signs never match.
        row[6] = std::fabs(cells[i * N + (N - 1 - i)].diag_mean - small(i, N - 1 - i));
        row[7] /= Nd;
        row[8] /= Nd;
        const double amax_mean = amax_sum / Nd;
        double amax_ss = 0;
        for (double v : col_amax) amax_ss += (v - amax_mean) * (v - amax_mean);
        row[9] = std::sqrt(amax_ss / Nd);
        // Turns the sum into a mean over the cells at or above the 95% level; row[11] keeps their
        // count.
        row[10] = row[11] > 0 ? row[10] / row[11] : 0.0;
        row[12] = quantile(col_s, 0.75) - quantile(col_s, 0.25);
        row[14] = above / Nd;
        // Guarantees G >= 1, so the group means never divide by zero; otherwise row[15] stays 0.
        if (K <= N) {
            std::vector<double> ks(K), mus(K);
            for (size_t k = 0; k < K; ++k) {
                double s = 0;
                for (size_t t = k * G; t < k * G + G; ++t) s += small(t, i);
                ks[k] = static_cast<double>(k);
                mus[k] = s / static_cast<double>(G);
            }
            row[15] = pearson(ks, mus);
        }
    }
    return {std::move(f), std::move(table)};
}

}  // namespace korvanta::stats

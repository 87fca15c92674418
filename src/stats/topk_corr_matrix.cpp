/*
 * For each row that ends a full window, ranks the columns of one matrix, takes a slice of that
 * ranking as the group, and correlates every column of the other matrix with the group members
 * over the trailing window. The coefficients of one column form a list from which its mean, the
 * mean of its largest entries and its skewness are drawn. Window sums are taken once per member
 * and column, so two full windows need only their cross products, while windows with gaps are
 * summed afresh over shared rows. Cells without a usable result keep their initial NaN.
 */
#include "stats/topk_corr_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// count, sum and sumsq cover only the values that are present. Only when count equals the window
// length do two members share the same rows, which is what allows the sums to be reused.
struct Member {
    std::vector<double> window;  // w values, NaN included
    uint32_t count = 0;
    double sum = 0, sumsq = 0;
};

// The caller must keep first + w within the rows of corr.
Member summarise(MatrixView corr, size_t first, size_t w, size_t s) {
    Member m;
    m.window.resize(w);
    for (size_t r = 0; r < w; ++r) {
        const double v = corr(first + r, s);
        m.window[r] = v;
        if (std::isnan(v)) continue;
        ++m.count;
        m.sum += v;
        m.sumsq += v * v;
    }
    return m;
}

// Rounding can push a coefficient slightly past 1 or -1. NaN passes through, so a full-window pair
// can still hand it on to the statistics.
double clamp_keep_nan(double r) { return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0); }

// Over the rows where both values are present; nothing when undefined.
bool pairwise(const std::vector<double>& x, const std::vector<double>& y, double* out) {
    // The sums held in Member cannot serve here, as they may include rows the other window lacks.
    double c = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t r = 0; r < x.size(); ++r) {
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        c += 1;
        sx += x[r];
        sy += y[r];
        sxx += x[r] * x[r];
        syy += y[r] * y[r];
        sxy += x[r] * y[r];
    }
    if (c < 2) return false;
    const double d = std::sqrt((syy - sy * sy / c) * (sxx - sx * sx / c));
    if (d <= kEpsilon) return false;
    const double r = clamp_keep_nan((sxy - sy * sx / c) / d);
    // A product made negative by rounding gives a NaN root, which the comparison with kEpsilon
    // does not catch; it is turned into "undefined" here.
    if (std::isnan(r)) return false;
    *out = r;
    return true;
}

}  // namespace

void check_topk_request(size_t rows1, size_t cols1, size_t rows2, size_t cols2, const TopkOptions& o) {
    constexpr char kRule[] = "select_matrix和corr_matrix的shape必须相同";
    require_equal_lengths({{"select_matrix", rows1}, {"corr_matrix", rows2}}, kRule, "rows");
    require_equal_lengths({{"select_matrix", cols1}, {"corr_matrix", cols2}}, kRule, "columns");
    // The lower bound on window also keeps w - 1 in the main loop from wrapping round.
    if (!(o.rank_start < o.rank_end && o.window >= 2)) throw_value("需要rank_start < rank_end，且window必须>=2");
    // The selection of the largest coefficients steps to k - 1, which needs k to be at least 1.
    if (o.top_n == 0) throw_value("需要top_n >= 1");
}

TopkResult topk_corr_matrix(MatrixView select, MatrixView corr, const TopkOptions& o) {
    check_topk_request(select.rows, select.cols, corr.rows, corr.cols, o);
    const size_t t_count = select.rows, n = select.cols, w = static_cast<size_t>(o.window);
    TopkResult out{std::vector<double>(t_count * n, kNaN), std::vector<double>(t_count * n, kNaN),
                   std::vector<double>(t_count * n, kNaN)};
    std::vector<std::pair<size_t, double>> ranking;
    std::vector<double> list;
    auto better = [&](const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
        return o.select_largest ? a.second > b.second : a.second < b.second;  // no NaN is ranked
    };
    for (size_t t = w - 1; t < t_count && w <= t_count; ++t) {
        ranking.clear();
        for (size_t s = 0; s < n; ++s)
            if (!std::isnan(select(t, s))) ranking.emplace_back(s, select(t, s));
        const size_t m = ranking.size();
        if (m == 0) continue;
        const size_t re = static_cast<size_t>(std::min<uint64_t>(o.rank_end, m));
        // Fewer ranked columns than rank_start leave no group, so the whole row stays NaN.
        if (o.rank_start >= re) continue;
        // Two partial selections replace a full sort. With ranks 2 to 5 (end excluded) of 10, the
        // first moves the best five to the front and the second moves the best two of those to
        // positions 0 and 1, leaving the group in 2 to 4, in no particular order.
        if (o.rank_end < m) std::nth_element(ranking.begin(), ranking.begin() + (re - 1), ranking.end(), better);
        if (o.rank_start > 0)
            std::nth_element(ranking.begin(), ranking.begin() + (o.rank_start - 1), ranking.begin() + re, better);
        const size_t first = t + 1 - w;
        std::vector<Member> members;
        for (size_t g = o.rank_start; g < re; ++g) {
            Member mem = summarise(corr, first, w, ranking[g].first);
            // Fewer than two values can never give a coefficient.
            if (mem.count >= 2) members.push_back(std::move(mem));
        }
        if (members.empty()) continue;
        const double wd = static_cast<double>(w);
        for (size_t s = 0; s < n; ++s) {
            const Member stock = summarise(corr, first, w, s);
            list.clear();
            const bool complete = stock.count == w;
            if (complete) {
                const double ss_s = stock.sumsq - stock.sum * (stock.sum / wd);
                // A nearly constant full window has no correlation with any member, so the column
                // is skipped.
                if (ss_s <= kEpsilon) continue;
                const double mean_s = stock.sum / wd;
                // The column is not excluded from its own group, so a member is also correlated
                // with itself.
                for (const Member& mem : members) {
                    double r;
                    if (mem.count == w) {
                        const double mean_i = mem.sum / wd;
                        const double ss_i = mem.sumsq - mem.sum * mean_i;
                        if (ss_i <= kEpsilon) continue;
                        double cross = 0.0;
                        for (size_t k = 0; k < w; ++k) cross += mem.window[k] * stock.window[k];
                        // Sum of products less the product of the sums over w. For windows 1, 2, 3
                        // and 2, 4, 6: cross is 28, the correction 2 * 12 = 24, the root of 2 * 8
                        // is 4, and the coefficient is 1.
                        list.push_back(clamp_keep_nan((cross - mean_i * (mean_s * wd)) / std::sqrt(ss_i * ss_s)));
                    } else if (pairwise(mem.window, stock.window, &r)) {
                        list.push_back(r);
                    }
                }
            } else {
                for (const Member& mem : members) {
                    double r;
                    if (pairwise(mem.window, stock.window, &r)) list.push_back(r);
                }
            }
            if (list.empty()) continue;
            const size_t len = list.size(), cell = t * n + s;
            double sum = 0.0;
            for (double v : list) sum += v;
            const double mu = sum / static_cast<double>(len);
            out.corr_mean[cell] = mu;
            // Skewness first: the selection below reorders the list.
            if (len >= 3) {
                // Moments divide by the count, without a small-sample correction. For 0, 0, 0.9:
                // mu is 0.3, m2 0.18, m3 0.054, and the skewness about 0.71. Nearly equal
                // coefficients leave the cell NaN.
                double m2 = 0, m3 = 0;
                for (double v : list) {
                    m2 += (v - mu) * (v - mu);
                    m3 += (v - mu) * (v - mu) * (v - mu);
                }
                m2 /= static_cast<double>(len);
                m3 /= static_cast<double>(len);
                if (m2 > kEpsilon) out.corr_skew[cell] = m3 / std::pow(std::sqrt(m2), 3);
            }
            // A NaN coefficient (infinite inputs) has no rank: it makes every
            // statistic of the stock NaN, the mean of the largest included.
            if (std::isnan(mu)) continue;
            // With fewer than top_n coefficients all of them are averaged. Only the k largest must
            // stand in front, as their order does not affect the mean: top_n 2 over 0.1, 0.7, 0.5
            // gives 0.6.
            const size_t k = static_cast<size_t>(std::min<uint64_t>(o.top_n, len));
            std::nth_element(list.begin(), list.begin() + (k - 1), list.end(), std::greater<double>{});
            double top = 0.0;
            for (size_t q = 0; q < k; ++q) top += list[q];
            out.corr_top_n_mean[cell] = top / static_cast<double>(k);
        }
    }
    return out;
}

}  // namespace korvanta::stats

/*
 * Measures how far apart two spans of numbers lie, one function per measure, with no state kept
 * between calls. The single-measure series and histogram functions return NaN when there is too
 * little data, while the integer ones pass straight to the header's templates, which give a number
 * for empty motifs too. The histogram functions take their length from p and read q at the same
 * indices, so q must be at least as long. histogram_distances computes its three measures over
 * shared loops.
 */
#include "patterns/pattern_distances.hpp"

#include <cmath>

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double mean_of(std::span<const double> a) {
    double sum = 0.0;
    for (double x : a) sum += x;
    return sum / static_cast<double>(a.size());
}

// Divides by n - 1, so callers must pass at least two values: a single one would give 0/0.
double sample_variance(std::span<const double> a) {
    const double mean = mean_of(a);
    double ss = 0.0;
    for (double x : a) ss += (x - mean) * (x - mean);
    return ss / static_cast<double>(a.size() - 1);
}

}  // namespace

double mean_difference(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    return mean_of(a) - mean_of(b);
}

double variance_ratio(std::span<const double> a, std::span<const double> b) {
    if (a.size() < 2 || b.size() < 2) return kNaN;
    const double vb = sample_variance(b);
    if (std::abs(vb) < 1e-10) return kNaN;
    return sample_variance(a) / vb;
}

double dtw_distance(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    // Two rows of the (len a + 1) x (len b + 1) table.
    std::vector<double> prev(b.size() + 1, kInf), cur(b.size() + 1, kInf);
    prev[0] = 0.0;
    for (size_t i = 1; i <= a.size(); ++i) {
        // After the first swap this buffer is the old row 0, whose first cell holds 0.0. Without
        // the reset a path could skip the opening elements of a at no cost.
        cur[0] = kInf;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::abs(a[i - 1] - b[j - 1]) + std::min(std::min(prev[j], cur[j - 1]), prev[j - 1]);
        std::swap(prev, cur);
    }
    // The last swap left the finished row in prev. {1, 3} against {1, 2, 3} gives 1: only the 2
    // finds no equal partner.
    return prev[b.size()];
}

double lockstep_distance(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    const size_t len = std::min(a.size(), b.size());
    double ss = 0.0;
    for (size_t k = 0; k < len; ++k) ss += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(ss);
}

double wasserstein_distance(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double cum = 0.0, total = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        // cum is the mass still to be carried to the next bin. {1, 0, 0} against {0, 0, 1} gives
        // 1, 1, 0 and a total of 2, one unit moved two bins.
        cum += p[k] - q[k];
        total += std::abs(cum);
    }
    return total;
}

double js_divergence(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double js = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        const double mid = (p[k] + q[k]) * 0.5;
        // Skipping nearly empty bins keeps log(0) and 0/0 out of the sum. {1, 0} against {0, 1}
        // gives ln 2, about 0.693.
        if (p[k] > 1e-10) js += 0.5 * p[k] * std::log(p[k] / mid);
        if (q[k] > 1e-10) js += 0.5 * q[k] * std::log(q[k] / mid);
    }
    return js;
}

double ks_statistic(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double cp = 0.0, cq = 0.0, ks = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        cp += p[k];
        cq += q[k];
        ks = std::max(ks, std::abs(cp - cq));
    }
    return ks;
}

double levenshtein_distance(std::span<const int32_t> a, std::span<const int32_t> b) { return levenshtein_of(a, b); }
double rank_edit_distance(std::span<const int32_t> a, std::span<const int32_t> b) { return rank_edit_of(a, b); }
double jaccard_distance(std::span<const int32_t> a, std::span<const int32_t> b) { return jaccard_of(a, b); }

// The shorter ranking is contained in the longer, so the lengths alone give intersection and
// union: 3 and 4 yield 1 - 3/4 = 0.25.
double ranking_jaccard_distance(size_t len_a, size_t len_b) {
    if (len_a == 0 && len_b == 0) return 1.0;
    return 1.0 - static_cast<double>(std::min(len_a, len_b)) / static_cast<double>(std::max(len_a, len_b));
}

HistogramDistances histogram_distances(std::span<const double> p, std::span<const double> q) {
    constexpr size_t kMaxBins = 64;
    if (p.size() > kMaxBins) return {wasserstein_distance(p, q), js_divergence(p, q), ks_statistic(p, q)};
    // The quotients first, in a loop without branches, then their logarithms
    // where they count, then the sums: no accumulator lives across a call.
    std::array<double, kMaxBins> lp, lq;
    // A bin empty on both sides yields NaN here. It does no harm, because the sums read a quotient
    // only under the same threshold that selects the logarithms.
    for (size_t k = 0; k < p.size(); ++k) {
        const double mid = (p[k] + q[k]) * 0.5;
        lp[k] = p[k] / mid;
        lq[k] = q[k] / mid;
    }
    for (size_t k = 0; k < p.size(); ++k) {
        if (p[k] > 1e-10) lp[k] = std::log(lp[k]);
        if (q[k] > 1e-10) lq[k] = std::log(lq[k]);
    }
    double cum = 0.0, wasserstein = 0.0, js = 0.0, cp = 0.0, cq = 0.0, ks = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        cum += p[k] - q[k];
        wasserstein += std::abs(cum);
        if (p[k] > 1e-10) js += 0.5 * p[k] * lp[k];
        if (q[k] > 1e-10) js += 0.5 * q[k] * lq[k];
        cp += p[k];
        cq += q[k];
        ks = std::max(ks, std::abs(cp - cq));
    }
    return {wasserstein, js, ks};
}

}  // namespace korvanta::patterns

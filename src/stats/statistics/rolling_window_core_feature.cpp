/*
 * Finds, for each window of a series, the offset whose removal changes the window's correlations
 * with the other windows least (core) and most (minor), and returns the values at those offsets.
 * Each window is correlated with every other comparable window, overlapping ones included, then
 * again with one offset masked in both windows, and the two lists are reduced to one importance
 * per offset. The variant selects the comparability test, the handling of constant data and the
 * importance formula. Results sit at the last row of each window, so the first window - 1 rows
 * stay NaN.
 */
#include "stats/statistics/rolling_window_core_feature.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "error.hpp"
#include "stats/matrix.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUltraTolerance = 1e-12;
constexpr size_t kNoPosition = static_cast<size_t>(-1);

struct PairSums {
    double m = 0, sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
    void add(double a, double b) {
        m += 1;
        sa += a;
        sb += b;
        sab += a * b;
        saa += a * a;
        sbb += b * b;
    }
    void add(const PairSums& o) {
        m += o.m;
        sa += o.sa;
        sb += o.sb;
        sab += o.sab;
        saa += o.saa;
        sbb += o.sbb;
    }
};

// `skip` drops the same offset from both windows, and a pair with NaN on either side is left out.
// Blocks of four change the order of the additions, and so possibly the rounding, but not which
// pairs count: with w = 10, two blocks take 8 pairs and the tail loop the last 2.
PairSums pair_sums(const double* a, const double* b, size_t w, size_t skip, bool blocks_of_four) {
    PairSums total;
    auto one = [&](PairSums& s, size_t k) {
        if (k == skip || std::isnan(a[k]) || std::isnan(b[k])) return;
        s.add(a[k], b[k]);
    };
    size_t k = 0;
    if (blocks_of_four) {
        for (; k + 4 <= w; k += 4) {
            PairSums block;
            for (size_t q = k; q < k + 4; ++q) one(block, q);
            total.add(block);
        }
    }
    for (; k < w; ++k) one(total, k);
    return total;
}

std::optional<double> base_rule(const PairSums& s) {
    if (s.m < 2) return std::nullopt;
    // da and db are m squared times the variances, so a value near zero means constant data, and
    // the pair then yields no entry.
    const double da = s.m * s.saa - s.sa * s.sa, db = s.m * s.sbb - s.sb * s.sb;
    if (std::fabs(da) < kEpsilon || std::fabs(db) < kEpsilon) return std::nullopt;
    const double r = (s.m * s.sab - s.sa * s.sb) / (std::sqrt(da) * std::sqrt(db));
    return std::fmin(std::fmax(r, -1.0), 1.0);  // a NaN quotient becomes -1
}

// Constant data gets a number here: two constant windows score 1 if their means agree, such as (2,
// 2) with (2, 2), and 0 otherwise, such as (2, 2) with (3, 3). The result is empty only with fewer
// than two shared values.
std::optional<double> ultra_rule(const PairSums& s) {
    if (s.m < 2) return std::nullopt;
    const double da = s.m * s.saa - s.sa * s.sa, db = s.m * s.sbb - s.sb * s.sb;
    const bool ca = std::fabs(da) < kUltraTolerance, cb = std::fabs(db) < kUltraTolerance;
    if (ca && cb) return std::fabs(s.sa / s.m - s.sb / s.m) < kUltraTolerance ? 1.0 : 0.0;
    if (ca || cb) return 0.0;
    const double q = da * db;
    if (q <= 0) return 0.0;
    const double r = (s.m * s.sab - s.sa * s.sb) / std::sqrt(q);
    if (std::isnan(r)) return 0.0;
    return std::fmin(std::fmax(r, -1.0), 1.0);
}

struct WindowRecord {
    bool comparable_two_pass = false;  // >= 2 values, two-pass std above epsilon
    bool usable_one_pass = false;      // >= 2 values, one-pass variance above epsilon
};

// Takes the variance as mean square minus squared mean: (1, 3) gives 5 - 4 = 1. The variance
// itself is compared with epsilon, whereas the two-pass test compares its square root.
bool one_pass_usable(const double* x, size_t w, size_t skip) {
    double c = 0, sum = 0, sq = 0;
    for (size_t k = 0; k < w; ++k) {
        if (k == skip || std::isnan(x[k])) continue;
        c += 1;
        sum += x[k];
        sq += x[k] * x[k];
    }
    if (c < 2) return false;
    const double mean = sum / c;
    return sq / c - mean * mean > kEpsilon;
}

WindowRecord window_record(const double* x, size_t w) {
    WindowRecord rec;
    double v = 0, sum = 0;
    for (size_t k = 0; k < w; ++k)
        if (!std::isnan(x[k])) v += 1, sum += x[k];
    if (v >= 2) {
        const double mean = sum / v;
        double q = 0;
        for (size_t k = 0; k < w; ++k)
            if (!std::isnan(x[k])) q += (x[k] - mean) * (x[k] - mean);
        rec.comparable_two_pass = std::sqrt(q / v) > kEpsilon;
    }
    rec.usable_one_pass = one_pass_usable(x, w, kNoPosition);
    return rec;
}

double importance_of(const std::vector<double>& base, const std::vector<double>& masked, CoreFeatureVariant v) {
    // Entries are matched by index, so lists of different lengths give NaN and the caller passes
    // over that offset.
    if (base.empty() || base.size() != masked.size()) return kNaN;
    double c = 0, s2 = 0, s1 = 0;
    for (size_t k = 0; k < base.size(); ++k) {
        if (std::isnan(base[k]) || std::isnan(masked[k])) continue;
        const double d = base[k] - masked[k];
        if (v == CoreFeatureVariant::Ultra && !(std::fabs(d) > kUltraTolerance)) continue;
        c += 1;
        s2 += d * d;
        s1 += std::fabs(d);
    }
    // Blends root mean square and mean absolute change over the entries that moved: changes of 0.3
    // and 0.1 give 0.3 * 0.2236 + 0.7 * 0.2 = 0.207.
    if (v == CoreFeatureVariant::Ultra) return c == 0 ? 0.0 : 0.3 * std::sqrt(s2 / c) + 0.7 * (s1 / c);
    if (v == CoreFeatureVariant::Optimized) return std::sqrt(s2 / static_cast<double>(base.size()));
    return c == 0 ? kNaN : std::sqrt(s2 / c);
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> rolling_window_core_feature(std::span<const double> x,
                                                                              uint64_t window,
                                                                              CoreFeatureVariant variant) {
    if (window < 2) throw_value("窗口大小必须至少为2");
    if (window > x.size()) throw_value("窗口大小不能超过序列长度");
    const size_t n = x.size(), w = static_cast<size_t>(window), count = n - w + 1;
    std::vector<double> core(n, kNaN), minor(n, kNaN);
    std::vector<WindowRecord> records(count);
    for (size_t s = 0; s < count; ++s) records[s] = window_record(x.data() + s, w);

    const bool ultra = variant == CoreFeatureVariant::Ultra;
    auto correlate = [&](size_t i, size_t j, size_t skip, bool blocks) {
        const PairSums s = pair_sums(x.data() + i, x.data() + j, w, skip, blocks);
        return ultra ? ultra_rule(s) : base_rule(s);
    };
    auto comparable = [&](size_t j) {
        switch (variant) {
            case CoreFeatureVariant::Base: return records[j].comparable_two_pass;
            case CoreFeatureVariant::Optimized: return records[j].usable_one_pass;
            default: return true;
        }
    };

    std::vector<double> base, masked;
    for (size_t i = 0; i < count; ++i) {
        base.clear();
        const bool current_usable = variant != CoreFeatureVariant::Optimized || records[i].usable_one_pass;
        for (size_t j = 0; j < count && current_usable; ++j) {
            if (j == i || !comparable(j)) continue;
            if (auto r = correlate(i, j, kNoPosition, variant == CoreFeatureVariant::Simd)) base.push_back(*r);
        }
        // Also reached when window equals the series length, since there is then no other window
        // to compare with.
        if (base.empty()) continue;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        size_t core_pos = kNoPosition, minor_pos = kNoPosition;
        for (size_t p = 0; p < w; ++p) {
            masked.clear();
            // An unusable masked window leaves `masked` empty, which makes the importance NaN.
            // With window 2, masking leaves at most one pair, so no offset gets an importance and
            // the output is all NaN.
            const bool masked_usable =
                variant != CoreFeatureVariant::Optimized || one_pass_usable(x.data() + i, w, p);
            for (size_t j = 0; j < count && masked_usable; ++j) {
                if (j == i || !comparable(j)) continue;
                if (auto r = correlate(i, j, p, false)) masked.push_back(*r);
            }
            const double imp = importance_of(base, masked, variant);
            if (std::isnan(imp)) continue;
            // Strict comparisons give ties to the earliest offset; if all importances are equal,
            // both outputs take the same value.
            if (imp < lo) lo = imp, core_pos = p;
            if (imp > hi) hi = imp, minor_pos = p;
        }
        if (core_pos != kNoPosition) core[i + w - 1] = x[i + core_pos];
        if (minor_pos != kNoPosition) minor[i + w - 1] = x[i + minor_pos];
    }
    return {std::move(core), std::move(minor)};
}

}  // namespace korvanta::stats

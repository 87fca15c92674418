// The scalar-sequence columns of the pattern features: each split's two
// parts compared by mean difference, variance ratio and DTW (base), or read
// from running window sums shared by the splits (optimized).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/numeric.hpp"
#include "patterns/microstructure_pattern_detail.hpp"
#include "patterns/pattern_distances.hpp"

namespace korvanta::patterns {

using namespace detail;

namespace {

// Parts of a scalar sequence of length n at position t (t >= the split's start).
Parts scalar_parts(PatternVariant v, Split s, size_t t, size_t n, size_t w, size_t m) {
    const bool base = v == PatternVariant::base;
    switch (s) {
        case Split::moving:
            if (base) return {{0, t}, {t, n}};
            return {{t - w, t}, {t, std::min(n, saturating_add(t, w))}};
        case Split::adjacent: return {{t - 2 * w, t - w}, {t - w, t}};
        case Split::cumulative:
            if (base) return {{0, t}, {t - m, t}};
            return {{t - std::min(t, saturating_mul<size_t>(m, 2)), t}, {t - m, t}};
    }
    return {};
}

std::span<const double> slice(std::span<const double> s, Range r) { return s.subspan(r.begin, r.end - r.begin); }

double scalar_distance(Method method, PatternVariant v, std::span<const double> a, std::span<const double> b) {
    switch (method) {
        case Method::mean_diff: return mean_difference(a, b);
        case Method::variance_ratio: return variance_ratio(a, b);
        case Method::dtw: return v == PatternVariant::base ? dtw_distance(a, b) : lockstep_distance(a, b);
        default: return kNaN;
    }
}

// Every method's distance of the two parts at one position; `column` is the
// first method's column of the split.
void scalar_position(std::span<const double> s, PatternVariant v, Split split, size_t t, size_t w, size_t m,
                     const std::vector<Method>& methods, size_t column, FeatureMatrix& columns) {
    const Parts parts = scalar_parts(v, split, t, s.size(), w, m);
    const auto a = slice(s, parts.first), b = slice(s, parts.second);
    for (size_t mi = 0; mi < methods.size(); ++mi)
        columns[column + mi * kSplits.size()][t] = scalar_distance(methods[mi], v, a, b);
}

// Sums of s[t + offset + k] over k = 0 .. len - 1, in that order, for every
// t in [t0, t1). Eight windows are summed side by side: each keeps its own
// order of additions, the eight chains run independently.
constexpr size_t kLanes = 8;

void window_sums(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
    size_t t = t0;
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) acc[lane] += base[lane + k];
        std::copy(acc.begin(), acc.end(), out + (t - t0));
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        for (size_t k = 0; k < len; ++k) acc += base[k];
        out[t - t0] = acc;
    }
}

// Sums of (s[t + a + k] - s[t + b + k])^2 over k = 0 .. len - 1, likewise.
void lockstep_sums(std::span<const double> s, ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1,
                   double* out) {
    size_t t = t0;
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* pa = s.data() + static_cast<ptrdiff_t>(t) + a;
        const double* pb = s.data() + static_cast<ptrdiff_t>(t) + b;
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const double d = pa[lane + k] - pb[lane + k];
                acc[lane] += d * d;
            }
        std::copy(acc.begin(), acc.end(), out + (t - t0));
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* pa = s.data() + static_cast<ptrdiff_t>(t) + a;
        const double* pb = s.data() + static_cast<ptrdiff_t>(t) + b;
        for (size_t k = 0; k < len; ++k) acc += (pa[k] - pb[k]) * (pa[k] - pb[k]);
        out[t - t0] = acc;
    }
}

// Sample variances (two passes: the mean, then the squared deviations) of
// s[t + offset, +len) for t in [t0, t1), in the lanes of window_sums.
void window_variances(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
    std::vector<double> means(t1 - t0);
    window_sums(s, offset, len, t0, t1, means.data());
    for (double& x : means) x /= static_cast<double>(len);
    size_t t = t0;
    const double divisor = static_cast<double>(len - 1);
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        const double* mean = means.data() + (t - t0);
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const double d = base[lane + k] - mean[lane];
                acc[lane] += d * d;
            }
        for (size_t lane = 0; lane < kLanes; ++lane) out[t - t0 + lane] = acc[lane] / divisor;
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        const double mean = means[t - t0];
        for (size_t k = 0; k < len; ++k) acc += (base[k] - mean) * (base[k] - mean);
        out[t - t0] = acc / divisor;
    }
}

// Every integer up to 2^53 is a double: sums that stay below it are exact.
constexpr double kExactIntegers = 9007199254740992.0;

struct IntegerBounds {
    bool integral = true;  // every value a finite integer
    double sum_magnitude = 0.0, max_magnitude = 0.0;
};
IntegerBounds integer_bounds(std::span<const double> s) {
    IntegerBounds b;
    for (double x : s) {
        if (!std::isfinite(x) || x != std::trunc(x)) return {false, 0.0, 0.0};
        b.sum_magnitude += std::abs(x);
        b.max_magnitude = std::max(b.max_magnitude, std::abs(x));
    }
    return b;
}

// window_sums by a running sum: for values whose sums are all exact.
void running_window_sums(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1,
                         double* out) {
    if (t0 >= t1) return;
    window_sums(s, offset, len, t0, t0 + 1, out);
    for (size_t t = t0 + 1; t < t1; ++t) {
        const ptrdiff_t first = static_cast<ptrdiff_t>(t) + offset;
        out[t - t0] = out[t - t0 - 1] + s[static_cast<size_t>(first + static_cast<ptrdiff_t>(len) - 1)] -
                      s[static_cast<size_t>(first - 1)];
    }
}

// lockstep_sums by a running sum, likewise.
void running_lockstep_sums(std::span<const double> s, ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1,
                           double* out) {
    if (t0 >= t1) return;
    lockstep_sums(s, a, b, len, t0, t0 + 1, out);
    auto square = [&](ptrdiff_t i) {
        const double d = s[static_cast<size_t>(i + a)] - s[static_cast<size_t>(i + b)];
        return d * d;
    };
    for (size_t t = t0 + 1; t < t1; ++t) {
        const ptrdiff_t i = static_cast<ptrdiff_t>(t);
        out[t - t0] = out[t - t0 - 1] + square(i + static_cast<ptrdiff_t>(len) - 1) - square(i - 1);
    }
}

// The optimized variant's window sums, each computed once and shared by the
// splits that cut the same window: the moving split's second part at t is
// its first part at t + w, and the adjacent roll at t reads the moving
// split's first parts at t - w and t.
struct WindowTables {
    std::vector<double> sum_w;   // t in [w, n]: s[t - w, t)
    std::vector<double> pair_w;  // t in [w, n - w]: sum (s[t - w + k] - s[t + k])^2, k < w
    std::vector<double> sum_m;   // t in [m, n]: s[t - m, t)
    std::vector<double> sum_2m;  // t in [2m, n): s[t - 2m, t)
    std::vector<double> pair_m;  // t in [2m, n): sum (s[t - 2m + k] - s[t - m + k])^2, k < m

    WindowTables(std::span<const double> s, size_t w, size_t m) {
        const size_t n = s.size();
        auto off = [](size_t x) { return -static_cast<ptrdiff_t>(x); };
        const IntegerBounds bounds = integer_bounds(s);
        // Small integers sum exactly in any order: then a running sum gives
        // the same value as summing each window afresh.
        auto window_sums = [&](ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
            if (bounds.integral && bounds.sum_magnitude <= kExactIntegers)
                running_window_sums(s, offset, len, t0, t1, out);
            else
                patterns::window_sums(s, offset, len, t0, t1, out);
        };
        auto lockstep_sums = [&](ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1, double* out) {
            const double largest_square = 4.0 * bounds.max_magnitude * bounds.max_magnitude;
            if (bounds.integral && largest_square * static_cast<double>(n + 1) <= kExactIntegers)
                running_lockstep_sums(s, a, b, len, t0, t1, out);
            else
                patterns::lockstep_sums(s, a, b, len, t0, t1, out);
        };
        if (w >= 1 && w <= n) {
            sum_w.resize(n - w + 1);
            window_sums(off(w), w, w, n + 1, sum_w.data());
            if (2 * w <= n) {
                pair_w.resize(n - 2 * w + 1);
                lockstep_sums(off(w), 0, w, w, n - w + 1, pair_w.data());
            }
        }
        if (m >= 1 && m <= n) {
            sum_m.resize(n - m + 1);
            window_sums(off(m), m, m, n + 1, sum_m.data());
            if (2 * m < n) {
                sum_2m.resize(n - 2 * m);
                window_sums(off(2 * m), 2 * m, 2 * m, n, sum_2m.data());
                pair_m.resize(n - 2 * m);
                lockstep_sums(off(2 * m), off(m), m, 2 * m, n, pair_m.data());
            }
        }
    }
};

}  // namespace

void detail::add_scalar_features(std::span<const double> s, PatternVariant v, size_t w, size_t m,
                                 FeatureMatrix& columns) {
    const auto methods = scalar_methods(v);
    const size_t first = columns.size();
    const size_t n = s.size();
    columns.extend(methods.size() * kSplits.size());
    if (v == PatternVariant::base) {
        for (size_t si = 0; si < kSplits.size(); ++si)
            for (size_t t = split_start(kSplits[si], w, m); t < n; ++t)
                scalar_position(s, v, kSplits[si], t, w, m, methods, first + si, columns);
        return;
    }
    // Optimized: positions whose parts have full length read the shared
    // window tables; the others (near the end, the early cumulative parts,
    // empty parts) are computed one by one.
    const WindowTables tab(s, w, m);
    const double wd = static_cast<double>(w), md = static_cast<double>(m);
    auto mean_col = [&](size_t si) { return columns[first + si]; };
    auto step_col = [&](size_t si) { return columns[first + kSplits.size() + si]; };
    auto one_by_one = [&](size_t si, size_t from, size_t to) {
        for (size_t t = from; t < to; ++t) scalar_position(s, v, kSplits[si], t, w, m, methods, first + si, columns);
    };
    const bool regular_w = !tab.pair_w.empty(), regular_m = !tab.pair_m.empty();
    // The positions outside the tables: the end of the moving split, the
    // early cumulative parts, and every split whose table is missing.
    if (regular_w) one_by_one(0, n - w + 1, n);
    else one_by_one(0, std::min(w, n), n);
    if (!regular_w) one_by_one(1, std::min(split_start(Split::adjacent, w, m), n), n);
    if (regular_m) one_by_one(2, m, 2 * m);
    else one_by_one(2, std::min(m, n), n);
    // The rest in one pass over the rows: moving split for w <= t <= n - w,
    // adjacent roll from 2w, cumulative split from 2m.
    for (size_t t = 0; t < n; ++t) {
        if (regular_w && t >= w && t + w <= n) {
            mean_col(0)[t] = tab.sum_w[t - w] / wd - tab.sum_w[t] / wd;
            step_col(0)[t] = std::sqrt(tab.pair_w[t - w]);
        }
        if (regular_w && t >= 2 * w) {
            mean_col(1)[t] = tab.sum_w[t - 2 * w] / wd - tab.sum_w[t - w] / wd;
            step_col(1)[t] = std::sqrt(tab.pair_w[t - 2 * w]);
        }
        if (regular_m && t >= 2 * m) {
            mean_col(2)[t] = tab.sum_2m[t - 2 * m] / (2.0 * md) - tab.sum_m[t - m] / md;
            step_col(2)[t] = std::sqrt(tab.pair_m[t - 2 * m]);
        }
    }
}

std::vector<double> detail::capped_cumulative_variance_ratio(std::span<const double> pc, size_t m) {
    const size_t n = pc.size();
    std::vector<double> out(n, kNaN);
    if (m < 2 || m >= n) return out;
    // From t = 2m on both parts have full length: their variances in batches.
    const size_t regular = std::min(n, 2 * m);
    for (size_t t = m; t < regular; ++t) {
        const Parts parts = scalar_parts(PatternVariant::optimized, Split::cumulative, t, n, 0, m);
        out[t] = variance_ratio(slice(pc, parts.first), slice(pc, parts.second));
    }
    if (regular < n) {
        std::vector<double> var_a(n - regular), var_b(n - regular);
        window_variances(pc, -static_cast<ptrdiff_t>(2 * m), 2 * m, regular, n, var_a.data());
        window_variances(pc, -static_cast<ptrdiff_t>(m), m, regular, n, var_b.data());
        for (size_t t = regular; t < n; ++t) {
            const double vb = var_b[t - regular];
            out[t] = std::abs(vb) < 1e-10 ? kNaN : var_a[t - regular] / vb;
        }
    }
    return out;
}

}  // namespace korvanta::patterns

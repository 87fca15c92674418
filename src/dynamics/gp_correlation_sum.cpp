// Correlation sums over a logarithmic radius grid and the search for the
// linear scaling range of ln C(r) against ln r.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/line_sums.hpp"
#include "core/numeric.hpp"
#include "dynamics/gp_correlation_dimension.hpp"

namespace korvanta::dynamics {

namespace {

// Measures how the share of close vector pairs grows with the radius and finds where that growth
// is straight in log-log terms. The radius grid comes from two order statistics over all pairs,
// while the counting pass leaves out pairs too close in time. The scaling search then takes logs,
// computes local slopes and scores windows of neighbouring radii by fit quality less slope
// variation. It retries with other bounds on C(r) and finally falls back to the middle half of the
// grid. The regression helpers serve both the slopes and the windows.
constexpr uint64_t kMaxPairs = 2147483647;  // the pair count is a signed 32-bit number
constexpr double kLogFloor = -690.7755;

uint64_t percentile_index(double percent, uint64_t pairs) {
    // Zero-based rank, so pairs must be at least 1. For 50 vectors there are 1225 pairs, and 5
    // percent gives floor(0.05 · 1224) = 61.
    const double pos = std::floor(percent / 100.0 * static_cast<double>(pairs - 1));
    return std::min(pairs - 1, saturating_cast<uint64_t>(pos));
}

// The lo-th and hi-th smallest squared distance of all pairs (selection
// instead of a full sort: only these two order statistics are needed).
std::pair<double, double> order_statistics(const Embedding& e, uint64_t lo, uint64_t hi) {
    std::vector<double> d2;
    // Holds every pair at once, so memory grows with the square of the vector count; the caller's
    // pair limit is checked before this runs.
    d2.reserve(e.count * (e.count - 1) / 2);
    for (uint64_t i = 0; i < e.count; ++i)
        for (uint64_t j = i + 1; j < e.count; ++j) d2.push_back(squared_distance(e.row(i), e.row(j), e.dim));
    const uint64_t first = std::min(lo, hi), second = std::max(lo, hi);
    std::nth_element(d2.begin(), d2.begin() + first, d2.end());
    const double a = d2[first];
    // The first selection leaves nothing smaller behind position first, so the second only has to
    // search the tail, and it leaves d2[first] in place.
    if (second != first) std::nth_element(d2.begin() + first + 1, d2.begin() + second, d2.end());
    const double b = d2[second];
    // Restores the caller's order when the lower percentile was given as the larger one.
    return lo <= hi ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

CorrelationSum calculate_correlation_sum(const Embedding& e, uint64_t w, uint64_t radii, double p_lo, double p_hi) {
    const uint64_t n = e.count;
    if (n < 2) throw GpError::numerical("距离列表为空");
    // n·(n - 1)/2 without overflow: n is bounded by the series length.
    const uint64_t pairs = (n % 2 == 0) ? saturating_mul<uint64_t>(n / 2, n - 1) : saturating_mul<uint64_t>(n, (n - 1) / 2);
    if (pairs > kMaxPairs) throw GpError::numerical("序列过长");

    const auto [sq_lo, sq_hi] = order_statistics(e, percentile_index(p_lo, pairs), percentile_index(p_hi, pairs));
    // sqrt is monotone, so the order statistics of the distances are the
    // roots of those of the squared distances.
    const double r_min = std::max(0.5 * std::sqrt(sq_lo), 1e-12);
    const double r_max = std::sqrt(sq_hi);
    // Also rejects the case where the upper distance is zero, since r_min is held at 1e-12 or
    // more. That floor keeps the logarithm below finite.
    if (r_min >= r_max) throw GpError::numerical("半径范围无效");

    CorrelationSum out;
    out.rs.resize(radii);
    const double l_min = std::log(r_min), l_max = std::log(r_max);
    // Needs at least two radii. Equal steps in ln r mean equal ratios: 0.1 to 10 with three radii
    // gives 0.1, 1, 10.
    const double step = (l_max - l_min) / static_cast<double>(radii - 1);
    for (uint64_t k = 0; k < radii; ++k) out.rs[k] = std::exp(l_min + step * static_cast<double>(k));

    // One counting pass over the pairs outside the Theiler window: each
    // squared distance goes to the first radius whose square holds it; a
    // radius whose square equals a distance exactly is marked.
    // Squares padded with +inf to a power of two for a branch-free search.
    uint64_t width = 1;
    while (width < radii) width *= 2;
    std::vector<double> r2(width, std::numeric_limits<double>::infinity());
    for (uint64_t k = 0; k < radii; ++k) r2[k] = out.rs[k] * out.rs[k];
    const auto first_holding = [&](double d2) {
        uint64_t k = 0;  // number of squares below d2
        // Halving steps over a power-of-two width. For squares {1, 4, 9, 16} and d2 = 5, step 2
        // sees 4 < 5 and moves to 2, step 1 sees 9 and stays, so the result is index 2, the radius
        // with square 9.
        for (uint64_t step = width / 2; step > 0; step /= 2) k += (r2[k + step - 1] < d2) ? step : 0;
        return k + (r2[k] < d2 ? 1 : 0);
    };
    // The extra slot takes distances beyond the last radius when the radius count is itself a
    // power of two and no padding exists.
    std::vector<uint64_t> bucket(width + 1, 0);
    std::vector<char> exact(radii, 0);
    uint64_t counted = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double* ri = e.row(i);
        // Starts at i + w + 1, so only pairs more than w steps apart count. Saturation makes a
        // huge window skip the loop instead of wrapping to a small index.
        for (uint64_t j = saturating_add<uint64_t>(saturating_add<uint64_t>(i, w), 1); j < n; ++j) {
            const double d2 = squared_distance(ri, e.row(j), e.dim);
            const uint64_t k = first_holding(d2);
            ++bucket[k];
            // Continues over equal squares, so that each radius matching this distance is marked
            // and not just the first.
            for (size_t q = k; q < radii && r2[q] == d2; ++q) exact[q] = 1;
            ++counted;
        }
    }
    out.cs.assign(radii, 0.0);
    // A window that excludes every pair leaves all sums at zero and avoids the division below.
    if (counted == 0) return out;
    uint64_t within = 0;
    for (uint64_t k = 0; k < radii; ++k) {
        within += bucket[k];
        // Buckets are accumulated into a running count, and a radius that matches no distance
        // exactly gets one more. With 100 counted pairs and 20 within, that is 2 · 21 / 100 =
        // 0.42, or 0.40 on an exact match. The sum is thus positive at every radius once a pair
        // was counted.
        const uint64_t count = within + (exact[k] ? 0 : 1);
        out.cs[k] = 2.0 * static_cast<double>(count) / static_cast<double>(counted);
    }
    return out;
}

// ---- lines and slopes -------------------------------------------------------------

namespace {

// Least-squares line of y on x; `checked` adds the denominator test and the
// clamped r² of linear_regression.
std::optional<Line> least_squares(std::span<const double> x, std::span<const double> y, bool checked) {
    const LineSums sums = line_sums(x, y);
    const double den = sums.denominator();
    // Without the check the caller must supply x values that differ, as the slope divides by this
    // number.
    if (checked && std::fabs(den) < 1e-12) return std::nullopt;
    Line line;
    line.slope = sums.slope_numerator() / den;
    line.intercept = (sums.sy - sums.sx * line.slope) / sums.n;
    const double mean = sums.sy / sums.n;
    double ss_tot = 0, ss_res = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ss_tot += (y[i] - mean) * (y[i] - mean);
        const double res = y[i] - (line.slope * x[i] + line.intercept);
        ss_res += res * res;
    }
    if (!checked) {
        line.r2 = ss_tot > 0 ? 1.0 - ss_res / ss_tot : 0.0;
    } else if (std::fabs(ss_tot) < 1e-12) {
        // A flat y counts as a perfect fit here, while the unchecked form gives it 0.
        line.r2 = 1.0;
    } else {
        const double r2 = 1.0 - ss_res / ss_tot;
        line.r2 = std::isnan(r2) ? 0.0 : std::clamp(r2, 0.0, 1.0);
    }
    return line;
}

}  // namespace

std::optional<Line> linear_regression(std::span<const double> x, std::span<const double> y) {
    if (x.size() < 2 || x.size() != y.size()) return std::nullopt;
    return least_squares(x, y, true);
}

// The dereference holds because least_squares returns nullopt only when checked is true.
Line plain_least_squares(std::span<const double> x, std::span<const double> y) { return *least_squares(x, y, false); }

std::vector<std::optional<double>> calculate_local_slopes(std::span<const double> x, std::span<const double> y,
                                                          uint64_t window) {
    const uint64_t len = x.size();
    std::vector<std::optional<double>> out(len);
    // Slopes are stored at the window's centre. Window 7 over 12 points fits 7 at a time and fills
    // indices 3 to 8; the rest stay empty. An even window is widened by one point to have a
    // centre.
    const uint64_t half = window / 2;
    if (len < window || half >= len - half) return out;
    for (uint64_t i = 0; i + 2 * half < len; ++i) {
        const auto fit = linear_regression(x.subspan(i, 2 * half + 1), y.subspan(i, 2 * half + 1));
        if (fit) out[i + half] = fit->slope;
    }
    return out;
}

// ---- the scaling range ---------------------------------------------------------------

namespace {

// Sample standard deviation of the present entries (0 for fewer than two).
double present_spread(std::span<const std::optional<double>> slopes) {
    std::vector<double> v;
    for (const auto& s : slopes)
        if (s) v.push_back(*s);
    if (v.size() < 2) return 0.0;
    double sum = 0;
    for (double a : v) sum += a;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0;
    for (double a : v) ss += (a - mean) * (a - mean);
    return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

double mean_of(std::span<const double> v) {
    double sum = 0;
    for (double a : v) sum += a;
    return sum / static_cast<double>(v.size());
}

// A half-open range [start, end) of radius indices; the other fields mean something only when
// taken is true.
struct Window {
    bool taken = false;
    uint64_t start = 0, end = 0;
    Line line;
};

Window search_windows(const ScalingRange& sr, std::span<const double> cs,
                      std::span<const std::optional<double>> slopes5, double lo, double hi, double alpha,
                      uint64_t w_max, uint64_t w_min) {
    Window taken;
    const uint64_t len = cs.size();
    std::vector<uint64_t> valid;
    for (uint64_t k = 0; k < len; ++k)
        if (lo < cs[k] && cs[k] < hi) valid.push_back(k);
    // With w_max >= w_min assured, the width loop below can count downwards.
    if (valid.empty() || valid.size() < w_min || w_max < w_min) return taken;
    // Valid indices need not be contiguous, so each window is checked in full for a radius outside
    // the bounds.
    const auto inside = [&](uint64_t s, uint64_t e) {
        for (uint64_t k = s; k < e; ++k)
            if (!(lo < cs[k] && cs[k] < hi)) return false;
        return true;
    };
    const std::span<const double> lr(sr.log_r), lc(sr.log_c);
    double best = -std::numeric_limits<double>::infinity();
    // The exit test sits at the bottom of the loop because width is unsigned and would wrap if
    // decremented past 0.
    for (uint64_t width = w_max;; --width) {
        for (uint64_t s : valid) {
            const uint64_t e = s + width;
            if (e > len || !inside(s, e)) continue;
            const auto fit = linear_regression(lr.subspan(s, width), lc.subspan(s, width));
            if (!fit) continue;
            // Rewards straightness and penalises slopes that wander: r² = 0.99 with a spread of
            // 0.2 and alpha = 0.05 scores 0.98.
            const double score = fit->r2 - alpha * present_spread(slopes5.subspan(s, width));
            bool take = false;
            if (score > best + 1e-12) {
                take = true;
                best = score;
            } else if (std::fabs(score - best) <= 1e-12) {
                // Scores within 1e-12 count as equal; the longer window wins, then the earlier
                // start. best is left alone so that ties cannot drift.
                const uint64_t taken_len = taken.end - taken.start;
                take = width > taken_len || (width == taken_len && s < taken.start);
            }
            if (take) {
                taken.taken = true;
                taken.start = s;
                taken.end = e;
                taken.line.slope = fit->slope;
                taken.line.r2 = fit->r2;
                // The fitted line passes through the point of means, which gives the intercept
                // from the slope.
                taken.line.intercept = mean_of(lc.subspan(s, width)) - fit->slope * mean_of(lr.subspan(s, width));
            }
        }
        if (width <= w_min || width == 0) break;
    }
    return taken;
}

}  // namespace

ScalingRange scaling_range(std::span<const double> rs, std::span<const double> cs, uint64_t m, double c_lo,
                           double c_hi, double stability_alpha, uint64_t w_max, uint64_t w_min) {
    double cmin = std::numeric_limits<double>::infinity(), cmax = -std::numeric_limits<double>::infinity();
    for (double c : cs) {
        if (std::isnan(c)) continue;
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
    }
    double alpha = stability_alpha;
    if (m >= 11) alpha = 0.8 * alpha;
    double lo = c_lo, hi = c_hi;
    // A nearly flat curve gets half the penalty and bounds set around its own values: 0.90 to 0.96
    // gives lo = 0.45 and hi = 0.98.
    if (cmax - cmin < 0.1) {
        alpha = 0.5 * alpha;
        lo = 0.5 * cmin;
        hi = cmax + 0.5 * (1.0 - cmax);
    }
    if (rs.empty() || cs.size() != rs.size()) throw GpError::numerical("半径和相关和数据不匹配或为空");

    ScalingRange sr;
    const uint64_t len = rs.size();
    sr.log_r.resize(len);
    sr.log_c.resize(len);
    for (uint64_t k = 0; k < len; ++k) {
        sr.log_r[k] = std::log(rs[k]);
        // A zero sum gets a finite floor, since -inf would spoil the regressions that include it.
        sr.log_c[k] = cs[k] > 0 ? std::log(cs[k]) : kLogFloor;
    }
    // The 7-point slopes are only returned; the search scores stability with the 5-point ones.
    sr.local_slopes = calculate_local_slopes(sr.log_r, sr.log_c, 7);
    const auto slopes5 = calculate_local_slopes(sr.log_r, sr.log_c, 5);

    // Tried in order, and the first pair of bounds that yields a window ends the search, even if a
    // later pair would score higher.
    const std::pair<double, double> candidates[] = {
        {lo, hi}, {1.1 * cmin, 0.9 * cmax}, {1.01 * cmin, 0.99 * cmax}, {0.0, 1.0}};
    for (const auto& [a, b] : candidates) {
        const Window w = search_windows(sr, cs, slopes5, a, b, alpha, w_max, w_min);
        if (w.taken) {
            sr.fit_start = w.start;
            sr.fit_end = w.end;
            sr.line = w.line;
            return sr;
        }
    }
    // Last resort, the middle half of the grid: 32 radii give indices 8 to 23, with end = 24
    // exclusive.
    const uint64_t start = len / 4, end = 3 * len / 4;
    if (len < w_min || end - start < w_min) throw GpError::no_linear_segment();
    const std::span<const double> lr(sr.log_r), lc(sr.log_c);
    sr.line = plain_least_squares(lr.subspan(start, end - start), lc.subspan(start, end - start));
    sr.fit_start = start;
    sr.fit_end = end;
    return sr;
}

}  // namespace korvanta::dynamics

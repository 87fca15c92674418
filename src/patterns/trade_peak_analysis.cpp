/*
 * Finds the trades that dominate their time window and turns the sizeable trades around each into
 * one row of statistics. trade_peak_analysis takes two thresholds from a sorted copy of the
 * volumes, tests candidates against the first, and collects neighbours reaching the second as
 * paired volumes and distances in seconds. peak_statistics reduces those pairs to a row in the
 * column order of trade_peak_feature_names. Statistics that need more values or more spread than a
 * neighbourhood has become 0, so the row width stays fixed.
 */
#include "patterns/trade_peak_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Divides by the length, so x must hold at least one value; peak_statistics returns early for an
// empty set.
double mean_of(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

// Pearson correlation; 0 when either spread is below the float epsilon.
double pearson(std::span<const double> a, std::span<const double> b) {
    const double ma = mean_of(a), mb = mean_of(b);
    double sxy = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sxy += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // The test is on the raw sums of squares, so a constant sequence yields 0 instead of a
    // division by zero.
    if (std::abs(saa) < kEps || std::abs(sbb) < kEps) return 0.0;
    return sxy / (std::sqrt(saa) * std::sqrt(sbb));
}

double trend(std::span<const double> x) {
    if (x.size() < 2) return 0.0;
    std::vector<double> positions(x.size());
    for (size_t i = 0; i < x.size(); ++i) positions[i] = static_cast<double>(i);
    return pearson(x, positions);
}

// Table of m x m cells with no empty row or column; above 100 values the
// Euclidean distance takes its place.
double peak_dtw(std::span<const double> v, std::span<const double> t) {
    // The length of v is used for both sequences, so t must be at least as long, and m must be at
    // least 1 for the last cell to exist.
    const size_t m = v.size();
    if (m > 100) {
        double ss = 0.0;
        for (size_t i = 0; i < m; ++i) ss += (v[i] - t[i]) * (v[i] - t[i]);
        return std::sqrt(ss);
    }
    // Cell i * m + j holds the cheapest cost of aligning v up to i with t up to j. For v = {1, 3}
    // and t = {1, 2} the cells become 0, 1, 2, 1, so the distance is 1.
    std::vector<double> d(m * m);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) {
            const double cost = std::abs(v[i] - t[j]);
            double best;
            if (i == 0 && j == 0) best = 0.0;
            else if (j == 0) best = d[(i - 1) * m];
            else if (i == 0) best = d[j - 1];
            else best = std::min({d[(i - 1) * m + j], d[i * m + j - 1], d[(i - 1) * m + j - 1]});
            d[i * m + j] = best + cost;
        }
    }
    return d[m * m - 1];
}

// Coefficient of variation, skewness, kurtosis, trend and lag-1
// autocorrelation of one sequence (the sample deviation standardises).
void describe(std::span<const double> x, double* out) {
    const size_t m = x.size();
    const double md = static_cast<double>(m);
    const double mean = mean_of(x);
    double s = 0.0;
    // A single value leaves s at 0, and all five outputs are then 0.
    if (m >= 2) {
        double ss = 0.0;
        for (double v : x) ss += (v - mean) * (v - mean);
        s = std::sqrt(ss / (md - 1.0));
    }
    out[0] = std::abs(mean) > kEps ? s / mean : 0.0;
    double z3 = 0.0, z4 = 0.0;
    if (s >= kEps) {
        for (double v : x) {
            const double z = (v - mean) / s;
            z3 += z * z * z;
            z4 += z * z * z * z;
        }
    }
    // The length tests here and below keep the factors m - 2 and m - 3 from being zero.
    out[1] = (m > 2 && s >= kEps) ? std::sqrt(md * (md - 1.0)) / (md - 2.0) * (z3 / md) : 0.0;
    out[2] = (m > 3 && s >= kEps)
                 ? ((md + 1.0) * (z4 / md) - 3.0 * (md - 1.0)) * (md - 1.0) / ((md - 2.0) * (md - 3.0))
                 : 0.0;
    out[3] = trend(x);
    out[4] = m >= 3 ? pearson(x.first(m - 1), x.subspan(1)) : 0.0;
}

// Index of fraction p into the descending volumes: floor(p * n), capped at n - 1.
size_t tier_index(double p, size_t n) {
    // With p = 0.01 and n = 250 this is floor(2.5) = 2, the third largest volume. n must be at
    // least 1, or n - 1 would wrap.
    const size_t idx = saturating_cast<size_t>(std::floor(p * static_cast<double>(n)));
    return std::min(idx, n - 1);
}

// The bound is inclusive. Comparing in 128 bits keeps the signs right whatever integer type the
// distance has.
bool within(int64_t a, int64_t b, int64_t w) { return static_cast<__int128>(abs_difference(a, b)) <= w; }

}  // namespace

// The order must match the row indices written by peak_statistics, including the two blocks of
// five filled by describe.
std::vector<std::string> trade_peak_feature_names() {
    return {"小峰成交量总和比值", "小峰平均成交量比值", "小峰个数",     "时间间隔均值秒",
            "成交量时间相关系数", "DTW距离",            "成交量变异系数", "成交量偏度",
            "成交量峰度",         "成交量趋势",         "成交量自相关",   "时间变异系数",
            "时间偏度",           "时间峰度",           "时间趋势",       "时间自相关",
            "成交量加权时间距离"};
}

std::vector<double> peak_statistics(double vk, std::span<const double> v, std::span<const double> t) {
    std::vector<double> row(kPeakColumns, 0.0);
    const size_t m = v.size();
    if (m == 0) return row;
    double sum = 0.0, sum_t = 0.0, weighted = 0.0;
    for (size_t i = 0; i < m; ++i) {
        sum += v[i];
        sum_t += t[i];
        weighted += v[i] * t[i];
    }
    const double md = static_cast<double>(m);
    // For vk = 100, v = {20, 30} and t = {0.5, 1.0}, the sum ratio is 0.5, the mean ratio 0.25,
    // the mean distance 0.75 and the weighted distance 40 / 50 = 0.8.
    row[0] = sum / vk;
    row[1] = sum / md / vk;
    row[2] = md;
    row[3] = sum_t / md;
    row[4] = m >= 2 ? pearson(v, t) : 0.0;
    row[5] = peak_dtw(v, t);
    describe(v, row.data() + 6);
    describe(t, row.data() + 11);
    row[16] = std::abs(sum) >= kEps ? weighted / sum : 0.0;
    return row;
}

PeakTable trade_peak_analysis(std::span<const int64_t> times, std::span<const double> volumes,
                              std::span<const int32_t> flags, const PeakOptions& o) {
    PeakTable out;
    const size_t n = times.size();
    if (n == 0) return out;
    require_equal_lengths({named("exchtime", times), named("volume", volumes), named("flag", flags)}, "输入数组长度不一致");

    std::vector<double> sorted(volumes.begin(), volumes.end());
    std::stable_sort(sorted.begin(), sorted.end(), NanLastDescending{});
    const double thr1 = sorted[tier_index(o.top_tier1, n)];
    const double thr2 = sorted[tier_index(o.top_tier2, n)];
    const int64_t w = saturating_cast<int64_t>(o.time_window * 1e9);

    std::vector<double> small_v, small_t;
    for (size_t i = 0; i < n; ++i) {
        // The negated comparison also drops NaN volumes, which a plain "less than" would let
        // through.
        if (!(volumes[i] >= thr1)) continue;
        bool exceeded = false;
        // The peak test looks both ways in time and ignores flags, whatever the options say. Only
        // a strictly larger volume disqualifies, so equal trades in one window can each be a peak.
        for (size_t j = 0; j < n && !exceeded; ++j)
            exceeded = j != i && within(times[j], times[i], w) && volumes[j] > volumes[i];
        if (exceeded) continue;

        small_v.clear();
        small_t.clear();
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            // Without with_forth only strictly later trades count; trades with the peak's own
            // timestamp are left out too.
            if (!o.with_forth && !(times[j] > times[i])) continue;
            if (!within(times[j], times[i], w) || !(volumes[j] >= thr2)) continue;
            if (o.flag_different && flags[j] == flags[i]) continue;
            small_v.push_back(volumes[j]);
            small_t.push_back(static_cast<double>(abs_difference(times[j], times[i])) / 1e9);
        }
        const auto row = peak_statistics(volumes[i], small_v, small_t);
        out.values.insert(out.values.end(), row.begin(), row.end());
        ++out.rows;
    }
    return out;
}

}  // namespace korvanta::patterns

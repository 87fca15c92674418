/*
 * Back-tests each factor slice by itself and returns one result per slice, in slice order.
 * legacy_backtest_block_f32 checks the shapes and calls test_factor, which picks the usable dates,
 * pairs each date's returns with a signal from an earlier date, and collects rank ICs and ten
 * group returns. The series are then reduced to the statistics by the small helpers above it. A
 * slice that cannot be tested still yields an entry, with NaN statistics and no ICs, so positions
 * stay aligned with the block.
 */
#include "screening/tail_v4_pipeline_backtest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "core/numeric.hpp"

namespace korvanta::screening {

namespace {

constexpr size_t kGroups = 10;
constexpr size_t kMinDistinct = 10;
constexpr size_t kMinStocks = 10;
constexpr double kPeriodsPerYear = 250.0;
// The square root of kPeriodsPerYear (250); the two have to change together.
constexpr double kSharpeScale = 15.811388300841896;
// Deviations up to this size count as zero, so a constant series gives NaN and not a huge ratio.
constexpr double kZeroStd = 1e-12;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

LegacyBacktestResult neutral_result() {
    LegacyBacktestResult r;
    r.stats.fill(kNaN);
    return r;
}

bool has_ten_distinct(const BlockViewF32& b, size_t k) {
    std::unordered_set<uint32_t> seen;
    // The last date is left out because signals are read from the day before a return, so its
    // values are never used. `d + 1 < b.dates` also holds up for zero dates, where `b.dates - 1`
    // would wrap.
    for (size_t d = 0; d + 1 < b.dates; ++d)
        for (size_t s = 0; s < b.stocks; ++s) {
            const float v = b.at(d, s, k);
            if (!std::isfinite(v)) continue;
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            seen.insert(bits);
            if (seen.size() >= kMinDistinct) return true;
        }
    return false;
}

double nan_mean(std::span<const double> x) {
    double sum = 0.0;
    size_t n = 0;
    for (double v : x)
        if (!std::isnan(v)) sum += v, ++n;
    return n == 0 ? kNaN : sum / static_cast<double>(n);
}

double sharpe(std::span<const double> x) {
    const double mean = nan_mean(x);
    size_t n = 0;
    double ss = 0.0;
    for (double v : x)
        if (!std::isnan(v)) ss += (v - mean) * (v - mean), ++n;
    if (n < 2) return kNaN;
    const double var = ss / static_cast<double>(n - 1);
    // The negated comparisons also catch a NaN variance. For 0.01 and 0.03 the mean is 0.02 and
    // the deviation 0.01414, so the result is 1.4142 * 15.811 = 22.36.
    if (!(var >= 0.0) || !(std::sqrt(var) > kZeroStd)) return kNaN;
    return mean / std::sqrt(var) * kSharpeScale;
}

double max_drawdown(std::span<const double> x) {
    // Returns are added up, not compounded, and the peak starts at 0, so a loss from the first
    // date on counts. For 0.02, -0.05, 0.01 the sum falls from 0.02 to -0.03 and the result is
    // 0.05.
    double c = 0.0, peak = 0.0, dd = 0.0;
    for (double v : x) {
        if (!std::isnan(v)) c += v;
        peak = std::max(peak, c);
        dd = std::max(dd, peak - c);
    }
    return dd;
}

// Average ranks (1-based) of `values`, ties by position.
std::vector<double> average_ranks(std::span<const float> values) {
    const std::vector<size_t> order = argsort_stable_nan_last(values);
    std::vector<double> ranks(values.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
        // Tied values share the mean of their positions: 3, 1, 3 gets ranks 2.5, 1, 2.5. Equal
        // factor values thus always land in the same group.
        const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        for (size_t m = i; m <= j; ++m) ranks[order[m]] = r;
        i = j + 1;
    }
    return ranks;
}

double rank_ic(std::span<const float> ret_sum, std::span<const float> factor) {
    const size_t u = factor.size();
    if (u < 2) return kNaN;
    // Unlike the grouping, ties here get distinct ranks by position. Ranks 0, 1, 2 against 0, 2, 1
    // give ss = 2 and 1 - 12 / 24 = 0.5.
    const std::vector<uint32_t> p = ordinal_ranks(ret_sum);
    const std::vector<uint32_t> q = ordinal_ranks(factor);
    double ss = 0.0;
    for (size_t i = 0; i < u; ++i) {
        const double diff = static_cast<double>(p[i]) - static_cast<double>(q[i]);
        ss += diff * diff;
    }
    const double du = static_cast<double>(u);
    return 1.0 - 6.0 * ss / ((du * du - 1.0) * du);
}

LegacyBacktestResult test_factor(const BlockViewF32& block, size_t k, const MatrixViewF32& ret,
                                 const MatrixViewF32& ret_sum, const MatrixViewF32& restrict_mask,
                                 std::span<const float> index_ret, std::span<const int32_t> dates,
                                 int32_t backtest_start, uint64_t gap) {
    if (!has_ten_distinct(block, k)) return neutral_result();
    const size_t D = block.dates, S = block.stocks;
    std::vector<size_t> usable_dates;
    for (size_t t = 1; t < D; ++t) {
        // The start date itself is excluded. A date is usable once any stock has a finite value
        // the day before, whether restricted or not.
        if (dates[t] <= backtest_start) continue;
        for (size_t s = 0; s < S; ++s)
            if (std::isfinite(block.at(t - 1, s, k))) {
                usable_dates.push_back(t);
                break;
            }
    }
    if (usable_dates.empty()) return neutral_result();

    const size_t n = usable_dates.size();
    LegacyBacktestResult res;
    std::vector<double> ics;
    std::vector<std::array<double, kGroups>> groups(n, std::array<double, kGroups>{});
    std::vector<double> ratios(n, kNaN);
    std::vector<float> f, r, rs;
    size_t rebalance = 0;
    for (size_t a = 0; a < n; ++a) {
        const size_t t = usable_dates[a];
        // The signal is renewed every `gap` usable dates and held in between: with gap 5,
        // positions 0 to 4 use the day before position 0. Position 0 always sets it.
        if (a % gap == 0) rebalance = t - 1;
        f.clear(), r.clear(), rs.clear();
        for (size_t s = 0; s < S; ++s) {
            const float fv = block.at(rebalance, s, k);
            const float rv = ret.at(t, s);
            if (std::isfinite(fv) && restrict_mask.at(rebalance, s) == 0.0f && std::isfinite(rv)) {
                f.push_back(fv), r.push_back(rv), rs.push_back(ret_sum.at(t, s));
            }
        }
        const size_t u = f.size();
        // One IC per completed holding period, on its last date: 12 usable dates at gap 5 give ICs
        // at positions 4 and 9 only. This precedes the stock minimum, so thin dates still record
        // one, NaN below two stocks.
        if ((a + 1) % gap == 0) {
            const double ic = rank_ic(rs, f);
            res.ic_dates.push_back(dates[t]);
            res.ic_values.push_back(static_cast<float>(ic));
            ics.push_back(ic);
        }
        // A skipped date keeps ten group returns of 0 and a NaN ratio: it weighs on the return
        // means but not on the ratio mean.
        if (u < kMinStocks) continue;
        size_t tradable_before = 0;
        for (size_t s = 0; s < S; ++s) tradable_before += restrict_mask.at(t - 1, s) == 0.0f;
        if (tradable_before > 0) ratios[a] = static_cast<double>(u) / static_cast<double>(tradable_before);
        const std::vector<double> ranks = average_ranks(f);
        std::array<double, kGroups> sums{};
        std::array<size_t, kGroups> counts{};
        for (size_t i = 0; i < u; ++i) {
            const double g = std::floor((ranks[i] / static_cast<double>(u)) * 10.0);
            // The cap is needed for the top rank: with 20 stocks, rank 1 gives 0.5 and group 0,
            // rank 2 gives group 1, and rank 20 gives 10, which becomes 9.
            const size_t group = std::min<size_t>(9, static_cast<size_t>(g));
            sums[group] += static_cast<double>(r[i]);
            ++counts[group];
        }
        for (size_t g = 0; g < kGroups; ++g)
            groups[a][g] = counts[g] == 0 ? 0.0 : sums[g] / static_cast<double>(counts[g]);
    }

    double sum0 = 0.0, sum9 = 0.0;
    for (const auto& g : groups) sum0 += g[0], sum9 += g[9];
    // The direction is chosen once from the totals over all usable dates; equal totals go to group
    // 9.
    const size_t long_side = sum0 > sum9 ? 0 : 9;
    const size_t short_side = 9 - long_side;
    std::vector<double> ls(n), excess(n);
    for (size_t a = 0; a < n; ++a) {
        ls[a] = groups[a][long_side] - groups[a][short_side];
        // A NaN index return makes only this date's excess NaN, which the mean, Sharpe and
        // drawdown helpers skip.
        excess[a] = groups[a][long_side] - static_cast<double>(index_ret[usable_dates[a]]);
    }

    const double ic_mean = nan_mean(ics);
    double ir = kNaN;
    if (!std::isnan(ic_mean)) {
        double ss = 0.0;
        size_t cnt = 0;
        for (double v : ics)
            if (!std::isnan(v)) ss += (v - ic_mean) * (v - ic_mean), ++cnt;
        // Divides by the count, where `sharpe` uses the count less one. A single IC gives sigma 0
        // and leaves the ratio NaN.
        const double sigma = std::sqrt(ss / static_cast<double>(cnt));
        if (sigma > kZeroStd) ir = std::abs(ic_mean) / sigma * std::sqrt(kPeriodsPerYear / static_cast<double>(gap));
    }
    res.stats = {ic_mean,
                 ir,
                 nan_mean(ls) * kPeriodsPerYear,
                 sharpe(ls),
                 max_drawdown(ls),
                 static_cast<double>(n),
                 nan_mean(ratios),
                 nan_mean(excess) * kPeriodsPerYear,
                 sharpe(excess),
                 max_drawdown(excess)};
    return res;
}

bool is_shape(const MatrixViewF32& m, size_t rows, size_t cols) { return m.rows == rows && m.cols == cols; }

}  // namespace

std::vector<uint32_t> ordinal_ranks(std::span<const float> values) {
    const std::vector<size_t> order = argsort_stable_nan_last(values);
    std::vector<uint32_t> ranks(values.size());
    // Inverts the sort order: 5, 2, 2 sorts as positions 1, 2, 0 and yields ranks 2, 0, 1.
    for (size_t i = 0; i < order.size(); ++i) ranks[order[i]] = static_cast<uint32_t>(i);
    return ranks;
}

std::variant<std::vector<LegacyBacktestResult>, std::string> legacy_backtest_block_f32(
    const BlockViewF32& block, const MatrixViewF32& ret, const MatrixViewF32& ret_sum,
    const MatrixViewF32& restrict_mask, std::span<const float> index_ret, std::span<const int32_t> dates,
    int32_t backtest_start, uint64_t gap) {
    const size_t D = block.dates, S = block.stocks;
    if (!is_shape(ret, D, S) || !is_shape(ret_sum, D, S) || !is_shape(restrict_mask, D, S) ||
        dates.size() != D || index_ret.size() != D)
        return std::string(kLegacyBacktestShapeError);
    // test_factor takes remainders by `gap`, so 0 is raised to 1.
    gap = std::max<uint64_t>(gap, 1);
    std::vector<LegacyBacktestResult> out;
    out.reserve(block.factors);
    for (size_t k = 0; k < block.factors; ++k) {
        // A return needs a signal from the day before, so a single date cannot be tested.
        if (D <= 1 || S == 0) out.push_back(neutral_result());
        else out.push_back(test_factor(block, k, ret, ret_sum, restrict_mask, index_ret, dates, backtest_start, gap));
    }
    return out;
}

}  // namespace korvanta::screening

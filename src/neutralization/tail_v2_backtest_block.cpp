/*
 * Scores the factors of a dates x stocks x factors block with ten statistics each and a series of
 * rank correlations (IC), one per period of gap dates. backtest_block checks the shapes, builds
 * the tables that no factor influences, and spreads the factors over the global pool. A FactorPass
 * walks the dates in order, sorts stocks by the signal of the period's first date, splits them
 * into groups by rank and takes the groups' returns. The running IC decides which end group is
 * held long. Threads only read the shared tables and write separate result elements, so no lock is
 * needed.
 */
#include "neutralization/tail_v2_backtest_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "neutralization/ranks.hpp"

namespace korvanta::backtest_block {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The square root of 250, used to annualise ratios of daily series.
constexpr double kSqrt250 = 15.811388300841896;

// Everything that does not depend on the factor, built once per call.
struct SharedTables {
    size_t T = 0, N = 0;
    std::vector<uint8_t> tradable, ret_valid;     // T x N
    // Counts the stocks that are tradable and have a return on that same date; it is the
    // denominator of coverage.
    std::vector<uint64_t> eligible;               // per date
    std::vector<std::vector<uint32_t>> ret_order;  // period ends only
};

// Sorts indices rather than values, and ties keep index order. for_each_average_rank_run stops at
// the first NaN key, so NaN has to come last.
template <class V>
std::vector<uint32_t> stable_order_nan_last(size_t N, V value) {
    std::vector<uint32_t> order(N);
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return NanLast{}(value(a), value(b)); });
    return order;
}

template <class T>
SharedTables build_tables(const BacktestInput<T>& in, uint64_t gap) {
    SharedTables t;
    t.T = in.ret.rows;
    t.N = in.ret.cols;
    t.tradable.resize(t.T * t.N);
    t.ret_valid.resize(t.T * t.N);
    t.eligible.assign(t.T, 0);
    t.ret_order.resize(t.T);
    for (size_t d = 0; d < t.T; ++d) {
        // Only period_ic reads these orders, and it runs at period ends alone; with gap 5 those
        // are dates 4, 9, 14 and so on.
        if ((d + 1) % gap == 0)
            t.ret_order[d] = stable_order_nan_last(t.N, [&](uint32_t j) { return in.ret_sum(d, j); });
        for (size_t j = 0; j < t.N; ++j) {
            // Tradable means exactly 0; a NaN in the restriction array compares unequal and counts
            // as restricted.
            const uint8_t tr = in.restricted(d, j) == T(0);
            const uint8_t rv = !std::isnan(in.ret(d, j));
            t.tradable[d * t.N + j] = tr;
            t.ret_valid[d * t.N + j] = rv;
            // Both flags are 0 or 1, so the bitwise and adds 1 only when both hold.
            t.eligible[d] += tr & rv;
        }
    }
    return t;
}

// An empty series, or one holding only NaN, gives NaN.
double nan_mean(const std::vector<double>& v) {
    double sum = 0;
    size_t n = 0;
    for (double x : v)
        if (!std::isnan(x)) sum += x, ++n;
    return n ? sum / static_cast<double>(n) : kNaN;
}

// Divides by the count, not the count minus one: {1, NaN, 3} has mean 2, squared deviations
// summing to 2 over 2 values, and a result of 1. A mean that is not NaN implies at least one
// value, so the division is never by zero.
double nan_std(const std::vector<double>& v) {
    const double mean = nan_mean(v);
    if (std::isnan(mean)) return kNaN;
    double ss = 0;
    size_t n = 0;
    for (double x : v)
        if (!std::isnan(x)) ss += (x - mean) * (x - mean), ++n;
    return std::sqrt(ss / static_cast<double>(n));
}

// A series without spread gives NaN instead of a huge or infinite ratio.
double ratio_or_nan(double num, double den, double scale) {
    if (std::isnan(den) || den <= 1e-12) return kNaN;
    return num / den * scale;
}

// Drawdown of cumulative sums; the starting level 0 is no peak.
double drawdown(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    // With the peak starting at minus infinity, the first sum becomes the first peak. For -1, 0.5,
    // -2 the sums are -1, -0.5, -2.5 and the result is 2; a starting peak of 0 would give 2.5.
    double cum = 0, peak = -std::numeric_limits<double>::infinity(), dd = 0;
    for (double x : v) {
        if (!std::isnan(x)) cum += x;
        peak = std::max(peak, cum);
        dd = std::max(dd, peak - cum);
    }
    return dd;
}

// One factor's pass over the dates; writes its ten statistics and its IC series.
template <class V>
class FactorPass {
public:
    // The group buffers are capped at N + 1 so that a huge portf_num does not allocate in
    // proportion. That is enough, because run skips dates with fewer than portf_num stocks, so
    // groups are used only when portf_num is at most N.
    FactorPass(const BacktestInput<V>& in, const SharedTables& tables, uint64_t gap, uint64_t portf_num)
        : in_(in), t_(tables), gap_(gap), portf_num_(portf_num),
          groups_(static_cast<size_t>(std::min<uint64_t>(portf_num, tables.N + 1))) {
        const size_t N = t_.N;
        x_.resize(N);
        order_.resize(N);
        included_.resize(N);
        in_ic_.resize(N);
        rank_.assign(N, kNaN);
        sums_.resize(groups_);
        counts_.resize(groups_);
    }

    void run(size_t f, double* stats, std::vector<double>& ic) {
        const size_t T = t_.T, N = t_.N, W = T / gap_;
        // A skipped date therefore counts as a zero return in the long-short and hedge means, but
        // is left out of the mean coverage.
        std::vector<double> long_short(T, 0.0), hedge(T, 0.0), coverage(T, kNaN);
        ic.assign(W, kNaN);
        double ic_sum = 0;
        uint64_t ic_count = 0;
        size_t cached_row = std::numeric_limits<size_t>::max();
        for (size_t d = 0; d < T; ++d) {
            // With gap 5, date 7 is in period 1 and uses the signal of date 5. With T = 12 there
            // are 2 full periods; dates 10 and 11 have k = 2 but are no period end, so ic[k] is
            // not touched beyond its end.
            const size_t k = d / gap_, s = k * gap_;
            const bool period_end = (d + 1) % gap_ == 0;
            if (s != cached_row) {
                load_signal_row(s, f);
                cached_row = s;
            }
            size_t n = 0;
            for (size_t p = 0; p < N && !std::isnan(x_[order_[p]]); ++p) {
                const uint32_t j = order_[p];
                // Tradability is taken on the signal date s, the return's validity on the current
                // date d.
                included_[j] = t_.tradable[s * N + j] && t_.ret_valid[d * N + j];
                n += included_[j];
            }
            // Left unset for stocks after the first NaN: never read there.
            if (n < portf_num_) continue;  // IC[k] stays NaN, series keep 0.0 / NaN
            std::fill(sums_.begin(), sums_.end(), 0.0);
            std::fill(counts_.begin(), counts_.end(), 0);
            if (period_end) {
                // Membership and signal ranks are used by period_ic alone, so they are reset only
                // on the dates that call it.
                std::fill(in_ic_.begin(), in_ic_.end(), 0);
                std::fill(rank_.begin(), rank_.end(), kNaN);
            }
            assign_groups(d, n, period_end);
            if (period_end) {
                ic[k] = period_ic(d);
                if (!std::isnan(ic[k])) ic_sum += ic[k], ++ic_count;
            }
            // The mean covers the ICs known so far, including the one just computed at a period
            // end. While it is negative, the lowest group is held long and the highest short.
            const bool reversed = ic_count > 0 && ic_sum / static_cast<double>(ic_count) < 0;
            // Within bounds, because portf_num is at most n, and so at most N, once this point is
            // reached. With one group both ends are the same and the long-short return is 0.
            const size_t top = static_cast<size_t>(portf_num_ - 1);
            const double long_ret = group_return(reversed ? 0 : top);
            const double short_ret = group_return(reversed ? top : 0);
            long_short[d] = long_ret - short_ret;
            hedge[d] = long_ret - in_.index_ret[d];
            coverage[d] = t_.eligible[d] == 0 ? kNaN : static_cast<double>(n) / static_cast<double>(t_.eligible[d]);
        }
        summarise(T, long_short, hedge, coverage, ic, stats);
    }

private:
    // The order is rebuilt from 0, 1, 2 and so on, so ties fall in stock order and do not depend
    // on the row loaded before.
    void load_signal_row(size_t s, size_t f) {
        const size_t N = t_.N;
        for (size_t j = 0; j < N; ++j) x_[j] = in_.factor_block(s, j, f);
        std::iota(order_.begin(), order_.end(), uint32_t{0});
        std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return NanLast{}(x_[a], x_[b]); });
    }

    // Maps an average rank r among n stocks to group ceil(r / n * groups). With 10 stocks and 5
    // groups, rank 3 gives ceil(1.5) = 2, and two stocks tied for places 4 and 5 share rank 4.5
    // and go to group 3. Tied stocks stay together, so groups can differ in size or be empty.
    void assign_groups(size_t d, size_t n, bool period_end) {
        const double nd = static_cast<double>(n), groups = static_cast<double>(portf_num_);
        neutralization::for_each_average_rank_run(
            order_.begin(), order_.end(), [&](uint32_t j) { return x_[j]; },
            [&](uint32_t j) { return included_[j] != 0; },
            [&](auto first, auto last, double r) {
                uint64_t g = saturating_cast<uint64_t>(std::ceil((r / nd) * groups));
                // Keeps the group index in range should rounding push the product slightly above
                // the group count.
                g = std::clamp<uint64_t>(g, 1, portf_num_);
                for (auto it = first; it != last; ++it) {
                    const uint32_t j = *it;
                    // A run of equal signals may also contain stocks that are not included; they
                    // took no place in the ranking and must add no return.
                    if (!included_[j]) continue;
                    sums_[g - 1] += in_.ret(d, j);
                    counts_[g - 1] += 1;
                    // The IC also needs the summed return, so its members can be fewer than the
                    // grouped stocks. rank_ keeps the rank among all grouped stocks.
                    if (period_end && !std::isnan(in_.ret_sum(d, j))) {
                        in_ic_[j] = 1;
                        rank_[j] = r;
                    }
                }
            });
    }

    // Correlates signal ranks with return ranks, the latter taken among the members only. The
    // pairs (1, 2), (2, 1), (3, 3) have means 2 and 2, squared sums 2 and 2 and a cross sum of 1,
    // so the result is 0.5. Fewer than two members give NaN.
    double period_ic(size_t d) {
        const auto& order = t_.ret_order[d];
        size_t members = 0;
        for (uint8_t m : in_ic_) members += m;
        if (members < 2) return kNaN;
        pairs_.clear();
        neutralization::for_each_average_rank_run(
            order.begin(), order.end(), [&](uint32_t j) { return in_.ret_sum(d, j); },
            [&](uint32_t j) { return in_ic_[j] != 0; },
            [&](auto first, auto last, double r) {
                for (auto it = first; it != last; ++it)
                    if (in_ic_[*it]) pairs_.emplace_back(rank_[*it], r);
            });
        if (pairs_.size() < 2) return kNaN;
        double mx = 0, my = 0;
        for (auto [a, b] : pairs_) mx += a, my += b;
        mx /= static_cast<double>(pairs_.size());
        my /= static_cast<double>(pairs_.size());
        double sxx = 0, syy = 0, sxy = 0;
        for (auto [a, b] : pairs_) {
            sxx += (a - mx) * (a - mx);
            syy += (b - my) * (b - my);
            sxy += (a - mx) * (b - my);
        }
        // If all ranks on one side are tied, their spread is 0 and the correlation is undefined;
        // NaN keeps the period out of the running mean.
        if (sxx <= 1e-12 || syy <= 1e-12) return kNaN;
        return sxy / (std::sqrt(sxx) * std::sqrt(syy));
    }

    // An empty group returns 0 rather than NaN. If all 10 signals tie, rank 5.5 puts every stock
    // in group 3 of 5, and both end groups return 0.
    double group_return(size_t g) const {
        return counts_[g] ? sums_[g] / static_cast<double>(counts_[g]) : 0.0;
    }

    void summarise(size_t T, const std::vector<double>& long_short, const std::vector<double>& hedge,
                   const std::vector<double>& coverage, const std::vector<double>& ic, double* stats) const {
        const double ic_mean = nan_mean(ic);
        stats[0] = ic_mean;
        // One IC per gap dates makes 250 / gap of them a year: gap 5 scales by the square root of
        // 50. The absolute mean makes the ratio independent of the IC's sign.
        stats[1] = ratio_or_nan(std::fabs(ic_mean), nan_std(ic), std::sqrt(250.0 / static_cast<double>(gap_)));
        const double ls_mean = nan_mean(long_short);
        stats[2] = ls_mean * 250;
        stats[3] = ratio_or_nan(ls_mean, nan_std(long_short), kSqrt250);
        stats[4] = drawdown(long_short);
        // Counts all dates of the input, including those that run skipped.
        stats[5] = static_cast<double>(T);
        stats[6] = nan_mean(coverage);
        const double hedge_mean = nan_mean(hedge);
        stats[7] = hedge_mean * 250;
        stats[8] = ratio_or_nan(hedge_mean, nan_std(hedge), kSqrt250);
        stats[9] = drawdown(hedge);
    }

    // Both references are borrowed; the input and the tables must outlive the pass.
    const BacktestInput<V>& in_;
    const SharedTables& t_;
    uint64_t gap_, portf_num_;
    size_t groups_;
    std::vector<V> x_;
    std::vector<uint32_t> order_;
    // Entries of included_ are current only for stocks ahead of the first NaN in order_.
    std::vector<uint8_t> included_, in_ic_;
    std::vector<double> rank_, sums_;
    std::vector<uint64_t> counts_;
    std::vector<std::pair<double, double>> pairs_;
};

}  // namespace

template <class T>
BacktestResult backtest_block(const BacktestInput<T>& in, uint64_t gap, uint64_t portf_num) {
    // Zero would divide by zero when the periods are counted below.
    if (gap == 0) throw_value("gap 必须大于 0");
    // Zero would make portf_num - 1 wrap around when the top group is chosen.
    if (portf_num == 0) throw_value("portf_num 必须大于 0");
    const size_t Td = in.factor_block.shape[0], N = in.factor_block.shape[1], F = in.factor_block.shape[2];
    constexpr char kShape[] = "factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配";
    require_equal_lengths({{"factor_block", Td}, {"ret_array", in.ret.rows}, {"ret_sum_array", in.ret_sum.rows},
                           {"restrict_array", in.restricted.rows}, {"index_ret", in.index_ret.size}},
                          kShape, "rows");
    require_equal_lengths({{"factor_block", N}, {"ret_array", in.ret.cols}, {"ret_sum_array", in.ret_sum.cols},
                           {"restrict_array", in.restricted.cols}},
                          kShape, "columns");
    const size_t W = Td / gap;
    const SharedTables tables = build_tables(in, gap);
    BacktestResult result;
    result.factors = F;
    result.periods = W;
    result.stats.assign(F * kStatCount, kNaN);
    result.ic.assign(W * F, kNaN);
    pool::parallel_for_global(F, 1, [&](size_t begin, size_t end) {
        // Built once per range, so its buffers are reused across that range's factors and not
        // shared between threads.
        FactorPass<T> pass(in, tables, gap, portf_num);
        std::vector<double> ic;
        for (size_t f = begin; f < end; ++f) {
            pass.run(f, result.stats.data() + f * kStatCount, ic);
            // result.ic has one row per period and one column per factor: with 3 factors, factor 1
            // fills indices 1 and 4 for two periods.
            for (size_t k = 0; k < W; ++k) result.ic[k * F + f] = ic[k];
        }
    });
    return result;
}

// The template's body lives in this source file, so callers can link only against the element
// types instantiated here.
template BacktestResult backtest_block<double>(const BacktestInput<double>&, uint64_t, uint64_t);
template BacktestResult backtest_block<float>(const BacktestInput<float>&, uint64_t, uint64_t);

}  // namespace korvanta::backtest_block

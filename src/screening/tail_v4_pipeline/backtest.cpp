/*
 * Scores each factor of a block by a simulated ten-group trade: stocks are grouped by factor
 * value, and the groups' later returns give the statistics and a series of rank ICs. After the
 * shape check the factors run one by one through test_factor, which picks the dates, refills one
 * DateScratch for each and passes it to the IC and grouping helpers. Work that depends on the date
 * alone sits in SharedRows, so later factors reuse it. A factor that cannot be tested yields NaN
 * statistics, not an error.
 */
#include "screening/tail_v4_pipeline/backtest.hpp"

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
constexpr double kSharpeScale = 15.811388300841896;
constexpr double kZeroStd = 1e-12;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

LegacyBacktestResult neutral_result() {
    LegacyBacktestResult r;
    r.stats.fill(kNaN);
    return r;
}

bool has_ten_distinct(const View3<float>& b, size_t k) {
    std::unordered_set<uint32_t> seen;
    // The last date is left out because factor rows are paired only with returns of a later date,
    // so row D - 1 is never used.
    for (size_t d = 0; d + 1 < b.shape[0]; ++d)
        for (size_t s = 0; s < b.shape[1]; ++s) {
            const float v = b(d, s, k);
            if (!std::isfinite(v)) continue;
            uint32_t bits;
            // Distinct means distinct bits: 0.0 and -0.0 count as two values here, though
            // assign_groups treats them as a tie.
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

// Mean over sample deviation (divisor n - 1), scaled by the square root of 250. Fewer than two
// numbers or a nearly constant series gives NaN instead of a huge quotient.
double sharpe(std::span<const double> x) {
    const double mean = nan_mean(x);
    size_t n = 0;
    double ss = 0.0;
    for (double v : x)
        if (!std::isnan(v)) ss += (v - mean) * (v - mean), ++n;
    if (n < 2) return kNaN;
    const double var = ss / static_cast<double>(n - 1);
    if (!(var >= 0.0) || !(std::sqrt(var) > kZeroStd)) return kNaN;
    return mean / std::sqrt(var) * kSharpeScale;
}

// Largest fall of the running sum, not of a compounded value, from its highest point so far. The
// peak starts at 0, so an early loss counts too: 0.1, -0.3, 0.1 runs through 0.1, -0.2, -0.1 and
// gives 0.3.
double max_drawdown(std::span<const double> x) {
    double c = 0.0, peak = 0.0, dd = 0.0;
    for (double v : x) {
        if (!std::isnan(v)) c += v;
        peak = std::max(peak, c);
        dd = std::max(dd, peak - c);
    }
    return dd;
}

// What every factor of one back-test shares: per date, the stable order of
// all stocks by summed return (NaN last) and the tradable count of the row,
// each computed on first use.
class SharedRows {
public:
    SharedRows(const View2<float>& ret_sum, const View2<float>& restrict_mask)
        : ret_sum_(ret_sum), restrict_(restrict_mask), orders_(ret_sum.rows), tradable_(ret_sum.rows, kUnset) {}

    // An empty vector marks a row not sorted yet. The returned reference stays valid because
    // orders_ is not resized after construction.
    const std::vector<uint32_t>& ret_sum_order(size_t t) {
        std::vector<uint32_t>& order = orders_[t];
        if (order.empty() && ret_sum_.cols > 0) {
            values_.resize(ret_sum_.cols);
            for (size_t s = 0; s < ret_sum_.cols; ++s) values_[s] = ret_sum_(t, s);
            argsort_stable_nan_last_f32(values_, order, packed_);
        }
        return order;
    }
    size_t tradable(size_t t) {
        if (tradable_[t] == kUnset) {
            size_t n = 0;
            // NaN in the mask is unequal to zero, so it counts as restricted.
            for (size_t s = 0; s < restrict_.cols; ++s) n += restrict_(t, s) == 0.0f;
            tradable_[t] = n;
        }
        return tradable_[t];
    }

private:
    static constexpr size_t kUnset = static_cast<size_t>(-1);
    const View2<float>& ret_sum_;
    const View2<float>& restrict_;
    std::vector<std::vector<uint32_t>> orders_;
    std::vector<size_t> tradable_;
    std::vector<float> values_;
    std::vector<uint64_t> packed_;
};

// The usable stocks of one date in a stable order (a subset keeps the order
// of the whole row, ties by stock), with their places by factor value and by
// summed return, indexed by stock.
struct DateScratch {
    std::vector<float> row;              // factor values of the rebalance row
    std::vector<uint32_t> row_order;     // every stock of the row, by value
    std::vector<uint64_t> packed;
    std::vector<uint8_t> usable;         // by stock
    std::vector<uint32_t> by_factor;     // the usable stocks, by value
    // Entries of unusable stocks are left over from earlier dates, so check `usable` before
    // reading.
    std::vector<uint32_t> factor_place, ret_sum_place, group;  // by stock
};

// Spearman IC of the usable stocks: 1 - 6 sum (p - q)^2 / ((u^2 - 1) u) with
// the ordinal places p by summed return and q by factor value.
double rank_ic(size_t u, const std::vector<uint32_t>& ret_sum_order, DateScratch& d) {
    if (u < 2) return kNaN;
    uint32_t place = 0;
    // Walking the whole row's order and numbering just the usable stocks avoids another sort. A
    // usable stock whose summed return is NaN still gets a place, at the end.
    for (uint32_t s : ret_sum_order)
        if (d.usable[s]) d.ret_sum_place[s] = place++;
    place = 0;
    for (uint32_t s : d.by_factor) d.factor_place[s] = place++;
    double ss = 0.0;
    for (size_t s = 0; s < d.usable.size(); ++s) {
        if (!d.usable[s]) continue;
        const double diff = static_cast<double>(d.ret_sum_place[s]) - static_cast<double>(d.factor_place[s]);
        ss += diff * diff;
    }
    const double du = static_cast<double>(u);
    // With u = 3, p = 0, 1, 2 and q = 0, 2, 1, ss is 2 and the result is 1 - 12 / 24 = 0.5.
    return 1.0 - 6.0 * ss / ((du * du - 1.0) * du);
}

// Group of each usable stock from its average rank R among the u usable
// values (a run of equal values at places i..j shares (i + j) / 2):
// min(9, floor(R / u * 10)).
void assign_groups(size_t u, DateScratch& d) {
    const auto& order = d.by_factor;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && d.row[order[j + 1]] == d.row[order[i]]) ++j;
        const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        // With u = 20, equal values at i = 3 and j = 4 share r = 4.5, and 4.5 / 20 * 10 = 2.25
        // puts both in group 2. The top rank r = u gives 10, which the cap brings to 9.
        const double g = std::floor((r / static_cast<double>(u)) * 10.0);
        const auto group = static_cast<uint32_t>(std::min<double>(9.0, g));
        for (size_t m = i; m <= j; ++m) d.group[order[m]] = group;
        i = j + 1;
    }
}

// Returns of date t are paired only with factor values of row t - 1 or earlier. `gap` must not be
// zero, as it is a divisor below; the caller raises it to 1.
LegacyBacktestResult test_factor(const View3<float>& block, size_t k, const View2<float>& ret,
                                 const View2<float>& restrict_mask, std::span<const float> index_ret,
                                 std::span<const int32_t> dates, int32_t backtest_start, uint64_t gap,
                                 SharedRows& shared) {
    if (!has_ten_distinct(block, k)) return neutral_result();
    const size_t D = block.shape[0], S = block.shape[1];
    std::vector<size_t> usable_dates;
    for (size_t t = 1; t < D; ++t) {
        // The start date itself is excluded. A date is kept only if the row before it has a finite
        // factor value, so `gap` counts kept dates, not rows.
        if (dates[t] <= backtest_start) continue;
        for (size_t s = 0; s < S; ++s)
            if (std::isfinite(block(t - 1, s, k))) {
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
    DateScratch d;
    d.row.resize(S), d.usable.resize(S), d.factor_place.resize(S), d.ret_sum_place.resize(S), d.group.resize(S);
    size_t rebalance = 0, sorted_row = static_cast<size_t>(-1);
    for (size_t a = 0; a < n; ++a) {
        const size_t t = usable_dates[a];
        // With gap = 5, a = 0 to 4 all use the row before the first of these dates, and a = 5
        // moves on. Held dates reuse the sorted row and redo only the filter.
        if (a % gap == 0) rebalance = t - 1;
        if (sorted_row != rebalance) {
            for (size_t s = 0; s < S; ++s) d.row[s] = block(rebalance, s, k);
            argsort_stable_nan_last_f32(d.row, d.row_order, d.packed);
            sorted_row = rebalance;
        }
        size_t u = 0;
        for (size_t s = 0; s < S; ++s) {
            const bool ok = std::isfinite(d.row[s]) && restrict_mask(rebalance, s) == 0.0f &&
                            std::isfinite(ret(t, s));
            d.usable[s] = ok;
            u += ok;
        }
        d.by_factor.clear();
        for (uint32_t s : d.row_order)
            if (d.usable[s]) d.by_factor.push_back(s);
        // The IC is taken on the last date of a holding period. A trailing period shorter than
        // `gap` records none, while a full one with fewer than two usable stocks records NaN.
        if ((a + 1) % gap == 0) {
            const double ic = u >= 2 ? rank_ic(u, shared.ret_sum_order(t), d) : kNaN;
            res.ic_dates.push_back(dates[t]);
            res.ic_values.push_back(static_cast<float>(ic));
            ics.push_back(ic);
        }
        // Such a date keeps zero group returns and a NaN ratio, yet still counts in n. The IC
        // above has its own, lower limit.
        if (u < kMinStocks) continue;
        const size_t tradable_before = shared.tradable(t - 1);
        if (tradable_before > 0) ratios[a] = static_cast<double>(u) / static_cast<double>(tradable_before);
        assign_groups(u, d);
        std::array<double, kGroups> sums{};
        std::array<size_t, kGroups> counts{};
        for (size_t s = 0; s < S; ++s) {  // in stock order, as the usable stocks were gathered
            if (!d.usable[s]) continue;
            sums[d.group[s]] += static_cast<double>(ret(t, s));
            ++counts[d.group[s]];
        }
        // A group can be empty even with ten stocks: ranks 1 to 10 of distinct values go to groups
        // 1 to 9 and 9 again, so group 0 returns 0.
        for (size_t g = 0; g < kGroups; ++g)
            groups[a][g] = counts[g] == 0 ? 0.0 : sums[g] / static_cast<double>(counts[g]);
    }

    double sum0 = 0.0, sum9 = 0.0;
    for (const auto& g : groups) sum0 += g[0], sum9 += g[9];
    // The direction is fixed once over all dates: the end group with the larger total is held
    // long, and equal totals choose group 9.
    const size_t long_side = sum0 > sum9 ? 0 : 9;
    const size_t short_side = 9 - long_side;
    std::vector<double> ls(n), excess(n);
    for (size_t a = 0; a < n; ++a) {
        ls[a] = groups[a][long_side] - groups[a][short_side];
        excess[a] = groups[a][long_side] - static_cast<double>(index_ret[usable_dates[a]]);
    }

    const double ic_mean = nan_mean(ics);
    double ir = kNaN;
    if (!std::isnan(ic_mean)) {
        double ss = 0.0;
        size_t cnt = 0;
        for (double v : ics)
            if (!std::isnan(v)) ss += (v - ic_mean) * (v - ic_mean), ++cnt;
        // Population deviation (divisor cnt), unlike sharpe. cnt is at least 1 because ic_mean is
        // a number. With gap = 5 the factor is the square root of 50.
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

bool is_shape(const View2<float>& m, size_t rows, size_t cols) { return m.rows == rows && m.cols == cols; }

}  // namespace

std::vector<uint32_t> ordinal_ranks(std::span<const float> values) {
    std::vector<uint32_t> order, ranks(values.size());
    std::vector<uint64_t> packed;
    argsort_stable_nan_last_f32(values, order, packed);
    // Inverts the permutation: {0.3, NaN, 0.1} has the order 2, 0, 1 and so gets the ranks 1, 2,
    // 0.
    for (size_t i = 0; i < order.size(); ++i) ranks[order[i]] = static_cast<uint32_t>(i);
    return ranks;
}

std::variant<std::vector<LegacyBacktestResult>, std::string> legacy_backtest_block_f32(
    const View3<float>& block, const View2<float>& ret, const View2<float>& ret_sum,
    const View2<float>& restrict_mask, std::span<const float> index_ret, std::span<const int32_t> dates,
    int32_t backtest_start, uint64_t gap) {
    const size_t D = block.shape[0], S = block.shape[1];
    if (!is_shape(ret, D, S) || !is_shape(ret_sum, D, S) || !is_shape(restrict_mask, D, S) ||
        dates.size() != D || index_ret.size() != D)
        return std::string(kLegacyBacktestShapeError);
    gap = std::max<uint64_t>(gap, 1);
    std::vector<LegacyBacktestResult> out;
    out.reserve(block.shape[2]);
    SharedRows shared(ret_sum, restrict_mask);
    for (size_t k = 0; k < block.shape[2]; ++k) {
        // A single date leaves no factor row before a return row. A result is pushed even then, so
        // that out[k] belongs to factor k.
        if (D <= 1 || S == 0) out.push_back(neutral_result());
        else out.push_back(test_factor(block, k, ret, restrict_mask, index_ret, dates, backtest_start, gap, shared));
    }
    return out;
}

}  // namespace korvanta::screening

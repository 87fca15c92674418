#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "screening/tail_v4_pipeline/backtest.hpp"

using namespace korvanta::screening;
using korvanta::View2;
using korvanta::View3;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// D dates x S stocks with one factor; everything tradable, returns given per cell.
struct Case {
    size_t D, S;
    std::vector<float> factor, ret, ret_sum, restrict_mask, index_ret;
    std::vector<int32_t> dates;
    Case(size_t d, size_t s)
        : D(d), S(s), factor(d * s), ret(d * s), ret_sum(d * s), restrict_mask(d * s, 0.0f), index_ret(d, 0.0f),
          dates(d) {
        for (size_t i = 0; i < d; ++i) dates[i] = 20220101 + static_cast<int32_t>(i);
    }
    std::vector<LegacyBacktestResult> run(uint64_t gap, int32_t start = 0) const {
        auto m = [&](const std::vector<float>& v) { return View2<float>::dense(v.data(), D, S); };
        auto out = legacy_backtest_block_f32(View3<float>::dense(factor.data(), D, S, 1), m(ret), m(ret_sum),
                                             m(restrict_mask), index_ret, dates, start, gap);
        return std::get<std::vector<LegacyBacktestResult>>(out);
    }
};

// Factor = stock number, return = stock number / 100: the top group is long.
Case ladder(size_t D, size_t S) {
    Case c(D, S);
    for (size_t d = 0; d < D; ++d)
        for (size_t s = 0; s < S; ++s) {
            c.factor[d * S + s] = static_cast<float>(s + 1);
            c.ret[d * S + s] = static_cast<float>(s + 1) / 100.0f;
            c.ret_sum[d * S + s] = static_cast<float>(s + 1);
        }
    return c;
}

}  // namespace

TEST(LegacyBacktest, OrdinalRanksStableWithNaNLast) {
    const std::vector<float> v{3.0f, kNaN, 1.0f, 3.0f, kNaN, -2.0f};
    EXPECT_EQ(ordinal_ranks(v), (std::vector<uint32_t>{2, 4, 1, 3, 5, 0}));
}

// The radix path (long inputs) and the short path against a plain stable sort:
// ties (also -0.0 against 0.0 and NaN against NaN) keep input order.
TEST(LegacyBacktest, OrdinalRanksMatchAStableSort) {
    std::mt19937 rng(3);
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min(), -1e30f, 1.5f};
    for (size_t n : {0u, 1u, 7u, 64u, 65u, 1000u, 5000u}) {
        std::vector<float> v(n);
        for (float& x : v) {
            const unsigned pick = rng() % 4;
            x = pick == 0 ? specials[rng() % std::size(specials)]
                          : pick == 1 ? static_cast<float>(static_cast<int>(rng() % 20) - 10)
                                      : std::normal_distribution<float>(0.0f, 1e3f)(rng);
        }
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (std::isnan(v[a])) return false;
            return std::isnan(v[b]) || v[a] < v[b];
        });
        std::vector<uint32_t> want(n);
        for (size_t i = 0; i < n; ++i) want[order[i]] = static_cast<uint32_t>(i);
        EXPECT_EQ(ordinal_ranks(v), want) << n;
    }
}

TEST(LegacyBacktest, ShapeMismatchIsAnError) {
    Case c = ladder(4, 12);
    std::vector<float> short_index(3);
    auto m = [&](const std::vector<float>& v) { return View2<float>::dense(v.data(), c.D, c.S); };
    auto out = legacy_backtest_block_f32(View3<float>::dense(c.factor.data(), c.D, c.S, 1), m(c.ret), m(c.ret_sum),
                                         m(c.restrict_mask), short_index, c.dates, 0, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), kLegacyBacktestShapeError);
}

TEST(LegacyBacktest, GroupsOfTenStocksAndStatistics) {
    // Ten stocks: ranks 1..10 give groups 1..9, 9; group 0 is empty, group 9
    // holds returns 0.09 and 0.10, so long-short is 0.095 on every date.
    Case c = ladder(6, 10);
    const LegacyBacktestResult r = c.run(1)[0];
    ASSERT_EQ(r.ic_dates.size(), 5u);
    EXPECT_EQ(r.ic_dates.front(), 20220102);
    EXPECT_FLOAT_EQ(r.ic_values[0], 1.0f);
    EXPECT_DOUBLE_EQ(r.stats[0], 1.0);
    EXPECT_TRUE(std::isnan(r.stats[1]));  // identical ICs: sigma 0
    EXPECT_NEAR(r.stats[2], 0.095 * 250, 1e-5);
    EXPECT_TRUE(std::isnan(r.stats[3]));  // constant long-short
    EXPECT_DOUBLE_EQ(r.stats[4], 0.0);
    EXPECT_DOUBLE_EQ(r.stats[5], 5.0);
    EXPECT_DOUBLE_EQ(r.stats[6], 1.0);
    EXPECT_NEAR(r.stats[7], 0.095 * 250, 1e-5);
}

TEST(LegacyBacktest, NeutralResults) {
    Case few = ladder(6, 9);  // nine distinct values only
    for (size_t s = 0; s < 9; ++s) few.factor[5 * 9 + s] = 100.0f + s;  // last row does not count
    const auto r = few.run(1)[0];
    EXPECT_TRUE(r.ic_dates.empty());
    for (double v : r.stats) EXPECT_TRUE(std::isnan(v));

    Case late = ladder(6, 10);
    const auto none = late.run(1, 20220106)[0];  // every date at or before the start
    EXPECT_TRUE(none.ic_values.empty());
    EXPECT_TRUE(std::isnan(none.stats[5]));
}

TEST(LegacyBacktest, GapFivePeriodsAndShortDates) {
    // 13 rows give 12 usable dates: ICs at usable dates 4 and 9 only.
    Case c = ladder(13, 12);
    c.index_ret.assign(13, 0.01f);
    // Date row 3 keeps only 9 usable stocks (returns NaN): it adds 0 to long-short.
    for (size_t s = 0; s < 3; ++s) c.ret[3 * 12 + s] = kNaN;
    const LegacyBacktestResult r = c.run(5)[0];
    EXPECT_EQ(r.ic_dates, (std::vector<int32_t>{20220106, 20220111}));
    EXPECT_DOUBLE_EQ(r.stats[5], 12.0);
    // max drawdown of the excess series is 0 as it never falls.
    EXPECT_GE(r.stats[9], 0.0);
}

TEST(LegacyBacktest, SingleUsableStockGivesNaNIcAndEqualSumsPickGroupNine) {
    Case c = ladder(3, 10);
    for (size_t s = 1; s < 10; ++s) c.restrict_mask[1 * 10 + s] = 1.0f;  // row 1 leaves one tradable stock
    const auto r = c.run(1)[0];
    ASSERT_EQ(r.ic_values.size(), 2u);
    EXPECT_FALSE(std::isnan(r.ic_values[0]));
    EXPECT_TRUE(std::isnan(r.ic_values[1]));

    // Zero returns everywhere: group sums equal, group 9 long, long-short all zero.
    Case z = ladder(4, 10);
    z.ret.assign(z.ret.size(), 0.0f);
    z.index_ret.assign(4, 0.02f);
    const auto rz = z.run(1)[0];
    EXPECT_NEAR(rz.stats[7], -0.02 * 250, 1e-6);
    EXPECT_NEAR(rz.stats[9], 0.06, 1e-6);
}

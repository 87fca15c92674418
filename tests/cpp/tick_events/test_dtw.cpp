/*
 * Checks the DTW functions against one another rather than against stored numbers. dtw_distance
 * supplies the reference value, and the fast and super forms must reproduce it with and without a
 * radius. Seeded noise makes the inputs repeatable, while the edge cases use small handmade
 * series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "error.hpp"
#include "tick_events/dtw.hpp"

using namespace korvanta;
using namespace korvanta::tick_events;

namespace {

std::vector<double> noise(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

}  // namespace

TEST(Dtw, RollingRowFormsAgreeWithTheFullMatrix) {
    for (auto [n, m] : {std::pair<size_t, size_t>{1, 1}, {3, 8}, {50, 37}, {64, 64}}) {
        const auto a = noise(n, 1), b = noise(m, 2);
        const double full = dtw_distance(a, b, {});
        EXPECT_DOUBLE_EQ(fast_dtw_distance(a, b, {}), full);
        EXPECT_DOUBLE_EQ(super_dtw_distance(a, b, {}), full);
        EXPECT_DOUBLE_EQ(super_dtw_distance(b, a, {}), full);
        // Bands are compared for equal lengths alone: with unequal ones the fast form may widen a
        // band for which dtw_distance returns infinity.
        if (n == m) {
            for (uint64_t r : {0u, 1u, 3u}) {
                const double banded = dtw_distance(a, b, {r, std::nullopt});
                EXPECT_DOUBLE_EQ(fast_dtw_distance(a, b, {r, std::nullopt}), banded) << r;
                EXPECT_DOUBLE_EQ(super_dtw_distance(a, b, {{r, std::nullopt}, true, std::nullopt}), banded) << r;
            }
        }
    }
}

TEST(Dtw, HugeRadiusMeansNoBand) {
    const auto a = noise(20, 3), b = noise(30, 4);
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    EXPECT_DOUBLE_EQ(dtw_distance(a, b, {huge, std::nullopt}), dtw_distance(a, b, {}));
    EXPECT_DOUBLE_EQ(fast_dtw_distance(a, b, {huge, std::nullopt}), dtw_distance(a, b, {}));
}

// Lengths 4 and 6 put the end corner two steps off the diagonal, so radius 1 leaves no path and
// dtw_distance gives infinity. The fast form widens instead and has to land on the radius 3
// result.
TEST(Dtw, WideningStopsAtTheFirstReachableBand) {
    const std::vector<double> a = {0, 1, 2, 3}, b = {0, 1, 1.5, 2, 2.5, 3};
    EXPECT_TRUE(std::isinf(dtw_distance(a, b, {1, std::nullopt})));
    EXPECT_DOUBLE_EQ(fast_dtw_distance(a, b, {1, std::nullopt}), dtw_distance(a, b, {3, std::nullopt}));
}

TEST(Dtw, ExceededBudgetRaisesValueErrorText) {
    const auto a = noise(10, 5);
    try {
        fast_dtw_distance(a, a, {std::nullopt, 0.0});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Value);
        // rfind from position 0 is a prefix test; the text after the bracket is left unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("快速DTW距离计算超时(", 0), 0u);
    }
}

// Values 0 to 2 are all 1, so no window ending there has any variation; index 3 brings in the
// first 2.
TEST(RollingDtw, ConstantWindowsAndShortWindowsAreNan) {
    const std::vector<double> son = {1, 1, 1, 2, 3}, tmpl = {0, 1, 2}, t = {0, 1, 2, 3, 4};
    const auto out = rolling_dtw_distance(son, tmpl, t, 1.0);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
    EXPECT_FALSE(std::isnan(out[3]));
}

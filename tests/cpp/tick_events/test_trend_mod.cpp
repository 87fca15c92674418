/*
 * Checks trend_fast by running its default path against the scalar path chosen by the final true
 * argument, over several lengths and strides. Non-finite input must give NaN on both paths. trend
 * differs: it drops such values and still returns a number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tick_events/trend_mod.hpp"

using namespace korvanta::tick_events;

TEST(TrendFast, VectorAndScalarPathsAgreeForEveryTailLength) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise;
    for (size_t n : {2, 3, 4, 5, 7, 16, 17, 31, 64, 1001}) {
        // Twice n elements, because stride 2 reads up to index 2n - 2.
        std::vector<double> v(2 * n);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.01 * static_cast<double>(i) + noise(rng);
        for (ptrdiff_t stride : {1, 2}) {
            const double vec = trend_fast(v.data(), stride, n);
            const double scalar = trend_fast(v.data(), stride, n, true);
            EXPECT_NEAR(vec, scalar, 1e-12) << "n=" << n << " stride=" << stride;
        }
        // a reversed view: negative stride from the last element
        EXPECT_NEAR(trend_fast(v.data() + n - 1, -1, n), -trend_fast(v.data(), 1, n, true), 1e-9);
    }
}

TEST(TrendFast, NonFiniteValuesGiveNanOnBothPaths) {
    std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        // First, middle and last of nine values, so a bad value is also tried at the very end,
        // where a vector loop leaves its remainder.
        for (size_t at : {0, 4, 8}) {
            auto w = v;
            w[at] = bad;
            EXPECT_TRUE(std::isnan(trend_fast(w.data(), 1, w.size()))) << at;
            EXPECT_TRUE(std::isnan(trend_fast(w.data(), 1, w.size(), true))) << at;
        }
    }
}

TEST(Trend, SkipsNonFiniteValuesKeepingPositions) {
    const std::vector<double> v = {1.0, NAN, 3.0, INFINITY, 5.0};
    // The finite values 1, 3, 5 keep positions 0, 2, 4 and so lie on a line of slope 1.
    EXPECT_DOUBLE_EQ(trend(v), 1.0);
    EXPECT_EQ(trend(std::vector<double>{NAN, 2.0}), 0.0);
}

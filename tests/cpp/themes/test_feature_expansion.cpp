/*
 * Pins the results of the soft theme assignment and the bucket path measures on small inputs
 * worked out by hand. The assignment tests pass distances to top5_from_dists and hand its result
 * on to center_margin and soft_entropy. The path tests put NaN among the inputs to fix how missing
 * values are left out. Undefined results are checked with isnan, because NaN does not compare
 * equal to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "themes/feature_expansion.hpp"

namespace th = korvanta::themes;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(SoftAssignment, OneTheme) {
    const std::vector<double> d{2.5};
    const auto a = th::top5_from_dists(d, 1);
    EXPECT_EQ(a.theme_probs, std::vector<double>{1.0});
    EXPECT_EQ(a.top_dists[0], 2.5);
    EXPECT_EQ(a.top_probs[0], 1.0);
    // Slots without a theme hold NaN rather than 0, so a missing runner-up cannot be mistaken for
    // one at distance 0.
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(a.top_dists[i]) && std::isnan(a.top_probs[i]));
    EXPECT_EQ(a.second_theme, 0u);
    EXPECT_TRUE(std::isnan(th::center_margin(a)));
    EXPECT_EQ(th::soft_entropy(a.theme_probs), 0.0);
}

TEST(SoftAssignment, SortedWeightsAndRunnerUp) {
    const std::vector<double> d{3, 1, 2};
    const auto a = th::top5_from_dists(d, 3);
    // Weights fall off from the nearest distance, 1: theme 1 gets 1/s, theme 2 exp(-1)/s and theme
    // 0 exp(-2)/s.
    const double s = 1 + std::exp(-1.0) + std::exp(-2.0);
    EXPECT_EQ(a.second_theme, 2u);
    EXPECT_DOUBLE_EQ(a.top_probs[0], 1 / s);
    EXPECT_DOUBLE_EQ(a.theme_probs[0], std::exp(-2.0) / s);
    EXPECT_EQ(a.top_dists[0], 1.0);
    EXPECT_EQ(a.top_dists[2], 3.0);
    EXPECT_EQ(th::center_margin(a), 1.0);
    double h = 0;
    for (double p : a.theme_probs) h -= p * std::log(p);
    EXPECT_DOUBLE_EQ(th::soft_entropy(a.theme_probs), h);
}

TEST(SoftAssignment, EqualDistancesKeepThemeOrderAndEmptyK) {
    const std::vector<double> d{1, 0.5, 0.5, 4, 5, 6};
    const auto a = th::top5_from_dists(d, 6);
    // Themes 1 and 2 tie at 0.5; the lower index goes first, which makes theme 2 the runner-up.
    EXPECT_EQ(a.second_theme, 2u);
    EXPECT_EQ(a.top_dists[4], 5.0);  // the sixth distance is not among the five
    const auto none = th::top5_from_dists({}, 0);
    EXPECT_TRUE(none.theme_probs.empty() && std::isnan(none.top_dists[0]) && none.second_theme == 0);
}

TEST(PathMeasures, FinitePairsOnly) {
    // Both vectors hold a finite value, but no index is finite in both, so no pair is left to
    // measure.
    const std::vector<double> a{1, kNaN}, b{kNaN, 1};
    EXPECT_TRUE(std::isnan(th::finite_pair_cosine(a, b)));
    EXPECT_TRUE(std::isnan(th::finite_pair_l2(a, b)));
    const std::vector<double> x{1, 2, kNaN, 4}, y{2, 4, 7, 8};
    EXPECT_DOUBLE_EQ(th::finite_pair_cosine(x, y), 1.0);
    EXPECT_DOUBLE_EQ(th::finite_pair_l2(x, y), std::sqrt(1 + 4 + 16));
    EXPECT_EQ(th::finite_pair_l2(y, y), 0.0);
    const std::vector<double> zeros{0, 0};
    EXPECT_TRUE(std::isnan(th::finite_pair_cosine(zeros, zeros)));
    EXPECT_DOUBLE_EQ(th::finite_mean(x), 7.0 / 3);
    EXPECT_TRUE(std::isnan(th::finite_mean(std::vector<double>{kNaN, INFINITY})));
}

TEST(PathMeasures, DctOfConstantAndMissingBuckets) {
    const std::vector<double> ones(8, 1.0);
    const auto c = th::bucket_path_dct(ones);
    EXPECT_DOUBLE_EQ(c[0], 8.0);
    for (size_t k = 1; k < 6; ++k) EXPECT_NEAR(c[k], 0.0, 1e-14);
    std::vector<double> gap = ones;
    gap[3] = kNaN;
    const auto g = th::bucket_path_dct(gap);
    EXPECT_DOUBLE_EQ(g[0], 7.0);
    // Over eight full buckets the cosines of coefficient 1 cancel, so dropping bucket 3 leaves
    // minus its own term, cos((2*3+1)*pi/16).
    EXPECT_NEAR(g[1], -std::cos(7 * M_PI / 16), 1e-14);
}

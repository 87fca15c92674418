#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "book_depth/abnormal_asks_analyzer.hpp"
#include "book_depth/frontier_dist.hpp"
#include "book_depth/linalg.hpp"
#include "error.hpp"

using namespace korvanta;
using namespace korvanta::book_depth;

TEST(BookDepthFormat, ExponentNotationWithTwoDigits) {
    EXPECT_EQ(format_exponent2(1e-5), "1.00e-5");
    EXPECT_EQ(format_exponent2(1.0000000000000002e-5), "1.00e-5");
    EXPECT_EQ(format_exponent2(-3.456e-17), "-3.46e-17");
    EXPECT_EQ(format_exponent2(12345.0), "1.23e4");
    EXPECT_EQ(format_exponent2(0.0), "0.00e0");
}

TEST(BookDepthRoots, QuarticRootsAreTheRealOnes) {
    // (x - 1)(x + 2)(x^2 + 1): two real roots.
    std::vector<double> r = frontier_real_roots(1, 1, -1, 1, -2);
    std::sort(r.begin(), r.end());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NEAR(r[0], -2.0, 1e-12);
    EXPECT_NEAR(r[1], 1.0, 1e-12);
    // Widely scaled coefficients: roots 1e-7 and -3e-7 of 1e20 (x - 1e-7)(x + 3e-7)(x^2 + 1e-14).
    const double a = 1e-7, b = -3e-7, q = 1e-14;
    r = frontier_real_roots(1e20, 1e20 * -(a + b), 1e20 * (a * b + q), 1e20 * -(a + b) * q, 1e20 * a * b * q);
    std::sort(r.begin(), r.end());
    ASSERT_EQ(r.size(), 2u);  // the pair +-1e-7 i is complex beyond the 1e-10 tolerance
    EXPECT_NEAR(r[0], b, 1e-19);
    EXPECT_NEAR(r[1], a, 1e-19);
    // Scaled down further, a complex pair +-1e-11 i passes as the real root 0 twice.
    r = frontier_real_roots(1.0, 0.0, 1e-22, 0.0, 0.0);
    ASSERT_EQ(r.size(), 4u);
    for (double x : r) EXPECT_NEAR(x, 0.0, 1e-10);
}

TEST(BookDepthRoots, LowerDegreeRules) {
    EXPECT_TRUE(frontier_real_roots(0, 1, 1, 1, 1).empty());       // a cubic is not solved
    EXPECT_EQ(frontier_real_roots(0, 0, 0, 2, -4), std::vector<double>{2.0});
    EXPECT_TRUE(frontier_real_roots(0, 0, 0, 0, 3).empty());
    const auto two = frontier_real_roots(0, 0, 1, 0, -4);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_DOUBLE_EQ(two[0], 2.0);
    EXPECT_DOUBLE_EQ(two[1], -2.0);
    EXPECT_TRUE(frontier_real_roots(0, 0, 1, 0, 4).empty());       // imaginary parts +-2
}

TEST(BookDepthLinalg, PseudoLogDetFastPathAgreesWithEigenvalues) {
    Eigen::Matrix<double, 6, 6> m;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) m(i, j) = 1.0 / (1.0 + i + j) + (i == j ? 0.5 : 0.0);
    EXPECT_NEAR(pseudo_log_det(m), sum_log_above_floor(symmetric_eigenvalues(m)), 1e-12);
    // Singular: the zero eigenvalue is skipped, so the sum is over the other five.
    Eigen::Matrix<double, 6, 6> s = m;
    s.row(5).setZero();
    s.col(5).setZero();
    EXPECT_NEAR(pseudo_log_det(s), std::log(s.topLeftCorner<5, 5>().determinant()), 1e-12);
}

TEST(BookDepthSegments, CollectOrdersByTimeAndSkipsForeignLevels) {
    const std::vector<double> t = {3e9, 1e9, 1e9, 2e9, 5e9};
    const std::vector<int32_t> lvl = {4, 4, 11, 4, 4};
    const std::vector<double> p = {10.0, 10.1, 10.2, 10.3, 10.4}, v = {1, 2, 3, 4, 5};
    const AskRows rows{t, lvl, p, v};
    const auto series = collect_segment_data(rows, 1e9, 3e9);
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(series[0].time, 1e9);
    EXPECT_EQ(series[0].volumes[3], 2.0);
    EXPECT_EQ(series[2].volumes[3], 1.0);
}

TEST(BookDepthSegments, LengthMismatchIsRefused) {
    const std::vector<double> t = {1, 2}, p = {1, 2}, v = {1};
    const std::vector<int32_t> lvl = {4, 4};
    EXPECT_THROW(analyze_asks(AskRows{t, lvl, p, v}, 0.9, 1, false), Error);
}

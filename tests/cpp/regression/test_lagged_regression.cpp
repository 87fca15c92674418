/*
 * Checks the arithmetic under the lagged regression: the guarded R² in a plain and a four-lane
 * form, the lane dot product, penalties that depend on row count and variance, and the small dense
 * solvers. The two forms of R² must agree both in value and in when they refuse to answer. Exact
 * comparisons are used where the order of additions or the rounding is itself the rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "regression/dense.hpp"
#include "regression/lagged_regression.hpp"

using namespace korvanta::regression;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(LaggedRegression, FourLaneR2AgreesWithTheScalarRuleAcrossTheSwitch) {
    // The sizes lie on both sides of 16. The NaN goes into the last element, which for 17 falls
    // outside the full groups of four, so the leftover elements must spoil the result as well.
    for (size_t m : {15u, 16u, 17u, 40u}) {
        std::vector<double> actual(m), predicted(m);
        for (size_t i = 0; i < m; ++i) {
            actual[i] = std::sin(0.7 * static_cast<double>(i)) * 1e3;
            predicted[i] = actual[i] + std::cos(1.3 * static_cast<double>(i));
        }
        EXPECT_NEAR(guarded_r2_four_lane(predicted, actual), guarded_r2(predicted, actual), 1e-12) << m;
        predicted[m - 1] = kNaN;
        EXPECT_TRUE(std::isnan(guarded_r2_four_lane(predicted, actual)));
        EXPECT_TRUE(std::isnan(guarded_r2(predicted, actual)));
    }
    EXPECT_TRUE(std::isnan(guarded_r2_four_lane({}, {})));
    const std::vector<double> three{1.0, 2.0, 3.0}, two{1.0, 2.0};
    EXPECT_TRUE(std::isnan(guarded_r2_four_lane(two, three)));
}

TEST(LaggedRegression, GuardedR2Thresholds) {
    const std::vector<double> flat{2.0, 2.0, 2.0};
    // A flat target has no variation to explain: an exact prediction still scores 1, and any other
    // gives NaN.
    EXPECT_EQ(guarded_r2(flat, flat), 1.0);
    const std::vector<double> off{2.0, 2.0, 2.1};
    EXPECT_TRUE(std::isnan(guarded_r2(off, flat)));
    // The squared errors are 900 + 961 = 1861 and the total is 0.5, so R² would be 1 - 3722 =
    // -3721.
    const std::vector<double> actual{0.0, 1.0}, far{30.0, -30.0};
    EXPECT_TRUE(std::isnan(guarded_r2(far, actual)));  // below −100
}

TEST(LaggedRegression, FourLaneDotAddsLanesInItsOrder) {
    // Lanes hold 1e16, 1, -1e16, 1 → (1e16 + -1e16) + (1 + 1) = 2; a plain
    // left-to-right sum would lose the first 1.
    const std::vector<double> a{1e16, 1.0, -1e16, 1.0, 3.0}, b{1.0, 1.0, 1.0, 1.0, 1.0};
    // The fifth product, 3, is added after the lanes: 2 + 3 = 5. Adding from left to right would
    // give 4.
    EXPECT_EQ(four_lane_dot(a, b), 5.0);
}

TEST(LaggedRegression, QuantisedVariance) {
    // The variance is kept in whole thousandths: 1000.0004 becomes 1000000.4 and rounds down,
    // while 1000.0006 rounds up. Negative and NaN input become 0, and infinity takes the largest
    // value.
    EXPECT_EQ(quantised_variance(1000.0004), 1000000u);
    EXPECT_EQ(quantised_variance(1000.0006), 1000001u);
    EXPECT_EQ(quantised_variance(0.0005), 1u);  // halves away from zero
    EXPECT_EQ(quantised_variance(-3.0), 0u);
    EXPECT_EQ(quantised_variance(kNaN), 0u);
    EXPECT_EQ(quantised_variance(kInf), std::numeric_limits<uint64_t>::max());
    // Variances are passed in thousandths, so 1000000 means exactly 1000 and 1000000001 lies just
    // above a million. The first two results are both √2, since 0.5 and 2 cancel; the third is 2.
    EXPECT_EQ(quantised_adaptive_penalty(59, 2, 2000000), std::sqrt(2.0));
    EXPECT_EQ(quantised_adaptive_penalty(49, 2, 1000000), 0.5 * 2.0 * std::sqrt(2.0));
    EXPECT_EQ(quantised_adaptive_penalty(100, 4, 1000000001), 2.0 * 2.0 * 0.5);
}

TEST(LaggedRegression, ExactPenaltyFactors) {
    std::vector<double> y(59);
    // Thirty values of -45 and 29 of 45 give a sample variance of about 2059, above the threshold
    // of 1000.
    for (size_t i = 0; i < y.size(); ++i) y[i] = (i % 2 ? 1.0 : -1.0) * 45.0;
    ASSERT_GT(sample_variance(y), 1e3);  // b = 1, a = 1 (59 rows)
    EXPECT_DOUBLE_EQ(exact_adaptive_penalty(y, 2), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(exact_adaptive_penalty(std::vector<double>{1.0}, 2), 0.5 * 2.0 * std::sqrt(2.0));
}

TEST(Dense, SingularAndIndefiniteMatrices) {
    SquareMatrix a(2), inv;
    // The second row is twice the first, so the determinant is 0 and both solvers must refuse.
    // Changing the corner to 5 makes it 1, with inverse {5, -2; -2, 1} and solution {3, -1} for c
    // = {1, 1}.
    a(0, 0) = 1.0, a(0, 1) = 2.0, a(1, 0) = 2.0, a(1, 1) = 4.0;
    EXPECT_FALSE(invert(a, inv));
    std::vector<double> beta;
    const std::vector<double> c{1.0, 1.0};
    EXPECT_FALSE(cholesky_solve(a, c, beta));
    a(1, 1) = 5.0;
    ASSERT_TRUE(invert(a, inv));
    EXPECT_NEAR(inv(0, 0), 5.0, 1e-12);
    EXPECT_NEAR(inv(0, 1), -2.0, 1e-12);
    ASSERT_TRUE(cholesky_solve(a, c, beta));
    EXPECT_NEAR(beta[0], 3.0, 1e-12);
    EXPECT_NEAR(beta[1], -1.0, 1e-12);
}

}  // namespace

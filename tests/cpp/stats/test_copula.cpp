/*
 * Checks the copula module's distribution functions, inversion count and gamma sampler. Smooth
 * functions are compared with tabulated values within a tolerance, while limits and symmetric
 * points must match exactly. The sampler is random, so only its mean is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/copula.hpp"

namespace cp = korvanta::copula;

// Reference values from an exact implementation of the distributions; the
// tolerances are the accuracy of the approximations the module uses.
struct TQuantileCase {
    // Probability, degrees of freedom, and the quantile expected for them.
    double p, nu, expected;
};
class TQuantile : public ::testing::TestWithParam<TQuantileCase> {};
TEST_P(TQuantile, MatchesTheExactQuantile) {
    const auto c = GetParam();
    // The tolerance is relative above magnitude 1 and absolute below it: about 3.2e-6 for the
    // expected 318.3, but 1e-8 for -0.597.
    EXPECT_NEAR(cp::t_quantile(c.p, c.nu), c.expected, 1e-8 * std::max(1.0, std::fabs(c.expected)));
    // The t distribution is symmetric about zero, so the quantile at 1 - p is the negated one at
    // p; this side gets ten times the tolerance.
    EXPECT_NEAR(cp::t_quantile(1 - c.p, c.nu), -c.expected, 1e-7 * std::max(1.0, std::fabs(c.expected)));
}
INSTANTIATE_TEST_SUITE_P(Copula, TQuantile,
                         ::testing::Values(TQuantileCase{0.975, 1000, 1.9623390808264083},
                                           TQuantileCase{0.9, 3, 1.637744353696209},
                                           TQuantileCase{0.01, 5, -3.364929998907218},
                                           TQuantileCase{0.3, 2.5, -0.597307738252318},
                                           TQuantileCase{0.999, 1, 318.30883898555015}));

TEST(Copula, StudentTCdfAndDensity) {
    const struct {
        double t, nu, cdf, pdf;
    } cases[] = {{1.5, 3, 0.8847080673775886, 0.12001717451358736},
                 {-2.0, 5, 0.050969739414929174, 0.06509031032621647},
                 {0.3, 2.5, 0.6063288142524014, 0.3400943856052355},
                 {4.0, 1, 0.9220208696226306, 0.01872411095198769}};
    for (const auto& c : cases) {
        EXPECT_NEAR(cp::student_t_cdf(c.t, c.nu), c.cdf, 1e-10) << c.t << " " << c.nu;
        EXPECT_NEAR(cp::student_t_density(c.t, c.nu), c.pdf, 1e-9) << c.t << " " << c.nu;
    }
    // By symmetry half the mass lies below zero, and the result must be exactly 0.5.
    EXPECT_EQ(cp::student_t_cdf(0.0, 7.0), 0.5);
}

TEST(Copula, NormalQuantileAndCdf) {
    // Pairs of probability and quantile; the table below holds pairs of argument and probability.
    const double ppf[][2] = {{0.975, 1.959963984540054}, {0.01, -2.3263478740408408}, {0.5, 0.0},
                             {0.999, 3.090232306167813}, {0.2, -0.8416212335729142}};
    for (const auto& c : ppf) EXPECT_NEAR(cp::normal_quantile(c[0]), c[1], 1.2e-9 * std::max(1.0, std::fabs(c[1])));
    const double cdf[][2] = {{1.0, 0.8413447460685429}, {-2.5, 0.006209665325776132}, {0.3, 0.6179114221889526}};
    for (const auto& c : cdf) EXPECT_NEAR(cp::normal_cdf(c[0]), c[1], 2e-7);
}

TEST(Copula, KernelEdges) {
    const double inf = std::numeric_limits<double>::infinity();
    // Probabilities 0, 0.5 and 1 must give exact results, infinities included, so no tolerance is
    // allowed.
    EXPECT_EQ(cp::t_quantile(0.5, 3.0), 0.0);
    EXPECT_EQ(cp::t_quantile(0.0, 3.0), -inf);
    EXPECT_EQ(cp::t_quantile(1.0, 3.0), inf);
    EXPECT_EQ(cp::normal_quantile(0.0), -inf);
    EXPECT_EQ(cp::regularized_incomplete_beta(0.0, 2.0), 0.0);
    EXPECT_EQ(cp::regularized_incomplete_beta(1.0, 2.0), 1.0);
    EXPECT_NEAR(cp::ln_gamma(1.0), 0.0, 1e-10);
    // NaN compares unequal to itself, so EXPECT_EQ could not test this.
    EXPECT_TRUE(std::isnan(cp::ln_gamma(0.0)));
}

TEST(Copula, MergeSortCountsInversions) {
    // The out-of-order pairs are (3,1), (3,2) and (5,4), hence 3. The scratch buffer is as long as
    // the input, and the sorted result ends up in v.
    std::vector<double> v{3, 1, 2, 5, 4}, scratch(5);
    EXPECT_EQ(cp::merge_sort_inner(v, scratch), 3u);
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(Copula, GammaSamplerMeanIsTwiceTheShape) {
    auto& g = cp::thread_generator();
    // Shapes below, at and above 1.
    for (const double shape : {0.4, 1.0, 3.5}) {
        double sum = 0;
        const int n = 40000;
        for (int i = 0; i < n; ++i) sum += cp::sample_gamma(g, shape);
        // A mean of twice the shape is that of a gamma distribution with scale 2. For shape 0.4
        // the tolerance is 0.04, while the standard error of such a mean over 40000 draws is about
        // 0.006, so chance failures are very unlikely.
        EXPECT_NEAR(sum / n, 2 * shape, 0.05 * 2 * shape) << shape;
    }
}

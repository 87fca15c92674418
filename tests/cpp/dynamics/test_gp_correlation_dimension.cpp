/*
 * Exercises the stages of a correlation-dimension estimate on inputs small enough to work out by
 * hand: binning, the information curve and the delay read from it, the embedding dimension, the
 * delay embedding, the correlation sum and the line fits. Each test builds its own data and shares
 * no state with the others. The stages are called on their own, except that the wide-window test
 * hands the radii and sums of one stage to the scaling range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dynamics/gp_correlation_dimension.hpp"

using namespace korvanta::dynamics;

// Equal values must land in the same bin, so both 3.0s take the later sorted position: ranks 3, 0,
// 3, 1 of 4 become rank·8/4 = 6, 0, 6, 2.
TEST(GpBinning, QuantileRanksShareTheLastCopy) {
    const std::vector<double> v = {3.0, 1.0, 3.0, 2.0};
    EXPECT_EQ(quantile_binning(v, 8), (std::vector<uint64_t>{6, 0, 6, 2}));
    EXPECT_TRUE(quantile_binning({}, 8).empty());
}

// With range 0 to 1 and 8 bins, 0.5 gives 4 and 0.25 gives 2; the maximum would give 8 and is held
// to the last bin, 7. A constant slice has zero width to divide by and goes to bin 0.
TEST(GpBinning, EqualWidthEndsAndConstantSlice) {
    const std::vector<double> v = {0.0, 0.5, 1.0, 0.25};
    EXPECT_EQ(linear_binning(v, 8), (std::vector<uint64_t>{0, 4, 7, 2}));
    EXPECT_EQ(linear_binning(std::vector<double>(5, 2.0), 8), std::vector<uint64_t>(5, 0));
}

TEST(GpAmi, ConstantSeriesHasZeroInformation) {
    const auto curve = ami_curve(std::vector<double>(20, 1.0), 16, false, 3);
    EXPECT_EQ(curve.lags, (std::vector<uint64_t>{1, 2, 3}));
    for (double v : curve.values) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(ami_curve(std::vector<double>(5, 1.0), 16, true, 200).lags.size(), 4u);  // lags below n only
}

// `ami[0]` belongs to lag 1, so an expected `tau` is an index plus one.
struct DelayCase {
    std::vector<double> ami;
    uint64_t tau;
};
class GpDelayRule : public ::testing::TestWithParam<DelayCase> {};
TEST_P(GpDelayRule, PicksTheDocumentedLag) { EXPECT_EQ(delay_from_ami(GetParam().ami), GetParam().tau); }
// Falls strictly, from 1.0 to 0.971 over 30 lags, so it has neither a local minimum nor a marked
// drop; the expected 3 for 30 lags and 1 for 5 fit a tenth of the length, at least 1.
std::vector<double> slowly_falling(size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 1.0 - 0.001 * static_cast<double>(i);
    return v;
}
// The first curve has its minimum, 0.5, at lag 2. The second only falls, and 0.3 at lag 3 is its
// first value under 0.9/e ≈ 0.33.
INSTANTIATE_TEST_SUITE_P(Cases, GpDelayRule,
                         ::testing::Values(DelayCase{{0.9, 0.5, 0.6, 0.2}, 2}, DelayCase{{0.9, 0.5, 0.3, 0.2}, 3},
                                           DelayCase{slowly_falling(30), 3}, DelayCase{slowly_falling(5), 1},
                                           DelayCase{{0.4, 0.1}, 2}, DelayCase{{}, 1}));

// The ratio at index i stands for dimension i + 2: 0.01 at index 2 gives 4. When none passes, the
// answer is the number of ratios plus one, hence 12 for eleven and 1 for none.
TEST(GpDimensionRule, FirstRatioAtOrBelowThreshold) {
    EXPECT_EQ(dimension_from_fnn(std::vector<double>{0.5, 0.1, 0.01, 0.0}, 0.02), 4u);
    EXPECT_EQ(dimension_from_fnn(std::vector<double>(11, 0.5), 0.02), 12u);
    EXPECT_EQ(dimension_from_fnn({}, 0.02), 1u);
}

// Four coordinates at delay 3 span 9 steps, leaving 10 - 9 = 1 vector; delay 4 spans 12 and cannot
// fit. In the saturation case 4·2^62 is 2^64, which would wrap to 0 and seem to fit.
TEST(GpEmbedding, VectorsAndMisfit) {
    std::vector<double> s(10);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>(i);
    const Embedding e = build_delay_embedding(s, 4, 3);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.values, (std::vector<double>{0, 3, 6, 9}));
    EXPECT_THROW(build_delay_embedding(s, 4, 4), GpError);
    // (m - 1)·tau saturates instead of wrapping into a fit.
    EXPECT_THROW(build_delay_embedding(s, 5, uint64_t{1} << 62), GpError);
    EXPECT_THROW(build_delay_embedding(s, 0, 1), GpError);
}

TEST(GpCorrelationSum, IdenticalVectorsGiveAnInvalidRadiusRange) {
    // Five equal points in two dimensions: every distance is 0, so no positive radius range can be
    // drawn from them.
    Embedding e{5, 2, std::vector<double>(10, 1.0)};
    try {
        calculate_correlation_sum(e, 1, 12, 5, 90);
        FAIL();
    } catch (const GpError& err) {
        EXPECT_STREQ(err.what(), "数值计算问题：半径范围无效");
    }
    Embedding one{1, 2, {1.0, 2.0}};
    EXPECT_THROW(calculate_correlation_sum(one, 1, 12, 5, 90), GpError);
}

TEST(GpCorrelationSum, ExactRadiusCountsWithoutTheExtraPair) {
    // Points 0, 1, 2, 4 on a line: squared distances 1, 4, 16, 1, 9, 4.
    Embedding e{4, 1, {0.0, 1.0, 2.0, 4.0}};
    const auto sum = calculate_correlation_sum(e, 0, 2, 0, 100);
    // r_min = 0.5, r_max = 4: r² = 0.25 (no pair: 0 + 1) and 16 (all six, exact: no +1).
    ASSERT_EQ(sum.rs.size(), 2u);
    EXPECT_DOUBLE_EQ(sum.rs[0], 0.5);
    EXPECT_EQ(sum.cs[0], 2.0 * 1 / 6);
    EXPECT_EQ(sum.cs[1], 2.0 * 6 / 6);
}

// Indices of six points differ by at most 5, so a window of 5 excludes every pair, and the sums
// must be exactly 0.
TEST(GpCorrelationSum, WideTheilerWindowLeavesNoPair) {
    Embedding e{6, 1, {0.0, 1.0, 3.0, 2.0, 5.0, 4.0}};
    const auto sum = calculate_correlation_sum(e, 5, 12, 5, 90);
    for (double c : sum.cs) EXPECT_EQ(c, 0.0);
    // With no usable sum the fit falls back to the middle half of the 12 radii, 3 to 9, and a
    // fixed finite floor stands in for the logarithm of 0. The `r2` of 0 keeps this apart from a
    // constant line, which a regression reports as 1.
    const auto sr = scaling_range(sum.rs, sum.cs, 2, 1e-4, 0.999, 0.05, 6, 1);
    EXPECT_EQ(sr.fit_start, 3u);
    EXPECT_EQ(sr.fit_end, 9u);
    EXPECT_EQ(sr.line.r2, 0.0);
    for (double l : sr.log_c) EXPECT_EQ(l, -690.7755);
}

// No line comes back for equal x values (no spread to divide by), a single point, or lengths that
// differ. Constant y has no variance to explain, and `r2` is then defined as 1.
TEST(GpLines, RegressionFailuresAndConstantY) {
    EXPECT_FALSE(linear_regression(std::vector<double>{1.0, 1.0}, std::vector<double>{0.0, 1.0}));
    EXPECT_FALSE(linear_regression(std::vector<double>{1.0}, std::vector<double>{0.0}));
    EXPECT_FALSE(linear_regression(std::vector<double>{1.0, 2.0}, std::vector<double>{0.0}));
    const auto flat = linear_regression(std::vector<double>{1.0, 2.0, 3.0}, std::vector<double>{5.0, 5.0, 5.0});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->r2, 1.0);
}

// A slope needs half a window on both sides: 3 points for width 7, so indices 3 to 8 of 12, and 2
// points for width 5, so 2 to 9. Six points cannot hold a window of 7 at all.
TEST(GpLines, LocalSlopePositions) {
    std::vector<double> x6(6), x12(12);
    for (size_t i = 0; i < 12; ++i) x12[i] = static_cast<double>(i);
    for (size_t i = 0; i < 6; ++i) x6[i] = static_cast<double>(i);
    for (const auto& s : calculate_local_slopes(x6, x6, 7)) EXPECT_FALSE(s);
    const auto s = calculate_local_slopes(x12, x12, 7);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s[i].has_value(), i >= 3 && i <= 8) << i;
    const auto s5 = calculate_local_slopes(x12, x12, 5);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s5[i].has_value(), i >= 2 && i <= 9) << i;
}

TEST(GpErrors, DisplayForms) {
    EXPECT_STREQ(GpError::too_short(30, 12).what(), "输入序列过短，需要至少 30 个点，得到 12");
    EXPECT_STREQ(GpError::kd_tree_build_failed().what(), "KD-Tree 构建失败");
    EXPECT_STREQ(GpError::numerical("x").what(), "数值计算问题：x");
}

/*
 * Exercises separate numeric kernels: rolling rank statistics, ordinal ranks, small dense solves,
 * the style regression operator, batch sizing and duration text. Expected values are either worked
 * out by hand or obtained by computing the same result along a second path. The two random
 * builders take fixed seeds, so a run can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "neutralization/dense_solve.hpp"
#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"
#include "neutralization/ranks.hpp"
#include "neutralization/tail_v2_rank_roll_factor.hpp"

namespace nz = korvanta::neutralization;
namespace rr = korvanta::rank_roll;
namespace io = korvanta::io_neutralization;

namespace {

// Rounding to quarters makes ties frequent, and about one cell in ten is NaN, so both paths of the
// rank code get exercised. The tests compare two results on the same block and do not depend on
// the drawn values, which may differ between standard libraries.
std::vector<float> random_block(size_t rows, size_t cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> u;
    std::vector<float> v(rows * cols);
    for (float& x : v) x = u(gen) < 0.1f ? NAN : std::round(normal(gen) * 4.0f) / 4.0f;
    return v;
}

TEST(RankRoll, ParallelAndSerialAreBitIdentical) {
    const size_t T = 257, S = 83;
    const auto data = random_block(T, S, 3);
    // Window 300 is longer than the 257 rows, so it can never fill completely.
    const std::vector<uint64_t> windows{1, 4, 5, 20, 300};
    const auto view = rr::BlockView::row_major(data.data(), T, S);
    const auto serial = rr::rank_roll_block_f32_with_parallel(view, windows, false);
    const auto parallel = rr::rank_roll_block_f32_with_parallel(view, windows, true);
    ASSERT_TRUE(serial.ok() && parallel.ok());
    // Plane 0 holds the ranks and each window adds four statistics, here 1 + 4 * 5 = 21 planes.
    ASSERT_EQ(serial.block.depth, 1 + 4 * windows.size());
    ASSERT_EQ(serial.block.values.size(), parallel.block.values.size());
    // A byte comparison is needed because NaN cells would compare unequal by value.
    EXPECT_EQ(0, std::memcmp(serial.block.values.data(), parallel.block.values.data(),
                             serial.block.values.size() * sizeof(float)));
    // The list form holds the same matrices, and one column's statistics agree.
    const auto mats = rr::rank_roll_matrices(view, windows);
    // The column form takes the rank matrix as its input, not the raw data. Window 20 has index 3
    // in `windows`, so its statistics are planes 13 to 16 of the block.
    const auto column = rr::rolling_stats_for_column(rr::BlockView::row_major(mats[0].data(), T, S), 7, 20, 10);
    for (size_t t = 0; t < T; ++t) {
        for (size_t m = 0; m < mats.size(); ++m) {
            const float a = mats[m][t * S + 7], b = serial.block.at(t, 7, m);
            EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << t << " " << m;
        }
        for (size_t s = 0; s < 4; ++s) {
            const float a = column[s][t], b = serial.block.at(t, 7, 1 + 4 * 3 + s);
            EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b);
        }
    }
}

TEST(RankRoll, ZeroWindowIsAnErrorText) {
    const std::vector<float> data{1, 2, 3, 4};
    // The valid window 2 comes first, yet the zero makes the whole call fail with no partial
    // values. The failure is reported in the result rather than thrown.
    const std::vector<uint64_t> windows{2, 0};
    const auto r = rr::rank_roll_block_f32_with_parallel(rr::BlockView::row_major(data.data(), 2, 2), windows, false);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "window 必须大于 0");
    EXPECT_TRUE(r.block.values.empty());
}

TEST(RankRoll, RowsWithAStrideBeyondTheirWidth) {
    // Two rows of three values stored five apart.
    const std::vector<float> data{3, 1, 3, -9, -9, 2, NAN, 1, -9, -9};
    const rr::BlockView view{data.data(), 2, 3, 5};
    const auto r = rr::rank_roll_block_f32_with_parallel(view, {}, false);
    // Tied values share the mean of their ranks: the two 3s hold places 2 and 3 and get 2.5. NaN
    // keeps its place and takes no rank. Reading the -9 padding would push the other ranks up.
    const std::vector<float> expected{2.5f, 1, 2.5f, 2, NAN, 1};
    for (size_t i = 0; i < 6; ++i) {
        const float got = r.block.values[i];
        EXPECT_TRUE((std::isnan(expected[i]) && std::isnan(got)) || got == expected[i]) << i;
    }
}

TEST(OrdinalRanks, TiesInPositionOrder) {
    const std::vector<double> v{3, 1, 3, 2, 1};
    std::vector<double> r(v.size());
    std::vector<uint32_t> scratch;
    nz::ordinal_ranks(v, r, scratch);
    // Unlike the rolling ranks, ties are not averaged: the 1s at positions 1 and 4 get 1 and 2,
    // the 2 gets 3, and the 3s get 4 and 5.
    EXPECT_EQ(r, (std::vector<double>{4, 1, 5, 3, 2}));
}

TEST(DenseSolve, CholeskyAndLuFallbackSolveAndSingularFails) {
    std::vector<double> beta(2), scratch;
    const std::vector<double> spd{4, 2, 2, 3}, b{2, 1};
    ASSERT_TRUE(nz::solve_beta(spd, b, 2, beta, scratch));
    EXPECT_NEAR(4 * beta[0] + 2 * beta[1], 2, 1e-12);
    EXPECT_NEAR(2 * beta[0] + 3 * beta[1], 1, 1e-12);
    // The matrix swaps the two unknowns, so the right side {2, 1} gives beta {1, 2}.
    const std::vector<double> indefinite{0, 1, 1, 0};  // Cholesky fails at once, LU pivots
    ASSERT_TRUE(nz::solve_beta(indefinite, b, 2, beta, scratch));
    EXPECT_DOUBLE_EQ(beta[0], 1);
    EXPECT_DOUBLE_EQ(beta[1], 2);
    // The second row is twice the first, so neither factorization can succeed and the solver must
    // return false.
    const std::vector<double> singular{1, 2, 2, 4};
    EXPECT_FALSE(nz::solve_beta(singular, b, 2, beta, scratch));
    EXPECT_FALSE(nz::invert_partial_pivot({1, 2, 2, 4}, 2));
    EXPECT_FALSE(nz::compute_regression_operator(std::vector<double>{1, 2, 3}, 1, 3));  // n < K
}

std::vector<io::StyleRow> style_rows(size_t m, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<io::StyleRow> rows(m);
    for (size_t r = 0; r < m; ++r) {
        rows[r].code = std::to_string(r);
        rows[r].code.insert(0, 1, 'S');
        for (double& x : rows[r].exposures) x = normal(gen);
    }
    return rows;
}

TEST(StyleDay, OperatorIsTheLeftInverseAndRepeatedCodesPointToTheLastRow) {
    auto rows = style_rows(50, 4);
    // Both rows stay in the regression; only the lookup by code collapses to one of them.
    rows[30].code = "S3";  // S3 twice: rows 3 and 30
    const io::IOOptimizedStyleDayData day = io::convert_date_data_optimized(rows);
    ASSERT_EQ(day.rows(), 50u);
    EXPECT_EQ(day.stocks[3], "S3");
    EXPECT_EQ(day.stocks[30], "S3");
    EXPECT_EQ(day.row_of("S3"), 30);
    EXPECT_EQ(day.row_of("nope"), -1);
    // Operator times exposures must be the identity: regressing a style's own column returns 1 for
    // that style and 0 for the others.
    for (size_t a = 0; a < io::kStyleCount; ++a)
        for (size_t b = 0; b < io::kStyleCount; ++b) {
            double s = 0;
            for (size_t r = 0; r < day.rows(); ++r) s += day.operator_at(a, r) * day.exposure_row(r)[b];
            EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-9);
        }
}

TEST(StyleDay, FewerRowsThanStylesIsSingular) {
    try {
        // With more style columns than rows the columns are linearly dependent, so the cross
        // product has no inverse, whatever the random exposures are.
        io::convert_date_data_optimized(style_rows(40, 5));
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Runtime);
        EXPECT_STREQ(e.what(), "风格因子矩阵不可逆，可能存在多重共线性");
    }
}

TEST(ParquetBatches, BatchSizeFollowsTheFileSize) {
    using io::detail::batch_size_for;
    // The size limits are inclusive: 10485760 bytes still gets the small batch and one byte more
    // doubles it. The second argument caps the result, and a count of 0 is raised to 1.
    EXPECT_EQ(batch_size_for(10485760, 1'000'000), 8192);
    EXPECT_EQ(batch_size_for(10485761, 1'000'000), 16384);
    EXPECT_EQ(batch_size_for(104857600, 1'000'000), 16384);
    EXPECT_EQ(batch_size_for(104857601, 1'000'000), 32768);
    EXPECT_EQ(batch_size_for(200, 30), 30);
    EXPECT_EQ(batch_size_for(200, 0), 1);
}

TEST(FormatDuration, Forms) {
    EXPECT_EQ(io::format_duration(0), "0秒");
    EXPECT_EQ(io::format_duration(59), "59秒");
    EXPECT_EQ(io::format_duration(60), "1分钟0秒");
    // Once a larger unit appears the smaller ones are written even when zero, so 7205 seconds
    // shows 0 minutes.
    EXPECT_EQ(io::format_duration(3600), "1小时0分钟0秒");
    EXPECT_EQ(io::format_duration(3661), "1小时1分钟1秒");
    EXPECT_EQ(io::format_duration(7205), "2小时0分钟5秒");
}

}  // namespace

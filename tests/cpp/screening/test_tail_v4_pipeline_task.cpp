#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "screening/tail_v4_pipeline_task.hpp"

using korvanta::screening::timestamp_ns_to_date_key;

TEST(TailTask, TimestampsToDateKeys) {
    constexpr int64_t kDay = 86'400'000'000'000LL;
    EXPECT_EQ(timestamp_ns_to_date_key(0), 19700101);
    EXPECT_EQ(timestamp_ns_to_date_key(-1), 19691231);
    EXPECT_EQ(timestamp_ns_to_date_key(-kDay), 19691231);
    EXPECT_EQ(timestamp_ns_to_date_key(-kDay - 1), 19691230);
    // 2022-01-01 00:00 UTC in milliseconds, and 1 ns before it
    const int64_t ms = 1640995200000LL;
    EXPECT_EQ(timestamp_ns_to_date_key(ms * 1'000'000), 20220101);
    EXPECT_EQ(timestamp_ns_to_date_key(ms * 1'000'000 - 1), 20211231);
    EXPECT_EQ(timestamp_ns_to_date_key(951782400LL * 1'000'000'000), 20000229);  // leap day
    EXPECT_EQ(timestamp_ns_to_date_key(std::numeric_limits<int64_t>::max()), 22620411);
    EXPECT_EQ(timestamp_ns_to_date_key(std::numeric_limits<int64_t>::min()), 16770921);
}

namespace {
using namespace korvanta::screening;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
MatrixViewF32 view(const std::vector<float>& v, size_t rows, size_t cols) {
    return MatrixViewF32::dense(v.data(), rows, cols);
}
}  // namespace

TEST(TailTask, RawCoverRate) {
    // Row 0: 12 tradable, 10 covered; row 1: 9 covered (does not count).
    const size_t S = 12;
    std::vector<float> f(2 * S, 1.0f), restrict_mask(2 * S, 0.0f), ret(2 * S, 0.01f);
    f[0] = kNaN;
    ret[1] = std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < 3; ++j) f[S + j] = kNaN;
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(f, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 10.0 / 12.0);
    f[S] = 1.0f;  // row 1 now has 10 covered of 12
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(f, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 10.0 / 12.0);
    std::vector<float> thin(2 * S, kNaN);
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(thin, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 1.0);
}

TEST(TailTask, FoldAndPreflight) {
    const std::vector<float> f{1.0f, 3.0f, kNaN, kNaN, kNaN, kNaN};
    const auto folded = fold_matrix(view(f, 2, 3));
    EXPECT_EQ(folded[0], 1.0f);
    EXPECT_EQ(folded[1], 1.0f);
    EXPECT_TRUE(std::isnan(folded[2]) && std::isnan(folded[3]));

    // One factor, two dates x four stocks; stock 3 untradable.
    const std::vector<float> block{0.0f, -0.0f, 2.0f, 2.0f, kNaN, 1.0f, 1.0f, 1.0f};
    const std::vector<float> restrict_mask{0, 0, 0, 1, 0, 0, 0, 1};
    const PreflightStats s = preflight_stats(BlockViewF32::dense(block.data(), 2, 4, 1), 0, view(restrict_mask, 2, 4));
    EXPECT_DOUBLE_EQ(s.majority_count_mean, (2.0 + 3.0) / 2.0);  // 0.0 and -0.0 count apart
    EXPECT_DOUBLE_EQ(s.zero_ratio_mean, (2.0 / 3.0 + 0.0) / 2.0);
    EXPECT_DOUBLE_EQ(s.nan_ratio_mean, (0.0 + 1.0 / 3.0) / 2.0);
}

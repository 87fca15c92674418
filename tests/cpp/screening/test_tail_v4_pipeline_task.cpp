#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

/*
 * Pins the positions two searches return over a sorted span with repeated values, including absent
 * keys and an empty span.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/halving_search.hpp"

using namespace korvanta;

TEST(HalvingSearch, LowerPositionIsTheLastEqualElementElseTheCountBelow) {
    const std::vector<int64_t> v = {1, 3, 3, 3, 7};
    const std::span<const int64_t> s = v;
    EXPECT_EQ(halving::lower_position(s, 3), 3u);
    EXPECT_EQ(halving::lower_position(s, 4), 4u);
    EXPECT_EQ(halving::lower_position(s, 0), 0u);
    EXPECT_EQ(halving::lower_position(s, 9), 5u);
    EXPECT_EQ(halving::upper_position(s, 3), 4u);
    EXPECT_EQ(halving::upper_position(s, 0), 0u);
    EXPECT_EQ(halving::lower_position(std::span<const int64_t>(), 3), 0u);
    // The key exceeds int64_t; narrowed, it would wrap to a negative number and give 0 instead of
    // 5.
    EXPECT_EQ(halving::upper_position(s, static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 5), 5u);
}

// The join core over a small integer key table: result order and the
// first-seen order of unmatched groups in the outer mode.
#include <gtest/gtest.h>

#include <vector>

#include "tables/join_core.hpp"

namespace {

using korvanta::tables::JoinMode;
using korvanta::tables::kNoRow;

// Key accessor for join_rows: rows are named by index, and equal can compare rows of two different
// tables. Equal keys give equal hashes, which a hash join relies on.
struct IntKeys {
    std::vector<int> keys;
    // The unsigned product wraps modulo 2^64, so negative keys are fine too.
    size_t hash(size_t row) const { return static_cast<size_t>(keys[row]) * 0x9E3779B97F4A7C15ull; }
    bool equal(size_t row, const IntKeys& other, size_t other_row) const { return keys[row] == other.keys[other_row]; }
};

TEST(JoinCore, InnerIsProbeMajorWithIndexedRowsAscending) {
    const IntKeys probe{{1, 2, 1}}, indexed{{1, 3, 1}};
    const auto r = korvanta::tables::join_rows(probe, 3, indexed, 3, JoinMode::Inner);
    // Probe rows 0 and 2 each match indexed rows 0 and 2; probe row 1, with key 2, has no match
    // and is dropped.
    EXPECT_EQ(r.first, (std::vector<size_t>{0, 0, 2, 2}));
    EXPECT_EQ(r.second, (std::vector<size_t>{0, 2, 0, 2}));
}

TEST(JoinCore, OuterAppendsUnmatchedGroupsInFirstSeenOrder) {
    const IntKeys probe{{1}}, indexed{{9, 5, 9, 1, 5, 7}};
    const auto r = korvanta::tables::join_rows(probe, 1, indexed, 6, JoinMode::Outer);
    // The match, indexed row 3, comes first, then the groups 9 (rows 0, 2), 5 (rows 1, 4) and 7
    // (row 5).
    EXPECT_EQ(r.second, (std::vector<size_t>{3, 0, 2, 1, 4, 5}));
    EXPECT_EQ(r.first, (std::vector<size_t>{0, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow}));
}

TEST(JoinCore, LeftKeepsUnmatchedProbeRowsAndEmptyIndexMatchesNothing) {
    const IntKeys probe{{4, 4}}, indexed{{}};
    const auto r = korvanta::tables::join_rows(probe, 2, indexed, 0, JoinMode::Left);
    EXPECT_EQ(r.first, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(r.second, (std::vector<size_t>{kNoRow, kNoRow}));
}

}  // namespace

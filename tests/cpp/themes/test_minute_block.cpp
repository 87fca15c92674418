/*
 * Checks how minute data is validated and addressed before features are computed from it. Shape
 * checks turn a list of extents into a MinuteShape, MinuteBlock pairs that shape with owned or
 * borrowed values, and check_segments tests segment bounds against it. Refusals are compared by
 * message through value_error, so both the wording and the order of the checks are part of what is
 * fixed here.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "themes/minute_block.hpp"

namespace th = korvanta::themes;

namespace {

// Returns the message of the error that the call throws, or an empty string when it throws
// nothing. The kind must be Value; an exception of another type is not caught and fails the test.
std::string value_error(auto&& call) {
    try {
        call();
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MinuteShape, ChecksRunInOrder) {
    const std::vector<size_t> three{2, 3, 4};
    // Breaks two rules at once, 33 fields and no day; the field message must win, which shows that
    // fields are checked before days.
    const std::vector<size_t> few_fields_no_day{0, 3, 4, 33};
    const std::vector<size_t> no_day{0, 3, 4, 34};
    EXPECT_EQ(value_error([&] { th::check_minute_shape(three, th::kSegmentDayChecks); }),
              "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)");
    EXPECT_EQ(value_error([&] { th::check_minute_shape(few_fields_no_day, th::kSegmentDayChecks); }),
              "minute_data字段数不足，至少需要34列");
    EXPECT_EQ(value_error([&] { th::check_minute_shape(no_day, th::kSegmentDayChecks); }),
              "minute_data至少需要1天数据");
    // The from-minute grid checks only the dimension count here.
    const th::MinuteShape s = th::check_minute_shape(few_fields_no_day, th::kFromMinuteChecks);
    EXPECT_EQ(s.n_fields, 33u);
    EXPECT_EQ(s.n_days, 0u);
}

TEST(MinuteShape, HugeExtentsAreRefused) {
    // The extents pass the field and day checks, but their product is 2^80, which wraps to 0 in a
    // 64-bit size_t. The refusal must come before such a product is used as a size.
    const std::vector<size_t> huge{1u << 20, 1u << 20, 1u << 20, 1u << 20};
    EXPECT_NE(value_error([&] { th::check_minute_shape(huge, th::kSegmentDayChecks); }), "");
}

TEST(MinuteBlock, DayBlocksAreContiguousRuns) {
    const th::MinuteShape shape{3, 2, 4, 5};
    std::vector<double> v(shape.size());
    // Every value equals its own flat index, so a value read back tells which position was read. A
    // day is 2*4*5 = 40 values, hence day 1 starts at 40.
    std::iota(v.begin(), v.end(), 0.0);
    const th::MinuteBlock block(shape, v);
    const auto day1 = block.day(1);
    ASSERT_EQ(day1.size(), 2u * 4 * 5);
    EXPECT_EQ(day1.front(), 40.0);
    EXPECT_EQ(block.at(2, 1, 3, 4), static_cast<double>(shape.index(2, 1, 3, 4)));
    EXPECT_EQ(shape.index(2, 1, 3, 4), ((2u * 2 + 1) * 4 + 3) * 5 + 4);
    EXPECT_THROW(block.day(3), korvanta::Error);
    EXPECT_NE(value_error([&] { th::MinuteBlock(shape, std::vector<double>(3)); }), "");
}

TEST(MinuteBlock, BorrowedBlocksReadInPlace) {
    const th::MinuteShape shape{2, 1, 2, 3};
    std::vector<double> v(shape.size());
    std::iota(v.begin(), v.end(), 0.0);
    th::MinuteBlock block = th::MinuteBlock::borrowed(shape, v);
    // Equal pointers prove that the block reads the caller's memory and makes no copy, so v has to
    // outlive the block.
    EXPECT_EQ(block.day(1).data(), v.data() + 6);
    const th::MinuteBlock moved = std::move(block);
    // The flat index is ((1*1 + 0)*2 + 1)*3 + 2 = 11, the last value.
    EXPECT_EQ(moved.at(1, 0, 1, 2), 11.0);
    th::MinuteBlock owned(shape, v);
    const th::MinuteBlock owned_moved = std::move(owned);
    // An owning block must still read its values after a move, just as the borrowed one does.
    EXPECT_EQ(owned_moved.day(1)[0], 6.0);
    EXPECT_NE(value_error([&] { th::MinuteBlock::borrowed(shape, std::span<const double>(v).first(5)); }), "");
}

// One call of check_segments on a day of 10 minutes and 3 stocks, with a piece of the message it
// must give.
struct SegmentCase {
    std::vector<th::SegmentBounds> bounds;
    size_t n_days, n_fields;
    bool has_combination;
    std::string fragment;  // "" when accepted
};

// GoogleTest finds this by argument lookup and shows the fragment in place of the raw bytes of the
// struct.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << '"' << c.fragment << '"'; }

class SegmentChecks : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentChecks, RefusesBeforeAnyWork) {
    const SegmentCase& c = GetParam();
    const th::MinuteShape shape{c.n_days, 10, 3, c.n_fields};
    std::vector<std::string> names;
    // The first segment is named open and later ones close, so a message can be checked for both
    // index and name.
    for (size_t i = 0; i < c.bounds.size(); ++i) names.push_back(i == 0 ? "open" : "close");
    const std::string message = value_error([&] { th::check_segments(shape, names, c.bounds, c.has_combination); });
    if (c.fragment.empty()) {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
}

// Bounds exclude their end: {0, 10} fits a 10-minute day and {5, 11} does not, while {4, 4} is
// empty and refused. Segments may overlap, as the first case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentChecks,
    ::testing::Values(SegmentCase{{{0, 10}, {5, 6}}, 2, 20, true, ""},
                      SegmentCase{{}, 0, 3, true, ""},               // no segment: nothing to read
                      SegmentCase{{{0, 10}}, 0, 20, false, ""},      // no combination: no day needed
                      SegmentCase{{{0, 10}, {5, 11}}, 2, 20, true, "segment 1 ('close')"},
                      SegmentCase{{{4, 4}}, 2, 20, true, "segment 0 ('open')"},
                      SegmentCase{{{6, 5}}, 2, 20, true, "start < end"},
                      SegmentCase{{{0, 10}}, 2, 19, true, "at least 20"},
                      SegmentCase{{{0, 10}}, 0, 20, true, "no day"}));

TEST(SegmentChecks, LengthsMustAgree) {
    const th::MinuteShape shape{1, 10, 3, 20};
    const std::vector<std::string> names{"open", "close"};
    const std::vector<th::SegmentBounds> bounds{{0, 5}};
    EXPECT_EQ(value_error([&] { th::check_segments(shape, names, bounds, true); }),
              "segments和segment_bounds长度不一致: segment_bounds holds 1 value, fewer than the 2 of segments");
}

/*
 * Pins the rules for choosing comparison stocks and for the small statistics used beside them.
 * Bucket tests map a code to its prefix group, window tests cut a run of neighbouring codes around
 * an anchor, and the remaining tests fix how NaN, infinities, constant series and gaps are
 * treated. The window cases share one ten-code list and state their answer as inclusive positions
 * in it, so changing ten_codes() shifts what they mean.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"
#include "meeting/selection.hpp"
#include "error_text.hpp"

namespace mt = korvanta::meeting;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The single-digit suffixes keep text order equal to index order; a "c10" would sort between "c1"
// and "c2".
std::vector<std::string> ten_codes() {
    std::vector<std::string> codes;
    for (int i = 0; i < 10; ++i) codes.push_back("c" + std::to_string(i));
    return codes;
}

// Runs f through error_text with the Value kind, so the tests below compare only the message.
std::string value_error_text(const std::function<void()>& f) { return error_text(korvanta::ErrorKind::Value, f); }

struct BucketCase {
    const char* code;
    const char* bucket;
};

class MeetingBucket : public testing::TestWithParam<BucketCase> {};

TEST_P(MeetingBucket, OfCode) { EXPECT_EQ(mt::symbol_bucket(GetParam().code), GetParam().bucket); }

// Only the prefix 68 takes two characters; other codes use their first character, and a short or
// empty code is returned whole. The last case shows that a character means a full UTF-8 sequence,
// not a byte. Its literal is split because the hex escape would otherwise swallow the "1".
INSTANTIATE_TEST_SUITE_P(Codes, MeetingBucket,
                         testing::Values(BucketCase{"", ""}, BucketCase{"688001", "68"}, BucketCase{"68", "68"},
                                         BucketCase{"600000", "6"}, BucketCase{"6", "6"}, BucketCase{"000001", "0"},
                                         BucketCase{"300750", "3"}, BucketCase{"830001", "8"},
                                         BucketCase{"\xC3\xA9" "1", "\xC3\xA9"}));

struct WindowCase {
    int anchor;
    uint64_t size;
    // Both ends are inclusive, hence the + 1 when the expected range is built.
    int first, last;
};

class MeetingCodeWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(MeetingCodeWindow, AroundTheAnchor) {
    const WindowCase c = GetParam();
    const auto codes = ten_codes();
    const auto got = mt::select_code_neighbors(codes, codes[c.anchor], c.size);
    const std::vector<std::string> want(codes.begin() + c.first, codes.begin() + c.last + 1);
    EXPECT_EQ(got, want);
}

// An even size puts the extra stock after the anchor: size 4 at 5 gives 4..7. A window running
// past an end slides back to keep its size, so size 4 at 9 gives 6..9. A size beyond the list
// returns all ten, and size 0 still returns the anchor.
INSTANTIATE_TEST_SUITE_P(TenCodes, MeetingCodeWindow,
                         testing::Values(WindowCase{1, 4, 0, 3}, WindowCase{9, 4, 6, 9}, WindowCase{5, 4, 4, 7},
                                         WindowCase{5, 5, 3, 7}, WindowCase{3, 10, 0, 9}, WindowCase{3, 1000, 0, 9},
                                         WindowCase{7, 1, 7, 7}, WindowCase{7, 0, 7, 7},
                                         WindowCase{0, 3, 0, 2}));

TEST(MeetingCodeWindow, HundredAroundTheMiddleHas49BeforeAnd50After) {
    std::vector<std::string> codes;
    // All codes have six digits, so text order matches numeric order.
    for (int i = 0; i < 300; ++i) codes.push_back(std::to_string(100000 + i));
    const auto got = mt::select_code_neighbors(codes, codes[150], 100);
    ASSERT_EQ(got.size(), 100u);
    // (100 - 1) / 2 = 49 codes come before the anchor, so the window runs from 150 - 49 = 101 to
    // 150 + 50 = 200.
    EXPECT_EQ(got.front(), codes[101]);
    EXPECT_EQ(got.back(), codes[200]);
}

TEST(MeetingCodeWindow, Errors) {
    EXPECT_EQ(value_error_text([] { mt::select_code_neighbors({}, "a", 3); }), "同组股票列表为空");
    // The anchor must match a whole code: "c1" being present does not satisfy "c10".
    EXPECT_EQ(value_error_text([] { mt::select_code_neighbors(ten_codes(), "c10", 3); }),
              "未在候选股票中找到锚点股票: c10");
}

// Code 688001 is left out although it starts with 6, because its bucket is "68".
TEST(MeetingSameBucket, KeepsDuplicatesAndSorts) {
    EXPECT_EQ(mt::same_bucket_symbols({"600001", "000002", "688001", "600000", "600000"}, "6"),
              (std::vector<std::string>{"600000", "600000", "600001"}));
}

TEST(MeetingFiniteStatistics, MeanAndDeviation) {
    EXPECT_EQ(mt::mean_finite(std::vector<double>{kNaN, kInf}), 0.0);
    EXPECT_EQ(mt::mean_finite(std::vector<double>{1.0, kNaN, 3.0, -kInf}), 2.0);
    EXPECT_EQ(mt::std_finite(std::vector<double>{5.0, kNaN}), 0.0);
    // The finite values 1, 2, 3, 4 have mean 2.5 and squared deviations summing to 5. Dividing by
    // n - 1 = 3 makes this the sample deviation.
    EXPECT_DOUBLE_EQ(mt::std_finite(std::vector<double>{1.0, 2.0, kInf, 3.0, 4.0}), std::sqrt(5.0 / 3.0));
}

TEST(MeetingFiniteStatistics, Correlation) {
    const std::vector<double> x{1, 2, 3, 4, 5};
    EXPECT_EQ(mt::correlation(std::vector<double>{2, 2, 2, 2, 2}, x), 0.0);          // constant side
    // Only the pair (1, 4) is fully finite, and one pair is too few for a correlation, so the
    // result is 0.
    EXPECT_EQ(mt::correlation(std::vector<double>{1, kNaN, kNaN}, std::vector<double>{4, 5, 6}), 0.0);
    EXPECT_DOUBLE_EQ(mt::correlation(x, std::vector<double>{10, 8, 6, 4, 2}), -1.0);
    // Pairs with a non-finite side are dropped; the shorter length bounds the pairs.
    EXPECT_DOUBLE_EQ(mt::correlation(std::vector<double>{1, kNaN, 3, 4}, std::vector<double>{2, 100, 6, 8, 99, 98}),
                     1.0);
}

TEST(MeetingFillMissing, ForwardThenBackwardThenZero) {
    std::vector<double> s{kNaN, 2.0, kNaN, kInf, kNaN};
    mt::fill_missing(s);
    // Only NaN counts as missing: the infinity stays and is carried forward into the last slot.
    // Index 2 shows the order of the passes, since filling backward first would have put the
    // infinity there instead of 2.
    EXPECT_EQ(s, (std::vector<double>{2.0, 2.0, 2.0, kInf, kInf}));
    std::vector<double> none{kNaN, kNaN};
    mt::fill_missing(none);
    EXPECT_EQ(none, (std::vector<double>{0.0, 0.0}));
}

}  // namespace

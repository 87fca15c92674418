/*
 * Pins down the edge cases of numeric helpers, bounds checks and a thread pool: NaN and infinity,
 * overflow, empty input, ties and lengths that disagree. Most tests call a helper and compare its
 * result directly. The bounds tests run a check inside kind_thrown, which turns a thrown Error
 * into its kind and text, so that both who is at fault and the wording are compared. The pool test
 * takes a run in one piece as the reference for runs in many.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/line_sums.hpp"
#include "core/numeric.hpp"
#include "core/pool.hpp"

using namespace korvanta;

TEST(TotalOrder, NanSortsLastWithoutUndefinedBehaviour) {
    const double nan = std::nan("");
    std::vector<double> v = {3.0, nan, -1.0, nan, 2.0, -INFINITY, INFINITY};
    // NaN breaks the ordering that std::sort demands of a plain <, so the helper has to place it
    // itself, after even positive infinity.
    sort_nan_last(v);
    EXPECT_EQ(v[0], -INFINITY);
    EXPECT_EQ(v[1], -1.0);
    EXPECT_EQ(v[2], 2.0);
    EXPECT_EQ(v[3], 3.0);
    EXPECT_EQ(v[4], INFINITY);
    EXPECT_TRUE(std::isnan(v[5]) && std::isnan(v[6]));
}

TEST(TotalOrder, StableArgsortKeepsTies) {
    const double nan = std::nan("");
    std::vector<double> keys = {1.0, nan, 1.0, 0.0};
    auto idx = argsort_stable_nan_last<double>(keys);
    // 0.0 at index 3 comes first, the two 1.0 keys keep their input order 0 then 2, and the NaN at
    // index 1 goes last.
    EXPECT_EQ(idx, (std::vector<size_t>{3, 0, 2, 1}));
}

TEST(TotalOrder, IeeeTotalOrderKey) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This order looks at the sign where < does not: a negative NaN stands below -INFINITY, and
    // -0.0 below 0.0 though the two compare equal.
    const std::vector<double> ascending = {-nan, -INFINITY, -1.0, -0.0, 0.0, 1e-300, 1.0, INFINITY, nan};
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_TRUE(TotalOrderLess{}(ascending[i], ascending[i + 1])) << i;
        EXPECT_FALSE(TotalOrderLess{}(ascending[i + 1], ascending[i])) << i;
    }
    // A value must not be less than itself, or the comparison could not be used for sorting.
    EXPECT_FALSE(TotalOrderLess{}(1.0, 1.0));
}

TEST(SaturatingCast, NanAndRange) {
    EXPECT_EQ(saturating_cast<int64_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<int64_t>(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_cast<int64_t>(-1e300), std::numeric_limits<int64_t>::min());
    // As a double this literal rounds up to 2^63, one past the largest int64_t, so it has to be
    // clamped; a plain cast would be undefined.
    EXPECT_EQ(saturating_cast<int64_t>(9.223372036854775807e18), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_cast<uint32_t>(-5.0), 0u);
    // The fraction is dropped toward zero, not rounded down to -3.
    EXPECT_EQ(saturating_cast<int32_t>(-2.9), -2);
    EXPECT_EQ(saturating_cast<uint8_t>(300.0), 255);
}

TEST(CheckedArithmetic, ThrowsOnOverflow) {
    // 2^20 times 2^20 is 2^40, which needs the 64-bit type named in the template argument; with
    // 2^40 twice the product is 2^80 and must throw.
    EXPECT_EQ(checked_mul<uint64_t>(1u << 20, 1u << 20), uint64_t(1) << 40);
    EXPECT_THROW(checked_mul<uint64_t>(uint64_t(1) << 40, uint64_t(1) << 40), Error);
    EXPECT_THROW(checked_add<uint32_t>(0xffffffffu, 1u), Error);
    EXPECT_EQ(saturating_add<int32_t>(std::numeric_limits<int32_t>::max(), 1), std::numeric_limits<int32_t>::max());
    // Plain unsigned subtraction would wrap to 4294967295 here.
    EXPECT_EQ(saturating_sub<uint32_t>(1u, 2u), 0u);
}

TEST(SettingCount, DigitsWithOptionalPlusOnly) {
    EXPECT_EQ(parse_decimal_u64("60"), 60u);
    EXPECT_EQ(parse_decimal_u64("+60"), 60u);
    EXPECT_EQ(parse_decimal_u64("0"), 0u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    // 18446744073709551616 is 2^64, one more than the type holds; unchecked arithmetic would wrap
    // it to 0. Blanks on either side and a second sign are refused as well.
    for (const char* bad : {"", "+", "++5", "-5", " 60", "60 ", "5s", "18446744073709551616", "99999999999999999999"})
        EXPECT_FALSE(parse_decimal_u64(bad).has_value()) << bad;
}

TEST(Pool, OrderedConcatDoesNotDependOnPieces) {
    // Covers the half-open range from b up to but not including e, so adjoining pieces neither
    // overlap nor leave a gap.
    auto square_range = [](size_t b, size_t e) {
        std::vector<size_t> out;
        for (size_t i = b; i < e; ++i) out.push_back(i * i);
        return out;
    };
    auto one = pool::ordered_concat<size_t>(1000, 1, square_range);
    // 7 and 64 do not divide 1000, so the pieces cannot be of equal size, and 5000 asks for more
    // pieces than there are items.
    for (size_t pieces : {2, 7, 64, 5000}) {
        pool::DedicatedPool p(3, "pool: ");
        auto many = p.run([&] { return pool::ordered_concat<size_t>(1000, pieces, square_range); });
        EXPECT_EQ(many, one);
    }
}

TEST(Moments, MeanAndPopulationDeviation) {
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    const MeanSd m = population_mean_sd(x);
    EXPECT_DOUBLE_EQ(m.mean, 2.5);
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, and 5 / 4 is 1.25.
    EXPECT_DOUBLE_EQ(m.sd, std::sqrt(1.25));  // divisor n, not n - 1
    // Empty input gives NaN for both results and does not throw.
    const MeanSd none = population_mean_sd({});
    EXPECT_TRUE(std::isnan(none.mean) && std::isnan(none.sd));
}

TEST(LineSums, SlopeOfAnExactLineAndAFlatX) {
    // The points lie on y = 2x + 1 except the fifth y, which has no x. Counting it would change n
    // and the slope.
    const std::vector<double> x = {0.0, 1.0, 2.0, 3.0}, y = {1.0, 3.0, 5.0, 7.0, 99.0};  // y may be longer
    const LineSums s = line_sums(x, y);
    EXPECT_EQ(s.n, 4.0);
    EXPECT_DOUBLE_EQ(s.slope_numerator() / s.denominator(), 2.0);
    const std::vector<double> flat = {2.0, 2.0, 2.0};
    // The denominator is exactly zero when x does not vary, so a caller can test for that before
    // dividing.
    EXPECT_EQ(line_sums(flat, y).denominator(), 0.0);
}

namespace {

// The kind of korvanta::Error that `f` throws, or nothing when it returns.
template <class F>
std::optional<ErrorKind> kind_thrown(F f, std::string* text = nullptr) {
    // Exceptions other than Error pass through and fail the test. The text is written only when an
    // Error is caught, so after a plain return it still holds what it held before.
    try {
        f();
    } catch (const Error& e) {
        if (text) *text = e.what();
        return e.kind();
    }
    return std::nullopt;
}

}  // namespace

// Arrays meant to pair: the one at odds is named beside one holding the
// length most of them share, whichever position it has; with two, the first
// argument is the reference.
TEST(Bounds, EqualLengthsNameTheArrayAtOddsBesideOneOfTheCommonLength) {
    // In the first row three arrays share 20, so volume with 21 is at odds and exchtime, the first
    // of the three, stands beside it. A rule that is not empty goes before the message, and a
    // count of 1 drops the plural s from the unit. No text means the check must return.
    struct Case {
        std::vector<NamedLength> arrays;
        std::string_view rule, unit;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {{{"volume", 21}, {"exchtime", 20}, {"price", 20}, {"flag", 20}}, "", "values",
         "volume holds 21 values, more than the 20 of exchtime"},
        {{{"exchtime", 19}, {"order", 20}, {"volume", 20}}, "所有输入数组长度必须相同", "values",
         "所有输入数组长度必须相同: exchtime holds 19 values, fewer than the 20 of order"},
        {{{"a", 3}, {"b", 1}}, "", "rows", "b holds 1 row, fewer than the 3 of a"},
        {{{"a", 0}, {"b", 1}}, "", "values", "b holds 1 value, more than the 0 of a"},
        {{{"a", 4}, {"b", 4}, {"c", 4}}, "", "values", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string text;
        const auto kind = kind_thrown([&] { require_equal_lengths(c.arrays, c.rule, c.unit); }, &text);
        if (!c.text) {
            EXPECT_EQ(kind, std::nullopt);
            continue;
        }
        EXPECT_EQ(kind, ErrorKind::Value);
        EXPECT_EQ(text, *c.text);
    }
}

// A check of the caller's input is a ValueError naming the arguments; the
// check of what the code itself built is the internal failure.
TEST(Bounds, CallerFormsRaiseValueErrorAndInvariantFormsTheInternalFailure) {
    const std::vector<double> three(3), two(2);
    const std::span<const double> s3(three), s2(two);
    std::string text;
    // The first array sets the length and the others must reach it. A longer one is accepted, as
    // the later call with 2 times and 3 prices shows.
    EXPECT_EQ(kind_thrown([&] { require_as_long_as(named("times", s3), named("prices", s3), named("volumes", s2)); },
                          &text),
              ErrorKind::Value);
    EXPECT_EQ(text, "volumes holds 2 values, fewer than the 3 of times");
    // Three elements are required and the shorter span has two, so the index reported is 2, the
    // first one it lacks.
    EXPECT_EQ(kind_thrown([&] { invariant_at_least(3, s3, s2); }, &text), ErrorKind::Internal);
    EXPECT_EQ(text, "index out of bounds: the len is 2 but the index is 2");
    EXPECT_EQ(kind_thrown([&] { require_as_long_as(named("times", s2), named("prices", s3)); }), std::nullopt);
    EXPECT_EQ(kind_thrown([&] { invariant_at_least(2, s3, s2); }), std::nullopt);

    EXPECT_EQ(kind_thrown([&] { (void)at_checked(s2, 2); }, &text), ErrorKind::Value);
    EXPECT_EQ(text, "index out of bounds: the len is 2 but the index is 2");
    EXPECT_EQ(kind_thrown([&] { (void)invariant_at(s2, 5); }, &text), ErrorKind::Internal);
    EXPECT_EQ(text, "index out of bounds: the len is 2 but the index is 5");
    // Comparing addresses shows that a reference to the element itself comes back, not a copy.
    EXPECT_EQ(&at_checked(s3, 2), &three[2]);
    EXPECT_EQ(&invariant_at(s3, 0), &three[0]);
}

TEST(Bounds, NanWhereValuesMustBeOrderedIsAValueError) {
    const std::vector<double> values = {1.0, std::nan(""), 2.0};
    std::string text;
    EXPECT_EQ(kind_thrown([&] { require_no_nan<double>(values); }, &text), ErrorKind::Value);
    EXPECT_EQ(text, "NaN cannot be ordered");
    EXPECT_EQ(kind_thrown([&] { require_no_nan<double>(values, "NaN cannot be compared while ranking"); }, &text),
              ErrorKind::Value);
    EXPECT_EQ(text, "NaN cannot be compared while ranking");
    // Infinity has a place in the order, so it passes where NaN does not.
    const std::vector<double> clean = {1.0, -INFINITY};
    EXPECT_EQ(kind_thrown([&] { require_no_nan<double>(clean); }), std::nullopt);
}

TEST(Pool, ThreadCountsBeyondTheMachineAreNamedWithTheLimit) {
    const size_t limit = pool::thread_count_limit();
    EXPECT_GE(limit, pool::available_cpus());
    // The limit itself is still allowed. It depends on the machine, so the test asks for it and
    // builds the expected message from it.
    EXPECT_EQ(pool::thread_count_problem(limit, "n_jobs"), std::nullopt);
    EXPECT_EQ(pool::thread_count_problem(1, "n_jobs"), std::nullopt);
    EXPECT_EQ(pool::thread_count_problem(uint64_t{1} << 62, "n_jobs"),
              "n_jobs 不能超过本机的线程数上限 " + std::to_string(limit));
}

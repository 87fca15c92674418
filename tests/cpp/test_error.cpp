/*
 * Checks that doubles become plain decimal text without exponents that reads back to the same
 * value, and pins the wording of a timeout error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"

using korvanta::format_shortest_plain;

TEST(ShortestPlainDecimal, ReadsBackAndNeverUsesExponents) {
    // Includes 1/3, whose binary value has no short decimal form, and both extremes: the smallest
    // subnormal and the largest finite double.
    const double values[] = {2.0, 0.5, 1e-7, 1e21, 123.456, -0.25, 1.0 / 3.0, 5e-324, 1.7976931348623157e308};
    for (double v : values) {
        const std::string text = format_shortest_plain(v);
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        // Exact equality is intended: the text must carry enough digits to restore the same
        // double.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(ShortestPlainDecimal, KnownForms) {
    EXPECT_EQ(format_shortest_plain(2.0), "2");
    EXPECT_EQ(format_shortest_plain(0.5), "0.5");
    EXPECT_EQ(format_shortest_plain(1e-7), "0.0000001");
    EXPECT_EQ(format_shortest_plain(1e21), "1000000000000000000000");
    EXPECT_EQ(format_shortest_plain(0.0), "0");
    // Non-finite values have fixed spellings: NaN in mixed case, infinities in lower case.
    EXPECT_EQ(format_shortest_plain(std::nan("")), "NaN");
    EXPECT_EQ(format_shortest_plain(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_shortest_plain(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TimeoutErrorText, FormatsMessageAndSeconds) {
    korvanta::TimeoutError e{"x", 2.5};
    EXPECT_EQ(e.text(), "计算超时: x (耗时 2.5秒)");
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/view.hpp"

using namespace korvanta;

TEST(View, DenseViewsFollowCOrder) {
    const std::vector<int64_t> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const auto m = View2<int64_t>::dense(v.data(), 3, 4);
    EXPECT_EQ(m(2, 1), 9);
    EXPECT_EQ(m.row(1)[3], 7);
    EXPECT_EQ(m.column(2)[2], 10);
    EXPECT_EQ(m.column(2).size, 3u);
    const auto c = View3<int64_t>::dense(v.data(), 2, 3, 2);
    EXPECT_EQ(c(1, 2, 1), 11);
    EXPECT_EQ(c(0, 1, 0), 2);
    EXPECT_EQ(View1<int64_t>::dense(v)[5], 5);
}

// A column read backwards from a buffer shifted off the element alignment:
// the layouts a NumPy view can have.
TEST(View, ReadsNegativeAndUnalignedStrides) {
    const std::vector<double> values = {1.5, -2.0, 3.25, 4.0, -5.5, 6.0};
    std::vector<char> bytes(values.size() * sizeof(double) + 1);
    std::memcpy(bytes.data() + 1, values.data(), values.size() * sizeof(double));
    const char* base = bytes.data() + 1;
    // values as a 3 x 2 matrix, transposed, rows walked from the last one.
    const View2<double> m{base + 1 * sizeof(double), 2, 3, -static_cast<ptrdiff_t>(sizeof(double)),
                          2 * static_cast<ptrdiff_t>(sizeof(double))};
    EXPECT_EQ(m(0, 0), -2.0);
    EXPECT_EQ(m(0, 2), 6.0);
    EXPECT_EQ(m(1, 1), 3.25);
    const View1<double> backwards{base + 5 * sizeof(double), 6, -static_cast<ptrdiff_t>(sizeof(double))};
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(backwards[i], values[values.size() - 1 - i]);
}

/*
 * Checks column_gram bit for bit against a scalar loop, over 54 combinations of kernel, row count,
 * column count and block size. The test fills a padded row-major matrix from a seeded generator,
 * lets the chosen kernel write its result, then recomputes each entry with b >= a through
 * reference_entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "stats/statistics/column_gram.hpp"

namespace st = korvanta::stats;

namespace {

// The plain loop every variant must reproduce bit for bit.
double reference_entry(const std::vector<double>& z, size_t rows, size_t stride, size_t a, size_t b, size_t block) {
    // Floating-point sums depend on the order of addition, so this loop fixes that order: one
    // running sum for block 0, otherwise a subtotal per block, added in row order.
    double total = 0.0;
    if (block == 0) {
        for (size_t r = 0; r < rows; ++r) total += z[r * stride + a] * z[r * stride + b];
        return total;
    }
    for (size_t r0 = 0; r0 < rows; r0 += block) {
        double part = 0.0;
        // The test on rows ends the last block early: 600 rows in blocks of 64 give nine full
        // blocks and one of 24.
        for (size_t r = r0; r < rows && r < r0 + block; ++r) part += z[r * stride + a] * z[r * stride + b];
        total += part;
    }
    return total;
}

// Unlike ==, comparing bytes tells 0.0 from -0.0.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

// Shapes that leave partial register blocks, partial tiles and partial row
// passes, in both orders of addition and on every variant this CPU runs.
class ColumnGram : public ::testing::TestWithParam<std::tuple<st::GramKernel, size_t, size_t, size_t>> {};
TEST_P(ColumnGram, MatchesThePlainLoopBitForBit) {
    const auto [kernel, rows, cols, block] = GetParam();
    // GTEST_SKIP returns from the test body, so an unsupported kernel is never called.
    if (!st::gram_kernel_runs(kernel)) GTEST_SKIP() << "variant not supported by this CPU";
    const size_t stride = st::gram_stride(cols);
    // The seed depends on the shape alone, so every kernel and block size gets the same data for a
    // given shape.
    std::mt19937_64 rng(rows * 131 + cols);
    std::normal_distribution<double> normal;
    std::vector<double> z(rows * stride, 0.0);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) z[r * stride + c] = normal(rng) * (c % 3 == 0 ? 1e6 : 1e-3);
    st::AlignedDoubles gram = st::aligned_zeros(cols * stride);
    st::column_gram({z.data(), rows, cols, stride}, block, gram.get(), kernel);
    // Only the diagonal and the entries right of it are compared; nothing here fixes what the
    // lower triangle holds.
    for (size_t a = 0; a < cols; ++a)
        for (size_t b = a; b < cols; ++b)
            ASSERT_TRUE(same_bits(gram[a * stride + b], reference_entry(z, rows, stride, a, b, block)))
                << "entry " << a << "," << b;
}
INSTANTIATE_TEST_SUITE_P(Stats, ColumnGram,
                         ::testing::Combine(::testing::Values(st::GramKernel::Plain, st::GramKernel::Avx2,
                                                              st::GramKernel::Avx512),
                                            ::testing::Values(size_t{1}, size_t{63}, size_t{600}),
                                            ::testing::Values(size_t{1}, size_t{7}, size_t{150}),
                                            ::testing::Values(size_t{0}, size_t{64})));

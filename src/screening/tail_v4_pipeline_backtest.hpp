// Ten-group back-test of a block of derived factors, as the candidate
// screening uses it: rank IC per holding period, group returns per usable
// date and a row of ten summary statistics per factor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvanta::screening {

// Strided read-only views (strides in elements).
struct MatrixViewF32 {
    const float* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 1;
    float at(size_t r, size_t c) const {
        return data[static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride];
    }
    static MatrixViewF32 dense(const float* p, size_t rows, size_t cols) {
        return {p, rows, cols, static_cast<ptrdiff_t>(cols), 1};
    }
};

struct BlockViewF32 {
    const float* data = nullptr;
    size_t dates = 0, stocks = 0, factors = 0;
    ptrdiff_t date_stride = 0, stock_stride = 0, factor_stride = 1;
    float at(size_t d, size_t s, size_t k) const {
        return data[static_cast<ptrdiff_t>(d) * date_stride + static_cast<ptrdiff_t>(s) * stock_stride +
                    static_cast<ptrdiff_t>(k) * factor_stride];
    }
    static BlockViewF32 dense(const float* p, size_t d, size_t s, size_t k) {
        return {p, d, s, k, static_cast<ptrdiff_t>(s * k), static_cast<ptrdiff_t>(k), 1};
    }
};

struct LegacyBacktestResult {
    std::vector<int32_t> ic_dates;
    std::vector<float> ic_values;
    // IC_mean, IR, annualized_return, sharpe_ratio, max_drawdown, date_size,
    // ratio_mean, hedge_annualized_return, hedge_annualized_sharpe_ratio, hedge_max_drawdown
    std::array<double, 10> stats{};
};

inline constexpr const char* kLegacyBacktestShapeError = "legacy backtest 输入形状不匹配";

// Ranks 0..n-1 by a stable ascending sort, NaN after every number.
std::vector<uint32_t> ordinal_ranks(std::span<const float> values);

// One result per factor, or the shape error text. `gap` must be at least 1.
std::variant<std::vector<LegacyBacktestResult>, std::string> legacy_backtest_block_f32(
    const BlockViewF32& block, const MatrixViewF32& ret, const MatrixViewF32& ret_sum,
    const MatrixViewF32& restrict_mask, std::span<const float> index_ret, std::span<const int32_t> dates,
    int32_t backtest_start, uint64_t gap);

}  // namespace korvanta::screening

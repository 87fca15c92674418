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

#include "core/view.hpp"

namespace korvanta::screening {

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
    const View3<float>& block, const View2<float>& ret, const View2<float>& ret_sum,
    const View2<float>& restrict_mask, std::span<const float> index_ret, std::span<const int32_t> dates,
    int32_t backtest_start, uint64_t gap);

}  // namespace korvanta::screening

// Exact legacy style neutralisation of a (dates x stocks x factors) block:
// each date-factor is regressed on that date's style exposures through the
// regression operator the style loader precomputed for the full cross-section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "screening/tail_v4_pipeline/backtest.hpp"

namespace korvanta::screening {

inline constexpr const char* kNeutralizeShapeError = "legacy neutralize exact 输入形状不匹配";

// The style code of a block stock: its first 6 bytes when it is longer and
// byte 6 begins a character (600000.SH -> 600000), else the whole code.
std::string_view style_code_of(std::string_view code);

// Row-major D x S x F residuals (NaN where none is computed), or the shape error.
std::variant<std::vector<float>, std::string> neutralize_block_legacy_exact(
    const io_neutralization::IOOptimizedStyleData& style, const View3<float>& block, std::span<const int32_t> dates,
    std::span<const std::string> stocks, bool rank_before, size_t min_valid);

}  // namespace korvanta::screening

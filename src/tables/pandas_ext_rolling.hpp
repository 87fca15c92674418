// Statistics over time windows of an irregularly spaced series: for each
// point, the values whose times lie within `window` after it (forward) or
// before it (backward), both ends closed.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace korvanta::tables {

enum class WindowDirection { Forward, Backward };

// One entry per time, NaN where the statistic is undefined. `values` must be
// at least as long as `times` (ValueError otherwise); an unknown `stat_type`
// is refused with ValueError "不支持的统计类型: {}", empty times included.
// A point's result depends only on the values inside its window.
std::vector<double> rolling_window_stat(std::span<const double> times, std::span<const double> values,
                                        double window, const std::string& stat_type, bool include_current,
                                        WindowDirection direction);

}  // namespace korvanta::tables

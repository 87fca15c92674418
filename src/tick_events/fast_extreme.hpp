// Half-extreme timing by bisection: the fast form on the calling thread and
// the super form in parallel blocks on the process-wide pool. Both share one
// row computation; the super form differs in where a non-finite midpoint
// sends a falling search and in a linear fallback when bisection finds nothing.
#pragma once

#include <vector>

#include "tick_events/time_series.hpp"

namespace korvanta::tick_events {

struct BisectRules {
    bool nonfinite_mid_narrows_falling = false;  // falling search: hi = mid - 1
    bool linear_fallback = false;
};

inline constexpr BisectRules kFastRules{false, false};
inline constexpr BisectRules kSuperRules{true, true};

// Result of row i whose window holds the rows i+1 .. end-1 (end > i + 1),
// or `keep` (the window length) when nothing is found. NaN where the rules say.
double half_extreme_bisect_row(const std::vector<double>& t, std::span<const double> prices, size_t i,
                               size_t end, double keep, Direction direction, BisectRules rules);

// One past the last row inside row i's window: the first k >= from whose
// time difference to row i exceeds the window or is NaN; n when none does.
size_t window_end(const std::vector<double>& t, size_t i, size_t from, double window);

std::vector<double> fast_find_half_extreme_time(const HalfMoveArgs& a);
std::vector<double> super_find_half_extreme_time(const HalfMoveArgs& a);

}  // namespace korvanta::tick_events

// Pieces the large resting-order files share: one side of a snapshot's book
// and the time arithmetic. Internal to src/large_orders/.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "large_orders/allo_microstructure.hpp"

namespace korvanta::large_orders::detail {

inline const std::array<BookLevel, kLevels>& side_levels(const AlloSnapshot& s, bool bid) {
    return bid ? s.bids : s.asks;
}

// Time bounds are formed one width up, so a window that reaches past the
// 64-bit range simply ends at it instead of wrapping around.
using WideTime = __int128;
constexpr WideTime kFiveMinutes = 300'000'000'000;
constexpr WideTime kNoUpperBound = static_cast<WideTime>(std::numeric_limits<int64_t>::max()) + 1;

inline double nanos_between(int64_t from, int64_t to) {
    int64_t d;
    if (!__builtin_sub_overflow(to, from, &d)) return static_cast<double>(d);
    return static_cast<double>(WideTime(to) - WideTime(from));
}
inline double seconds_between(int64_t from, int64_t to) { return nanos_between(from, to) / 1e9; }

}  // namespace korvanta::large_orders::detail

// Pieces of the per-source screening.
#pragma once

#include <cstdint>

namespace korvanta::screening {

// YYYYMMDD of the UTC calendar day holding a nanosecond time stamp (floor
// division, so 1 ns before midnight belongs to the previous day).
int32_t timestamp_ns_to_date_key(int64_t ns);

}  // namespace korvanta::screening

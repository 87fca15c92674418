// Dynamic time warping distances: absolute cell cost, steps of weight one, a
// NaN neighbour passed over (the minimum is NaN only when all three are).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::tick_events {

struct DtwOptions {
    std::optional<uint64_t> radius;  // band half-width; none: no band
    std::optional<double> timeout_seconds;
};

// Reference form on the full cost matrix.
double dtw_distance(std::span<const double> s1, std::span<const double> s2, const DtwOptions& o);
// Two rolling rows, boundary prefill inside the band, widening of a band that
// leaves the end cell unreachable.
double fast_dtw_distance(std::span<const double> s1, std::span<const double> s2, const DtwOptions& o);

struct SuperDtwOptions {
    DtwOptions base;
    bool lower_bound_pruning = true;
    std::optional<double> early_termination_threshold;
};
double super_dtw_distance(std::span<const double> s1, std::span<const double> s2, const SuperDtwOptions& o);

// Per row of `son`, the distance of its z-scored trailing window (by time
// stamp, `minute_back` minutes) to the z-scored template; NaN where undefined.
std::vector<double> rolling_dtw_distance(std::span<const double> son, std::span<const double> dragon,
                                         std::span<const double> exchtime, double minute_back);

}  // namespace korvanta::tick_events

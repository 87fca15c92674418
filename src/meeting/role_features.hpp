// The anchor's 30 scalar and 20 per-minute vector features under one meeting
// profile: peers chosen afresh every minute in an eight-dimensional rank
// space, activity scores and hot flags, and the events built from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/universe.hpp"

namespace korvanta::meeting {

struct MeetingProfile {
    std::string_view name;      // suffix of the feature names
    uint64_t peer_count;        // at most this many peers per minute
    uint64_t burst_window;      // key into the universe's burst maps
    double hot_quantile;        // cross-sectional quantile that makes a stock hot
    double lonely_threshold;    // a minute is lonely below this mean similarity
    uint64_t horizon;           // look-ahead / look-back minutes, relay, head and tail
};

inline constexpr std::array<MeetingProfile, 4> kMeetingProfiles{{
    {"base", 8, 5, 0.9, 0.25, 3},
    {"sensitive", 6, 3, 0.85, 0.35, 2},
    {"smooth", 12, 8, 0.95, 0.2, 5},
    {"crowded", 16, 5, 0.85, 0.4, 4},
}};

inline constexpr size_t kScalarCount = 30;
inline constexpr size_t kVectorCount = 20;

extern const std::array<std::string_view, kScalarCount> kScalarBaseNames;
extern const std::array<std::string_view, kVectorCount> kVectorBaseNames;

struct RoleFeatures {
    std::vector<double> scalars;               // kScalarCount values
    std::vector<std::vector<double>> vectors;  // kVectorCount series of minute_count values
};

// Linear-interpolation quantile of the finite values (0.0 when none); q is
// clamped into [0, 1].
double quantile_linear(std::span<const double> values, double q);

// Average 1-based rank over n of each value; values less than 1e-12 from a
// group's first value share its rank.
std::vector<double> rank_pct_average(std::span<const double> values);

RoleFeatures compute_role_features(const PrecomputedUniverse& universe, const MeetingProfile& profile);

// "{base}_{profile}" for every profile (outer) and base name (inner).
std::vector<std::string> scalar_feature_names();
std::vector<std::string> vector_feature_names();

}  // namespace korvanta::meeting

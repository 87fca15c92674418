// One anchor stock on one date: peer selection, loading, the minute-grid
// universe and the role features under every meeting profile.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvanta::meeting {

struct MeetingFeatures {
    std::vector<double> scalars;               // profile-major, 30 per profile
    std::vector<std::vector<double>> vectors;  // profile-major, 20 per profile
};

// The first failure (selection, any member's files, the anchor) ends the call.
MeetingFeatures personalized_meeting_features(int32_t date, std::string_view symbol, uint64_t universe_size,
                                              std::string_view selection_method);

}  // namespace korvanta::meeting

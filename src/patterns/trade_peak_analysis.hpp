// Volume peaks of one stock-day of trades: large trades that no other trade
// close in time exceeds, each described by 17 statistics of the sizeable
// trades around it (its small peaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::patterns {

struct PeakOptions {
    double top_tier1 = 0.01;   // fraction of trades defining the peak threshold
    double top_tier2 = 0.1;    // ... and the small-peak threshold
    double time_window = 1.0;  // window half-width in seconds
    bool flag_different = false;
    bool with_forth = false;
};

struct PeakTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 17
};

constexpr size_t kPeakColumns = 17;

std::vector<std::string> trade_peak_feature_names();

PeakTable trade_peak_analysis(std::span<const int64_t> times, std::span<const double> volumes,
                              std::span<const int32_t> flags, const PeakOptions& options);

// The 17 statistics of one peak from its small peaks' volumes and distances.
std::vector<double> peak_statistics(double peak_volume, std::span<const double> volumes,
                                    std::span<const double> distances);

}  // namespace korvanta::patterns

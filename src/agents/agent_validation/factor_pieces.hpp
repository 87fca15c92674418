// Shared pieces of the interaction-validation factors of agent trades: the
// reducers that turn per-trade values into one factor, the stamp searches
// that find time windows on the trade tape, and the statistics of the
// agent-pair factors (event synchrony, directed transfer entropy) and of the
// outcome sequences (Lempel-Ziv phrase count).
//
// Every factor of this module is 0.0 where it cannot be computed, never NaN,
// so the reducers drop non-finite values and guard their divisions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::agents::validation {

// Sum of the finite values divided by their count; 0.0 when none is finite.
double mean_finite(std::span<const double> x) noexcept;

// Population deviation (divisor n) of the finite values; 0.0 when fewer than
// two elements, or fewer than two finite ones.
double safe_std(std::span<const double> x) noexcept;

// x clamped to [-100, 100]; 0.0 when x is not finite.
double clamp100(double x) noexcept;

// num / den clamped to [-100, 100]; 0.0 when den is not finite, |den| < 1e-15
// or the quotient is not finite.
double guarded_ratio(double num, double den) noexcept;

// Seconds to nanoseconds, truncated toward zero, saturating; NaN gives 0.
int64_t seconds_to_ns(double seconds) noexcept;

// On ascending stamps: the last index whose stamp equals x when there is
// one, otherwise the number of stamps below x. Empty stamps give 0.
size_t lower_position(std::span<const int64_t> stamps, int64_t x) noexcept;

// On ascending stamps: the number of stamps at most x.
size_t upper_position(std::span<const int64_t> stamps, int64_t x) noexcept;

// Per forward horizon, for each trade, the first trade stamped at least the
// trade's stamp plus the horizon: its price (NaN when there is none) and its
// position (kNoTrade when there is none). One forward sweep per horizon; the
// stamp-plus-horizon sum saturates.
inline constexpr uint64_t kNoTrade = std::numeric_limits<uint64_t>::max();

struct ForwardTables {
    std::vector<std::vector<double>> prices;
    std::vector<std::vector<uint64_t>> positions;
};

ForwardTables build_forward_tables(std::span<const int64_t> stamps,
                                   std::span<const double> prices,
                                   std::span<const double> horizons_sec);

// Index of the first horizon within 1e-9 of seconds, if any.
std::optional<size_t> find_horizon(std::span<const double> horizons_sec, double seconds) noexcept;

// Synchronisation score of event times a against b (nanoseconds, b
// ascending): coincidences within tau = max(min gap of a / 2, 1 ms) minus
// their chance expectation, over sqrt(max(expectation, 1)). 0.0 when either
// list is empty.
double event_sync_q(std::span<const int64_t> a, std::span<const int64_t> b) noexcept;

// Transfer entropy in nats from source to target, both reduced to the levels
// -1, 0, +1 at thresholds of +-0.3; 0.0 for fewer than 20 common steps, never
// negative.
double transfer_entropy_dir(std::span<const double> source,
                            std::span<const double> target) noexcept;

// Phrase count of the Lempel-Ziv parsing of a 0/1 outcome sequence.
size_t lz_phrase_count(std::span<const uint8_t> outcomes);

}  // namespace korvanta::agents::validation

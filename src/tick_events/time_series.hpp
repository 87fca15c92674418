// Row-wise event analytics over one stock-day of trades: half-move timing,
// forward-looking local peaks, follow-trade groups and the time gaps between
// large and small trades. Times arrive as float64 nanoseconds and are turned
// into seconds (divided by 1e9) once per call.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tick_events/budget.hpp"

namespace korvanta::tick_events {

// "pos" and "neg" filter the move's direction; any other text means none.
enum class Direction { Up, Down, Any };
Direction parse_direction(std::string_view text);

struct HalfMoveArgs {
    std::span<const double> times;   // nanoseconds; defines the row count
    std::span<const double> prices;  // at least as long as times
    double time_window = 5.0;        // seconds
    Direction direction = Direction::Any;
    std::optional<double> timeout_seconds;
};

// The crossing a half-extreme row searches for, chosen from the window's
// largest relative rise and drop (both at least 0): upward to half the rise
// or downward to half the drop (a tie searches downward). `answer` holds the
// row's result when no search runs: NaN without a move in the filtered
// direction, `keep` without any move.
struct HalfSearch {
    std::optional<double> answer;
    bool rising = false;
    double target = 0.0;
    bool crosses(double r) const { return rising ? r >= target : r <= target; }
};
HalfSearch choose_half_search(double rise, double drop, Direction direction, double keep);

// Seconds per row until the price first covers half of the window's move;
// an exceeded budget gives n NaN values.
std::vector<double> find_half_energy_time(const HalfMoveArgs& a);
std::vector<double> find_half_extreme_time(const HalfMoveArgs& a);

// True for rows whose price no later price within `window` seconds exceeds.
std::vector<bool> find_local_peaks_within_window(std::span<const double> times,
                                                 std::span<const double> prices, double window);

struct FollowArgs {
    std::span<const double> times;
    std::span<const double> prices;
    std::span<const double> volumes;
    std::span<const int64_t> flags;
    double time_window = 0.1;
};

// Group numbers of repeated trades (equal price and volume, and equal flags
// when `with_flags`); 0 for rows in no group.
std::vector<int32_t> mark_follow_groups(const FollowArgs& a, bool with_flags);

struct FollowSumOptions {
    bool check_price = true;
    double filter_ratio = 0.0;
    std::optional<double> timeout_seconds;
};
std::vector<double> find_follow_volume_sum_same_price(const FollowArgs& a, const FollowSumOptions& o);
std::vector<double> find_follow_volume_sum_same_price_and_flag(const FollowArgs& a);

enum class NeighbourType { Small, Mid, Full };
enum class FlagFilter { Same, Diff, Ignore };

struct LargeOrderGapArgs {
    std::span<const double> volumes;
    std::span<const double> exchtimes;
    double large_quantile = 0.0;
    double small_quantile = 0.0;
    int64_t near_number = 0;
    bool exclude_same_time = false;
    NeighbourType order_type = NeighbourType::Small;
    std::optional<std::span<const int64_t>> flags;
    FlagFilter flag_filter = FlagFilter::Ignore;
    bool only_after = false;
    bool large_to_large = false;
};
std::vector<double> calculate_large_order_nearby_small_order_time_gap(const LargeOrderGapArgs& a);

// Shared by the half-move forms: times in seconds, with `prices` checked to
// hold at least as many rows.
std::vector<double> seconds_of(std::span<const double> times_ns, std::span<const double> prices);

// The row loop of the single-threaded half-move forms: the budget compared
// before the loop, before every row whose index is a multiple of
// `check_every` and after the loop (over budget: n NaN values); a row with a
// non-finite price gets NaN, every other row row(t, i), which starts from
// the window length.
template <class Row>
std::vector<double> half_move_rows(const HalfMoveArgs& a, size_t check_every, Row&& row);

template <class Row>
std::vector<double> half_move_rows(const HalfMoveArgs& a, size_t check_every, Row&& row) {
    const Budget budget(a.timeout_seconds);
    const size_t n = a.times.size();
    const std::vector<double> all_nan(n, std::numeric_limits<double>::quiet_NaN());
    if (budget.exceeded()) return all_nan;
    const std::vector<double> t = seconds_of(a.times, a.prices);
    std::vector<double> out(n, a.time_window);
    for (size_t i = 0; i < n; ++i) {
        if (i % check_every == 0 && budget.exceeded()) return all_nan;
        out[i] = std::isfinite(a.prices[i]) ? row(t, i) : all_nan[i];
    }
    if (budget.exceeded()) return all_nan;
    return out;
}

}  // namespace korvanta::tick_events

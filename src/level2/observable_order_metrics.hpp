// Observable order metrics: episodes in which the depth one side of the book
// shows in its ten levels falls low against that side's reference volume,
// each described, together with the minutes before it, by 147 statistics of
// the snapshots and trades inside it.
//
// Groups, always in this order: bid_A, bid_B, ask_A, ask_B (the watched side,
// and the episode kind: A a run of low-depth snapshots lasting long enough,
// B a fall into low depth followed for a fixed number of seconds).
//
// Times are doubles (whole seconds stay exact); every other value is a float,
// and the order of the arithmetic below is part of the results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "level2/fast_csv_reader.hpp"

namespace korvanta::level2 {

struct ObservableOrderParams {
    uint64_t drop_min = 10;     // minimum length, in snapshots, of a kind-A run
    uint64_t rolling_n = 20;    // rows of the rolling covariance determinants
    uint64_t autocorr_lag = 1;  // lag of the autocorrelation statistic
    float q = 0.1f;             // quantile (0 to 1) of the depth share: the low-depth threshold
    float forward_sec = 60.f;   // seconds a kind-B episode follows its start
    float pre_minutes = 5.f;    // minutes of the window before each episode
};

inline constexpr size_t kSegmentFeatureCount = 147;
inline constexpr size_t kKeptFeatureCount = 71;
inline constexpr std::array<const char*, 4> kGroupNames = {"bid_A", "bid_B", "ask_A", "ask_B"};

// Row-major tables of 147 columns, one row per episode; the pre-window table
// has a row (all NaN when the pre-window holds no snapshot) for every episode.
struct GroupResult {
    std::vector<float> segments;
    size_t segment_rows = 0;
    std::vector<float> pre_windows;
    size_t pre_window_rows = 0;
};
using ObservableOrderResult = std::array<GroupResult, 4>;

// Reads the stock-day (cancellations dropped, afternoon adjusted, whole-file
// reads) and computes the four groups. Read failures are the reader's errors;
// a `q` outside [0, 1] (or NaN) is a ValueError, and so is a file whose rows
// run back in time (a concatenated or repeated day), refused before any
// search by time (require_time_order).
ObservableOrderResult compute_observable_order_metrics(std::string_view code, int64_t date,
                                                       const ObservableOrderParams& params);
// The same on records already read, both in time order (the searches by
// time assume it).
ObservableOrderResult compute_observable_order_metrics(std::span<const TradeRecord> trades,
                                                       std::span<const MarketRecord> snapshots,
                                                       const ObservableOrderParams& params);

// The 71 kept positions of the 147 columns, ascending.
std::vector<size_t> keep_cols();
// The kept columns of a flat table of `rows` rows of 147 values.
std::vector<float> filter_cols(std::span<const float> table, size_t rows, std::span<const size_t> cols);

// ---- window features ---------------------------------------------------------

enum class Side : uint8_t { Bid = 0, Ask = 1 };

inline Side opposite(Side s) { return s == Side::Bid ? Side::Ask : Side::Bid; }

// A window: snapshots [start, end) for the book statistics, trades with
// t0 <= time_sec <= t1.
struct Window {
    size_t start;
    size_t end;
    double t0;
    double t1;
};

// Per-snapshot series of a day, computed once and sliced per window. Index
// by side with static_cast<size_t>(Side).
struct DaySeries {
    std::vector<float> imb1, imb1_5, imb1_10, imb6_10;
    std::array<std::vector<float>, 2> vol_trend;
    std::array<std::vector<float>, 2> vol_std;
    std::array<std::vector<float>, 2> roll10_det;  // d of the rolling side determinant
    std::vector<float> roll20_det;                 // d of the rolling book determinant
};

DaySeries precompute_day_series(std::span<const MarketRecord> snapshots, size_t rolling_n);
std::vector<float> precompute_vol_trend(std::span<const MarketRecord> snapshots, Side side);
std::vector<float> precompute_vol_std(std::span<const MarketRecord> snapshots, Side side);
// cov_det of the rolling_n snapshots ending at each index (NaN before the
// first full window); `book` uses twenty columns (ask volumes, then bid).
std::vector<float> precompute_roll10_det(std::span<const MarketRecord> snapshots, Side side, size_t rolling_n);
std::vector<float> precompute_roll20_det(std::span<const MarketRecord> snapshots, size_t rolling_n);

// The 147 values of one window into `out`.
void compute_segment_features(const Window& window, Side same, const DaySeries& series,
                              std::span<const TradeRecord> trades, std::span<const MarketRecord> snapshots,
                              size_t autocorr_lag, std::span<float, kSegmentFeatureCount> out);

// mean, std (divisor N - 1), skew, lag-L autocorrelation, correlation with 1..N.
std::array<float, 5> aggregate5(std::span<const float> x, size_t lag);

// Determinant of the population covariance of a row-major rows x cols
// matrix, by Gaussian elimination without pivoting; NaN when rows < cols.
float cov_det(std::span<const float> matrix, size_t rows, size_t cols);

// Volume traded between consecutive snapshots of [start, end).
std::vector<float> interval_volumes(std::span<const MarketRecord> snapshots, size_t start, size_t end);

// cov_det of the side's ten level volumes over [start, end); NaN below 10 rows.
float segment_vol_cov_det(std::span<const MarketRecord> snapshots, size_t start, size_t end, Side side);

enum class TradeSelection : int { Sell = 0, Buy = 1, All = 2 };
// Determinant of the correlation matrix of (time, volume, price) of the
// selected trades; NaN with fewer than 3.
float norm_cov_det_trade(std::span<const TradeRecord> trades, TradeSelection selection);

}  // namespace korvanta::level2

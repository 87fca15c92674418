// Sequence utilities: order-flow entropy around new price extremes, run
// numbering, the widest-and-highest pair, power iteration, correlations in
// above/below stretches, and cycloid fitting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace korvanta::tick_events {

// ---- order-flow entropy -------------------------------------------------------------

struct EntropyInput {
    std::span<const double> exchtime;  // nanoseconds; defines n
    std::span<const int64_t> order;
    std::span<const double> volume;
    std::span<const double> price;  // change functions only
};

double calculate_base_entropy(const EntropyInput& in, uint64_t index);
double calculate_window_entropy(const EntropyInput& in, uint64_t index, double window_seconds);
// Entropy change at new highs (`lows` false) or new lows; `top_k` keeps the
// most extreme new extremes only.
std::vector<double> calculate_shannon_entropy_change(const EntropyInput& in, double window_seconds,
                                                     std::optional<uint64_t> top_k, bool lows);

// ---- small utilities ----------------------------------------------------------------------

std::vector<int32_t> identify_segments(std::span<const double> arr);
std::tuple<int64_t, int64_t, double> find_max_range_product(std::span<const double> arr);
// Rayleigh quotient and unit vector of power iteration on an n x n matrix in C order.
std::pair<double, std::vector<double>> compute_max_eigenvalue(std::span<const double> matrix, size_t n);
std::pair<std::vector<double>, std::vector<double>> segment_and_correlate(std::span<const double> a,
                                                                          std::span<const double> b,
                                                                          uint64_t min_length);

// ---- brachistochrone --------------------------------------------------------------------------

struct CurvePoints {
    double x1, y1, x2, y2;
};
// Heights of the cycloid through the two points at `xs`; NaN outside.
// Throws the shared TimeoutError when over budget.
std::vector<double> brachistochrone_curve(const CurvePoints& pts, std::span<const double> xs,
                                          std::optional<double> timeout_seconds);
std::vector<double> brachistochrone_curve_v2(const CurvePoints& pts, std::span<const double> xs,
                                             std::optional<double> timeout_seconds);

}  // namespace korvanta::tick_events

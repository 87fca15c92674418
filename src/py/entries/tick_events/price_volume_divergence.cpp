// Python entries of the price-volume divergence factors.

#include <vector>

#include "py/binding.hpp"
#include "tick_events/price_volume_divergence.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;

// The 195 values per window are 5 statistics times 3 percentiles, or 15, for each of 13 pairs of
// space and direction. Two windows therefore give 390 values.
constexpr char kComputeDivergenceDoc[] =
    "compute_divergence(price, volume, windows, pcts)\n--\n\n"
    "Divergence factors of a trade series: per space and window, five theta statistics for each of the "
    "first three percentiles and each direction (195 values per window); [] for too few price changes.";
constexpr char kDebugThetaDoc[] =
    "debug_theta(price, volume, space_idx, window, pct, grad_idx)\n--\n\n"
    "The theta series in degrees of one space, window, percentile and direction.";
constexpr char kDebugCompareThetasDoc[] =
    "debug_compare_thetas(price, volume)\n--\n\n"
    "Self-check of the theta routine against a plain reference: groups of [len A, len B, differing "
    "pairs, largest difference].";

// Copies the four lists into vectors and returns the kernel's flat result. Callers locate a value
// by its position, so the order of windows they pass matters.
py::Object compute_divergence_impl(const py::Args& args) {
    const auto price = args.get<std::vector<double>>("price");
    const auto volume = args.get<std::vector<double>>("volume");
    const auto windows = args.get<std::vector<uint64_t>>("windows");
    const auto pcts = args.get<std::vector<double>>("pcts");
    return py::to_python(te::compute_divergence(price, volume, windows, pcts));
}

// Gives the series behind one combination, for looking into a value of compute_divergence. The
// indices are passed on without a range check in this entry.
py::Object debug_theta_impl(const py::Args& args) {
    const auto price = args.get<std::vector<double>>("price");
    const auto volume = args.get<std::vector<double>>("volume");
    // C++ leaves the evaluation order of these arguments open, so with several bad arguments it is
    // not fixed which one is reported. Price and volume are read beforehand and come first in any
    // case.
    return py::to_python(te::debug_theta(price, volume, args.get<uint64_t>("space_idx"), args.get<uint64_t>("window"),
                                         args.get<double>("pct"), args.get<uint64_t>("grad_idx")));
}

// Takes no windows or percentiles from the caller; the combinations compared are the kernel's own
// choice.
py::Object debug_compare_thetas_impl(const py::Args& args) {
    const auto price = args.get<std::vector<double>>("price");
    const auto volume = args.get<std::vector<double>>("volume");
    return py::to_python(te::debug_compare_thetas(price, volume));
}

}  // namespace

const py::Function& compute_divergence = py::fastcall<compute_divergence_impl, kComputeDivergenceDoc>();
const py::Function& debug_theta = py::fastcall<debug_theta_impl, kDebugThetaDoc>();
const py::Function& debug_compare_thetas = py::fastcall<debug_compare_thetas_impl, kDebugCompareThetasDoc>();

}  // namespace korvanta::entries

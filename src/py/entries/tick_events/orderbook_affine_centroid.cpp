// Python entries of the order-book affine centroid and the series statistics.

#include <vector>

#include "py/binding.hpp"
#include "tick_events/orderbook_affine_centroid.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;

constexpr char kComputeAffineCentroidDoc[] =
    "compute_affine_centroid(bid_prices, bid_vols, ask_prices, ask_vols)\n--\n\n"
    "18 book-shape series of ten-level snapshots ([snapshot][level], level 1 first): centroids relative to "
    "the mid price, imbalances, spread, depth and slice centroids.";
constexpr char kComputeTsStatsDoc[] =
    "compute_ts_stats(series)\n--\n\n"
    "[mean, std, abs_mean, pos_ratio, early_mean, early_std, late_mean, late_std] of the finite values; "
    "[] when fewer than five.";

// The four snapshot sets share one type, so the compiler cannot catch a swapped pair. Keep the
// order bid prices, bid volumes, ask prices, ask volumes in the reads and in the call.
py::Object compute_affine_centroid_impl(const py::Args& args) {
    const auto bid_prices = args.get<te::Snapshots>("bid_prices");
    const auto bid_vols = args.get<te::Snapshots>("bid_vols");
    const auto ask_prices = args.get<te::Snapshots>("ask_prices");
    const auto ask_vols = args.get<te::Snapshots>("ask_vols");
    // Lengths and level counts are not compared in this entry; the snapshots reach the kernel as
    // converted.
    return py::to_python(te::compute_affine_centroid(bid_prices, bid_vols, ask_prices, ask_vols));
}

// The temporary vector lives until the end of the full expression, so it is still valid while the
// statistics are computed and converted. By the doc string, six values of which two are NaN leave
// four finite ones and give an empty list.
py::Object compute_ts_stats_impl(const py::Args& args) {
    return py::to_python(te::compute_ts_stats(args.get<std::vector<double>>("series")));
}

}  // namespace

const py::Function& compute_affine_centroid = py::fastcall<compute_affine_centroid_impl, kComputeAffineCentroidDoc>();
const py::Function& compute_ts_stats = py::fastcall<compute_ts_stats_impl, kComputeTsStatsDoc>();

}  // namespace korvanta::entries

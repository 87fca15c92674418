// Python entry of the limit-order lifecycle.

#include "py/entries/level2/limit_order_lifecycle_entry.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace korvanta::entries {

namespace lol = limit_order_lifecycle;

// Turns the tick and snapshot arrays into the lifecycle table. The column counts are checked
// first, because the copies read fixed columns of each row; then the start positions are prepared
// from the ticks and the snapshot times, and the table is filled from both. The variant takes part
// in the column check alone, so entries that pass different variants share one computation.
py::Object reconstruct_lifecycle(const py::Args& args, const lol::LifecycleVariant& variant) {
    const auto ticks_array = args.get<py::Array<double, 2>>("ticks_array");
    const auto snaps_array = args.get<py::Array<double, 2>>("snaps_array");
    lol::check_column_counts(ticks_array.shape(1), snaps_array.shape(1), variant);

    // Owned copies of the columns in use, taken through the strides so that
    // any memory layout works; the arrays are not touched after this.
    lol::Ticks ticks;
    ticks.reserve(ticks_array.shape(0));
    for (size_t i = 0; i < ticks_array.shape(0); ++i)
        ticks.push_back([&](size_t j) { return ticks_array.at(i, j); });
    lol::Snapshots snaps;
    snaps.reserve(snaps_array.shape(0));
    for (size_t i = 0; i < snaps_array.shape(0); ++i)
        snaps.push_back([&](size_t j) { return snaps_array.at(i, j); });

    const std::vector<lol::SnapshotStart> starts = lol::prepare_snapshot_starts(ticks, snaps.time);
    const size_t rows = snaps.size() * lol::kRowsPerSnapshot;
    // Starts out as NaN, so a cell that the fill leaves alone reads as missing and not as zero.
    std::vector<double> out(rows * lol::kFeatureColumns, std::numeric_limits<double>::quiet_NaN());
    // The lock can be released because the fill works on C++ vectors owned by this call and
    // touches no Python object.
    py::without_gil([&] { lol::fill_lifecycle(ticks, snaps, starts, out); });
    return py::array(std::move(out), {rows, lol::kFeatureColumns});
}

namespace {

constexpr char kReconstructLimitOrderLifecycleDoc[] =
    "reconstruct_limit_order_lifecycle(ticks_array, snaps_array)\n--\n\n";

py::Object reconstruct_limit_order_lifecycle_impl(const py::Args& args) {
    // Supplies the variant of the first version, against which the column counts are checked.
    return reconstruct_lifecycle(args, lol::kLifecycleVariant);
}

}  // namespace

const py::Function& reconstruct_limit_order_lifecycle =
    py::fastcall<reconstruct_limit_order_lifecycle_impl, kReconstructLimitOrderLifecycleDoc>();

}  // namespace korvanta::entries

// Python entry of the passive-order features.

#include <cstdint>
#include <utility>
#include <vector>

#include "level2/passive_order_features.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace pof = passive_order_features;

// Computes the passive-order features from parallel trade columns and a list of market times. The
// arguments are converted to C++ vectors, handed to the kernel together with two switches, and the
// resulting table goes back as a pair of a 2-D array and its column names. Both switches are on
// unless the caller turns them off.
constexpr char kCalculatePassiveOrderFeaturesDoc[] =
    "calculate_passive_order_features(trade_times, trade_flags, trade_bid_orders, trade_ask_orders, "
    "trade_volumes, market_times, compute_direction_ratio=..., compute_flag_ratio=...)\n--\n\n";

py::Object calculate_passive_order_features_impl(const py::Args& args) {
    // Every sequence is copied element by element before any work.
    const auto trade_times = args.get<std::vector<int64_t>>("trade_times");
    const auto trade_flags = args.get<std::vector<int32_t>>("trade_flags");
    const auto trade_bid_orders = args.get<std::vector<int64_t>>("trade_bid_orders");
    const auto trade_ask_orders = args.get<std::vector<int64_t>>("trade_ask_orders");
    const auto trade_volumes = args.get<std::vector<int64_t>>("trade_volumes");
    const auto market_times = args.get<std::vector<int64_t>>("market_times");
    const pof::PassiveOrderOptions options{
        .compute_direction_ratio = args.get<bool>("compute_direction_ratio", true),
        .compute_flag_ratio = args.get<bool>("compute_flag_ratio", true),
    };
    // The braces fill the input by position. Several of these vectors share the type int64, so
    // swapping two of them, such as bid and ask orders, would compile without a word.
    pof::FeatureTable table = pof::calculate_passive_order_features(
        {trade_times, trade_flags, trade_bid_orders, trade_ask_orders, trade_volumes, market_times}, options);
    py::Object names = py::to_python(table.names);
    // The width is taken from the names, so the kernel must produce rows * names values, with
    // names[j] describing column j.
    const size_t columns = table.names.size();
    return py::tuple(py::array(std::move(table.values), {table.rows, columns}), std::move(names));
}

}  // namespace

const py::Function& calculate_passive_order_features =
    py::fastcall<calculate_passive_order_features_impl, kCalculatePassiveOrderFeaturesDoc>();

}  // namespace korvanta::entries

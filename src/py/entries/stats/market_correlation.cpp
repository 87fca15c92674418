// Python entry of the price-volume-order-book correlation.

#include <cstdint>
#include <string>
#include <vector>

#include "py/binding.hpp"
#include "stats/market_correlation.hpp"

namespace korvanta::entries {

namespace {

// Correlates trade, ask and bid events and returns a tuple of row lists and a list of names. Each
// stream is read as three vectors, for time, price and volume, which must have equal lengths. The
// streams may differ in length from one another as far as the checks here go.
constexpr char kPriceVolumeDoc[] =
    "price_volume_orderbook_correlation(exchtime_trade, price_trade, volume_trade, exchtime_ask, price_ask, "
    "volume_ask, exchtime_bid, price_bid, volume_bid, mode=..., percentile_count=...)\n--\n\n";

// Braced initialisers are evaluated left to right, so the arguments are converted in the order
// time, price, volume.
stats::EventStream stream(const py::Args& args, const char* time, const char* price, const char* volume) {
    return {args.get<std::vector<double>>(time), args.get<std::vector<double>>(price),
            args.get<std::vector<double>>(volume)};
}

// Compares lengths within one stream. The argument names are passed again because the stream does
// not record which Python arguments it was filled from.
void require_parallel(const stats::EventStream& s, const char* time, const char* price, const char* volume) {
    py::require_equal_lengths({py::length(time, s.time), py::length(price, s.price), py::length(volume, s.volume)});
}

py::Object price_volume_impl(const py::Args& args) {
    stats::EventStream trades = stream(args, "exchtime_trade", "price_trade", "volume_trade");
    stats::EventStream asks = stream(args, "exchtime_ask", "price_ask", "volume_ask");
    stats::EventStream bids = stream(args, "exchtime_bid", "price_bid", "volume_bid");
    require_parallel(trades, "exchtime_trade", "price_trade", "volume_trade");
    require_parallel(asks, "exchtime_ask", "price_ask", "volume_ask");
    require_parallel(bids, "exchtime_bid", "price_bid", "volume_bid");
    const auto mode = args.get<std::string>("mode", "full_day");
    const auto percentile_count = args.get<uint64_t>("percentile_count", 100);
    // The streams are handed over as rvalues to spare copying the event vectors, so the length
    // checks have to come earlier and nothing below may rely on their contents.
    const auto rows = stats::price_volume_orderbook_correlation(std::move(trades), std::move(asks), std::move(bids),
                                                                mode, percentile_count);
    std::vector<std::vector<double>> lists;
    lists.reserve(rows.size());
    // Each row is copied into its own vector of doubles, giving the nested form that is converted
    // to Python in the return.
    for (const auto& r : rows) lists.emplace_back(r.begin(), r.end());
    return py::tuple(py::to_python(lists), py::to_python(stats::price_volume_names()));
}

}  // namespace

const py::Function& price_volume_orderbook_correlation = py::fastcall<price_volume_impl, kPriceVolumeDoc>();

}  // namespace korvanta::entries

// Python entry of the price-grid segment features.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "patterns/price_cycle_b_segments_enhanced.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace pt = patterns;

// Turns twelve trade and quote arrays, three numeric settings and the grid and side choices into
// per-price features for buys and sells, returned as a dict. Every argument is converted first;
// then spans are taken, lengths checked and the optional grid attached, and only then does the
// computation run. The spans borrow from arrays held as locals of the entry function, which
// therefore have to live until the result is ready.
constexpr char kComputePriceCycleFeaturesDoc[] =
    "compute_price_cycle_features_b_segments_enhanced(exchtime_trade, price_trade, volume_trade, flag_trade, "
    "ask_exchtime, bid_exchtime, bid_price, bid_volume, bid_number, ask_price, ask_volume, ask_number, tick, "
    "drop_threshold, rise_threshold, use_trade_prices_as_grid, price_grid_opt=None, side=None)\n--\n\n";

// Matching is exact and case-sensitive. An empty optional equals no string, so None selects both
// sides, and so does any other text, such as "Buy".
pt::CycleSides sides_of(const std::optional<std::string>& side) {
    if (side == "buy") return pt::CycleSides::buy;
    if (side == "sell") return pt::CycleSides::sell;
    return pt::CycleSides::both;
}

py::Object compute_price_cycle_features_impl(const py::Args& args) {
    const auto exchtime_trade = args.get<py::Array<int64_t>>("exchtime_trade");
    const auto price_trade = args.get<py::Array<double>>("price_trade");
    const auto volume_trade = args.get<py::Array<double>>("volume_trade");
    const auto flag_trade = args.get<py::Array<int32_t>>("flag_trade");
    const auto ask_exchtime = args.get<py::Array<int64_t>>("ask_exchtime");
    const auto bid_exchtime = args.get<py::Array<int64_t>>("bid_exchtime");
    const auto bid_price = args.get<py::Array<double>>("bid_price");
    const auto bid_volume = args.get<py::Array<double>>("bid_volume");
    const auto bid_number = args.get<py::Array<int32_t>>("bid_number");
    const auto ask_price = args.get<py::Array<double>>("ask_price");
    const auto ask_volume = args.get<py::Array<double>>("ask_volume");
    const auto ask_number = args.get<py::Array<int32_t>>("ask_number");
    // Braced initialisers run from left to right, so these four settings are converted in
    // signature order. The grid starts empty and is filled in below, as is the choice of sides.
    pt::CycleOptions options{
        .tick = args.get<double>("tick"),
        .drop_threshold = args.get<double>("drop_threshold"),
        .rise_threshold = args.get<double>("rise_threshold"),
        .use_trade_prices_as_grid = args.get<bool>("use_trade_prices_as_grid"),
        .price_grid = std::nullopt,
    };
    // The options store only a span of the grid, so the array itself is kept in this local until
    // the computation is done.
    const auto grid = args.get<std::optional<py::Array<double>>>("price_grid_opt");
    options.sides = sides_of(args.get<std::optional<std::string>>("side"));

    // Contiguity in parameter order, then the lengths, then the grid.
    const pt::CycleTrades trades{exchtime_trade.span(), price_trade.span(), volume_trade.span(), flag_trade.span()};
    // Taken ahead of the bid columns because ask_exchtime precedes bid_exchtime in the signature;
    // written inside the ask initialiser, it would be checked after all the bid arrays.
    const auto ask_times = ask_exchtime.span();
    const pt::BookRows bid{bid_exchtime.span(), bid_price.span(), bid_volume.span(), bid_number.span()};
    const pt::BookRows ask{ask_times, ask_price.span(), ask_volume.span(), ask_number.span()};
    pt::require_cycle_lengths(trades, bid, ask);
    // Comes after the length check, so mismatched lengths are reported before a grid that is not
    // contiguous. Without a grid, price_grid stays nullopt.
    if (grid) options.price_grid = grid->span();

    pt::CycleResult r = pt::compute_price_cycle_features(trades, bid, ask, options);
    // Must be read before r.prices is moved into its array below; afterwards the size can no
    // longer be relied on, and both feature matrices take their row count from it.
    const size_t levels = r.prices.size();
    py::Dict result;
    result.set("prices", py::array(std::move(r.prices)));
    result.set("buy_feature_names", r.buy_names);
    result.set("sell_feature_names", r.sell_names);
    // Each feature matrix has one row per price: 4 prices need 4 * kSegmentAggregates values on
    // each side.
    result.set("buy_features", py::array(std::move(r.buy_features), {levels, pt::kSegmentAggregates}));
    result.set("sell_features", py::array(std::move(r.sell_features), {levels, pt::kSegmentAggregates}));
    result.set("buy_segment_counts", py::array(std::move(r.buy_counts)));
    result.set("sell_segment_counts", py::array(std::move(r.sell_counts)));
    return result.take();
}

}  // namespace

const py::Function& compute_price_cycle_features_b_segments_enhanced =
    py::fastcall<compute_price_cycle_features_impl, kComputePriceCycleFeaturesDoc>();

}  // namespace korvanta::entries

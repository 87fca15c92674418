// Python entries of the pattern-difference family: the base, the optimized
// and the second-generation functions.

#include <cstdint>
#include <utility>

#include "patterns/microstructure_pattern_features.hpp"
#include "patterns/microstructure_pattern_features_v2.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace pt = patterns;

// Exposes three forms of one pattern computation on trades: six arrays are converted, the integer
// options are read with their defaults, the pattern code runs, and its result becomes a Python
// tuple of four parts. The base and optimized entries share a template and differ in the variant
// passed on and in one additional option; the V2 entry calls a separate function. Spans are taken
// only in the call to the pattern code, so a conversion error in any argument comes before a
// contiguity error.
constexpr char kBaseDoc[] =
    "calculate_microstructure_pattern_features(trade_times, trade_prices, trade_volumes, trade_flags, "
    "trade_bid_orders, trade_ask_orders, window_size=..., histogram_bins=..., marginal_window=...)\n--\n\n"
    "主函数：计算微观结构模式差异特征序列";
constexpr char kOptimizedDoc[] =
    "calculate_microstructure_pattern_features_optimized(trade_times, trade_prices, trade_volumes, trade_flags, "
    "trade_bid_orders, trade_ask_orders, window_size=..., histogram_bins=..., marginal_window=..., "
    "dtw_band_width=...)\n--\n\n"
    "主函数：计算微观结构模式差异特征序列（优化版本）";
constexpr char kV2Doc[] =
    "calculate_microstructure_pattern_features_v2(trade_times, trade_prices, trade_volumes, trade_flags, "
    "trade_bid_orders, trade_ask_orders, window_size=..., histogram_bins=..., marginal_window=...)\n--\n\n"
    "主函数：计算微观结构模式差异特征序列 V2";

// The six trade arrays, converted in parameter order; spans are taken later,
// once every argument is converted.
struct TradeArrays {
    // Members are initialised in the order they are declared, whatever the constructor's list
    // says, so moving a field here changes which bad argument is reported first.
    py::Array<int64_t> times;
    py::Array<double> prices;
    py::Array<double> volumes;
    py::Array<int32_t> flags;
    py::Array<int64_t> bid_orders;
    py::Array<int64_t> ask_orders;

    explicit TradeArrays(const py::Args& args)
        : times(args.get<py::Array<int64_t>>("trade_times")),
          prices(args.get<py::Array<double>>("trade_prices")),
          volumes(args.get<py::Array<double>>("trade_volumes")),
          flags(args.get<py::Array<int32_t>>("trade_flags")),
          bid_orders(args.get<py::Array<int64_t>>("trade_bid_orders")),
          ask_orders(args.get<py::Array<int64_t>>("trade_ask_orders")) {}

    // Contiguity is checked in parameter order.
    pt::PatternTrades spans() const {
        // The spans borrow the arrays' memory and are valid only while this TradeArrays lives;
        // both callers keep it as a local until the computation has returned.
        pt::PatternTrades t;
        t.times = times.span();
        t.prices = prices.span();
        t.volumes = volumes.span();
        t.flags = flags.span();
        t.bid_orders = bid_orders.span();
        t.ask_orders = ask_orders.span();
        return t;
    }
};

py::Object to_result(pt::PatternResult r) {
    // The result carries a row count but no separate width, so the number of names serves as the
    // column count: 3 rows and 12 names need 36 matrix values.
    const size_t columns = r.names.size();
    // The conversions are separate statements because the order in which function arguments are
    // evaluated is not fixed; if a later one throws, the earlier objects are released by their
    // destructors.
    py::Object names = py::to_python(r.names);
    py::Object values = py::to_python(r.summary_values);
    py::Object summary_names = py::to_python(r.summary_names);
    return py::tuple(py::array(std::move(r.matrix), {r.rows, columns}), std::move(names), std::move(values),
                     std::move(summary_names));
}

template <pt::PatternVariant Variant>
py::Object pattern_features_impl(const py::Args& args) {
    const TradeArrays arrays(args);
    // These defaults are what the "..." in the docstring signatures stands for.
    const auto window = args.get<uint64_t>("window_size", 100);
    const auto bins = args.get<uint64_t>("histogram_bins", 10);
    const auto marginal = args.get<uint64_t>("marginal_window", 50);
    // The base signature has no dtw_band_width, so only the optimized instantiation may ask for
    // it.
    if constexpr (Variant == pt::PatternVariant::optimized) {
        (void)args.get<uint64_t>("dtw_band_width", 0);  // accepted; no distance uses a band
    }
    return to_result(pt::microstructure_pattern_features(arrays.spans(), window, bins, marginal, Variant));
}

// Takes the same arguments as the base entry, histogram_bins included, so a caller can switch
// between the two without changing the call.
py::Object pattern_features_v2_impl(const py::Args& args) {
    const TradeArrays arrays(args);
    const auto window = args.get<uint64_t>("window_size", 100);
    (void)args.get<uint64_t>("histogram_bins", 0);  // accepted and unused
    const auto marginal = args.get<uint64_t>("marginal_window", 50);
    // Window and marginal have the same type, so exchanging them would compile unnoticed.
    return to_result(pt::microstructure_pattern_features_v2(arrays.spans(), window, marginal));
}

}  // namespace

// These references stand outside the unnamed namespace so that other source files can refer to
// them, while the implementations stay private to this one.
const py::Function& calculate_microstructure_pattern_features =
    py::fastcall<pattern_features_impl<patterns::PatternVariant::base>, kBaseDoc>();
const py::Function& calculate_microstructure_pattern_features_optimized =
    py::fastcall<pattern_features_impl<patterns::PatternVariant::optimized>, kOptimizedDoc>();
const py::Function& calculate_microstructure_pattern_features_v2 =
    py::fastcall<pattern_features_v2_impl, kV2Doc>();

}  // namespace korvanta::entries

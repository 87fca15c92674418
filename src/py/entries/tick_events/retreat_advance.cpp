// Python entries of the retreat-and-advance episode searches.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "tick_events/retreat_advance.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;

constexpr char kAnalyzeRetreatAdvanceDoc[] =
    "analyze_retreat_advance(trade_times, trade_prices, trade_volumes, trade_flags, orderbook_times, "
    "orderbook_prices, orderbook_volumes, volume_percentile=..., time_window_minutes=...)\n--\n\n"
    "Episodes of a local high with abnormally large resting volume at its price and a later breakthrough: "
    "(process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, max_declines) as "
    "float64 arrays.";
constexpr char kAnalyzeRetreatAdvanceV2Doc[] =
    "analyze_retreat_advance_v2(trade_times, trade_prices, trade_volumes, trade_flags, orderbook_times, "
    "orderbook_prices, orderbook_volumes, volume_percentile=..., time_window_minutes=..., "
    "breakthrough_threshold=..., dedup_time_seconds=..., find_local_lows=..., interval_mode=...)\n--\n\n"
    "Second version of the episode search (nanosecond times): (process_volumes, large_volumes, "
    "time_window_volumes, buy_ratios, price_counts, max_changes, process_durations, process_start_times, "
    "extreme_prices) as lists.";

// Packs N result columns into a Python tuple, with `convert` deciding what each column becomes.
// The first version passes a conversion to arrays, the second one to lists, and N follows from the
// array the kernel returns.
template <size_t N, class Convert>
py::Object columns_tuple(std::array<std::vector<double>, N>& columns, Convert convert) {
    py::Object t = py::Object::checked(PyTuple_New(N));
    // PyTuple_SET_ITEM steals the reference it is given, so release() must hand over ownership;
    // keeping it would drop the same reference twice. The macro does no bounds check, which holds
    // here because the tuple was made with N slots.
    for (size_t c = 0; c < N; ++c)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(c), convert(std::move(columns[c])).release());
    return t;
}

// Reads seven columns as Elements, runs the first version of the search on their spans and returns
// float64 arrays.
py::Object analyze_retreat_advance_impl(const py::Args& args) {
    using Floats = py::Elements<double>;
    const auto tt = args.get<Floats>("trade_times"), tp = args.get<Floats>("trade_prices");
    const auto tv = args.get<Floats>("trade_volumes"), tf = args.get<Floats>("trade_flags");
    const auto bt = args.get<Floats>("orderbook_times"), bp = args.get<Floats>("orderbook_prices");
    const auto bv = args.get<Floats>("orderbook_volumes");
    const double percentile = args.get_or_none<double>("volume_percentile", 99.0);
    (void)args.get<std::optional<double>>("time_window_minutes");  // accepted, not used by this version
    // The spans are grouped by position: times, prices, volumes and flags for trades, then times,
    // prices and volumes for the book. They share one type, so a wrong order compiles without
    // complaint. The Elements objects above must outlive this call.
    auto columns = te::analyze_retreat_advance({tt.span(), tp.span(), tv.span(), tf.span()},
                                               {bt.span(), bp.span(), bv.span()}, percentile);
    return columns_tuple(columns, [](std::vector<double>&& v) { return py::array(std::move(v)); });
}

// Unlike the first version, this one reads the columns into vectors and returns lists. It also
// uses the time window and takes settings for breakthrough, duplicates, direction and interval.
py::Object analyze_retreat_advance_v2_impl(const py::Args& args) {
    using Floats = std::vector<double>;
    const auto tt = args.get<Floats>("trade_times"), tp = args.get<Floats>("trade_prices");
    const auto tv = args.get<Floats>("trade_volumes"), tf = args.get<Floats>("trade_flags");
    const auto bt = args.get<Floats>("orderbook_times"), bp = args.get<Floats>("orderbook_prices");
    const auto bv = args.get<Floats>("orderbook_volumes");
    te::RetreatAdvanceV2Options o;
    o.volume_percentile = args.get_or_none<double>("volume_percentile", 99.0);
    // The defaults mix units: this one is in minutes and the duplicate setting is in seconds,
    // while the doc string gives the trade and book times in nanoseconds.
    o.time_window_minutes = args.get_or_none<double>("time_window_minutes", 1.0);
    o.breakthrough_threshold = args.get_or_none<double>("breakthrough_threshold", 0.0);
    o.dedup_time_seconds = args.get_or_none<double>("dedup_time_seconds", 30.0);
    // Off by default, so the search looks for local highs unless the caller asks for lows.
    o.find_local_lows = args.get_or_none<bool>("find_local_lows", false);
    const std::string mode = args.get_or_none<std::string>("interval_mode", "full");
    // The match is exact and case-sensitive, so "Full" is refused. The error comes before the
    // search begins, and interval_mode is set in each branch that does not throw.
    if (mode == "full") o.interval_mode = te::IntervalMode::Full;
    else if (mode == "retreat") o.interval_mode = te::IntervalMode::Retreat;
    else if (mode == "advance") o.interval_mode = te::IntervalMode::Advance;
    else throw_value("interval_mode 必须是 'full', 'retreat', 或 'advance'");
    auto columns = te::analyze_retreat_advance_v2({tt, tp, tv, tf}, {bt, bp, bv}, o);
    return columns_tuple(columns, [](std::vector<double>&& v) { return py::to_python(v); });
}

}  // namespace

const py::Function& analyze_retreat_advance = py::fastcall<analyze_retreat_advance_impl, kAnalyzeRetreatAdvanceDoc>();
// This doc string shows "..." for every default, so the impl is the place to look up the actual
// values, for example 99.0 for the percentile.
const py::Function& analyze_retreat_advance_v2 =
    py::fastcall<analyze_retreat_advance_v2_impl, kAnalyzeRetreatAdvanceV2Doc>();

}  // namespace korvanta::entries

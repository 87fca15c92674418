// Python entries of the row-wise tick event analytics.

#include <optional>
#include <string>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "tick_events/fast_extreme.hpp"
#include "tick_events/time_series.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;
using Floats = py::Elements<double>;
using Ints = py::Elements<int64_t>;

// ---- half-move timing ---------------------------------------------------------------

#define KORVANTA_HALF_MOVE_DOC(name) \
    #name "(times, prices, time_window=..., direction=..., timeout_seconds=...)\n--\n\n"
// The text before the first "(" becomes the Python name of the function, and the line before "--"
// is the signature that the argument layer parses, so both must match the names half_move_impl
// asks for. The "..." marks an argument with a default; its value stands in half_move_impl, not
// here.
constexpr char kFindHalfEnergyTimeDoc[] = KORVANTA_HALF_MOVE_DOC(find_half_energy_time)
    "Seconds from each trade until the price first covers half of its relative change to the end of the "
    "look-ahead window.";
constexpr char kFindHalfExtremeTimeDoc[] = KORVANTA_HALF_MOVE_DOC(find_half_extreme_time)
    "Seconds from each trade until the price first covers half of the largest rise or drop inside the "
    "look-ahead window.";
constexpr char kFastFindHalfExtremeTimeDoc[] = KORVANTA_HALF_MOVE_DOC(fast_find_half_extreme_time)
    "find_half_extreme_time with a binary search for the crossing.";
constexpr char kSuperFindHalfExtremeTimeDoc[] = KORVANTA_HALF_MOVE_DOC(super_find_half_extreme_time)
    "fast_find_half_extreme_time in parallel blocks of rows, with a linear fallback.";
#undef KORVANTA_HALF_MOVE_DOC

// One body serves the four half-move functions. The kernel is a template argument, not a call
// argument, because fastcall needs a distinct function for each Python entry; a new kernel must
// have exactly this signature to fit.
template <std::vector<double> (*Kernel)(const te::HalfMoveArgs&)>
py::Object half_move_impl(const py::Args& args) {
    // The two holders must stay alive until the kernel has returned, because the spans stored in
    // `a` are views of them and own nothing.
    const auto times = args.get<Floats>("times");
    const auto prices = args.get<Floats>("prices");
    te::HalfMoveArgs a;
    a.times = times.span();
    a.prices = prices.span();
    // With neither argument passed, the kernel sees a window of 5.0 seconds and the direction
    // parsed from "ignore".
    a.time_window = args.get<double>("time_window", 5.0);
    a.direction = te::parse_direction(args.get<std::string>("direction", "ignore"));
    // An optional can tell a missing limit from a limit of 0.0, which a plain double with a
    // default could not.
    a.timeout_seconds = args.get<std::optional<double>>("timeout_seconds");
    return py::to_python(Kernel(a));
}

// ---- local peaks ----------------------------------------------------------------------

constexpr char kFindLocalPeaksWithinWindowDoc[] =
    "find_local_peaks_within_window(times, prices, window)\n--\n\n"
    "True for each trade whose price no later trade within `window` seconds exceeds.";

py::Object find_local_peaks_within_window_impl(const py::Args& args) {
    const auto times = args.get<Floats>("times");
    const auto prices = args.get<Floats>("prices");
    // `window` is read without a default, in line with the docstring's signature, where it has no
    // "=...". The holders above outlive the call that uses their spans.
    return py::to_python(
        te::find_local_peaks_within_window(times.span(), prices.span(), args.get<double>("window")));
}

// ---- follow trades --------------------------------------------------------------------

constexpr char kMarkFollowGroupsDoc[] =
    "mark_follow_groups(times, prices, volumes, time_window=...)\n--\n\n"
    "Numbers the groups of trades that repeat a trade's price and volume within `time_window` seconds "
    "(0: no group).";
// This signature has `flags` as a required fourth argument, while mark_follow_groups has none.
// That is why the shared body may ask for `flags` in just one of its two instantiations.
constexpr char kMarkFollowGroupsWithFlagDoc[] =
    "mark_follow_groups_with_flag(times, prices, volumes, flags, time_window=...)\n--\n\n"
    "mark_follow_groups with equal side flags required as well.";
constexpr char kFindFollowVolumeSumSamePriceDoc[] =
    "find_follow_volume_sum_same_price(times, prices, volumes, time_window=..., check_price=..., "
    "filter_ratio=..., timeout_seconds=...)\n--\n\n"
    "Per trade, its volume plus the volumes of its follow trades (NaN without any).";
constexpr char kFindFollowVolumeSumSamePriceAndFlagDoc[] =
    "find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags, time_window=...)\n--\n\n"
    "Per trade, its volume plus the volumes of the follow trades with equal price, volume and flag.";

// WithFlags is fixed at compile time: the false version contains no read of `flags`, a name its
// signature does not list, and the true version requires it.
template <bool WithFlags>
py::Object mark_follow_groups_impl(const py::Args& args) {
    const auto times = args.get<Floats>("times");
    const auto prices = args.get<Floats>("prices");
    const auto volumes = args.get<Floats>("volumes");
    // Declared outside the `if constexpr` so that the array is still held when the kernel reads
    // the span taken from it below.
    std::optional<Ints> flags;
    if constexpr (WithFlags) flags.emplace(args.get<Ints>("flags"));
    // The fields are filled by position: times, prices, volumes, flags, window. Prices, volumes
    // and times have the same span type, so swapping two of them would compile and give wrong
    // groups. Without flags the fourth field is an empty span.
    te::FollowArgs a{times.span(), prices.span(), volumes.span(),
                     flags ? flags->span() : std::span<const int64_t>{}, args.get<double>("time_window", 0.1)};
    // The switch is passed on as an ordinary argument too, so the kernel need not infer from an
    // empty span whether flags count; an empty input with flags also has an empty span.
    return py::to_python(te::mark_follow_groups(a, WithFlags));
}

py::Object find_follow_volume_sum_same_price_impl(const py::Args& args) {
    const auto times = args.get<Floats>("times");
    const auto prices = args.get<Floats>("prices");
    const auto volumes = args.get<Floats>("volumes");
    // The `{}` keeps the fourth place, the flags, as an empty span; this function's signature
    // takes no flags. Leaving it out would put the window in the wrong field.
    te::FollowArgs a{times.span(), prices.span(), volumes.span(), {}, args.get<double>("time_window", 0.1)};
    te::FollowSumOptions o;
    // These defaults are the ones behind the "=..." in the docstring: prices are checked, the
    // filter ratio is 0.0 and the time limit is left to the optional.
    o.check_price = args.get<bool>("check_price", true);
    o.filter_ratio = args.get<double>("filter_ratio", 0.0);
    o.timeout_seconds = args.get<std::optional<double>>("timeout_seconds");
    return py::to_python(te::find_follow_volume_sum_same_price(a, o));
}

py::Object find_follow_volume_sum_same_price_and_flag_impl(const py::Args& args) {
    const auto times = args.get<Floats>("times");
    const auto prices = args.get<Floats>("prices");
    const auto volumes = args.get<Floats>("volumes");
    const auto flags = args.get<Ints>("flags");
    // Flags are mandatory here, unlike in find_follow_volume_sum_same_price, and this variant
    // takes no price switch, filter ratio or time limit. The window default of 0.1 is the same in
    // all the follow-trade entries, so change them together.
    te::FollowArgs a{times.span(), prices.span(), volumes.span(), flags.span(), args.get<double>("time_window", 0.1)};
    return py::to_python(te::find_follow_volume_sum_same_price_and_flag(a));
}

// ---- large-order gaps -------------------------------------------------------------------

constexpr char kCalculateLargeOrderNearbySmallOrderTimeGapDoc[] =
    "calculate_large_order_nearby_small_order_time_gap(volumes, exchtimes, large_quantile, small_quantile, "
    "near_number, exclude_same_time=..., order_type=..., flags=..., flag_filter=..., only_after=..., "
    "large_to_large=...)\n--\n\n"
    "Per large trade, the mean of the smallest time gaps in seconds to its nearest neighbouring trades "
    "(NaN for other rows).";

py::Object calculate_large_order_nearby_small_order_time_gap_impl(const py::Args& args) {
    const auto volumes = args.get<Floats>("volumes");
    const auto exchtimes = args.get<Floats>("exchtimes");
    te::LargeOrderGapArgs a;
    a.volumes = volumes.span();
    a.exchtimes = exchtimes.span();
    // The two quantiles and the neighbour count have no default; the remaining settings do, or may
    // be left out.
    a.large_quantile = args.get<double>("large_quantile");
    a.small_quantile = args.get<double>("small_quantile");
    a.near_number = args.get<int64_t>("near_number");
    a.exclude_same_time = args.get<bool>("exclude_same_time", false);
    const std::string order_type = args.get<std::string>("order_type", "small");
    // The comparison is exact and case-sensitive: "mid" and "full" choose their types, and any
    // other text, "small" or "Mid" alike, ends at Small.
    a.order_type = order_type == "mid" ? te::NeighbourType::Mid
                   : order_type == "full" ? te::NeighbourType::Full
                                          : te::NeighbourType::Small;
    // The optional sits at function level because a.flags is a view of the array it holds, and the
    // kernel reads that view at the end.
    std::optional<Ints> flags;
    // Presence is tested first, so a call without flags converts nothing and a.flags keeps the
    // value te::LargeOrderGapArgs gives it.
    if (args.given("flags")) flags.emplace(args.get<Ints>("flags"));
    if (flags) a.flags = flags->span();
    const std::string filter = args.get<std::string>("flag_filter", "ignore");
    // Works like order_type: text other than "same" and "diff" means Ignore.
    a.flag_filter = filter == "same" ? te::FlagFilter::Same
                    : filter == "diff" ? te::FlagFilter::Diff
                                       : te::FlagFilter::Ignore;
    a.only_after = args.get<bool>("only_after", false);
    a.large_to_large = args.get<bool>("large_to_large", false);
    return py::to_python(te::calculate_large_order_nearby_small_order_time_gap(a));
}

}  // namespace

// fastcall allocates each record with new and nothing here frees it. That is needed: the built-in
// function objects made by Function::create point at the PyMethodDef inside the record, so it has
// to outlive them.
const py::Function& find_half_energy_time =
    py::fastcall<half_move_impl<te::find_half_energy_time>, kFindHalfEnergyTimeDoc>();
const py::Function& find_half_extreme_time =
    py::fastcall<half_move_impl<te::find_half_extreme_time>, kFindHalfExtremeTimeDoc>();
const py::Function& fast_find_half_extreme_time =
    py::fastcall<half_move_impl<te::fast_find_half_extreme_time>, kFastFindHalfExtremeTimeDoc>();
const py::Function& super_find_half_extreme_time =
    py::fastcall<half_move_impl<te::super_find_half_extreme_time>, kSuperFindHalfExtremeTimeDoc>();
const py::Function& find_local_peaks_within_window =
    py::fastcall<find_local_peaks_within_window_impl, kFindLocalPeaksWithinWindowDoc>();
// The same template gives two Python functions; the bool must agree with the docstring beside it,
// since the docstring decides which arguments are accepted.
const py::Function& mark_follow_groups = py::fastcall<mark_follow_groups_impl<false>, kMarkFollowGroupsDoc>();
const py::Function& mark_follow_groups_with_flag =
    py::fastcall<mark_follow_groups_impl<true>, kMarkFollowGroupsWithFlagDoc>();
const py::Function& find_follow_volume_sum_same_price =
    py::fastcall<find_follow_volume_sum_same_price_impl, kFindFollowVolumeSumSamePriceDoc>();
const py::Function& find_follow_volume_sum_same_price_and_flag =
    py::fastcall<find_follow_volume_sum_same_price_and_flag_impl, kFindFollowVolumeSumSamePriceAndFlagDoc>();
const py::Function& calculate_large_order_nearby_small_order_time_gap =
    py::fastcall<calculate_large_order_nearby_small_order_time_gap_impl,
                 kCalculateLargeOrderNearbySmallOrderTimeGapDoc>();

}  // namespace korvanta::entries

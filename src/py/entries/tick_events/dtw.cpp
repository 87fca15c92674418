// Python entries of the DTW distance family.

#include <optional>
#include <vector>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "tick_events/dtw.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;

constexpr char kDtwDistanceDoc[] =
    "dtw_distance(s1, s2, radius=..., timeout_seconds=...)\n--\n\n"
    "DTW distance of two series on the full cost matrix, optionally inside a band of half-width `radius`.";
constexpr char kFastDtwDistanceDoc[] =
    "fast_dtw_distance(s1, s2, radius=..., timeout_seconds=...)\n--\n\n"
    "DTW distance on two rolling rows; a band that leaves the end unreachable is widened.";
constexpr char kSuperDtwDistanceDoc[] =
    "super_dtw_distance(s1, s2, radius=..., timeout_seconds=..., lower_bound_pruning=..., "
    "early_termination_threshold=...)\n--\n\n"
    "DTW distance with the shorter series as rows, an optional lower bound and a row-minimum stop "
    "(+inf once the threshold is exceeded).";
constexpr char kRollingDtwDistanceDoc[] =
    "rolling_dtw_distance(son, dragon, exchtime, minute_back)\n--\n\n"
    "Per element of `son`, the DTW distance of its z-scored trailing window of `minute_back` minutes to the "
    "z-scored template `dragon`.";

// Options left out stay empty optionals instead of becoming a special number. A radius of 0 is
// thus a real band, different from no band at all.
te::DtwOptions dtw_options(const py::Args& args) {
    return {args.get<std::optional<uint64_t>>("radius"), args.get<std::optional<double>>("timeout_seconds")};
}

// Shared body of the entries that differ only in the kernel. py::fastcall takes its function as a
// template argument, so the kernel is one too, and each instantiation is a plain function of Args.
// A kernel must match this signature exactly.
template <double (*Kernel)(std::span<const double>, std::span<const double>, const te::DtwOptions&)>
double pair_impl(const py::Args& args) {
    const auto s1 = args.get<std::vector<double>>("s1");
    const auto s2 = args.get<std::vector<double>>("s2");
    // The kernel sees spans over s1 and s2, so both vectors have to be named locals that outlive
    // the call.
    return Kernel(s1, s2, dtw_options(args));
}

// Kept apart from pair_impl because this kernel takes SuperDtwOptions, which wraps the common
// radius and timeout in `base` and adds two settings of its own.
double super_dtw_distance_impl(const py::Args& args) {
    const auto s1 = args.get<std::vector<double>>("s1");
    const auto s2 = args.get<std::vector<double>>("s2");
    te::SuperDtwOptions o;
    o.base = dtw_options(args);
    // The lower bound is on unless the caller turns it off, while the early stop needs a threshold
    // to be given.
    o.lower_bound_pruning = args.get<bool>("lower_bound_pruning", true);
    o.early_termination_threshold = args.get<std::optional<double>>("early_termination_threshold");
    return te::super_dtw_distance(s1, s2, o);
}

// The three Elements objects stay in named locals because the kernel works on their spans.
// Template and series are both doubles, so a swapped pair would still compile.
py::Object rolling_dtw_distance_impl(const py::Args& args) {
    const auto son = args.get<py::Elements<double>>("son");
    const auto dragon = args.get<py::Elements<double>>("dragon");
    const auto exchtime = args.get<py::Elements<double>>("exchtime");
    // A double, so a fraction of a minute such as 0.5 can be given as the window length.
    const double minute_back = args.get<double>("minute_back");
    return py::array(te::rolling_dtw_distance(son.span(), dragon.span(), exchtime.span(), minute_back));
}

}  // namespace

// The template argument and the doc string are paired by hand here; the compiler does not notice a
// kernel registered with the other's text.
const py::Function& dtw_distance = py::fastcall<pair_impl<te::dtw_distance>, kDtwDistanceDoc>();
const py::Function& fast_dtw_distance = py::fastcall<pair_impl<te::fast_dtw_distance>, kFastDtwDistanceDoc>();
const py::Function& super_dtw_distance = py::fastcall<super_dtw_distance_impl, kSuperDtwDistanceDoc>();
const py::Function& rolling_dtw_distance = py::fastcall<rolling_dtw_distance_impl, kRollingDtwDistanceDoc>();

}  // namespace korvanta::entries

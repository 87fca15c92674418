// Python entries of the effective memory length and the information gain.

#include <vector>

#include "information/effective_memory_length.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace eml = korvanta::effective_memory_length;

// Each entry takes a one-dimensional double array, gathers its settings through one shared reader
// and passes the array's span with an Options value to a kernel. The first entry returns a single
// float, the rolling ones return arrays. Both information gain entries come from one template and
// differ only in a flag.
constexpr char kCalculateDoc[] =
    "calculate_effective_memory_length(data, window_size, max_lag, threshold_ratio=..., quantile=...)\n--\n\n";
constexpr char kRollingDoc[] =
    "rolling_effective_memory_length(data, window_size, max_lag, threshold_ratio=..., quantile=..., step=...)"
    "\n--\n\n";
constexpr char kGainDoc[] = "rolling_information_gain(data, window_size, max_lag, quantile=..., step=...)\n--\n\n";
constexpr char kGainFastDoc[] =
    "rolling_information_gain_fast(data, window_size, max_lag, quantile=..., step=...)\n--\n\n";

// Serves functions with different parameter lists. threshold_ratio and step are fetched only when
// the called function's signature has them; otherwise the field keeps the value Options starts
// with. The gain entries have no threshold_ratio, for example, and the single-value entry has no
// step.
eml::Options read_options(const py::Args& args) {
    eml::Options o;
    o.window_size = args.get<uint64_t>("window_size");
    o.max_lag = args.get<uint64_t>("max_lag");
    if (args.signature().index_of("threshold_ratio") >= 0) o.threshold_ratio = args.get<double>("threshold_ratio", 0.9);
    // The doc strings show only "=..." for optional parameters, so the defaults are set in this
    // function: 0.9, 0.5 and 1.
    o.quantile = args.get<double>("quantile", 0.5);
    if (args.signature().index_of("step") >= 0) o.step = args.get<uint64_t>("step", 1);
    return o;
}

double calculate_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const auto o = read_options(args);
    return eml::calculate_effective_memory_length(data.span(), o);
}

py::Object rolling_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const auto o = read_options(args);
    return py::array(eml::rolling_effective_memory_length(data.span(), o));
}

// Fast is a template argument because fastcall takes the function itself as one, which leaves no
// room for a runtime flag.
template <bool Fast>
py::Object gain_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const auto o = read_options(args);
    return py::array(eml::rolling_information_gain(data.span(), o, Fast));
}

}  // namespace

const py::Function& calculate_effective_memory_length = py::fastcall<calculate_impl, kCalculateDoc>();
const py::Function& rolling_effective_memory_length = py::fastcall<rolling_impl, kRollingDoc>();
const py::Function& rolling_information_gain = py::fastcall<gain_impl<false>, kGainDoc>();
const py::Function& rolling_information_gain_fast = py::fastcall<gain_impl<true>, kGainFastDoc>();

}  // namespace korvanta::entries

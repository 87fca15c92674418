// Python entries of the rolling window core feature and its variants.

#include <cstdint>

#include "py/binding.hpp"
#include "stats/statistics/rolling_window_core_feature.hpp"

namespace korvanta::entries {

namespace {

using Variant = stats::CoreFeatureVariant;

// Offers one rolling computation under four Python names, with the variant fixed at compile time
// by a template argument. An entry copies the values, runs the shared kernel with its variant and
// returns a tuple of two arrays, core first and minor second.
constexpr char kBaseDoc[] = "rolling_window_core_feature(values, window_size=5)\n--\n\n";
constexpr char kSimdDoc[] = "rolling_window_core_feature_simd(values, window_size=5)\n--\n\n";
constexpr char kUltraDoc[] = "rolling_window_core_feature_ultra(values, window_size=5)\n--\n\n";
constexpr char kOptimizedDoc[] = "rolling_window_core_feature_optimized(values, window_size=5)\n--\n\n";

template <Variant V>
py::Object core_feature_impl(const py::Args& args) {
    const auto values = args.get<py::Array<double, 1>>("values").to_vector();
    // The 5 is repeated in the signature text of the four doc strings, so they have to change
    // together.
    const auto window = args.get_or_none<uint64_t>("window_size", 5);
    // The names bind by position, so the order in the kernel's result decides which part is core.
    // They are not const because a const vector could not be moved from.
    auto [core, minor] = stats::rolling_window_core_feature(values, window, V);
    return py::tuple(py::array(std::move(core)), py::array(std::move(minor)));
}

}  // namespace

const py::Function& rolling_window_core_feature = py::fastcall<core_feature_impl<Variant::Base>, kBaseDoc>();
const py::Function& rolling_window_core_feature_simd = py::fastcall<core_feature_impl<Variant::Simd>, kSimdDoc>();
const py::Function& rolling_window_core_feature_ultra = py::fastcall<core_feature_impl<Variant::Ultra>, kUltraDoc>();
const py::Function& rolling_window_core_feature_optimized =
    py::fastcall<core_feature_impl<Variant::Optimized>, kOptimizedDoc>();

}  // namespace korvanta::entries

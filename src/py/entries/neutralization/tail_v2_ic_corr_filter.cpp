// Python entry of the IC-correlation selection.

#include <cmath>
#include <span>

#include "neutralization/tail_v2_ic_corr_filter.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {
namespace {

// Selects factors by the correlation of their IC rows and returns the chosen ones as a list. The
// matrix is passed to the kernel as one flat span without a copy, so its layout is checked first
// and an unsuitable one is refused.
constexpr char kSelectDoc[] = "tail_v2_select_by_ic_corr_abs_f32(ic_by_factor, threshold)\n--\n\n";

// Rows are read in place: each row contiguous and rows one after the other.
bool rows_in_place(const py::Array<float, 2>& a) {
    const size_t F = a.shape(0), T = a.shape(1);
    if (T == 0) return true;
    const auto e = static_cast<ptrdiff_t>(sizeof(float));
    // The stride of an axis of length 1 is never stepped over and may hold any value, so it is
    // ignored. With T = 5 the rows must lie 20 bytes apart.
    const bool columns_ok = T == 1 || a.stride(1) == e;
    const bool rows_ok = F == 1 || a.stride(0) == static_cast<ptrdiff_t>(T) * e;
    return columns_ok && rows_ok;
}

py::Object select_impl(const py::Args& args) {
    const auto ic = args.get<py::Array<float, 2>>("ic_by_factor");
    const float threshold = static_cast<float>(args.get<double>("threshold"));
    // Tested after narrowing to float, on the very value the kernel gets.
    if (std::isnan(threshold)) throw_value("threshold 不能是 NaN");
    const size_t F = ic.shape(0), T = ic.shape(1);
    // Must come before the span, where F - 1 would wrap around for zero rows.
    if (F == 0) return py::to_python(std::vector<size_t>{});
    if (!rows_in_place(ic))
        throw_value("ic_by_factor 必须是 C contiguous；请在 Python 侧先做 np.ascontiguousarray");
    const std::span<const float> values(ic.base(), T == 0 ? 0 : (F - 1) * T + T);
    return py::to_python(ic_corr_filter::select_by_ic_corr_abs(values, F, T, threshold));
}

}  // namespace

const py::Function& tail_v2_select_by_ic_corr_abs_f32 = py::fastcall<select_impl, kSelectDoc>();

}  // namespace korvanta::entries

// Python entries of the rolling time-window statistics.

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "tables/pandas_ext_rolling.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

// A float64 1-D array is read through its buffer; any other sequence item
// by item (a str is refused by the argument layer).
std::vector<double> float_sequence(const py::Args& args, std::string_view name) {
    PyObject* o = args.raw(name);
    // PyArray_Check and the other array macros go through NumPy's C API table, which has to be
    // loaded before the first of them runs.
    py::ensure_numpy();
    if (o != nullptr && PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        // Both conditions are needed to read the buffer as doubles. An int64 array or a
        // two-dimensional one falls through to the general conversion below.
        if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_FLOAT64) return py::Array<double, 1>(o).to_vector();
    }
    return args.get<std::vector<double>>(name);
}

// Holds everything the two entries share; they differ only in the direction passed on. The series
// are converted before the scalar arguments, so an unusable times is reported ahead of a bad
// window.
py::Object rolling_impl(const py::Args& args, tb::WindowDirection direction) {
    const std::vector<double> times = float_sequence(args, "times");
    const std::vector<double> values = float_sequence(args, "values");
    const auto window = args.get<double>("window");
    const auto stat_type = args.get<std::string>("stat_type");
    const auto include_current = args.get<bool>("include_current");
    return py::to_python(tb::rolling_window_stat(times, values, window, stat_type, include_current, direction));
}

// A macro rather than a constant, because only string literals can be joined at compile time into
// the two texts below. It is undefined again after its last use.
#define KORVANTA_ROLLING_STATS_DOC \
    "参数说明：\n" \
    "    times: 时间序列（非递减），与window同一单位\n" \
    "    values: 与times逐位对应的数值序列，长度不小于times\n" \
    "    window: 时间窗口长度\n" \
    "    stat_type: 统计类型，可选 \"sum\"、\"mean\"、\"count\"、\"std\"、\"skew\"、\"max\"、\"min\"、\n" \
    "        \"median\"、\"rank\"、\"last\"、\"first\"（仅向后）、\"trend_time\"、\"trend_oneton\"\n" \
    "    include_current: 当前点是否计入自己的窗口\n\n" \
    "返回值：\n" \
    "    与times等长的浮点列表，无定义处为NaN"

constexpr char kRollingWindowStatDoc[] =
    "rolling_window_stat(times, values, window, stat_type, include_current)\n--\n\n"
    "计算每个点向后window时间内（含两端）的滚动统计量\n\n" KORVANTA_ROLLING_STATS_DOC;

constexpr char kRollingWindowStatBackwardDoc[] =
    "rolling_window_stat_backward(times, values, window, stat_type, include_current)\n--\n\n"
    "计算每个点向前window时间内（含两端）的滚动统计量\n\n" KORVANTA_ROLLING_STATS_DOC;

#undef KORVANTA_ROLLING_STATS_DOC

// The entry wrapper takes a function of the arguments alone as its template argument, so the
// direction has to be fixed in a small function of its own.
py::Object rolling_window_stat_impl(const py::Args& args) {
    return rolling_impl(args, tb::WindowDirection::Forward);
}
py::Object rolling_window_stat_backward_impl(const py::Args& args) {
    return rolling_impl(args, tb::WindowDirection::Backward);
}

}  // namespace

const py::Function& rolling_window_stat = py::fastcall<rolling_window_stat_impl, kRollingWindowStatDoc>();
const py::Function& rolling_window_stat_backward =
    py::fastcall<rolling_window_stat_backward_impl, kRollingWindowStatBackwardDoc>();

}  // namespace korvanta::entries

// Python entries of the long-order analysis and its comparison form.

#include <cmath>
#include <utility>
#include <vector>

#include "order_records/long_order_analysis.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace ors = order_records;

// Hands three trade arrays to the long-order analysis and packs the outcome as six NumPy arrays:
// three ratio series followed by three totals. Both Python functions run through this one
// template, and Reference travels on to the analysis as its last argument. Arguments are read
// first, empty input then returns early, and top_ratio is checked just before the analysis starts.
template <bool Reference>
py::Object long_orders_impl(const py::Args& args) {
    const auto exchtime = args.get<py::Array<int64_t, 1>>("exchtime");
    const auto order = args.get<py::Array<int64_t, 1>>("order");
    const auto volume = args.get<py::Array<double, 1>>("volume");
    const double top_ratio = args.get_or_none<double>("top_ratio", 1.0);
    // The spans view memory held by the three arrays above, so those arrays have to live until the
    // analysis returns.
    const auto t = exchtime.span();
    const auto o = order.span();
    const auto v = volume.span();
    if (!Reference)
        py::require_equal_lengths({py::length("exchtime", t), py::length("order", o), py::length("volume", v)},
                                  "输入数组长度必须相等");
    // With no trades the function returns before top_ratio is checked, so an out-of-range ratio
    // raises nothing here.
    if (t.empty()) {
        // Six times the same empty array.
        py::Object empty = py::array(std::vector<double>{});
        // The totals are empty arrays in this case, while non-empty input gives each total as a
        // one-element array.
        return py::tuple(empty, empty, empty, empty, empty, empty);
    }
    // NaN fails both comparisons, so the negated test rejects it as well; 0.0 and 1.0 themselves
    // pass.
    if (!(top_ratio >= 0.0 && top_ratio <= 1.0)) throw_value("top_ratio 必须在 0.0 到 1.0 之间");
    ors::LongOrderResult r = ors::analyze_long_orders(t, o, v, top_ratio, Reference);
    // Slots 0, 1 and 2 of ratios and total_ratio follow the docstring's order: time, count, then
    // both.
    return py::tuple(py::array(std::move(r.ratios[0])), py::array(std::move(r.ratios[1])),
                     py::array(std::move(r.ratios[2])), py::array(std::vector<double>{r.total_ratio[0]}),
                     py::array(std::vector<double>{r.total_ratio[1]}), py::array(std::vector<double>{r.total_ratio[2]}));
}

constexpr char kLongOrdersDoc[] =
    "analyze_long_orders(exchtime, order, volume, top_ratio=...)\n--\n\n"
    "分析长订单及其期间其他订单的成交量比例。\n\n"
    "时间长订单：成交时间戳不止一个；数量长订单：首笔与末笔成交之间夹有其他订单的成交；"
    "两者兼有为双长订单。比例为订单期间其他订单的成交量除以订单自身成交量。\n\n"
    "参数:\n"
    "    exchtime: 成交时间（纳秒）\n"
    "    order: 订单编号\n"
    "    volume: 成交量\n"
    "    top_ratio: 每类只保留最长的这一比例的订单，0.0 到 1.0，默认 1.0（全部）\n\n"
    "返回:\n"
    "    (时间长订单比例序列, 数量长订单比例序列, 双长订单比例序列,\n"
    "     时间长订单总比例, 数量长订单总比例, 双长订单总比例)";
constexpr char kLongOrdersPythonDoc[] =
    "analyze_long_orders_python(exchtime, order, volume, top_ratio=...)\n--\n\n"
    "用于对比结果的长订单分析版本。";

}  // namespace

const py::Function& analyze_long_orders = py::fastcall<long_orders_impl<false>, kLongOrdersDoc>();
const py::Function& analyze_long_orders_python = py::fastcall<long_orders_impl<true>, kLongOrdersPythonDoc>();

}  // namespace korvanta::entries

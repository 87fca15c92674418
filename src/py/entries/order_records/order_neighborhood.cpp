// Python entry of the order-number neighbourhood analysis.

#include <optional>
#include <string>
#include <utility>

#include "order_records/order_neighborhood.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace ors = order_records;

// Runs the order-number neighbourhood analysis on four trade arrays and returns a pair of matrix
// and column names, or None when the analysis yields no table. All arguments are read before any
// check. The checks then go in a fixed order: a length mismatch raises first, empty input returns
// next, and strided arrays are refused last, just before the spans are taken.
py::Object neighborhood_impl(const py::Args& args) {
    const auto ask_order = args.get<py::Array<int64_t, 1>>("ask_order");
    const auto bid_order = args.get<py::Array<int64_t, 1>>("bid_order");
    const auto volume = args.get<py::Array<double, 1>>("volume");
    const auto exchtime = args.get<py::Array<int64_t, 1>>("exchtime");
    const auto type = args.get<std::string>("neighborhood_type", "fixed");
    // Both fixed_range and percentage_range are read whatever neighborhood_type says, so the
    // unused one must still convert.
    const ors::NeighborhoodOptions options{type, args.get<int64_t>("fixed_range", 1000),
                                           args.get<double>("percentage_range", 10.0),
                                           args.get<size_t>("num_threads", 8),
                                           args.get<std::optional<uint64_t>>("timeout_ms")};
    const size_t n = ask_order.size();
    py::require_equal_lengths({py::length("ask_order", ask_order), py::length("bid_order", bid_order),
                               py::length("volume", volume), py::length("exchtime", exchtime)},
                              "输入数组长度不一致");
    auto names = ors::neighborhood_column_names();
    // The empty matrix keeps its full column count, so it still matches the names returned beside
    // it.
    if (n == 0) return py::tuple(py::array(std::vector<double>{}, {0, ors::kNeighborhoodColumns}), names);
    // The spans below need unbroken memory. A strided view such as a[::2] raises a type error here
    // instead of being copied.
    for (bool contiguous : {ask_order.is_contiguous(), bid_order.is_contiguous(), volume.is_contiguous(),
                            exchtime.is_contiguous()})
        if (!contiguous) throw_type("The given array is not contiguous");
    std::optional<ors::NeighborhoodTable> table =
        ors::order_neighborhood_analysis(ask_order.span(), bid_order.span(), volume.span(), exchtime.span(), options);
    // None is distinct from the result for zero trades, which is a matrix without rows.
    if (!table) return py::none();
    return py::tuple(py::array(std::move(table->values), {table->rows, ors::kNeighborhoodColumns}), names);
}

constexpr char kNeighborhoodDoc[] =
    "order_neighborhood_analysis(ask_order, bid_order, volume, exchtime, neighborhood_type=..., fixed_range=..., "
    "percentage_range=..., num_threads=..., timeout_ms=...)\n--\n\n"
    "超高速订单邻域分析，针对约 13 万条记录优化。\n\n"
    "优化策略:\n"
    "1. 预计算邻域索引表\n"
    "2. 批量向量化运算\n"
    "3. 预先分配内存\n"
    "4. 分层并行\n"
    "5. 零拷贝传递数据";

}  // namespace

const py::Function& order_neighborhood_analysis = py::fastcall<neighborhood_impl, kNeighborhoodDoc>();

}  // namespace korvanta::entries

// Python entries of order contamination: single-threaded, on a pool of 5
// threads, and bilateral.

#include <utility>
#include <vector>

#include "order_records/order_contamination.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace ors = order_records;
using Int64Array = py::Array<int64_t, 1>;
// Reads trade arrays, a percentile and a time window from Python, runs an order-contamination
// kernel and returns new order-number arrays. One template serves the single-threaded and the
// pooled form, while a separate function takes bid and ask numbers together and returns a pair.
// Both get the percentile and window from read_window, then require equal lengths, then copy the
// arrays for the kernel. The window enters in seconds and travels on as an integer count of
// nanoseconds.
constexpr size_t kParallelThreads = 5;
constexpr char kLengthMismatch[] = "输入数组长度不一致";

// half_width is in nanoseconds, the unit of exchtime, so the kernels can compare it with time
// differences directly.
struct WindowArgs {
    double top_percentile;
    int64_t half_width;
};

// Both entry functions call this after reading their arrays and before comparing lengths, so a
// problem with these two arguments surfaces ahead of a length mismatch.
WindowArgs read_window(const py::Args& args) {
    const double top = args.get<double>("top_percentile", 10.0);
    // Left out, the window is exactly one second.
    const int64_t w = args.has("time_window_seconds")
                          ? ors::window_half_width(args.get<double>("time_window_seconds"))
                          : int64_t{1'000'000'000};
    return {top, w};
}

// Parallel changes nothing but the kernel call in the return statement; argument handling and
// checks are common to both forms.
template <bool Parallel>
py::Object contamination_impl(const py::Args& args) {
    const auto exchtime = args.get<Int64Array>("exchtime");
    const auto order = args.get<Int64Array>("order");
    const auto volume = args.get<Int64Array>("volume");
    const WindowArgs window = read_window(args);
    // Lengths are compared on the incoming arrays, before the copies are made, so mismatched input
    // costs no copying.
    py::require_equal_lengths(
        {py::length("exchtime", exchtime), py::length("order", order), py::length("volume", volume)}, kLengthMismatch);
    // Strided arrays are accepted: the kernels read contiguous copies.
    const std::vector<int64_t> t = exchtime.to_vector(), o = order.to_vector(), v = volume.to_vector();
    // Fields are filled by position, and time, order and volume are all int64 vectors, so swapping
    // two of them would still compile.
    const ors::ContaminationInput in{t, o, v, window.top_percentile, window.half_width};
    // The thread count is fixed here and is not an argument of the Python function.
    return py::array(Parallel ? ors::order_contamination_parallel(in, kParallelThreads) : ors::order_contamination(in));
}

// One volume array serves both sides: entry i of bid_order and of ask_order belongs to the same
// trade i.
py::Object bilateral_impl(const py::Args& args) {
    const auto exchtime = args.get<Int64Array>("exchtime");
    const auto bid_order = args.get<Int64Array>("bid_order");
    const auto ask_order = args.get<Int64Array>("ask_order");
    const auto volume = args.get<Int64Array>("volume");
    const WindowArgs window = read_window(args);
    py::require_equal_lengths({py::length("exchtime", exchtime), py::length("bid_order", bid_order),
                               py::length("ask_order", ask_order), py::length("volume", volume)},
                              kLengthMismatch);
    const std::vector<int64_t> t = exchtime.to_vector(), b = bid_order.to_vector(), a = ask_order.to_vector(),
                               v = volume.to_vector();
    // Bid comes before ask in the arguments and in the result, and the returned tuple keeps that
    // order. The two names refer to parts of a local result, so their buffers can be moved out.
    auto [bid_out, ask_out] = ors::order_contamination_bilateral(t, b, a, v, window.top_percentile, window.half_width);
    return py::tuple(py::array(std::move(bid_out)), py::array(std::move(ask_out)));
}

constexpr char kContaminationDoc[] =
    "order_contamination(exchtime, order, volume, top_percentile=..., time_window_seconds=...)\n--\n\n"
    "优化版订单浸染函数 - 高性能单线程版本\n\n"
    "参数:\n"
    "    exchtime: 成交时间戳（纳秒）\n"
    "    order: 订单编号\n"
    "    volume: 成交量\n"
    "    top_percentile: 大单百分比阈值（1-100），默认 10 表示前 10%\n"
    "    time_window_seconds: 时间窗口（秒），默认 1 秒\n\n"
    "返回:\n"
    "    浸染后的订单编号数组";
constexpr char kParallelDoc[] =
    "order_contamination_parallel(exchtime, order, volume, top_percentile=..., time_window_seconds=...)\n--\n\n"
    "并行版本的订单浸染函数（使用5核心，适用于大数据量）";
constexpr char kBilateralDoc[] =
    "order_contamination_bilateral(exchtime, bid_order, ask_order, volume, top_percentile=..., "
    "time_window_seconds=...)\n--\n\n"
    "双边订单浸染函数 - 分别处理买单和卖单的浸染\n\n"
    "参数:\n"
    "    exchtime: 成交时间戳（纳秒）\n"
    "    bid_order: 买单编号\n"
    "    ask_order: 卖单编号\n"
    "    volume: 成交量\n"
    "    top_percentile: 大单百分比阈值（1-100），默认 10 表示前 10%\n"
    "    time_window_seconds: 时间窗口（秒），默认 1 秒\n\n"
    "返回:\n"
    "    (浸染后的买单编号数组, 浸染后的卖单编号数组)";

}  // namespace

const py::Function& order_contamination = py::fastcall<contamination_impl<false>, kContaminationDoc>();
const py::Function& order_contamination_parallel = py::fastcall<contamination_impl<true>, kParallelDoc>();
const py::Function& order_contamination_bilateral = py::fastcall<bilateral_impl, kBilateralDoc>();

}  // namespace korvanta::entries

// Python entry of the abnormal resting-volume segments of the ask book.

#include <cstdint>
#include <utility>

#include "book_depth/abnormal_asks_analyzer.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace bd = book_depth;

// Reads four long-table columns and three settings from the Python call, has
// book_depth::analyze_asks find and measure the segments, and returns their values as a matrix
// paired with the list of feature names. The flag ratio_mode picks the feature set inside the
// analysis and the name list afterwards, so both uses must see the same value or the names no
// longer describe the columns.
constexpr char kAnalyzeAsksDoc[] =
    "analyze_asks(exchtime, number, price, volume, volume_percentile=..., min_duration=..., ratio_mode=...)\n--\n\n"
    "异常挂单区间特征提取器\n\n"
    "输入（长表，每个快照时间与档位一行）：\n"
    "  exchtime: 交易所时间戳（纳秒，float64）\n"
    "  number: 档位编号 1 到 10（int32）\n"
    "  price: 该档价格（float64）\n"
    "  volume: 该档挂单量（float64）\n"
    "  volume_percentile: 异常挂单量阈值的分位数，默认 0.9\n"
    "  min_duration: 保留区间所需的最少持续快照数，默认 1\n"
    "  ratio_mode: 为 True 时输出 14 个比例特征，否则输出 24 个普通特征，默认 False\n\n"
    "返回 (特征矩阵, 特征名列表)，每个保留的异常区间一行。";

py::Object analyze_asks_impl(const py::Args& args) {
    const auto exchtime = args.get<py::Array<double, 1>>("exchtime");
    const auto number = args.get<py::Array<int32_t, 1>>("number");
    const auto price = args.get<py::Array<double, 1>>("price");
    const auto volume = args.get<py::Array<double, 1>>("volume");
    const double percentile = args.get<double>("volume_percentile", 0.9);
    const uint64_t min_duration = args.get<uint64_t>("min_duration", 1);
    const bool ratio_mode = args.get<bool>("ratio_mode", false);
    // The spans come from the four local arrays above, which stay in scope until the analysis has
    // returned.
    const bd::AskRows rows{exchtime.span(), number.span(), price.span(), volume.span()};
    bd::SegmentTable table = bd::analyze_asks(rows, percentile, min_duration, ratio_mode);
    auto names = ratio_mode ? bd::get_ratio_feature_names() : bd::get_feature_names();
    // Only table.values is moved from, so rows and columns are still good to read for the shape.
    return py::tuple(py::array(std::move(table.values), {table.rows, table.columns}), py::to_python(names));
}

}  // namespace

const py::Function& analyze_asks = py::fastcall<analyze_asks_impl, kAnalyzeAsksDoc>();

}  // namespace korvanta::entries

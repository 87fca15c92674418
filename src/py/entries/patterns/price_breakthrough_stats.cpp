// Python entry of the non-breakthrough minute statistics.

#include <cstdint>
#include <utility>

#include "patterns/price_breakthrough_stats.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Converts four trade columns, checks that their lengths agree, runs the per-minute computation on
// the arrays in place, and returns the matrix with its column names.
constexpr char kComputeNonBreakthroughStatsDoc[] =
    "compute_non_breakthrough_stats(exchtime, volume, price, flag)\n--\n\n"
    "按分钟统计未突破上一分钟价格的成交：本分钟内价格等于上一个有成交分钟内某个成交价的成交，\n"
    "统计其成交量、笔数、分钟内时间分布、主买占比及与序号的相关性。\n\n"
    "参数:\n"
    "    exchtime: 成交时间（纳秒，int64）\n"
    "    volume: 成交量（float64，可为小数）\n"
    "    price: 成交价格（float64）\n"
    "    flag: 买卖标志（int64，66 为主买，83 为主卖）\n\n"
    "返回:\n"
    "    (矩阵, 中文列名列表)：每个有成交的分钟一行，25 列，最后一列为分钟时间标记";

py::Object compute_non_breakthrough_stats_impl(const py::Args& args) {
    const auto exchtime = args.get<py::Array<int64_t>>("exchtime");
    const auto volume = args.get<py::Array<double>>("volume");
    const auto price = args.get<py::Array<double>>("price");
    // Flags are read as int64 here, whereas the trade peak entry reads int32.
    const auto flag = args.get<py::Array<int64_t>>("flag");
    // Runs before any span is taken, so a length mismatch is reported ahead of a contiguity error.
    patterns::require_breakthrough_lengths(exchtime.size(), volume.size(), price.size(), flag.size());
    auto table = patterns::compute_non_breakthrough_stats(exchtime.span(), volume.span(), price.span(), flag.span());
    // The width is a fixed constant and only the row count varies, so the values must number rows
    // * kBreakthroughColumns.
    return py::tuple(py::array(std::move(table.values), {table.rows, patterns::kBreakthroughColumns}),
                     patterns::non_breakthrough_feature_names());
}

}  // namespace

const py::Function& compute_non_breakthrough_stats =
    py::fastcall<compute_non_breakthrough_stats_impl, kComputeNonBreakthroughStatsDoc>();

}  // namespace korvanta::entries

// Python entry of the volume-peak statistics.

#include <cstdint>
#include <utility>

#include "patterns/trade_peak_analysis.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Converts three trade columns and five options, copies the columns into vectors, runs the peak
// search on the copies, and returns the feature matrix with its names. The options are converted
// before any column is copied, so a bad option fails before that work is done.
constexpr char kTradePeakAnalysisDoc[] =
    "trade_peak_analysis(exchtime, volume, flag, top_tier1, top_tier2, time_window, flag_different, with_forth)\n"
    "--\n\n"
    "交易高峰模式分析函数\n\n"
    "1. 按 top_tier1 取成交量阈值，找出时间窗口内没有更大成交量的高峰成交；\n"
    "2. 在每个高峰的时间窗口内，按 top_tier2 的阈值找出小峰成交；\n"
    "3. 对每个高峰的小峰序列计算 17 个统计指标。\n\n"
    "参数:\n"
    "    exchtime: 成交时间（纳秒，int64）\n"
    "    volume: 成交量（float64）\n"
    "    flag: 买卖标志（int32）\n"
    "    top_tier1: 高峰阈值的成交比例（如 0.01 表示前 1%）\n"
    "    top_tier2: 小峰阈值的成交比例\n"
    "    time_window: 时间窗口半宽（秒）\n"
    "    flag_different: 为 True 时只统计与高峰买卖标志不同的小峰\n"
    "    with_forth: 为 True 时同时统计高峰之前的成交\n\n"
    "返回:\n"
    "    (特征矩阵, 特征名列表)：每个高峰一行，17 列\n\n"
    "示例:\n"
    "    matrix, names = trade_peak_analysis(exchtime, volume, flag, 0.01, 0.1, 1.0, False, False)\n"
    "    df = pd.DataFrame(matrix, columns=names)";

py::Object trade_peak_analysis_impl(const py::Args& args) {
    // Any memory layout is accepted: the arrays are read through copies.
    const auto exchtime = args.get<py::Array<int64_t>>("exchtime");
    const auto volume = args.get<py::Array<double>>("volume");
    const auto flag = args.get<py::Array<int32_t>>("flag");
    // Naming the fields guards against swapping neighbours of the same type, such as the two
    // bools. The initialisers run in the written order, which is also the order of the signature.
    const patterns::PeakOptions options{
        .top_tier1 = args.get<double>("top_tier1"),
        .top_tier2 = args.get<double>("top_tier2"),
        .time_window = args.get<double>("time_window"),
        .flag_different = args.get<bool>("flag_different"),
        .with_forth = args.get<bool>("with_forth"),
    };
    // The vectors are named locals so that their storage lasts through the whole computation.
    const auto times = exchtime.to_vector();
    const auto volumes = volume.to_vector();
    const auto flags = flag.to_vector();
    auto table = patterns::trade_peak_analysis(times, volumes, flags, options);
    // The width does not depend on the data: a table without rows still has the shape {0,
    // kPeakColumns}, and the names are returned all the same.
    return py::tuple(py::array(std::move(table.values), {table.rows, patterns::kPeakColumns}),
                     patterns::trade_peak_feature_names());
}

}  // namespace

const py::Function& trade_peak_analysis = py::fastcall<trade_peak_analysis_impl, kTradePeakAnalysisDoc>();

}  // namespace korvanta::entries

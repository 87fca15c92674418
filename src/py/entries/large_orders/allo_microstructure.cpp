// Python entries of the asymmetric large resting-order features: the
// single-combination or mean function and the three all-combination tables.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "large_orders/allo_microstructure.hpp"
#include "large_orders/allo_microstructure_v2.hpp"
#include "large_orders/allo_microstructure_v3.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace lo = large_orders;

// Turns a day of trades and ten-level book snapshots into feature tables for Python. DayArrays
// converts and holds the 46 arrays, and its columns() lends them to the kernels as spans, so it
// must outlive the kernel call. One entry takes a detection mode and a side and returns one table
// with its names. The other three share a template that returns nine tables and nine name lists
// and differ only in the kernel.
#define KORVANTA_BOOK_COLUMNS(side)                                                                   \
    side "1, " side "2, " side "3, " side "4, " side "5, " side "6, " side "7, " side "8, " side "9, " \
        side "10"
// Spells the array parameters once for all four signatures: 6 names plus 4 groups of 10 give 46.
// Adjacent literals are joined as they stand, so each piece needs its own comma. The names must
// match those DayArrays asks for.
#define KORVANTA_DAY_ARRAYS                                                                   \
    "trade_exchtime, trade_price, trade_volume, trade_turnover, trade_flag, snap_exchtime, " \
    KORVANTA_BOOK_COLUMNS("bid_prc") ", " KORVANTA_BOOK_COLUMNS("bid_vol") ", "             \
    KORVANTA_BOOK_COLUMNS("ask_prc") ", " KORVANTA_BOOK_COLUMNS("ask_vol")
#define KORVANTA_DETECTION_PARAMETERS "k1_horizontal=..., k2_vertical=..., window_size=..., decay_threshold=..."

#define KORVANTA_ARGUMENT_DOC                                                                   \
    "参数:\n"                                                                                   \
    "    trade_exchtime: 逐笔成交时间戳 (int64, 纳秒)\n"                                        \
    "    trade_price, trade_volume, trade_turnover: 成交价格、成交量、成交金额 (float64)\n"     \
    "    trade_flag: 买卖标志 (int32, 66=主动买, 83=主动卖)\n"                                  \
    "    snap_exchtime: 盘口快照时间戳 (int64, 纳秒)\n"                                         \
    "    bid_prc1..bid_prc10, bid_vol1..bid_vol10: 买一至买十的价格与挂单量 (float64)\n"        \
    "    ask_prc1..ask_prc10, ask_vol1..ask_vol10: 卖一至卖十的价格与挂单量 (float64)\n"

// The defaults quoted here are set in detection_params; change both together.
#define KORVANTA_THRESHOLD_DOC                                                                  \
    "    k1_horizontal: 横向检测阈值, 挂单量超过同侧其余九档之和的倍数 (默认 2.0)\n"            \
    "    k2_vertical: 纵向检测阈值, 挂单量超过历史均量的倍数 (默认 5.0)\n"                      \
    "    window_size: 纵向检测的历史窗口快照数 (默认 100)\n"                                    \
    "    decay_threshold: 挂单量衰减到初始量的该比例以下时事件结束 (默认 0.5)\n"

constexpr char kFeaturesDoc[] =
    "compute_allo_microstructure_features(" KORVANTA_DAY_ARRAYS
    ", detection_mode=..., side_filter=..., " KORVANTA_DETECTION_PARAMETERS ")\n--\n\n"
    "计算非对称大挂单微观结构特征\n\n"
    KORVANTA_ARGUMENT_DOC
    "    detection_mode: 检测模式, \"horizontal\" (横向), \"vertical\" (纵向), \"both\" (任一, 默认)"
    " 或 \"tris\" (三种模式)\n"
    "    side_filter: 盘口方向, \"bid\" (买方), \"ask\" (卖方), \"both\" (双方, 默认)"
    " 或 \"tris\" (三种方向)\n"
    KORVANTA_THRESHOLD_DOC
    "\n返回:\n"
    "    (features_array, feature_names): 特征数组 (每个事件一行, 21 列) 与特征名列表;\n"
    "    任一字符串参数为 \"tris\" 时, 返回一行各组合的特征均值, 列名为 模式_方向_特征名。\n";

// The index of a combination is the mode's position times 3 plus the side's position: vertical (1)
// with ask (1) gives 1 * 3 + 1 = 4. Callers pick tables by this number, so the order is part of
// the interface.
constexpr char kTrisExpandedDoc[] =
    "compute_allo_microstructure_features_tris_expanded(" KORVANTA_DAY_ARRAYS
    ", " KORVANTA_DETECTION_PARAMETERS ")\n--\n\n"
    "计算非对称大挂单微观结构特征 - tris扩展版本\n\n"
    "对应 detection_mode=\"tris\" 与 side_filter=\"tris\" 的情形, 返回九个组合各自的原始事件特征,"
    " 而不是它们的均值。\n\n"
    KORVANTA_ARGUMENT_DOC KORVANTA_THRESHOLD_DOC
    "\n返回:\n"
    "    (feature_arrays, feature_names_arrays): 九个特征数组 (每个事件一行, 21 列) 与九个列名列表,"
    " 列名为 模式_方向_特征名。\n\n"
    "组合顺序:\n"
    "    0: horizontal, bid\n"
    "    1: horizontal, ask\n"
    "    2: horizontal, both\n"
    "    3: vertical, bid\n"
    "    4: vertical, ask\n"
    "    5: vertical, both\n"
    "    6: both, bid\n"
    "    7: both, ask\n"
    "    8: both, both\n";

constexpr char kTrisExpandedV2Doc[] =
    "compute_allo_microstructure_features_tris_expanded_v2(" KORVANTA_DAY_ARRAYS
    ", " KORVANTA_DETECTION_PARAMETERS ")\n--\n\n"
    "计算非对称大挂单微观结构特征 v2 - 价格锚定版本";

constexpr char kTrisExpandedV3Doc[] =
    "compute_allo_microstructure_features_tris_expanded_v3(" KORVANTA_DAY_ARRAYS
    ", " KORVANTA_DETECTION_PARAMETERS ")\n--\n\n"
    "计算非对称大挂单微观结构特征 v3 - 性能优化版本";

// The 46 day arrays, converted and borrowed in parameter order.
class DayArrays {
public:
    // Members are initialised in the order of their declaration, whatever the order written here.
    // Both follow the parameter list, so the first bad argument in that list is the one that
    // raises.
    explicit DayArrays(const py::Args& args)
        : trade_exchtime_(args.get<py::Array<int64_t, 1>>("trade_exchtime")),
          trade_price_(args.get<py::Array<double, 1>>("trade_price")),
          trade_volume_(args.get<py::Array<double, 1>>("trade_volume")),
          trade_turnover_(args.get<py::Array<double, 1>>("trade_turnover")),
          trade_flag_(args.get<py::Array<int32_t, 1>>("trade_flag")),
          snap_exchtime_(args.get<py::Array<int64_t, 1>>("snap_exchtime")) {
        book_.reserve(4 * lo::kLevels);
        // The names count levels from 1 while book_ counts from 0, with ten levels to a column:
        // "ask_prc3" is stored at 2 * 10 + 2 = 22. columns() finds the arrays by this layout.
        for (const char* column : {"bid_prc", "bid_vol", "ask_prc", "ask_vol"})
            for (size_t level = 1; level <= lo::kLevels; ++level)
                book_.push_back(args.get<py::Array<double, 1>>(std::string(column) + std::to_string(level)));
    }

    // The data as contiguous blocks, taken in parameter order (TypeError
    // "The given array is not contiguous" for a strided view).
    lo::DayColumns columns() const {
        // The result only borrows memory held by this object, so it must not be kept after the
        // DayArrays is gone.
        lo::DayColumns day;
        // A braced list is evaluated from left to right, which keeps the contiguity checks in
        // parameter order.
        day.trades = {trade_exchtime_.span(), trade_price_.span(), trade_volume_.span(), trade_turnover_.span(),
                      trade_flag_.span()};
        day.snapshots.exchtime = snap_exchtime_.span();
        // The targets are listed in the same order as the column names in the constructor. All
        // four have one type, so a swap in only one of the two places would compile and put
        // volumes where prices belong.
        std::array<std::array<std::span<const double>, lo::kLevels>*, 4> book{
            &day.snapshots.bid_prc, &day.snapshots.bid_vol, &day.snapshots.ask_prc, &day.snapshots.ask_vol};
        // Reads back the constructor's layout: c = 1 and k = 4 give index 14, which is "bid_vol5".
        for (size_t c = 0; c < book.size(); ++c)
            for (size_t k = 0; k < lo::kLevels; ++k) (*book[c])[k] = book_[c * lo::kLevels + k].span();
        return day;
    }

private:
    py::Array<int64_t, 1> trade_exchtime_;
    py::Array<double, 1> trade_price_, trade_volume_, trade_turnover_;
    py::Array<int32_t, 1> trade_flag_;
    py::Array<int64_t, 1> snap_exchtime_;
    // The forty book arrays in one list, column by column and then level by level.
    std::vector<py::Array<double, 1>> book_;
};

// The values fill the struct by position, so their order must follow the order of its fields. Two
// swapped doubles would compile without a word.
lo::DetectionParams detection_params(const py::Args& args) {
    return {args.get<double>("k1_horizontal", 2.0), args.get<double>("k2_vertical", 5.0),
            args.get<uint64_t>("window_size", 100), args.get<double>("decay_threshold", 0.5)};
}

// Moves the values out of the caller's table and leaves its names and row count in place. The
// vector must hold rows * kFeatureCount numbers.
py::Object table_array(lo::FeatureTable& table) {
    return py::array(std::move(table.values), {table.rows, lo::kFeatureCount});
}

py::Object compute_allo_microstructure_features_impl(const py::Args& args) {
    const DayArrays arrays(args);
    const std::string mode = args.get<std::string>("detection_mode", "both");
    const std::string side = args.get<std::string>("side_filter", "both");
    const lo::DetectionParams params = detection_params(args);
    // columns() runs only after every argument has been converted, so a mode, side or threshold of
    // the wrong type is met before a strided array.
    lo::FeatureTable table = lo::compute_allo_microstructure_features(arrays.columns(), mode, side, params);
    py::Object names = py::to_python(table.names);
    // The width comes from the names because it varies with the mode and side. By the doc text a
    // table of events has 21 columns, while "tris" for both gives one row with 9 * 21 = 189 means.
    const size_t columns = table.names.size();
    return py::tuple(py::array(std::move(table.values), {table.rows, columns}), std::move(names));
}

using ExpandedKernel = std::array<lo::FeatureTable, lo::kCombinations> (*)(const lo::DayColumns&,
                                                                          const lo::DetectionParams&);

// (feature_arrays, feature_names_arrays), nine entries each.
template <ExpandedKernel Kernel>
py::Object expanded_impl(const py::Args& args) {
    // A named local, since the spans given to Kernel point into it.
    const DayArrays arrays(args);
    const lo::DetectionParams params = detection_params(args);
    auto tables = Kernel(arrays.columns(), params);
    // Two parallel lists: entry i of each comes from tables[i], in the order the kernel gives.
    std::vector<py::Object> feature_arrays, name_lists;
    feature_arrays.reserve(tables.size());
    name_lists.reserve(tables.size());
    // The tables are taken by non-const reference because table_array empties their values.
    for (lo::FeatureTable& table : tables) {
        name_lists.push_back(py::to_python(table.names));
        feature_arrays.push_back(table_array(table));
    }
    return py::tuple(py::to_python(feature_arrays), py::to_python(name_lists));
}

}  // namespace

const py::Function& compute_allo_microstructure_features =
    py::fastcall<compute_allo_microstructure_features_impl, kFeaturesDoc>();
const py::Function& compute_allo_microstructure_features_tris_expanded =
    py::fastcall<expanded_impl<&lo::compute_allo_microstructure_features_tris_expanded>, kTrisExpandedDoc>();
const py::Function& compute_allo_microstructure_features_tris_expanded_v2 =
    py::fastcall<expanded_impl<&lo::compute_allo_microstructure_features_tris_expanded_v2>, kTrisExpandedV2Doc>();
const py::Function& compute_allo_microstructure_features_tris_expanded_v3 =
    py::fastcall<expanded_impl<&lo::compute_allo_microstructure_features_tris_expanded_v3>, kTrisExpandedV3Doc>();

}  // namespace korvanta::entries

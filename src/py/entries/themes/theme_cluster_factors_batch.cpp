// Python entries of the grid theme factors: the batch over day matrices, the
// multi-segment batch, the from-minute batch, their column names and the
// cluster cache.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "py/binding.hpp"
#include "py/entries/themes/minute_data_arg.hpp"
#include "py/entries/themes/theme_cluster_arrays.hpp"
#include "themes/theme_cluster_factors_batch.hpp"
#include "themes/minute_block.hpp"
#include "themes/theme_cluster_minute.hpp"

namespace korvanta::entries {
namespace {

namespace th = themes;
using theme_args::Matrices;

// `segments_data` element: (segment name, features list, micro list).
struct SegmentEntry {
    // Filled from one Python tuple by the Convert specialisation below, then moved out by the
    // multi-segment entry, which leaves the entry an empty shell.
    th::DaySeries series;
};

}  // namespace
}  // namespace korvanta::entries

namespace korvanta::py {
// A specialisation belongs to the namespace of its primary template and must be declared before
// the first use that would instantiate it. That is why the unnamed namespace is closed above and
// opened again before the entries.
template <>
struct Convert<entries::SegmentEntry> {
    // The three item pointers are borrowed, so the tuple must stay alive until the last conversion
    // is done. A list of three items is refused, because tuple_items accepts tuples only.
    static entries::SegmentEntry from(PyObject* o) {
        const auto items = entries::theme_args::tuple_items(o, 3);
        entries::SegmentEntry e;
        e.series.name = Convert<std::string>::from(items[0]);
        // Taking `items` from the temporary Matrices moves the vector, so the day matrices are
        // copied out of Python once and not a second time.
        e.series.features = Convert<entries::theme_args::Matrices>::from(items[1]).items;
        e.series.micro = Convert<entries::theme_args::Matrices>::from(items[2]).items;
        return e;
    }
};
// `segment_bounds` element: (start, end).
template <>
struct Convert<themes::SegmentBounds> {
    // Converts only; the order and range of start and end are not looked at here. The from-minute
    // entry hands the bounds to check_segments together with the data shape.
    static themes::SegmentBounds from(PyObject* o) {
        const auto items = entries::theme_args::tuple_items(o, 2);
        return {Convert<size_t>::from(items[0]), Convert<size_t>::from(items[1])};
    }
};
}  // namespace korvanta::py

namespace korvanta::entries {
namespace {

// Reads the five parameter lists that the grid entries share, under the same keys. The values are
// taken as they come, so an empty list or an unknown method name passes through here.
th::ParameterGrid read_grid(const py::Args& args) {
    th::ParameterGrid g;
    g.k_values = args.get<std::vector<uint64_t>>("k_values");
    g.align_methods = args.get<std::vector<std::string>>("align_methods");
    g.distance_metrics = args.get<std::vector<std::string>>("distance_metrics");
    // The elements are plain doubles, so a caller asks for "no threshold" with a negative number,
    // as the doc strings say.
    g.distance_thresholds = args.get<std::vector<double>>("distance_thresholds");
    g.lookback_values = args.get<std::vector<uint64_t>>("lookback_values");
    return g;
}

// Builds the (matrix, names) pair the grid entries return. Nothing here compares the number of
// names with `cols`; they agree only if the caller made both from the same combinations, segments
// and micro column count.
py::Object grid_result(th::GridResult&& result, std::vector<std::string>&& names) {
    const size_t rows = result.rows, cols = result.cols;
    return py::tuple(py::array(std::move(result.values), {rows, cols}), py::to_python(names));
}

// The column name formats differ between the entries. A lookback of 5 ends a name with `_5` here,
// with `_5__am` in the multi-segment batch for a segment "am", and with `_lb5__am` in the
// from-minute batch.
constexpr char kBatchDoc[] =
    "theme_cluster_factors_batch(features_list, micro_metrics_list, k_values, align_methods, distance_metrics, "
    "distance_thresholds, lookback_values, n_threads)\n--\n\n"
    "批量计算主题聚类因子\n\n"
    "参数:\n"
    "    features_list: List[ndarray], 每个shape=(n_stocks, 12), 按日期升序\n"
    "    micro_metrics_list: List[ndarray], 每个shape=(n_stocks, 8)\n"
    "    k_values: 聚类数列表\n"
    "    align_methods: 对齐方法列表 (\"hungarian\" / \"overlap\")\n"
    "    distance_metrics: 距离度量列表 (\"euclidean\" / \"cosine\" / \"mahalanobis\")\n"
    "    distance_thresholds: 距离阈值列表 (None用负数表示)\n"
    "    lookback_values: 回看天数列表\n"
    "    n_threads: 并行线程数 (不超过10)\n\n"
    "返回: (因子矩阵, 列名列表)\n"
    "    列名格式: {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}";

// The one-series case of run_theme_grid: the day matrices become a single DaySeries, and names and
// values are both derived from the same `combos`.
py::Object theme_cluster_factors_batch_impl(const py::Args& args) {
    auto features = args.get<Matrices>("features_list");
    if (features.items.empty()) throw_value("features_list不能为空");
    th::DaySeries series{"", std::move(features.items), args.get<Matrices>("micro_metrics_list").items};
    const th::ParameterGrid grid = read_grid(args);
    const auto n_threads = args.get<size_t>("n_threads");

    // These sizes are read while `series` still holds its matrices; it is moved into the grid run
    // at the end, after which only the copies may be used.
    const size_t n_stocks = series.features[0].rows, n_features = series.features[0].cols;
    const size_t n_micro = series.micro.empty() ? 0 : series.micro[0].cols;
    th::check_day_series(series, n_stocks, n_features, n_micro, "");
    const auto combos = th::grid_combinations(grid);
    auto names = th::theme_factor_names(std::vector<std::string>{""}, combos, n_micro, th::NameStyle::Batch);
    // The {0} is the cluster source list: the only series takes its clustering from itself.
    return grid_result(th::run_theme_grid({std::move(series)}, {0}, combos, n_stocks, n_micro, n_threads),
                       std::move(names));
}

constexpr char kMultiSegmentsDoc[] =
    "theme_cluster_factors_batch_multi_segments(segments_data, k_values, align_methods, distance_metrics, "
    "distance_thresholds, lookback_values, n_threads)\n--\n\n"
    "批量计算主题聚类因子 (多时段并行版本)\n\n"
    "参数:\n"
    "    segments_data: List[(segment_name, features_list, micro_list)]\n"
    "        segment_name: 时段名称字符串\n"
    "        features_list: List[ndarray], 每个shape=(n_stocks, 12)\n"
    "        micro_list: List[ndarray], 每个shape=(n_stocks, 8)\n"
    "    k_values: 聚类数列表\n"
    "    align_methods: 对齐方法列表 (\"hungarian\" / \"overlap\")\n"
    "    distance_metrics: 距离度量列表 (\"euclidean\" / \"cosine\" / \"mahalanobis\")\n"
    "    distance_thresholds: 距离阈值列表 (None用负数表示)\n"
    "    lookback_values: 回看天数列表\n"
    "    n_threads: 并行线程数 (不超过10)\n\n"
    "返回: (因子矩阵, 列名列表)\n"
    "    因子矩阵: shape=(n_stocks, total_cols)\n"
    "    列名格式: {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}";

// Turns the segment tuples into a list of series, settles which series supplies the clustering of
// each, and runs the grid over all of them. `series`, `cluster_source` and `segment_names` are
// parallel, so an index means the same segment in each.
py::Object theme_cluster_factors_batch_multi_segments_impl(const py::Args& args) {
    auto entries = args.get<std::vector<SegmentEntry>>("segments_data");
    const th::ParameterGrid grid = read_grid(args);
    const auto n_threads = args.get<size_t>("n_threads");
    // Guards series[0] below. It runs after the other arguments are read, so a bad grid argument
    // is reported before an empty segment list.
    if (entries.empty()) throw_value("segments_data不能为空");

    // Zero means "not set yet". A segment whose first matrix has no rows therefore leaves the
    // count open, and the next segment decides it.
    size_t n_stocks = 0;
    std::vector<th::DaySeries> series;
    for (auto& e : entries) {
        // Must precede features[0] in this loop, and it also lets the later loop read features[0]
        // of any segment without asking again.
        if (e.series.features.empty()) throw_value("时段 " + e.series.name + " 的features_list为空");
        const size_t rows = e.series.features[0].rows;
        // Segments are compared by the rows of their first day only; the remaining days are left
        // to check_day_series. First days of 5000, 5000 and 4800 rows stop at the third with "5000
        // vs 4800".
        if (n_stocks == 0) n_stocks = rows;
        else if (rows != n_stocks)
            throw_value("股票数不一致: " + std::to_string(n_stocks) + " vs " + std::to_string(rows));
        series.push_back(std::move(e.series));
    }
    // The first segment sets the micro column count for the whole call, because run_theme_grid and
    // the names take a single count. Every segment is then passed to check_day_series with this
    // number.
    const size_t n_micro = series[0].micro.empty() ? 0 : series[0].micro[0].cols;
    // A later segment of the same name supplies the clustering of both, so
    // both must have its number of days and of feature columns.
    std::vector<size_t> cluster_source(series.size());
    // With the names a, b, a the sources come out as 2, 1, 2: the first a borrows from the last
    // one, while b and the last a use themselves.
    for (size_t i = 0; i < series.size(); ++i) {
        const std::string where = "segment '" + series[i].name + "': ";
        // The column count passed is the segment's own, so segments with different names may have
        // different numbers of feature columns.
        th::check_day_series(series[i], n_stocks, series[i].features[0].cols, n_micro, where);
        size_t source = i;
        // The search does not stop at the first match, so the last segment of the same name wins.
        // With three equal names, the first two both point at the third.
        for (size_t j = i + 1; j < series.size(); ++j)
            if (series[j].name == series[i].name) source = j;
        const auto& other = series[source];
        // A segment that is its own source passes trivially. For a borrowed source, 60 days
        // against 58 is refused before any clustering starts.
        if (other.features.size() != series[i].features.size() ||
            other.features[0].cols != series[i].features[0].cols)
            throw_value(where + "a later segment of the same name has another number of days or feature columns");
        cluster_source[i] = source;
    }
    const auto combos = th::grid_combinations(grid);
    std::vector<std::string> segment_names;
    // Repeated names are kept, so there is one entry per series and the names stay in step with
    // the series order.
    for (const auto& s : series) segment_names.push_back(s.name);
    auto names = th::theme_factor_names(segment_names, combos, n_micro, th::NameStyle::MultiSegment);
    return grid_result(th::run_theme_grid(series, cluster_source, combos, n_stocks, n_micro, n_threads),
                       std::move(names));
}

constexpr char kFromMinuteDoc[] =
    "theme_cluster_factors_from_minute(minute_data, segments, segment_bounds, k_values, align_methods, "
    "distance_metrics, distance_thresholds, lookback_values, n_threads)\n--\n\n"
    "从分钟数据计算主题聚类因子 (分段与特征提取均在原生代码中完成)\n\n"
    "优化点：\n"
    "    1. Python只传入分钟原始数据，减少数据传输\n"
    "    2. 分段、特征提取、聚类与因子计算全部在原生代码中完成，全流程并行\n"
    "    3. 各时段独立聚类\n\n"
    "参数:\n"
    "    minute_data: ndarray, shape=(n_days, n_minutes, n_stocks, n_fields)\n"
    "    segments: 时段名称列表\n"
    "    segment_bounds: 每个时段的 (start, end) 分钟区间, 左闭右开\n"
    "    k_values, align_methods, distance_metrics, distance_thresholds (None用负数表示), lookback_values: 参数网格\n"
    "    n_threads: 并行线程数 (不超过10)\n\n"
    "返回: (因子矩阵, 列名列表)\n"
    "    列名格式: {factor_name}__k{k}_{align}_{dist}_{thresh}_lb{lookback}__{segment}";

// Validates shape and segments first, then extracts one set of day series from the minute block
// and runs the same grid as the other batches. The caller supplies no feature or micro matrices.
py::Object theme_cluster_factors_from_minute_impl(const py::Args& args) {
    const auto minute_data = args.get<py::Array<double, 0>>("minute_data");
    // The dimensions are checked before anything else is read, since check_segments,
    // minute_block_of and the result's row count all rely on `shape`.
    const th::MinuteShape shape = th::check_minute_shape(array_dims(minute_data), th::kFromMinuteChecks);
    const auto segments = args.get<std::vector<std::string>>("segments");
    const auto bounds = args.get<std::vector<th::SegmentBounds>>("segment_bounds");
    const th::ParameterGrid grid = read_grid(args);
    const auto n_threads = args.get<size_t>("n_threads");
    const auto combos = th::grid_combinations(grid);
    // Whether the grid has any combination is part of this check, so the combinations have to be
    // built before it.
    th::check_segments(shape, segments, bounds, !combos.empty());

    const th::MinuteBlock block = minute_block_of(minute_data, shape);
    const std::vector<th::DaySeries> series = th::minute_segment_series(block, segments, bounds);
    std::vector<size_t> own_clustering(series.size());
    // The identity list 0, 1, 2, ... makes each series cluster on its own data. Two segments of
    // the same name stay independent here, unlike in the multi-segment batch, where the later one
    // supplies both.
    for (size_t i = 0; i < series.size(); ++i) own_clustering[i] = i;
    // The micro column count is a constant here instead of being read from a matrix. The names and
    // the grid run must be given the same one, or columns and names drift apart.
    auto names = th::theme_factor_names(segments, combos, th::kSegmentMicroColumns, th::NameStyle::Minute);
    return grid_result(th::run_theme_grid(series, own_clustering, combos, shape.n_stocks, th::kSegmentMicroColumns,
                                          n_threads),
                       std::move(names));
}

constexpr char kNamesDoc[] =
    "get_theme_cluster_factor_names(segments, k_values, align_methods, distance_metrics, distance_thresholds, "
    "lookback_values)\n--\n\n"
    "获取主题聚类因子的列名（不计算因子，仅生成列名）";

// Repeats the naming steps of the from-minute entry with the same constant and style, so equal
// arguments give that entry's column list. Change the two together. No bounds are taken and
// check_segments is not called, so names are also produced for segments that entry would refuse.
py::Object get_theme_cluster_factor_names_impl(const py::Args& args) {
    const auto segments = args.get<std::vector<std::string>>("segments");
    const auto combos = th::grid_combinations(read_grid(args));
    return py::to_python(th::theme_factor_names(segments, combos, th::kSegmentMicroColumns, th::NameStyle::Minute));
}

constexpr char kClearCacheDoc[] = "clear_theme_cluster_cache()\n--\n\n清除聚类缓存";

py::Object clear_theme_cluster_cache_impl() {
    th::clear_cluster_cache();
    return py::none();
}

}  // namespace

const py::Function& theme_cluster_factors_batch =
    py::fastcall<theme_cluster_factors_batch_impl, kBatchDoc>();
const py::Function& theme_cluster_factors_batch_multi_segments =
    py::fastcall<theme_cluster_factors_batch_multi_segments_impl, kMultiSegmentsDoc>();
const py::Function& theme_cluster_factors_from_minute =
    py::fastcall<theme_cluster_factors_from_minute_impl, kFromMinuteDoc>();
// The impl and doc string sit in the unnamed namespace, but this reference has external linkage,
// because a reference is not itself const. Other translation units can therefore declare and use
// it.
const py::Function& get_theme_cluster_factor_names = py::fastcall<get_theme_cluster_factor_names_impl, kNamesDoc>();
// The impl takes no Args, hence noargs in place of fastcall.
const py::Function& clear_theme_cluster_cache = py::noargs<clear_theme_cluster_cache_impl, kClearCacheDoc>();

}  // namespace korvanta::entries

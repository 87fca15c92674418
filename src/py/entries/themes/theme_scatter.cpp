// Python entry of the 3-D theme scatter.

#include <utility>

#include "py/binding.hpp"
#include "py/entries/themes/minute_data_arg.hpp"
#include "themes/scatter.hpp"

namespace korvanta::entries {

namespace {

constexpr char kScatterDoc[] =
    "get_theme_cluster_scatter_3d(minute_data, k=..., n_threads=...)\n--\n\n"
    "提取3维聚类散点数据，用于可视化。\n"
    "返回 (coords: n_stocks×3, labels: n_stocks, centers: k×3, n_clusters)\n"
    "coords 的列为 [ret, log_amt, net_flow]";

// Checks the minute shape, clusters through theme_cluster_scatter and returns coordinates, labels,
// centres and the cluster count.
py::Object get_theme_cluster_scatter_3d_impl(const py::Args& args) {
    const auto minute_data = args.get<py::Array<double, 0>>("minute_data");
    const auto k = args.get<size_t>("k", 30);
    // The most threads of the call: one day's extraction needs none beside the caller.
    (void)args.get<size_t>("n_threads", 8);
    const themes::MinuteShape shape = themes::check_minute_shape(array_dims(minute_data), themes::kSegmentDayChecks);
    themes::ThemeScatter out = themes::theme_cluster_scatter(minute_block_of(minute_data, shape), k);
    // The centre matrix is shaped by the count the result reports and not by the requested k, so a
    // caller should rely on the fourth item for the number of rows.
    const size_t n_clusters = out.n_clusters;
    // Each buffer is moved into its array, so `out` is spent after this statement. The 3 matches
    // the coordinate columns ret, log_amt and net_flow.
    return py::tuple(py::array(std::move(out.coords), {shape.n_stocks, 3}), py::array(std::move(out.labels)),
                     py::array(std::move(out.centers), {n_clusters, 3}), n_clusters);
}

}  // namespace

const py::Function& get_theme_cluster_scatter_3d =
    py::fastcall<get_theme_cluster_scatter_3d_impl, kScatterDoc>();

}  // namespace korvanta::entries

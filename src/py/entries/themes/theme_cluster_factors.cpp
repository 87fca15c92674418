// Python entry of the single-combination theme factors.

#include <string>
#include <utility>

#include "py/binding.hpp"
#include "py/entries/themes/theme_cluster_arrays.hpp"
#include "themes/theme_cluster_factors.hpp"

namespace korvanta::entries {
namespace {

namespace th = themes;

// The text up to the "--" line follows CPython's format for a built-in's signature, so its
// parameter names should stay in step with the keys theme_cluster_factors_impl reads. It is a
// named array because C++ does not accept a string literal as a template argument, which is how
// py::fastcall receives it.
constexpr char kThemeClusterFactorsDoc[] =
    "theme_cluster_factors(features_list, micro_metrics_list, k, align_method, distance_metric, "
    "distance_threshold, lookback)\n--\n\n"
    "计算所有主题聚类因子\n\n"
    "参数:\n"
    "    features_list: List[ndarray], 按日期升序, 每个shape=(n_stocks, 12): daily_return, intraday_vol, "
    "log_total_amt, act_buy_ratio, log_avg_trade_amt, min_ret_skew, up_tick_ratio, bid_size1_mean, "
    "ask_size1_mean, vwap_diff, last_bid_vol1, last_ask_vol1\n"
    "    micro_metrics_list: List[ndarray], 按日期升序, 每个shape=(n_stocks, 8): act_buy_ratio, "
    "bid_ask_imbalance, vol_per_trade, spread_ratio, depth_imbalance, vwap_deviation, act_buy_vol_ratio, "
    "big_order_ratio\n"
    "    k: 聚类数\n"
    "    align_method: 对齐方法 \"hungarian\" 或 \"overlap\"\n"
    "    distance_metric: 距离度量 \"euclidean\" 或 \"cosine\"\n"
    "    distance_threshold: 新主题距离阈值, <=0 表示不使用\n"
    "    lookback: 回看天数\n\n"
    "返回: (n_stocks, n_factors) 因子矩阵, 因子顺序: F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, "
    "F21, F23, F24, F25, F26, 之后为微观偏离因子 F17_x, F18_x";

py::Object theme_cluster_factors_impl(const py::Args& args) {
    auto features = args.get<theme_args::Matrices>("features_list");
    // Has to come before features[0] is read below, since the first day supplies the row and
    // column counts for the whole call.
    if (features.items.empty()) throw_value("features_list不能为空");
    th::DaySeries days{"", std::move(features.items), args.get<theme_args::Matrices>("micro_metrics_list").items};
    const auto k = args.get<uint64_t>("k");
    const auto align_method = args.get<std::string>("align_method");
    const auto distance_metric = args.get<std::string>("distance_metric");
    const auto distance_threshold = args.get<double>("distance_threshold");
    const auto lookback = args.get<uint64_t>("lookback");

    const size_t n_stocks = days.features[0].rows;
    // An empty micro list is accepted here and counts as zero micro columns, which leaves only the
    // base factors in the result.
    const size_t n_micro = days.micro.empty() ? 0 : days.micro[0].cols;
    th::check_day_series(days, n_stocks, days.features[0].cols, n_micro, "");
    auto values = th::single_combination_factors(days, k, align_method, distance_metric, distance_threshold, lookback);
    // Two columns are added per micro column, F17_x and F18_x. With the sixteen base factors
    // listed in the doc string and 8 micro columns, the width is 16 + 2 * 8 = 32.
    return py::array(std::move(values), {n_stocks, th::kBaseFactorCount + 2 * n_micro});
}

}  // namespace

const py::Function& theme_cluster_factors = py::fastcall<theme_cluster_factors_impl, kThemeClusterFactorsDoc>();

}  // namespace korvanta::entries

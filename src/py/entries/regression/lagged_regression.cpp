// Python entries of the rolling lagged regressions (least squares and the
// four ridge members).

#include <cstdint>
#include <optional>
#include <utility>

#include "py/binding.hpp"
#include "regression/lagged_regression.hpp"

namespace korvanta::entries {

namespace {

using regression::LaggedSolver;

// Offers one rolling lagged regression under five Python names, each choosing a solver for a
// shared helper that converts the arguments, runs the computation and shapes the result. Least
// squares takes no alpha; the four ridge entries do. The repeated docstring parts are macros
// because adjacent string literals are joined at compile time, which named char arrays are not.
#define KORVANTA_LAGGED_PARAMS                                                  \
    "参数:\n"                                                                   \
    "    - series: 一维时间序列（float64）\n"                                      \
    "    - past_periods: 过去观察期数\n"                                           \
    "    - future_periods: 预测期数，必须 <= past_periods\n"
// For example, past_periods = 10 and future_periods = 3 give x = 10 - 3 + 1 = 8, hence 16 columns:
// 0 to 7 hold the past R² values and 8 to 15 the future ones.
#define KORVANTA_LAGGED_RESULT                                                  \
    "\n返回:\n"                                                                 \
    "    二维数组 (n, 2*x)，x = past_periods - future_periods + 1；每行先是滞后 1 … x 阶\n" \
    "    模型在过去窗口上的 R²（r_lag1_past … r_lagx_past），再是对未来窗口逐步预测的\n"   \
    "    R²（r_lag1_future … r_lagx_future）"
// Kept apart from the shared parameter text because the least-squares entry has no alpha to
// describe.
#define KORVANTA_LAGGED_ALPHA "    - alpha: Ridge正则化参数，默认使用自适应选择\n"

constexpr char kRollingLaggedRegressionDoc[] =
    "rolling_lagged_regression(series, past_periods, future_periods)\n--\n\n"
    "滞后自回归分析函数\n\n" KORVANTA_LAGGED_PARAMS KORVANTA_LAGGED_RESULT;

constexpr char kRidgeDoc[] =
    "rolling_lagged_regression_ridge(series, past_periods, future_periods, alpha=...)\n--\n\n"
    "Ridge回归版本的滞后自回归分析函数\n\n" KORVANTA_LAGGED_PARAMS KORVANTA_LAGGED_ALPHA KORVANTA_LAGGED_RESULT;

constexpr char kRidgeSimdDoc[] =
    "rolling_lagged_regression_ridge_simd(series, past_periods, future_periods, alpha=...)\n--\n\n"
    "SIMD优化版本的主函数";

constexpr char kRidgeFastDoc[] =
    "rolling_lagged_regression_ridge_fast(series, past_periods, future_periods, alpha=...)\n--\n\n"
    "高性能Ridge回归版本的滞后自回归分析函数\n\n" KORVANTA_LAGGED_PARAMS KORVANTA_LAGGED_ALPHA KORVANTA_LAGGED_RESULT
    "\n\n优化:\n"
    "    1. 使用稠密线性代数库进行矩阵运算，提速 5-17 倍\n"
    "    2. 内存池与缓冲区复用，避免重复分配\n"
    "    3. 正则化参数缓存，避免重复计算";

constexpr char kRidgeIncrementalDoc[] =
    "rolling_lagged_regression_ridge_incremental(series, past_periods, future_periods, alpha=...)\n--\n\n"
    "增量更新版本的滞后自回归分析\n\n"
    "核心优化：\n"
    "    1. 增量维护 XᵀX 和 Xᵀy 矩阵，避免重复计算\n"
    "    2. 利用相邻滑动窗口的重叠部分，只计算差异\n"
    "    3. 预期提速 30-40%";

// Conversion of every argument first, then the contiguity and period checks.
py::Object lagged_table(const py::Args& args, LaggedSolver solver, bool has_alpha) {
    const auto series = args.get<py::Array<double>>("series");
    const auto past = args.get<uint64_t>("past_periods");
    const auto future = args.get<uint64_t>("future_periods");
    // Alpha is asked for only when the signature lists it. For least squares it is therefore
    // always nullopt, and the same call below serves every solver.
    const auto alpha = has_alpha ? args.get<std::optional<double>>("alpha") : std::nullopt;
    // Taken after alpha so that a wrong argument type is reported before a series that is not
    // contiguous. The span borrows from series, which stays alive to the end of the function.
    const auto values = series.span();
    auto table = regression::rolling_lagged_regression(values, past, future, solver, alpha);
    // The width comes from the table because it depends on the two periods, unlike a fixed feature
    // count.
    return py::array(std::move(table.values), {table.rows, table.cols});
}

py::Object rolling_lagged_regression_impl(const py::Args& args) {
    // The false must agree with the docstring signature, which has no alpha; the ridge entries
    // pass true for the same reason.
    return lagged_table(args, LaggedSolver::LeastSquares, false);
}
// The four ridge entries take identical arguments and differ only in the solver they name, so a
// change to conversion or checking belongs in lagged_table and reaches them all.
py::Object ridge_impl(const py::Args& args) { return lagged_table(args, LaggedSolver::RidgeInverse, true); }
py::Object ridge_simd_impl(const py::Args& args) { return lagged_table(args, LaggedSolver::RidgeFourLane, true); }
py::Object ridge_fast_impl(const py::Args& args) { return lagged_table(args, LaggedSolver::RidgeCached, true); }
py::Object ridge_incremental_impl(const py::Args& args) {
    return lagged_table(args, LaggedSolver::RidgeIncremental, true);
}

}  // namespace

// Each Python name needs its own implementation function, since fastcall receives it as a template
// argument and the solver is fixed inside it.
const py::Function& rolling_lagged_regression =
    py::fastcall<rolling_lagged_regression_impl, kRollingLaggedRegressionDoc>();
const py::Function& rolling_lagged_regression_ridge = py::fastcall<ridge_impl, kRidgeDoc>();
const py::Function& rolling_lagged_regression_ridge_simd = py::fastcall<ridge_simd_impl, kRidgeSimdDoc>();
const py::Function& rolling_lagged_regression_ridge_fast = py::fastcall<ridge_fast_impl, kRidgeFastDoc>();
const py::Function& rolling_lagged_regression_ridge_incremental =
    py::fastcall<ridge_incremental_impl, kRidgeIncrementalDoc>();

}  // namespace korvanta::entries

// Python entries of the cross-day order pairing metrics over trade matrices.

#include <utility>
#include <vector>

#include "pairing/order_pair_metrics.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

// (array, names) of a pairing table; the array takes over the buffer.
// Shared with the record-slice entries.
py::Object pair_table_result(order_pair::PairTable&& table) {
    // The width is taken from the name list, so values must hold exactly rows times names.size()
    // cells. A table of 4 rows and 3 names needs 12.
    const size_t rows = table.rows, cols = table.names.size();
    // Names are converted to a Python object, while the value buffer is moved into the array on
    // the next line.
    py::Object names = py::to_python(table.names);
    return py::tuple(py::array(std::move(table.values), {rows, cols}), std::move(names));
}

namespace {

namespace op = order_pair;
using Matrix = py::Array<double, 2>;

// Gives the parser the matrix shape and a cell accessor instead of raw memory, so the parser does
// not depend on how the matrix is laid out. The lambda refers to m only for the length of this
// call.
std::vector<op::WideTradeRecord> records_of(const Matrix& m) {
    return op::parse_trades(m.shape(0), m.shape(1), [&](size_t i, size_t j) { return m.at(i, j); });
}

// (today_trades, yesterday_trades, tolerance=0.001) -> (array, names)
template <op::OrderSides Sides, op::MarketColumns Market>
py::Object pair_table_impl(const py::Args& args) {
    // Both days are read as matrices first, so a bad matrix is reported before a bad tolerance.
    const auto today = args.get<Matrix>("today_trades");
    const auto yesterday = args.get<Matrix>("yesterday_trades");
    const double tolerance = args.get<double>("tolerance", 0.001);
    // The records are not const because both vectors are given up to compute_pair_table; they must
    // not be read after that call.
    auto today_records = records_of(today);
    auto yesterday_records = records_of(yesterday);
    // The template arguments become run-time options here, so all four pairing functions share one
    // computation.
    return pair_table_result(op::compute_pair_table(std::move(today_records), std::move(yesterday_records), tolerance,
                                               {Sides, Market}));
}

constexpr char kPairMetricsDoc[] =
    "calculate_order_pair_metrics(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "计算订单配对指标";
constexpr char kPairMetricsMoreDoc[] =
    "calculate_order_pair_metrics_more(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "计算更多指标的订单配对函数";
constexpr char kPairMetricsMoreV2Doc[] =
    "calculate_order_pair_metrics_more_v2(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "计算订单配对指标（V2版本：不区分买卖方向）";
constexpr char kPairMetricsMoreV2FasterDoc[] =
    "calculate_order_pair_metrics_more_v2_faster(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "计算订单配对指标（V2优化版本）\n"
    "通过预计算市场指标来加速";

constexpr char kFractalDoc[] =
    "fractal_dimension_boxcount(prices, times, levels=...)\n--\n\n"
    "Box-counting dimension of the path (time, price) normalised into the unit square,\n"
    "over the grid sizes `levels` (default [2, 3, 4, 5, 6, 7, 8]); returns the\n"
    "dimension and the share of occupied cells N(k) / k^2 per level.";
// Returns a pair of the fitted dimension and the coverage by level. By the docstring's formula, 6
// occupied cells at k = 4 give a coverage of 6 / 16 = 0.375.
py::Object fractal_dimension_boxcount_impl(const py::Args& args) {
    const auto prices = args.get<py::Array<double, 1>>("prices");
    const auto times = args.get<py::Array<double, 1>>("times");
    // The default is spelled out as a uint64_t vector to match the type being read; a caller's
    // list replaces it as a whole.
    const auto levels = args.get<std::vector<uint64_t>>("levels", std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8});
    // Prices go first and times second, although the docstring writes points as (time, price).
    // Both are double spans, so a swap would compile.
    op::BoxCount r = op::fractal_dimension_boxcount(prices.span(), times.span(), levels);
    return py::tuple(r.dimension, r.coverage);
}

constexpr char kHurstDoc[] =
    "hurst_exponent_rs(prices)\n--\n\n"
    "Single-scale rescaled-range Hurst exponent of the log returns of `prices`\n"
    "(0.5 for fewer than 11 prices or constant returns), clamped to [0, 1].";
// Returning a plain double leaves the conversion to a Python object to fastcall. The docstring's
// limit of 11 prices corresponds to 10 log returns.
double hurst_exponent_rs_impl(const py::Args& args) {
    const auto prices = args.get<py::Array<double, 1>>("prices");
    return op::hurst_exponent_rs(prices.span());
}

using op::MarketColumns;
using op::OrderSides;

}  // namespace

const py::Function& calculate_order_pair_metrics =
    py::fastcall<pair_table_impl<OrderSides::Active, MarketColumns::None>, kPairMetricsDoc>();
// Pairs the same active-side orders as the function above and adds market columns.
const py::Function& calculate_order_pair_metrics_more =
    py::fastcall<pair_table_impl<OrderSides::Active, MarketColumns::PerPair>, kPairMetricsMoreDoc>();
// Differs from the previous function only in the orders used: both sides instead of the active
// one.
const py::Function& calculate_order_pair_metrics_more_v2 =
    py::fastcall<pair_table_impl<OrderSides::Both, MarketColumns::PerPair>, kPairMetricsMoreV2Doc>();
// Same orders as v2, but the market columns are worked out by order instead of by pair, which the
// docstring gives as the source of the speed-up.
const py::Function& calculate_order_pair_metrics_more_v2_faster =
    py::fastcall<pair_table_impl<OrderSides::Both, MarketColumns::PerOrder>, kPairMetricsMoreV2FasterDoc>();
const py::Function& fractal_dimension_boxcount =
    py::fastcall<fractal_dimension_boxcount_impl, kFractalDoc>();
const py::Function& hurst_exponent_rs = py::fastcall<hurst_exponent_rs_impl, kHurstDoc>();

}  // namespace korvanta::entries

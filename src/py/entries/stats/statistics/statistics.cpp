// Python entries of the statistics module's root: least squares, sampled
// rolling dispersion, frame column correlation and range loops.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/large_vector.hpp"
#include "py/binding.hpp"
#include "stats/statistics/statistics.hpp"

namespace korvanta::entries {

namespace {

namespace st = korvanta::stats;

// A contiguous copy of a 2-D argument and its view.
struct Table {
    // Must stay declared ahead of view: members are initialised in declaration order, and view is
    // built from this vector, so it has to be filled first.
    memory::LargeVector<double> values;
    // Rows and columns come from the argument's own shape: a 3 by 2 array gives a view of 3 rows
    // and 2 columns over 6 copied values.
    st::MatrixView view;
    explicit Table(const py::Array<double, 2>& a)
        : values(a.to_vector<memory::LargeAllocator<double>>()), view(values, a.shape(0), a.shape(1)) {}
};

// CPython reads a first line of this form, closed by "--", as the text signature of a built-in, so
// the names and defaults in it have to agree with what ols_impl asks of its arguments. The texts
// are named arrays because a string literal cannot itself be a template argument of py::fastcall.
constexpr char kOlsDoc[] = "ols(x, y, calculate_r2=True)\n--\n\n";
constexpr char kOlsPredictDoc[] = "ols_predict(x, y, x_pred)\n--\n\n";
constexpr char kOlsResidualsDoc[] = "ols_residuals(x, y)\n--\n\n";

py::Object ols_impl(const py::Args& args) {
    const Table x(args.get<py::Array<double, 2>>("x"));
    const auto y = args.get<py::Array<double, 1>>("y").to_vector();
    // The fallback repeats the True of kOlsDoc; change the two together.
    const bool with_r2 = args.get_or_none<bool>("calculate_r2", true);
    return py::array(st::ols(x.view, y, with_r2));
}

// x and y are the data of the fit, x_pred the rows to predict. x_pred has a Table of its own, so
// its row count is read from its own shape and not from that of x.
py::Object ols_predict_impl(const py::Args& args) {
    const Table x(args.get<py::Array<double, 2>>("x"));
    const auto y = args.get<py::Array<double, 1>>("y").to_vector();
    const Table x_pred(args.get<py::Array<double, 2>>("x_pred"));
    return py::array(st::ols_predict(x.view, y, x_pred.view));
}

py::Object ols_residuals_impl(const py::Args& args) {
    const Table x(args.get<py::Array<double, 2>>("x"));
    const auto y = args.get<py::Array<double, 1>>("y").to_vector();
    return py::array(st::ols_residuals(x.view, y));
}

constexpr char kRollingVolatilityDoc[] = "rolling_volatility(prices, lookback, interval, min_periods=2)\n--\n\n";
constexpr char kRollingCvDoc[] = "rolling_cv(values, lookback, interval, min_periods=2)\n--\n\n";
constexpr char kRollingQcvDoc[] = "rolling_qcv(values, lookback, interval, min_periods=3)\n--\n\n";

// One body behind three entries. The statistic is a template parameter so that each instantiation
// is a separate function, which py::fastcall takes at compile time together with its own signature
// text.
template <st::Dispersion Statistic>
py::Object rolling_dispersion_impl(const py::Args& args) {
    // Decides the keyword under which the series is looked up: "prices" for Volatility, "values"
    // for the other two, as their signature lines say.
    constexpr bool prices = Statistic == st::Dispersion::Volatility;
    const auto values = args.get<py::Array<double, 1>>(prices ? "prices" : "values").to_vector();
    const auto lookback = args.get<uint64_t>("lookback");
    const auto interval = args.get<uint64_t>("interval");
    // Has to match the min_periods defaults in the three signature lines: 3 for rolling_qcv, 2 for
    // rolling_volatility and rolling_cv.
    const uint64_t fallback = Statistic == st::Dispersion::QuartileCoefficientOfVariation ? 3 : 2;
    const auto min_periods = args.get_or_none<uint64_t>("min_periods", fallback);
    return py::array(st::rolling_dispersion(values, lookback, interval, min_periods, Statistic));
}

constexpr char kCorrwithDoc[] = "dataframe_corrwith(df1, df2, axis=None, drop_na=True)\n--\n\n";
constexpr char kCorrwithSingleDoc[] = "dataframe_corrwith_single_thread(df1, df2, axis=None, drop_na=True)\n--\n\n";

// Parallel goes straight through to the computation, so the two entries read and check their
// arguments in the same way.
template <bool Parallel>
py::Object corrwith_impl(const py::Args& args) {
    const Table df1(args.get<py::Array<double, 2>>("df1"));
    const Table df2(args.get<py::Array<double, 2>>("df2"));
    const auto axis = args.get<std::optional<int32_t>>("axis");
    const bool drop_na = args.get_or_none<bool>("drop_na", true);
    // None and 0 both go on, while 1 or -1 raises. Since only the column direction remains after
    // this, axis is not handed to the computation.
    if (axis && *axis != 0) throw_value("当前仅支持按列计算相关系数(axis=0)");
    return py::array(st::dataframe_corrwith(df1.view, df2.view, drop_na, Parallel));
}

constexpr char kMaxRangeLoopDoc[] = "max_range_loop(s, allow_equal=True)\n--\n\n";
constexpr char kMinRangeLoopDoc[] = "min_range_loop(s, allow_equal=True)\n--\n\n";

// Maximum picks between the two entries. Unlike the other functions here it returns a plain
// vector, whose conversion to a Python object is left to the binding.
template <bool Maximum>
std::vector<int32_t> range_loop_impl(const py::Args& args) {
    const auto s = args.get<std::vector<double>>("s");
    const bool allow_equal = args.get<bool>("allow_equal", true);
    return st::range_loop(s, allow_equal, Maximum);
}

}  // namespace

// These references stand outside the unnamed namespace and have external linkage, so other source
// files can declare and use them; the implementations above stay local.
const py::Function& ols = py::fastcall<ols_impl, kOlsDoc>();
const py::Function& ols_predict = py::fastcall<ols_predict_impl, kOlsPredictDoc>();
const py::Function& ols_residuals = py::fastcall<ols_residuals_impl, kOlsResidualsDoc>();
const py::Function& rolling_volatility =
    py::fastcall<rolling_dispersion_impl<st::Dispersion::Volatility>, kRollingVolatilityDoc>();
const py::Function& rolling_cv =
    py::fastcall<rolling_dispersion_impl<st::Dispersion::CoefficientOfVariation>, kRollingCvDoc>();
const py::Function& rolling_qcv =
    py::fastcall<rolling_dispersion_impl<st::Dispersion::QuartileCoefficientOfVariation>, kRollingQcvDoc>();
const py::Function& dataframe_corrwith = py::fastcall<corrwith_impl<true>, kCorrwithDoc>();
const py::Function& dataframe_corrwith_single_thread = py::fastcall<corrwith_impl<false>, kCorrwithSingleDoc>();
const py::Function& max_range_loop = py::fastcall<range_loop_impl<true>, kMaxRangeLoopDoc>();
const py::Function& min_range_loop = py::fastcall<range_loop_impl<false>, kMinRangeLoopDoc>();

}  // namespace korvanta::entries

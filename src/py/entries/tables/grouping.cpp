// Python entries of the per-date factor groups and rank correlations.

#include "py/binding.hpp"
#include "tables/grouping.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

constexpr char kFactorGroupingDoc[] =
    "factor_grouping(dates, factors, groups_num=...)\n--\n\n"
    "按日期对因子值分组\n\n"
    "参数说明：\n"
    "    dates: 日期时间戳数组（int64）\n"
    "    factors: 因子值数组（float64）\n"
    "    groups_num: 分组数量，默认10\n\n"
    "返回值：\n"
    "    每个观测值的分组号（1到groups_num），因子值为NaN的观测为0";

py::Object factor_grouping_impl(const py::Args& args) {
    // The arrays stay in named locals because the spans below only refer to their elements; no
    // copy is made here, so they have to outlive the call that reads the spans.
    const auto dates = args.get<py::Array<int64_t, 1>>("dates");
    const auto factors = args.get<py::Array<double, 1>>("factors");
    // The signature line shows only "...", so the default of 10 is told to users by the parameter
    // text alone; change both together.
    const auto groups_num = args.get<uint64_t>("groups_num", uint64_t{10});
    const auto date_span = dates.span();
    const auto factor_span = factors.span();
    return py::array(tb::factor_grouping(date_span, factor_span, groups_num));
}

constexpr char kFactorCorrelationByDateDoc[] =
    "factor_correlation_by_date(dates, ret, fac)\n--\n\n"
    "按日期计算ret和fac排序值的相关系数\n\n"
    "参数说明：\n"
    "    dates: 日期数组（int64）\n"
    "    ret: 收益率数组（float64）\n"
    "    fac: 因子值数组（float64）\n\n"
    "返回值：\n"
    "    (unique_dates, full_corr, low_corr, high_corr)：唯一日期；当天全部数据的相关系数；\n"
    "    fac低于中位数部分的相关系数；fac高于中位数部分的相关系数";

// As in factor_grouping_impl, the three arrays are read in place through spans. The result comes
// back as one vector per column, each moved into its own array.
py::Object factor_correlation_by_date_impl(const py::Args& args) {
    const auto dates = args.get<py::Array<int64_t, 1>>("dates");
    const auto ret = args.get<py::Array<double, 1>>("ret");
    const auto fac = args.get<py::Array<double, 1>>("fac");
    const auto date_span = dates.span();
    const auto ret_span = ret.span();
    const auto fac_span = fac.span();
    tb::DateCorrelations r = tb::factor_correlation_by_date(date_span, ret_span, fac_span);
    // Callers unpack by position, so this order has to stay the one the help text gives: dates,
    // full, low, high.
    return py::tuple(py::array(std::move(r.dates)), py::array(std::move(r.full)), py::array(std::move(r.low)),
                     py::array(std::move(r.high)));
}

}  // namespace

// The implementation and its help text are both template arguments, so this pairing is fixed at
// compile time.
const py::Function& factor_grouping = py::fastcall<factor_grouping_impl, kFactorGroupingDoc>();
const py::Function& factor_correlation_by_date =
    py::fastcall<factor_correlation_by_date_impl, kFactorCorrelationByDateDoc>();

}  // namespace korvanta::entries

// Python entries that check the record-slice pairing tables from trade
// matrices: the matrices are narrowed to reader records first.

#include <vector>

#include "pairing/order_pair_metrics_pipeline.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

// Runs trade matrices from Python through the record-slice pairing functions, so that their tables
// can be compared with those of the matrix entries. Each matrix becomes a vector of TradeRecord,
// the chosen table function works on both vectors, and pair_table_result packs its table as array
// and names. That helper is defined in another source file, so this declaration stays outside the
// unnamed namespace and must match the definition's signature.
py::Object pair_table_result(order_pair::PairTable&& table);  // order_pair_metrics.cpp

namespace {

namespace op = order_pair;
using Matrix = py::Array<double, 2>;
using RecordTable = op::PairTable (*)(std::span<const level2::TradeRecord>, std::span<const level2::TradeRecord>,
                                      double);

// Cells are read through m.at, as in the matrix entries, so both paths start from the same values.
std::vector<level2::TradeRecord> fast_records_of(const Matrix& m) {
    return op::array_to_fast_records(m.shape(0), m.shape(1), [&](size_t i, size_t j) { return m.at(i, j); });
}

// (today_trades, yesterday_trades, tolerance=0.001) -> (array, names)
template <RecordTable Table>
py::Object verify_impl(const py::Args& args) {
    const auto today = args.get<Matrix>("today_trades");
    const auto yesterday = args.get<Matrix>("yesterday_trades");
    const double tolerance = args.get<double>("tolerance", 0.001);
    // The table function receives spans over these vectors, so they need names that outlive the
    // call.
    const auto today_records = fast_records_of(today);
    const auto yesterday_records = fast_records_of(yesterday);
    return pair_table_result(Table(today_records, yesterday_records, tolerance));
}

constexpr char kVerifyMoreDoc[] =
    "verify_order_pair_metrics_more(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "验证用：接收 numpy (n,7) 矩阵，转 TradeRecord 后调 _more_inner。\n"
    "Python 端用它与 calculate_order_pair_metrics_more 的输出做对比。";
constexpr char kVerifyMoreV2Doc[] =
    "verify_order_pair_metrics_more_v2(today_trades, yesterday_trades, tolerance=...)\n--\n\n"
    "验证用：接收 numpy (n,7) 矩阵，转 TradeRecord 后调 _v2_inner。";

}  // namespace

// A pairing function must match the RecordTable signature to be usable as the template argument.
const py::Function& verify_order_pair_metrics_more =
    py::fastcall<verify_impl<op::calculate_order_pair_metrics_more_inner>, kVerifyMoreDoc>();
const py::Function& verify_order_pair_metrics_more_v2 =
    py::fastcall<verify_impl<op::calculate_order_pair_metrics_more_v2_inner>, kVerifyMoreV2Doc>();

}  // namespace korvanta::entries

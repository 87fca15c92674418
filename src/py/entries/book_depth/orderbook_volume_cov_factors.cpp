// Python entry of the order-book volume covariance factors.

#include <utility>
#include <vector>

#include "book_depth/orderbook_volume_cov_factors.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace bd = book_depth;

// Takes the bid and ask volumes as two separate matrices, checks their widths, and returns the
// factor names with the matrix that book_depth::orderbook_volume_cov_factors fills for the sliding
// windows. Both sides are flattened on the way in, and the flat result gets its shape back on the
// way out.
constexpr char kOrderbookVolumeCovFactorsDoc[] =
    "orderbook_volume_cov_factors(bid_volumes, ask_volumes, window_size)\n--\n\n"
    "盘口量协方差因子计算\n\n"
    "对十档买量与十档卖量的逐快照变化量构建滑动窗口协方差矩阵（20×20），按买卖、奇偶档、"
    "高低档等多种方式切分（Schur 补的对数行列式差）与掩码（伪对数行列式差），得到 15 个基础因子"
    "和 8 个买卖对比衍生因子。窗口滑动时协方差增量更新，每个窗口的代价为 O(D²) 而非 O(T·D²)。\n\n"
    "返回 (列名列表, 形状为 (T - window_size + 1, 23) 的 float64 矩阵)，未能计算的单元为 NaN。";

py::Object orderbook_volume_cov_factors_impl(const py::Args& args) {
    const auto bid = args.get<py::Array<double, 2>>("bid_volumes");
    const auto ask = args.get<py::Array<double, 2>>("ask_volumes");
    const auto window = args.get<size_t>("window_size");
    // Either side with a width other than 10 is rejected before anything is copied; the widths are
    // not passed on.
    if (bid.shape(1) != 10 || ask.shape(1) != 10) throw_value("bid_volumes 和 ask_volumes 必须各为 10 列");
    const std::vector<double> bid_values = bid.to_vector();
    const std::vector<double> ask_values = ask.to_vector();
    // Each side brings its own row count, since a flat vector does not show it: 1000 values at 10
    // columns are 100 rows.
    bd::CovFactorTable table =
        bd::orderbook_volume_cov_factors(bid_values, bid.shape(0), ask_values, ask.shape(0), window);
    // The names and the column constant both come from book_depth and must stay equal in number,
    // one name per column.
    return py::tuple(py::to_python(bd::cov_factor_names()),
                     py::array(std::move(table.values), {table.rows, bd::kCovFactorColumns}));
}

}  // namespace

const py::Function& orderbook_volume_cov_factors =
    py::fastcall<orderbook_volume_cov_factors_impl, kOrderbookVolumeCovFactorsDoc>();

}  // namespace korvanta::entries

// Python entry of the ghost market-maker factor.

#include <string>
#include <vector>

#include "book_depth/ghost_market_maker.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Checks that the volume matrix has 20 columns, flattens it, and returns the single number that
// book_depth::ghost_market_maker_factor computes for the given window.
constexpr char kGhostMarketMakerDoc[] =
    "calculate_ghost_market_maker_factor_zelt(bid_ask_volumes, window)\n--\n\n"
    "计算幽灵做市商因子（Ghost Market Maker's Regret）\n\n"
    "思路：强行切断买盘与卖盘之间的联系（把买卖档之间的协方差全部置零），看最近一段盘口量变化的"
    "伪对数行列式增加多少，以此衡量盘口的僵硬程度：买卖两侧联动越紧，切断后增加越多。\n\n"
    "参数：\n"
    "  bid_ask_volumes: 形状为 (n_samples, 20) 的 float64 数组，前 10 列为买一到买十的挂单量，"
    "后 10 列为卖一到卖十的挂单量\n"
    "  window: 参与计算的最近对数量变化的个数\n\n"
    "返回：float，块对角矩阵与完整协方差矩阵伪对数行列式之差；数据不足一个窗口时为 0.0。";

py::Object ghost_market_maker_impl(const py::Args& args) {
    const auto volumes = args.get<py::Array<double, 2>>("bid_ask_volumes");
    const auto window = args.get<size_t>("window");
    // Checked before the copy, because the computation below gets a flat vector and a row count
    // but no column count: a wrong width could not be noticed from its arguments alone.
    if (volumes.shape(1) != 20)
        throw_value("输入数据必须是20列（10档买量+10档卖量），当前为" + std::to_string(volumes.shape(1)) + "列");
    const std::vector<double> values = volumes.to_vector();
    // The row count travels separately: a (500, 20) input becomes 10000 values and 500 rows.
    return py::to_python(book_depth::ghost_market_maker_factor(values, volumes.shape(0), window));
}

}  // namespace

const py::Function& calculate_ghost_market_maker_factor_zelt =
    py::fastcall<ghost_market_maker_impl, kGhostMarketMakerDoc>();

}  // namespace korvanta::entries

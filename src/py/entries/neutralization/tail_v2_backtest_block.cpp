// Python entries of the group back-test.

#include <utility>

#include "neutralization/tail_v2_backtest_block.hpp"
#include "py/binding.hpp"
#include "py/view.hpp"

namespace korvanta::entries {
namespace {

namespace bb = backtest_block;

// Runs the group back-test over a block of factors and returns a pair of matrices, the statistics
// and the IC series. T fixes the element type of all five input arrays, so one body serves the
// double and the float entry. The arrays stay in local variables while the kernel works on views
// of them without the interpreter lock, so they outlive its use of them.
template <class T>
py::Object backtest_impl(const py::Args& args) {
    const auto factor = args.get<py::Array<T, 3>>("factor_block");
    const auto ret = args.get<py::Array<T, 2>>("ret_array");
    const auto ret_sum = args.get<py::Array<T, 2>>("ret_sum_array");
    const auto restricted = args.get<py::Array<T, 2>>("restrict_array");
    const auto index_ret = args.get<py::Array<T, 1>>("index_ret");
    const auto gap = args.get<uint64_t>("gap");
    const auto portf_num = args.get<uint64_t>("portf_num", 10);
    const bb::BacktestInput<T> input{py::view(factor), py::view(ret), py::view(ret_sum),
                                     py::view(restricted), py::view(index_ret)};
    bb::BacktestResult r = py::without_gil([&] { return bb::backtest_block(input, gap, portf_num); });
    // The two results are laid out differently: statistics have a row per factor, IC a row per
    // period. With 3 factors and 50 periods the shapes are (3, kStatCount) and (50, 3).
    const size_t F = r.factors, W = r.periods;
    return py::tuple(py::array(std::move(r.stats), {F, bb::kStatCount}), py::array(std::move(r.ic), {W, F}));
}

constexpr char kBacktestDoc[] =
    "tail_v2_backtest_block(factor_block, ret_array, ret_sum_array, restrict_array, index_ret, gap, "
    "portf_num=...)\n--\n\n";
constexpr char kBacktestF32Doc[] =
    "tail_v2_backtest_block_f32(factor_block, ret_array, ret_sum_array, restrict_array, index_ret, gap, "
    "portf_num=...)\n--\n\n";

}  // namespace

const py::Function& tail_v2_backtest_block = py::fastcall<backtest_impl<double>, kBacktestDoc>();
// Same body with float inputs.
const py::Function& tail_v2_backtest_block_f32 = py::fastcall<backtest_impl<float>, kBacktestF32Doc>();

}  // namespace korvanta::entries

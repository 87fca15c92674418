// Python entry of the distances to the efficient frontier.

#include <optional>
#include <utility>
#include <vector>

#include "book_depth/frontier_dist.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace bd = book_depth;

// Turns a return series and its options into two parallel arrays, one stamp and one distance per
// block, with the numerical work left to book_depth::distances_to_frontier. The series and the
// optional timestamps are first copied into vectors owned by the call, and the computation
// receives the timestamps as a view of that copy.
constexpr char kDistancesToFrontierDoc[] =
    "distances_to_frontier(r, group_size, drop_last=..., ddof=..., ridge=..., timestamps=...)\n--\n\n"
    "收益序列分块到有效前沿的距离\n\n"
    "步骤：把收益序列按 group_size 切成连续的块，每块视为一个资产、块内各位置为观测；计算块均值与"
    "块协方差矩阵（除数 group_size - ddof），加岭后做 Cholesky 分解（失败时岭化系数逐次放大 10 倍，"
    "最多 9 次），求出前沿常数 A、B、C、Δ，再对每块解四次方程得到其 (标准差, 均值) 点到有效前沿的距离。\n\n"
    "参数：\n"
    "  r: 一维 float64 收益序列\n"
    "  group_size: 每块的收益个数\n"
    "  drop_last: 是否丢弃末尾不足一块的收益，默认 True\n"
    "  ddof: 协方差的自由度调整，默认 1\n"
    "  ridge: 岭化系数，默认 1e-6\n"
    "  timestamps: 可选的一维 int64 时间戳，与 r 等长，默认 None\n\n"
    "返回 (block_timestamps, distances)：每块的首个时间戳（未给出时为 0..m-1）与距离。\n"
    "提示：块数 m 远大于 group_size 时协方差矩阵秩亏，需要更大的 ridge。\n\n"
    "示例：distances_to_frontier(r, 20) 以每 20 个收益为一块。";

py::Object distances_to_frontier_impl(const py::Args& args) {
    const std::vector<double> r = args.get<py::Array<double, 1>>("r").to_vector();
    // Designated initializers must follow the declaration order of FrontierOptions. group_size has
    // no fallback here, unlike the three settings after it.
    const bd::FrontierOptions options{
        .group_size = args.get<size_t>("group_size"),
        .drop_last = args.get<bool>("drop_last", true),
        .ddof = args.get<size_t>("ddof", 1),
        .ridge = args.get<double>("ridge", 1e-6),
    };
    // Declared outside the if because ts_span points into this vector: a copy scoped to the branch
    // would be gone before the computation reads it.
    std::optional<std::vector<int64_t>> timestamps;
    if (auto ts = args.get<std::optional<py::Array<int64_t, 1>>>("timestamps")) timestamps = ts->to_vector();
    // Stays disengaged when no timestamps are given. An empty array instead gives an engaged span
    // of length 0, so the computation can tell the two apart.
    std::optional<std::span<const int64_t>> ts_span;
    if (timestamps) ts_span = std::span<const int64_t>(*timestamps);
    bd::FrontierDistances out = bd::distances_to_frontier(r, options, ts_span);
    return py::tuple(py::array(std::move(out.block_timestamps)), py::array(std::move(out.distances)));
}

}  // namespace

const py::Function& distances_to_frontier = py::fastcall<distances_to_frontier_impl, kDistancesToFrontierDoc>();

}  // namespace korvanta::entries

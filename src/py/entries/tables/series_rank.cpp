// Python entries of the row and series ranks.

#include <optional>
#include <string>
#include <vector>

#include "py/binding.hpp"
#include "tables/series_rank.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

// Ranks float64 data, either each row of a matrix on its own or one whole series, and returns new
// arrays of the input's shape. Both entries turn their text options into one RankOptions value and
// then give rank_vector a contiguous input and an output of the same length. The matrix entry
// repeats that step per row with the same options, so ranks in one row never depend on another
// row.
constexpr char kRankAxis1Doc[] =
    "rank_axis1(data, method=..., ascending=..., na_option=...)\n--\n\n"
    "对二维数组的每一行分别计算排名（逐行，等价于DataFrame.rank(axis=1)）\n\n"
    "参数说明：\n"
    "    data: 二维float64数组\n"
    "    method: 并列值的处理方式，默认\"average\"\n"
    "        \"average\": 并列值取平均排名\n"
    "        \"min\": 并列值取最小排名\n"
    "        \"max\": 并列值取最大排名\n"
    "        \"first\": 按出现顺序排名\n"
    "        \"dense\": 稠密排名，并列值同名次且名次连续\n"
    "    ascending: 是否升序，默认True\n"
    "    na_option: NaN的处理方式，默认\"keep\"\n"
    "        \"keep\": NaN保持为NaN\n"
    "        \"top\": NaN排在最前\n"
    "        \"bottom\": NaN排在最后\n\n"
    "返回值：\n"
    "    与data形状相同的二维float64数组\n\n"
    "示例：\n"
    "    >>> import numpy as np\n"
    "    >>> from korvanta import rank_axis1\n"
    "    >>> rank_axis1(np.array([[3.0, 1.0, 4.0, 2.0], [2.0, 4.0, 1.0, 3.0]]))\n"
    "    array([[3., 1., 4., 2.],\n"
    "           [2., 4., 1., 3.]])";

py::Object rank_axis1_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 2>>("data");
    // The options are parsed once, ahead of the loop, and apply to every row alike.
    const tb::RankOptions options = tb::rank_options(args.get<std::string>("method", std::string("average")),
                                                     args.get<bool>("ascending", true),
                                                     args.get<std::string>("na_option", std::string("keep")));
    const size_t rows = data.shape(0), cols = data.shape(1);
    // One flat buffer in row-major order: with 4 columns, row 2 fills positions 8 to 11.
    std::vector<double> out(rows * cols);
    // A scratch row reused by every pass. Copying element by element through at(r, c) gives
    // rank_vector contiguous input whatever the strides of the array are.
    std::vector<double> row(cols);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) row[c] = data.at(r, c);
        // The output slice has exactly cols elements, the same length as the input row.
        tb::rank_vector(row, options, std::span<double>(out).subspan(r * cols, cols));
    }
    // The buffer is moved instead of copied, and its size equals the product of the two extents. A
    // matrix without rows skips the loop and returns a (0, cols) array.
    return py::array(std::move(out), {rows, cols});
}

constexpr char kPandasSeriesRankDoc[] =
    "pandas_series_rank(data, method=..., ascending=..., na_option=...)\n--\n\n"
    "一维序列排名（单线程版本）\n\n"
    "参数说明：\n"
    "    data: 一维float64数组\n"
    "    method: \"average\"、\"min\"、\"max\"、\"first\"或\"dense\"，默认\"average\"\n"
    "    ascending: 是否升序，默认True\n"
    "    na_option: \"keep\"、\"top\"或\"bottom\"，默认\"keep\"\n\n"
    "返回值：\n"
    "    与data等长的一维float64数组";

py::Object pandas_series_rank_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const tb::RankOptions options = tb::rank_options(args.get_or_none<std::string>("method", "average"),
                                                     args.get_or_none<bool>("ascending", true),
                                                     args.get_or_none<std::string>("na_option", "keep"));
    // Ranking works on a copy of the series, so the caller's array is not modified and input and
    // output never overlap.
    const std::vector<double> values = data.to_vector();
    std::vector<double> out(values.size());
    tb::rank_vector(values, options, out);
    return py::array(std::move(out));
}

}  // namespace

const py::Function& rank_axis1 = py::fastcall<rank_axis1_impl, kRankAxis1Doc>();
const py::Function& pandas_series_rank = py::fastcall<pandas_series_rank_impl, kPandasSeriesRankDoc>();

}  // namespace korvanta::entries

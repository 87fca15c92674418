// Python entry of the per-series statistic features (for verification).

#include <string>
#include <vector>

#include "factors/features.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Copies a two-dimensional double array into a float table, runs the native column statistics over
// it and returns a tuple of the values and their names.
constexpr char kVerifyDoc[] =
    "verify_get_features_factors_zelt(data, col_names)\n--\n\n"
    "用于验证：传入 (n, m) 的 NumPy 矩阵和列名，调用原生的逐列统计特征函数。";

py::Object verify_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 2>>("data");
    const auto names = args.get<std::vector<std::string>>("col_names");
    const size_t rows = data.shape(0), cols = data.shape(1);
    // The kernel gets a row-major view of this table, so element (r, c) belongs at r * cols + c:
    // with 3 columns, (1, 2) lands at index 5. The view borrows the memory, so table has to
    // outlive the call.
    std::vector<float> table(rows * cols);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) table[r * cols + c] = static_cast<float>(data.at(r, c));
    factors::FeatureRow row = factors::get_features_factors_zelt_full(
        factors::MatrixView::row_major(table.data(), rows, cols), names, true);
    return py::tuple(py::to_python(row.values), py::to_python(row.names));
}

}  // namespace

const py::Function& verify_get_features_factors_zelt = py::fastcall<verify_impl, kVerifyDoc>();

}  // namespace korvanta::entries

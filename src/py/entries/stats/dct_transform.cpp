// Python entries of the discrete cosine coefficients.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/memory.hpp"
#include "py/binding.hpp"
#include "stats/dct_transform.hpp"

namespace korvanta::entries {

namespace {

// Computes the first k cosine coefficients of a whole array read as one sequence, or of each
// matrix column separately. Both entries copy the input and call the same strided kernel, with
// step 1 for the sequence and step m for a column. The size test on k comes before the kernel,
// since nothing here ties k to the input length.
constexpr char kTooLarge[] = "the k DCT coefficients asked for do not fit in memory";

// CPython takes the text before the -- line as the signature that inspect shows, so it must begin
// with the function name.
constexpr char kDct1dDoc[] = "dct_1d(values, k)\n--\n\n一维 DCT: 输入 1D 数组，输出前 k 阶 DCT 系数";
constexpr char kDct2dDoc[] =
    "dct_2d(matrix, k)\n--\n\n二维 DCT: 输入 (n, m) 矩阵，对每列分别计算前 k 阶 DCT，输出 (k, m) 矩阵";

py::Object dct_1d_impl(const py::Args& args) {
    const auto values = args.get<py::Array<double, 0>>("values").to_vector();  // logical row-major order
    const auto k = args.get<uint64_t>("k");
    table_cells_in_memory(k, 1, sizeof(double), kTooLarge, ErrorKind::Memory);
    return py::array(stats::dct_first_k(values.data(), values.size(), 1, k));
}

py::Object dct_2d_impl(const py::Args& args) {
    const auto matrix = args.get<py::Array<double, 0>>("matrix");
    const auto k = args.get<uint64_t>("k");
    // The array type leaves the number of dimensions open, so this test must precede the read of
    // shape(1).
    if (matrix.ndim() != 2) throw_value("输入必须是二维矩阵 (n, m)");
    const size_t n = matrix.shape(0), m = matrix.shape(1);
    const std::vector<double> values = matrix.to_vector();
    // A result (or one column's coefficients) too large is refused before anything is allocated.
    table_cells_in_memory(k, std::max<size_t>(m, 1), sizeof(double), kTooLarge, ErrorKind::Memory);
    std::vector<double> out(k * m, 0.0);
    for (size_t c = 0; c < m; ++c) {
        // Column c starts at element c and steps by m: with n = 2 and m = 3, column 1 reads
        // values[1] and values[4]. Its coefficient 2 then lands at out[2 * 3 + 1], element 7.
        const std::vector<double> coef = stats::dct_first_k(values.data() + c, n, m, k);
        for (size_t i = 0; i < k; ++i) out[i * m + c] = coef[i];
    }
    return py::array(std::move(out), {static_cast<size_t>(k), m});
}

}  // namespace

const py::Function& dct_1d = py::fastcall<dct_1d_impl, kDct1dDoc>();
const py::Function& dct_2d = py::fastcall<dct_2d_impl, kDct2dDoc>();

}  // namespace korvanta::entries

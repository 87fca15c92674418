// Python entry of the skewness of a three-dimensional block.

#include <vector>

#include "py/binding.hpp"
#include "stats/skewness.hpp"

namespace korvanta::entries {

namespace {

// Copies a three-dimensional block into row-major order and fills an n by n matrix with the
// skewness of each lane along the last axis.
constexpr char kSkewNumbaDoc[] =
    "skew_numba(arr)\n--\n\n"
    "计算3D数组各(i,j)位置的偏态值\n\n"
    "输入: shape (n, n, r*r) 的3D数组\n"
    "输出: shape (n, n) 的2D偏态值矩阵\n\n"
    "偏态公式: skew = E[(X-μ)³] / σ³";

py::Object skew_numba_impl(const py::Args& args) {
    const auto arr = args.get<py::Array<double, 3>>("arr");
    const size_t n = arr.shape(0), m = arr.shape(1), k = arr.shape(2);
    stats::check_block_shape(n, m);  // before the copy
    // The output is sized n by n, not n by m, so it relies on the shape check above.
    std::vector<double> out(n * n, 0.0);
    const std::vector<double> values = arr.to_vector();
    // The strides count elements of the copy: shape (2, 2, 9) gives 18, 9 and 1, so lane (1, 0)
    // starts at element 18.
    stats::skew_lanes(values.data(), n, m, k, static_cast<ptrdiff_t>(m * k), static_cast<ptrdiff_t>(k), 1,
                      out.data());
    return py::array(std::move(out), {n, n});
}

}  // namespace

const py::Function& skew_numba = py::fastcall<skew_numba_impl, kSkewNumbaDoc>();

}  // namespace korvanta::entries

// Python entries of the difference matrices.

#include <vector>

#include "py/binding.hpp"
#include "stats/difference_matrix.hpp"

namespace korvanta::entries {

namespace {

// Builds the n by n difference matrix of a one-dimensional array, reading the input in place,
// through two entries that share one template and differ only in the Tiled flag given to the
// kernel.
constexpr char kDifferenceMatrixDoc[] = "difference_matrix(data)\n--\n\n";
constexpr char kDifferenceMatrixMemoryEfficientDoc[] = "difference_matrix_memory_efficient(data)\n--\n\n";

template <bool Tiled>
py::Object difference_matrix_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const auto values = data.span();  // TypeError "The given array is not contiguous"
    const size_t n = values.size();
    // The full result is allocated with either flag: 1,000 values need 1,000,000 doubles, or 8 MB.
    std::vector<double> out(n * n);
    stats::difference_matrix(values, out.data(), Tiled);
    return py::array(std::move(out), {n, n});
}

}  // namespace

const py::Function& difference_matrix = py::fastcall<difference_matrix_impl<false>, kDifferenceMatrixDoc>();
const py::Function& difference_matrix_memory_efficient =
    py::fastcall<difference_matrix_impl<true>, kDifferenceMatrixMemoryEfficientDoc>();

}  // namespace korvanta::entries

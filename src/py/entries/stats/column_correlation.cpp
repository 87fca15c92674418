// Python entries of the column-wise correlation of two square arrays.

#include <vector>

#include "py/binding.hpp"
#include "stats/column_correlation.hpp"

namespace korvanta::entries {

namespace {

// Correlates the columns of two square arrays, for two Python names that share one wrapper. The
// shapes are checked first, then both arrays are copied and handed to the kernel.
constexpr char kColumnCorrelationFastDoc[] = "column_correlation_fast(array1, array2)\n--\n\n";
constexpr char kColumnCorrelationBatchDoc[] = "column_correlation_batch(array1, array2)\n--\n\n";

// Group is passed straight to the kernel: 1 for the fast name, 8 for the batch name.
template <size_t Group>
py::Object column_correlation_impl(const py::Args& args) {
    const auto a = args.get<py::Array<double, 2>>("array1");
    const auto b = args.get<py::Array<double, 2>>("array2");
    stats::check_square_pair(a.shape(0), a.shape(1), b.shape(0), b.shape(1));
    // The matrix views are built over these copies, which must live until the kernel returns.
    const std::vector<double> av = a.to_vector(), bv = b.to_vector();
    return py::array(stats::column_correlation(stats::MatrixView(av, a.shape(0), a.shape(1)),
                                               stats::MatrixView(bv, b.shape(0), b.shape(1)), Group));
}

}  // namespace

const py::Function& column_correlation_fast = py::fastcall<column_correlation_impl<1>, kColumnCorrelationFastDoc>();
const py::Function& column_correlation_batch = py::fastcall<column_correlation_impl<8>, kColumnCorrelationBatchDoc>();

}  // namespace korvanta::entries

// Python entries of the difference-matrix eigenvalue analyses.

#include <vector>

#include "py/binding.hpp"
#include "stats/statistics/eigenvalue_analysis.hpp"
#include "stats/statistics/eigenvalue_analysis_modified.hpp"

namespace korvanta::entries {

namespace {

namespace st = korvanta::stats;

// Runs eigenvalue analyses on a two-dimensional matrix and returns arrays of the same shape as the
// input. The entries share one path: check the shape, copy to a row-major vector, give the kernel
// a view of that copy and wrap its result with the input's extents. The first two differ only in
// the fill constant, and the last can also write a summary to Python's standard output.
constexpr char kAnalysisDoc[] = "matrix_eigenvalue_analysis(matrix)\n--\n\n";
constexpr char kAnalysisOptimizedDoc[] = "matrix_eigenvalue_analysis_optimized(matrix)\n--\n\n";
constexpr char kModifiedDoc[] = "matrix_eigenvalue_analysis_modified(matrix)\n--\n\n";
constexpr char kModifiedUltraDoc[] = "matrix_eigenvalue_analysis_modified_ultra(matrix, print_stats=...)\n--\n\n";

template <st::DifferenceFill Fill>
py::Object analysis_impl(const py::Args& args) {
    const auto matrix = args.get<py::Array<double, 2>>("matrix");
    // Only the row count is tested here, and before the copy, so a refused matrix is not
    // duplicated first.
    st::check_eigen_analysis_rows(matrix.shape(0));
    const std::vector<double> values = matrix.to_vector();
    const size_t n = matrix.shape(1);
    return py::array(st::matrix_eigenvalue_analysis(st::MatrixView(values, matrix.shape(0), n), Fill),
                     {matrix.shape(0), n});
}

py::Object modified_impl(const py::Args& args) {
    const auto matrix = args.get<py::Array<double, 2>>("matrix");
    // Unlike the check in analysis_impl, this one takes the column count as well as the row count.
    st::check_modified_analysis_shape(matrix.shape(0), matrix.shape(1));
    const std::vector<double> values = matrix.to_vector();
    const size_t m = matrix.shape(0), n = matrix.shape(1);
    return py::array(st::matrix_eigenvalue_analysis_modified(st::MatrixView(values, m, n)), {m, n});
}

void write_stdout(const std::string& text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    // sys.stdout can be missing or None, for example in an interpreter started without a console;
    // the text is then dropped without an error.
    if (!out || out == Py_None) return;
    // Writing goes through the object's own write method, so a replaced sys.stdout receives the
    // text. That method may raise, hence the status check, and the GIL must be held.
    py::check_status(PyFile_WriteString(text.c_str(), out));
}

py::Object modified_ultra_impl(const py::Args& args) {
    const auto matrix = args.get<py::Array<double, 2>>("matrix");
    const bool print_stats = args.get<bool>("print_stats", false);
    st::check_modified_analysis_shape(matrix.shape(0), matrix.shape(1));
    const std::vector<double> values = matrix.to_vector();
    const size_t m = matrix.shape(0), n = matrix.shape(1);
    st::UltraResult result = st::matrix_eigenvalue_analysis_modified_ultra(st::MatrixView(values, m, n));
    // Has to stay ahead of the return, which moves result.values away while the summary is given
    // the whole result.
    if (print_stats) write_stdout(st::filter_summary(result, n));
    return py::array(std::move(result.values), {m, n});
}

}  // namespace

const py::Function& matrix_eigenvalue_analysis =
    py::fastcall<analysis_impl<st::DifferenceFill::Full>, kAnalysisDoc>();
const py::Function& matrix_eigenvalue_analysis_optimized =
    py::fastcall<analysis_impl<st::DifferenceFill::Mirrored>, kAnalysisOptimizedDoc>();
const py::Function& matrix_eigenvalue_analysis_modified = py::fastcall<modified_impl, kModifiedDoc>();
const py::Function& matrix_eigenvalue_analysis_modified_ultra =
    py::fastcall<modified_ultra_impl, kModifiedUltraDoc>();

}  // namespace korvanta::entries

// Python entry of the correlation-difference features.

#include <cstdint>
#include <vector>

#include "py/binding.hpp"
#include "stats/corr_diff_features.hpp"

namespace korvanta::entries {

namespace {

// Takes two correlation matrices and a ratio from Python, has layout and shapes checked before any
// computing, and returns a tuple of the feature values and a table with 16 columns and one row per
// row of small_corr.
constexpr char kCorrDiffDoc[] = "compute_corr_diff_features(large_corr, small_corr, ratio)\n--\n\n";

py::Object corr_diff_impl(const py::Args& args) {
    const auto large = args.get<py::Array<double, 2>>("large_corr");
    const auto small = args.get<py::Array<double, 2>>("small_corr");
    const auto ratio = args.get<uint64_t>("ratio");
    // The views built below get a span and two extents but no strides, so a transposed or sliced
    // array has to be turned away here.
    if (!large.is_contiguous()) throw_value("large_corr must be C-contiguous");
    if (!small.is_contiguous()) throw_value("small_corr must be C-contiguous");
    stats::check_corr_diff_shapes(large.shape(0), large.shape(1), small.shape(0), small.shape(1), ratio);
    stats::CorrDiffFeatures out = stats::compute_corr_diff_features(
        stats::MatrixView(large.span(), large.shape(0), large.shape(1)),
        stats::MatrixView(small.span(), small.shape(0), small.shape(1)), ratio);
    const size_t n = small.shape(0);
    return py::tuple(py::to_python(out.features), py::array(std::move(out.table), {n, 16}));
}

}  // namespace

// The doc text is a named array because C++ does not accept a string literal as a template
// argument.
const py::Function& compute_corr_diff_features = py::fastcall<corr_diff_impl, kCorrDiffDoc>();

}  // namespace korvanta::entries

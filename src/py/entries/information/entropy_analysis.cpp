// Python entries of the Shannon entropies.

#include <optional>
#include <string>
#include <vector>

#include "information/entropy_analysis.hpp"
#include "py/binding.hpp"
#include "py/view.hpp"

namespace korvanta::entries {

namespace {

namespace ea = korvanta::entropy_analysis;

// Each entry converts its arguments, wraps the data in a view and calls an entropy kernel. The
// one-dimensional entries return a float; the two-dimensional ones pass through reduction_result,
// which picks the Python type from the axis. The continuous and binned entries read doubles, the
// discrete ones int64 values.
constexpr char kEntropy1dDoc[] = "calculate_entropy_1d(data)\n--\n\n";
constexpr char kEntropy2dDoc[] = "calculate_entropy_2d(data, axis=...)\n--\n\n";
constexpr char kDiscrete1dDoc[] = "calculate_entropy_discrete_1d(data)\n--\n\n";
constexpr char kDiscrete2dDoc[] = "calculate_entropy_discrete_2d(data, axis=...)\n--\n\n";
constexpr char kBinned1dDoc[] = "calculate_binned_entropy_1d(data, n_bins, bin_method=...)\n--\n\n";
constexpr char kBinned2dDoc[] = "calculate_binned_entropy_2d(data, n_bins, bin_method=..., axis=...)\n--\n\n";

// Axis None gives one float, 0 or 1 an array.
py::Object reduction_result(std::vector<double>&& values, const std::optional<int32_t>& axis) {
    // front() needs at least one element, so a kernel called with axis None must never return an
    // empty vector. A result of {1.5} becomes the float 1.5 without an axis, but an array of
    // length 1 with axis 0.
    if (!axis) return py::to_python(values.front());
    return py::array(std::move(values));
}

// The array is a temporary that lives until the end of the whole expression, so the view is valid
// while the kernel runs. Storing the view in a variable of its own would need a named array beside
// it.
double entropy_1d_impl(const py::Args& args) {
    return ea::entropy_continuous(py::view(args.get<py::Array<double, 1>>("data")));
}

double discrete_1d_impl(const py::Args& args) {
    return ea::entropy_discrete(py::view(args.get<py::Array<int64_t, 1>>("data")));
}

template <class T>
py::Object entropy_2d_impl(const py::Args& args) {
    const auto data = args.get<py::Array<T, 2>>("data");
    const auto axis = args.get<std::optional<int32_t>>("axis");
    // The same axis goes to the kernel and to reduction_result, which keeps the number of values
    // and the returned type in step.
    return reduction_result(ea::entropy_2d(py::view(data), axis), axis);
}

double binned_1d_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 1>>("data");
    const auto n_bins = args.get<uint64_t>("n_bins");
    const auto bin_method = args.get<std::optional<std::string>>("bin_method");
    // Empty data returns before the bin settings are looked at, so an empty series with n_bins 0
    // gives 0.0. Moving this line below the check would change that.
    if (data.empty()) return 0.0;
    ea::check_n_bins(n_bins);
    return ea::entropy_binned(py::view(data), n_bins, ea::parse_bin_method(bin_method));
}

// Hands n_bins and the unparsed bin_method to the kernel, whereas the one-dimensional entry checks
// and parses them itself.
py::Object binned_2d_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 2>>("data");
    const auto n_bins = args.get<uint64_t>("n_bins");
    const auto bin_method = args.get<std::optional<std::string>>("bin_method");
    const auto axis = args.get<std::optional<int32_t>>("axis");
    return reduction_result(ea::binned_entropy_2d(py::view(data), axis, n_bins, bin_method), axis);
}

}  // namespace

const py::Function& calculate_entropy_1d = py::fastcall<entropy_1d_impl, kEntropy1dDoc>();
const py::Function& calculate_entropy_2d =
    py::fastcall<entropy_2d_impl<double>, kEntropy2dDoc>();
const py::Function& calculate_entropy_discrete_1d = py::fastcall<discrete_1d_impl, kDiscrete1dDoc>();
const py::Function& calculate_entropy_discrete_2d =
    py::fastcall<entropy_2d_impl<int64_t>, kDiscrete2dDoc>();
const py::Function& calculate_binned_entropy_1d = py::fastcall<binned_1d_impl, kBinned1dDoc>();
const py::Function& calculate_binned_entropy_2d = py::fastcall<binned_2d_impl, kBinned2dDoc>();

}  // namespace korvanta::entries

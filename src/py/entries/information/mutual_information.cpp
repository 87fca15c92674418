// Python entries of the k-nearest-neighbour mutual information.

#include <cstdint>

#include "information/mutual_information.hpp"
#include "py/binding.hpp"
#include "py/view.hpp"

namespace korvanta::entries {

namespace {

namespace mi = korvanta::mutual_information;

// Two templates give all six entries. knn_impl takes two series and returns one float; rows_impl
// takes two matrices and returns an array. The norm or the row variant is a template argument, so
// each Python name gets a function of its own that passes a fixed choice to the kernel.
constexpr char kKnnDoc[] = "mutual_information_knn(x, y, k=...)\n--\n\n";
constexpr char kKnnChebyshevDoc[] = "mutual_information_knn_chebyshev(x, y, k=...)\n--\n\n";
constexpr char k2dKnnDoc[] = "mutual_information_2d_knn(a, b, k=...)\n--\n\n";
constexpr char k2dChebyshevDoc[] = "mutual_information_2d_knn_chebyshev(a, b, k=...)\n--\n\n";
constexpr char k2dFixedDoc[] = "mutual_information_2d_knn_fixed(a, b, k=...)\n--\n\n";
constexpr char k2dFinalDoc[] = "mutual_information_2d_knn_final(a, b, k=...)\n--\n\n";

template <mi::Norm N>
double knn_impl(const py::Args& args) {
    const auto x = args.get<py::Array<double, 1>>("x");
    const auto y = args.get<py::Array<double, 1>>("y");
    const auto k = args.get_or_none<uint64_t>("k", 3);
    // The spans are taken in statements of their own because C++ leaves the order of evaluating
    // call arguments open. They also come after all three conversions, so a k of the wrong type is
    // met before a strided x.
    const auto xs = x.span();  // contiguity: x before y
    const auto ys = y.span();
    return mi::mutual_information_knn(xs, ys, k, N);
}

template <mi::RowVariant V>
py::Object rows_impl(const py::Args& args) {
    const auto a = args.get<py::Array<double, 2>>("a");
    const auto b = args.get<py::Array<double, 2>>("b");
    const auto k = args.get_or_none<uint64_t>("k", 3);
    // The matrices are passed as views and no span is asked for, unlike in knn_impl. Both arrays
    // are named locals, so they outlive the views.
    return py::array(mi::mutual_information_2d(py::view(a), py::view(b), k, V));
}

}  // namespace

const py::Function& mutual_information_knn = py::fastcall<knn_impl<mi::Norm::Euclidean>, kKnnDoc>();
const py::Function& mutual_information_knn_chebyshev =
    py::fastcall<knn_impl<mi::Norm::Chebyshev>, kKnnChebyshevDoc>();
const py::Function& mutual_information_2d_knn = py::fastcall<rows_impl<mi::RowVariant::Euclidean>, k2dKnnDoc>();
const py::Function& mutual_information_2d_knn_chebyshev =
    py::fastcall<rows_impl<mi::RowVariant::Chebyshev>, k2dChebyshevDoc>();
const py::Function& mutual_information_2d_knn_fixed = py::fastcall<rows_impl<mi::RowVariant::Fixed>, k2dFixedDoc>();
const py::Function& mutual_information_2d_knn_final = py::fastcall<rows_impl<mi::RowVariant::Final>, k2dFinalDoc>();

}  // namespace korvanta::entries

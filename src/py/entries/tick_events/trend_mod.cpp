// Python entries of the trend coefficient.

#include <vector>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "tick_events/trend_mod.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;

constexpr char kTrendDoc[] =
    "trend(arr)\n--\n\n"
    "Pearson correlation of the finite values with their positions 1, 2, ..., n.";
constexpr char kTrendFastDoc[] =
    "trend_fast(arr)\n--\n\n"
    "trend of a float64 array in one pass of running sums; a NaN or infinity gives NaN.";
constexpr char kTrendTwoDimDoc[] =
    "trend_2d(arr, axis)\n--\n\n"
    "trend of every row (axis=1) or every column (axis=0) of a 2-D float64 array.";

// A list is read element by element; anything else goes through
// numpy.asarray(arr).astype("float64").
std::vector<double> trend_values(PyObject* arr) {
    // PyList_Check also accepts subclasses of list. A tuple is no list and takes the numpy path
    // below.
    if (PyList_Check(arr)) {
        const Py_ssize_t n = PyList_GET_SIZE(arr);
        std::vector<double> out(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(arr, i);
            const double v = PyFloat_AsDouble(item);
            // PyFloat_AsDouble reports failure by returning -1.0, which is a valid element too.
            // The second test tells them apart: the list [-1.0] passes, while ["a"] has an error
            // pending.
            if (v == -1.0 && PyErr_Occurred()) {
                // A non-number and an integer too large for a double both end in the one message
                // below. Another exception, such as KeyboardInterrupt from an element's __float__,
                // is raised from this call and keeps its type.
                py::clear_expected({PyExc_TypeError, PyExc_OverflowError});
                throw_type("List elements must be numeric (float or int)");
            }
            out[static_cast<size_t>(i)] = v;
        }
        return out;
    }
    py::Object numpy = py::Object::checked(PyImport_ImportModule("numpy"));
    py::Object asarray = py::Object::checked(PyUnicode_FromString("asarray"));
    py::Object astype = py::Object::checked(PyUnicode_FromString("astype"));
    py::Object dtype = py::Object::checked(PyUnicode_FromString("float64"));
    // The method name and arguments are Python objects, and the nullptr ends the variable argument
    // list; without it the call would read past its arguments.
    py::Object as_array = py::Object::checked(PyObject_CallMethodObjArgs(numpy.get(), asarray.get(), arr, nullptr));
    py::Object converted =
        py::Object::checked(PyObject_CallMethodObjArgs(as_array.get(), astype.get(), dtype.get(), nullptr));
    const py::Elements<double> values(converted.get());
    // Copied out because `values` and `converted` are released on return.
    return std::vector<double>(values.span().begin(), values.span().end());
}

double trend_impl(const py::Args& args) { return te::trend(trend_values(args.get<PyObject*>("arr"))); }

double trend_fast_impl(const py::Args& args) {
    const auto arr = args.get<py::Array<double, 1>>("arr");
    // Answered before the first element is touched, as at(0) needs one to exist.
    if (arr.empty()) return 0.0;
    // Elements are read through the array's own stride, in array order; a
    // stride that is no whole number of elements is read from a copy.
    const double* first = &arr.at(0);
    // The stride is measured as the byte distance between the first two elements. A single element
    // has no neighbour, so the size of a double stands in, giving a step of 1.
    const ptrdiff_t bytes = arr.size() > 1 ? reinterpret_cast<const char*>(&arr.at(1)) -
                                                 reinterpret_cast<const char*>(first)
                                           : static_cast<ptrdiff_t>(sizeof(double));
    // A float64 field in 12-byte records leaves 12 % 8 = 4, so no whole step of doubles reaches
    // the next value and the copy is used.
    if (bytes % static_cast<ptrdiff_t>(sizeof(double)) != 0) {
        const std::vector<double> copy = arr.to_vector();
        return te::trend_fast(copy.data(), 1, copy.size());
    }
    // The step is counted in doubles and may be negative: arr[::2] has 16 bytes and gives 2,
    // arr[::-1] has -8 and gives -1, with `first` at the array's own first element.
    return te::trend_fast(first, bytes / static_cast<ptrdiff_t>(sizeof(double)), arr.size());
}

py::Object trend_2d_impl(const py::Args& args) {
    const auto arr = args.get<py::Array<double, 2>>("arr");
    const int32_t axis = args.get<int32_t>("axis");
    // The flat copy no longer knows its shape, so both dimensions go to the kernel beside it. The
    // axis is passed on as given.
    const std::vector<double> block = arr.to_vector();
    return py::to_python(te::trend_2d(block, arr.shape(0), arr.shape(1), axis));
}

}  // namespace

const py::Function& trend = py::fastcall<trend_impl, kTrendDoc>();
const py::Function& trend_fast = py::fastcall<trend_fast_impl, kTrendFastDoc>();
const py::Function& trend_2d = py::fastcall<trend_2d_impl, kTrendTwoDimDoc>();

}  // namespace korvanta::entries

// Probe functions for the argument layer tests. Each one exercises one kind
// of conversion through the same binding layer as korvanta's own functions.

#include <chrono>
#include <cstdint>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "py/binding.hpp"

namespace {

using namespace korvanta;

// CPython reads the text before the "--" line as the signature shown by inspect, so the defaults
// written here have to be kept in step with those in the code below.
constexpr char kKindsDoc[] = "probe_kinds(count, offset, ratio, flag, name, values=None, *, limit=5)\n--\n\n";
py::Object probe_kinds(const py::Args& a) {
    // One conversion per statement fixes the order: with two bad arguments, the one listed first
    // is reported.
    auto count = a.get<uint64_t>("count");
    auto offset = a.get<int64_t>("offset");
    auto ratio = a.get<double>("ratio");
    auto flag = a.get<bool>("flag");
    auto name = a.get<std::string>("name");
    auto values = a.get<std::optional<std::vector<double>>>("values");
    auto limit = a.get<uint32_t>("limit", 5u);
    return py::tuple(count, offset, ratio, flag, name, values, limit);
}

constexpr char kSmallIntsDoc[] = "probe_small_ints(i32, u8)\n--\n\n";
// Python integers have no upper limit, so both targets can be overrun: 255 is the largest value a
// uint8_t holds, and 256 does not fit.
py::Object probe_small_ints(const py::Args& a) {
    return py::tuple(a.get<int32_t>("i32"), a.get<uint8_t>("u8"));
}

constexpr char kNoneDoc[] = "probe_none(accepts=None, refuses=1.5)\n--\n\n";
py::Object probe_none(const py::Args& a) {
    auto accepts = a.get_or_none<int64_t>("accepts", -1);
    auto refuses = a.get<double>("refuses", 1.5);
    return py::tuple(accepts, refuses);
}

constexpr char kArraysDoc[] = "probe_arrays(x, m=None)\n--\n\n";
py::Object probe_arrays(const py::Args& a) {
    auto x = a.get<py::Array<double, 1>>("x");
    auto m = a.get<std::optional<py::Array<int64_t, 2>>>("m");
    // Contiguity is checked after every argument is converted, in order.
    auto xs = x.span();
    // The start value must be 0.0, since accumulate sums in the type of that argument and an int 0
    // would truncate at each step.
    double total = std::accumulate(xs.begin(), xs.end(), 0.0);
    if (m) {
        auto ms = m->span();
        for (int64_t v : ms) total += static_cast<double>(v);
    }
    return py::to_python(total);
}

constexpr char kStridedDoc[] = "probe_strided(m)\n--\n\n";
// Reads through at(i, j) instead of span(), so the rows need not be contiguous. Floats are summed
// as doubles, and a matrix with no columns yields 0.0 for each row.
py::Object probe_strided(const py::Args& a) {
    auto m = a.get<py::Array<float, 2>>("m");
    std::vector<double> row_sums(m.shape(0), 0.0);
    for (size_t i = 0; i < m.shape(0); ++i)
        for (size_t j = 0; j < m.shape(1); ++j) row_sums[i] += m.at(i, j);
    return py::array(std::move(row_sums));
}

constexpr char kMatrixDoc[] = "probe_matrix(rows, cols)\n--\n\n";
py::Object probe_matrix(const py::Args& a) {
    auto rows = a.get<size_t>("rows"), cols = a.get<size_t>("cols");
    std::vector<double> values(rows * cols);
    // Counting up from 0 makes each element tell its place in the buffer: 2 rows by 3 columns
    // holds 0 to 5, so a wrong shape or order shows in the values.
    std::iota(values.begin(), values.end(), 0.0);
    return py::array(std::move(values), {rows, cols});
}

constexpr char kWithoutGilDoc[] = "probe_without_gil(x)\n--\n\n";
py::Object probe_without_gil(const py::Args& a) {
    auto x = a.get<py::Array<double, 1>>("x");
    auto xs = x.span();
    // The span is taken before the lock is released and the result is converted after it is held
    // again; the lambda itself touches plain doubles and no Python object.
    double total = py::without_gil([&] { return std::accumulate(xs.begin(), xs.end(), 0.0); });
    return py::to_python(total);
}

constexpr char kSleepWithoutGilDoc[] = "probe_sleep_without_gil(seconds)\n--\n\n";
py::Object probe_sleep_without_gil(const py::Args& a) {
    const auto seconds = a.get<double>("seconds");
    py::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return py::none();
}

constexpr char kRaiseDoc[] = "probe_raise(kind)\n--\n\n";
// Each kind leaves by a different C++ exception, to show how the binding layer translates it. A
// kind that matches none of them returns None.
py::Object probe_raise(const py::Args& a) {
    const auto kind = a.get<std::string>("kind");
    if (kind == "value") throw_value("bad value");
    if (kind == "internal") throw_internal("broken invariant");
    if (kind == "memory") throw std::bad_alloc();
    if (kind == "std") throw std::logic_error("unexpected");
    // An int does not derive from std::exception, so a handler for that base class misses it and a
    // catch-all is needed.
    if (kind == "unknown") throw 42;
    if (kind == "timeout") throw TimeoutError{"x", 2.5};
    if (kind == "enoent") throw_errno(2, "/nowhere");
    // The throw happens while the lock is released, so it must be held again before a Python error
    // can be set. The return type is spelled out because a lambda that only throws would deduce
    // void.
    if (kind == "gil") return py::without_gil([]() -> py::Object { throw_value("from a released lock"); });
    return py::none();
}

constexpr char kTimeoutDoc[] = "probe_timeout(message, seconds)\n--\n\n";
py::Object probe_timeout(const py::Args& a) {
    // Braces evaluate left to right, so message is converted before seconds, and a bad argument
    // raises its own error in place of the TimeoutError.
    throw TimeoutError{a.get<std::string>("message"), a.get<double>("seconds")};
}

constexpr char kNoArgsDoc[] = "probe_noargs()\n--\n\n";
py::Object probe_noargs() { return py::to_python("ok"); }

// The module init walks this table, so a probe left out of it cannot be reached from Python. Each
// entry ties a function to its docstring at compile time, which is why the docstrings are named
// constexpr arrays and not literals.
const py::Function* const kProbes[] = {
    &py::fastcall<probe_kinds, kKindsDoc>(),     &py::fastcall<probe_small_ints, kSmallIntsDoc>(),
    &py::fastcall<probe_none, kNoneDoc>(),       &py::fastcall<probe_arrays, kArraysDoc>(),
    &py::fastcall<probe_strided, kStridedDoc>(), &py::fastcall<probe_matrix, kMatrixDoc>(),
    &py::fastcall<probe_without_gil, kWithoutGilDoc>(), &py::fastcall<probe_raise, kRaiseDoc>(),
    &py::fastcall<probe_timeout, kTimeoutDoc>(), &py::noargs<probe_noargs, kNoArgsDoc>(),
    &py::fastcall<probe_sleep_without_gil, kSleepWithoutGilDoc>(),
};

// Has static storage because the module keeps a pointer to it. The method table is null, as the
// functions are added one by one during init.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_korvanta_probe", nullptr, 0,
                     nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The interpreter looks up PyInit_ followed by the module name, hence the double underscore before
// korvanta. The body runs inside boundary because a C++ exception must not escape into the C
// caller. The module stays owned by a py::Object while functions are added, and release() hands it
// over only once all of them are in.
PyMODINIT_FUNC PyInit__korvanta_probe() {
    return py::boundary([]() -> PyObject* {
        py::Object module = py::Object::checked(PyModule_Create(&g_def));
        for (const py::Function* f : kProbes) py::add_to_module(module.get(), f->name().c_str(), f->create(module.get()));
        return module.release();
    });
}

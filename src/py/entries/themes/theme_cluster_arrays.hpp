// Argument conversions shared by the theme factor entries: sequences of 2-D
// float64 arrays copied into owned row-major matrices, and fixed-length
// tuples with the interpreter's length message.
#pragma once

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "themes/theme_cluster_factors_batch.hpp"

namespace korvanta::entries::theme_args {

// Owned copies of a sequence of 2-D float64 arrays (any strides).
struct Matrices {
    std::vector<themes::OwnedMatrix> items;
};

// The items of a tuple of exactly n elements (borrowed).
inline std::vector<PyObject*> tuple_items(PyObject* o, Py_ssize_t n) {
    if (!PyTuple_Check(o)) py::throw_cannot_convert(o, "PyTuple");
    const Py_ssize_t len = PyTuple_GET_SIZE(o);
    if (len != n)
        throw_value("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                    std::to_string(len));
    std::vector<PyObject*> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items[static_cast<size_t>(i)] = PyTuple_GET_ITEM(o, i);
    return items;
}

}  // namespace korvanta::entries::theme_args

namespace korvanta::py {
template <>
struct Convert<entries::theme_args::Matrices> {
    static entries::theme_args::Matrices from(PyObject* o) {
        entries::theme_args::Matrices out;
        for (const auto& a : Convert<std::vector<Array<double, 2>>>::from(o))
            out.items.push_back({a.to_vector(), a.shape(0), a.shape(1)});
        return out;
    }
};
}  // namespace korvanta::py

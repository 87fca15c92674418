// NumPy arguments as the strided views of the factor kernels (read in place).
#pragma once

#include "neutralization/strided.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

template <class T>
neutralization::Strided3<T> strided_view(const py::Array<T, 3>& a) {
    return {a.base(), {a.shape(0), a.shape(1), a.shape(2)}, {a.stride(0), a.stride(1), a.stride(2)}};
}
template <class T>
neutralization::Strided2<T> strided_view(const py::Array<T, 2>& a) {
    return {a.base(), a.shape(0), a.shape(1), a.stride(0), a.stride(1)};
}
template <class T>
neutralization::Strided1<T> strided_view(const py::Array<T, 1>& a) {
    return {a.base(), a.shape(0), a.stride(0)};
}

}  // namespace korvanta::entries

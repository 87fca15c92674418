// A NumPy argument as the strided view of the kernels (read in place, any
// layout): the one conversion from `Array<T, N>` to View1/2/3.
#pragma once

#include "core/view.hpp"
#include "py/array.hpp"

namespace korvanta::py {

template <class T>
View1<T> view(const Array<T, 1>& a) {
    return {a.bytes(), a.shape(0), a.stride(0)};
}
template <class T>
View2<T> view(const Array<T, 2>& a) {
    return {a.bytes(), a.shape(0), a.shape(1), a.stride(0), a.stride(1)};
}
template <class T>
View3<T> view(const Array<T, 3>& a) {
    return {a.bytes(), {a.shape(0), a.shape(1), a.shape(2)}, {a.stride(0), a.stride(1), a.stride(2)}};
}

}  // namespace korvanta::py

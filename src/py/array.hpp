// NumPy arrays: borrowed read-only argument views and owned results.
//
// `Array<T, N>` is an argument of exactly N dimensions (N = 0: any) whose
// dtype is equivalent to T; nothing is cast. It holds a reference to the
// array, so it stays valid while the interpreter lock is released. Data are
// reached through `span()` (C-contiguous memory, else TypeError "The given
// array is not contiguous") or element-wise through `at()` for any layout.
//
// `array(std::move(vec), {rows, cols})` hands a native buffer to a new NumPy
// array that owns it, without a copy (a memory::LargeVector too: a large
// result is then built in memory that is not faulted in page by page).
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "py/convert.hpp"
#include "py/numpy.hpp"

namespace korvanta::py {

template <class T>
constexpr int numpy_type_num() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<U, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<U, int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<U, int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<U, int16_t>) return NPY_INT16;
    else if constexpr (std::is_same_v<U, int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<U, uint64_t>) return NPY_UINT64;
    else if constexpr (std::is_same_v<U, uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<U, uint16_t>) return NPY_UINT16;
    else if constexpr (std::is_same_v<U, uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<U, bool>) return NPY_BOOL;
    else static_assert(sizeof(U) == 0, "unsupported NumPy element type");
}

// Checks that `o` is an ndarray (or subclass) of `ndim` dimensions (0: any)
// and of a dtype equivalent to `type_num`; throws the TypeError texts
// "dimensionality mismatch:\n from={}, to={}" / "type mismatch:\n from={}, to={}".
PyArrayObject* check_array(PyObject* o, int ndim, int type_num);

template <class T, int N = 1>
class Array {
public:
    using value_type = T;

    explicit Array(PyObject* o)
        : ref_(Object::borrow(o)), arr_(check_array(o, N, numpy_type_num<T>())) {}

    int ndim() const { return PyArray_NDIM(arr_); }
    size_t shape(int d) const { return static_cast<size_t>(PyArray_DIM(arr_, d)); }
    size_t size() const { return static_cast<size_t>(PyArray_SIZE(arr_)); }
    bool empty() const { return size() == 0; }
    bool is_contiguous() const { return PyArray_IS_C_CONTIGUOUS(arr_); }
    PyObject* object() const { return ref_.get(); }
    // Byte step between neighbours along axis d (any sign), and the address
    // of element [0, ..., 0]: for kernels that read a view through strides.
    ptrdiff_t stride(int d) const { return static_cast<ptrdiff_t>(PyArray_STRIDE(arr_, d)); }
    const T* base() const { return static_cast<const T*>(PyArray_DATA(arr_)); }
    // The raw layout, for kernels that walk any memory layout themselves.
    const char* bytes() const { return static_cast<const char*>(PyArray_DATA(arr_)); }

    // The elements in C order; TypeError when the memory is not contiguous.
    std::span<const T> span() const {
        if (!is_contiguous()) throw_type("The given array is not contiguous");
        return {static_cast<const T*>(PyArray_DATA(arr_)), size()};
    }
    const T* data() const { return span().data(); }

    // Element access through the strides: valid for any layout.
    template <class... I>
    const T& at(I... index) const {
        static_assert(N == 0 || sizeof...(I) == N, "wrong number of indices");
        const char* p = static_cast<const char*>(PyArray_DATA(arr_));
        int d = 0;
        ((p += static_cast<npy_intp>(index) * PyArray_STRIDE(arr_, d++)), ...);
        return *reinterpret_cast<const T*>(p);
    }

    // A contiguous copy of the elements in C order, whatever the layout
    // (a large table's copy as memory::LargeVector<T>: to_vector<memory::LargeAllocator<T>>()).
    template <class Allocator = std::allocator<T>>
    std::vector<T, Allocator> to_vector() const;

private:
    Object ref_;
    PyArrayObject* arr_;
};

template <class T, int N>
template <class Allocator>
std::vector<T, Allocator> Array<T, N>::to_vector() const {
    if (is_contiguous()) {
        auto s = span();
        return std::vector<T, Allocator>(s.begin(), s.end());
    }
    std::vector<T, Allocator> out(size());
    Object copy = Object::checked(PyArray_NewCopy(arr_, NPY_CORDER));
    const T* src = static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
    std::copy(src, src + out.size(), out.begin());
    return out;
}

template <class T, int N>
struct Convert<Array<T, N>> {
    static Array<T, N> from(PyObject* o) { return Array<T, N>(o); }
};

// New array owning `buffer` (moved, no copy) with the given shape; the
// shape's product must equal buffer.size().
Object array_from_buffer(void* data, size_t elements, int type_num, std::span<const npy_intp> shape,
                         void (*release)(void*), void* owner);

template <class T, class Allocator>
Object array(std::vector<T, Allocator>&& values, std::initializer_list<size_t> shape = {}) {
    using Owned = std::vector<T, Allocator>;
    ensure_numpy();
    auto* owner = new Owned(std::move(values));
    std::array<npy_intp, 8> dims{};
    size_t nd = 0;
    if (shape.size() == 0) dims[nd++] = static_cast<npy_intp>(owner->size());
    for (size_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
    return array_from_buffer(owner->data(), owner->size(), numpy_type_num<T>(),
                             std::span<const npy_intp>(dims.data(), nd),
                             [](void* p) { delete static_cast<Owned*>(p); }, owner);
}

// A 2-D float64 array from row vectors of one width (rows x width).
Object array_2d(const std::vector<std::vector<double>>& rows, size_t width);

}  // namespace korvanta::py

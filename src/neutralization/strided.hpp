// Read-only views of caller blocks through byte strides (any memory order,
// negative steps included). Elements are widened to 64 bits when read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvanta::neutralization {

// A view of one dimension that borrows base, so the block must outlive it; indices are not checked
// against size. With a negative step, base is element 0 and later elements lie at lower addresses:
// a step of -8 puts element 2 at 16 bytes before base.
template <class T>
struct Strided1 {
    const T* base = nullptr;
    size_t size = 0;
    ptrdiff_t step = 0;  // bytes

    // The char pointer makes step count bytes. The index is made signed first, because an unsigned
    // product with a negative step would wrap.
    T raw(size_t i) const {
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<ptrdiff_t>(i) * step);
    }
    double operator()(size_t i) const { return static_cast<double>(raw(i)); }
};

// The two steps are independent, so either memory order fits: a column-major 3 x 4 block of
// doubles has row_step 8 and col_step 24.
template <class T>
struct Strided2 {
    const T* base = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_step = 0, col_step = 0;  // bytes

    T raw(size_t i, size_t j) const {
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) +
                                           static_cast<ptrdiff_t>(i) * row_step +
                                           static_cast<ptrdiff_t>(j) * col_step);
    }
    double operator()(size_t i, size_t j) const { return static_cast<double>(raw(i, j)); }
};

// step[a] is the distance in bytes between neighbours along dimension a.
template <class T>
struct Strided3 {
    const T* base = nullptr;
    size_t dim[3] = {0, 0, 0};
    ptrdiff_t step[3] = {0, 0, 0};  // bytes

    T raw(size_t i, size_t j, size_t k) const {
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) +
                                           static_cast<ptrdiff_t>(i) * step[0] +
                                           static_cast<ptrdiff_t>(j) * step[1] +
                                           static_cast<ptrdiff_t>(k) * step[2]);
    }
    double operator()(size_t i, size_t j, size_t k) const { return static_cast<double>(raw(i, j, k)); }
};

// A C-ordered view of a contiguous buffer.
template <class T>
Strided3<T> c_order_view(const T* data, size_t d0, size_t d1, size_t d2) {
    // For doubles of shape 2 x 3 x 4 the steps are 96, 32 and 8 bytes, so element (1, 2, 3) lies
    // at 96 + 64 + 24 = 184 bytes, which is index 23.
    const auto e = static_cast<ptrdiff_t>(sizeof(T));
    return {data, {d0, d1, d2}, {static_cast<ptrdiff_t>(d1 * d2) * e, static_cast<ptrdiff_t>(d2) * e, e}};
}
template <class T>
Strided2<T> c_order_view(const T* data, size_t rows, size_t cols) {
    // For doubles of shape 3 x 4 the steps are 32 and 8 bytes.
    const auto e = static_cast<ptrdiff_t>(sizeof(T));
    return {data, rows, cols, static_cast<ptrdiff_t>(cols) * e, e};
}

}  // namespace korvanta::neutralization

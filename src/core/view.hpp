// Read-only views of a caller's array through byte strides: any memory order,
// negative steps and any alignment (an element is copied out, never
// referenced), so a NumPy array is read in place whatever its layout.
// `dense` builds the view of a C-ordered buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

namespace korvanta {

template <class T>
T read_at(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
struct View1 {
    const char* data = nullptr;
    size_t size = 0;
    ptrdiff_t stride = sizeof(T);  // bytes

    T operator[](size_t i) const noexcept { return read_at<T>(data + static_cast<ptrdiff_t>(i) * stride); }

    static View1 dense(const T* values, size_t n) noexcept {
        return {reinterpret_cast<const char*>(values), n, static_cast<ptrdiff_t>(sizeof(T))};
    }
    static View1 dense(std::span<const T> values) noexcept { return dense(values.data(), values.size()); }
};

template <class T>
struct View2 {
    const char* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = sizeof(T);  // bytes

    T operator()(size_t r, size_t c) const noexcept {
        return read_at<T>(data + static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride);
    }
    View1<T> row(size_t r) const noexcept { return {data + static_cast<ptrdiff_t>(r) * row_stride, cols, col_stride}; }
    View1<T> column(size_t c) const noexcept {
        return {data + static_cast<ptrdiff_t>(c) * col_stride, rows, row_stride};
    }

    static View2 dense(const T* values, size_t rows, size_t cols) noexcept {
        const auto e = static_cast<ptrdiff_t>(sizeof(T));
        return {reinterpret_cast<const char*>(values), rows, cols, static_cast<ptrdiff_t>(cols) * e, e};
    }
};

template <class T>
struct View3 {
    const char* data = nullptr;
    std::array<size_t, 3> shape{};
    std::array<ptrdiff_t, 3> strides{};  // bytes

    T operator()(size_t i, size_t j, size_t k) const noexcept {
        return read_at<T>(data + static_cast<ptrdiff_t>(i) * strides[0] + static_cast<ptrdiff_t>(j) * strides[1] +
                          static_cast<ptrdiff_t>(k) * strides[2]);
    }

    static View3 dense(const T* values, size_t d0, size_t d1, size_t d2) noexcept {
        const auto e = static_cast<ptrdiff_t>(sizeof(T));
        return {reinterpret_cast<const char*>(values),
                {d0, d1, d2},
                {static_cast<ptrdiff_t>(d1 * d2) * e, static_cast<ptrdiff_t>(d2) * e, e}};
    }
};

}  // namespace korvanta

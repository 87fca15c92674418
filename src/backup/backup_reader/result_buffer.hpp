// The memory of a query's result: plain values that grow as the windows of
// a backup are read, handed whole to the array that returns them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/large_block.hpp"

namespace korvanta::backup {

// A growable array of trivially copyable values in memory of its own
// (memory::Block: a large one is a mapping of its own, faulted in as huge
// pages). It grows in place or by moving its pages, never by copying a
// large block, so that a result that grows never holds two copies of
// itself; pages reserved but never written are never resident.
template <class T>
class ResultBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ResultBuffer() = default;
    ResultBuffer(ResultBuffer&& o) noexcept
        : block_(std::move(o.block_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
    ResultBuffer& operator=(ResultBuffer&& o) noexcept {
        if (this != &o) {
            block_ = std::move(o.block_);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ResultBuffer(const ResultBuffer&) = delete;
    ResultBuffer& operator=(const ResultBuffer&) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return static_cast<T*>(block_.data()); }
    const T* data() const { return static_cast<const T*>(block_.data()); }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    std::span<const T> values() const { return {data(), size_}; }
    bool operator==(const ResultBuffer& o) const {
        return size_ == o.size_ && (size_ == 0 || std::memcmp(data(), o.data(), size_ * sizeof(T)) == 0);
    }

    // n values; those added are left for the reader to write. The first
    // size is allocated exactly, later ones grow by half at least.
    void resize(size_t n) {
        if (n > capacity_) grow_to(std::max(n, capacity_ + capacity_ / 2));
        size_ = n;
    }
    // At least n values (never fewer).
    void grow(size_t n) {
        if (n > size_) resize(n);
    }
    // n values; those added are zero.
    void resize_zeroed(size_t n) {
        const size_t old = size_;
        resize(n);
        if (n > old) std::memset(static_cast<void*>(data() + old), 0, (n - old) * sizeof(T));
    }
    void push_back(const T& v) {
        resize(size_ + 1);
        data()[size_ - 1] = v;
    }

    // Hands the memory over with the way to free it; the buffer is empty after it.
    memory::HandedBlock release() {
        size_ = capacity_ = 0;
        return block_.hand_over();
    }

private:
    void grow_to(size_t capacity) {
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        block_.resize(capacity * sizeof(T));
        capacity_ = capacity;
    }

    memory::Block block_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The code texts of a result as NumPy stores text: each row `width` UTF-32
// code points, zero-padded, `width` being the longest text's length (at
// least 1). The width grows as longer texts arrive; rows already written
// are laid out again then (a code is a few characters, so that is rare).
class CodeTable {
public:
    size_t rows() const { return rows_; }
    size_t width() const { return width_; }
    ResultBuffer<uint32_t>& points() { return points_; }
    bool operator==(const CodeTable& o) const = default;

    // At least `rows` rows, the new ones empty.
    void grow(size_t rows) {
        if (rows <= rows_) return;
        points_.resize_zeroed(rows * width_);
        rows_ = rows;
    }
    // Widens every row to `width` code points (never narrows).
    void widen(size_t width) {
        if (width <= width_) return;
        points_.resize(rows_ * width);
        uint32_t* p = points_.data();
        for (size_t i = rows_; i-- > 0;) {
            std::memmove(p + i * width, p + i * width_, width_ * sizeof(uint32_t));
            std::memset(p + i * width + width_, 0, (width - width_) * sizeof(uint32_t));
        }
        width_ = width;
    }
    // Writes row i from valid UTF-8 text of at most width() code points.
    void set(size_t i, std::string_view utf8);
    // Row i as UTF-8 text.
    std::string text(size_t i) const;

private:
    ResultBuffer<uint32_t> points_;
    size_t rows_ = 0;
    size_t width_ = 1;
};

}  // namespace korvanta::backup

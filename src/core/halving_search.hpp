// The halving search shared by the large-order routines (moving-average cache,
// time-range lookups) and the agent validation factors.
//
// Over a non-decreasing list the lower position of b is the position of the
// last element equal to b when one is, otherwise the number of elements
// below b; the upper position is the number of elements <= b. On a list out
// of order both stay inside the list (the result is then merely arbitrary).
// The bound may be of a wider type than the elements (a time bound formed
// without overflow).
#pragma once

#include <cstddef>
#include <span>

namespace korvanta::halving {

// The last position whose element is <= b, found by halving; 0 when none is.
template <class T, class B>
size_t halving_base(std::span<const T> v, B b) {
    size_t base = 0;
    size_t size = v.size();
    while (size > 1) {
        const size_t half = size / 2;
        const size_t mid = base + half;
        if (v[mid] <= b) base = mid;
        size -= half;
    }
    return base;
}

template <class T, class B>
size_t lower_position(std::span<const T> v, B b) {
    if (v.empty()) return 0;
    const size_t base = halving_base(v, b);
    if (v[base] == b) return base;
    return v[base] < b ? base + 1 : base;
}

template <class T, class B>
size_t upper_position(std::span<const T> v, B b) {
    if (v.empty()) return 0;
    const size_t base = halving_base(v, b);
    return v[base] <= b ? base + 1 : base;
}

}  // namespace korvanta::halving

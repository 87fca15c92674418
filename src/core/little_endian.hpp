// Fixed-width little-endian fields of the binary file formats. The platform
// is little-endian x86-64, so a field is its bytes copied; memcpy keeps
// unaligned reads defined.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvanta::le {

template <class T>
    requires std::is_trivially_copyable_v<T>
T load(const uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
    requires std::is_trivially_copyable_v<T>
void store(uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace korvanta::le

// Writing fixed-width little-endian fields of the binary file formats
// (backup_reader.hpp has the matching `load_le`). The platform
// is little-endian x86-64, so a field is its bytes copied; memcpy keeps
// unaligned reads defined.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvanta::le {

template <class T>
    requires std::is_trivially_copyable_v<T>
void store(uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace korvanta::le

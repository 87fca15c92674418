// A fixed 64-bit hash (FNV-1a) for pinning texts in tests.
#pragma once

#include <cstdint>
#include <string_view>

inline uint64_t fnv1a_64(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

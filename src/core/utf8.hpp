// UTF-8 validation and lossy decoding, shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanta::utf8 {

// Length (1 to 4) of the valid sequence starting at s[i], or 0 when none
// starts there. With 0, `*invalid_length` (when given) receives the length of
// the maximal invalid subpart at i (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* invalid_length = nullptr) noexcept;

bool is_valid(std::string_view s) noexcept;

// The number of code points of valid UTF-8 text (bytes that are not
// continuation bytes).
inline size_t code_point_count(std::string_view s) noexcept {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The text with invalid sequences replaced by U+FFFD: one replacement per
// maximal invalid subpart (as Python's "replace" error handler decodes).
std::string lossy(std::string_view s);

// The same with one replacement for every byte that starts no valid sequence.
std::string lossy_per_byte(std::string_view s);

}  // namespace korvanta::utf8

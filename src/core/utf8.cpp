/*
 * Validates UTF-8 and replaces what is invalid. One function decides whether a sequence is well
 * formed; the validator steps through the text with it after skipping ASCII. The replacing
 * functions return valid text as a plain copy and otherwise walk it again, differing only in how
 * far they step past a bad byte.
 */
#include "core/utf8.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvanta::utf8 {

// Needs i < s.size(), since the lead byte is read unchecked. For E2 82 41 the third byte fails, so
// the result is 0 with an invalid length of 2.
size_t sequence_length(std::string_view s, size_t i, size_t* invalid_length) noexcept {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    size_t prefix = 1;
    if (invalid_length) *invalid_length = 1;
    if (lead < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead == 0xE0) len = 3, lo = 0xA0;               // no overlong forms
    else if (lead >= 0xE1 && lead <= 0xEC) len = 3;
    else if (lead == 0xED) len = 3, hi = 0x9F;               // no surrogates
    else if (lead >= 0xEE && lead <= 0xEF) len = 3;
    else if (lead == 0xF0) len = 4, lo = 0x90;               // no overlong forms
    else if (lead >= 0xF1 && lead <= 0xF3) len = 4;
    else if (lead == 0xF4) len = 4, hi = 0x8F;               // nothing beyond U+10FFFF
    else return 0;
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const uint8_t c = byte(i + k);
        // The narrowed range applies to the second byte only. ED A0 80 fails at A0, above 0x9F, so
        // its invalid length stays 1.
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
        prefix = k + 1;
        if (invalid_length) *invalid_length = prefix;
    }
    return len;
}

bool is_valid(std::string_view s) noexcept {
    size_t i = 0;
    while (i < s.size()) {
        // Most text is ASCII: skip plain bytes 64, then sixteen at a time.
#if defined(__SSE2__)
        if (s.size() - i >= 64) {
            const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
            // ORing the four blocks keeps any byte's top bit, so one movemask tests all 64 bytes.
            // The loads accept any alignment.
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
            if (_mm_movemask_epi8(any) == 0) {
                i += 64;
                continue;
            }
        }
        if (s.size() - i >= 16 &&
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
            i += 16;
            continue;
        }
#endif
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        // Only ASCII bytes and whole sequences have been passed, so i stands at the start of a
        // sequence here.
        const size_t len = sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

std::string replace_invalid(std::string_view s, bool per_byte) {
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        size_t invalid = 1;
        const size_t len = sequence_length(s, i, &invalid);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Both steps are at least 1, so the loop advances. E2 82 41 becomes one U+FFFD and
            // "A", or two and "A" per byte.
            i += per_byte ? 1 : invalid;
        }
    }
    return out;
}

}  // namespace

std::string lossy(std::string_view s) { return replace_invalid(s, false); }
std::string lossy_per_byte(std::string_view s) { return replace_invalid(s, true); }

}  // namespace korvanta::utf8

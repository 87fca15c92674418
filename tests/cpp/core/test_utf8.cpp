#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

using korvanta::utf8_lossy;

namespace {
const std::string kR = "\xEF\xBF\xBD";
}

TEST(Utf8Lossy, KeepsValidTextUnchanged) {
    for (const std::string s : {std::string(""), std::string("plain"), std::string("价格 ✅ 🚀"),
                                std::string("nul\0inside", 10), std::string("\xF4\x8F\xBF\xBF")})
        EXPECT_EQ(utf8_lossy(s), s);
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\xFF\xFE x", kR + kR + " x"},               // bytes that never start a sequence
        {"a\xE2\x82", "a" + kR},                       // truncated at the end: one replacement
        {"\xE2\x82(", kR + "("},                       // truncated before an ASCII byte
        {"\xC0\xAF", kR + kR},                         // overlong lead byte
        {"\xE0\x80\xAF", kR + kR + kR},                // overlong three-byte form
        {"\xED\xA0\x80", kR + kR + kR},                // surrogate
        {"\xF4\x90\x80\x80", kR + kR + kR + kR},       // above U+10FFFF
        {"\xF0\x9F\x9A", kR},                          // a rocket cut short
        {"ok\x80ok", "ok" + kR + "ok"},                // lone continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

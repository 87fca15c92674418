/*
 * Checks a MessagePack writer and reader against literal bytes, spelled as hex text. Writer tests
 * compare the bytes and read them back, so a value of the right size but wrong meaning is caught
 * too. Reader tests turn hex into raw input and run a read inside a helper that converts
 * DecodeError into its text, so whole messages are compared. Record tests go through read_record,
 * whose callback gets a field index and a reader from which to take that field's value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/msgpack.hpp"

using namespace korvanta::msgpack;

namespace {

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Taken as unsigned char, since a plain char may be signed and a byte such as 0xff would then
    // index before the table.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    // Takes two digits at a time, so "cd01" gives bytes cd and 01. Spaces must be gone beforehand,
    // as one would shift the pairs.
    for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Other exception types pass through and fail the test. The text for a read that succeeds matches
// no expected message.
std::string decode_error(const std::string& bytes, const std::function<void(Reader&)>& f) {
    Reader r(bytes);
    try {
        f(r);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(MsgpackWriter, IntegersTakeTheSmallestFormUnsignedWhenNonNegative) {
    // The rows sit on the edges between forms: 127 fits one byte, 128 needs cc, 256 needs cd. -32
    // is the last negative in one byte, and -33 becomes d0 df, as 0xdf is 223 - 256.
    struct Case {
        int64_t v;
        const char* hex;
    } cases[] = {{0, "00"},           {127, "7f"},           {128, "cc80"},         {255, "ccff"},
                 {256, "cd0100"},     {20250106, "ce0134fdfa"}, {-1, "ff"},         {-32, "e0"},
                 {-33, "d0df"},       {-129, "d1ff7f"},      {INT64_MIN, "d38000000000000000"},
                 {int64_t{1} << 32, "cf0000000100000000"}};
    for (const Case& c : cases) {
        Writer w;
        w.integer(c.v);
        EXPECT_EQ(hex(w.bytes()), c.hex) << c.v;
        Reader r(w.bytes());
        EXPECT_EQ(r.read_i64(), c.v);
        EXPECT_TRUE(r.at_end());
    }
}

TEST(MsgpackWriter, StringsAndContainersRoundTrip) {
    Writer w;
    // The count is in pairs, so two keys and two values follow, the list being one value.
    w.map_header(2);
    w.str("python_code");
    // Forty bytes exceed the 31 that a one-byte string header can state, so a longer form is
    // exercised.
    w.str(std::string(40, 'x'));
    w.str("facs");
    w.array_header(3);
    w.float64(0.1);
    w.float32(1.5f);
    w.integer(2);
    Reader r(w.bytes());
    EXPECT_EQ(r.read_map_len(), 2u);
    EXPECT_EQ(r.read_string(), "python_code");
    EXPECT_EQ(r.read_string(), std::string(40, 'x'));
    EXPECT_EQ(r.read_string(), "facs");
    const auto facs = r.read_f32_list();
    ASSERT_EQ(facs.size(), 3u);
    EXPECT_EQ(facs[0], 0.1f);  // nearest float32, not a truncation
    EXPECT_EQ(facs[1], 1.5f);
    EXPECT_EQ(facs[2], 2.0f);
    EXPECT_TRUE(r.at_end());
}

TEST(MsgpackReader, NarrowsFloat64BeyondFloat32RangeToInfinity) {
    Writer w;
    w.array_header(3);
    w.float64(1e40);
    w.float64(-1e40);
    w.float64(std::numeric_limits<double>::quiet_NaN());
    Reader r(w.bytes());
    const auto v = r.read_f32_list();
    EXPECT_EQ(v[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(v[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(v[2]));
}

TEST(MsgpackReader, ErrorTextsNameWhatWasFoundAndExpected) {
    auto i64 = [](Reader& r) { r.read_i64(); };
    auto f32 = [](Reader& r) { r.read_f32(); };
    // A float is refused for i64 even when it is whole, as 2.0 is in the next check.
    EXPECT_EQ(decode_error(unhex("cb3ff8000000000000"), i64), "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(decode_error(unhex("cb4000000000000000"), i64), "invalid type: floating point `2.0`, expected i64");
    // The type fits but the number, 2^64 - 1, does not, hence "invalid value" and not "invalid
    // type".
    EXPECT_EQ(decode_error(unhex("cfffffffffffffffff"), i64),
              "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(decode_error(unhex("c0"), f32), "invalid type: unit value, expected f32");
    EXPECT_EQ(decode_error(unhex("c3"), f32), "invalid type: boolean `true`, expected f32");
    EXPECT_EQ(decode_error(unhex("a178"), f32), "invalid type: \"x\", expected f32");
    EXPECT_EQ(decode_error(unhex("9100"), i64), "invalid type: sequence, expected i64");
    EXPECT_EQ(decode_error(unhex("810000"), i64), "invalid type: map, expected i64");
    EXPECT_EQ(decode_error("", i64), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(decode_error(unhex("cd01"), i64), "IO error while reading data: failed to fill whole buffer");
    // Two bytes are promised and one is there, so this fails on length. The next input is
    // complete, but ff is not valid UTF-8, so it is reported as a byte array.
    EXPECT_EQ(decode_error(unhex("a2ff"), [](Reader& r) { r.read_string(); }),
              "IO error while reading data: failed to fill whole buffer");
    EXPECT_EQ(decode_error(unhex("a1ff"), [](Reader& r) { r.read_string(); }),
              "invalid type: byte array, expected a string");
}

TEST(MsgpackReader, DeepNestingIsRefusedNotRecursedInto) {
    // 0x91 opens an array of one element, so this is 5000 arrays around a single 0, well formed
    // apart from its depth.
    std::string deep(5000, static_cast<char>(0x91));
    deep += static_cast<char>(0x00);
    EXPECT_EQ(decode_error(deep, [](Reader& r) { r.skip(); }), "depth limit exceeded");
}

// Four-byte floats for the declared 4294967280 elements would need about 16 GiB. The expected
// error comes from the second element's marker, after the one that is there.
TEST(MsgpackReader, HugeDeclaredListLengthDoesNotAllocateUpFront) {
    // array 32 declaring 4 billion elements, holding one.
    EXPECT_EQ(decode_error(unhex("ddfffffff000"), [](Reader& r) { r.read_f32_list(); }),
              "IO error while reading marker: failed to fill whole buffer");
}

namespace {

struct Pair {
    int64_t a = 0;
    std::string b;
};
// The order matters: a name's position here is the index the callback of read_record receives.
constexpr std::string_view kPairFields[] = {"a", "b"};

std::string read_pair(const std::string& bytes, Pair* out = nullptr) {
    Reader r(bytes);
    Pair p;
    try {
        read_record(r, "Pair", kPairFields, [&](size_t i, Reader& rr) {
            if (i == 0) p.a = rr.read_i64();
            else p.b = rr.read_string();
        });
    } catch (const DecodeError& e) {
        return e.what();
    }
    // Reached only after a full decode, so a failed one leaves the caller's Pair untouched.
    if (out) *out = p;
    return "ok";
}

}  // namespace

TEST(MsgpackRecord, AcceptsMapWithAnyKeyFormAndArrayForm) {
    // In the first row the unknown key "x" holds an array of three nils, which must be skipped
    // whole before "a" can be found. In the third, the keys are the integers 0 and 1.
    struct Case {
        const char* what;
        const char* hex;
    } cases[] = {
        {"text keys, reversed, extra key", "83a162a178a17893c0c0c0a16105"},
        {"byte-string keys", "82c40161 05c40162a178"},
        {"field numbers", "82 0005 01a178"},
        {"array", "9205a178"},
    };
    for (const Case& c : cases) {
        std::string h = c.hex;
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        Pair p;
        EXPECT_EQ(read_pair(unhex(h), &p), "ok") << c.what;
        EXPECT_EQ(p.a, 5) << c.what;
        EXPECT_EQ(p.b, "x") << c.what;
    }
}

TEST(MsgpackRecord, ShapeErrors) {
    // An array is wrong in two ways: with one element the second field is missing, with three
    // there is one left over. Each has its own message.
    struct Case {
        const char* hex;
        const char* error;
    } cases[] = {
        {"81a16105", "missing field `b`"},
        {"83a16105a16106a162a178", "duplicate field `a`"},
        {"9105", "invalid length 1, expected struct Pair with 2 elements"},
        {"9305a178c0", "array had incorrect length, expected 2"},
        {"05", "invalid type: integer `5`, expected struct Pair"},
        {"81ff05", "invalid type: integer `-1`, expected field identifier"},
        {"", "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_pair(unhex(c.hex)), c.error) << c.hex;
}

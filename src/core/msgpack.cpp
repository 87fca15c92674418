/*
 * Turns values into msgpack bytes and back, and decodes whole records on top of that. Encoding
 * appends to one buffer: a marker byte chosen by value or length, then a big-endian payload;
 * container headers only announce a count, and the caller writes the contents next. Decoding moves
 * one position over borrowed input: a typed read peeks at the kind, steps past the marker, then
 * takes the payload through one bounds-checked function. A kind mismatch goes through a shared
 * path that consumes the offending value to describe it, then throws. Records and nested
 * containers share a depth counter.
 */
#include "core/msgpack.hpp"
#include "core/utf8.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.hpp"

namespace korvanta::msgpack {

namespace {

// Bounds the recursion in skip() as well as nested records: depth 1024 is accepted and the next
// enter() throws, before deeply nested input can exhaust the stack.
constexpr int kMaxDepth = 1024;
// A declared list length reserves at most this many elements up front; the
// rest grows only as elements actually arrive.
constexpr size_t kMaxReserveBytes = 1 << 20;

const char kShortRead[] = "failed to fill whole buffer";

}  // namespace

namespace {

// Text in double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

// float64 -> nearest float32, beyond the float32 range -> +-inf (without
// relying on the out-of-range conversion, which C++ leaves undefined).
float narrow_to_f32(double d) {
    // Halfway between FLT_MAX and 2^128 rounds to infinity (FLT_MAX is odd).
    constexpr double kOverflow = 0x1.ffffffp+127;
    // NaN must be handled first: it fails both comparisons below and would reach the cast. The
    // sign is kept, the payload is not.
    if (std::isnan(d)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), std::signbit(d) ? -1.0f : 1.0f);
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

std::string float_text(double v) {
    std::string s = format_shortest_plain(v);
    // A whole number such as 2 gains a point and becomes "2.0", so that a message tells it apart
    // from an integer. Infinities and NaN get no suffix.
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// ---- Writer -------------------------------------------------------------------

void Writer::put_be(uint64_t v, int bytes) {
    // Writes the low `bytes` bytes, most significant first, whatever the host's byte order: 0x1234
    // with two bytes gives 0x12, 0x34. Higher bytes are dropped silently, so the caller must pick
    // a width that holds the value.
    for (int i = bytes - 1; i >= 0; --i) put(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::nil() { put(0xc0); }
void Writer::boolean(bool v) { put(v ? 0xc3 : 0xc2); }

void Writer::uinteger(uint64_t v) {
    // The tests run from narrow to wide, so the first match is the shortest form: 300 fails the
    // first two and becomes 0xcd 0x01 0x2c.
    if (v < 128) put(static_cast<uint8_t>(v));
    else if (v <= 0xff) { put(0xcc); put_be(v, 1); }
    else if (v <= 0xffff) { put(0xcd); put_be(v, 2); }
    else if (v <= 0xffffffffULL) { put(0xce); put_be(v, 4); }
    else { put(0xcf); put_be(v, 8); }
}

void Writer::integer(int64_t v) {
    if (v >= 0) return uinteger(static_cast<uint64_t>(v));
    // The conversion keeps the two's complement bits, so put_be can cut them to the chosen width:
    // -200 becomes 0xd1 0xff 0x38.
    const auto u = static_cast<uint64_t>(v);
    // From -32 to -1 the low byte is itself the marker: -1 is 0xff and -32 is 0xe0, the bottom of
    // that marker range.
    if (v >= -32) put(static_cast<uint8_t>(v));
    else if (v >= INT8_MIN) { put(0xd0); put_be(u, 1); }
    else if (v >= INT16_MIN) { put(0xd1); put_be(u, 2); }
    else if (v >= INT32_MIN) { put(0xd2); put_be(u, 4); }
    else { put(0xd3); put_be(u, 8); }
}

void Writer::float32(float v) {
    uint32_t bits;
    // Copying the bits rather than converting the value keeps negative zero and NaN payloads, and
    // lets put_be fix the byte order.
    std::memcpy(&bits, &v, 4);
    put(0xca);
    put_be(bits, 4);
}

void Writer::float64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put(0xcb);
    put_be(bits, 8);
}

void Writer::str(std::string_view s) {
    // The length is counted in bytes, not characters, and the header form follows from it.
    const size_t n = s.size();
    if (n < 32) put(static_cast<uint8_t>(0xa0 | n));
    else if (n <= 0xff) { put(0xd9); put_be(n, 1); }
    else if (n <= 0xffff) { put(0xda); put_be(n, 2); }
    else { put(0xdb); put_be(n, 4); }
    buf_ += s;
}

void Writer::bin(std::span<const uint8_t> data) {
    const size_t n = data.size();
    // Binary data has no form with the length inside the marker, so even an empty span writes two
    // bytes, 0xc4 0x00.
    if (n <= 0xff) { put(0xc4); put_be(n, 1); }
    else if (n <= 0xffff) { put(0xc5); put_be(n, 2); }
    else { put(0xc6); put_be(n, 4); }
    buf_.append(reinterpret_cast<const char*>(data.data()), n);
}

void Writer::array_header(uint32_t n) {
    // Only the count is written here; exactly n encoded values must follow, or a decoder will take
    // later data as elements.
    if (n < 16) put(static_cast<uint8_t>(0x90 | n));
    else if (n <= 0xffff) { put(0xdc); put_be(n, 2); }
    else { put(0xdd); put_be(n, 4); }
}

void Writer::map_header(uint32_t n) {
    // n counts pairs, so 2n values must follow, each key directly before its value.
    if (n < 16) put(static_cast<uint8_t>(0x80 | n));
    else if (n <= 0xffff) { put(0xde); put_be(n, 2); }
    else { put(0xdf); put_be(n, 4); }
}

// ---- Reader -------------------------------------------------------------------

uint8_t Reader::marker() const {
    // Peeks without moving pos_, so a caller can choose a branch or report a mismatch with the
    // marker still ahead.
    if (pos_ >= data_.size())
        throw DecodeError(std::string("IO error while reading marker: ") + kShortRead);
    return data_[pos_];
}

const uint8_t* Reader::take(size_t n) {
    // Comparing with the bytes left, rather than testing pos_ + n, cannot overflow for a huge n.
    // It relies on pos_ never passing the end. On failure pos_ stays put, though a marker or
    // length already read remains consumed.
    if (data_.size() - pos_ < n)
        throw DecodeError(std::string("IO error while reading data: ") + kShortRead);
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
}

uint64_t Reader::be(size_t n) {
    const uint8_t* p = take(n);
    uint64_t v = 0;
    // The bytes 0x01 0x2c give 300. The result is not sign-extended, so readers of signed forms
    // must narrow it to the encoded width themselves.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

Kind Reader::next_kind() const {
    const uint8_t m = marker();
    // Because the tests ascend, each upper bound is enough to select a range. What remains for the
    // switch is 0xc0 to 0xdf, where only 0xc1 reaches the default.
    if (m <= 0x7f) return Kind::Unsigned;
    if (m <= 0x8f) return Kind::Map;
    if (m <= 0x9f) return Kind::Array;
    if (m <= 0xbf) return Kind::Str;
    if (m >= 0xe0) return Kind::Signed;
    switch (m) {
        case 0xc0: return Kind::Nil;
        case 0xc2: case 0xc3: return Kind::Bool;
        case 0xc4: case 0xc5: case 0xc6: return Kind::Bin;
        case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
            return Kind::Ext;
        case 0xca: return Kind::Float32;
        case 0xcb: return Kind::Float64;
        case 0xcc: case 0xcd: case 0xce: case 0xcf: return Kind::Unsigned;
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Kind::Signed;
        case 0xd9: case 0xda: case 0xdb: return Kind::Str;
        case 0xdc: case 0xdd: return Kind::Array;
        case 0xde: case 0xdf: return Kind::Map;
        default: return Kind::Reserved;
    }
}

uint32_t Reader::length_after(uint8_t m) {
    // Short forms carry the length in the marker's low bits: 0x93 is an array of 3, 0xa5 a string
    // of 5 bytes. The other forms read it from the data, so pos_ must already be past the marker.
    // For maps the result counts pairs; skip() sizes ext values itself.
    if (m >= 0x80 && m <= 0x8f) return m & 0x0f;
    if (m >= 0x90 && m <= 0x9f) return m & 0x0f;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    switch (m) {
        case 0xc4: case 0xd9: return static_cast<uint32_t>(be(1));
        case 0xc5: case 0xda: case 0xdc: case 0xde: return static_cast<uint32_t>(be(2));
        case 0xc6: case 0xdb: case 0xdd: case 0xdf: return static_cast<uint32_t>(be(4));
        default: return 0;
    }
}

void Reader::enter() {
    // A caller that finishes its container must call leave() once for each enter(), or sibling
    // values would add up as if they were nested.
    if (++depth_ > kMaxDepth) throw DecodeError("depth limit exceeded");
}

namespace {
// Integer value of the next integer marker: (negative?, magnitude bits).
struct IntValue {
    // Tells which member holds the value and reflects the encoded form, not the sign: 0xd0 0x05
    // sets it with s = 5, while the unsigned forms fill u.
    bool is_signed;
    int64_t s;
    uint64_t u;
};
}  // namespace

std::string Reader::describe_and_consume() {
    // next_kind() throws at the end of the data, which is what makes the unchecked index on the
    // next line valid.
    const Kind k = next_kind();
    const uint8_t m = data_[pos_++];
    switch (k) {
        case Kind::Nil: return "unit value";
        case Kind::Bool: return m == 0xc3 ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: {
            // The four sized markers are consecutive, so the offset is the power of two of the
            // width: 0xce - 0xcc = 2 gives 4 bytes. The signed forms from 0xd0 work the same way.
            uint64_t v = m <= 0x7f ? m : be(size_t{1} << (m - 0xcc));
            return "integer `" + std::to_string(v) + "`";
        }
        case Kind::Signed: {
            int64_t v;
            if (m >= 0xe0) v = static_cast<int8_t>(m);
            else {
                const size_t n = size_t{1} << (m - 0xd0);
                const uint64_t raw = be(n);
                // Narrowing to the encoded width restores the sign: 0xd0 0xff gives raw 255, which
                // becomes -1.
                if (n == 1) v = static_cast<int8_t>(raw);
                else if (n == 2) v = static_cast<int16_t>(raw);
                else if (n == 4) v = static_cast<int32_t>(raw);
                else v = static_cast<int64_t>(raw);
            }
            return "integer `" + std::to_string(v) + "`";
        }
        case Kind::Float32: {
            const uint32_t bits = static_cast<uint32_t>(be(4));
            float f;
            std::memcpy(&f, &bits, 4);
            return "floating point `" + float_text(f) + "`";
        }
        case Kind::Float64: {
            const uint64_t bits = be(8);
            double d;
            std::memcpy(&d, &bits, 8);
            return "floating point `" + float_text(d) + "`";
        }
        case Kind::Str: {
            const uint32_t n = length_after(m);
            const auto* p = take(n);
            std::string_view s(reinterpret_cast<const char*>(p), n);
            if (!utf8::is_valid(s)) return "byte array";
            return quoted(s);
        }
        case Kind::Bin: take(length_after(m)); return "byte array";
        // skip() reads the marker again, so pos_ goes back onto it first; the same holds for maps
        // and ext values.
        case Kind::Array: --pos_; skip(); return "sequence";
        case Kind::Map: --pos_; skip(); return "map";
        case Kind::Ext: --pos_; skip(); return "extension";
        case Kind::Reserved: break;
    }
    return "reserved marker";
}

void Reader::fail_unexpected(std::string_view expected) {
    // Must run with pos_ on the marker. If the value itself is cut short, the read error from here
    // is thrown instead of the type mismatch. A nil met by read_i64 gives "invalid type: unit
    // value, expected i64".
    const std::string what = describe_and_consume();
    throw DecodeError("invalid type: " + what + ", expected " + std::string(expected));
}

namespace {
// The marker must already be known to be an integer one, since anything not matched earlier is
// treated as a sized signed form. The callback lends this free function the reader's private be().
IntValue read_int_marker(uint8_t m, const std::function<uint64_t(size_t)>& be) {
    if (m <= 0x7f) return {false, 0, m};
    if (m >= 0xe0) return {true, static_cast<int8_t>(m), 0};
    if (m >= 0xcc && m <= 0xcf) return {false, 0, be(size_t{1} << (m - 0xcc))};
    const size_t n = size_t{1} << (m - 0xd0);
    const uint64_t raw = be(n);
    int64_t v;
    if (n == 1) v = static_cast<int8_t>(raw);
    else if (n == 2) v = static_cast<int16_t>(raw);
    else if (n == 4) v = static_cast<int32_t>(raw);
    else v = static_cast<int64_t>(raw);
    return {true, v, 0};
}
}  // namespace

int64_t Reader::read_i64() {
    const Kind k = next_kind();
    if (k != Kind::Unsigned && k != Kind::Signed) fail_unexpected("i64");
    const uint8_t m = data_[pos_++];
    const IntValue v = read_int_marker(m, [this](size_t n) { return be(n); });
    if (v.is_signed) return v.s;
    // The comparison is made unsigned, before the cast: 2^63 is rejected here rather than wrapping
    // to a negative number.
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw DecodeError("invalid value: integer `" + std::to_string(v.u) + "`, expected i64");
    return static_cast<int64_t>(v.u);
}

uint64_t Reader::read_u64() {
    const Kind k = next_kind();
    if (k != Kind::Unsigned && k != Kind::Signed) fail_unexpected("u64");
    const uint8_t m = data_[pos_++];
    const IntValue v = read_int_marker(m, [this](size_t n) { return be(n); });
    if (!v.is_signed) return v.u;
    // A signed form is accepted as long as its value is not negative, so 0xd0 0x05 reads as 5.
    if (v.s < 0) throw DecodeError("invalid value: integer `" + std::to_string(v.s) + "`, expected u64");
    return static_cast<uint64_t>(v.s);
}

float Reader::read_f32() {
    const Kind k = next_kind();
    if (k == Kind::Float32) {
        ++pos_;
        const uint32_t bits = static_cast<uint32_t>(be(4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // read_f64 handles this kind directly, so the two functions call each other at most once per
    // value.
    if (k == Kind::Float64) return narrow_to_f32(read_f64());
    if (k == Kind::Unsigned || k == Kind::Signed) {
        const uint8_t m = data_[pos_++];
        const IntValue v = read_int_marker(m, [this](size_t n) { return be(n); });
        // Integers are accepted as floats but may round: 16777217 becomes 16777216.
        return v.is_signed ? static_cast<float>(v.s) : static_cast<float>(v.u);
    }
    fail_unexpected("f32");
}

double Reader::read_f64() {
    const Kind k = next_kind();
    if (k == Kind::Float64) {
        ++pos_;
        const uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    if (k == Kind::Float32) return read_f32();
    if (k == Kind::Unsigned || k == Kind::Signed) {
        const uint8_t m = data_[pos_++];
        const IntValue v = read_int_marker(m, [this](size_t n) { return be(n); });
        return v.is_signed ? static_cast<double>(v.s) : static_cast<double>(v.u);
    }
    fail_unexpected("f64");
}

bool Reader::read_bool() {
    if (next_kind() != Kind::Bool) fail_unexpected("a boolean");
    return data_[pos_++] == 0xc3;
}

std::string Reader::read_string() {
    const Kind k = next_kind();
    if (k != Kind::Str && k != Kind::Bin) fail_unexpected("a string");
    // Remembers the marker's position so that a string with invalid UTF-8 can be rewound;
    // fail_unexpected then reads it afresh and reports it as a byte array.
    const size_t start = pos_;
    const uint8_t m = data_[pos_++];
    const uint32_t n = length_after(m);
    const auto* p = take(n);
    std::string s(reinterpret_cast<const char*>(p), n);
    if (!utf8::is_valid(s)) {
        pos_ = start;
        fail_unexpected("a string");
    }
    return s;
}

std::string_view Reader::read_key_bytes() {
    // The caller must have seen Str or Bin from next_kind(), as neither the kind nor the end of
    // data is checked here. The returned view points into the input and stays usable after later
    // reads, while that input lives.
    const uint8_t m = data_[pos_++];
    const uint32_t n = length_after(m);
    const auto* p = take(n);
    return {reinterpret_cast<const char*>(p), n};
}

uint32_t Reader::read_array_len(std::string_view expected) {
    if (next_kind() != Kind::Array) fail_unexpected(expected);
    return length_after(data_[pos_++]);
}

uint32_t Reader::read_map_len(std::string_view expected) {
    if (next_kind() != Kind::Map) fail_unexpected(expected);
    return length_after(data_[pos_++]);
}

std::vector<float> Reader::read_f32_list() {
    const uint32_t n = read_array_len("a sequence");
    std::vector<float> out;
    // The declared length is not yet backed by data, so at most 262144 floats are reserved; a
    // false length then fails in read_f32 when the input runs out.
    out.reserve(std::min<size_t>(n, kMaxReserveBytes / sizeof(float)));
    enter();
    for (uint32_t i = 0; i < n; ++i) out.push_back(read_f32());
    leave();
    return out;
}

void Reader::skip() {
    const Kind k = next_kind();
    const uint8_t m = data_[pos_++];
    switch (k) {
        case Kind::Nil: case Kind::Bool: case Kind::Reserved: return;
        case Kind::Unsigned:
            // Values up to 0x7f sit in the marker itself and have no payload to take.
            if (m >= 0xcc) take(size_t{1} << (m - 0xcc));
            return;
        case Kind::Signed:
            if (m < 0xe0) take(size_t{1} << (m - 0xd0));
            return;
        case Kind::Float32: take(4); return;
        case Kind::Float64: take(8); return;
        case Kind::Str: case Kind::Bin: take(length_after(m)); return;
        case Kind::Array: case Kind::Map: {
            // A map holds a key and a value per pair. Doubling in 64 bits matters, as 2^32 - 1
            // pairs make more items than 32 bits can count.
            const uint64_t n = length_after(m) * uint64_t{k == Kind::Map ? 2u : 1u};
            enter();
            for (uint64_t i = 0; i < n; ++i) skip();
            leave();
            return;
        }
        case Kind::Ext: {
            size_t n;
            switch (m) {
                case 0xd4: n = 1; break;
                case 0xd5: n = 2; break;
                case 0xd6: n = 4; break;
                case 0xd7: n = 8; break;
                case 0xd8: n = 16; break;
                case 0xc7: n = be(1); break;
                case 0xc8: n = be(2); break;
                default: n = be(4); break;
            }
            take(n + 1);  // type byte + data
            return;
        }
    }
}

// ---- records ------------------------------------------------------------------

void read_record(Reader& r, std::string_view record_name, std::span<const std::string_view> fields,
                 const std::function<void(size_t, Reader&)>& read_field, uint64_t optional_fields) {
    // Shifting a 64-bit value by 64 or more is undefined, so the index is tested first; fields
    // from number 64 on are always required.
    auto optional = [&](size_t i) { return i < 64 && (optional_fields >> i & 1) != 0; };
    const size_t count = fields.size();
    const std::string struct_name = "struct " + std::string(record_name);
    const Kind k = r.next_kind();
    if (k == Kind::Array) {
        const uint32_t n = r.read_array_len();
        r.enter();
        for (size_t i = 0; i < count; ++i) {
            // Array elements are matched by position, so the loop ends at the first absent
            // optional field without looking at later ones. Optional fields therefore belong at
            // the end of the list.
            if (i >= n && optional(i)) break;
            if (i >= n)
                throw DecodeError("invalid length " + std::to_string(n) + ", expected " + struct_name + " with " +
                                  std::to_string(count) + (count == 1 ? " element" : " elements"));
            // The callback must consume exactly one value, otherwise the following fields are read
            // from the wrong place.
            read_field(i, r);
        }
        r.leave();
        // Checked after the known fields are read, so with 5 elements for 3 fields the callback
        // has already run three times when this throws.
        if (n > count) throw DecodeError("array had incorrect length, expected " + std::to_string(count));
        return;
    }
    if (k != Kind::Map) r.fail_unexpected(struct_name);
    const uint32_t n = r.read_map_len();
    std::vector<bool> seen(count, false);
    r.enter();
    for (uint32_t e = 0; e < n; ++e) {
        size_t index = count;  // count = not a field: skip its value
        const Kind kk = r.next_kind();
        if (kk == Kind::Str || kk == Kind::Bin) {
            const std::string_view key = r.read_key_bytes();
            // Keys are compared as raw bytes, so an unknown key needs no valid UTF-8 to be passed
            // over.
            for (size_t i = 0; i < count; ++i)
                if (fields[i] == key) index = i;
        } else if (kk == Kind::Unsigned) {
            const uint64_t v = r.read_u64();
            // A field number beyond the list counts as unknown, and its value is skipped like that
            // of an unknown name.
            if (v < count) index = static_cast<size_t>(v);
        } else {
            r.fail_unexpected("field identifier");
        }
        if (index == count) {
            r.skip();
            continue;
        }
        // Tested before the callback runs, so a repeated key cannot overwrite the first value.
        // Repeated unknown keys are not reported.
        if (seen[index]) throw DecodeError("duplicate field `" + std::string(fields[index]) + "`");
        seen[index] = true;
        read_field(index, r);
    }
    r.leave();
    // Map keys may come in any order, so absence is known only after the last pair; the first
    // missing required field in list order is named.
    for (size_t i = 0; i < count; ++i)
        if (!seen[i] && !optional(i)) throw DecodeError("missing field `" + std::string(fields[i]) + "`");
}

}  // namespace korvanta::msgpack

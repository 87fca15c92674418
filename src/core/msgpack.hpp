// A small msgpack codec for the child-process protocols.
//
// `Writer` encodes values in their smallest form (a non-negative integer
// always in an unsigned form, as the children expect). `Reader` decodes one
// value at a time with strict typing: every mismatch throws `DecodeError`
// with the texts the runners log ("invalid type: floating point `1.5`,
// expected i64", "missing field `date`", ...). Records are decoded with
// `read_record`, which accepts the map form (text, byte-string or field-number
// keys) and the array form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::msgpack {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    void nil();
    void boolean(bool v);
    // Smallest form: unsigned forms for v >= 0, signed forms below.
    void integer(int64_t v);
    void uinteger(uint64_t v);
    void float32(float v);
    void float64(double v);
    void str(std::string_view s);
    void bin(std::span<const uint8_t> data);
    void array_header(uint32_t n);
    void map_header(uint32_t n);
    // Already encoded bytes, copied as they stand.
    void raw(std::string_view encoded) { buf_ += encoded; }

    const std::string& bytes() const { return buf_; }
    std::string take() { return std::move(buf_); }
    void clear() { buf_.clear(); }

private:
    void put(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
    void put_be(uint64_t v, int bytes);
    std::string buf_;
};

enum class Kind { Nil, Bool, Unsigned, Signed, Float32, Float64, Str, Bin, Array, Map, Ext, Reserved };

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    explicit Reader(std::string_view data)
        : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

    // Kind of the next value (throws at the end of the data).
    Kind next_kind() const;
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= data_.size(); }

    int64_t read_i64();
    uint64_t read_u64();
    float read_f32();
    double read_f64();
    bool read_bool();
    // str or bin holding valid UTF-8.
    std::string read_string();
    // Array length; any other kind is the wrong-kind error with `expected`.
    uint32_t read_array_len(std::string_view expected = "a sequence");
    uint32_t read_map_len(std::string_view expected = "a map");
    // Raw bytes of a str or bin key (no UTF-8 check).
    std::string_view read_key_bytes();
    std::vector<float> read_f32_list();

    // Skips the next value with everything it holds.
    void skip();
    // Throws the wrong-kind error for the next value.
    [[noreturn]] void fail_unexpected(std::string_view expected);

    // Nesting guard for composite values (msgpack data may be hostile).
    void enter();
    void leave() { --depth_; }

private:
    uint8_t marker() const;
    const uint8_t* take(size_t n);
    uint64_t be(size_t n);
    // Length of a str/bin/array/map/ext after its marker.
    uint32_t length_after(uint8_t m);
    std::string describe_and_consume();

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// Decodes one record with the fields `fields` (positions are field numbers).
// `read_field(index, reader)` must consume that field's value. `record_name`
// is the name in the messages ("TaskResult" gives "struct TaskResult").
// Fields whose bit is set in `optional_fields` may be missing (trailing ones
// in the array form).
void read_record(Reader& r, std::string_view record_name, std::span<const std::string_view> fields,
                 const std::function<void(size_t, Reader&)>& read_field, uint64_t optional_fields = 0);

// "floating point `2.0`": shortest round-trip text with a decimal point.
std::string float_text(double v);

}  // namespace korvanta::msgpack

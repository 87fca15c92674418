/*
 * Finds, opens and reads the day CSVs, and turns their fields into numbers. A path from file_path
 * goes to open_csv, which opens it without blocking, wraps it in a CsvReader and consumes the
 * first record as the header. csv_column_map and column_index then turn names into positions, and
 * the caller pulls records with next and passes positions to the row parsers. The reader keeps its
 * buffer, one pushed-back byte and its error state between calls, so records come strictly in file
 * order. Setup problems throw, while a bad field gives an empty optional.
 */
#include "meeting/header_csv.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "level2/fast_csv_reader.hpp"

namespace korvanta::meeting {

namespace {

std::string date_text(int32_t date) { return std::to_string(date); }

// Length of the Unicode White_Space character at s[i] (UTF-8), or 0.
size_t white_space_length(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;                // U+0085, U+00A0
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                  // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const unsigned c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                  // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                  // U+3000
    return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string_view trim_unicode(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = white_space_length(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    // Works backwards one character at a time: start steps back over continuation bytes to a lead
    // byte, and the match must cover exactly the bytes up to end. A trailing U+3000 (E3 80 80) is
    // thus removed as three bytes, never in part. Stopping at begin keeps an all-blank field from
    // running below zero.
    while (end > begin) {
        size_t start = end - 1;  // first byte of the last character
        while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        if (white_space_length(s, start) != end - start) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The view points into the row's own string, so it is good only until that record is changed or
// refilled by the next read. A ragged record too short for the index gives nothing instead of an
// out-of-range access.
std::optional<std::string_view> field_text(const Record& row, size_t index) {
    if (index >= row.size()) return std::nullopt;
    const std::string& field = row[index];
    if (!utf8::is_valid(field)) return std::nullopt;
    return trim_unicode(field);
}

// Only `a` is lowered, and only its ASCII letters, so `b` must be passed in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

const char* open_message(FileKind kind) {
    return kind == FileKind::Trade ? "打开交易CSV失败: file=" : "打开盘口CSV失败: file=";
}

[[noreturn]] void throw_open_failure(FileKind kind, const std::string& path, std::string_view why) {
    throw_runtime(std::string(open_message(kind)) + path + ", err=" + std::string(why));
}

// The file opened for reading, never waiting on a pipe. Whatever keeps it
// from being opened (not a regular file, a folder on its way that is not a
// directory, a link loop) is the kind's open failure.
proc::Fd open_day_file(FileKind kind, const std::string& path) {
    try {
        // Both checks are made for what they throw: when the first gives false, the parent folder
        // is examined and its result dropped. The empty labels leave the wording to
        // throw_open_failure.
        if (!file_paths::regular_or_missing(path, ""))
            (void)file_paths::folder_or_missing(std::filesystem::path(path).parent_path().string(), "");
        proc::Fd fd = file_paths::open_without_waiting(path, O_RDONLY, "");
        if (!fd) throw_open_failure(kind, path, std::strerror(errno));
        return fd;
    } catch (const Error& e) {
        // Runtime errors, such as the open failure raised inside this try, pass through as they
        // are; wrapping them again would repeat the message and path. Other kinds are turned into
        // the open failure here.
        if (e.kind() == ErrorKind::Runtime) throw;
        throw_open_failure(kind, path, e.what());
    } catch (const SystemError& e) {
        throw_open_failure(kind, path, e.what());
    }
}

const char* header_message(FileKind kind) {
    return kind == FileKind::Trade ? "读取交易CSV表头失败: file=" : "读取盘口CSV表头失败: file=";
}

}  // namespace

// ---- paths -----------------------------------------------------------------------

std::string data_root() {
    // The environment text is copied into the returned string, so a later change of the variable
    // does not affect a path already built.
    const char* value = std::getenv(level2::kRootVariable);
    if (value != nullptr && utf8::is_valid(value)) return value;
    return level2::builtin_roots().front();
}

std::string file_path(FileKind kind, int32_t date, std::string_view code) {
    // The code is checked before any part of the path is built. It may hold arbitrary bytes, hence
    // the lossy conversion for the error message.
    if (!level2::is_valid_stock_code(code)) {
        throw_value("无效的股票代码: " + utf8::lossy(code));
    }
    const std::string date_part = date_text(date);
    const bool trade = kind == FileKind::Trade;
    std::string path = data_root();
    path += '/';
    path += date_part;
    path += trade ? "/transaction/" : "/market_data/";
    path += code;
    path += '_';
    path += date_part;
    path += trade ? "_transaction.csv" : "_market_data.csv";
    return path;
}

// ---- CSV reader ------------------------------------------------------------------

CsvReader::~CsvReader() {
    // The reader owns the stream and closes it, also when an exception unwinds an OpenedCsv.
    if (file_ != nullptr) std::fclose(file_);
}

// Gives the next byte as 0 to 255, or -1 at the end or after an error; the unsigned cast keeps a
// byte 0xFF apart from -1. The pushed-back byte comes first, since it was read before whatever is
// still in the buffer. Once failed_ is set, no further read is tried.
int CsvReader::get() {
    if (pushback_ >= 0) {
        const int c = pushback_;
        pushback_ = -1;
        return c;
    }
    if (pos_ == end_) {
        if (failed_ || file_ == nullptr) return -1;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        pos_ = 0;
        if (end_ == 0) {
            if (std::ferror(file_)) {
                failed_ = true;
                error_number_ = errno;
            }
            return -1;
        }
    }
    return static_cast<unsigned char>(buffer_[pos_++]);
}

bool CsvReader::next(Record& out) {
    // The byte-order mark is looked for once, before the first record. Up to three bytes are
    // consumed for it, but there is only one pushback slot, so a false start such as EF 41 is put
    // back by rebuilding the buffer, while a single other byte simply goes through unget.
    if (!started_) {
        started_ = true;
        const int a = get();
        if (a == 0xEF) {
            const int b = get();
            const int c = b == 0xBB ? get() : -1;
            if (!(b == 0xBB && c == 0xBF)) {
                // Not a byte-order mark: keep the bytes as data.
                std::string lead(1, static_cast<char>(a));
                if (b >= 0) lead += static_cast<char>(b);
                if (c >= 0) lead += static_cast<char>(c);
                // Re-feed through the buffer by prefixing the pending bytes.
                std::vector<char> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                       buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
                std::vector<char> joined(lead.begin(), lead.end());
                joined.insert(joined.end(), rest.begin(), rest.end());
                // The lead bytes normally came out of this same buffer and fit again; growth is
                // needed only when they came from separate short reads.
                if (joined.size() > buffer_.size()) buffer_.resize(joined.size());
                std::copy(joined.begin(), joined.end(), buffer_.begin());
                pos_ = 0;
                end_ = joined.size();
            }
        } else if (a >= 0) {
            unget(a);
        }
    }
    // Skip empty lines between records.
    int c = get();
    while (c == '\n' || c == '\r') c = get();
    if (c < 0) {
        out.clear();
        return false;
    }

    // Fields reuse the strings (and their capacity) of the previous record.
    size_t count = 0;
    auto next_field = [&]() -> std::string& {
        if (count == out.size()) out.emplace_back();
        std::string& f = out[count++];
        f.clear();
        return f;
    };
    // Adding a field can reallocate `out` and leave old pointers dangling, so `field` is set anew
    // at every comma and never used across a call to next_field.
    std::string* field = &next_field();
    bool quoted = false;
    while (true) {
        if (quoted) {
            // An unclosed quote ends with the input, and what was gathered so far is still
            // returned as a record.
            if (c < 0) break;
            if (c == '"') {
                const int d = get();
                if (d == '"') {
                    *field += '"';
                } else {
                    // The byte after the closing quote has already been read, so it is judged as
                    // unquoted text without another get. Text there joins the field: "ab"c gives
                    // abc.
                    quoted = false;
                    c = d;
                    continue;
                }
            } else {
                *field += static_cast<char>(c);
                append_run(*field, /*quoted=*/true);
            }
        } else {
            if (c < 0 || c == '\n' || c == '\r') {
                if (c == '\r') {
                    // CR and a following LF are taken together as one record end. Any other byte
                    // belongs to the next record and goes back; -1 must not, as it marks the empty
                    // slot.
                    const int d = get();
                    if (d != '\n' && d >= 0) unget(d);
                }
                break;
            }
            if (c == ',') {
                field = &next_field();
            } else if (c == '"') {
                // A quote opens a quoted part anywhere in a field, not just at its start: a"b,c"d
                // is the one field ab,cd.
                quoted = true;
            } else {
                *field += static_cast<char>(c);
                append_run(*field, /*quoted=*/false);
            }
        }
        c = get();
    }
    // Drops strings left over from a longer previous record: after five fields, a record of three
    // must not show the old fourth and fifth.
    out.resize(count);
    return true;
}

// Appends the plain bytes that follow in the buffer up to the next byte that
// needs a decision: '"' inside quotes, ',', '"', CR or LF outside.
void CsvReader::append_run(std::string& field, bool quoted) {
    // A pushed-back byte precedes the buffered ones, so copying from the buffer now would put
    // bytes out of order.
    if (pushback_ >= 0) return;
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + end_;
    const char* p = begin;
    if (quoted) {
        while (p < end && *p != '"') ++p;
    } else {
        while (p < end && *p != ',' && *p != '\n' && *p != '\r' && *p != '"') ++p;
    }
    // A run also stops at the end of the buffer; the caller's next get refills it and the field
    // goes on growing.
    field.append(begin, p);
    pos_ += static_cast<size_t>(p - begin);
}

// ---- opening and header ---------------------------------------------------------

std::unique_ptr<OpenedCsv> open_csv(FileKind kind, const std::string& path) {
    proc::Fd fd = open_day_file(kind, path);
    std::FILE* file = ::fdopen(fd.get(), "rb");
    if (file == nullptr) throw_open_failure(kind, path, std::strerror(errno));
    (void)fd.release();  // the stream owns it now
    auto opened = std::make_unique<OpenedCsv>(path, file);
    opened->reader.next(opened->header);
    // The result of next is not enough here: an empty file also gives false, and is let through
    // with an empty header, so that the first column lookup reports the missing field. A read
    // error part-way through the header leaves a partial record and is caught by this test.
    if (opened->reader.failed()) {
        throw_runtime(std::string(header_message(kind)) + path + ", err=" + std::strerror(opened->reader.error_number()));
    }
    return opened;
}

ColumnMap csv_column_map(const Record& header, const std::string& path) {
    ColumnMap map;
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string& name = header[i];
        // Walks the name by whole sequences so that the message can give the byte offset k of the
        // first invalid one. Names are stored untrimmed, so " time" is not found as "time".
        for (size_t k = 0; k < name.size();) {
            const size_t n = utf8::sequence_length(name, k);
            if (n == 0) {
                throw_value("CSV列名UTF-8解析失败: file=" + path + ", index=" + std::to_string(i) +
                            ", err=invalid utf-8 sequence from index " + std::to_string(k));
            }
            k += n;
        }
        map[name] = i;
    }
    return map;
}

size_t column_index(const ColumnMap& map, std::string_view name, const std::string& path) {
    const auto it = map.find(std::string(name));
    if (it == map.end()) throw_value("CSV缺少字段: file=" + path + ", field=" + std::string(name));
    return it->second;
}

// ---- fields ----------------------------------------------------------------------

std::optional<double> parse_f64_text(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(body, "nan")) return std::nan("");
    // Plain decimal syntax only: digits, one point, an optional exponent.
    for (const char ch : body) {
        const bool allowed = (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
        if (!allowed) return std::nullopt;
    }
    // The sign is already gone, but from_chars takes a minus of its own, so without this test
    // "--1" would read as 1.
    if (body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                           std::chars_format::general);
    // Trailing text refuses the whole field: "1.2.3" stops after 1.2, and "1e" stops before the e.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range: Inf for overflow, a signed zero or subnormal for underflow.
        value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Integer text is parsed exactly, since a double cannot hold every value above 2^53. Everything
// else goes through the float parser: "1e3" gives 1000, "12.0" gives 12, and "12.5" is 0.5 away
// from 13 and gives nothing.
std::optional<int64_t> parse_i64_text(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes a minus but no plus, so the plus is removed first. The last condition of
    // all_digits then keeps "+-5" from passing as -5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool negative_sign = !digits.empty() && digits.front() == '-';
    const std::string_view unsigned_part = negative_sign ? digits.substr(1) : digits;
    const bool all_digits = !unsigned_part.empty() &&
        unsigned_part.find_first_not_of("0123456789") == std::string_view::npos &&
        !(text.size() > digits.size() && negative_sign);
    if (all_digits) {
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    const std::optional<double> parsed = parse_f64_text(text);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    const double rounded = std::round(*parsed);
    if (std::fabs(*parsed - rounded) > 1e-9) return std::nullopt;
    // The bound is 2^63 as a double. The text 9223372036854775808 overflows the exact parse,
    // rounds to just this bound, passes and saturates to 9223372036854775807; larger magnitudes
    // give nothing.
    if (std::fabs(rounded) > 9.223372036854776e18) return std::nullopt;
    return saturating_cast<int64_t>(rounded);
}

std::optional<double> parse_row_f64(const Record& row, size_t index) {
    const auto text = field_text(row, index);
    if (!text) return std::nullopt;
    return parse_f64_text(*text);
}

std::optional<int64_t> parse_row_i64(const Record& row, size_t index) {
    const auto text = field_text(row, index);
    if (!text) return std::nullopt;
    return parse_i64_text(*text);
}

}  // namespace korvanta::meeting

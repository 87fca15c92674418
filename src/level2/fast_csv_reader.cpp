/*
 * Turns day CSV files of trades and order-book snapshots into records. A path is resolved from
 * stock code and date, then the file is read into a buffer or, from a size threshold up, mapped.
 * Its text is checked as UTF-8, stripped of its header line and parsed line by line; mapped text
 * is first cut at line ends and parsed in parallel, the parts being joined in file order. Lines
 * that the caller's filters exclude yield no record. The time-order checks work on finished
 * records and reread the file only to name the offending lines.
 */
#include "level2/fast_csv_reader.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


#include "core/file_paths.hpp"
#include "core/mapped_file.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::level2 {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
// Eight hours, the distance from UTC to China's clock.
constexpr int64_t kChinaOffsetSeconds = 28'800;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMorningOpen = 34'200;     // 09:30:00
constexpr int64_t kMorningClose = 41'400;    // 11:30:00
constexpr int64_t kAfternoonOpen = 46'800;   // 13:00:00
constexpr int64_t kAfternoonClose = 53'820;  // 14:57:00
// The gap between morning close and afternoon open: 46,800 - 41,400.
constexpr double kLunchBreakSeconds = 5'400.0;

// The highest fields used are 14 of a trade line and 60 of a market line, so the splitter can stop
// at these counts.
constexpr size_t kTradeFields = 15;
constexpr size_t kMarketFields = 61;

// Characters below '0' wrap to large unsigned values, so one comparison covers both ends of the
// range.
bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// Unicode white space at the front (or back) of valid UTF-8 text: its byte
// length, or 0.
size_t leading_space_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0. Both sides of the comparison are plain char, so it holds whether char is
    // signed or not.
    if (s.size() >= 2 && c == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                          // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

size_t trailing_space_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    // The last two, then three, bytes count only if they form one space of exactly that length; a
    // shorter space at the front of the slice says nothing about the end of the text.
    for (size_t k : {size_t{2}, size_t{3}})
        if (s.size() >= k && leading_space_length(s.substr(s.size() - k)) == k) return k;
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
    while (size_t k = leading_space_length(s)) s.remove_prefix(k);
    while (size_t k = trailing_space_length(s)) s.remove_suffix(k);
    return s;
}

// ---- numbers ---------------------------------------------------------------

template <class Unsigned>
Unsigned parse_wrapping(std::string_view s) noexcept {
    // Reads leading blanks, one sign and then digits up to the first other character. There is no
    // error result: "12a" gives 12, and an empty field gives 0.
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && s[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    Unsigned v = 0;
    // Overflow wraps modulo the type's width: a 32-bit read of 4294967297 gives 1.
    for (; i < n && is_digit(s[i]); ++i) v = static_cast<Unsigned>(v * 10u + Unsigned(s[i] - '0'));
    // Negating in the unsigned type lets the callers' cast reach the smallest signed value without
    // signed overflow.
    return negative ? static_cast<Unsigned>(Unsigned(0) - v) : v;
}

// A standard decimal floating-point number after trimming; NaN otherwise.
double parse_general(std::string_view s) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Must precede the trimming, whose byte patterns assume valid UTF-8.
    if (!utf8::is_valid(s)) return nan;
    s = trim_unicode_space(s);
    if (s.empty()) return nan;
    // `from_chars` accepts no leading plus, so it is removed here. A second sign has to be refused
    // explicitly, or "+-1" would then parse as -1.
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] == '-' || s[0] == '+') return nan;
    }
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Trailing characters void the whole number, so "1.5x" is NaN. An out-of-range result also
    // reports where its match ended, so this test may come before the range case.
    if (end != s.data() + s.size()) return nan;
    // Out-of-range magnitudes round to infinity or zero, as a decimal reader does.
    if (ec == std::errc::result_out_of_range) {
        const bool negative = s[0] == '-';
        const size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
        const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -mag : mag;
    }
    if (ec != std::errc{}) return nan;
    return v;
}

// Digits, then an optional "." and fraction digits; the rest is ignored.
double parse_decimal(std::string_view s) noexcept {
    size_t i = 0;
    const size_t n = s.size();
    const bool negative = n > 0 && s[0] == '-';
    if (n > 0 && (s[0] == '+' || s[0] == '-')) ++i;
    double integer = 0.0;
    for (; i < n && is_digit(s[i]); ++i) integer = integer * 10.0 + double(s[i] - '0');
    double fraction = 0.0, divisor = 1.0;
    // A dot that ends the field is ignored, so "12." is 12. For "1.25" the fraction digits give 25
    // with divisor 100, and the result is 25 / 100 + 1.
    if (i < n && s[i] == '.' && i + 1 < n) {
        for (++i; i < n && is_digit(s[i]); ++i) {
            fraction = fraction * 10.0 + double(s[i] - '0');
            divisor *= 10.0;
        }
    }
    const double v = fraction / divisor + integer;
    // The sign is applied last because "-0.5" has an integer part of zero, which could not carry
    // it reliably.
    return negative ? -v : v;
}

// Cuts the first `Count` comma-separated fields out of a line; missing
// fields stay empty.
template <size_t Count>
std::array<std::string_view, Count> split_fields(std::string_view line) noexcept {
    // The views point into `line`, so they are valid only as long as the text behind it.
    std::array<std::string_view, Count> fields{};
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* field = p;
    size_t k = 0;
    // Returns true once the last wanted field is stored; callers must stop then, since another cut
    // would write past the array.
    auto cut = [&](const char* comma) {
        fields[k] = std::string_view(field, size_t(comma - field));
        field = comma + 1;
        return ++k == Count;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time: a per-byte branch on "," mispredicts at every
    // field of a line.
    const __m128i comma = _mm_set1_epi8(',');
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Each set bit marks a comma, and `mask - 1` clears the lowest one, so fields come out
        // left to right. In "a,bc," bits 1 and 4 are set, giving "a" and "bc".
        for (unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma))); mask; mask &= mask - 1)
            if (cut(p + __builtin_ctz(mask))) return fields;
    }
#endif
    // Handles the last bytes, fewer than sixteen, or the whole line when SSE2 is absent.
    for (; p != end; ++p)
        if (*p == ',' && cut(p)) return fields;
    // Reached only with fewer than `Count` commas, so `k` is still in range; the last field runs
    // to the end of the line.
    fields[k] = std::string_view(field, size_t(end - field));
    return fields;
}

// The record time of a line, shifted or dropped by the afternoon adjustment.
std::optional<double> session_time(int64_t exchange_us, bool with_afternoon_adjust) noexcept {
    // This time counts seconds since the epoch on China's clock, not since midnight, so records
    // keep their day; only the session tests use the second of the day.
    double t = time_sec_of(exchange_us);
    if (!with_afternoon_adjust) return t;
    const int64_t d = second_of_day(exchange_us);
    // Closes the lunch gap: 13:00:00 is moved to 11:30:00, directly after the morning. Both bounds
    // of each session are included, and lines outside the two sessions are dropped.
    if (d >= kAfternoonOpen && d <= kAfternoonClose) return t - kLunchBreakSeconds;
    if (d >= kMorningOpen && d <= kMorningClose) return t;
    return std::nullopt;
}

// Float keeps about seven significant digits, so whole volumes above 16,777,216 may be rounded.
float f32(std::string_view field) noexcept { return static_cast<float>(parse_f64_fast(field)); }

// Calls `visit` with each line of `text` (LF ends a line, one CR before it
// is dropped) until it returns false.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    const char* p = text.data();
    const char* end = p + text.size();
    // A final line without LF is still visited, while a text ending in LF does not produce an
    // extra empty line.
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* line_end = lf ? lf : end;
        std::string_view line(p, size_t(line_end - p));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A missing LF has to end the loop here, because the next step computes `lf + 1`.
        if (!visit(line) || !lf) break;
        p = lf + 1;
    }
}

// Appends what `parse` makes of each line of `text`.
template <class Record, class Parse>
std::vector<Record> parse_lines(std::string_view text, size_t bytes_per_record, Parse&& parse) {
    std::vector<Record> out;
    // The estimate only sizes the reservation; a poor one costs memory or regrowth, not records.
    out.reserve(text.size() / bytes_per_record + 1);
    for_each_line(text, [&](std::string_view line) {
        if (auto record = parse(line)) out.push_back(*record);
        return true;
    });
    return out;
}

// The 1-based line of `text` (the header being line 1) that yields record
// `index` of `parse`, or 0 when the text holds fewer records.
template <class Parse>
size_t line_of_record(std::string_view text, size_t index, Parse&& parse) {
    const size_t start = data_start(text);
    size_t line_number = start == 0 ? 0 : 1, records = 0, found = 0;
    for_each_line(text.substr(start), [&](std::string_view line) {
        ++line_number;
        // `records` advances only when `parse` keeps the line, so dropped lines count towards the
        // line number but not towards the record index.
        if (parse(line) && records++ == index) found = line_number;
        return found == 0;
    });
    return found;
}

// Every reader checks the text it parses: a file that is not UTF-8 (a
// compressed file under a plain name, another encoding) is refused whole,
// however it is read.
void require_utf8(std::string_view text) {
    if (!utf8::is_valid(text)) throw_io("stream did not contain valid UTF-8");
}

// Position just after the first LF at or after `from`, or the text's end.
size_t after_line_end(std::string_view text, size_t from) noexcept {
    // Without this test the length passed to `memchr` would wrap for a position beyond the end.
    if (from >= text.size()) return text.size();
    const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
    return lf ? size_t(static_cast<const char*>(lf) - text.data()) + 1 : text.size();
}

template <class Record, class ParseChunk>
std::vector<Record> parse_text_in_chunks(std::string_view text, size_t n, ParseChunk&& parse_one) {
    const size_t start = data_start(text);
    // The chunks begin after the header, so it is checked separately; together the checks cover
    // the whole text.
    require_utf8(text.substr(0, start));
    const auto bounds = chunk_bounds(text, start, n);
    // One slot per chunk: each task writes only the slots of its own range, so no lock is needed,
    // and joining by index restores file order.
    std::vector<std::vector<Record>> parts(bounds.size());
    pool::parallel_for(bounds.size(), 1, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            // Chunks end at a LF, so no UTF-8 sequence spans two of them.
            const auto [begin, end] = bounds[i];
            const std::string_view chunk = text.substr(begin, end - begin);
            require_utf8(chunk);
            parts[i] = parse_one(chunk);
        }
    });
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<Record> out;
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- files -----------------------------------------------------------------

[[noreturn]] void throw_os_error(int error_number) {
    throw SystemError(error_number, std::string(std::strerror(error_number)) + " (os error " +
                                        std::to_string(error_number) + ")");
}

// A reader of thousands of day files says which one failed: every failure
// of a read names its file (", file={path}" unless its text does already),
// an operating-system error by its text and code, an allocation that cannot
// be made as MemoryError.
std::string naming(std::string text, const std::string& path) {
    // The test keeps nested calls from adding the same path twice.
    if (text.find(path) == std::string::npos) text += ", file=" + path;
    return text;
}

template <class Read>
auto naming_the_file(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const Error& e) {
        throw Error(e.kind(), naming(e.what(), path));
    } catch (const SystemError& e) {
        const int code = e.error_number();
        // The text is rebuilt from the error code, so the message carried by the caught exception
        // is not kept.
        std::string text = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
        if (code == ENOMEM) throw Error(ErrorKind::Memory, naming("内存不足: " + text, path));
        throw SystemError(code, naming(std::move(text), path));
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::Memory, naming("内存不足: 无法为日内文件分配内存", path));
    }
}

class FileHandle {
public:
    // Never waits on a named pipe; what is not a regular file is refused.
    explicit FileHandle(const std::string& path)
        : fd_(file_paths::open_without_waiting(path, O_RDONLY, "").release()) {
        // A throw from the constructor skips the destructor, so `close` is never called on a
        // negative descriptor.
        if (fd_ < 0) throw_os_error(errno);
    }
    ~FileHandle() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    uint64_t size() const {
        struct stat st{};
        if (::fstat(fd_, &st) != 0) throw_os_error(errno);
        return static_cast<uint64_t>(st.st_size);
    }

    // The whole file; the buffer is not zeroed first, and a file that grew
    // since its size was taken is read to its end.
    struct Contents {
        std::unique_ptr<char[]> data;
        size_t size;
        std::string_view view() const { return {data.get(), size}; }
    };

    Contents read_all(uint64_t size_hint) const {
        // The spare byte lets the read that returns 0 happen without enlarging the buffer when the
        // file still has its expected size. It also keeps the capacity above zero, so doubling
        // always makes room.
        size_t capacity = static_cast<size_t>(size_hint) + 1;
        auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
        size_t filled = 0;
        for (;;) {
            // Growing must come before the read: asking for zero bytes returns 0, which would look
            // like the end of the file.
            if (filled == capacity) {
                auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
                std::memcpy(bigger.get(), buffer.get(), filled);
                buffer = std::move(bigger);
                capacity *= 2;
            }
            const ssize_t got = ::read(fd_, buffer.get() + filled, capacity - filled);
            if (got < 0) {
                // A signal interrupted the read before any byte arrived; `filled` is still right,
                // so the call is simply repeated.
                if (errno == EINTR) continue;
                throw_os_error(errno);
            }
            if (got == 0) break;
            filled += static_cast<size_t>(got);
        }
        return {std::move(buffer), filled};
    }

    int fd() const { return fd_; }

private:
    int fd_;
};

template <class Record, class ParseChunk>
std::vector<Record> read_day_file(const std::string& path, uint64_t map_threshold,
                                  ParseChunk&& parse_one) {
    FileHandle file(path);
    const uint64_t size = file.size();
    if (size < map_threshold) {
        const auto contents = file.read_all(size);
        const std::string_view text = contents.view();
        // The check covers the header too, so both ways of reading refuse the same files.
        require_utf8(text);
        return parse_one(text.substr(data_start(text)));
    }
    files::MappedFile mapping;
    // `map` reports failure by returning an error number, and zero means success.
    if (const int e = mapping.map(file.fd(), size, path)) throw_os_error(e);
    // The records hold numbers rather than views of the text, so the result does not depend on the
    // mapping after this returns.
    return mapping.read([&] {
        const auto bytes = mapping.bytes();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return parse_text_in_chunks<Record>(text, chunk_count(), parse_one);
    });
}

// A slash or ".." could lead out of the folder, and a NUL would cut the path short in a system
// call.
bool is_plain_component(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

[[noreturn]] void throw_file_not_found(int64_t date, std::string_view folder,
                                       std::string_view file_name) {
    // "{root}" is literal text in the message, not a placeholder that gets filled.
    throw_not_found("股票数据文件未找到: {root}/" + std::to_string(date) + "/" + std::string(folder) +
                    "/" + std::string(file_name));
}

// Whether a day file is at `p` (a link to one followed). Anything else
// there is refused at once (a pipe would hold the reader, a device would
// read as an empty day), and so is a folder on its way that is not a
// directory (NotADirectory), instead of calling the file missing.
bool day_file_at(const std::filesystem::path& p) {
    const bool found = naming_the_file(p.native(), [&] { return file_paths::regular_or_missing(p.native(), ""); });
    if (found) return true;
    (void)file_paths::folder_or_missing(p.parent_path().native(), "");
    return false;
}

std::string day_file_name(std::string_view code, int64_t date, std::string_view folder,
                          std::string_view tail) {
    std::string name = std::string(code) + "_" + std::to_string(date) + std::string(tail);
    // A malformed code is reported as a missing file rather than a bad argument; the name is built
    // first so that the message can show it.
    if (!is_valid_stock_code(code)) throw_file_not_found(date, folder, name);
    return name;
}

}  // namespace

// ---- paths -----------------------------------------------------------------------

std::vector<std::string> builtin_roots() {
    // The order matters: roots are searched front to back and the first one holding the file wins.
    std::vector<std::string> roots{"/ssd_data/stock"};
#ifdef KORVANTA_LEVEL2_SHARE_ROOT
    roots.emplace_back(KORVANTA_LEVEL2_SHARE_ROOT);
#endif
    return roots;
}

// Only ASCII letters, digits and dots pass, so a code cannot introduce a path separator into the
// file name.
bool is_valid_stock_code(std::string_view code) {
    if (code.empty()) return false;
    for (char c : code) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '.') return false;
    }
    return true;
}

std::string trade_file_name(std::string_view code, int64_t date) {
    return day_file_name(code, date, kTradeFolder, "_transaction.csv");
}

std::string market_file_name(std::string_view code, int64_t date) {
    return day_file_name(code, date, kMarketFolder, "_market_data.csv");
}

std::string resolve_stock_path_in(const std::vector<std::string>& roots, int64_t date,
                                  std::string_view folder, std::string_view file_name) {
    // Plain components keep every candidate inside its root.
    if (!is_plain_component(folder) || !is_plain_component(file_name))
        throw_file_not_found(date, folder, file_name);
    auto candidate = [&](const std::string& root) {
        return std::filesystem::path(root) / std::to_string(date) / std::string(folder) /
               std::string(file_name);
    };
    // A root from the environment replaces the list: if the file is not there the call fails, even
    // when a listed root has it. A value that is not UTF-8 is ignored and the list is used.
    if (const char* env = std::getenv(kRootVariable); env && utf8::is_valid(env)) {
        const auto path = candidate(env);
        if (day_file_at(path)) return utf8::lossy_per_byte(path.native());
        throw_not_found("KORVANTA_LEVEL2_PATH 指定路径不存在: " + utf8::lossy_per_byte(path.native()));
    }
    for (const auto& root : roots) {
        const auto path = candidate(root);
        // Only a missing file moves the search on; an exception from `day_file_at` ends it at this
        // root.
        if (day_file_at(path)) return utf8::lossy_per_byte(path.native());
    }
    throw_file_not_found(date, folder, file_name);
}

std::string resolve_stock_path(int64_t date, std::string_view folder, std::string_view file_name) {
    return resolve_stock_path_in(builtin_roots(), date, folder, file_name);
}

// ---- fields ------------------------------------------------------------------------

int64_t parse_i64_fast(std::string_view field) noexcept {
    return static_cast<int64_t>(parse_wrapping<uint64_t>(field));
}

int32_t parse_i32_fast(std::string_view field) noexcept {
    return static_cast<int32_t>(parse_wrapping<uint32_t>(field));
}

// One scan picks the reader: "12" goes to the integer one, "1.5" to the decimal one, and an
// exponent or any unexpected character, such as a leading blank, to the general one. An empty
// field is therefore 0.0, while "abc" is NaN.
double parse_f64_fast(std::string_view s) noexcept {
    bool dot = false, exponent = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_digit(c)) continue;
        if (c == '.') {
            dot = true;
        } else if (c == 'e' || c == 'E') {
            exponent = true;
        } else if ((c == '+' || c == '-') && (i == 0 || s[i - 1] == 'e' || s[i - 1] == 'E')) {
            // a sign where one may stand
        } else {
            return parse_general(s);
        }
    }
    if (exponent) return parse_general(s);
    if (dot) return parse_decimal(s);
    return static_cast<double>(parse_i64_fast(s));
}

// A stamp of 5,400,000,000 microseconds is 5,400 s UTC; adding 28,800 gives 34,200, the morning
// open.
int64_t second_of_day(int64_t exchange_us) noexcept {
    const auto shifted = static_cast<int64_t>(static_cast<uint64_t>(exchange_us / kUsPerSecond) +
                                              static_cast<uint64_t>(kChinaOffsetSeconds));
    const int64_t d = shifted % kSecondsPerDay;
    // `%` keeps the sign of its left operand, so a shifted time of -1 has to become 86,399.
    return d < 0 ? d + kSecondsPerDay : d;
}

double time_sec_of(int64_t exchange_us) noexcept {
    // The sum is formed unsigned because an extreme stamp from a malformed field would overflow a
    // signed addition, which is undefined.
    const auto shifted = static_cast<int64_t>(static_cast<uint64_t>(exchange_us) +
                                              static_cast<uint64_t>(kChinaOffsetSeconds * kUsPerSecond));
    // Integer division drops the fraction of a second, so records within one second get equal
    // times.
    return static_cast<double>(shifted / kUsPerSecond);
}

// ---- lines and chunks ------------------------------------------------------------------

std::optional<TradeRecord> parse_line(std::string_view line, bool with_retreat,
                                      bool with_afternoon_adjust) noexcept {
    if (line.empty()) return std::nullopt;
    const auto f = split_fields<kTradeFields>(line);
    // The raw text is compared before any number is parsed, so a line dropped here costs only the
    // split.
    if (!with_retreat && f[10] == "32") return std::nullopt;
    const int32_t flag = parse_i32_fast(f[10]);
    const auto time = session_time(parse_i64_fast(f[4]), with_afternoon_adjust);
    if (!time) return std::nullopt;
    // Field 14 goes in before field 13. Both are 64-bit integers, so swapping them would compile
    // without complaint.
    return TradeRecord{*time,           f32(f[7]),           f32(f[8]),           f32(f[9]),
                       flag,            parse_i64_fast(f[14]), parse_i64_fast(f[13])};
}

std::optional<MarketRecord> parse_market_line(std::string_view line, bool with_high_low_limited,
                                              bool with_afternoon_adjust) noexcept {
    if (line.empty()) return std::nullopt;
    const auto f = split_fields<kMarketFields>(line);
    // Drops a snapshot whose first ask or first bid price is zero. Missing fields parse as 0.0, so
    // a line cut short before field 23 is dropped as well.
    if (!with_high_low_limited && (parse_f64_fast(f[21]) == 0.0 || parse_f64_fast(f[23]) == 0.0))
        return std::nullopt;
    const int64_t exchange_us = parse_i64_fast(f[4]);
    // Also catches a missing or non-numeric time, since both parse as 0; this holds whatever the
    // flags say.
    if (exchange_us == 0) return std::nullopt;
    const auto time = session_time(exchange_us, with_afternoon_adjust);
    if (!time) return std::nullopt;
    MarketRecord r;
    // Levels are stored in groups of four from field 21: ask price, ask volume, bid price, bid
    // volume. The tenth group is fields 57 to 60, the last ones cut.
    for (size_t k = 0; k < 10; ++k) {
        r.ask_prcs[k] = f32(f[21 + 4 * k]);
        r.ask_vols[k] = f32(f[22 + 4 * k]);
        r.bid_prcs[k] = f32(f[23 + 4 * k]);
        r.bid_vols[k] = f32(f[24 + 4 * k]);
    }
    r.time_sec = *time;
    r.last_prc = f32(f[6]);
    r.volume = f32(f[14]);
    r.turnover = f32(f[15]);
    r.ask_ref_vol = f32(f[19]);
    r.bid_ref_vol = f32(f[20]);
    return r;
}

// Expects text already past the header, because its first line is treated as data.
std::vector<TradeRecord> parse_chunk(std::string_view text, bool with_retreat,
                                     bool with_afternoon_adjust) {
    return parse_lines<TradeRecord>(text, 80, [&](std::string_view line) {
        return parse_line(line, with_retreat, with_afternoon_adjust);
    });
}

std::vector<MarketRecord> parse_market_chunk(std::string_view text, bool with_high_low_limited,
                                             bool with_afternoon_adjust) {
    return parse_lines<MarketRecord>(text, 200, [&](std::string_view line) {
        return parse_market_line(line, with_high_low_limited, with_afternoon_adjust);
    });
}

size_t data_start(std::string_view text) noexcept {
    const size_t lf = text.find('\n');
    return lf == std::string_view::npos ? 0 : lf + 1;
}

// Splits the text from `start` into at most `n` ranges that begin and end at line boundaries.
// `start` must itself be the beginning of a line, as `data_start` provides.
std::vector<std::pair<size_t, size_t>> chunk_bounds(std::string_view text, size_t start, size_t n) {
    if (n == 0) n = 1;
    const size_t size = text.size();
    std::vector<std::pair<size_t, size_t>> bounds;
    if (start >= size) return bounds;
    // Rounding up makes `n` steps reach the end: 90 bytes in 4 parts give a step of 23, and 4 * 23
    // = 92.
    const size_t step = (size - start) / n + 1;
    for (size_t i = 0; i < n; ++i) {
        const size_t p = start + step * i;
        const size_t begin = i == 0 ? start : after_line_end(text, p);
        // The end is computed from the same position as the next range's begin, so neighbours meet
        // without a gap or a shared line.
        const size_t end = i + 1 == n ? size : (p + step < size ? after_line_end(text, p + step) : size);
        // A line longer than a step can leave a range empty. Those are left out, so the result may
        // hold fewer than `n` ranges.
        if (begin < end) bounds.emplace_back(begin, end);
    }
    return bounds;
}

size_t chunk_count() {
    return std::min(std::max<size_t>(pool::current_pool_threads(), 1), kMaxChunks);
}

// `n` changes only how the work is divided: cuts fall at line ends and parts are joined in order,
// so the records are the same for each value.
std::vector<TradeRecord> parse_trade_text(std::string_view text, size_t n, bool with_retreat,
                                          bool with_afternoon_adjust) {
    return parse_text_in_chunks<TradeRecord>(text, n, [&](std::string_view chunk) {
        return parse_chunk(chunk, with_retreat, with_afternoon_adjust);
    });
}

std::vector<MarketRecord> parse_market_text(std::string_view text, size_t n,
                                            bool with_high_low_limited, bool with_afternoon_adjust) {
    return parse_text_in_chunks<MarketRecord>(text, n, [&](std::string_view chunk) {
        return parse_market_chunk(chunk, with_high_low_limited, with_afternoon_adjust);
    });
}

// ---- readers ---------------------------------------------------------------------------------

std::string trade_file_path(std::string_view code, int64_t date) {
    return resolve_stock_path(date, kTradeFolder, trade_file_name(code, date));
}

std::string market_file_path(std::string_view code, int64_t date) {
    return resolve_stock_path(date, kMarketFolder, market_file_name(code, date));
}

// Files of at least `map_threshold` bytes are mapped and parsed in chunks, smaller ones are read
// and parsed in one piece; a threshold of 0 maps every file.
std::vector<TradeRecord> read_trade_file(const std::string& path, bool with_retreat,
                                         bool with_afternoon_adjust, uint64_t map_threshold) {
    return naming_the_file(path, [&] {
        return read_day_file<TradeRecord>(path, map_threshold, [&](std::string_view chunk) {
            return parse_chunk(chunk, with_retreat, with_afternoon_adjust);
        });
    });
}

std::vector<MarketRecord> read_market_file(const std::string& path, bool with_high_low_limited,
                                           bool with_afternoon_adjust, uint64_t map_threshold) {
    return naming_the_file(path, [&] {
        return read_day_file<MarketRecord>(path, map_threshold, [&](std::string_view chunk) {
            return parse_market_chunk(chunk, with_high_low_limited, with_afternoon_adjust);
        });
    });
}

// Records come back in file order; their time order is not verified here but by
// `require_time_order`.
std::vector<TradeRecord> read_trade_fast_inner(std::string_view code, int64_t date,
                                               bool with_retreat, bool with_afternoon_adjust,
                                               uint64_t map_threshold) {
    return read_trade_file(trade_file_path(code, date), with_retreat, with_afternoon_adjust, map_threshold);
}

std::vector<MarketRecord> read_market_fast_inner(std::string_view code, int64_t date,
                                                 bool with_high_low_limited,
                                                 bool with_afternoon_adjust,
                                                 uint64_t map_threshold) {
    return read_market_file(market_file_path(code, date), with_high_low_limited, with_afternoon_adjust,
                            map_threshold);
}

// ---- time order ----------------------------------------------------------------------------------

namespace {

// The lines of records `index - 1` and `index` of the file, as `parse`
// keeps records; 0 for a line the file no longer holds.
template <class Parse>
std::pair<size_t, size_t> record_lines(const std::string& path, size_t index, Parse&& parse) {
    // Records carry no line numbers, so the file is read again to find them; this happens only
    // once an order violation is known.
    FileHandle file(path);
    const auto contents = file.read_all(file.size());
    return {line_of_record(contents.view(), index - 1, parse), line_of_record(contents.view(), index, parse)};
}

std::string line_text(size_t line, size_t index) {
    return line ? "line=" + std::to_string(line) : "record=" + std::to_string(index);
}

template <class Record, class Parse>
void require_records_in_order(std::span<const Record> records, const std::string& path, Parse&& parse) {
    // Finds the first record earlier than the one before it. Equal times pass, and spans of zero
    // or one record return at once. Starting at 1 also keeps `index - 1` in `record_lines` from
    // wrapping.
    size_t i = 1;
    while (i < records.size() && !(records[i].time_sec < records[i - 1].time_sec)) ++i;
    if (i >= records.size()) return;
    const auto [before, at] = naming_the_file(path, [&] { return record_lines(path, i, parse); });
    throw_value("行未按时间排序: file=" + path + ", " + line_text(at, i) + " (time_sec=" +
                format_shortest_plain(records[i].time_sec) + ") 早于 " + line_text(before, i - 1) +
                " (time_sec=" + format_shortest_plain(records[i - 1].time_sec) + ")");
}

}  // namespace

// The flags must be those the trades were read with: the lookup counts kept lines, so another
// filter would point to the wrong line.
void require_time_order(std::span<const TradeRecord> trades, const std::string& path, bool with_retreat,
                        bool with_afternoon_adjust) {
    require_records_in_order(trades, path, [&](std::string_view line) {
        return parse_line(line, with_retreat, with_afternoon_adjust).has_value();
    });
}

// The same holds for snapshots: rows that were dropped for a zero price while reading must be
// dropped again in the recount.
void require_time_order(std::span<const MarketRecord> snapshots, const std::string& path,
                        bool with_high_low_limited, bool with_afternoon_adjust) {
    require_records_in_order(snapshots, path, [&](std::string_view line) {
        return parse_market_line(line, with_high_low_limited, with_afternoon_adjust).has_value();
    });
}

}  // namespace korvanta::level2

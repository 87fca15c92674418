/*
 * Opens backup files, checks a header against the bytes behind it and turns those bytes into
 * records, filtered indices and code texts. open_backup sorts a path into missing, legacy or
 * mapped; a mapped file goes on to a RecordPass, whose constructor settles layout, stride and
 * count and whose run hands out tables of records, while a legacy file is read into one vector by
 * read_legacy_results. The Opened object carries path, mapping and header through these steps and
 * has to outlive the pass, which keeps a reference to it. A stop flag travels along and ends a
 * long read by throwing between pieces of work.
 */
#include "backup/backup_reader/scan.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"

namespace korvanta::backup {

// The texts are matched to the fields of ReaderMessages by position alone, so both tables must
// keep the struct's order. The mismatch text takes the header's value first and the calculated one
// second.
const ReaderMessages kEnglishMessages = {
    "Backup file not found",
    "Failed to open backup file: ",
    "Failed to get file metadata: ",
    "Failed to memory map file: ",
    "Record size mismatch: header says {}, calculated {}. File may be corrupt.",
    "Backup file appears to be truncated",
};

const ReaderMessages kChineseMessages = {
    "备份文件不存在",
    "无法打开备份文件: ",
    "无法获取文件元数据: ",
    "无法映射文件到内存: ",
    "记录大小不匹配: 文件头显示 {}, 计算得到 {}. 文件可能损坏.",
    "备份文件似乎被截断了",
};

// The error number comes as an argument because the mapping call returns its error as a value,
// while the other callers pass errno.
void throw_io_with_errno(const char* prefix, int error_number) {
    throw_io(std::string(prefix) + std::strerror(error_number));
}

// Inserted texts are not searched for placeholders again. With more placeholders than values the
// surplus "{}" stays as written; surplus values are dropped.
std::string format_message(std::string_view pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto it = values.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        // compare clamps its length at the end of the pattern, so a lone "{" as last character is
        // compared as one character and copied like any other.
        if (pattern.compare(i, 2, "{}") == 0 && it != values.end()) {
            out += *it++;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

// ---- files ----------------------------------------------------------------------

Opened open_backup(const std::string& path, const ReaderMessages& messages) {
    Opened out;
    out.path = path;
    struct stat st;
    if (!file_paths::regular_or_missing(path, messages.open_failed)) return out;  // FileKind::Missing
    // Refused unless it is a regular file, without waiting on a named pipe: a
    // device or a pipe has no end to read to.
    const proc::Fd f = file_paths::open_regular(path, messages.open_failed, 0, &st);
    // The header is read before the file is measured: a run appending writes
    // each chunk before the header that counts it, so the length measured
    // next holds every chunk this header counts but the last one's end.
    uint8_t head[kHeaderSize];
    const bool has_head = read_header_bytes(f.get(), head);
    // Replaces the status taken at opening: the size used from here on must be one measured after
    // the header was read.
    if (fstat(f.get(), &st) != 0) throw_io_with_errno(messages.metadata_failed, errno);
    const size_t size = static_cast<size_t>(st.st_size);
    // Settled before mapping, so below this point the mapping holds at least a full header and can
    // stand in for the bytes read earlier.
    if (size < kHeaderSize) {
        out.kind = FileKind::Legacy;
        return out;
    }
    if (const int err = out.map.map(f.get(), size, path)) throw_io_with_errno(messages.map_failed, err);
    // The earlier bytes are preferred to the mapping, since a header rewritten meanwhile could
    // count a chunk that ends beyond the measured size. The mapping serves only when the first
    // read did not get a full header but the file has since grown to hold one.
    out.header = out.map.read([&] { return parse_header(has_head ? std::span<const uint8_t>(head) : out.map.bytes()); });
    out.kind = out.header.has_magic ? FileKind::Mapped : FileKind::Legacy;
    return out;
}

bool read_header_bytes(int fd, uint8_t (&head)[kHeaderSize]) {
    return file_paths::read_exact_at(fd, 0, head) == 0;
}

// The size from the file's status only reserves memory. The loop goes on until read returns 0, so
// a file that grows or shrinks meanwhile is taken as it is found.
std::vector<uint8_t> read_whole_file(const std::string& path, const char* open_failed, const char* read_failed,
                                     const ReadLook& look) {
    struct stat st;
    const proc::Fd f = file_paths::open_regular(path, open_failed, 0, &st);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[1 << 16];
    constexpr size_t kReadsBetweenLooks = 16;  // a megabyte
    for (size_t reads = 0;; ++reads) {
        if (look && reads % kReadsBetweenLooks == 0) look();
        const ssize_t n = read(f.get(), buf, sizeof buf);
        if (n < 0) {
            // An interrupted read has delivered nothing, so it is simply tried again; the retry
            // still counts towards the next look.
            if (errno == EINTR) continue;
            throw_io_with_errno(read_failed, errno);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

// ---- records --------------------------------------------------------------------

std::string RecordRef::code() const {
    if (layout == Layout::V3) return read_v3_code({p, kV3CodeOffset + kV3CodeWidth});
    // The stored length is limited to the width of the code field, so a damaged length cannot make
    // the text run on into the fields behind it or past the record.
    const size_t len = std::min<size_t>(load_le<uint32_t>(p + kV2CodeLenOffset), kV2CodeWidth);
    return utf8::lossy(std::string_view(reinterpret_cast<const char*>(p + kV2CodeOffset), len));
}

// With 10 factors, versions 3 and 4 give 36 + 40 = 76 bytes and version 2 gives 68 + 80 = 148.
// Version 1 gives 2116 under ByVersion but 148 under HeaderMustMatch, which reads it with the
// version 2 layout.
uint64_t expected_record_size(const Header& h, SizeRule rule) {
    const bool v3 = h.version == 3 || h.version == 4;
    if (v3) return v3_record_size(h.factor_count);
    if (rule == SizeRule::ByVersion && h.version != 2) return kV1RecordSize;
    return v2_record_size(h.factor_count);
}

std::optional<uint64_t> record_size_problem(const Header& h, SizeRule rule) {
    // Version 1 is read by the array reader at its fixed 2116 bytes: its
    // header's record size is not one of its fields.
    if (rule == SizeRule::ByVersion && h.version != 2 && h.version != 3 && h.version != 4) return std::nullopt;
    const uint64_t expected = expected_record_size(h, rule);
    if (h.record_size == expected) return std::nullopt;
    return expected;
}

// The order of the tests matters: body is meaningful only when the product did not overflow, and
// the header size may be subtracted only once the file is known to be that long, as the difference
// is unsigned. Bytes left over after the counted records are accepted.
bool holds_counted_records(const Header& h, uint64_t stride, uint64_t file_size) {
    uint64_t body = 0;
    // A product beyond 64 bits is larger than any file.
    return !mul_overflows<uint64_t>(h.record_count, stride, &body) && file_size >= kHeaderSize &&
           file_size - kHeaderSize >= body;
}

void check_record_size(const Opened& opened, SizeRule rule, const ReaderMessages& messages) {
    const Header& h = opened.header;
    if (const std::optional<uint64_t> expected = record_size_problem(h, rule))
        throw_value(format_message(messages.size_mismatch, {std::to_string(h.record_size), std::to_string(*expected)}) +
                    file_named(opened.path));
}

RecordPass::RecordPass(const Opened& opened, SizeRule rule, const ReaderMessages& messages, uint64_t window_bytes,
                       ReadStop stop)
    : opened_(opened), window_bytes_(window_bytes), stop_(stop) {
    const Header& h = opened.header;
    check_record_size(opened, rule, messages);
    RecordTable& t = flat_;
    t.version = h.version;
    t.factor_count = h.factor_count;
    // These cases must stay in step with expected_record_size: a layout paired with another
    // layout's stride would read fields from the wrong offsets.
    t.layout = (h.version == 3 || h.version == 4) ? Layout::V3
               : (rule == SizeRule::ByVersion && h.version != 2) ? Layout::V1
                                                                 : Layout::V2;
    const auto file = opened.map.bytes();
    if (h.version == 4) {
        // Version 4 takes its count from the walk over the chunks, not from the header, because a
        // torn last chunk contributes no records. The table's base stays null here; run sets it
        // for each decoded window.
        walked_ = opened.map.read([&] { return walk_counted_v4_chunks(file, h, opened.path); });
        t.stride = h.record_size;
        count_ = static_cast<size_t>(walked_->records);
        sizable_ = static_cast<size_t>(sizable_records(walked_->records, h.record_size, file.size()));
        return;
    }
    // Records follow the header back to back, every one the header counts.
    const uint64_t stride = expected_record_size(h, rule);
    if (!holds_counted_records(h, stride, file.size())) throw_value(messages.truncated + file_named(opened.path));
    t.base = file.data() + kHeaderSize;
    t.count = static_cast<size_t>(h.record_count);
    t.stride = static_cast<size_t>(stride);
    count_ = sizable_ = t.count;
}

// The walk's result doubles as the switch: without one the file is flat and goes out as a single
// piece. The stop is then looked at once here, and any finer checking is left to the callback's
// own loops.
void RecordPass::run(const std::function<void(const RecordTable& records, size_t first)>& piece) const {
    opened_.map.read([&] {
        end_if_stopped(stop_);
        if (!walked_) return piece(flat_, 0);
        size_t first = 0;
        visit_v4_records(opened_.map.bytes(), opened_.header, *walked_, opened_.path,
                         [&](std::span<const uint8_t> records) {
                             end_if_stopped(stop_);
                             // The copy brings along layout, version, factor count and stride;
                             // only base and count belong to the window. The base points at
                             // decoded bytes that are valid during this call alone, so a callback
                             // must not keep it.
                             RecordTable window = flat_;
                             window.base = records.data();
                             window.count = records.size() / window.stride;
                             piece(window, first);
                             // Advanced after the call, so that first is the number of records
                             // already handed out: windows of 1000 and 600 records are passed with
                             // 0 and then 1000.
                             first += window.count;
                         },
                         window_bytes_, [this] { end_if_stopped(stop_); });
    });
}

namespace {
// Whether the bytes of a version 4 file's first chunk, as its head states
// them, end within the file (what they hold is the chunk walk's to judge).
bool only_chunk_fits(std::span<const uint8_t> file) {
    // Without this test the unsigned subtraction below would wrap for a file too short for a chunk
    // head and let a huge length pass.
    if (file.size() < kHeaderSize + kChunkHeaderSize) return false;
    return load_le<uint32_t>(file.data() + kHeaderSize) <= file.size() - kHeaderSize - kChunkHeaderSize;
}
}  // namespace

bool counts_no_records(const Opened& opened) {
    const Header& h = opened.header;
    if (h.version != 4) return h.record_count == 0;
    // A file whose only counted chunk is cut short holds no whole chunk: the
    // torn tail is not yet written, and the file reads as one of its header
    // alone. With more counted chunks, a first one cut short is damage,
    // which the pass raises as the walk finds it.
    const auto file = opened.map.bytes();
    return opened.map.read([&] {
        // A non-zero count means records, except when the single counted chunk is cut short. That
        // case, like a count of zero, goes on to the walk, which decides by what the chunks really
        // hold.
        if (h.record_count != 0 && (h.chunk_count != 1 || only_chunk_fits(file))) return false;
        return walk_counted_v4_chunks(file, h, opened.path).records == 0;
    });
}

// ---- code texts ----------------------------------------------------------------------

void CodeTable::set(size_t i, std::string_view s) {
    // Only the text's own code points are written. The rest of the row is not cleared, so a row
    // must still hold the zeros that grow and widen put there, or the tail of a longer earlier
    // text would remain.
    uint32_t* out = points_.data() + i * width_;
    for (size_t at = 0; at < s.size();) {
        const auto b = static_cast<uint8_t>(s[at]);
        uint32_t cp;
        size_t len;
        // The first byte gives the length and the top bits, and each following byte adds six more.
        // For E4 B8 AD: E4 leaves 4 and length 3, B8 makes it 0x138, AD makes it 0x4E2D.
        if (b < 0x80) cp = b, len = 1;
        else if (b < 0xE0) cp = b & 0x1F, len = 2;
        else if (b < 0xF0) cp = b & 0x0F, len = 3;
        else cp = b & 0x07, len = 4;
        for (size_t k = 1; k < len && at + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[at + k]) & 0x3F);
        *out++ = cp;
        at += len;
    }
}

// A zero marks padding and ends the text, but a text as long as the table is wide has none after
// it, so the width bounds the loop too.
std::string CodeTable::text(size_t i) const {
    std::string out;
    const uint32_t* row = points_.data() + i * width_;
    for (size_t k = 0; k < width_ && row[k] != 0; ++k) {
        const uint32_t cp = row[k];
        // The reverse of set, with the byte count chosen by the size of the code point: 0x4E2D
        // lies below 0x10000 and becomes the three bytes E4 B8 AD.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---- filters ----------------------------------------------------------------------

RecordFilter RecordFilter::from(const std::optional<std::vector<int64_t>>& dates,
                                const std::optional<std::vector<std::string>>& codes) {
    RecordFilter f;
    // An absent list and an empty one differ: without a list every date passes, while an empty
    // list makes an empty set that no date passes. The same holds for codes.
    if (dates) f.dates.emplace(dates->begin(), dates->end());
    if (codes) f.codes.emplace(codes->begin(), codes->end());
    return f;
}

std::optional<std::vector<size_t>> select_records(const RecordTable& table, const RecordFilter& filter,
                                                  ReadStop stop) {
    if (filter.empty()) return std::nullopt;
    constexpr size_t kPiece = 16384;
    // Rounded up, so that a partial piece counts: 40000 records make 3 pieces, and an empty table
    // makes none.
    const size_t pieces = (table.count + kPiece - 1) / kPiece;
    return pool::ordered_concat<size_t>(table.count, pieces, [&](size_t begin, size_t end) {
        end_if_stopped(stop);
        std::vector<size_t> kept;
        for (size_t i = begin; i < end; ++i) {
            const RecordRef r = table.at(i);
            if (!filter.date_passes(r.date())) continue;  // before the code is decoded
            // Looks at the filter first because code() builds a string for each record, which
            // would be wasted when only dates are filtered.
            if (filter.codes && !filter.code_passes(r.code())) continue;
            kept.push_back(i);
        }
        return kept;
    });
}

size_t read_pool_threads() {
    if (inside_a_readers_pool()) return pool::current_pool_threads();
    return pool::global_thread_count();
}

// ---- code numbers --------------------------------------------------------------------

namespace {

// Only a is folded to lower case, so b must already be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Accepts "5.", ".5" and "1e3", and refuses an empty text, a lone "." and "1e". A sign in front is
// refused as well, since the caller has already removed it; this is also what turns away "+-5".
bool is_decimal_syntax(std::string_view s) {
    size_t i = 0, digits = 0;
    const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    while (digit(i)) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_code_number(std::string_view text) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    double v;
    if (iequals(body, "inf") || iequals(body, "infinity")) v = std::numeric_limits<double>::infinity();
    else if (iequals(body, "nan")) v = kNaN;
    else if (!is_decimal_syntax(body)) return std::nullopt;
    else {
        // from_chars accepts no leading plus, one reason the sign is taken off beforehand. When
        // the number is out of range it leaves v unset, so strtod decides instead, on a copy
        // because it needs a terminated string: "1e400" gives infinity and "1e-400" gives 0.
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        if (ec == std::errc::result_out_of_range) {
            const std::string copy(body);
            v = std::strtod(copy.c_str(), nullptr);  // gives inf or 0 as the range demands
        } else if (ec != std::errc() || end != body.data() + body.size()) {
            return std::nullopt;
        }
    }
    // Negating at the end covers infinity and zero too: "-inf" gives minus infinity, and "-0" a
    // negative zero.
    return negative ? -v : v;
}

std::vector<TaskResult> read_legacy_results(const std::string& path, const RecordFilter& filter,
                                            const ReaderMessages& messages, const char* read_failed,
                                            bool* file_empty, ReadStop stop) {
    const ReadLook look = look_of(stop);
    const std::vector<uint8_t> bytes = read_whole_file(path, messages.open_failed, read_failed, look);
    *file_empty = bytes.empty();
    std::vector<TaskResult> results = scan_legacy_backup(bytes, look);
    end_if_stopped(stop);
    if (filter.empty()) return results;
    std::vector<TaskResult> kept;
    for (size_t i = 0; i < results.size(); ++i) {
        // The stop was looked at just before the loop, so the next look falls at the end of each
        // block of results rather than at its start.
        if (i % kResultsBetweenLooks == kResultsBetweenLooks - 1) end_if_stopped(stop);
        if (filter.passes(results[i])) kept.push_back(std::move(results[i]));
    }
    return kept;
}

}  // namespace korvanta::backup

/*
 * Reads, writes and checks the two files of a factor store: a data file made of a header, chunks
 * and an optional projection area, and an idx file holding the factor, date and code dictionaries.
 * An idx is decoded into a FactorDict and a data file's first bytes into a ColblkHeader;
 * stored_chunks then compares the two and walks the chunks, returning those that count and where
 * they end. The header is updated in place, while the idx is replaced by renaming a temporary over
 * it. An append updates the header before the idx, so an idx that lags the header is accepted and
 * one that runs ahead of it is refused.
 */
#include "factors/factor_store_v5_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/little_endian.hpp"
#include "core/torn_tail.hpp"
#include "core/utf8.hpp"
#include "core/zstd_context.hpp"

namespace korvanta::factors {

using backup::load_le;

// ---- errors ------------------------------------------------------------------

void fail(std::string text) { throw StoreError(std::move(text)); }

// The path goes behind the text, so the message still starts with the caller's wording and an
// outer handler can put its own prefix in front.
void fail_in(std::string_view path, std::string text) { fail(std::move(text) + backup::file_named(path)); }

std::string os_text(int error_number) { return proc::os_error_text(error_number); }

// The error number is an argument because the string building here could overwrite errno; callers
// pass errno straight after the failed call.
void fail_errno(std::string_view prefix, int error_number) {
    if (prefix.empty()) fail(os_text(error_number));
    fail(std::string(prefix) + ": " + os_text(error_number));
}

void fail_errno_in(std::string_view path, std::string_view prefix, int error_number) {
    fail_in(path, prefix.empty() ? os_text(error_number) : std::string(prefix) + ": " + os_text(error_number));
}

// Gives decimal values, so bytes 1 and 2 become "[1, 2]" and an empty span "[]"; unprintable bytes
// of a wrong magic stay readable in the message.
std::string byte_list(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string join_path(std::string_view dir, std::string_view name) {
    // An empty folder yields the bare name, relative to the current folder. The early return also
    // keeps back() from being called on an empty string.
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

proc::Fd open_store_file(const std::string& path, std::string_view prefix) {
    try {
        return file_paths::open_regular(path, prefix.empty() ? std::string() : std::string(prefix) + ": ");
    } catch (const std::exception& e) {
        // Only the text survives the change to StoreError, so callers have one type to catch but
        // cannot ask it for the system error number.
        fail(e.what());
    }
}

bool store_file_exists(const std::string& path) {
    try {
        return file_paths::regular_or_missing(path, "");
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void refuse_store_dir_that_is_not_a_folder(const std::string& store_dir, std::string_view prefix) {
    try {
        (void)file_paths::folder_or_missing(store_dir, prefix);
    } catch (const Error& e) {
        // The kind is carried over here, unlike in the helpers above, because project_only tests
        // it to keep a store path that is no folder apart from other I/O failures.
        throw StoreError(e.what(), e.kind());
    }
}

void refuse_unusable_store_paths(const std::string& store_dir, std::string_view folder_prefix) {
    // The folder is looked at first, so its failure is the one reported. The answers about the two
    // files are dropped: those calls are made for the exceptions they throw.
    refuse_store_dir_that_is_not_a_folder(store_dir, folder_prefix);
    (void)store_file_exists(join_path(store_dir, kDataFileName));
    (void)store_file_exists(join_path(store_dir, kIdxFileName));
}

std::string store_output_name(const std::string& path, std::string_view prefix) {
    try {
        return file_paths::output_name(path, prefix.empty() ? std::string() : std::string(prefix) + ": ");
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

files::MappedFile map_whole_file(const std::string& path, std::string_view open_prefix, std::string_view map_prefix) {
    // The descriptor is needed only while the mapping is set up; a mapping stays valid after its
    // descriptor is closed.
    const proc::Fd fd = open_store_file(path, open_prefix);
    return map_open_file(fd.get(), map_prefix, path);
}

files::MappedFile map_open_file(int fd, std::string_view map_prefix, const std::string& path) {
    struct stat st {};
    // The length comes from the descriptor and not from the path, so length and mapping belong to
    // the same file even if another one is renamed over the path meanwhile. Growth after this
    // point is not seen.
    if (::fstat(fd, &st) != 0) fail_errno_in(path, map_prefix, errno);
    files::MappedFile map;
    if (int e = map.map(fd, static_cast<size_t>(st.st_size), path)) fail_errno_in(path, map_prefix, e);
    return map;
}

// ---- the data file's header ----------------------------------------------------

ColblkHeader ColblkHeader::parse(std::span<const uint8_t> b) {
    // The fields lie back to back in little-endian order without padding, the last one filling
    // bytes 36 to 43, so the span must hold at least 44 bytes; nothing here checks that. Values
    // are taken as they stand, and check_identity has to pass before they mean anything.
    ColblkHeader h;
    std::memcpy(h.magic.data(), b.data(), 8);
    h.version = load_le<uint32_t>(b.data() + 8);
    h.record_count = load_le<uint64_t>(b.data() + 12);
    h.factor_count = load_le<uint32_t>(b.data() + 20);
    h.chunk_count = load_le<uint32_t>(b.data() + 24);
    h.date_count = load_le<uint32_t>(b.data() + 28);
    h.code_count = load_le<uint32_t>(b.data() + 32);
    h.projection_offset = load_le<uint64_t>(b.data() + 36);
    return h;
}

std::array<uint8_t, kHeaderSize> ColblkHeader::encode() const {
    // Starts from zeros, and uses the same offsets as parse; a field moved in one must be moved in
    // the other, or stored files are misread.
    std::array<uint8_t, kHeaderSize> b{};
    std::memcpy(b.data(), magic.data(), 8);
    le::store(b.data() + 8, version);
    le::store(b.data() + 12, record_count);
    le::store(b.data() + 20, factor_count);
    le::store(b.data() + 24, chunk_count);
    le::store(b.data() + 28, date_count);
    le::store(b.data() + 32, code_count);
    le::store(b.data() + 36, projection_offset);
    return b;
}

// The magic is compared before the version, since the version field of a foreign file says
// nothing.
void ColblkHeader::check_identity(std::string_view path) const {
    if (magic != kColblkMagic)
        fail_in(path, "colblk 魔数错误: " + byte_list(magic) + "（期望 " + byte_list(kColblkMagic) + "）");
    if (version != kStoreVersion)
        fail_in(path, "不支持的 colblk 版本 " + std::to_string(version) + "，期望 " + std::to_string(kStoreVersion));
}

ColblkHeader make_header(uint64_t record_count, uint32_t factor_count, uint32_t chunk_count, uint32_t date_count,
                         uint32_t code_count, uint64_t projection_offset) {
    ColblkHeader h;
    h.magic = kColblkMagic;
    h.version = kStoreVersion;
    h.record_count = record_count;
    h.factor_count = factor_count;
    h.chunk_count = chunk_count;
    h.date_count = date_count;
    h.code_count = code_count;
    h.projection_offset = projection_offset;
    return h;
}

void write_colblk_header_fields(int fd, uint64_t record_count, uint32_t factor_count, uint32_t chunk_count,
                                uint32_t date_count, uint32_t code_count, uint64_t projection_offset) {
    // The write goes to the descriptor's current position, hence the seek. Under O_APPEND the seek
    // would have no effect on where the bytes land. Afterwards the position stands right behind
    // the header, so a caller that goes on to append must seek again. Nothing is synced here.
    if (::lseek(fd, 0, SEEK_SET) < 0) fail_errno("seek header 失败", errno);
    const auto bytes =
        make_header(record_count, factor_count, chunk_count, date_count, code_count, projection_offset).encode();
    std::string error;
    if (!proc::write_all(fd, bytes, error)) fail("写 header 失败: " + error);
}

// ---- chunks --------------------------------------------------------------------

uint64_t raw_payload_length(uint64_t n, uint64_t factor_count) {
    // Each record takes a 4-byte date id, a 4-byte code id and one 4-byte float per factor: 3
    // records of 2 factors make 3 * (8 + 8) = 48 bytes. The counts come from the file, so the
    // arithmetic saturates; a wrapped product could make an absurd count look like a short chunk.
    return saturating_mul(n, saturating_add(uint64_t{8}, saturating_mul(uint64_t{4}, factor_count)));
}

// A raw payload is not copied: the view points into `stored`, which must outlive its use. A
// compressed one is unpacked into out.decoded and viewed there. True means only that decoding met
// no error; the caller still has to compare the length through payload_length_problem.
bool decode_payload(std::span<const uint8_t> stored, bool compressed, uint64_t limit, Payload& out,
                    std::string* error) {
    if (!compressed) {
        out.view = stored;
        return true;
    }
    // The same Payload may serve many chunks, as in the in-place conversion, so the previous
    // chunk's bytes are dropped first.
    out.decoded.clear();
    const zstd::DecompressionContext context;
    ZSTD_DCtx* ctx = context.get();
    // One byte beyond the limit is enough to prove a payload too long without unpacking the rest:
    // a limit of 48 stops at 49 bytes, which payload_length_problem then reports.
    const uint64_t cap = saturating_add(limit, uint64_t{1});
    const unsigned long long stated = ZSTD_getFrameContentSize(stored.data(), stored.size());
    // A stated size is a hint for the first allocation, never beyond the cap.
    if (stated != ZSTD_CONTENTSIZE_ERROR && stated != ZSTD_CONTENTSIZE_UNKNOWN)
        out.decoded.reserve(static_cast<size_t>(std::min<unsigned long long>({stated, cap, 1ull << 30})));
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    std::vector<uint8_t> piece(ZSTD_DStreamOutSize());
    while (out.decoded.size() < cap) {
        // The output room shrinks near the cap so that the total cannot pass it: with a cap of 49
        // and 40 bytes decoded, at most 9 more are taken.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(piece.size(), cap - out.decoded.size()));
        ZSTD_outBuffer o{piece.data(), room, 0};
        const size_t pending = ZSTD_decompressStream(ctx, &o, &in);
        if (ZSTD_isError(pending)) {
            if (error) *error = ZSTD_getErrorName(pending);
            return false;
        }
        out.decoded.insert(out.decoded.end(), piece.data(), piece.data() + o.pos);
        // Zero means the frame is complete and fully flushed. Input behind the frame's end is not
        // looked at here.
        if (pending == 0) break;
        // The input is used up and the decoder left output room free, so it has nothing more to
        // give: the frame is cut short. If the output was full instead, decoded bytes may still
        // wait inside the decoder and another round is needed.
        if (in.pos == in.size && o.pos < o.size) {
            // The zstd library returns errors as negated codes cast to size_t; building one by
            // hand gives a cut frame the library's own wording.
            if (error) *error = ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_srcSize_wrong));
            return false;
        }
    }
    // Set only after the last insert, since a growing vector may move its bytes and leave an
    // earlier view dangling.
    out.view = out.decoded;
    return true;
}

std::optional<std::string> payload_length_problem(const Payload& p, uint64_t expected) {
    // Decoding stops one byte past the limit, so the true size of an overlong payload is unknown
    // and the text says only that it exceeds the expected one. For 48 expected bytes, 49 reads as
    // "more than 48", while 40 is given as it is.
    if (p.view.size() == expected) return std::nullopt;
    return std::string("解压后") + (p.view.size() > expected ? "超过 " + std::to_string(expected)
                                                               : " " + std::to_string(p.view.size())) +
           " 字节，期望 " + std::to_string(expected) + " 字节";
}

// ---- the dictionary file ---------------------------------------------------------

std::string_view stored_code(std::string_view code) {
    if (code.size() <= kMaxCodeBytes) return code;
    // code[cut] is the first byte left out. If it is a continuation byte, its character began
    // before the cut, so the cut moves back to that character's lead byte and the whole character
    // goes. Applying the function to its own result changes nothing, which lets both code_id and
    // encode_idx call it.
    size_t cut = kMaxCodeBytes;
    // Back off over continuation bytes so that no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(code[cut]) & 0xC0) == 0x80) --cut;
    return code.substr(0, cut);
}

// Without a dot, find returns npos and substr keeps the whole text; "612.SH" becomes "612".
std::string_view code_key(std::string_view stock) { return stock.substr(0, stock.find('.')); }

// The first character alone decides: "612" becomes "612.SH", "830" becomes "830.BJ", and whatever
// matches no case, letters included, gets ".SZ". An empty code stays empty, as it has no first
// character to look at.
std::string add_exchange_suffix(std::string_view code) {
    if (code.empty()) return {};
    std::string out(code);
    switch (code.front()) {
        case '6':
        case '9': return out + ".SH";
        case '4':
        case '8': return out + ".BJ";
        default: return out + ".SZ";
    }
}

namespace {

// The highest id given out is 4294967294, so that the number of entries, too, still fits the
// 32-bit counts in the header and the idx.
uint32_t next_id(size_t size, const char* what) {
    if (size >= std::numeric_limits<uint32_t>::max())
        fail(std::string(what) + "字典已满: 超过 4294967295 个条目");
    return static_cast<uint32_t>(size);
}

}  // namespace

// An id is the position in `dates`, given in order of first occurrence; ids_sound relies on that
// order to recognise ids newer than the idx. A full dictionary throws before anything is changed.
uint32_t FactorDict::date_id(int64_t date) {
    if (auto it = date_ids.find(date); it != date_ids.end()) return it->second;
    const uint32_t id = next_id(dates.size(), "日期");
    dates.push_back(date);
    date_ids.emplace(date, id);
    return id;
}

uint32_t FactorDict::code_id(std::string_view code) {
    // Shortened before the lookup, so the key equals what the idx will hold. Looked up at full
    // length, a long code would miss its own entry once the idx is read back, and get a second id.
    code = stored_code(code);
    if (auto it = code_ids.find(code); it != code_ids.end()) return it->second;
    const uint32_t id = next_id(codes.size(), "股票");
    codes.emplace_back(code);
    code_ids.emplace(std::string(code), id);
    return id;
}

// Undoes additions back to earlier sizes. The keys to erase are read from the vectors, so the maps
// are trimmed before the vectors are. With 5 dates and a date_count of 3, positions 3 and 4 go; a
// count above the current size changes nothing.
void FactorDict::forget_after(size_t date_count, size_t code_count) {
    // New entries are keys the maps did not hold before: erased by key.
    for (size_t i = date_count; i < dates.size(); ++i) date_ids.erase(dates[i]);
    for (size_t i = code_count; i < codes.size(); ++i) code_ids.erase(codes[i]);
    dates.resize(std::min(dates.size(), date_count));
    codes.resize(std::min(codes.size(), code_count));
}

std::vector<uint8_t> FactorDict::encode_idx(uint64_t is_projected) const {
    // The exact size is summed up first, because the writes below move a bare pointer without
    // bounds checks. A change to an entry's layout must be made in this sum as well.
    size_t size = kIdxHeaderSize + 8 * dates.size() + kCodeEntrySize * codes.size();
    for (const auto& name : factor_names) size += 2 + name.size();
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), kIdxMagic.data(), 8);
    le::store(out.data() + 8, kStoreVersion);
    le::store(out.data() + 12, static_cast<uint32_t>(factor_names.size()));
    le::store(out.data() + 16, static_cast<uint32_t>(dates.size()));
    le::store(out.data() + 20, static_cast<uint32_t>(codes.size()));
    le::store(out.data() + 24, is_projected);
    uint8_t* p = out.data() + kIdxHeaderSize;
    for (const auto& name : factor_names) {
        // The length field has 16 bits, so names must satisfy check_factor_names: 65536 bytes
        // would be recorded as length 0 and the reader would lose its place.
        le::store(p, static_cast<uint16_t>(name.size()));
        std::memcpy(p + 2, name.data(), name.size());
        p += 2 + name.size();
    }
    for (int64_t d : dates) {
        le::store(p, d);
        p += 8;
    }
    for (const auto& code : codes) {
        const std::string_view kept = stored_code(code);
        // The rest of the fixed-size entry keeps the zeros the buffer was created with; decode_idx
        // ends the code at the first of them.
        std::memcpy(p, kept.data(), kept.size());
        p += kCodeEntrySize;
    }
    return out;
}

std::string idx_output_name(const std::string& idx_path) { return store_output_name(idx_path, "创建 idx 文件失败"); }

void make_idx_temporary(const std::string& output, std::optional<file_paths::TempFile>& temp) {
    // A temporary under its own lock: a cleaner of leftovers beside the same
    // file (another store whose idx is a link to it) leaves it alone.
    try {
        temp.emplace(output, kIdxTempInfix);
    } catch (const SystemError& e) {
        fail_in(output, "创建 idx 文件失败: " + os_text(e.error_number()));
    }
}

void FactorDict::write_idx(const std::string& path, uint64_t is_projected) const {
    // Encoded completely before a file is made. A failure before the rename leaves the old idx in
    // place.
    const std::vector<uint8_t> bytes = encode_idx(is_projected);
    // The temporary and the rename both use this resolved name instead of `path`, because a rename
    // works only within one file system and must hit the file the temporary was made beside.
    const std::string output = idx_output_name(path);
    std::optional<file_paths::TempFile> temp;
    make_idx_temporary(output, temp);
    std::string error;
    if (!proc::write_all(temp->fd(), bytes, error)) fail_in(path, "写 idx 失败: " + error);
    // Synced before the rename: a power cut leaves the old idx or the new one.
    try {
        temp->replace(output);
    } catch (const file_paths::FolderSyncError& e) {
        // The folder is synced after the rename, so here the new idx is already visible but might
        // not survive a power cut. A separate exception type lets callers tell this from an idx
        // that was not replaced.
        throw UnsyncedIdxError("替换 idx 文件失败: " + std::string(e.what()));  // names the folder
    } catch (const SystemError& e) {
        fail_in(output, "替换 idx 文件失败: " + os_text(e.error_number()));
    }
    // Reached only when both the rename and the folder sync succeeded.
    note_store_write_step(StoreWriteStep::IdxReplaced, path);
}

namespace {
std::atomic<StoreWriteObserver> store_write_observer{nullptr};
}  // namespace

void set_store_write_observer(StoreWriteObserver observer) { store_write_observer.store(observer); }

void note_store_write_step(StoreWriteStep step, const std::string& path) {
    // Loaded once into a local, so the pointer that is tested is also the one called, even if
    // another thread resets the observer in between.
    if (const StoreWriteObserver observer = store_write_observer.load())
        observer(step, path);
}

// Must use the same resolved name and infix as make_idx_temporary, or the leftovers would not be
// matched.
void remove_stale_idx_temporaries(const std::string& idx_path) {
    (void)file_paths::remove_stale_temporaries(idx_output_name(idx_path), kIdxTempInfix);
}

FactorDict::Loaded FactorDict::read_idx(const std::string& path) {
    std::vector<uint8_t> bytes;
    {
        const proc::Fd fd = open_store_file(path, "读取 idx 文件失败 " + debug_quoted(path));
        uint8_t buf[1 << 16];
        // Reads until end of file instead of trusting a size asked beforehand. A read interrupted
        // by a signal is repeated, not reported.
        while (true) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("读取 idx 文件失败 " + debug_quoted(path) + ": " + os_text(errno));
            }
            if (n == 0) break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
    }
    try {
        return decode_idx(bytes);
    } catch (const StoreError& e) {
        // decode_idx sees only bytes and cannot name the file, so the path is added here. Open and
        // read failures name it themselves and stay outside this try.
        fail_in(path, e.what());
    }
}

FactorDict::Loaded FactorDict::decode_idx(std::span<const uint8_t> b) {
    if (b.size() < kIdxHeaderSize) fail("idx header 过短");
    if (!std::equal(kIdxMagic.begin(), kIdxMagic.end(), b.begin())) fail("idx 魔数错误: " + byte_list(b.first(8)));
    const uint32_t F = load_le<uint32_t>(b.data() + 12);
    const uint32_t D = load_le<uint32_t>(b.data() + 16);
    const uint32_t C = load_le<uint32_t>(b.data() + 20);
    Loaded out;
    out.is_projected = load_le<uint64_t>(b.data() + 24);
    FactorDict& dict = out.dict;
    size_t p = kIdxHeaderSize;
    // Counts come from the file: nothing is reserved beyond what the bytes hold.
    for (uint32_t i = 0; i < F; ++i) {
        // Written as a subtraction because p never passes the size, so it cannot wrap: with 40
        // bytes and p at 39, one byte is left and the length field is refused as cut.
        if (b.size() - p < 2) fail("idx 因子名区截断");
        const size_t len = load_le<uint16_t>(b.data() + p);
        p += 2;
        if (b.size() - p < len) fail("idx 因子名截断");
        std::string name(reinterpret_cast<const char*>(b.data() + p), len);
        if (!utf8::is_valid(name)) fail("idx 因子名 utf8 失败: invalid utf-8 sequence");
        dict.factor_names.push_back(std::move(name));
        p += len;
    }
    for (uint32_t i = 0; i < D; ++i) {
        if (b.size() - p < 8) fail("idx 日期区截断");
        const int64_t date = load_le<int64_t>(b.data() + p);
        p += 8;
        // If a date is listed twice, the map keeps the later position while the vector keeps both,
        // so the positions that chunk ids refer to do not shift. Codes below behave alike.
        dict.date_ids[date] = static_cast<uint32_t>(dict.dates.size());
        dict.dates.push_back(date);
    }
    for (uint32_t i = 0; i < C; ++i) {
        if (b.size() - p < kCodeEntrySize) fail("idx 股票区截断");
        const auto* entry = reinterpret_cast<const char*>(b.data() + p);
        p += kCodeEntrySize;
        // A code that fills its whole entry has no terminating zero; find then returns the entry's
        // end and all of its bytes are taken.
        const std::string_view text(entry, std::find(entry, entry + kCodeEntrySize, '\0') - entry);
        if (!utf8::is_valid(text))
            fail("idx 股票 utf8 失败: invalid utf-8 sequence");
        dict.code_ids[std::string(text)] = static_cast<uint32_t>(dict.codes.size());
        dict.codes.emplace_back(text);
    }
    return out;
}

// Guards the field widths encode_idx writes: a 16-bit length per name and a 32-bit number of
// names.
void check_factor_names(std::span<const std::string> names) {
    for (const auto& name : names)
        if (name.size() > kMaxFactorNameBytes)
            fail("因子名过长: " + std::to_string(name.size()) + " 字节，超过 65535 字节限制");
    if (names.size() > std::numeric_limits<uint32_t>::max()) fail("因子数超过 4294967295");
}

// ---- what a store holds ------------------------------------------------------------

void fail_damaged(std::string_view path, uint64_t offset, std::string_view what) {
    fail("colblk 已损坏: " + debug_quoted(path) + " 偏移 " + std::to_string(offset) + ": " + std::string(what));
}

namespace {

// How the ids of a chunk stand to the dictionaries. An append gives a new
// date or code the next id, in the order of first occurrence, and counts it
// in the data file's header before it replaces the idx: ids past the idx are
// sound only as such next ids, up to the header's counts.
enum class Ids { Known, Newer, Bad };

// These are counts, so a valid id is below them. Where the counted value equals the idx's own, no
// id past the idx is accepted.
struct IdBounds {
    uint64_t dates, codes;                  // the idx's dictionaries
    uint64_t counted_dates, counted_codes;  // up to what the header counts (a newer append)
};

// Whether `count` ids are below `known`, or past it only as the next ids
// in order up to `counted`; `newer` is set when one is past `known`.
bool ids_sound(const uint8_t* ids, uint64_t count, uint64_t known, uint64_t counted, bool& newer) {
    // `next` is the lowest id not met so far. With 3 known and 5 counted, ids 1, 3, 3, 4 pass and
    // set `newer`; a 4 before the first 3 skips an id and fails, and a 5 fails because the header
    // does not count it.
    uint64_t next = known;
    for (uint64_t r = 0; r < count; ++r) {
        const uint32_t id = load_le<uint32_t>(ids + 4 * r);
        if (id < known) continue;
        if (id > next || id >= counted) return false;
        next += id == next;
        newer = true;
    }
    return true;
}

// The ids of a chunk of n records whose payload begins with these bytes (a
// cut chunk holds fewer than 8n).
Ids chunk_ids(std::span<const uint8_t> payload, uint64_t n, const IdBounds& b) {
    // The payload holds n date ids, then n code ids, then the values. Only whole ids that are
    // present get checked: with n = 4 and 22 bytes there are 4 dates and (22 - 16) / 4 = 1 code,
    // the last 2 bytes being ignored. With 10 bytes there are 2 dates and no codes; the comparison
    // keeps the subtraction from wrapping.
    const uint64_t present = payload.size();
    const uint64_t dates = std::min(n, present / 4);
    const uint64_t codes = present > 4 * n ? std::min(n, (present - 4 * n) / 4) : 0;
    bool newer = false;
    if (!ids_sound(payload.data(), dates, b.dates, b.counted_dates, newer) ||
        !ids_sound(payload.data() + 4 * n, codes, b.codes, b.counted_codes, newer))
        return Ids::Bad;
    return newer ? Ids::Newer : Ids::Known;
}

// The chunk walk over one store file: what stands at a head offset.
class StoreWalk {
public:
    // `end` is exclusive: the start of the projection area, or the file's size where there is
    // none.
    StoreWalk(std::span<const uint8_t> file, const ColblkHeader& header, const FactorDict& dict, uint64_t end)
        : file_(file), F_(header.factor_count), end_(end),
          known_{dict.dates.size(), dict.codes.size(), dict.dates.size(), dict.codes.size()}, last_(known_) {
        // A projection changes no dictionary: only an unprojected store's idx
        // can lag (check_idx_agrees: never beyond the header's counts).
        if (header.projection_offset == 0) {
            // An idx with 3 dates under a header counting 5 lets ids 3 and 4 through in the last
            // chunk; known_ stays as it is for the chunks before.
            last_.counted_dates = header.date_count;
            last_.counted_codes = header.code_count;
        }
    }

    // The head is the compressed size, 0 for a raw payload, followed by the record count. The
    // caller must know that a full head lies at this offset.
    ChunkEntry entry(uint64_t head) const {
        const uint8_t* raw = file_.data() + head;
        return {head + kChunkHeadSize, load_le<uint32_t>(raw), load_le<uint32_t>(raw + 4)};
    }

    // Only the last counted chunk may name ids an idx not replaced yet lacks.
    torn_tail::Probe probe(uint64_t head, bool last) {
        using torn_tail::Probe;
        // The text describes the latest probe only; left over from an earlier one, it would
        // explain the wrong chunk in the damage message.
        problem_.reset();
        if (end_ - head < kChunkHeadSize) return {Probe::Cut};
        const ChunkEntry c = entry(head);
        const uint64_t length = stored_length(c, F_);
        const uint64_t present = end_ - c.payload_offset;
        // Refused explicitly, since a head of zero bytes would otherwise read as a valid raw chunk
        // with an empty payload.
        if (c.n == 0) problem_ = "记录数为 0";
        else if (length <= present) problem_ = whole_chunk_problem(c, last ? last_ : known_);
        else problem_ = cut_chunk_problem(c, present, last ? last_ : known_);
        if (problem_) return {Probe::Bad};
        // The length covers head and payload, so head + length is where the next chunk starts.
        // Running past the end counts as cut only when the bytes present raised no problem.
        return length <= present ? Probe{Probe::Whole, kChunkHeadSize + length} : Probe{Probe::Cut};
    }
    const std::optional<std::string>& problem() const { return problem_; }

    // Whether a whole chunk names ids past the idx (an append whose idx was
    // not replaced yet).
    bool names_newer_ids(const ChunkEntry& c) const {
        Payload payload;
        // Decoded a second time, and the result is not tested: this is meant only for a chunk that
        // probe has already found whole.
        decode_payload(file_.subspan(c.payload_offset, stored_length(c, F_)), c.compressed_size != 0,
                       raw_payload_length(c.n, F_), payload);
        return chunk_ids(payload.view, c.n, last_) == Ids::Newer;
    }

private:
    // A chunk the writer makes: raw or one zstd frame, of n records whose
    // ids the dictionaries (or the counts of a newer append) hold.
    std::optional<std::string> whole_chunk_problem(const ChunkEntry& c, const IdBounds& bounds) const {
        const uint64_t expected = raw_payload_length(c.n, F_);
        const std::span<const uint8_t> stored = file_.subspan(c.payload_offset, stored_length(c, F_));
        if (c.compressed_size != 0)
            if (auto problem = torn_tail::frame_problem(stored.data(), stored.size(), expected)) return problem;
        Payload payload;
        std::string error;
        if (!decode_payload(stored, c.compressed_size != 0, expected, payload, &error)) return "zstd 解压失败: " + error;
        // Has to come before the id check, because chunk_ids accepts a short payload and would
        // simply check fewer ids.
        if (auto problem = payload_length_problem(payload, expected)) return problem;
        if (chunk_ids(payload.view, c.n, bounds) == Ids::Bad) return std::string("日期或股票 id 超出字典范围");
        return std::nullopt;
    }

    // A chunk that runs past the end is a write cut short only where its
    // bytes so far are: a raw payload's ids, or the start of a zstd frame.
    std::optional<std::string> cut_chunk_problem(const ChunkEntry& c, uint64_t present, const IdBounds& bounds) const {
        const std::span<const uint8_t> bytes = file_.subspan(c.payload_offset, present);
        // Ids inside an incomplete frame are not decoded, so for a compressed chunk only the start
        // of the frame is judged.
        if (c.compressed_size != 0) return torn_tail::cut_frame_problem(bytes.data(), present);
        if (chunk_ids(bytes, c.n, bounds) == Ids::Bad) return std::string("日期或股票 id 超出字典范围");
        return std::nullopt;
    }

    std::span<const uint8_t> file_;
    uint64_t F_;
    uint64_t end_;
    IdBounds known_, last_;
    std::optional<std::string> problem_;
};

// The header's record count against what the walk found: the whole chunks'
// records, and the count a cut last chunk's head states where it is there.
void check_record_count(std::span<const uint8_t> file, const ColblkHeader& header, const torn_tail::Outcome& walked,
                        uint64_t whole_records, std::string_view path) {
    // The 4 is where the record count stands within a chunk head, as in StoreWalk::entry.
    const std::optional<uint64_t> cut_head_records =
        walked.last_cut ? torn_tail::stated_record_count(file, walked.offset, kChunkHeadSize, 4) : std::nullopt;
    if (auto problem = torn_tail::count_problem(walked.last_cut, header.record_count, whole_records, cut_head_records))
        fail_damaged(path, kRecordCountOffset, *problem);
}

}  // namespace

std::optional<AreaProblem> projection_area_problem(std::span<const uint8_t> file, const ColblkHeader& header,
                                                   uint64_t records, AreaCheck depth) {
    // The area is a head with a 32-bit segment count and a 64-bit record count, a table of offset
    // and length pairs, then the segments. Bounds checks the head and the ranges; Whole also
    // demands segments without gaps and verifies each frame, which costs far more. The first
    // problem found is returned with its file offset.
    const uint64_t P = header.projection_offset, size = file.size();
    const auto cut = [&](uint64_t at) {
        return AreaProblem{at, "投影区越界（文件长度 " + std::to_string(size) + "）"};
    };
    // Saturating, so an offset near the 64-bit limit lands beyond the file's size instead of
    // wrapping to a small value that would pass.
    const uint64_t index = saturating_add(P, kProjectionHeadSize);
    if (index > size) return cut(P);
    const uint32_t count = load_le<uint32_t>(file.data() + P);
    const uint64_t N = load_le<uint64_t>(file.data() + P + 4);
    if (count != header.factor_count || N != records)
        return AreaProblem{P, "投影区头部不符: " + std::to_string(count) + " 段 " + std::to_string(N) +
                                  " 条记录，期望 " + std::to_string(header.factor_count) + " 段 " +
                                  std::to_string(records) + " 条记录"};
    if (saturating_mul(kSegmentEntrySize, uint64_t{count}) > size - index) return cut(index);
    // The table was just found to fit the file, so this product cannot overflow. Segments must
    // follow each other directly: if the table ends at 500 and the first segment is 100 bytes
    // long, the second has to start at 600.
    uint64_t expected_at = index + kSegmentEntrySize * count;
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* entry = file.data() + index + kSegmentEntrySize * k;
        const uint64_t offset = load_le<uint64_t>(entry), length = load_le<uint64_t>(entry + 8);
        // The offset is compared first, so size - offset cannot wrap; adding offset and length
        // instead could overflow on damaged values.
        if (offset > size || length > size - offset) return cut(std::min(offset, size));
        if (depth == AreaCheck::Bounds) continue;
        const std::string segment = "投影段 " + std::to_string(k);
        if (offset != expected_at)
            return AreaProblem{index + kSegmentEntrySize * k,
                               segment + " 位于 " + std::to_string(offset) + "，应在 " + std::to_string(expected_at)};
        const uint64_t content = saturating_mul(N, uint64_t{kTripletSize});
        if (auto problem = torn_tail::single_frame_problem(file.data() + offset, length, content))
            return AreaProblem{offset, segment + " 无效: " + *problem};
        expected_at = offset + length;
    }
    return std::nullopt;
}

bool idx_names_more_than_header(const ColblkHeader& header, const FactorDict& dict) {
    // Only an excess in the idx counts. Fewer entries than the header are what an append stopped
    // before its idx replacement leaves behind.
    return dict.dates.size() > header.date_count || dict.codes.size() > header.code_count;
}

void check_factor_count(const ColblkHeader& header, size_t idx_factor_count, std::string_view path) {
    if (header.factor_count != idx_factor_count)
        fail_in(path, "colblk factor_count=" + std::to_string(header.factor_count) + " 与 idx factor_count=" +
                          std::to_string(idx_factor_count) + " 不一致");
}

void check_idx_agrees(const ColblkHeader& header, const FactorDict& dict, std::string_view path) {
    check_factor_count(header, dict.factor_names.size(), path);
    if (idx_names_more_than_header(header, dict))
        fail("colblk 与 idx 不一致: " + debug_quoted(path) + " 的文件头记有 " + std::to_string(header.date_count) +
             " 个日期、" + std::to_string(header.code_count) + " 个股票，idx 却有 " +
             std::to_string(dict.dates.size()) + " 个日期、" + std::to_string(dict.codes.size()) + " 个股票");
}

StoredChunks stored_chunks(std::span<const uint8_t> file, const ColblkHeader& header, const FactorDict& dict,
                           std::string_view path, uint64_t idx_is_projected, AreaCheck projected_area,
                           const std::function<bool()>& stopped) {
    // Comes first because the walk builds on it: chunk lengths follow from the factor count, and
    // the bounds for new ids assume that the header counts at least what the idx holds.
    check_idx_agrees(header, dict, path);
    StoredChunks out;
    const uint64_t P = header.projection_offset;
    const uint64_t size = file.size();
    if (P != 0 && P > size)
        fail_damaged(path, size, "文件在投影区起点 " + std::to_string(P) + " 之前结束");
    // Chunks may not reach into the projection area, so the walk treats its start as the end of
    // the file.
    const uint64_t end = P != 0 ? P : size;
    StoreWalk walk(file, header, dict, end);
    const torn_tail::Outcome walked = torn_tail::walk(
        kHeaderSize, end, header.chunk_count,
        [&](uint64_t head, bool last) {
            // Each probe reads a whole chunk (decoding a compressed one).
            if (stopped && stopped()) throw backup::ReadStopped{};
            return walk.probe(head, last);
        },
        [&](uint64_t head, uint64_t length) {
            out.chunks.push_back(walk.entry(head));
            out.record_count += out.chunks.back().n;
            // Moves only past whole chunks, so a cut chunk at the tail lies beyond out.end.
            out.end = head + length;
        });
    using torn_tail::Outcome;
    if (walked.state == Outcome::Damaged)
        fail_damaged(path, walked.offset,
                     walk.problem() ? "chunk 无效: " + *walk.problem()
                                    : "chunk 越界（文件长度 " + std::to_string(size) + "），文件头计数 " +
                                          std::to_string(header.chunk_count) + " 个 chunk，完整的只有 " +
                                          std::to_string(walked.frames) + " 个");
    // A projected store takes no appends: its counted chunks reach its area whole.
    if (P != 0) {
        // A cut last chunk, tolerated in an unprojected store, is damage here.
        if (walked.state != Outcome::Complete)
            fail_damaged(path, walked.offset, "chunk 未在投影区起点 " + std::to_string(P) + " 处完整结束");
        check_record_count(file, header, walked, out.record_count, path);
        // The area is synced before the header names it, and the idx says
        // projected only after both: with the idx saying not projected, an
        // area that is not whole is a projection a power cut (or a build that
        // synced both at once) left unfinished. The chunks before it hold
        // every record.
        if (idx_is_projected == 0) {
            // The problem is recorded as a flag and not thrown, so the caller still gets the
            // complete chunks.
            out.unfinished_projection =
                projection_area_problem(file, header, out.record_count, AreaCheck::Whole).has_value();
            return out;
        }
        // With the idx saying projected, the same finding is damage and is thrown.
        // `projected_area` sets how deep this check goes.
        if (auto problem = projection_area_problem(file, header, out.record_count, projected_area))
            fail_damaged(path, problem->offset, problem->what);
        return out;
    }
    // A torn tail is cut only behind a header an append can leave: one that
    // counts the whole chunks, or those and the cut last one as its head says.
    check_record_count(file, header, walked, out.record_count, path);
    // The last append counted its chunk but was cut off before its idx.
    if (!walked.last_cut && !out.chunks.empty() && walk.names_newer_ids(out.chunks.back())) {
        // The chunk is taken back after the count check, since the header already includes it.
        // With chunks of 3 and 5 records the header says 8, and the result becomes 3 records
        // ending at the second chunk's head. Offset and count are read before pop_back removes the
        // entry.
        out.end = out.chunks.back().payload_offset - kChunkHeadSize;
        out.record_count -= out.chunks.back().n;
        out.chunks.pop_back();
    }
    return out;
}

}  // namespace korvanta::factors

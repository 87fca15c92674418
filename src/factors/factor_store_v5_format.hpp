// The columnar factor store: byte layouts, the data file's header, chunks,
// the dictionary file and the rule for what a store holds.
//
// A store is a directory holding "factors.colblk" (a 64-byte header, then
// chunks of records appended batch by batch, then after a projection one
// zstd segment per factor) and "factors.idx" (factor names, the date and code
// dictionaries and the `is_projected` flag). All fields are little-endian and
// packed without alignment.
//
// Every failure of a store operation is a `StoreError`: one text, raised to
// Python as IOError. A refusal of what a store file holds names the file:
// in the text ("colblk 已损坏: {path} ..."), or after it (", file={path}").
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "backup/backup_reader.hpp"
#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/mapped_file.hpp"
#include "core/numeric.hpp"
#include "core/quoted.hpp"
#include "core/string_hash.hpp"
#include "error.hpp"

namespace korvanta::factors {

using Magic = std::array<uint8_t, 8>;
inline constexpr Magic kColblkMagic = {'K', 'V', 'F', 'B', 'I', 'N', 'V', '5'};
inline constexpr Magic kIdxMagic = {'K', 'V', 'F', 'B', 'I', 'D', 'X', '5'};
inline constexpr uint32_t kStoreVersion = 5;

inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kRecordCountOffset = 12;  // of the header's u64 `record_count`
inline constexpr uint64_t kChunkHeadSize = 8;
inline constexpr uint64_t kFirstPayloadOffset = kHeaderSize + kChunkHeadSize;
inline constexpr uint64_t kProjectionHeadSize = 12;  // u32 segment count, u64 record count
inline constexpr uint64_t kSegmentEntrySize = 16;    // u64 offset, u64 length
inline constexpr size_t kTripletSize = 12;           // u32 date id, u32 code id, f32 value
inline constexpr int kSegmentZstdLevel = 1;
inline constexpr uint64_t kIdxHeaderSize = 64;
inline constexpr size_t kCodeEntrySize = 16;
inline constexpr size_t kMaxCodeBytes = kCodeEntrySize - 1;
inline constexpr size_t kMaxFactorNameBytes = 65535;
inline constexpr uint32_t kNaNBits = 0x7fc00000u;

inline constexpr char kDataFileName[] = "factors.colblk";
inline constexpr char kIdxFileName[] = "factors.idx";
inline constexpr char kScratchFileName[] = "factors.proj_tmp";
// Beside the file written (the data file's own name, or the file a link at
// it names), as locked temporaries of file_paths renamed over it: the raw
// conversion's new data file, "factors.colblk.tmp.XXXXXX", and the idx,
// "factors.idx.tmp.XXXXXX".
inline constexpr char kConvertedTempInfix[] = ".tmp.";
inline constexpr char kIdxTempInfix[] = ".tmp.";

// ---- errors ------------------------------------------------------------------

class StoreError : public Error {
public:
    // FileNotFound: a store that is not there (yet); NotADirectory: a store
    // folder that is something else; else IO.
    explicit StoreError(std::string text, ErrorKind kind = ErrorKind::IO) : Error(kind, std::move(text)) {}
};
// An idx renamed into place whose folder could not be synced: the new idx
// is there under its name, not durable.
class UnsyncedIdxError : public StoreError {
public:
    using StoreError::StoreError;
};
[[noreturn]] void fail(std::string text);
// `text` followed by the file it is about, ", file={path}", as the backup's
// refusals name theirs (backup::file_named; an empty path adds nothing).
[[noreturn]] void fail_in(std::string_view path, std::string text);
// "{prefix}: {system text}"; an empty prefix gives the system text alone.
[[noreturn]] void fail_errno(std::string_view prefix, int error_number);
// "{prefix}: {system text}, file={path}" (the system text alone before the
// file when the prefix is empty).
[[noreturn]] void fail_errno_in(std::string_view path, std::string_view prefix, int error_number);
std::string os_text(int error_number);

// "[75, 86, 70, ...]": bytes as a bracketed list of decimal numbers.
std::string byte_list(std::span<const uint8_t> bytes);
using text::debug_quoted;
std::string join_path(std::string_view dir, std::string_view name);
// The part of a path before its last "/" (empty when there is none).
std::string parent_dir(const std::string& path);

using file_paths::kEndOfFile;
using file_paths::read_exact_at;

// Opens an existing store file for reading, refusing (StoreError) one that
// is not a regular file without waiting on a pipe; "{prefix}: {why}".
proc::Fd open_store_file(const std::string& path, std::string_view prefix);
// Whether a store file is at `path`; one that is not a regular file (a link
// to nothing included) is refused, a StoreError.
bool store_file_exists(const std::string& path);
// Refuses (StoreError "{prefix}not a directory: {path}") a store directory
// that exists and is not one, or, when it is missing, a folder on its way
// that exists and is not one.
void refuse_store_dir_that_is_not_a_folder(const std::string& store_dir, std::string_view prefix = "");
// The same, and then store files that are there and are not regular files
// ("not a regular file: {path}"): what opening the store would refuse,
// before anything is opened or made.
void refuse_unusable_store_paths(const std::string& store_dir, std::string_view folder_prefix = "");
// The file a store file is replaced under: `path` itself, or the regular
// file a symbolic link at `path` names, so that the link stays and every
// other name of that file sees the new bytes. Refuses what store_file_exists
// refuses, "{prefix}: {why}".
std::string store_output_name(const std::string& path, std::string_view prefix);
// Maps a whole file read-only and closes its descriptor (an empty file gives
// an empty map): open failures "{open_prefix}: {}" (the system text alone
// when the prefix is empty), map failures "{map_prefix}: {}, file={path}". Its reads go
// through `read` (a file cut short under it raises OSError naming `path`).
files::MappedFile map_whole_file(const std::string& path, std::string_view open_prefix, std::string_view map_prefix);
// The same over a descriptor the caller keeps open, the file named `path`.
files::MappedFile map_open_file(int fd, std::string_view map_prefix, const std::string& path);

// ---- the data file's header ----------------------------------------------------

struct ColblkHeader {
    Magic magic{};
    uint32_t version = 0;
    uint64_t record_count = 0;
    uint32_t factor_count = 0;
    uint32_t chunk_count = 0;
    uint32_t date_count = 0;
    uint32_t code_count = 0;
    uint64_t projection_offset = 0;

    // The first 64 bytes of `bytes` (at least that many).
    static ColblkHeader parse(std::span<const uint8_t> bytes);
    std::array<uint8_t, kHeaderSize> encode() const;
    // "colblk 魔数错误: {}（期望 {}）" / "不支持的 colblk 版本 {}，期望 {}",
    // followed by the data file at `path` (fail_in).
    void check_identity(std::string_view path) const;
};

ColblkHeader make_header(uint64_t record_count, uint32_t factor_count, uint32_t chunk_count, uint32_t date_count,
                         uint32_t code_count, uint64_t projection_offset);

// Writes the whole header at offset 0 of the open data file and leaves the
// file position after it ("seek header 失败: {}", "写 header 失败: {}").
void write_colblk_header_fields(int fd, uint64_t record_count, uint32_t factor_count, uint32_t chunk_count,
                                uint32_t date_count, uint32_t code_count, uint64_t projection_offset);

// ---- chunks --------------------------------------------------------------------

// Decoded payload length of a chunk of n records: n * (8 + 4F), saturating.
uint64_t raw_payload_length(uint64_t n, uint64_t factor_count);

// A chunk's decoded payload: `view` points into the map (raw) or into
// `decoded` (compressed). Decoding stops after `limit` + 1 bytes, so a frame
// never expands beyond what its chunk can hold (a longer one shows as
// limit + 1 bytes). Returns false when the zstd frame cannot be decoded.
struct Payload {
    std::span<const uint8_t> view;
    std::vector<uint8_t> decoded;
};
bool decode_payload(std::span<const uint8_t> stored, bool compressed, uint64_t limit, Payload& out,
                    std::string* error = nullptr);
// "解压后 {} 字节，期望 {} 字节" (or "超过") when a payload is not `expected` long.
std::optional<std::string> payload_length_problem(const Payload& p, uint64_t expected);

// ---- the dictionary file ---------------------------------------------------------

struct FactorDict;

// ---- what a store holds ----------------------------------------------------------

struct ChunkEntry {
    uint64_t payload_offset = 0;
    uint32_t compressed_size = 0;  // 0: raw payload
    uint32_t n = 0;
};
// The bytes a chunk's payload takes in the file: compressed_size, or the raw
// payload length.
inline uint64_t stored_length(const ChunkEntry& c, uint64_t factor_count) {
    return c.compressed_size ? c.compressed_size : raw_payload_length(c.n, factor_count);
}

// The chunks a store holds, by the one rule that its readers, `open`, every
// resume and the conversion to raw chunks apply (core/torn_tail.hpp) over
// the `chunk_count` chunks the header counts, from the head at 64 up to the
// projection area (or the file's end). In a store without a projection area
// the list ends at a torn tail: bytes after the counted chunks (an append,
// or a projection, killed before its header), the last counted chunk cut
// short, or a last counted chunk naming the next ids of dictionaries the
// idx does not hold yet (a run killed between its header and its idx).
// Everything else is damage, a StoreError "colblk 已损坏: {path} 偏移
// {offset}: ...": a counted chunk before the last one cut short (two or more
// counted chunks missing), a chunk whose bytes are there but are not one
// (no records, not one zstd frame of its records, ids outside the
// dictionaries, a size that runs past the end while its frame is complete),
// a header whose record count is not one a torn tail leaves (the whole
// chunks' records, or those and the count a cut last chunk's head states),
// and a projected store whose chunks do not reach its area whole or whose
// area is cut. The idx must agree with the header first (check_idx_agrees).
//
// A header naming a projection area that is not whole (its head or index
// missing or cut, a segment not where the writer puts it or not one zstd
// frame of its records) while the idx says not projected is an unfinished
// projection: the store holds the chunks before the area, and
// `unfinished_projection` is set. With the idx saying projected such an
// area is damage; `projected_area` says how far it is checked then.
struct StoredChunks {
    std::vector<ChunkEntry> chunks;
    uint64_t record_count = 0;
    uint64_t end = kHeaderSize;  // where the last chunk kept ends
    bool unfinished_projection = false;
};
// How far a projection area is checked: its head and index in the file
// (`Bounds`, what each read of a segment relies on), or also every segment
// where the writer puts it and one zstd frame of 12 bytes a record (`Whole`).
enum class AreaCheck { Bounds, Whole };
// `stopped` (none: the walk goes to its end) is asked before each chunk;
// once it says yes, the walk throws backup::ReadStopped.
StoredChunks stored_chunks(std::span<const uint8_t> file, const ColblkHeader& header, const FactorDict& dict,
                           std::string_view path, uint64_t idx_is_projected,
                           AreaCheck projected_area = AreaCheck::Bounds, const std::function<bool()>& stopped = {});
struct AreaProblem {
    uint64_t offset = 0;  // where in the data file
    std::string what;
};
// Why the projection area the header names is not what the writer leaves,
// checked to `depth` (nullopt: it is); `records` is what the chunks hold.
std::optional<AreaProblem> projection_area_problem(std::span<const uint8_t> file, const ColblkHeader& header,
                                                   uint64_t records, AreaCheck depth);
// Refuses (StoreError) an idx that is not the data file's: another factor
// count ("colblk factor_count={} 与 idx factor_count={} 不一致, file={path}",
// the text of the writer's resume), or more dates or codes than the header
// counts. The
// header is written before the idx, so the idx may lag behind it (an append
// killed between the two; the walk then holds the ids past the idx to the
// last chunk), never lead it.
// "colblk factor_count={} 与 idx factor_count={} 不一致, file={path}" when the
// data file's header counts other factors than the idx names.
void check_factor_count(const ColblkHeader& header, size_t idx_factor_count, std::string_view path);
void check_idx_agrees(const ColblkHeader& header, const FactorDict& dict, std::string_view path);
// Whether the idx names more dates or codes than the header counts.
bool idx_names_more_than_header(const ColblkHeader& header, const FactorDict& dict);
// "colblk 已损坏: {path} 偏移 {offset}: {what}".
[[noreturn]] void fail_damaged(std::string_view path, uint64_t offset, std::string_view what);


// The code as stored: at most 15 bytes, cut at a UTF-8 sequence boundary.
std::string_view stored_code(std::string_view code);
// The part of a stock name before its first ".".
std::string_view code_key(std::string_view stock);
// The code followed by ".SH" (first character 6 or 9), ".BJ" (4 or 8) or
// ".SZ" (anything else); an empty code stays empty.
std::string add_exchange_suffix(std::string_view code);

struct FactorDict {
    std::vector<std::string> factor_names;
    std::vector<int64_t> dates;      // by date id
    std::vector<std::string> codes;  // by code id
    boost::unordered_flat_map<int64_t, uint32_t> date_ids;
    boost::unordered_flat_map<std::string, uint32_t, text::StringHash, std::equal_to<>> code_ids;

    explicit FactorDict(std::vector<std::string> names = {}) : factor_names(std::move(names)) {}

    // The id of a date or code, given the next one when it is new.
    uint32_t date_id(int64_t date);
    uint32_t code_id(std::string_view code);
    // Forgets the dates and codes after the first `dates` and `codes` (the
    // ones a failed append gave ids).
    void forget_after(size_t dates, size_t codes);

    std::vector<uint8_t> encode_idx(uint64_t is_projected) const;
    // Writes the idx under a temporary name beside it, synced, and renames it
    // over `path` ("创建 idx 文件失败: {}", "写 idx 失败: {}",
    // "替换 idx 文件失败: {}", each naming the file; an UnsyncedIdxError
    // naming the folder when its sync fails after the rename), so a reader
    // never sees a torn idx. Its
    // caller removes the leftovers of killed writes first
    // (remove_stale_idx_temporaries), once per call on the store.
    void write_idx(const std::string& path, uint64_t is_projected) const;

    struct Loaded;
    // The idx at `path`; a refusal of its bytes (decode_idx) names the file.
    static Loaded read_idx(const std::string& path);
    // "idx header 过短", "idx 股票区截断", ...: the texts without a file.
    static Loaded decode_idx(std::span<const uint8_t> bytes);
};

struct FactorDict::Loaded {
    FactorDict dict;
    uint64_t is_projected = 0;
};

// The steps that make a store's writes durable, in the order they happen, for
// a test to watch: the data file's header written, the data file synced, an
// idx renamed into place. The writer syncs its data file before every idx it
// writes, so that an idx never names chunks or a projection area that a power
// cut can take away, and syncs a projection area before the header that
// names it.
enum class StoreWriteStep { HeaderWritten, DataSynced, IdxReplaced };
// Called after each step with the file's path (the data file, the idx); by
// default nothing is called. Set by tests only; may be called from several
// threads at once (the shards append in parallel).
using StoreWriteObserver = void (*)(StoreWriteStep step, const std::string& path);
void set_store_write_observer(StoreWriteObserver observer);
void note_store_write_step(StoreWriteStep step, const std::string& path);

// The file an idx is written to: `idx_path`, or the file a link there names.
std::string idx_output_name(const std::string& idx_path);
// A new idx temporary beside `output` (an idx_output_name) in `temp`; a
// folder that takes no new file is "创建 idx 文件失败: {}" naming `output`.
void make_idx_temporary(const std::string& output, std::optional<file_paths::TempFile>& temp);

// Removes the idx temporaries that killed writes left beside the idx (or
// beside the file a link at it names); a live one, locked, stays.
void remove_stale_idx_temporaries(const std::string& idx_path);

// Refuses factor names that do not fit the idx's u16 length field.
void check_factor_names(std::span<const std::string> names);

}  // namespace korvanta::factors

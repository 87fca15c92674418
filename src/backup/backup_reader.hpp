// The backup file of task results: record layouts, shared decoders and the
// resume key-set reader.
//
// A backup file of versions 1 to 4 starts with a 64-byte little-endian
// header ("KVBACKUP", version, record_count, record_size, factor_count,
// chunk_count). Version 4, the only one written today, holds zstd chunks of
// fixed-size version 3 records; older versions hold raw records. A file
// without the header is a "legacy" backup of serialised TaskResult lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/numeric.hpp"

namespace korvanta::backup {

// ---- the task result -------------------------------------------------------

struct TaskResult {
    int64_t date = 0;       // YYYYMMDD
    std::string code;       // stock code, at most 15 bytes in a v3/v4 record
    int64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::vector<float> facs;

    bool operator==(const TaskResult&) const = default;
};

using TaskKey = std::pair<int64_t, std::string>;

struct TaskKeyHash {
    size_t operator()(const TaskKey& key) const noexcept {
        size_t seed = boost::hash<int64_t>{}(key.first);
        boost::hash_combine(seed, key.second);
        return seed;
    }
};

using TaskKeySet = boost::unordered_flat_set<TaskKey, TaskKeyHash>;

// ---- file layout -------------------------------------------------------------

inline constexpr char kMagic[8] = {'K', 'V', 'B', 'A', 'C', 'K', 'U', 'P'};
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kOffsetVersion = 8;
inline constexpr size_t kOffsetRecordCount = 12;
inline constexpr size_t kOffsetRecordSize = 20;
inline constexpr size_t kOffsetFactorCount = 24;
inline constexpr size_t kOffsetChunkCount = 28;

// Version 3/4 record: date, 16-byte code, timestamp, n f32 factors, checksum.
inline constexpr size_t kV3CodeOffset = 8;
inline constexpr size_t kV3CodeWidth = 16;
inline constexpr size_t kV3MaxCodeBytes = kV3CodeWidth - 1;
inline constexpr size_t kV3TimestampOffset = 24;
inline constexpr size_t kV3FactorOffset = 32;
inline constexpr size_t kV3FixedBytes = 36;

// Version 2 record (and the first 64 bytes of version 1): date, numeric code,
// timestamp, stored factor count, code length, 32 code bytes, f64 factors.
inline constexpr size_t kV2NumericCodeOffset = 8;
inline constexpr size_t kV2TimestampOffset = 16;
inline constexpr size_t kV2StoredCountOffset = 24;
inline constexpr size_t kV2CodeLenOffset = 28;
inline constexpr size_t kV2CodeOffset = 32;
inline constexpr size_t kV2CodeWidth = 32;
inline constexpr size_t kV2FactorOffset = 64;
inline constexpr size_t kV2FixedBytes = 68;

// Version 1 record: always 2116 bytes, 256 f64 factor slots.
inline constexpr size_t kV1RecordSize = 2116;
inline constexpr size_t kV1FactorSlots = 256;

// Chunk header of version 4: compressed_size u32, chunk_record_count u32.
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr int kZstdLevel = 9;

// Record sizes for n factors (64-bit: n comes from a file).
constexpr uint64_t v3_record_size(uint64_t n) { return kV3FixedBytes + 4 * n; }
constexpr uint64_t v2_record_size(uint64_t n) { return kV2FixedBytes + 8 * n; }

template <class T>
T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the platform is little-endian
    return v;
}

struct Header {
    bool has_magic = false;
    uint32_t version = 0;
    uint64_t record_count = 0;
    uint32_t record_size = 0;
    uint32_t factor_count = 0;
    uint32_t chunk_count = 0;
};

// Reads the header fields of `file` (at least kHeaderSize bytes).
Header parse_header(std::span<const uint8_t> file);

// What a refusal of a file's content adds to its text to name the file:
// ", file=" and the path, or nothing when no path is known.
std::string file_named(std::string_view file_name);

// FileNotFoundError "{text}: {why the path cannot be read}, file={path}": a
// backup (or other input) the caller named that is not there.
[[noreturn]] void throw_missing_file(std::string_view text, const std::string& path);

// ---- shared decoders -----------------------------------------------------------

// Code of a v3/v4 record (at least 24 bytes): the code field up to its first
// zero byte, lossily decoded.
std::string read_v3_code(std::span<const uint8_t> record);
// The `factor_count` f32 values from byte 32 of a v3/v4 record.
std::vector<float> read_v3_all_factors(std::span<const uint8_t> record, size_t factor_count);
// Factors column_start..column_end (inclusive) of a v3/v4 record; the caller
// guarantees column_end < n.
std::vector<float> read_v3_factors_range(std::span<const uint8_t> record, size_t column_start,
                                         size_t column_end);

// A decoded version 2 record.
struct DynamicRecord {
    int64_t date = 0;
    uint64_t numeric_code = 0;
    int64_t timestamp = 0;
    uint32_t stored_factor_count = 0;
    uint32_t code_len = 0;
    uint8_t code_bytes[kV2CodeWidth] = {};
    std::vector<float> factors;  // the f64 values narrowed to f32
    uint32_t checksum = 0;

    // Throws ValueError "Insufficient bytes for record" when `bytes` is
    // shorter than 68 + 8 * factor_count.
    static DynamicRecord from_bytes(std::span<const uint8_t> bytes, size_t factor_count);
    // The first min(code_len, 32) code bytes, lossily decoded.
    std::string code() const;
};

// One chunk of a version 4 file: its compressed bytes (inside the file) and
// the record count its header states.
struct ChunkSpan {
    const uint8_t* data;
    size_t size;
    uint32_t record_count;
};

// The whole chunks of a version 4 file in file order, by the torn-tail rule
// of core/torn_tail.hpp over the `chunk_count` chunks the header counts.
// A torn tail (bytes after the counted chunks, or the last counted chunk cut
// short as an unfinished write leaves it) is not yet written. Damage is a
// ValueError naming the offset and, when one is given, the file (",
// file=..."): "chunk 头部越界: offset=..., len=..." or "chunk 数据越界:
// offset=..., compressed_size=..., len=..." for a counted chunk cut short
// before the last one (or two or more counted chunks missing), "chunk 已损坏:
// offset=..., ...: {why}" for a chunk whose bytes are not one zstd frame of
// the records its head counts (also a last one whose size field runs past
// the end while its frame is complete, or one whose head counts more records
// than its frame can decode to: the count never sizes anything).
struct ChunkWalk {
    std::vector<ChunkSpan> chunks;
    uint64_t records = 0;   // the records the whole chunks' heads state
    bool torn = false;      // a torn tail follows the whole chunks
    bool last_cut = false;  // the torn tail is the last counted chunk: fewer whole chunks than counted
    uint64_t end = kHeaderSize;  // where the whole chunks end (and a cut last chunk begins)
};
// `header` is the file's header as the caller read it (before it measured the
// file, so that it counts nothing the file's bytes do not hold yet).
ChunkWalk walk_v4_chunks(std::span<const uint8_t> file, const Header& header, std::string_view file_name = {});
ChunkWalk walk_v4_chunks(std::span<const uint8_t> file, std::string_view file_name = {});
// The walk of every reader and of the writer: the chunks as above, and the
// header's `record_count` checked against them by the rule's
// `torn_tail::count_problem`. It must be the whole chunks' records, or, past
// a last counted chunk cut short or missing, theirs plus what that chunk's
// head states (more than theirs where its head is not there). Anything else
// is damage: "解压后大小不匹配: 期望 ..., 实际 {the whole chunks' total},
// file=..." when every counted chunk is whole, "文件头记录数 ... 与 chunk
// 的记录数不符，应为 ...: chunk_count=..., len=..., file=..." past a cut
// last chunk.
ChunkWalk walk_counted_v4_chunks(std::span<const uint8_t> file, const Header& header,
                                 std::string_view file_name = {});

// Sizes stated by a version 4 file (its frames' content sizes, its chunks'
// record counts) are trusted for one up-front allocation only up to this
// multiple of the file's bytes (backups compress far less); beyond it the
// output grows with what the frames really produce.
inline constexpr uint64_t kTrustedExpansion = 256;

// Of the `records` of `record_size` bytes a version 4 file of `file_bytes`
// bytes states (bounded already by what its frames can decode to, the chunk
// walk's rule), how many one up-front allocation may be sized for.
inline uint64_t sizable_records(uint64_t records, uint64_t record_size, uint64_t file_bytes) {
    if (record_size == 0) return records;
    return std::min(records, saturating_mul(file_bytes, kTrustedExpansion) / record_size);
}

// Records of a version 4 file, decompressed into one buffer.
struct DecodedChunks {
    std::vector<uint8_t> records;
    uint64_t record_count = 0;
    uint32_t record_size = 0;
};

// Walks (`walk_counted_v4_chunks`) and decompresses every chunk of a whole
// version 4 file (header included). Failures throw ValueError with the chunk
// walker's messages ("chunk 头部越界: ...", "chunk 数据越界: ...", "chunk 已损坏:
// ...", "文件头记录数 ...", "解压后大小不匹配: ...") or "zstd 解压失败: ...".
// Never allocates more than the compressed bytes present can expand to.
// Chunks decompress in parallel on the current pool when their frames state
// their sizes; the bytes never depend on that. A torn tail is left out: the
// records are those of the whole chunks (their stated counts). Decompression
// errors name the chunk's offset and the file.
DecodedChunks decompress_all_chunks_v4(std::span<const uint8_t> file, std::string_view file_name = {});
DecodedChunks decompress_all_chunks_v4(std::span<const uint8_t> file, Header header, std::string_view file_name);

// Asked between the pieces of a long read (a legacy backup's bytes read,
// its lists decoded and its results kept, every megabyte or few tens of
// thousands of results; a version 4 chunk larger than a window decoded, every
// few megabytes), on the thread that reads; what it throws (ReadStopped, a
// caller's stop) ends the read. Empty: the read goes to its end.
using ReadLook = std::function<void()>;
inline constexpr size_t kResultsBetweenLooks = 16384;

// Receives the decoded records of a version 4 file piece by piece, in file
// order: whole records, valid only during the call.
using RecordVisitor = std::function<void(std::span<const uint8_t> records)>;

// The decoded records a pass over a version 4 file holds at once: a few
// chunks of the runners' batch sizes, enough to decode them in parallel.
inline constexpr uint64_t kRecordWindowBytes = uint64_t{32} << 20;

// The records of the whole chunks of a version 4 file, as
// decompress_all_chunks_v4 decodes them (the same walk, refusals and torn
// tail), handed to `visit` in file order about `window_bytes` at a time (at
// least one chunk), decoded into a buffer that is reused: for a pass over
// the whole file that keeps only keys or a verdict. Damage is found only as
// the decoding reaches it, so `visit` may have seen records of a file that
// is then refused. `look` is asked, on the calling thread, within the
// decoding of a window that is one chunk (a wide backup's chunk can take a
// good part of a second) and of chunks decoded one by one.
void visit_v4_records(std::span<const uint8_t> file, const Header& header, std::string_view file_name,
                      const RecordVisitor& visit, uint64_t window_bytes = kRecordWindowBytes,
                      const ReadLook& look = nullptr);
// The same over the chunks `walked` found: walk_counted_v4_chunks of this
// file and header, for a caller that sizes its result from their records.
void visit_v4_records(std::span<const uint8_t> file, const Header& header, const ChunkWalk& walked,
                      std::string_view file_name, const RecordVisitor& visit,
                      uint64_t window_bytes = kRecordWindowBytes, const ReadLook& look = nullptr);

// Checksum of one stored record: date and timestamp halves, the 16 code
// bytes and the bit patterns of every value of `facs`.
uint32_t record_checksum(int64_t date, const uint8_t (&code_field)[kV3CodeWidth], int64_t timestamp,
                         std::span<const float> facs);

// ---- compact serialisation of TaskResult lists ---------------------------------------

// Decodes one list at the start of `bytes`; nullopt on truncated input or a
// code that is not valid UTF-8. `consumed` receives the list's encoded size.
// Counts in the input are never trusted for an allocation.
std::optional<std::vector<TaskResult>> decode_result_list(std::span<const uint8_t> bytes, size_t* consumed,
                                                          const ReadLook& look = nullptr);
void encode_result_list(std::span<const TaskResult> results, std::vector<uint8_t>& out);

// Runs the two-phase scan of a legacy backup (length-prefixed batches, then
// bare lists with a 64-byte skip on failure) and returns the results in file
// order.
std::vector<TaskResult> scan_legacy_backup(std::span<const uint8_t> file, const ReadLook& look = nullptr);

// ---- the resume key-set reader ---------------------------------------------------------

// Keys (date, code) of the results stored in `backup_file`, restricted to
// `dates` when given. A missing file gives the empty set. Throws
// korvanta::Error on failures to open, measure or map the file, on a
// damaged version 4 file, on a record size other than its version's and on
// a version 2 or 3 file holding fewer records than its header counts
// ("Backup file appears to be truncated, file=..."). A version 4 file is
// decoded a few chunks at a time: beside the keys it holds no more records.
// `stopped` (none: the read goes to its end) is asked on the calling thread
// every few tens of thousands of records; once it says yes, the read throws
// ReadStopped.
struct ReadStopped {};
TaskKeySet read_existing_backup_with_filter(const std::string& backup_file,
                                            const std::optional<std::vector<int64_t>>& dates,
                                            const std::function<bool()>& stopped = {});
// Reads `backup_file` through as read_existing_backup_with_filter does, with
// the same refusals, keeping no keys: whether a resume could read it.
void check_existing_backup(const std::string& backup_file, const std::function<bool()>& stopped = {});
// The same for a legacy backup.
TaskKeySet read_existing_backup_legacy_with_filter(const std::string& backup_file,
                                                   const std::optional<std::vector<int64_t>>& dates,
                                                   const std::function<bool()>& stopped = {});

}  // namespace korvanta::backup

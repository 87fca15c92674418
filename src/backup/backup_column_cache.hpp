// The column-block cache of a backup file.
//
// A directory beside the backup (its path with ".colblk_cache_v2" appended)
// holds the backup's records rearranged for reading one factor column at a
// time: a dictionary of the distinct dates and codes, one (date id, code id)
// key per row, and the factor values transposed into blocks of `block_cols`
// columns, one zstd-compressed file per block. "manifest.bin" is written
// last and carries the backup's size and modification time, so a cache is
// trusted only for the backup file it was built from, unchanged. Only a
// directory (or a link to one) is taken for the cache: anything else at its
// name is refused as "not a directory" and left as it is.
//
// Generation 2 ("KVCLBKV2") is the one written; generation 1 ("KVCLBKV1",
// uncompressed float64 blocks, 12-byte key entries) is still read.
//
// `build_cache_internal` and `ensure_cache` are the entry points for other
// native callers (the factor pipeline's Parquet export). Nothing is read as
// data before `check_cache` has found the files agreeing with each other.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/child_process.hpp"
#include "error.hpp"

namespace korvanta::backup {

inline constexpr std::string_view kCacheMagicV2 = "KVCLBKV2";
inline constexpr std::string_view kCacheMagicV1 = "KVCLBKV1";
inline constexpr std::string_view kCacheDirSuffixV2 = ".colblk_cache_v2";
inline constexpr std::string_view kCacheDirSuffixV1 = ".colblk_cache_v1";
inline constexpr size_t kManifestSize = 60;
// Ids are u16 and the value 65535 is never given out.
inline constexpr size_t kMaxDictionaryEntries = 65535;
inline constexpr uint64_t kDefaultBlockCols = 32;

struct CacheManifest {
    std::array<char, 8> magic{};
    uint32_t cache_version = 0;
    uint64_t source_size = 0;
    uint64_t source_mtime_secs = 0;
    uint32_t source_mtime_nanos = 0;
    uint64_t record_count = 0;
    uint32_t factor_count = 0;
    uint32_t record_size = 0;
    uint32_t block_cols = 0;
    uint32_t code_count = 0;
    uint32_t date_count = 0;

    std::string_view magic_text() const { return {magic.data(), magic.size()}; }
    bool is_generation2() const { return magic_text() == kCacheMagicV2; }
    uint64_t block_count() const;
    // Width of block b: only the last block may be narrower than block_cols.
    uint64_t block_width(uint64_t b) const;

    std::array<uint8_t, kManifestSize> encode() const;
    // Decodes the first 60 bytes; fewer bytes throw ValueError
    // "解析 manifest.bin 失败: {}".
    static CacheManifest decode(std::span<const uint8_t> bytes);
};

// Size and modification time of a file, to the nanosecond.
struct SourceFingerprint {
    uint64_t size = 0;
    uint64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;

    bool operator==(const SourceFingerprint&) const = default;
};

// Where factor column k lives: block k / block_cols, column k % block_cols.
struct ColumnPosition {
    uint64_t block = 0;
    uint64_t column = 0;
    uint64_t width = 0;
};
ColumnPosition column_position(const CacheManifest& m, uint64_t column_index);

// ---- the directory format ----------------------------------------------------

std::string cache_dir_of(const std::string& backup_file, std::string_view suffix = kCacheDirSuffixV2);
// Refuses (NotADirectoryError "创建缓存目录失败: not a directory: {path}")
// anything at a cache folder's name that is not a directory or a link to one.
void refuse_cache_dir_that_is_not_a_folder(const std::string& cache_dir);
// cache_dir / "blk_{:03}.bin"
std::string block_path(const std::string& cache_dir, uint64_t block);
// Whether a file of the cache is written under `name`: "manifest.bin",
// "meta.bin", "dict_dates.bin", "dict_codes.bin", or a block file's name as
// block_path makes it.
bool is_cache_file_name(std::string_view name);

// OSError "读取 manifest.bin 失败: {}" / ValueError "解析 manifest.bin 失败: {}",
// each ending with ", file={cache_dir}/manifest.bin".
CacheManifest load_manifest(const std::string& cache_dir);
// IOError "写入 manifest.bin 失败: {}".
void save_manifest(const std::string& cache_dir, const CacheManifest& manifest);

// One metadata query of the path: IOError "读取源文件元数据失败: {}", or
// ValueError "源文件时间戳无效: {}" for a time before the epoch.
SourceFingerprint source_fingerprint(const std::string& backup_file);
// The same taken from an open descriptor, so it describes what is read.
SourceFingerprint source_fingerprint_of_descriptor(int fd);

bool validate_v2_cache_files(const std::string& cache_dir, const CacheManifest& manifest);
bool validate_v1_cache_files(const std::string& cache_dir, const CacheManifest& manifest);
// Structure rules of the generation named by the manifest (no fingerprint):
// the manifest's magic must match its cache_version and block_cols is not 0.
bool cache_structure_is_valid(const std::string& cache_dir, const CacheManifest& manifest);

// The manifest of a cache in `cache_dir` whose structure is sound
// (cache_structure_is_valid), or none; no source is consulted.
std::optional<CacheManifest> try_get_sound_manifest(const std::string& cache_dir);
// A manifest that may be relied on for `backup_file` as it is now, or none.
// Only the fingerprint's errors are raised.
std::optional<CacheManifest> try_get_valid_manifest(const std::string& cache_dir,
                                                    const std::string& backup_file);

// ---- building -----------------------------------------------------------------

// Whether the caller of a build wants it stopped, asked between its steps
// (records, chunks, blocks and the pieces of their frames, key files): a
// flag another thread sets, or a check the build runs on the calling thread
// (one that needs the interpreter lock, which the caller then holds for the
// whole build). Once it said yes it stays yes, without asking again.
class StopRequest {
public:
    StopRequest() = default;
    StopRequest(const std::atomic<bool>* flag) : flag_(flag) {}  // NOLINT: a flag is a request
    explicit StopRequest(std::function<bool()> check) : check_(std::move(check)) {}

    bool requested() const {
        if (!requested_) requested_ = (flag_ && flag_->load(std::memory_order_relaxed)) || (check_ && check_());
        return requested_;
    }

private:
    const std::atomic<bool>* flag_ = nullptr;
    std::function<bool()> check_;
    mutable bool requested_ = false;
};

// Thrown by the calls that have nothing to return once a build they made was
// stopped (ensure_cache and the reads through it).
struct CacheBuildStopped {};

// ---- the readers' lock ------------------------------------------------------------

// The readers' lock of a cache folder: the file "colblk_readers.lock" there
// (readers_lock.cpp). Every reader holds a share of it from before it opens
// the manifest until it has opened every file it needs (or, holding more
// blocks than it may keep open, until it has read the last one), and takes
// no other lock; a publish holds it alone only while it switches the old
// cache's files for the new ones, and so does a removal of what a failed
// build put in the cache folder. A reader thus reads one cache whole, waits
// only for a switch, never for a build, and decides that a cache is damaged
// only while no switch runs. A reader that may build lets go of its share
// before it builds: a publish never waits on its own caller.
inline constexpr std::string_view kReadersLockName = "colblk_readers.lock";
std::string readers_lock_path(const std::string& cache_dir);

// The block files a reader keeps open after it let go of its share; one
// that needs more reads them under its share.
inline constexpr uint64_t kMaxBlocksHeldOpen = 256;

class ReadersLock {
public:
    // A reader's share: waits, looking at `stop`, while a switch runs; none
    // once the stop said yes. Without the file (a folder no build of this
    // module has written to yet, or no folder) it holds nothing: appeared()
    // then tells whether a build made the file meanwhile. A lock file there
    // that the reader cannot open is its OSError (PermissionError), never a
    // read without a share.
    static std::optional<ReadersLock> shared(const std::string& cache_dir, const StopRequest& stop);
    // A switch's hold, taken under the cache's writer lock: makes the file
    // when it is missing, keeps new readers out and waits for the readers
    // running now; none once the stop said yes. In a read-only filesystem it
    // holds nothing (nothing there can change).
    static std::optional<ReadersLock> exclusive(const std::string& cache_dir, const StopRequest& stop);

    bool held() const { return static_cast<bool>(fd_); }
    bool appeared() const;
    // Whether what was held still holds: the path names the file locked
    // (without a file: none appeared), and the cache folder's manifest is
    // the one the reader found once it held its share (or none, as then). A
    // reader whose file was removed or replaced meanwhile, or that may have
    // seen a switch, reads again.
    bool still_in_place() const;
    // The lock file as readable as `file` (the new cache's manifest): every
    // reader of the cache can take its share.
    void readable_as(const std::string& file) noexcept;
    // A switch's look before each change it makes: where the path no longer
    // names the file held alone (removed, or replaced by another), the file
    // it names now is taken alone (made when missing), as readable as
    // before, once the readers that came in on it are done; false once the
    // stop said yes meanwhile.
    bool still_alone(const StopRequest& stop);
    // The file goes with a cache folder a failed first build takes away:
    // only under an exclusive hold, so a share of it is never taken on a
    // file no longer there (a reader looks again).
    void remove_file() noexcept;

private:
    ReadersLock() = default;
    void apply_mode() const noexcept;

    // A reader's look at the cache folder's manifest once it holds its share.
    class ManifestSeen {
    public:
        ManifestSeen() = default;
        explicit ManifestSeen(const std::string& path);
        // The same file there as then, or none as then.
        bool still_there() const;

    private:
        std::string path_;
        proc::Fd fd_;
        bool there_ = false;
        dev_t dev_ = 0;
        ino_t ino_ = 0;
    };

    proc::Fd fd_;
    std::string dir_;
    std::string path_;
    ManifestSeen manifest_;       // a reader's
    std::optional<mode_t> mode_;  // a switch's: set by readable_as
};

// Runs read() under a share of the readers' lock of `cache_dir` and returns
// what it returns; ReadStopped once `stop` ended the wait for a switch.
// A read whose lock file was removed or replaced meanwhile, or which had
// none and finds one made meanwhile, or whose cache folder's manifest is no
// longer the one it found (a build may have switched the cache under it),
// runs again.
template <class Read>
auto read_held(const std::string& cache_dir, const StopRequest& stop, const Read& read) {
    for (;;) {
        std::optional<ReadersLock> hold = ReadersLock::shared(cache_dir, stop);
        if (!hold) throw ReadStopped{};
        try {
            auto result = read();
            if (hold->still_in_place()) return result;
        } catch (...) {
            if (hold->still_in_place()) throw;
        }
    }
}

struct BuildResult {
    std::string cache_dir;
    CacheManifest manifest;
    bool rebuilt = false;
    bool stopped = false;  // `stop` ended the build: nothing of it is left, the next build makes it
};

// Reuses the valid generation-2 cache of `backup_file` (unless
// `force_rebuild`), otherwise rebuilds it from a version 2, 3 or 4 backup.
// `memory_budget_gb` bounds the block buffers of one pass over the backup
// (default: a third of the system memory).
//
// The files are written into a folder of the build's own inside the cache
// folder (marked as the build's by a file it writes there first), the
// manifest last; only once that folder holds a whole cache on the disk does
// it take the cache folder's place: the old manifest goes, the new files are
// linked in and a new manifest names them. The cache there before, valid
// (one a forced rebuild finds) or stale, stays whole until then, and from
// then on the build's folder is whole: a build that fails or is killed while
// it puts the cache in place leaves it there, for the readers (ensure_cache)
// and for the next build, which puts it in place first. A build that fails
// before, or that finds `stop` requested, leaves nothing it wrote: its files
// and its folder go, and so does the cache folder when the build made it
// (unless readers hold it until `stop` says yes: the next build tidies); it
// then raises its error, or returns stopped, within moments.
//
// The valid cache a build reuses is looked for under a share of the
// readers' lock (a switch of another build is never taken for a missing
// cache), and once more when the build holds the writer lock: one that
// another build made meanwhile is reused unless `force_rebuild`. The switch
// above, and the removal of what a failed build put in the cache folder, run
// under the readers' lock held alone, waiting for the readers only until
// `stop` says yes (the switch looks before each change that the lock file is
// still the one it holds, ReadersLock::still_alone); the build itself, and its sweep of the folders killed
// builds left (which readers never open), do not.
BuildResult build_cache_internal(const std::string& backup_file, uint64_t block_cols, bool force_rebuild,
                                 std::optional<double> memory_budget_gb, const StopRequest& stop = {});

struct CacheLocation {
    std::string cache_dir;
    CacheManifest manifest;
    // In the folder of a build inside the cache folder: the whole cache a
    // build that failed or was killed while it put it in place left there.
    bool in_build_folder = false;
};

// The valid cache of `backup_file` (generation 2 first, then the whole one
// a build left in its folder, then generation 1); a missing or stale one is
// built with 32 columns per block when `build_if_missing` (CacheBuildStopped
// when `stop` ended that build), else FileNotFoundError
// "缓存不存在或已失效，请先构建缓存". The folders killed builds left beside a
// valid cache stay for the next build's sweep: a read takes no lock alone.
CacheLocation ensure_cache(const std::string& backup_file, bool build_if_missing, const StopRequest& stop = {});
// Where the valid cache of `backup_file` is, in ensure_cache's order,
// building nothing. `built`: the manifest of a cache the caller built, which
// is taken also once the backup changed after its build.
std::optional<CacheLocation> find_cache(const std::string& backup_file,
                                        const std::optional<CacheManifest>& built = std::nullopt);

// Reads, with `read`, the cache that `find` finds (ensure_cache,
// locate_cache_dir). A cache read in a build's folder may meanwhile be put
// in place by another process's build, which then removes that folder:
// should the read fail and the cache now be found elsewhere, it is read
// there, once. Any other failure is the read's.
template <class Find, class Read>
auto read_found_cache(const Find& find, const Read& read) {
    const CacheLocation at = find();
    if (!at.in_build_folder) return read(at);
    std::optional<CacheLocation> moved;
    const auto found_elsewhere = [&] {
        CacheLocation again = find();
        if (again.cache_dir != at.cache_dir) moved = std::move(again);
        return moved.has_value();
    };
    try {
        return read(at);
    } catch (const Error&) {
        if (!found_elsewhere()) throw;
    } catch (const SystemError&) {
        if (!found_elsewhere()) throw;
    }
    return read(*moved);
}

// Memory budget in bytes: the given gigabytes (saturating), else a third of
// the system memory, else a third of 128 GiB.
uint64_t memory_budget_bytes(std::optional<double> memory_budget_gb);
// Blocks filled in one pass over the backup.
uint64_t compute_group_size(uint64_t record_count, uint64_t block_cols, uint64_t blocks, uint64_t budget);

// Keys of the records in record order and the rows they get.
struct CacheKeys {
    std::vector<int64_t> dates;      // date dictionary, by date id
    std::vector<std::string> codes;  // code dictionary, by code id, as "dict_codes.bin" reads back
    std::vector<uint16_t> date_ids;  // per record
    std::vector<uint16_t> code_ids;  // per record
};

// Assigns dictionary ids in order of first occurrence; ValueError
// "日期数量 {} 超过 65535 限制" / "代码数量 {} 超过 65535 限制" after the pass.
// A code is known by the text its 16-byte entry reads back as (cut to 15
// bytes, up to a zero byte, lossy UTF-8): codes that read back alike share
// one id, so that the dictionary's entries stay distinct and no two of
// its ids stand for one text.
class CacheKeyBuilder {
public:
    explicit CacheKeyBuilder(uint64_t expected_records = 0);
    void add(int64_t date, std::string_view code);
    uint64_t records() const { return keys_.date_ids.size(); }
    CacheKeys finish() &&;

private:
    CacheKeys keys_;
    boost::unordered_flat_map<int64_t, uint32_t> date_index_;
    boost::unordered_flat_map<std::string, uint32_t, StringHash, std::equal_to<>> code_index_;    // by code
    boost::unordered_flat_map<std::string, uint32_t, StringHash, std::equal_to<>> stored_index_;  // by entry
};

// The text a code's "dict_codes.bin" entry reads back as.
std::string stored_code_text(std::string_view code);

// Record indices ordered by (date id, code id); records with equal keys keep
// their record order.
std::vector<uint64_t> row_order(const CacheKeys& keys);
// row_of[record] = its row: the inverse of the row order (`Row` holds every row).
template <class Row = uint64_t>
std::vector<Row> rows_of_records(std::span<const uint64_t> order) {
    std::vector<Row> row_of(order.size());
    for (size_t row = 0; row < order.size(); ++row) row_of[order[row]] = static_cast<Row>(row);
    return row_of;
}

// ---- reading ------------------------------------------------------------------

// One "dict_codes.bin" entry: the bytes up to the first zero, lossy UTF-8.
std::string read_code_from_dict16(std::span<const uint8_t> entry);
// Why a generation-2 block whose head states `stated` bytes, followed by a
// frame that starts with `frame`, cannot be a block of `record_count` rows
// × `width` columns; none when it can.
std::optional<std::string> block_head_problem(uint64_t stated, std::span<const uint8_t> frame, uint64_t record_count,
                                              uint64_t width);
// One factor column (`record_count` values in row order) of a generation-2
// block file's content; a short or damaged block, or one whose stated or
// framed length is not that of `record_count` × `width` cells, is a
// ValueError (the caller names the block file).
// Only the cells up to the column's last one are decompressed, through a
// window of a fixed size: the column is all that is kept.
std::vector<double> read_factor_from_v2_block(std::span<const uint8_t> block, uint64_t record_count,
                                              uint64_t width, uint64_t column);
// The same read from the block file at `path`, in pieces, so that the frame
// is not held whole either; a failed open or read is an error of "读取块文件失败"
// naming the file, a damaged block a CacheDamage (declared below) naming it.
// `stop` is looked at between the pieces (ReadStopped). `held`: the file
// already open (CheckedCache::block_file), read instead of the name.
std::vector<double> read_factor_from_v2_block_file(const std::string& path, uint64_t record_count,
                                                   uint64_t width, uint64_t column, const StopRequest& stop = {},
                                                   const proc::Fd* held = nullptr);

// The keys of generation 2 are ids into the dictionaries; generation 1 gives
// the dates themselves and u32 indices into "codes.bin".
struct CompactColumn {
    bool generation2 = true;
    std::vector<uint32_t> date_ids;  // generation 2
    std::vector<uint16_t> code_ids;  // generation 2
    std::vector<int64_t> dates;      // generation 1
    std::vector<uint32_t> code_ids_v1;
    std::vector<double> factor;
};

// Opens a cache directory named by the caller: structure only, no source.
CacheManifest open_cache_dir(const std::string& cache_dir);
// Where the cache of a cache directory named by the caller is, by structure
// alone (no source): in the directory itself when its cache is sound, else
// the whole one a build that failed or was killed while it put it in place
// left in its folder there (the rule of ensure_cache); without either, the
// errors of open_cache_dir on the directory itself.
CacheLocation locate_cache_dir(const std::string& cache_dir);

// A cache that contradicts itself: ValueError naming the file that does.
class CacheDamage : public Error {
public:
    explicit CacheDamage(std::string message) : Error(ErrorKind::Value, std::move(message)) {}
};

// A cache whose files agree with each other as the format fixes them, with
// the keys that were checked: every read takes its rows and codes from here,
// never from a second read of the files.
struct CheckedCache {
    std::string dir;
    CacheManifest manifest;
    std::vector<uint8_t> meta;        // "meta.bin": the key of every row
    std::vector<int64_t> dates;       // generation 2: the date of each date id
    std::vector<std::string> codes;   // the code text of each code id
    // Each block file as the check opened it, by block: the cache's bytes
    // whatever a switch puts at their names later. Empty (the blocks are
    // read by name, under the share) beyond kMaxBlocksHeldOpen blocks or
    // where one could not be opened.
    std::vector<proc::Fd> blocks;

    bool blocks_open() const { return blocks.size() == manifest.block_count(); }
    // Block b's file, open (null when the blocks are read by name).
    const proc::Fd* block_file(uint64_t b) const { return blocks_open() ? &blocks[b] : nullptr; }
};

// One pass over the keys (CacheDamage naming the file on the first rule
// broken; a read that fails is the reader's OSError):
// - the dictionaries hold `date_count` / `code_count` (at most 65535)
//   distinct entries, and every entry is used by a row ("meta.bin" has
//   `record_count` rows, each id within its dictionary);
// - generation 2: rows ascend by (date id, code id), equal keys allowed;
// - the blocks are those of `factor_count` and `block_cols`: none beyond
//   them, each one's head and frame header state the length its width
//   gives, and its frame ends exactly at the file's end, as the headers of
//   its zstd blocks give (a few short reads per block, nothing decompressed).
// A frame whose structure is sound but whose bytes are not is found by the
// read that decodes it (a CacheDamage naming the block file).
// `stop` is looked at between the rows and the blocks (ReadStopped).
CheckedCache check_cache(const std::string& cache_dir, const CacheManifest& manifest, const StopRequest& stop = {});
// locate_cache_dir, then check_cache (read_found_cache), under a share of the
// readers' lock; the build folders left beside a sound cache go afterwards
// when no build runs and no reader reads.
CheckedCache open_checked_cache_dir(const std::string& cache_dir, const StopRequest& stop = {});

// How a read of a backup's cache builds one (read_checked_cache_of).
struct CacheBuildChoice {
    uint64_t block_cols = kDefaultBlockCols;
    std::optional<double> memory_budget_gb;
};
struct CacheReadOutcome {
    bool stopped = false;  // `stop` ended a build: nothing was read
    bool built = false;    // a build of this call wrote the cache
};
// The cache of `backup_file` found (find_cache), checked and given to
// `read`, under a share of the readers' lock of its folder: whatever another
// process builds or switches meanwhile, `read` sees one cache whole. Where
// building is allowed, a missing or stale cache is built (`choice`), and a
// damaged one (judged under the share: never one a switch seemed to damage;
// `read` may find a block damaged too) is built again once, after a line on
// standard error that says why ("⚠️ 列缓存已损坏，重新构建: {damage}"), with
// its own block_cols where its block files bear that field out; each build
// runs after the share is let go, and the read runs again on what the cache
// folder then holds. Otherwise the missing cache is FileNotFoundError
// "缓存不存在或已失效，请先构建缓存" and the damage its CacheDamage.
CacheReadOutcome read_checked_cache_of(const std::string& backup_file, bool build_if_missing, const StopRequest& stop,
                                       const std::function<void(CheckedCache&)>& read,
                                       const CacheBuildChoice& choice = {});
// The checked cache of `backup_file` (read_checked_cache_of), kept after
// the share is let go. CacheBuildStopped when `stop` ended a build.
CheckedCache ensure_checked_cache(const std::string& backup_file, bool build_if_missing,
                                  const StopRequest& stop = {});
// The checked cache of `built` (a build's or reuse's result), as
// read_checked_cache_of reads it (`block_cols` and the budget for a build);
// `built` then describes what was read. `stop` as for build_cache_internal:
// none when a build was stopped.
std::optional<CheckedCache> checked_or_rebuilt(const std::string& backup_file, BuildResult& built,
                                               const StopRequest& stop = {},
                                               uint64_t block_cols = kDefaultBlockCols,
                                               std::optional<double> memory_budget_gb = std::nullopt);

// A damaged block that the read finds (a frame its opening could not judge)
// is a CacheDamage naming the block file.
CompactColumn read_compact_column(const CheckedCache& cache, uint64_t column_index, const StopRequest& stop = {});
// One column of the cache of `backup_file`, read under the share
// (read_checked_cache_of). CacheBuildStopped when `stop` ended a build.
CompactColumn read_cached_column(const std::string& backup_file, uint64_t column_index, bool build_if_missing,
                                 const StopRequest& stop = {});
// Checks the cache (check_cache), then reads the column.
CompactColumn read_compact_column(const std::string& cache_dir, const CacheManifest& manifest,
                                  uint64_t column_index);
// One column of the cache of a cache directory named by the caller: its
// cache is found (locate_cache_dir), checked and read (read_found_cache).
CompactColumn read_compact_column_of_cache_dir(const std::string& cache_dir, uint64_t column_index,
                                               const StopRequest& stop = {});
// Code texts by code id, of a cache check_cache has checked.
std::vector<std::string> read_codebook(const std::string& cache_dir, const CacheManifest& manifest);

}  // namespace korvanta::backup

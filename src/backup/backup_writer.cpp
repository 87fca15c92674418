#include "backup/backup_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "backup/backup_reader/scan.hpp"
#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "core/rerun_advice.hpp"
#include "core/writer_lock.hpp"
#include "error.hpp"

namespace korvanta::backup {
namespace {

constexpr uint32_t kWrittenVersion = 4;
constexpr char kWriteFailed[] = "无法写入备份文件: ";
// The temporaries a run creating the file writes its header into.
constexpr char kCreatingInfix[] = ".creating.";
// Creations and removals by other runs survived before giving up.
constexpr int kOpenAttempts = 16;

[[noreturn]] void fail_errno(int err) { throw_io(std::strerror(err)); }
[[noreturn]] void fail_sync(int err, const std::string& path) { throw_io(sync_failure_text(std::strerror(err), path)); }

// A first header that could not be written: the file is named, and a full
// disk says so. The errno stays (a missing folder is FileNotFoundError).
[[noreturn]] void fail_first_header(int err, const std::string& path) {
    const std::string reason = std::strerror(err);
    throw SystemError(err, kWriteFailed + reason + file_named(path) + text::disk_full_advice(reason, ""));
}

// Positional reads and writes on a descriptor the caller owns.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    // Whole-buffer positional write; returns 0 or errno.
    int write_at(const void* data, size_t size, off_t at) const {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = pwrite(fd_, p, size, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += n, size -= static_cast<size_t>(n), at += n;
        }
        return 0;
    }
    void read_at(void* data, size_t size, off_t at) const {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = pread(fd_, p, size, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_errno(errno);
            }
            if (n == 0) throw_io("unexpected end of file");
            p += n, size -= static_cast<size_t>(n), at += n;
        }
    }
    uint64_t size() const {
        struct stat st;
        if (fstat(fd_, &st) != 0) fail_errno(errno);
        return static_cast<uint64_t>(st.st_size);
    }

private:
    int fd_;
};

template <class T>
void store_le(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The kept records of a batch, compressed as one chunk.
struct Chunk {
    std::vector<uint8_t> bytes;  // chunk header + compressed records
    uint32_t records = 0;
};

Chunk build_chunk(std::span<const TaskResult> results, size_t n, uint32_t record_size) {
    std::vector<uint8_t> raw;
    raw.reserve(checked_mul<size_t>(results.size(), record_size, "batch too large"));
    size_t kept = 0;
    for (const TaskResult& r : results) {
        if (r.code.size() > kV3MaxCodeBytes) {
            std::fprintf(stderr, "WARNING: 跳过无效记录: 代码 '%s' 长度 %zu 超过 15 字节限制\n", r.code.c_str(),
                         r.code.size());
            continue;
        }
        raw.resize(raw.size() + record_size);
        encode_v4_record(r, n, raw.data() + raw.size() - record_size);
        ++kept;
    }
    Chunk c;
    if (kept == 0) return c;
    if (kept > std::numeric_limits<uint32_t>::max()) throw_value("too many records for one chunk");
    c.records = static_cast<uint32_t>(kept);
    const size_t bound = ZSTD_compressBound(raw.size());
    c.bytes.resize(kChunkHeaderSize + bound);
    const size_t z = ZSTD_compress(c.bytes.data() + kChunkHeaderSize, bound, raw.data(), raw.size(), kZstdLevel);
    if (ZSTD_isError(z)) throw_runtime(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(z));
    if (z > std::numeric_limits<uint32_t>::max()) throw_value("compressed chunk larger than 4 GiB");
    c.bytes.resize(kChunkHeaderSize + z);
    store_le<uint32_t>(c.bytes.data(), static_cast<uint32_t>(z));
    store_le<uint32_t>(c.bytes.data() + 4, c.records);
    return c;
}

void header_fields(uint8_t (&header)[kHeaderSize], uint64_t records, uint32_t record_size, size_t n,
                   uint32_t chunks) {
    std::memcpy(header, kMagic, sizeof kMagic);
    store_le<uint32_t>(header + kOffsetVersion, kWrittenVersion);
    store_le<uint64_t>(header + kOffsetRecordCount, records);
    store_le<uint32_t>(header + kOffsetRecordSize, record_size);
    store_le<uint32_t>(header + kOffsetFactorCount, static_cast<uint32_t>(n));
    store_le<uint32_t>(header + kOffsetChunkCount, chunks);
}

// A step of a write that failed: the system's error, and whether the sync failed.
struct Failed {
    int err = 0;
    bool in_sync = false;
    explicit operator bool() const { return err != 0; }
};

// Writes `size` bytes at `at` and syncs them: a header written after counts
// nothing that could still be lost with a power cut.
Failed write_synced(const File& f, const void* data, size_t size, uint64_t at) {
    if (const int err = f.write_at(data, size, static_cast<off_t>(at))) return {err, false};
    if (const int err = file_paths::sync_data_fd(f.fd())) return {err, true};
    return {};
}

// A failed write keeps the system's text (the callers name the file); a
// failed sync names the file and says it was the sync.
[[noreturn]] void fail_step(const Failed& failed, const std::string& path) {
    if (failed.in_sync) fail_sync(failed.err, path);
    fail_errno(failed.err);
}

// Where the next chunk goes and what the header then counts.
struct Held {
    uint64_t end = kHeaderSize;  // end of the last whole chunk
    uint64_t records = 0;
    uint32_t chunks = 0;
    bool last_cut = false;  // the header counts a last chunk cut short or missing as well
};

// The chunks the file holds by the readers' rule: bytes past the counted
// chunks are the remains of an interrupted append, and so is a torn last
// counted chunk (the header written before its bytes reached the disk),
// which the next chunk replaces. Damage, a header count that disagrees with
// the chunks included, is refused as the readers refuse it.
Held held_chunks(const File& f, uint64_t file_size, const Header& h, const std::string& path) {
    MappedFile map;
    if (const int err = map.map(f.fd(), static_cast<size_t>(file_size), path)) fail_errno(err);
    const ChunkWalk walked = map.read([&] { return walk_counted_v4_chunks(map.bytes(), h, path); });
    return {walked.end, walked.records, static_cast<uint32_t>(walked.chunks.size()), walked.last_cut};
}

// A short non-empty file is a legacy or foreign file: never overwritten.
bool is_short_file(uint64_t size) { return size > 0 && size < kHeaderSize; }
std::string short_file_text(uint64_t size, const std::string& path) {
    return "File too small: " + std::to_string(size) + " < " + std::to_string(kHeaderSize) + file_named(path);
}
void refuse_short_file(uint64_t size, const std::string& path) {
    if (is_short_file(size)) throw_io(short_file_text(size, path));
}

// How a flat backup of an older version becomes one this writer appends to.
std::string conversion_advice(uint32_t version) {
    constexpr char kToV4[] = "convert_backup_v3_to_v4(backup_file, output_file), then write to the output file";
    if (version == 3) return std::string("; to append to it, convert it first: ") + kToV4;
    if (version == 2)
        return std::string("; to append to it, convert it first: convert_backup_v2_to_v3_inplace(backup_file), "
                           "then ") + kToV4;
    return "";
}

// Refuses a header unless it is that of a version 4 backup of `n` factors.
void refuse_unappendable_header(const Header& h, const std::string& path, size_t n) {
    if (!h.has_magic) throw_value("备份文件缺少 KVBACKUP 文件头，拒绝写入: " + path);
    if (h.version != kWrittenVersion)
        throw_value("不支持的备份文件版本 " + std::to_string(h.version) + "，仅支持 v4 格式写入" + file_named(path) +
                    conversion_advice(h.version));
    refuse_other_factor_count(h, path, n);
}

// The header of a non-empty file, refused unless it is a version 4 backup
// of `n` factors.
Header appendable_header(const File& f, const std::string& path, size_t n, uint8_t (&header)[kHeaderSize]) {
    f.read_at(header, sizeof header, 0);
    const Header h = parse_header(header);
    refuse_unappendable_header(h, path, n);
    return h;
}

// Rewrites record_count, record_size, factor_count and chunk_count in one write.
void write_counts(const File& f, const uint8_t (&header)[kHeaderSize], uint64_t records, uint32_t chunks) {
    uint8_t counts[kOffsetChunkCount + 4 - kOffsetRecordCount];
    std::memcpy(counts, header + kOffsetRecordCount, sizeof counts);
    store_le<uint64_t>(counts, records);
    store_le<uint32_t>(counts + (kOffsetChunkCount - kOffsetRecordCount), chunks);
    if (int err = f.write_at(counts, sizeof counts, kOffsetRecordCount)) fail_errno(err);
}

// The first chunk of an empty file: a header counting nothing, synced, the
// chunk, synced, and then the counts. The header reaches the disk before the
// chunk is written: else a power cut could keep the chunk's later pages and
// not the first, a file without its header that no run could append to.
void write_first_chunk(const File& f, const Chunk& chunk, size_t n, uint32_t record_size, const std::string& path) {
    uint8_t header[kHeaderSize] = {};
    header_fields(header, 0, record_size, n, 0);
    Failed failed = write_synced(f, header, sizeof header, 0);
    if (!failed) failed = write_synced(f, chunk.bytes.data(), chunk.bytes.size(), kHeaderSize);
    if (failed) {
        // Leave no half-written backup behind: it held nothing before.
        (void)!ftruncate(f.fd(), 0);
        fail_step(failed, path);
    }
    write_counts(f, header, chunk.records, 1);
}

void append_chunk(const File& f, uint64_t size, const std::string& path, const Chunk& chunk, size_t n) {
    uint8_t header[kHeaderSize];
    const Header h = appendable_header(f, path, n, header);
    const Held held = held_chunks(f, size, h, path);
    uint64_t record_count;
    if (add_overflows<uint64_t>(held.records, chunk.records, &record_count) ||
        held.chunks == std::numeric_limits<uint32_t>::max())
        throw_value("backup file is full: record or chunk count would overflow");

    // A header that counts a torn last chunk is first made to count only the
    // whole chunks, on the disk before the new chunk is written: else a kill
    // before the header's update would leave a whole chunk under a count
    // that is not its own, which no reader could take for a torn tail.
    if (held.last_cut) {
        write_counts(f, header, held.records, held.chunks);
        if (const int err = file_paths::sync_fd(f.fd())) fail_sync(err, path);
    }
    // A torn tail goes first: the new chunk then ends the file, as every
    // chunk the header counts did.
    const uint64_t at = held.end;
    if (size > at && ftruncate(f.fd(), static_cast<off_t>(at)) != 0) fail_errno(errno);
    if (const Failed failed = write_synced(f, chunk.bytes.data(), chunk.bytes.size(), at)) {
        (void)!ftruncate(f.fd(), static_cast<off_t>(at));
        fail_step(failed, path);
    }
    write_counts(f, header, record_count, held.chunks + 1);
}

// A version 4 backup of this writer's factor count is walked as soon as it
// is opened, so that damage is refused before a run computes anything. Any
// other file is refused by the appends (and `check_writable`), as before.
void refuse_damaged_chunks(const File& f, const std::string& path, size_t n) {
    const uint64_t size = f.size();
    if (size < kHeaderSize) return;
    uint8_t header[kHeaderSize];
    f.read_at(header, sizeof header, 0);
    const Header h = parse_header(header);
    if (!h.has_magic || h.version != kWrittenVersion || h.factor_count != n) return;
    (void)held_chunks(f, size, h, path);
}

size_t checked_factor_count(size_t n) {
    if (n > (std::numeric_limits<uint32_t>::max() - kV3FixedBytes) / 4) throw_value("factor count too large");
    return n;
}

}  // namespace

std::string sync_failure_text(std::string_view reason, const std::string& path) {
    return "同步备份文件失败: " + std::string(reason) + file_named(path);
}

void refuse_other_factor_count(const Header& h, const std::string& path, size_t n) {
    if (h.factor_count == n) return;
    const std::string stored = std::to_string(h.factor_count);
    // Both ways on: the file's own width, or a file of its own for this width.
    throw_value("Factor count mismatch: file has " + stored + ", expected " + std::to_string(n) + file_named(path) +
                "; pass expected_result_length=" + stored + " to add to this file, or give another backup_file");
}

void refuse_other_factor_count(const std::string& backup_file, size_t expected_result_length) {
    const Opened opened = open_backup(backup_file, kEnglishMessages);
    if (opened.kind == FileKind::Mapped) refuse_other_factor_count(opened.header, backup_file, expected_result_length);
}

void refuse_flat_backup(const std::string& backup_file, const std::function<uint64_t()>& distinct_tasks) {
    Header h;
    uint64_t size = 0;
    try {
        const Opened opened = open_backup(backup_file, kEnglishMessages);
        if (opened.kind != FileKind::Mapped) return;
        h = opened.header;
        size = opened.map.bytes().size();
    } catch (const std::exception&) {
        return;  // the resume read reports what it cannot open
    }
    if (h.version != 2 && h.version != 3) return;
    if (record_size_problem(h, SizeRule::HeaderMustMatch) ||
        !holds_counted_records(h, expected_record_size(h, SizeRule::HeaderMustMatch), size))
        return;
    // Fewer records than distinct tasks: some task is surely not stored, and
    // the run would have to append. Otherwise every task may be stored, and
    // the run only reads the file back.
    if (h.record_count >= distinct_tasks()) return;
    refuse_unappendable_header(h, backup_file, h.factor_count);
}

void refuse_unappendable_backup(const std::string& backup_file, size_t expected_result_length) {
    if (!file_paths::regular_or_missing(backup_file, kWriteFailed)) return;
    proc::Fd fd;
    try {
        fd = file_paths::open_regular(backup_file, kWriteFailed);
    } catch (const SystemError& e) {
        if (e.error_number() == ENOENT) return;  // removed meanwhile: a writer creates it anew
        throw;
    }
    const File f(fd.get());
    const uint64_t size = f.size();
    if (size == 0) return;
    if (is_short_file(size)) throw_value(short_file_text(size, backup_file));
    // The header is read before the file is measured, as the readers do: a
    // chunk is written before the header counts it.
    uint8_t header[kHeaderSize];
    const Header h = appendable_header(f, backup_file, expected_result_length, header);
    (void)held_chunks(f, f.size(), h, backup_file);
}

void encode_v4_record(const TaskResult& r, size_t n, uint8_t* out) {
    const size_t record_size = v3_record_size(n);
    std::memset(out, 0, record_size);
    store_le<int64_t>(out, r.date);
    uint8_t code_field[kV3CodeWidth] = {};
    std::memcpy(code_field, r.code.data(), std::min(r.code.size(), kV3MaxCodeBytes));
    std::memcpy(out + kV3CodeOffset, code_field, kV3CodeWidth);
    store_le<int64_t>(out + kV3TimestampOffset, r.timestamp);
    const size_t stored = std::min(n, r.facs.size());
    if (stored) std::memcpy(out + kV3FactorOffset, r.facs.data(), 4 * stored);
    store_le<uint32_t>(out + kV3FactorOffset + 4 * n, record_checksum(r.date, code_field, r.timestamp, r.facs));
}

BackupWriter::BackupWriter(std::string backup_file, size_t expected_result_length)
    : path_(std::move(backup_file)), factor_count_(checked_factor_count(expected_result_length)) {
    try {
        open_if_needed();
    } catch (const writer_lock::HeldElsewhere&) {
        throw;
    } catch (const SystemError&) {
        // Not writable here: every append reports why.
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::IO) throw;
    }
}

BackupWriter::~BackupWriter() {
    if (!fd_ || !created_) return;
    // Still only its header: nothing was stored, so the file is taken back.
    // Removed while its lock is held, so no other run can have put anything
    // into it.
    // (A fork child's copy of the writer holds /dev/null here instead: not the file.)
    struct stat st;
    if (fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kHeaderSize)
        unlink(path_.c_str());
}

void BackupWriter::create_with_header() {
    // A live temporary is another run creating the file: the link decides.
    (void)file_paths::remove_stale_temporaries(path_, kCreatingInfix);
    try {
        file_paths::TempFile temp(path_, kCreatingInfix);
        uint8_t header[kHeaderSize] = {};
        header_fields(header, 0, static_cast<uint32_t>(v3_record_size(factor_count_)), factor_count_, 0);
        if (const int err = File(temp.fd()).write_at(header, sizeof header, 0)) throw_errno(err);
        // Synced here as well as when it is published, so that a failed sync
        // is told from a failed write.
        if (const int err = file_paths::sync_fd(temp.fd())) fail_sync(err, path_);
        // The temporary is locked from its creation, so the file is ours from
        // the moment it appears under the name.
        // Another run that created the file first wins: the caller looks again.
        if (!temp.publish_new(path_)) return;
        fd_ = temp.take_fd();
        created_ = true;
    } catch (const file_paths::FolderSyncError& e) {
        // The name is taken away again: nothing is left that the call did not make durable.
        throw_io(sync_failure_text(e.what(), path_));
    } catch (const SystemError& e) {
        fail_first_header(e.error_number(), path_);  // the temporary could not be made, written or linked
    }
}

void BackupWriter::open_if_needed() {
    // Another run may create or remove the file between the steps: each
    // loop looks again at what the path holds now.
    for (int attempt = 0; !fd_ && attempt < kOpenAttempts; ++attempt) {
        if (file_paths::regular_or_missing(path_, kWriteFailed)) {
            proc::Fd opened;
            try {
                opened = writer_lock::open_locked(path_);
            } catch (const SystemError& e) {
                if (e.error_number() != ENOENT) throw;
                continue;
            }
            // A run killed between publishing the file and removing its
            // temporary left that second name behind; under the lock it is
            // told apart from a run creating the file now.
            (void)file_paths::remove_stale_temporaries(path_, kCreatingInfix, opened.get());
            refuse_damaged_chunks(File(opened.get()), path_, factor_count_);
            fd_ = std::move(opened);
            created_ = false;
        } else {
            create_with_header();
        }
    }
    if (!fd_) throw writer_lock::HeldElsewhere(path_);
}

void BackupWriter::check_writable() {
    open_if_needed();
    const File f(fd_.get());
    const uint64_t size = f.size();
    refuse_short_file(size, path_);
    if (size == 0) return;
    uint8_t header[kHeaderSize];
    appendable_header(f, path_, factor_count_, header);
}

void BackupWriter::append(std::span<const TaskResult> results) {
    if (results.empty()) return;
    open_if_needed();
    const File f(fd_.get());
    const uint64_t size = f.size();
    refuse_short_file(size, path_);
    const size_t n = factor_count_;
    const uint32_t record_size = static_cast<uint32_t>(v3_record_size(n));
    const Chunk chunk = build_chunk(results, n, record_size);
    if (chunk.records == 0) return;
    if (size == 0) write_first_chunk(f, chunk, n, record_size, path_);
    else append_chunk(f, size, path_, chunk, n);
}

void BackupWriter::sync() {
    if (!fd_) return;
    if (const int err = file_paths::sync_data_fd(fd_.get())) fail_sync(err, path_);
}

void save_results_to_backup(std::span<const TaskResult> results, const std::string& backup_file,
                            size_t expected_result_length) {
    if (results.empty()) return;
    BackupWriter(backup_file, expected_result_length).append(results);
}

}  // namespace korvanta::backup

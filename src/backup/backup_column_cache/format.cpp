// The column-block cache's format: the manifest, the directory layout and
// the rules that make a cache valid for its backup.
#include "backup/backup_column_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "backup/backup_column_cache/files.hpp"
#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/file_paths.hpp"
#include "core/little_endian.hpp"
#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace fs = std::filesystem;
using namespace cache_files;

namespace {

using le::store;

SourceFingerprint fingerprint_of_stat(const struct stat& st) {
    // The stored seconds are unsigned, so a negative time would turn into a huge value in the cast
    // below; it is refused here instead.
    if (st.st_mtim.tv_sec < 0)
        throw_value("源文件时间戳无效: 修改时间早于 UNIX 纪元 (" + std::to_string(st.st_mtim.tv_sec) + "s)");
    SourceFingerprint f;
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtime_secs = static_cast<uint64_t>(st.st_mtim.tv_sec);
    f.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    return f;
}

// Equality on all three, not "newer than": a backup replaced by an older copy also makes the cache
// stale, and the nanoseconds tell apart two writes within one second.
bool fingerprint_matches(const CacheManifest& m, const SourceFingerprint& f) {
    return m.source_size == f.size && m.source_mtime_secs == f.mtime_secs &&
           m.source_mtime_nanos == f.mtime_nanos;
}

// A file whose size cannot be had counts as the wrong size, so callers need no separate test that
// it exists.
bool has_size(const std::string& path, uint64_t size) {
    const auto actual = file_size_of(path);
    return actual && *actual == size;
}

}  // namespace

// ---- manifest --------------------------------------------------------------------

uint64_t CacheManifest::block_count() const {
    // Rounds up, so a short last block counts: 10 factors in blocks of 4 give (10 + 3) / 4 = 3.
    // The sum is done in 64 bits so that it cannot wrap, and zero block_cols gives no blocks
    // instead of a division by zero.
    return block_cols == 0 ? 0 : (uint64_t{factor_count} + block_cols - 1) / block_cols;
}

uint64_t CacheManifest::block_width(uint64_t b) const {
    const uint64_t start = b * block_cols;
    // The start is clamped to factor_count so that the unsigned subtraction cannot go below zero.
    // With 10 factors in blocks of 4, block 2 starts at 8 and is 2 wide; block 3 would start at
    // 12, is clamped to 10 and gets width 0.
    return std::min<uint64_t>(block_cols, factor_count - std::min<uint64_t>(start, factor_count));
}

// Fields are stored one by one at fixed offsets, with no padding between them, so the file does
// not depend on how the struct is laid out in memory. decode() reads the same offsets and widths:
// a field moved or widened here must change there too, or existing manifests are misread.
std::array<uint8_t, kManifestSize> CacheManifest::encode() const {
    std::array<uint8_t, kManifestSize> out{};
    std::memcpy(out.data(), magic.data(), magic.size());
    store(out.data() + 8, cache_version);
    store(out.data() + 12, source_size);
    store(out.data() + 20, source_mtime_secs);
    store(out.data() + 28, source_mtime_nanos);
    store(out.data() + 32, record_count);
    store(out.data() + 40, factor_count);
    store(out.data() + 44, record_size);
    store(out.data() + 48, block_cols);
    store(out.data() + 52, code_count);
    store(out.data() + 56, date_count);
    return out;
}

// Checks the length only; bytes past kManifestSize are ignored. Whether the magic, version and
// counts make sense is left to cache_structure_is_valid, so a decoded manifest is not yet a usable
// one.
CacheManifest CacheManifest::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < kManifestSize)
        throw_value("解析 manifest.bin 失败: 需要 " + std::to_string(kManifestSize) + " 字节，实际 " +
                    std::to_string(bytes.size()) + " 字节");
    CacheManifest m;
    std::memcpy(m.magic.data(), bytes.data(), m.magic.size());
    m.cache_version = load_le<uint32_t>(bytes.data() + 8);
    m.source_size = load_le<uint64_t>(bytes.data() + 12);
    m.source_mtime_secs = load_le<uint64_t>(bytes.data() + 20);
    m.source_mtime_nanos = load_le<uint32_t>(bytes.data() + 28);
    m.record_count = load_le<uint64_t>(bytes.data() + 32);
    m.factor_count = load_le<uint32_t>(bytes.data() + 40);
    m.record_size = load_le<uint32_t>(bytes.data() + 44);
    m.block_cols = load_le<uint32_t>(bytes.data() + 48);
    m.code_count = load_le<uint32_t>(bytes.data() + 52);
    m.date_count = load_le<uint32_t>(bytes.data() + 56);
    return m;
}

// Needs a nonzero block_cols, which cache_structure_is_valid makes sure of, and a column_index
// below factor_count, which is not checked here. With 10 factors in blocks of 4, column 9 is
// column 1 of block 2, whose width is 2.
ColumnPosition column_position(const CacheManifest& m, uint64_t column_index) {
    ColumnPosition p;
    p.block = column_index / m.block_cols;
    p.column = column_index % m.block_cols;
    p.width = m.block_width(p.block);
    return p;
}

// ---- the directory format ------------------------------------------------------

std::string cache_dir_of(const std::string& backup_file, std::string_view suffix) {
    return backup_file + std::string(suffix);
}

std::string block_path(const std::string& cache_dir, uint64_t block) {
    char name[32];
    // Three digits are a minimum: block 7 is blk_007.bin, block 1000 is blk_1000.bin. The longest
    // 64-bit number has 20 digits, which makes 28 characters and the terminator, within the 32
    // bytes.
    std::snprintf(name, sizeof name, "blk_%03llu.bin", static_cast<unsigned long long>(block));
    return (fs::path(cache_dir) / name).string();
}

// Clearing an old cache removes files by this test, in a folder that may hold a user's own, so it
// must accept no block name that block_path would not write.
bool is_cache_file_name(std::string_view name) {
    for (std::string_view own : {"manifest.bin", "meta.bin", "dict_dates.bin", "dict_codes.bin"})
        if (name == own) return true;
    constexpr std::string_view kBlockHead = "blk_", kBlockTail = ".bin";
    if (name.size() < kBlockHead.size() + kBlockTail.size() || !name.starts_with(kBlockHead) ||
        !name.ends_with(kBlockTail))
        return false;
    // "blk_.bin" gets this far with an empty number and fails the three-digit minimum;
    // "blk_0007.bin" fails on its leading zero, since block 7 is written blk_007.bin.
    const std::string_view number = name.substr(kBlockHead.size(), name.size() - kBlockHead.size() - kBlockTail.size());
    // Zero-padded to three digits, and never beyond.
    return number.size() >= 3 && number.find_first_not_of("0123456789") == number.npos &&
           (number.size() == 3 || number.front() != '0');
}

CacheManifest load_manifest(const std::string& cache_dir) {
    const std::string path = cache_dir + "/manifest.bin";
    const auto bytes = read_file_or_io_error(path, "读取 manifest.bin 失败");
    return naming_file(path, [&] { return CacheManifest::decode(bytes); });
}

// The manifest is written last, to a temporary file that is synced and then
// renamed over manifest.bin (the directory synced after): whatever moment
// power is lost, manifest.bin is either absent, the old one, or complete
// over blocks already on disk. Where the folder's sync fails, the manifest
// is taken away again (FolderSyncError): a cache whose entries may not be
// on disk is never named, and the next call builds it again. The temporary
// is "manifest.bin.tmp.XXXXXX", made exclusively and locked; only such
// names, unlocked, are taken for the leftovers of killed builds. The folder
// may be a user's (a link at the cache's name), whose "manifest.bin.backup"
// is none of the cache's.
void save_manifest(const std::string& cache_dir, const CacheManifest& manifest) {
    const auto bytes = manifest.encode();
    const std::string path = cache_dir + "/manifest.bin";
    const std::string failed = "写入 manifest.bin 失败: ";
    try {
        (void)file_paths::remove_stale_temporaries(path, file_paths::kReplaceTempInfix);
        file_paths::TempFile temp(path, file_paths::kReplaceTempInfix, 0644);
        // write_fully hands back an error number, zero for success; it is thrown so that the
        // handlers below add the manifest's path to the message.
        if (const int err = proc::write_fully(temp.fd(), bytes.data(), bytes.size()))
            throw SystemError(err, errno_text(err));
        temp.replace_or_withdraw(path);
    } catch (const file_paths::FolderSyncError& e) {
        // Rethrown as the same type, so a caller can still tell a failed folder sync from a failed
        // write.
        throw file_paths::FolderSyncError(e.error_number(), write_failure_text(failed + e.what(), path, true));
    } catch (const SystemError& e) {
        throw_io(write_failure_text(failed + e.what(), path));
    }
}

SourceFingerprint source_fingerprint(const std::string& backup_file) {
    struct stat st {};
    if (::stat(backup_file.c_str(), &st) != 0) throw_io("读取源文件元数据失败: " + errno_text(errno));
    return fingerprint_of_stat(st);
}

// Describes the file that is open, even if another has since been renamed over its path.
SourceFingerprint source_fingerprint_of_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_io("读取源文件元数据失败: " + errno_text(errno));
    return fingerprint_of_stat(st);
}

bool validate_v2_cache_files(const std::string& dir, const CacheManifest& m) {
    uint64_t meta = 0;
    // Without the overflow test a damaged record_count could pass: 2^62 records times 4 wraps to
    // 0, which an empty meta.bin would match.
    if (mul_overflows(m.record_count, uint64_t{4}, &meta)) return false;
    if (!has_size(dir + "/meta.bin", meta)) return false;
    // The counts here are 32-bit and widened before multiplying, so these products cannot
    // overflow.
    if (!has_size(dir + "/dict_codes.bin", 16 * uint64_t{m.code_count})) return false;
    if (!has_size(dir + "/dict_dates.bin", 8 * uint64_t{m.date_count})) return false;
    // Blocks are only required to exist, as no expected length is worked out for them here. The
    // loop ends at the first one missing, so an absurd block count in a damaged manifest costs
    // little.
    for (uint64_t b = 0; b < m.block_count(); ++b)
        if (!file_size_of(block_path(dir, b))) return false;
    return true;
}

bool validate_v1_cache_files(const std::string& dir, const CacheManifest& m) {
    if (m.magic_text() != kCacheMagicV1 || m.cache_version != 1 || m.block_cols == 0) return false;
    uint64_t meta = 0;
    if (mul_overflows(m.record_count, uint64_t{12}, &meta)) return false;
    if (!has_size(dir + "/meta.bin", meta)) return false;
    if (!has_size(dir + "/codes.bin", 36 * uint64_t{m.code_count})) return false;
    for (uint64_t b = 0; b < m.block_count(); ++b) {
        uint64_t cells = 0, bytes = 0;
        // Version 1 blocks have an exact size, 8 bytes per cell. With 100 records and 10 factors
        // in blocks of 4, the first two files must be 3200 bytes and the last 1600.
        if (mul_overflows(m.block_width(b), m.record_count, &cells) || mul_overflows(cells, uint64_t{8}, &bytes))
            return false;
        if (!has_size(block_path(dir, b), bytes)) return false;
    }
    return true;
}

bool cache_structure_is_valid(const std::string& dir, const CacheManifest& m) {
    // Magic and version must agree; a mixed pair matches neither generation and is rejected.
    if (m.magic_text() == kCacheMagicV2 && m.cache_version == 2)
        return m.block_cols != 0 && validate_v2_cache_files(dir, m);
    if (m.magic_text() == kCacheMagicV1 && m.cache_version == 1) return validate_v1_cache_files(dir, m);
    return false;
}

std::optional<CacheManifest> try_get_sound_manifest(const std::string& cache_dir) {
    if (!path_metadata_readable(cache_dir)) return std::nullopt;
    CacheManifest m;
    try {
        m = load_manifest(cache_dir);
    } catch (const Error&) {
        // A manifest that is absent, unreadable or too short means "no cache", not a failure.
        return std::nullopt;
    }
    if (!cache_structure_is_valid(cache_dir, m)) return std::nullopt;
    return m;
}

std::optional<CacheManifest> try_get_valid_manifest(const std::string& cache_dir, const std::string& backup_file) {
    std::optional<CacheManifest> m = try_get_sound_manifest(cache_dir);
    // The backup is looked at only once the cache has proved sound. If its metadata cannot be
    // read, that error reaches the caller and is not reported as a missing cache.
    if (!m || !fingerprint_matches(*m, source_fingerprint(backup_file))) return std::nullopt;
    return m;
}

}  // namespace korvanta::backup

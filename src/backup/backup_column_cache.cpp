#include "backup/backup_column_cache.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/little_endian.hpp"
#include "core/numeric.hpp"
#include "core/writer_lock.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace fs = std::filesystem;

namespace {

using le::store;

std::string errno_text(int e) { return std::strerror(e); }

// ---- whole files ---------------------------------------------------------------

// Reads a file whole or raises IOError "{prefix}: {system text}".
std::vector<uint8_t> read_file_or_io_error(const std::string& path, const std::string& prefix) {
    const std::string failed = prefix + ": ";
    return read_whole_file(path, failed.c_str(), failed.c_str());
}

// Size of a regular file or directory entry; none when its metadata cannot be read.
std::optional<uint64_t> file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool path_metadata_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An open file and its read-only mapping; an empty file maps to an empty view.
class OpenMapping {
public:
    OpenMapping() = default;
    OpenMapping(const OpenMapping&) = delete;
    OpenMapping& operator=(const OpenMapping&) = delete;
    ~OpenMapping() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Returns the errno of a failed open; the mapping is done by map().
    int open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ < 0 ? errno : 0;
    }
    int fd() const { return fd_; }
    // Maps the first `size` bytes; returns errno.
    int map(uint64_t size) { return size == 0 ? 0 : map_.map(fd_, static_cast<size_t>(size)); }
    // Maps the whole file as it is now; returns errno.
    int map_whole() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errno;
        return map(static_cast<uint64_t>(st.st_size));
    }
    std::span<const uint8_t> bytes() const { return map_.bytes(); }

private:
    int fd_ = -1;
    MappedFile map_;
};

// Writes through a buffer of a fixed capacity; failures raise the OSError
// subclass that matches the system error.
class BufferedFileWriter {
public:
    BufferedFileWriter(const std::string& path, size_t capacity) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw_errno(errno);
        buffer_.reserve(capacity);
    }
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
    ~BufferedFileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (buffer_.size() + n > buffer_.capacity()) flush();
        if (n >= buffer_.capacity()) {
            write_all(p, n);
            return;
        }
        buffer_.insert(buffer_.end(), p, p + n);
    }
    template <class T>
    void put(T v) {
        write(&v, sizeof v);
    }
    void flush() {
        if (!buffer_.empty()) write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    // Flushes, syncs the data to disk and closes: the manifest written after
    // the cache files must never describe blocks still in flight.
    void close() {
        flush();
        while (::fsync(fd_) != 0)
            if (errno != EINTR) throw_errno(errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(errno);
    }

private:
    void write_all(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t put = ::write(fd_, p, n);
            if (put < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno);
            }
            p += put;
            n -= static_cast<size_t>(put);
        }
    }

    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

constexpr size_t kDictionaryWriteBuffer = size_t{4} << 20;
constexpr size_t kLargeWriteBuffer = size_t{16} << 20;

// The bytes of a fixed field up to its first zero byte (all when none is zero).
std::string_view up_to_first_zero(std::span<const uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<size_t>(end - field.begin())};
}

// ---- zstd -----------------------------------------------------------------------


std::vector<uint8_t> zstd_compress(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdLevel);
    if (ZSTD_isError(n)) throw_io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// Decompresses the frames of `in` into `out`, up to `want` bytes; returns
// the bytes produced (fewer when the input ends first). Output beyond `want`
// is not produced (nor an error). The buffer grows with the output instead
// of trusting `want`, which comes from a file, for one allocation up front.
size_t zstd_decompress_up_to(std::span<const uint8_t> in, uint64_t want, std::vector<uint8_t>& out,
                             ErrorKind kind) {
    struct Stream {
        ZSTD_DStream* s = ZSTD_createDStream();
        ~Stream() { ZSTD_freeDStream(s); }
    } stream;
    if (!stream.s) throw std::bad_alloc();
    constexpr uint64_t kFirstStep = uint64_t{1} << 24;
    out.resize(static_cast<size_t>(std::min(want, std::max<uint64_t>(kFirstStep, 8 * uint64_t{in.size()}))));
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    size_t produced = 0;
    while (produced < want) {
        if (produced == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(want, 2 * uint64_t{out.size()})));
        ZSTD_outBuffer dst{out.data(), out.size(), produced};
        const size_t r = ZSTD_decompressStream(stream.s, &dst, &src);
        if (ZSTD_isError(r)) throw Error(kind, std::string("zstd 解压失败: ") + ZSTD_getErrorName(r));
        const bool progressed = dst.pos > produced;
        produced = dst.pos;
        // All input used and nothing more to flush: the frames are done (or cut short).
        if (src.pos == src.size && (r == 0 || (!progressed && produced < out.size()))) break;
    }
    return produced;
}

// ---- backup header ----------------------------------------------------------------

// The header checks of a backup the cache is built from.
Header check_source_header(std::span<const uint8_t> file) {
    if (file.size() < kHeaderSize) throw_value("备份文件头部不足64字节");
    const Header h = parse_header(file);
    if (!h.has_magic) throw_value("仅支持 KVBACKUP 格式构建列缓存");
    if (h.version < 2 || h.version > 4)
        throw_value("列缓存仅支持 KVBACKUP v2/v3/v4 格式，当前版本为 " + std::to_string(h.version));
    const uint64_t expected = expected_record_size(h, SizeRule::HeaderMustMatch);
    if (h.record_size != expected)
        throw_value("记录大小不匹配: 头部为 " + std::to_string(h.record_size) + ", 计算为 " +
                    std::to_string(expected));
    if (h.version != 4) {
        uint64_t body = 0, total = 0;
        if (mul_overflows(h.record_count, uint64_t{h.record_size}, &body) ||
            add_overflows(body, uint64_t{kHeaderSize}, &total) || file.size() < total)
            throw_value("备份文件被截断，无法构建列缓存");
    }
    return h;
}

// ---- records of a backup, in record order -------------------------------------------

// Visits every record of a version 2, 3 or 4 backup in record order as
// fn(record index, record bytes). Version 4 chunks are decompressed one at a
// time; their `chunk_record_count` values must add up to the header's count.
class RecordSource {
public:
    RecordSource(std::span<const uint8_t> file, const Header& header)
        : file_(file), header_(header) {
        layout_ = header.version == 2 ? Layout::V2 : Layout::V3;
        if (header.version == 4) {
            chunks_ = walk_v4_chunks(file);
            uint64_t total = 0;
            for (const ChunkSpan& c : chunks_) total += c.record_count;
            if (total != header.record_count)
                throw_value("chunk 记录数之和 " + std::to_string(total) + " 与文件头记录数 " +
                            std::to_string(header.record_count) + " 不一致");
        }
    }
    RecordRef record(const uint8_t* p) const { return {p, layout_}; }

    template <class Fn>
    void for_each(Fn&& fn) const {
        const uint64_t size = header_.record_size;
        if (header_.version != 4) {
            for (uint64_t i = 0; i < header_.record_count; ++i)
                fn(i, file_.data() + kHeaderSize + i * size);
            return;
        }
        uint64_t index = 0;
        std::vector<uint8_t> buffer;
        for (const ChunkSpan& c : chunks_) {
            if (c.record_count == 0) continue;
            const uint64_t want = checked_mul<uint64_t>(c.record_count, size, "chunk 大小溢出");
            const size_t got = zstd_decompress_up_to({c.data, c.size}, want, buffer, ErrorKind::IO);
            if (got < want)
                throw_value("chunk 解压后大小不足: 期望 " + std::to_string(want) + ", 实际 " +
                            std::to_string(got));
            for (uint64_t r = 0; r < c.record_count; ++r) fn(index++, buffer.data() + r * size);
        }
    }

private:
    std::span<const uint8_t> file_;
    Header header_;
    Layout layout_ = Layout::V3;
    std::vector<ChunkSpan> chunks_;
};

// ---- writing the cache files -------------------------------------------------------

void write_key_files(const std::string& dir, const CacheKeys& keys, std::span<const uint64_t> order) {
    {
        BufferedFileWriter out(dir + "/dict_dates.bin", kDictionaryWriteBuffer);
        for (int64_t d : keys.dates) out.put(d);
        out.close();
    }
    {
        BufferedFileWriter out(dir + "/dict_codes.bin", kDictionaryWriteBuffer);
        for (const std::string& code : keys.codes) {
            uint8_t entry[16] = {};
            std::memcpy(entry, code.data(), std::min<size_t>(code.size(), 15));
            out.write(entry, sizeof entry);
        }
        out.close();
    }
    {
        BufferedFileWriter out(dir + "/meta.bin", kLargeWriteBuffer);
        for (uint64_t record : order) {
            out.put(keys.date_ids[record]);
            out.put(keys.code_ids[record]);
        }
        out.close();
    }
}

void write_block_file(const std::string& path, std::span<const float> values) {
    const auto raw = std::as_bytes(values);
    const std::vector<uint8_t> frame =
        zstd_compress({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
    BufferedFileWriter out(path, kLargeWriteBuffer);
    out.put(static_cast<uint64_t>(raw.size()));
    out.write(frame.data(), frame.size());
    out.close();
}

// Fills and writes the blocks, `group` blocks per pass over the records.
void write_block_groups(const std::string& dir, const CacheManifest& m, uint64_t group,
                        std::span<const uint64_t> row_of, const RecordSource& source) {
    const uint64_t blocks = m.block_count();
    for (uint64_t first = 0; first < blocks; first += group) {
        const uint64_t last = std::min(blocks, first + group);
        std::vector<std::vector<float>> buffers;
        for (uint64_t b = first; b < last; ++b)
            buffers.emplace_back(static_cast<size_t>(
                checked_mul<uint64_t>(m.record_count, m.block_width(b), "块大小溢出")));
        source.for_each([&](uint64_t index, const uint8_t* bytes) {
            const uint64_t row = row_of[index];
            const RecordRef record = source.record(bytes);
            for (uint64_t b = first; b < last; ++b) {
                const uint64_t width = m.block_width(b);
                float* cells = buffers[b - first].data() + row * width;
                const uint64_t base = b * m.block_cols;
                for (uint64_t c = 0; c < width; ++c) cells[c] = record.factor_f32(base + c);
            }
        });
        for (uint64_t b = first; b < last; ++b) {
            write_block_file(block_path(dir, b), buffers[b - first]);
            buffers[b - first] = {};
        }
    }
}

// Total system memory from /proc/meminfo, in bytes.
std::optional<uint64_t> system_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemTotal:") return saturating_mul<uint64_t>(kib, 1024);
    }
    return std::nullopt;
}

SourceFingerprint fingerprint_of_stat(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0)
        throw_value("源文件时间戳无效: 修改时间早于 UNIX 纪元 (" + std::to_string(st.st_mtim.tv_sec) + "s)");
    SourceFingerprint f;
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtime_secs = static_cast<uint64_t>(st.st_mtim.tv_sec);
    f.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    return f;
}

bool fingerprint_matches(const CacheManifest& m, const SourceFingerprint& f) {
    return m.source_size == f.size && m.source_mtime_secs == f.mtime_secs &&
           m.source_mtime_nanos == f.mtime_nanos;
}

bool has_size(const std::string& path, uint64_t size) {
    const auto actual = file_size_of(path);
    return actual && *actual == size;
}

}  // namespace

// ---- manifest --------------------------------------------------------------------

uint64_t CacheManifest::block_count() const {
    return block_cols == 0 ? 0 : (uint64_t{factor_count} + block_cols - 1) / block_cols;
}

uint64_t CacheManifest::block_width(uint64_t b) const {
    const uint64_t start = b * block_cols;
    return std::min<uint64_t>(block_cols, factor_count - std::min<uint64_t>(start, factor_count));
}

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
    std::snprintf(name, sizeof name, "blk_%03llu.bin", static_cast<unsigned long long>(block));
    return (fs::path(cache_dir) / name).string();
}

CacheManifest load_manifest(const std::string& cache_dir) {
    const auto bytes = read_file_or_io_error(cache_dir + "/manifest.bin", "读取 manifest.bin 失败");
    return CacheManifest::decode(bytes);
}

// The manifest is written last, to a temporary file that is synced and then
// renamed over manifest.bin (the directory synced after): whatever moment
// power is lost, manifest.bin is either absent, the old one, or complete
// over blocks already on disk.
void save_manifest(const std::string& cache_dir, const CacheManifest& manifest) {
    const auto bytes = manifest.encode();
    const std::string path = cache_dir + "/manifest.bin";
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw_io("写入 manifest.bin 失败: " + errno_text(errno));
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    int error = put < 0 ? errno : (put == static_cast<ssize_t>(bytes.size()) ? 0 : EIO);
    if (!error && ::fchmod(fd, 0644) != 0) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        throw_io("写入 manifest.bin 失败: " + errno_text(error));
    }
    // Make the rename itself durable; a failure here loses nothing.
    const int dir = ::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

SourceFingerprint source_fingerprint(const std::string& backup_file) {
    struct stat st {};
    if (::stat(backup_file.c_str(), &st) != 0) throw_io("读取源文件元数据失败: " + errno_text(errno));
    return fingerprint_of_stat(st);
}

SourceFingerprint source_fingerprint_of_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_io("读取源文件元数据失败: " + errno_text(errno));
    return fingerprint_of_stat(st);
}

bool validate_v2_cache_files(const std::string& dir, const CacheManifest& m) {
    uint64_t meta = 0;
    if (mul_overflows(m.record_count, uint64_t{4}, &meta)) return false;
    if (!has_size(dir + "/meta.bin", meta)) return false;
    if (!has_size(dir + "/dict_codes.bin", 16 * uint64_t{m.code_count})) return false;
    if (!has_size(dir + "/dict_dates.bin", 8 * uint64_t{m.date_count})) return false;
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
        if (mul_overflows(m.block_width(b), m.record_count, &cells) || mul_overflows(cells, uint64_t{8}, &bytes))
            return false;
        if (!has_size(block_path(dir, b), bytes)) return false;
    }
    return true;
}

bool cache_structure_is_valid(const std::string& dir, const CacheManifest& m) {
    if (m.magic_text() == kCacheMagicV2 && m.cache_version == 2)
        return m.block_cols != 0 && validate_v2_cache_files(dir, m);
    if (m.magic_text() == kCacheMagicV1 && m.cache_version == 1) return validate_v1_cache_files(dir, m);
    return false;
}

std::optional<CacheManifest> try_get_valid_manifest(const std::string& cache_dir, const std::string& backup_file) {
    if (!path_metadata_readable(cache_dir)) return std::nullopt;
    CacheManifest m;
    try {
        m = load_manifest(cache_dir);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!cache_structure_is_valid(cache_dir, m)) return std::nullopt;
    if (!fingerprint_matches(m, source_fingerprint(backup_file))) return std::nullopt;
    return m;
}

// ---- keys and rows ---------------------------------------------------------------

CacheKeyBuilder::CacheKeyBuilder(uint64_t expected_records) {
    keys_.date_ids.reserve(static_cast<size_t>(expected_records));
    keys_.code_ids.reserve(static_cast<size_t>(expected_records));
}

void CacheKeyBuilder::add(int64_t date, std::string_view code) {
    auto [d, new_date] = date_index_.try_emplace(date, static_cast<uint32_t>(keys_.dates.size()));
    if (new_date) keys_.dates.push_back(date);
    auto c = code_index_.find(code);
    if (c == code_index_.end()) {
        c = code_index_.emplace(code, static_cast<uint32_t>(keys_.codes.size())).first;
        keys_.codes.emplace_back(code);
    }
    // Ids beyond 16 bits only occur in a pass that finish() refuses.
    keys_.date_ids.push_back(static_cast<uint16_t>(d->second));
    keys_.code_ids.push_back(static_cast<uint16_t>(c->second));
}

CacheKeys CacheKeyBuilder::finish() && {
    if (keys_.dates.size() > kMaxDictionaryEntries)
        throw_value("日期数量 " + std::to_string(keys_.dates.size()) + " 超过 65535 限制");
    if (keys_.codes.size() > kMaxDictionaryEntries)
        throw_value("代码数量 " + std::to_string(keys_.codes.size()) + " 超过 65535 限制");
    return std::move(keys_);
}

std::vector<uint64_t> row_order(const CacheKeys& keys) {
    // Two stable counting passes over the 16-bit ids: code id, then date id.
    const size_t n = keys.date_ids.size();
    std::vector<uint64_t> order(n), scratch(n);
    for (size_t i = 0; i < n; ++i) scratch[i] = i;
    auto pass = [&](const std::vector<uint16_t>& ids, const std::vector<uint64_t>& in, std::vector<uint64_t>& out) {
        std::vector<uint64_t> start(65537, 0);
        for (uint16_t id : ids) ++start[size_t{id} + 1];
        for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
        for (uint64_t record : in) out[start[ids[record]]++] = record;
    };
    pass(keys.code_ids, scratch, order);
    pass(keys.date_ids, order, scratch);
    return scratch;
}

std::vector<uint64_t> rows_of_records(std::span<const uint64_t> order) {
    std::vector<uint64_t> row_of(order.size());
    for (size_t row = 0; row < order.size(); ++row) row_of[order[row]] = row;
    return row_of;
}

// ---- building ----------------------------------------------------------------------

uint64_t memory_budget_bytes(std::optional<double> memory_budget_gb) {
    if (memory_budget_gb) return saturating_cast<uint64_t>(*memory_budget_gb * 1073741824.0);
    if (auto total = system_memory_bytes()) return *total / 3;
    return 45812984490ULL;
}

uint64_t compute_group_size(uint64_t record_count, uint64_t block_cols, uint64_t blocks, uint64_t budget) {
    const uint64_t block_bytes = saturating_mul(saturating_mul(record_count, block_cols), uint64_t{4});
    const uint64_t group = block_bytes == 0 ? 1 : std::max<uint64_t>(1, budget / block_bytes);
    return std::min(group, blocks);
}

namespace {

// The cache directory, emptied under its writer lock: a second build of the
// same cache fails at once instead of mixing its blocks with the first's.
// The directory itself stays, so that the lock is on the one a later build
// finds; anything else under its name is removed first.
proc::Fd lock_emptied_cache_dir(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
        fs::remove(dir, ec);
        if (ec) throw_io("删除旧缓存目录失败: " + ec.message());
    }
    fs::create_directories(dir, ec);
    if (ec) throw_io("创建缓存目录失败: " + ec.message());
    proc::Fd lock;
    try {
        lock = writer_lock::lock_directory(dir);
    } catch (const SystemError& e) {
        throw_io("创建缓存目录失败: " + errno_text(e.error_number()));
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::remove_all(it->path(), ec);
        if (ec) break;
    }
    if (ec) throw_io("删除旧缓存目录失败: " + ec.message());
    return lock;
}

}  // namespace

BuildResult build_cache_internal(const std::string& backup_file, uint64_t block_cols, bool force_rebuild,
                                 std::optional<double> memory_budget_gb) {
    if (block_cols == 0) throw_value("block_cols 必须大于 0");
    if (block_cols > std::numeric_limits<uint32_t>::max())
        throw_value("block_cols " + std::to_string(block_cols) + " 超出 u32 范围");
    if (!path_metadata_readable(backup_file)) throw_not_found("备份文件不存在");

    BuildResult result;
    result.cache_dir = cache_dir_of(backup_file);
    const std::string& dir = result.cache_dir;
    if (!force_rebuild) {
        if (auto m = try_get_valid_manifest(dir, backup_file)) {
            result.manifest = *m;
            return result;
        }
    }

    const proc::Fd lock = lock_emptied_cache_dir(dir);

    OpenMapping file;
    if (int e = file.open(backup_file)) throw_io("无法打开备份文件: " + errno_text(e));
    // The fingerprint describes the bytes that are read: a backup appended to
    // while the cache is built leaves a manifest that no longer matches it.
    const SourceFingerprint fingerprint = source_fingerprint_of_descriptor(file.fd());
    if (int e = file.map(fingerprint.size)) throw_io("无法映射备份文件: " + errno_text(e));
    const std::span<const uint8_t> bytes = file.bytes();

    const Header header = check_source_header(bytes);
    CacheManifest& m = result.manifest;
    std::memcpy(m.magic.data(), kCacheMagicV2.data(), m.magic.size());
    m.cache_version = 2;
    m.record_count = header.record_count;
    m.factor_count = header.factor_count;
    m.record_size = header.record_size;
    m.block_cols = static_cast<uint32_t>(block_cols);
    const uint64_t group = compute_group_size(header.record_count, block_cols, m.block_count(),
                                              memory_budget_bytes(memory_budget_gb));

    const RecordSource source(bytes, header);
    CacheKeyBuilder key_builder(header.record_count);
    source.for_each([&](uint64_t, const uint8_t* rec) {
        const RecordRef record = source.record(rec);
        key_builder.add(record.date(), record.code());
    });
    const CacheKeys keys = std::move(key_builder).finish();
    m.date_count = static_cast<uint32_t>(keys.dates.size());
    m.code_count = static_cast<uint32_t>(keys.codes.size());

    const std::vector<uint64_t> order = row_order(keys);
    write_key_files(dir, keys, order);
    const std::vector<uint64_t> row_of = rows_of_records(order);
    write_block_groups(dir, m, group, row_of, source);

    m.source_size = fingerprint.size;
    m.source_mtime_secs = fingerprint.mtime_secs;
    m.source_mtime_nanos = fingerprint.mtime_nanos;
    save_manifest(dir, m);
    result.rebuilt = true;
    return result;
}

CacheLocation ensure_cache(const std::string& backup_file, bool build_if_missing) {
    if (!path_metadata_readable(backup_file)) throw_not_found("备份文件不存在");
    for (std::string_view suffix : {kCacheDirSuffixV2, kCacheDirSuffixV1}) {
        const std::string dir = cache_dir_of(backup_file, suffix);
        if (auto m = try_get_valid_manifest(dir, backup_file)) return {dir, *m};
    }
    if (!build_if_missing) throw_not_found("缓存不存在或已失效，请先构建缓存");
    BuildResult built = build_cache_internal(backup_file, kDefaultBlockCols, false, std::nullopt);
    return {std::move(built.cache_dir), built.manifest};
}

// ---- reading ---------------------------------------------------------------------

std::string read_code_from_dict16(std::span<const uint8_t> entry) {
    return utf8::lossy(up_to_first_zero(entry.first(std::min<size_t>(entry.size(), kV3CodeWidth))));
}

std::vector<double> read_factor_from_v2_block(std::span<const uint8_t> block, uint64_t record_count,
                                              uint64_t width, uint64_t column) {
    if (block.size() < 8) throw_internal("块文件不足 8 字节");
    const uint64_t length = load_le<uint64_t>(block.data());
    const auto frame = block.subspan(8);
    std::vector<double> values(static_cast<size_t>(record_count));
    if (record_count == 0) {
        if (ZSTD_getFrameContentSize(frame.data(), frame.size()) == ZSTD_CONTENTSIZE_ERROR)
            throw_internal("zstd 解压失败: 无效的 zstd 帧");
        return values;
    }
    // Only the cells up to this column's last one are decompressed.
    const uint64_t last = saturating_add(column, saturating_mul(record_count - 1, width));
    if (last >= length / 4)
        throw_internal("块数据不足: 需要第 " + std::to_string(last) + " 个值，共 " + std::to_string(length / 4) + " 个");
    std::vector<uint8_t> raw;
    const uint64_t needed = (last + 1) * 4;
    const size_t got = zstd_decompress_up_to(frame, needed, raw, ErrorKind::Internal);
    if (got < needed)
        throw_internal("块数据不足: 解压得到 " + std::to_string(got) + " 字节，需要 " + std::to_string(needed) + " 字节");
    for (uint64_t i = 0; i < record_count; ++i) values[i] = load_le<float>(raw.data() + 4 * (column + i * width));
    return values;
}

CacheManifest open_cache_dir(const std::string& cache_dir) {
    struct stat st {};
    if (::stat(cache_dir.c_str(), &st) != 0) throw_not_found("缓存目录不存在");
    if (!S_ISDIR(st.st_mode)) throw_value("cache_dir 必须是目录路径");
    CacheManifest m = load_manifest(cache_dir);
    if (!cache_structure_is_valid(cache_dir, m)) throw_value("缓存目录结构或文件大小无效，缓存可能损坏");
    return m;
}

namespace {

void require_bytes(std::span<const uint8_t> bytes, uint64_t needed, const char* what) {
    if (bytes.size() < needed)
        throw_internal(std::string(what) + " 长度不足: 需要 " + std::to_string(needed) + " 字节，实际 " +
                       std::to_string(bytes.size()) + " 字节");
}

// A generation-1 file opened (the matching OSError on failure) and mapped
// (IOError "{map_prefix}: {}").
void map_v1_file(OpenMapping& file, const std::string& path, const std::string& map_prefix) {
    if (int e = file.open(path)) throw_errno(e);
    if (int e = file.map_whole()) throw_io(map_prefix + ": " + errno_text(e));
}

}  // namespace

CompactColumn read_compact_column(const std::string& dir, const CacheManifest& m, uint64_t column_index,
                                  bool map_v1_meta) {
    if (column_index >= m.factor_count)
        throw_value("列索引 " + std::to_string(column_index) + " 超出范围，因子列数为 " +
                    std::to_string(m.factor_count));
    const ColumnPosition pos = column_position(m, column_index);
    const std::vector<uint8_t> meta = read_file_or_io_error(dir + "/meta.bin", "读取 meta.bin 失败");
    const uint64_t rows = m.record_count;
    CompactColumn out;

    if (m.is_generation2()) {
        const std::vector<uint8_t> block = read_file_or_io_error(block_path(dir, pos.block), "读取块文件失败");
        out.factor = read_factor_from_v2_block(block, rows, pos.width, pos.column);
        require_bytes(meta, rows * 4, "meta.bin");
        out.date_ids.resize(static_cast<size_t>(rows));
        out.code_ids.resize(static_cast<size_t>(rows));
        for (uint64_t r = 0; r < rows; ++r) {
            out.date_ids[r] = load_le<uint16_t>(meta.data() + 4 * r);
            out.code_ids[r] = load_le<uint16_t>(meta.data() + 4 * r + 2);
        }
        return out;
    }

    out.generation2 = false;
    OpenMapping meta_map;
    std::span<const uint8_t> keys = meta;
    if (map_v1_meta) {
        map_v1_file(meta_map, dir + "/meta.bin", "映射 meta.bin 失败");
        keys = meta_map.bytes();
    }
    OpenMapping block;
    map_v1_file(block, block_path(dir, pos.block), "映射块文件失败");
    require_bytes(keys, rows * 12, "meta.bin");
    const std::span<const uint8_t> cells = block.bytes();
    out.dates.resize(static_cast<size_t>(rows));
    out.code_ids_v1.resize(static_cast<size_t>(rows));
    out.factor.resize(static_cast<size_t>(rows));
    for (uint64_t r = 0; r < rows; ++r) {
        out.dates[r] = load_le<int64_t>(keys.data() + 12 * r);
        out.code_ids_v1[r] = load_le<uint32_t>(keys.data() + 12 * r + 8);
        const uint64_t at = 8 * (r * pos.width + pos.column);
        require_bytes(cells, at + 8, "块文件");
        out.factor[r] = load_le<double>(cells.data() + at);
    }
    return out;
}

std::vector<std::string> read_codebook(const std::string& dir, const CacheManifest& m) {
    std::vector<std::string> codes;
    codes.reserve(m.code_count);
    if (m.is_generation2()) {
        const auto bytes = read_file_or_io_error(dir + "/dict_codes.bin", "读取 dict_codes.bin 失败");
        if (bytes.size() != 16 * uint64_t{m.code_count})
            throw_value("dict_codes.bin 大小不符合 manifest 记录，缓存可能损坏");
        for (uint32_t i = 0; i < m.code_count; ++i)
            codes.push_back(read_code_from_dict16({bytes.data() + 16 * size_t{i}, 16}));
        return codes;
    }
    const auto bytes = read_file_or_io_error(dir + "/codes.bin", "读取 codes.bin 失败");
    if (bytes.size() != 36 * uint64_t{m.code_count}) throw_value("codes.bin 大小不符合 manifest 记录，缓存可能损坏");
    for (uint32_t i = 0; i < m.code_count; ++i) {
        const uint8_t* entry = bytes.data() + 36 * size_t{i};
        const uint32_t len = std::min<uint32_t>(load_le<uint32_t>(entry), 32);
        codes.push_back(utf8::lossy({reinterpret_cast<const char*>(entry + 4), len}));
    }
    return codes;
}

}  // namespace korvanta::backup

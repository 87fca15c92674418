#include "backup/backup_converter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"
#include "backup/backup_writer.hpp"
#include "core/file_paths.hpp"
#include "core/little_endian.hpp"
#include "core/numeric.hpp"
#include "core/writer_lock.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;
// The version-3 files made here carry the code field width at offset 28.
constexpr uint32_t kCodeFieldWidth = kV3CodeWidth;

using le::store;

std::string errno_text(int e) { return std::strerror(e); }

void say(std::FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(std::FILE* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fflush(log);
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Reads exactly `out.size()` bytes at `offset`; returns 0 or an errno-like
// code (EIO with "unexpected end of file" for a file that ends early).
std::string pread_exact(int fd, std::span<uint8_t> out, uint64_t offset) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        if (got == 0) return "unexpected end of file";
        done += static_cast<size_t>(got);
    }
    return {};
}

std::string pwrite_all(int fd, std::span<const uint8_t> data, uint64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        done += static_cast<size_t>(put);
    }
    return {};
}

void check_io(const std::string& failure, const char* prefix) {
    if (!failure.empty()) throw_io(std::string(prefix) + failure);
}

// ---- header ---------------------------------------------------------------------

struct SourceFile {
    std::string path;  // as the caller named it, for the refusals
    proc::Fd fd;
    struct stat st {};
    Header header;
};

// Steps shared by both converters: open, size, header, magic.
void open_source(SourceFile& src, const std::string& path, int flags, const char* open_failed) {
    src.path = path;
    src.fd = file_paths::open_regular(path, open_failed, flags, &src.st);
}

// A refusal of the source's content, naming the file.
[[noreturn]] void refuse_source(const SourceFile& src, const std::string& why) {
    throw_value(why + file_named(src.path));
}

void read_header(SourceFile& src) {
    if (static_cast<uint64_t>(src.st.st_size) < kHeaderSize) refuse_source(src, "文件太小，不是有效的备份文件");
    uint8_t h[kHeaderSize];
    check_io(pread_exact(src.fd.get(), h, 0), "无法读取文件头: ");
    src.header = parse_header(h);
    if (!src.header.has_magic) refuse_source(src, "无效的备份文件：魔数不匹配");
}

// The readers' record-size and length checks of a flat source (its version
// already checked), with the converters' texts.
void check_record_size_and_length(const SourceFile& src, const char* mismatch) {
    const Header& h = src.header;
    if (const auto expected = record_size_problem(h, SizeRule::HeaderMustMatch))
        refuse_source(src, std::string(mismatch) + std::to_string(h.record_size) + ", 计算 " + std::to_string(*expected));
    const uint64_t size = static_cast<uint64_t>(src.st.st_size);
    if (!holds_counted_records(h, h.record_size, size)) {
        const uint64_t needed =
            saturating_add<uint64_t>(kHeaderSize, saturating_mul<uint64_t>(h.record_count, h.record_size));
        refuse_source(src, "文件被截断: 期望 " + std::to_string(needed) + " 字节，实际 " + std::to_string(size) + " 字节");
    }
}

std::array<uint8_t, kHeaderSize> encode_header(uint32_t version, uint64_t record_count, uint32_t record_size,
                                               uint32_t factor_count, uint32_t at_28) {
    std::array<uint8_t, kHeaderSize> h{};
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    store(h.data() + kOffsetVersion, version);
    store(h.data() + kOffsetRecordCount, record_count);
    store(h.data() + kOffsetRecordSize, record_size);
    store(h.data() + kOffsetFactorCount, factor_count);
    store(h.data() + kOffsetChunkCount, at_28);
    return h;
}

// ---- progress ------------------------------------------------------------------------

class Progress {
public:
    Progress(std::FILE* log, uint64_t total) : log_(log), total_(total), start_(std::chrono::steady_clock::now()) {}

    double elapsed_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // After batch 0, every tenth batch and the last one.
    void after_batch(uint64_t batch, bool last, uint64_t done) const {
        if (!(batch == 0 || batch % 10 == 0 || last)) return;
        const double elapsed = elapsed_seconds();
        const double rate = elapsed > 0 ? static_cast<double>(std::llround(static_cast<double>(done) / elapsed)) : 0.0;
        const double remaining = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
        const double percent = total_ == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total_) * 100.0;
        say(log_, "  [%.1f%%] 已处理 %llu/%llu | %.0f 条/秒 | 剩余 ~%.0fs\n", percent, ull(done), ull(total_), rate,
            remaining);
    }

private:
    std::FILE* log_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
};

// Records converted between two looks at a conversion's stop inside a batch.
constexpr uint64_t kRecordsBetweenLooks = 65536;

bool asked_to_stop(const std::function<bool()>& stopped) { return stopped && stopped(); }

// A stopped conversion's last line; its temporary goes with it.
std::nullopt_t say_stopped(std::FILE* log) {
    say(log, "⚠️ 转换已中断: 源文件与输出文件保持原样，再次调用即可完成转换\n");
    return std::nullopt;
}

void say_duration(std::FILE* log, double seconds) {
    say(log, "  总耗时: %.1fs (%.1f 分钟)\n", seconds, seconds / 60.0);
}

// ---- version 2 to 3 ---------------------------------------------------------------------

// One version-2 record as a version-3 record (36 + 4n bytes at `out`): the
// code (at most 15 bytes) as stored, the factors narrowed to float32 and the
// checksum over the stored values.
void v2_record_to_v3(std::span<const uint8_t> v2, uint32_t n, uint8_t* out) {
    DynamicRecord rec = DynamicRecord::from_bytes(v2, n);
    TaskResult result;
    result.date = rec.date;
    result.code.assign(reinterpret_cast<const char*>(rec.code_bytes), std::min<size_t>(rec.code_len, kV2CodeWidth));
    result.timestamp = rec.timestamp;
    result.facs = std::move(rec.factors);
    encode_v4_record(result, n, out);
}

// "{target}{infix}XXXXXX": the temporaries of one kind of conversion.
constexpr char kV3TempInfix[] = ".v3-converting.";
constexpr char kV4TempInfix[] = ".v4-converting.";

// The writer lock of an existing target, held while the conversion writes
// its temporary and renames it into place, so that no run appends to the
// target meanwhile.
proc::Fd lock_existing_target(const std::string& target, const char* open_failed) {
    try {
        return writer_lock::open_locked(target);
    } catch (const SystemError& e) {
        throw_io(open_failed + errno_text(e.error_number()));
    }
}

mode_t mode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_mode : 0666;
}

// Syncs the finished temporary and puts it under `target`: over the locked
// existing file, or (when there was none) only if none appeared meanwhile.
void publish(file_paths::TempFile& temp, const std::string& target, bool target_existed) {
    try {
        if (target_existed) temp.replace(target);
        else if (!temp.publish_new(target)) throw_io("无法创建输出文件: 转换期间另一个运行创建了 " + target);
    } catch (const SystemError& e) {
        throw_io(e.what());
    }
}

// The end of a conversion: the temporary synced, then the last look, then
// one step that puts it in place. A stop until that look leaves the source
// and the output as they were; once the file is in place the conversion is
// done, `published` is told (a signal is then no longer its stop) and it
// says so. False for a stop.
bool publish_unless_stopped(file_paths::TempFile& temp, const std::string& target, bool target_existed,
                            const std::function<bool()>& stopped, const std::function<void()>& published) {
    if (const int err = file_paths::sync_fd(temp.fd()))
        throw_io("同步临时文件失败 " + temp.path() + ": " + errno_text(err));
    if (asked_to_stop(stopped)) return false;
    publish(temp, target, target_existed);
    if (published) published();
    return true;
}

}  // namespace

std::optional<uint64_t> convert_backup_v2_to_v3_inplace(const std::string& backup_file, uint64_t batch_size,
                                                        std::FILE* log, const std::function<bool()>& stopped,
                                                        const std::function<void()>& published) {
    if (batch_size == 0) throw_value("batch_size 必须大于 0");
    // The rewrite holds the backup's writer lock: no run appends meanwhile,
    // and temporaries of earlier killed conversions are nobody's but ours.
    const std::string target = file_paths::output_name(backup_file, "无法打开备份文件: ");
    file_paths::require_regular(target, "无法打开备份文件: ");
    const proc::Fd lock = lock_existing_target(target, "无法打开备份文件: ");
    SourceFile src;
    open_source(src, target, O_RDONLY, "无法打开备份文件: ");
    src.path = backup_file;  // refusals name the file as the caller gave it
    read_header(src);
    const Header& h = src.header;
    if (h.version != 2) refuse_source(src, "备份文件版本为 " + std::to_string(h.version) + "，仅支持版本 2 的原地转换");
    const uint32_t n = h.factor_count;
    const uint64_t v2_size = v2_record_size(n);
    const uint64_t v3_size = v3_record_size(n);
    check_record_size_and_length(src, "v2 记录大小不匹配: 文件头 ");

    const uint64_t source_size = static_cast<uint64_t>(src.st.st_size);
    const uint64_t working = std::min(h.record_count, batch_size);
    const uint64_t target_size = kHeaderSize + h.record_count * v3_size;
    say(log, "开始 v2 -> v3 原地转换:\n");
    say(log, "  记录数: %llu\n", ull(h.record_count));
    say(log, "  因子数: %u\n", n);
    say(log, "  v2 记录大小: %llu 字节\n", ull(v2_size));
    say(log, "  v3 记录大小: %llu 字节\n", ull(v3_size));
    say(log, "  源文件大小: %.2f GB\n", source_size / kGiB);
    say(log, "  目标文件大小: %.2f GB\n", target_size / kGiB);
    say(log, "  节省空间: %.2f GB\n", (static_cast<double>(source_size) - static_cast<double>(target_size)) / kGiB);
    say(log, "  批次大小: %llu 条/批 (读缓冲 %.0f MB, 写缓冲 %.0f MB)\n", ull(working),
        static_cast<double>(working * v2_size) / kMiB, static_cast<double>(working * v3_size) / kMiB);

    (void)file_paths::remove_stale_temporaries(target, kV3TempInfix);
    file_paths::TempFile out(target, kV3TempInfix, src.st.st_mode);
    std::vector<uint8_t> read_buffer(static_cast<size_t>(working * v2_size));
    std::vector<uint8_t> write_buffer(static_cast<size_t>(working * v3_size));
    const Progress progress(log, h.record_count);
    uint64_t written = 0, skipped = 0;
    for (uint64_t first = 0, batch = 0; first < h.record_count; first += working, ++batch) {
        if (asked_to_stop(stopped)) return say_stopped(log);
        const uint64_t count = std::min(working, h.record_count - first);
        const std::span<uint8_t> raw(read_buffer.data(), static_cast<size_t>(count * v2_size));
        check_io(pread_exact(src.fd.get(), raw, kHeaderSize + first * v2_size), "读取失败: ");
        uint64_t kept = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (i % kRecordsBetweenLooks == kRecordsBetweenLooks - 1 && asked_to_stop(stopped))
                return say_stopped(log);
            const uint8_t* rec = raw.data() + i * v2_size;
            const uint32_t code_len = load_le<uint32_t>(rec + kV2CodeLenOffset);
            if (code_len > kV3MaxCodeBytes) {
                say(log, "WARNING: 跳过记录 #%llu (date=%lld, code_len=%u), code 超过 15 字节限制\n",
                    ull(first + i), static_cast<long long>(load_le<int64_t>(rec)),
                    std::min<uint32_t>(code_len, kV2CodeWidth));
                ++skipped;
                continue;
            }
            v2_record_to_v3({rec, static_cast<size_t>(v2_size)}, n, write_buffer.data() + kept * v3_size);
            ++kept;
        }
        if (kept > 0) {
            check_io(pwrite_all(out.fd(), {write_buffer.data(), static_cast<size_t>(kept * v3_size)},
                                kHeaderSize + written * v3_size),
                     "写入失败: ");
            written += kept;
        }
        progress.after_batch(batch, first + count == h.record_count, first + count);
    }

    const auto header = encode_header(3, written, static_cast<uint32_t>(v3_size), n, kCodeFieldWidth);
    check_io(pwrite_all(out.fd(), header, 0), "文件头写入失败: ");
    const uint64_t final_size = kHeaderSize + written * v3_size;
    if (::ftruncate(out.fd(), static_cast<off_t>(final_size)) != 0) throw_io("截断文件失败: " + errno_text(errno));
    if (!publish_unless_stopped(out, target, true, stopped, published)) return say_stopped(log);

    say(log, "转换完成!\n");
    say(log, "  转换记录数: %llu / %llu\n", ull(written), ull(h.record_count));
    if (skipped > 0) say(log, "  跳过记录数: %llu\n", ull(skipped));
    say_duration(log, progress.elapsed_seconds());
    say(log, "  最终文件大小: %.2f GB\n", final_size / kGiB);
    return written;
}

namespace {

// Appends through an 8 KiB buffer; each write names its own failure text.
class OutputFile {
public:
    explicit OutputFile(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
    void write(std::span<const uint8_t> data, const char* failure) {
        if (buffer_.size() + data.size() > kCapacity) flush(failure);
        if (data.size() >= kCapacity) {
            check_io(pwrite_all(fd_, data, offset_), failure);
            offset_ += data.size();
            return;
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
    }
    template <class T>
    void put(T v, const char* failure) {
        uint8_t b[sizeof v];
        store(b, v);
        write(b, failure);
    }
    void flush(const char* failure) {
        check_io(pwrite_all(fd_, buffer_, offset_), failure);
        offset_ += buffer_.size();
        buffer_.clear();
    }
    int fd() const { return fd_; }

private:
    static constexpr size_t kCapacity = 8192;
    int fd_;
    std::vector<uint8_t> buffer_;
    uint64_t offset_ = 0;
};

bool same_file(const struct stat& a, const std::string& path) {
    struct stat b {};
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<uint64_t> convert_backup_v3_to_v4(const std::string& backup_file, const std::string& output_file,
                                                uint64_t batch_size, std::FILE* log,
                                                const std::function<bool()>& stopped,
                                                const std::function<void()>& published) {
    if (batch_size == 0) throw_value("batch_size 必须大于 0");
    SourceFile src;
    open_source(src, backup_file, O_RDONLY, "无法打开源文件: ");
    // Replacing the output would take the source away: it must not be it.
    if (same_file(src.st, output_file)) throw_value("输出文件不能是源文件本身: " + output_file);
    const std::string target = file_paths::output_name(output_file, "无法创建输出文件: ");
    read_header(src);
    const Header& h = src.header;
    if (h.version != 3) refuse_source(src, "源文件版本为 " + std::to_string(h.version) + "，仅支持 v3 格式转换");
    const uint32_t n = h.factor_count;
    check_record_size_and_length(src, "v3 记录大小不匹配: 文件头 ");

    const uint64_t working = std::min(h.record_count, batch_size);
    const uint64_t chunk_bytes = working * h.record_size;
    // `compressed_size` is a u32: refuse chunks whose frame could exceed it.
    if (ZSTD_compressBound(static_cast<size_t>(chunk_bytes)) > std::numeric_limits<uint32_t>::max())
        throw_value("batch_size " + std::to_string(batch_size) + " 过大: 每个 chunk " + std::to_string(chunk_bytes) +
                    " 字节，压缩后可能超出 compressed_size 的 4 GiB 上限");
    const uint64_t chunk_total = working == 0 ? 0 : (h.record_count - 1) / working + 1;
    if (chunk_total > std::numeric_limits<uint32_t>::max())
        throw_value("chunk 数量 " + std::to_string(chunk_total) + " 超出 chunk_count 的 u32 上限，请增大 batch_size");

    const uint64_t source_size = static_cast<uint64_t>(src.st.st_size);
    say(log, "开始 v3 -> v4 转换:\n");
    say(log, "  记录数: %llu\n", ull(h.record_count));
    say(log, "  因子数: %u\n", n);
    say(log, "  记录大小: %u 字节\n", h.record_size);
    say(log, "  源文件大小: %.2f GB\n", source_size / kGiB);
    say(log, "  batch_size: %llu 条/chunk\n", ull(batch_size));

    // Written under a temporary name beside the output and renamed over it at
    // the end: a killed conversion never leaves a file under the name. An
    // existing output is locked against appends; a missing one is only
    // created at the end, the temporary carrying the lock meanwhile.
    const bool output_existed = file_paths::regular_or_missing(target, "无法创建输出文件: ");
    proc::Fd lock;
    if (output_existed) lock = lock_existing_target(target, "无法创建输出文件: ");
    // A live temporary is another conversion writing the same new output.
    if (file_paths::remove_stale_temporaries(target, kV4TempInfix)) throw writer_lock::HeldElsewhere(target);
    file_paths::TempFile temp(target, kV4TempInfix, output_existed ? mode_of(lock.get()) : 0666);
    OutputFile out(temp.fd());
    out.write(encode_header(4, h.record_count, h.record_size, n, 0), "写入头部失败: ");

    std::vector<uint8_t> raw(static_cast<size_t>(chunk_bytes));
    std::vector<uint8_t> frame(ZSTD_compressBound(raw.size()));
    const Progress progress(log, h.record_count);
    uint32_t chunks = 0;
    for (uint64_t first = 0; first < h.record_count; first += working, ++chunks) {
        if (asked_to_stop(stopped)) return say_stopped(log);
        const uint64_t count = std::min(working, h.record_count - first);
        const std::span<uint8_t> records(raw.data(), static_cast<size_t>(count * h.record_size));
        check_io(pread_exact(src.fd.get(), records, kHeaderSize + first * h.record_size), "读取源文件失败: ");
        const size_t size = ZSTD_compress(frame.data(), frame.size(), records.data(), records.size(), kZstdLevel);
        if (ZSTD_isError(size)) throw_io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(size));
        out.put(static_cast<uint32_t>(size), "写入 chunk 头失败: ");
        out.put(static_cast<uint32_t>(count), "写入 chunk 记录数失败: ");
        out.write({frame.data(), size}, "写入 chunk 数据失败: ");
        progress.after_batch(chunks, first + count == h.record_count, first + count);
    }

    out.flush("输出文件刷盘失败: ");
    uint8_t count_bytes[4];
    store(count_bytes, chunks);
    check_io(pwrite_all(out.fd(), count_bytes, kOffsetChunkCount), "写入 chunk_count 失败: ");
    struct stat st {};
    if (::fstat(out.fd(), &st) != 0) throw_io("获取输出文件元数据失败: " + errno_text(errno));
    const double output_size = static_cast<double>(st.st_size);
    if (!publish_unless_stopped(temp, target, output_existed, stopped, published)) return say_stopped(log);

    say(log, "转换完成!\n");
    say(log, "  转换记录数: %llu\n", ull(h.record_count));
    say(log, "  chunk 数: %u\n", chunks);
    say_duration(log, progress.elapsed_seconds());
    say(log, "  源文件大小: %.2f GB\n", source_size / kGiB);
    say(log, "  目标文件大小: %.2f GB\n", output_size / kGiB);
    say(log, "  压缩率: %.2fx (节省 %.1f%%)\n", static_cast<double>(source_size) / output_size,
        (1.0 - output_size / static_cast<double>(source_size)) * 100.0);
    return h.record_count;
}

}  // namespace korvanta::backup

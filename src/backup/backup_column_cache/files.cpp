#include "backup/backup_column_cache/files.hpp"

#include <sys/stat.h>

// For ZSTD_c_stableInBuffer.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/numeric.hpp"
#include "core/rerun_advice.hpp"
#include "core/zstd_context.hpp"

namespace korvanta::backup::cache_files {

std::string errno_text(int e) { return std::strerror(e); }

std::string write_failure_text(const std::string& reason, const std::string& path, bool sync_failed) {
    constexpr std::string_view kThen = " to build the cache anew";
    const std::string out = reason + file_named(path);
    // A failed sync calls for the rerun whatever its reason.
    if (sync_failed) return out + "; " + text::rerun_advice(reason, kThen);
    return out + text::disk_full_advice(reason, kThen);
}

std::vector<uint8_t> read_file_or_io_error(const std::string& path, const std::string& prefix) {
    const std::string failed = prefix + ": ";
    try {
        return naming_file(path, [&] { return read_whole_file(path, failed.c_str(), failed.c_str()); });
    } catch (const SystemError& e) {
        throw SystemError(e.error_number(), e.what() + file_named(path));
    }
}

std::optional<uint64_t> file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool path_metadata_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string_view up_to_first_zero(std::span<const uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<size_t>(end - field.begin())};
}

BoundedFrameCompressor::BoundedFrameCompressor(size_t piece_bytes)
    : ctx_(ZSTD_createCCtx()), piece_(std::max<size_t>(piece_bytes, 1)) {
    if (!ctx_) throw std::bad_alloc();
}

BoundedFrameCompressor::~BoundedFrameCompressor() { ZSTD_freeCCtx(ctx_); }

void BoundedFrameCompressor::compress(std::span<const uint8_t> in, const Emit& emit) {
    const auto check = [](size_t r) {
        if (ZSTD_isError(r)) throw_io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(r));
        return r;
    };
    check(ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_and_parameters));
    check(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, kZstdLevel));
    // The input stays in place until the frame ends: zstd then matches over
    // it as a one-shot compression does, instead of through a copy of its
    // own window (which gives other, equally valid, bytes).
    check(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_stableInBuffer, 1));
    // The whole input with ZSTD_e_end from the first call on: the frame
    // states its content size, and its parameters follow that size.
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    for (;;) {
        ZSTD_outBuffer dst{piece_.data(), piece_.size(), 0};
        const size_t left = check(ZSTD_compressStream2(ctx_, &dst, &src, ZSTD_e_end));
        if (dst.pos > 0) emit({piece_.data(), dst.pos});
        if (left == 0) return;
    }
}

FilePieces::FilePieces(const std::string& path, const std::string& prefix, size_t piece_bytes)
    : failed_(prefix + ": "), piece_(std::max<size_t>(piece_bytes, 1)) {
    try {
        struct stat st {};
        fd_ = naming_file(path, [&] { return file_paths::open_regular(path, failed_, 0, &st); });
        size_ = static_cast<uint64_t>(st.st_size);
    } catch (const SystemError& e) {
        throw SystemError(e.error_number(), e.what() + file_named(path));
    }
}

FilePieces::FilePieces(const proc::Fd& held, const std::string& path, const std::string& prefix, size_t piece_bytes)
    : failed_(prefix + ": "), piece_(std::max<size_t>(piece_bytes, 1)) {
    struct stat st {};
    fd_ = proc::Fd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        const int err = errno;
        throw SystemError(err, failed_ + errno_text(err) + file_named(path));
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

std::span<const uint8_t> FilePieces::next() {
    const std::span<const uint8_t> piece = read_at(position_);
    position_ += piece.size();
    return piece;
}

std::span<const uint8_t> FilePieces::read_at(uint64_t offset) {
    size_t filled = 0;
    while (filled < piece_.size()) {
        const uint64_t at = saturating_add(offset, uint64_t{filled});
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;  // beyond any file's end
        const ssize_t n = ::pread(fd_.get(), piece_.data() + filled, piece_.size() - filled, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_io(failed_ + errno_text(errno));
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    return {piece_.data(), filled};
}

uint64_t zstd_decompress_through_window(const ByteSource& source, uint64_t want, size_t window_bytes,
                                        size_t align, const WindowSink& sink, ErrorKind kind) {
    const zstd::DecompressionContext stream;
    std::vector<uint8_t> window(std::max(window_bytes - window_bytes % align, align));
    std::span<const uint8_t> piece = source();
    ZSTD_inBuffer src{piece.data(), piece.size(), 0};
    bool input_over = piece.empty();
    uint64_t offset = 0;  // of window[0] in the output
    size_t filled = 0;
    while (offset + filled < want) {
        if (src.pos == src.size && !input_over) {
            piece = source();
            src = {piece.data(), piece.size(), 0};
            input_over = piece.empty();
        }
        // Never more than `want`: the frame's bytes beyond it are not looked at.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(window.size(), want - offset));
        ZSTD_outBuffer dst{window.data(), room, filled};
        const size_t r = ZSTD_decompressStream(stream.get(), &dst, &src);
        if (ZSTD_isError(r)) throw Error(kind, std::string("zstd 解压失败: ") + ZSTD_getErrorName(r));
        const bool progressed = dst.pos > filled;
        const bool had_room = dst.pos < room;
        filled = dst.pos;
        // Whole units go on; a cut one moves to the window's start.
        const size_t whole = filled - filled % align;
        if (whole > 0) {
            sink(offset, {window.data(), whole});
            std::memmove(window.data(), window.data() + whole, filled - whole);
            offset += whole;
            filled -= whole;
        }
        // All input used and nothing more to flush: the frames are done (or cut short).
        if (input_over && src.pos == src.size && (r == 0 || (!progressed && had_room))) break;
    }
    if (filled > 0) sink(offset, {window.data(), filled});
    return offset + filled;
}

size_t zstd_decompress_up_to(std::span<const uint8_t> in, uint64_t want, std::vector<uint8_t>& out,
                             ErrorKind kind) {
    const zstd::DecompressionContext stream;
    constexpr uint64_t kFirstStep = uint64_t{1} << 24;
    out.resize(static_cast<size_t>(std::min(want, std::max<uint64_t>(kFirstStep, 8 * uint64_t{in.size()}))));
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    size_t produced = 0;
    while (produced < want) {
        if (produced == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(want, 2 * uint64_t{out.size()})));
        ZSTD_outBuffer dst{out.data(), out.size(), produced};
        const size_t r = ZSTD_decompressStream(stream.get(), &dst, &src);
        if (ZSTD_isError(r)) throw Error(kind, std::string("zstd 解压失败: ") + ZSTD_getErrorName(r));
        const bool progressed = dst.pos > produced;
        produced = dst.pos;
        // All input used and nothing more to flush: the frames are done (or cut short).
        if (src.pos == src.size && (r == 0 || (!progressed && produced < out.size()))) break;
    }
    return produced;
}

namespace {

constexpr uint64_t kBlockHeaderBytes = 3;
constexpr uint64_t kChecksumBytes = 4;
constexpr unsigned kRleBlock = 1, kReservedBlock = 3;

std::string frame_cut_short(uint64_t size, uint64_t needed) {
    return "块数据不足: zstd 帧在第 " + std::to_string(size) + " 字节处被截断，至少应有 " + std::to_string(needed) +
           " 字节";
}

}  // namespace

std::optional<std::string> zstd_frame_end_problem(const PositionedRead& read, uint64_t start, uint64_t size) {
    ZSTD_frameHeader header{};
    const std::span<const uint8_t> head = read(start);
    const size_t wanted = ZSTD_getFrameHeader(&header, head.data(), head.size());
    if (ZSTD_isError(wanted)) return std::string("zstd 解压失败: 无效的 zstd 帧");
    if (wanted > 0) return frame_cut_short(size, saturating_add(start, uint64_t{wanted}));
    if (header.frameType == ZSTD_skippableFrame) return std::string("zstd 帧为可跳过帧，不含块数据");
    // Each turn moves `at` on by a block header at least, and none starts
    // beyond `size`: the walk ends within size / 3 turns.
    uint64_t at = saturating_add(start, uint64_t{header.headerSize});
    for (;;) {
        const uint64_t body = saturating_add(at, kBlockHeaderBytes);
        if (body > size) return frame_cut_short(size, body);
        const std::span<const uint8_t> b = read(at);
        if (b.size() < kBlockHeaderBytes) return frame_cut_short(size, body);  // shorter than it was
        // Little-endian 24 bits: the last-block bit, the type (2 bits), the size (21 bits).
        const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
        const unsigned type = (bits >> 1) & 3;
        if (type == kReservedBlock)
            return "zstd 帧的块头无效: 第 " + std::to_string(at) + " 字节处的块为保留类型";
        // An RLE block holds its one byte; a raw or compressed one its size.
        at = saturating_add(body, type == kRleBlock ? uint64_t{1} : uint64_t{bits >> 3});
        if (bits & 1) break;
        if (at > size) return frame_cut_short(size, at);
    }
    const uint64_t end = saturating_add(at, header.checksumFlag ? kChecksumBytes : 0);
    if (end > size) return frame_cut_short(size, end);
    if (end < size) return "块文件在 zstd 帧之后多出 " + std::to_string(size - end) + " 字节";
    return std::nullopt;
}

}  // namespace korvanta::backup::cache_files

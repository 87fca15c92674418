// Files and zstd frames of the column-block cache: the pieces its format,
// build and read parts share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "error.hpp"

namespace korvanta::backup::cache_files {

std::string errno_text(int e);

// A read's look at its caller's stop: ReadStopped once it says yes.
inline void look_at_stop(const StopRequest& stop) {
    if (stop.requested()) throw ReadStopped{};
}
// fn(r) for every row r below `rows`, looking at the stop before each run
// of kRowsBetweenLooks rows (the runs' own loops stay plain).
inline constexpr uint64_t kRowsBetweenLooks = uint64_t{1} << 20;
template <class Fn>
void for_each_row(uint64_t rows, const StopRequest& stop, Fn&& fn) {
    for (uint64_t start = 0; start < rows; start += kRowsBetweenLooks) {
        look_at_stop(stop);
        const uint64_t end = rows - start < kRowsBetweenLooks ? rows : start + kRowsBetweenLooks;
        for (uint64_t r = start; r < end; ++r) fn(r);
    }
}

// The text of a cache file's write that failed for `reason`: "{reason},
// file={path}", followed by the advice to run the call again where that
// mends it: a full disk, or a sync that failed (`sync_failed`), after which
// no manifest names the cache and the next call builds it anew.
std::string write_failure_text(const std::string& reason, const std::string& path, bool sync_failed = false);

// Reads a file whole or raises "{prefix}: {system text}, file={path}", an
// OSError of the system's error where one is known, IOError otherwise.
std::vector<uint8_t> read_file_or_io_error(const std::string& path, const std::string& prefix);
// Runs `read`, a read of the cache file `path`, with each of its refusals
// naming the file (", file={path}"), of the same kind.
template <class Read>
decltype(auto) naming_file(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const Error& e) {
        throw Error(e.kind(), e.what() + file_named(path));
    }
}
// Size of a regular file or directory entry; none when its metadata cannot be read.
std::optional<uint64_t> file_size_of(const std::string& path);
bool path_metadata_readable(const std::string& path);
// The bytes of a fixed field up to its first zero byte (all when none is zero).
std::string_view up_to_first_zero(std::span<const uint8_t> field);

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
        // Never waits on a named pipe; mapping one fails.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        path_ = path;
        return fd_ < 0 ? errno : 0;
    }
    // The same for a copy of the descriptor `held` of the file `path`.
    int open_copy(const proc::Fd& held, const std::string& path) {
        fd_ = ::fcntl(held.get(), F_DUPFD_CLOEXEC, 0);
        path_ = path;
        return fd_ < 0 ? errno : 0;
    }
    int fd() const { return fd_; }
    // Maps the first `size` bytes; returns errno.
    int map(uint64_t size) { return map_.map(fd_, static_cast<size_t>(size), path_); }
    // Maps the whole file as it is now; returns errno.
    int map_whole() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errno;
        return map(static_cast<uint64_t>(st.st_size));
    }
    std::span<const uint8_t> bytes() const { return map_.bytes(); }
    // f(), which reads the mapping, raising OSError should the file change
    // under it (MappedFile::read).
    template <class F>
    auto read(F&& f) const {
        return map_.read(std::forward<F>(f));
    }

private:
    int fd_ = -1;
    std::string path_;
    MappedFile map_;
};

// Writes through a buffer of a fixed capacity; failures raise the OSError
// subclass that matches the system error, "{system text}, file={named}"
// (`named`: the name the file is made for, `path` where none is given).
class BufferedFileWriter {
public:
    BufferedFileWriter(const std::string& path, size_t capacity, const std::string& named = {})
        : path_(named.empty() ? path : named) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail(errno);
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
        if (const int err = file_paths::sync_fd(fd_)) fail(err, "同步文件失败: ", true);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
    }

private:
    void write_all(const uint8_t* p, size_t n) {
        if (const int err = proc::write_fully(fd_, p, n)) fail(err);
    }
    [[noreturn]] void fail(int err, std::string_view what = "", bool sync_failed = false) const {
        throw SystemError(err, write_failure_text(std::string(what) + errno_text(err), path_, sync_failed));
    }

    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

// The manifest of a whole cache in `folder`, or none (try_get_valid_manifest
// for a backup's cache, try_get_sound_manifest for a folder named by the caller).
using WholeCacheTest = std::function<std::optional<CacheManifest>(const std::string& folder)>;
// Where the cache folder `dir` holds a whole cache by `whole`: the folder
// itself, else the first of the build folders in it (known by their mark)
// that holds a whole generation-2 cache, which a build that failed or was
// killed while it put its cache in place left there; none without either.
std::optional<CacheLocation> find_whole_cache(const std::string& dir, const WholeCacheTest& whole);

// Output of the bounded compressor and window of the column reader: what
// either holds of a block at once, whatever the block's size.
inline constexpr size_t kFramePieceBytes = size_t{1} << 20;

// Compresses whole buffers, each into one zstd frame at the cache's level,
// and hands each frame on in pieces of at most `piece_bytes`: no buffer of a
// frame's worst-case size is ever held. zstd reads the input where it lies,
// so a frame is byte for byte the one a one-shot compression gives. One
// context serves every frame.
class BoundedFrameCompressor {
public:
    using Emit = std::function<void(std::span<const uint8_t>)>;

    explicit BoundedFrameCompressor(size_t piece_bytes = kFramePieceBytes);
    BoundedFrameCompressor(const BoundedFrameCompressor&) = delete;
    BoundedFrameCompressor& operator=(const BoundedFrameCompressor&) = delete;
    ~BoundedFrameCompressor();

    // IOError "zstd 压缩失败: {}".
    void compress(std::span<const uint8_t> in, const Emit& emit);

private:
    ZSTD_CCtx* ctx_;
    std::vector<uint8_t> piece_;
};

// The next bytes of an input read in pieces; an empty span once it is over.
using ByteSource = std::function<std::span<const uint8_t>()>;

// A file read from its start in pieces of `piece_bytes`, or a piece at a
// given offset (read_at), failing as read_file_or_io_error with the same
// prefix does: the open names the file, a read leaves that to its caller
// (naming_file).
class FilePieces {
public:
    FilePieces(const std::string& path, const std::string& prefix, size_t piece_bytes = kFramePieceBytes);
    // The file `path` as the descriptor `held` has it open (a copy of it
    // is read; `held` stays open), whatever is at its name now.
    FilePieces(const proc::Fd& held, const std::string& path, const std::string& prefix,
               size_t piece_bytes = kFramePieceBytes);
    // Fills the piece as far as the file goes; empty at the end of the file.
    std::span<const uint8_t> next();
    // The file's bytes from `offset` on, at most the piece's size and fewer
    // only at the end of the file; the position next() reads from stays.
    std::span<const uint8_t> read_at(uint64_t offset);
    // The file's size when it was opened.
    uint64_t size() const { return size_; }
    // The descriptor, kept open by the caller once the pieces are done.
    proc::Fd take_descriptor() && { return std::move(fd_); }

private:
    std::string failed_;
    proc::Fd fd_;
    std::vector<uint8_t> piece_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;  // of next()'s piece
};

// Decompresses the frames that `source` delivers, up to `want` bytes,
// through a window of `window_bytes` (a multiple of `align`): each filled
// window goes to sink(offset in the output, bytes), the offset a multiple of
// `align`, the bytes too except at the end. Returns the bytes produced
// (fewer when the input ends first).
using WindowSink = std::function<void(uint64_t, std::span<const uint8_t>)>;
uint64_t zstd_decompress_through_window(const ByteSource& source, uint64_t want, size_t window_bytes,
                                        size_t align, const WindowSink& sink, ErrorKind kind);
// Decompresses the frames of `in` into `out`, up to `want` bytes; returns
// the bytes produced (fewer when the input ends first). Output beyond `want`
// is not produced (nor an error). The buffer grows with the output instead
// of trusting `want`, which comes from a file, for one allocation up front.
size_t zstd_decompress_up_to(std::span<const uint8_t> in, uint64_t want, std::vector<uint8_t>& out,
                             ErrorKind kind);

// The bytes at `offset` of an input, at most as many as the reader gives at
// once (at least 18) and fewer only at its end.
using PositionedRead = std::function<std::span<const uint8_t>(uint64_t offset)>;
// Why the zstd frame at `start` of an input of `size` bytes does not end
// exactly where the input does (cut short, or followed by more bytes; a
// frame header or a block header that is no such header), found from its
// frame header and the header of each of its blocks without decompressing
// anything: one read of a few bytes per block. None when it ends there.
std::optional<std::string> zstd_frame_end_problem(const PositionedRead& read, uint64_t start, uint64_t size);

}  // namespace korvanta::backup::cache_files

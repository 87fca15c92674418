#include "backup/backup_column_cache/files.hpp"

#include <sys/stat.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "core/zstd_context.hpp"

namespace korvanta::backup::cache_files {

std::string errno_text(int e) { return std::strerror(e); }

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

std::vector<uint8_t> zstd_compress(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdLevel);
    if (ZSTD_isError(n)) throw_io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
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

}  // namespace korvanta::backup::cache_files

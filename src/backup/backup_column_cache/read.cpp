// Reading one column and the codebook of a column-block cache.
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
#include "core/little_endian.hpp"
#include "core/numeric.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace fs = std::filesystem;
using namespace cache_files;

// ---- reading ---------------------------------------------------------------------

std::string read_code_from_dict16(std::span<const uint8_t> entry) {
    // A field shorter than kV3CodeWidth is clipped to its own size first, because `first` may not
    // be asked for more bytes than the span holds.
    return utf8::lossy(up_to_first_zero(entry.first(std::min<size_t>(entry.size(), kV3CodeWidth))));
}

// Returns the refusal text, or nothing when the head agrees with the manifest's shape. No cell is
// decompressed for it: 3 rows of 2 columns must state 24 bytes, and the frame's own header, where
// it gives a size, must say the same.
std::optional<std::string> block_head_problem(uint64_t stated, std::span<const uint8_t> frame, uint64_t record_count,
                                              uint64_t width) {
    // Saturating, so that huge counts cannot wrap round to a small product that a damaged head
    // happens to match.
    const uint64_t due = saturating_mul(saturating_mul(record_count, width), uint64_t{4});
    if (stated != due)
        return "块长度不符: 记录为 " + std::to_string(stated) + " 字节，应为 " + std::to_string(record_count) +
               " 行 × " + std::to_string(width) + " 列 × 4 = " + std::to_string(due) + " 字节";
    // The builder's frames state the size they decompress to: another than
    // the head's is damage, though a column's cells may lie within both.
    const unsigned long long framed = ZSTD_getFrameContentSize(frame.data(), frame.size());
    // zstd's two special results are the largest values of the type, so both must be sorted out
    // before `framed` is compared as a size.
    if (framed == ZSTD_CONTENTSIZE_ERROR) return std::string("zstd 解压失败: 无效的 zstd 帧");
    // A frame that states no size passes here; if it ends too early, column_of_frame finds out
    // from the bytes it gets.
    if (framed == ZSTD_CONTENTSIZE_UNKNOWN || framed == stated) return std::nullopt;
    return std::string(framed < stated ? "块数据不足" : "块长度不符") + ": zstd 帧为 " + std::to_string(framed) +
           " 字节，块长度记录为 " + std::to_string(stated) + " 字节";
}

namespace {

// One column of a block's frame, whose first bytes are `first` and the rest
// come from `rest`: decompressed only as far as the column's last cell,
// through a small window, keeping nothing but the column.
std::vector<double> column_of_frame(std::span<const uint8_t> first, const ByteSource& rest, uint64_t length,
                                    uint64_t record_count, uint64_t width, uint64_t column,
                                    const StopRequest& stop = {}) {
    std::vector<double> values(static_cast<size_t>(record_count));
    if (auto problem = block_head_problem(length, first, record_count, width)) throw_value(*problem);
    // Must come before `record_count - 1` below, which would wrap round for an empty cache.
    if (record_count == 0) return values;
    // Cells lie row after row, so with 3 rows of width 2, column 0 ends at cell 0 + 2 × 2 = 4 and
    // needs 20 of the 24 bytes.
    const uint64_t last = saturating_add(column, saturating_mul(record_count - 1, width));
    if (column >= width || last >= length / 4)
        throw_value("块数据不足: 需要第 " + std::to_string(last) + " 个值，共 " + std::to_string(length / 4) + " 个");
    // Cannot overflow: `last` is below length / 4, so the result is at most `length`.
    const uint64_t needed = (last + 1) * 4;
    bool first_given = false;
    // Hands out `first` once and then whatever `rest` gives. The flag lives outside the lambda, so
    // this source can be run through only once.
    const ByteSource frame = [&] {
        if (first_given) return rest();
        first_given = true;
        return first;
    };
    // Kept across windows: each call of take_cells goes on at the row where the one before
    // stopped.
    uint64_t row = 0;  // the next row whose cell is to come
    // Each window of the frame is a look at the stop.
    const auto take_cells = [&](uint64_t offset, std::span<const uint8_t> bytes) {
        look_at_stop(stop);
        // Counts the cells complete by the end of this window. With width 2 and column 1, a window
        // of 8 bytes at offset 8 ends at cell 4 and yields cell 3, found at byte 12 - 8 = 4. This
        // relies on windows that follow one another and start on a multiple of 4; otherwise a cell
        // could begin before `bytes`.
        const uint64_t end_cell = (offset + bytes.size()) / 4;
        for (uint64_t cell = column + row * width; row < record_count && cell < end_cell; cell += width, ++row)
            values[row] = load_le<float>(bytes.data() + (4 * cell - offset));
    };
    const uint64_t got =
        zstd_decompress_through_window(frame, needed, kFramePieceBytes, 4, take_cells, ErrorKind::Value);
    if (got < needed)
        throw_value("块数据不足: 解压得到 " + std::to_string(got) + " 字节，需要 " + std::to_string(needed) + " 字节");
    return values;
}

const ByteSource kNothingMore = [] { return std::span<const uint8_t>(); };

}  // namespace

// A generation-2 block is an 8-byte little-endian length of the decompressed cells, followed by
// one zstd frame of float32 cells, which are widened to double here.
std::vector<double> read_factor_from_v2_block(std::span<const uint8_t> block, uint64_t record_count,
                                              uint64_t width, uint64_t column) {
    if (block.size() < 8) throw_value("块文件不足 8 字节");
    return column_of_frame(block.subspan(8), kNothingMore, load_le<uint64_t>(block.data()), record_count, width,
                           column);
}

// Reads through `held` when the caller already has the block open, otherwise opens `path`. Content
// that does not fit is thrown as CacheDamage, so callers can tell it from a failed read.
std::vector<double> read_factor_from_v2_block_file(const std::string& path, uint64_t record_count,
                                                   uint64_t width, uint64_t column, const StopRequest& stop,
                                                   const proc::Fd* held) {
    // Built outside the try, so a failure to open the file is never turned into CacheDamage.
    FilePieces file = held ? FilePieces(*held, path, "读取块文件失败") : FilePieces(path, "读取块文件失败");
    try {
        return naming_file(path, [&] {
            const std::span<const uint8_t> head = file.next();
            if (head.size() < 8) throw_value("块文件不足 8 字节");
            // The stop is looked at before each further piece of the file, besides the look at
            // each decompressed window.
            const ByteSource rest = [&] {
                look_at_stop(stop);
                return file.next();
            };
            return column_of_frame(head.subspan(8), rest, load_le<uint64_t>(head.data()), record_count, width, column,
                                   stop);
        });
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Value) throw;
        throw CacheDamage(e.what());  // the block's bytes, not their read
    }
}

namespace {

// What a cache directory named by the caller must be before its manifest is read.
void refuse_what_is_no_cache_dir(const std::string& cache_dir) {
    struct stat st {};
    if (::stat(cache_dir.c_str(), &st) != 0) throw_not_found("缓存目录不存在");
    if (!S_ISDIR(st.st_mode)) throw_value("cache_dir 必须是目录路径");
}

}  // namespace

// The manifest is handed back only after the folder's structure and file sizes were checked
// against it.
CacheManifest open_cache_dir(const std::string& cache_dir) {
    refuse_what_is_no_cache_dir(cache_dir);
    CacheManifest m = load_manifest(cache_dir);
    if (!cache_structure_is_valid(cache_dir, m))
        throw_value("缓存目录结构或文件大小无效，缓存可能损坏" + file_named(cache_dir));
    return m;
}

// Callers must go on with the folder in the result, which belongs to the manifest beside it. When
// no whole cache is found, open_cache_dir either accepts the named folder or throws the precise
// reason.
CacheLocation locate_cache_dir(const std::string& cache_dir) {
    refuse_what_is_no_cache_dir(cache_dir);
    if (auto found = find_whole_cache(cache_dir, try_get_sound_manifest)) return *found;
    return {cache_dir, open_cache_dir(cache_dir)};
}

namespace {

// `needed` is the end offset of the value about to be read, not its length.
void require_bytes(std::span<const uint8_t> bytes, uint64_t needed, const char* what, const std::string& path) {
    if (bytes.size() < needed)
        throw_value(std::string(what) + " 长度不足: 需要 " + std::to_string(needed) + " 字节，实际 " +
                       std::to_string(bytes.size()) + " 字节" + file_named(path));
}

// A generation-1 block opened (the matching OSError on failure; `held`: as
// the check opened it) and mapped (IOError "映射块文件失败: {}").
void map_v1_block(OpenMapping& file, const std::string& path, const proc::Fd* held) {
    if (int e = held ? file.open_copy(*held, path) : file.open(path)) throw_errno(e);
    if (int e = file.map_whole()) throw_io("映射块文件失败: " + errno_text(e));
}

}  // namespace

// Fills one of two sets of keys: date_ids and code_ids for generation 2, dates and code_ids_v1 for
// generation 1, where `generation2` is set to false. `factor` is filled for both, and row r has
// the same index in every filled vector.
CompactColumn read_compact_column(const CheckedCache& cache, uint64_t column_index, const StopRequest& stop) {
    const CacheManifest& m = cache.manifest;
    if (column_index >= m.factor_count)
        throw_value("列索引 " + std::to_string(column_index) + " 超出范围，因子列数为 " +
                    std::to_string(m.factor_count));
    // Turns the index over all factors into a block, the column inside it and that block's width.
    const ColumnPosition pos = column_position(m, column_index);
    const std::string block_file = block_path(cache.dir, pos.block);
    const std::span<const uint8_t> keys = cache.meta;  // as checked: record_count entries
    const uint64_t rows = m.record_count;
    CompactColumn out;

    if (m.is_generation2()) {
        out.factor = read_factor_from_v2_block_file(block_file, rows, pos.width, pos.column, stop,
                                                    cache.block_file(pos.block));
        out.date_ids.resize(static_cast<size_t>(rows));
        out.code_ids.resize(static_cast<size_t>(rows));
        // Each key entry is 4 bytes, two uint16 ids: row 3 has its date id at byte 12 and its code
        // id at 14.
        for_each_row(rows, stop, [&](uint64_t r) {
            out.date_ids[r] = load_le<uint16_t>(keys.data() + 4 * r);
            out.code_ids[r] = load_le<uint16_t>(keys.data() + 4 * r + 2);
        });
        return out;
    }

    out.generation2 = false;
    OpenMapping block;
    map_v1_block(block, block_file, cache.block_file(pos.block));
    const std::span<const uint8_t> cells = block.bytes();
    out.dates.resize(static_cast<size_t>(rows));
    out.code_ids_v1.resize(static_cast<size_t>(rows));
    out.factor.resize(static_cast<size_t>(rows));
    block.read([&] {
        // Here a key entry is 12 bytes, an int64 date and then a uint32 code id: row 2 has them at
        // bytes 24 and 32.
        for_each_row(rows, stop, [&](uint64_t r) {
            out.dates[r] = load_le<int64_t>(keys.data() + 12 * r);
            out.code_ids_v1[r] = load_le<uint32_t>(keys.data() + 12 * r + 8);
            // Generation-1 cells are plain doubles, row after row, with no head. Row 2, column 1
            // of width 3 starts at 8 × (2 × 3 + 1) = 56, so the file must hold 64 bytes.
            const uint64_t at = 8 * (r * pos.width + pos.column);
            require_bytes(cells, at + 8, "块文件", block_file);
            out.factor[r] = load_le<double>(cells.data() + at);
        });
    });
    return out;
}

// The checked cache is a temporary that lives until the read returns, so the key bytes and block
// files it holds stay valid throughout.
CompactColumn read_compact_column(const std::string& dir, const CacheManifest& m, uint64_t column_index) {
    return read_compact_column(check_cache(dir, m), column_index);
}

// Runs the whole cache check and keeps only its codes, so a cache that fails the check yields no
// codebook.
std::vector<std::string> read_codebook(const std::string& dir, const CacheManifest& m) {
    return check_cache(dir, m).codes;
}

}  // namespace korvanta::backup

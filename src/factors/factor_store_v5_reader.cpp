#include "factors/factor_store_v5_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/zstd_context.hpp"

namespace korvanta::factors {

using backup::load_le;

namespace {

constexpr int64_t kAbsent = -1;
constexpr size_t kSegmentPiece = kTripletSize * 65536;

constexpr int kSettleAttempts = 8;

// Records between two looks at a read's stop inside one chunk.
constexpr uint64_t kRecordsBetweenLooks = 65536;

void end_if_stopped(const interruption::InterruptCheck& stopped) {
    if (stopped && stopped()) throw backup::ReadStopped{};
}

uint64_t file_length(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

FactorStoreReader FactorStoreReader::open(const std::string& store_dir, const interruption::InterruptCheck& stopped) {
    refuse_store_dir_that_is_not_a_folder(store_dir);
    const std::string data_path = join_path(store_dir, kDataFileName);
    const std::string idx_path = join_path(store_dir, kIdxFileName);
    // A store being created has its idx before its data file: until both
    // are there it is not there yet.
    if (!store_file_exists(data_path) || !store_file_exists(idx_path))
        throw StoreError("存储目录不完整: 缺少 colblk 或 idx: " + debug_quoted(store_dir), ErrorKind::FileNotFound);
    FactorStoreReader r;
    r.store_dir_ = store_dir;
    // The header is read from a map that holds what it counts: a file that
    // grew while it was mapped (a run appending, or projecting) is mapped
    // again. The map shows later writes to its bytes, the header's too, so
    // the header is copied before the length is compared: a header counts
    // only chunks written before it, and the length then holds them. The idx
    // is read after the map, so it is as new as the header or newer; one that
    // names more than the header counts was replaced by an append after the
    // map was taken, and both are taken again.
    FactorDict::Loaded loaded;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kSettleAttempts;
        r.map_ = map_whole_file(data_path, "打开 colblk 失败", "mmap colblk 失败");
        const uint64_t mapped = r.map_.bytes().size();
        if (mapped >= kHeaderSize) r.header_ = r.map_.read([&] { return ColblkHeader::parse(r.map_.bytes()); });
        if (file_length(data_path) != mapped && !last) continue;
        if (mapped < kHeaderSize)
            fail_in(data_path, "colblk 文件过短: " + std::to_string(mapped) + " 字节，不足 64 字节的 header");
        r.header_.check_identity(data_path);
        loaded = FactorDict::read_idx(idx_path);
        if (!idx_names_more_than_header(r.header_, loaded.dict) || last) break;
    }
    r.dict_ = std::move(loaded.dict);
    r.idx_projected_ = loaded.is_projected != 0;
    const std::span<const uint8_t> file = r.map_.bytes();
    r.map_.read([&] {
        r.stored_ = stored_chunks(file, r.header_, r.dict_, data_path, loaded.is_projected, AreaCheck::Bounds, stopped);

        // A projected store's area was checked with its chunks. One a projection
        // left unfinished is read through the chunks before it (its next writer
        // cuts it): a reader changes nothing on disk.
        const uint64_t P = r.header_.projection_offset;
        if (P != 0 && !r.stored_.unfinished_projection) {
            r.has_projection_ = true;
            const uint32_t count = load_le<uint32_t>(file.data() + P);
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t at = P + kProjectionHeadSize + kSegmentEntrySize * i;
                r.segments_.push_back({load_le<uint64_t>(file.data() + at), load_le<uint64_t>(file.data() + at + 8)});
            }
        }
    });
    return r;
}

TemplateAxes FactorStoreReader::template_axes() const {
    TemplateAxes axes;
    axes.dates.reserve(dict_.dates.size());
    for (int64_t d : dict_.dates) axes.dates.push_back(static_cast<int32_t>(static_cast<uint32_t>(d)));
    std::sort(axes.dates.begin(), axes.dates.end());
    axes.dates.erase(std::unique(axes.dates.begin(), axes.dates.end()), axes.dates.end());
    axes.codes = dict_.codes;
    std::sort(axes.codes.begin(), axes.codes.end());
    axes.codes.erase(std::unique(axes.codes.begin(), axes.codes.end()), axes.codes.end());
    return axes;
}

// Decodes the segment in pieces and hands every whole triplet to `cell`.
template <class Cell>
void FactorStoreReader::read_projected(const SegmentEntry& segment, Cell&& cell,
                                       const interruption::InterruptCheck& stopped) const {
    const std::span<const uint8_t> frame = map_.bytes().subspan(segment.offset, segment.length);
    const zstd::DecompressionContext context;
    ZSTD_DCtx* ctx = context.get();
    std::vector<uint8_t> piece(kSegmentPiece + kTripletSize);
    size_t carried = 0;  // bytes of a triplet split between two pieces
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    while (true) {
        end_if_stopped(stopped);
        ZSTD_outBuffer out{piece.data() + carried, kSegmentPiece, 0};
        const size_t pending = ZSTD_decompressStream(ctx, &out, &in);
        if (ZSTD_isError(pending)) fail_in(data_path(), std::string("投影段解压失败: ") + ZSTD_getErrorName(pending));
        const size_t have = carried + out.pos;
        const size_t whole = have - have % kTripletSize;
        for (const uint8_t* t = piece.data(); t < piece.data() + whole; t += kTripletSize)
            cell(load_le<uint32_t>(t), load_le<uint32_t>(t + 4), load_le<float>(t + 8));
        carried = have - whole;
        std::memmove(piece.data(), piece.data() + whole, carried);
        if (pending == 0) {
            if (in.pos == in.size) return;
            ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);  // a following frame
            continue;
        }
        if (in.pos == in.size && out.pos < out.size)
            fail_in(data_path(), std::string("投影段解压失败: ") +
                                     ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_srcSize_wrong)));
    }
}

template <class Cell>
void FactorStoreReader::read_chunks(uint64_t factor, Cell&& cell, const interruption::InterruptCheck& stopped) const {
    const std::span<const uint8_t> file = map_.bytes();
    const uint64_t F = header_.factor_count;
    Payload payload;
    for (const ChunkEntry& c : stored_.chunks) {
        end_if_stopped(stopped);
        const uint64_t expected = raw_payload_length(c.n, F);
        std::string error;
        if (!decode_payload(file.subspan(c.payload_offset, stored_length(c, F)), c.compressed_size != 0, expected,
                            payload, &error))
            fail_damaged(data_path(), c.payload_offset - kChunkHeadSize, "chunk 解压失败: " + error);
        if (auto problem = payload_length_problem(payload, expected))
            fail_damaged(data_path(), c.payload_offset - kChunkHeadSize, "chunk " + *problem);
        const std::span<const uint8_t> p = payload.view;
        const uint64_t n = c.n;
        const uint64_t values = saturating_add(saturating_mul(uint64_t{8}, n), saturating_mul(saturating_mul(uint64_t{4}, factor), n));
        // Records whose ids and value all lie inside the payload.
        uint64_t usable = 0;
        if (saturating_mul(uint64_t{8}, n) <= p.size() && values < p.size())
            usable = std::min<uint64_t>(n, (p.size() - values) / 4);
        for (uint64_t r = 0; r < usable; ++r) {
            if (r % kRecordsBetweenLooks == kRecordsBetweenLooks - 1) end_if_stopped(stopped);
            cell(load_le<uint32_t>(p.data() + 4 * r), load_le<uint32_t>(p.data() + 4 * (n + r)),
                 load_le<float>(p.data() + values + 4 * r));
        }
    }
}

std::vector<float> FactorStoreReader::read_factor_to_matrix(uint64_t factor, std::span<const int32_t> dates,
                                                            std::span<const std::string> codes,
                                                            const interruption::InterruptCheck& stopped) const {
    const size_t cols = codes.size();
    std::vector<float> matrix(checked_mul(dates.size(), cols, "矩阵过大", ErrorKind::Memory),
                              std::numeric_limits<float>::quiet_NaN());
    if (matrix.empty()) return matrix;

    // Row and column of every dictionary id (kAbsent when not requested).
    boost::unordered_flat_map<int64_t, int64_t> row_of_date;
    for (size_t i = 0; i < dates.size(); ++i) row_of_date[dates[i]] = static_cast<int64_t>(i);
    boost::unordered_flat_map<std::string_view, int64_t> col_of_key;
    for (size_t j = 0; j < cols; ++j) col_of_key[code_key(codes[j])] = static_cast<int64_t>(j);
    std::vector<int64_t> row_of_id(dict_.dates.size(), kAbsent), col_of_id(dict_.codes.size(), kAbsent);
    for (size_t id = 0; id < dict_.dates.size(); ++id)
        if (auto it = row_of_date.find(dict_.dates[id]); it != row_of_date.end()) row_of_id[id] = it->second;
    for (size_t id = 0; id < dict_.codes.size(); ++id)
        if (auto it = col_of_key.find(std::string_view(dict_.codes[id])); it != col_of_key.end())
            col_of_id[id] = it->second;

    const auto cell = [&](uint32_t date_id, uint32_t code_id, float value) {
        if (date_id >= row_of_id.size() || code_id >= col_of_id.size()) return;
        const int64_t row = row_of_id[date_id], col = col_of_id[code_id];
        if (row == kAbsent || col == kAbsent) return;
        matrix[static_cast<size_t>(row) * cols + static_cast<size_t>(col)] =
            std::isfinite(value) ? value : std::numeric_limits<float>::quiet_NaN();
    };
    const uint64_t size = file_size();
    map_.read([&] {
        if (has_projection_ && factor < segments_.size() && segments_[factor].offset <= size &&
            segments_[factor].length <= size - segments_[factor].offset)
            read_projected(segments_[factor], cell, stopped);
        else
            read_chunks(factor, cell, stopped);
    });
    return matrix;
}

}  // namespace korvanta::factors

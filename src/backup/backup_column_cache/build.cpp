// Building the column-block cache of a backup.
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
#include <variant>

#include "backup/backup_column_cache/files.hpp"
#include "backup/backup_column_cache/publish.hpp"
#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/file_paths.hpp"
#include "core/little_endian.hpp"
#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/writer_lock.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace fs = std::filesystem;
using namespace cache_files;

namespace {

constexpr size_t kDictionaryWriteBuffer = size_t{4} << 20;
constexpr size_t kLargeWriteBuffer = size_t{16} << 20;

// ---- backup header ----------------------------------------------------------------

// The header checks of a backup the cache is built from, each refusal naming
// the file; `head` is the header as read before the file was measured (null:
// read from `file`). The record size and the length are checked as every
// reader checks them.
Header check_source_header(std::span<const uint8_t> file, const uint8_t* head, std::string_view file_name) {
    const auto refuse = [&](const std::string& why) { throw_value(why + file_named(file_name)); };
    if (file.size() < kHeaderSize) refuse("备份文件头部不足64字节");
    const Header h = parse_header(head ? std::span<const uint8_t>(head, kHeaderSize) : file);
    if (!h.has_magic) refuse("仅支持 KVBACKUP 格式构建列缓存");
    if (h.version < 2 || h.version > 4)
        refuse("列缓存仅支持 KVBACKUP v2/v3/v4 格式，当前版本为 " + std::to_string(h.version));
    if (const auto expected = record_size_problem(h, SizeRule::HeaderMustMatch))
        refuse("记录大小不匹配: 头部为 " + std::to_string(h.record_size) + ", 计算为 " + std::to_string(*expected));
    if (h.version != 4 && !holds_counted_records(h, h.record_size, file.size()))
        refuse("备份文件被截断，无法构建列缓存");
    return h;
}

// ---- records of a backup, in record order -------------------------------------------

// Thrown by a look that finds the build's stop requested.
struct BuildStopped {};

void look_for_stop(const StopRequest& stop) {
    if (stop.requested()) throw BuildStopped{};
}

// How often a pass looks at the stop request: every so many records of the
// dictionary pass, and every so many cells a block pass fills.
constexpr uint64_t kRecordsBetweenLooks = 1 << 16;
constexpr uint64_t kCellsBetweenLooks = 1 << 22;

// Visits every record of a version 2, 3 or 4 backup in record order as
// fn(record index, record bytes). Version 4 chunks are found by the readers'
// rule (a torn tail is left out, damage is an error naming the file) and
// decompressed one at a time; the header's record count must agree with
// them as the readers' rule says.
class RecordSource {
public:
    RecordSource(std::span<const uint8_t> file, const Header& header, std::string_view file_name,
                 const StopRequest& stop)
        : file_(file), header_(header), file_name_(file_name), stop_(stop), record_count_(header.record_count) {
        layout_ = header.version == 2 ? Layout::V2 : Layout::V3;
        if (header.version == 4) {
            ChunkWalk walked = walk_counted_v4_chunks(file, header, file_name);
            record_count_ = walked.records;
            torn_ = walked.torn;
            chunks_ = std::move(walked.chunks);
        }
    }
    // The records the backup holds: past a torn tail, those of the whole chunks.
    uint64_t record_count() const { return record_count_; }
    // As many as may be reserved for before they are decoded (the chunks'
    // counts are verified only by the decoding).
    uint64_t sizable_record_count() const {
        return header_.version == 4 ? sizable_records(record_count_, header_.record_size, file_.size())
                                    : record_count_;
    }
    // A torn tail may be an append in progress (see `recorded_fingerprint`).
    bool torn() const { return torn_; }
    RecordRef record(const uint8_t* p) const { return {p, layout_}; }

    // Looks at the stop request before the first record, before each chunk
    // and after every `between_looks` records.
    template <class Fn>
    void for_each(Fn&& fn, uint64_t between_looks = kRecordsBetweenLooks) const {
        const uint64_t size = header_.record_size;
        uint64_t since_look = 0;
        const auto visit = [&](uint64_t index, const uint8_t* record) {
            if (++since_look >= between_looks) {
                since_look = 0;
                look_for_stop(stop_);
            }
            fn(index, record);
        };
        look_for_stop(stop_);
        if (header_.version != 4) {
            for (uint64_t i = 0; i < header_.record_count; ++i) visit(i, file_.data() + kHeaderSize + i * size);
            return;
        }
        uint64_t index = 0;
        std::vector<uint8_t> buffer;
        for (const ChunkSpan& c : chunks_) {
            look_for_stop(stop_);
            since_look = 0;
            if (c.record_count == 0) continue;
            const uint64_t want = checked_mul<uint64_t>(c.record_count, size, "chunk 大小溢出");
            const size_t got = decompress_chunk(c, want, buffer);
            if (got < want)
                throw_value("chunk 解压后大小不足: 期望 " + std::to_string(want) + ", 实际 " + std::to_string(got) +
                            chunk_named(c));
            for (uint64_t r = 0; r < c.record_count; ++r) visit(index++, buffer.data() + r * size);
        }
    }

private:
    // Where a chunk stands: its head's offset and the file, as the readers name it.
    std::string chunk_named(const ChunkSpan& c) const {
        return ", offset=" + std::to_string(static_cast<uint64_t>(c.data - file_.data()) - kChunkHeaderSize) +
               file_named(file_name_);
    }
    size_t decompress_chunk(const ChunkSpan& c, uint64_t want, std::vector<uint8_t>& buffer) const {
        try {
            return zstd_decompress_up_to({c.data, c.size}, want, buffer, ErrorKind::IO);
        } catch (const Error& e) {
            throw Error(e.kind(), e.what() + chunk_named(c));
        }
    }

    std::span<const uint8_t> file_;
    Header header_;
    std::string file_name_;
    const StopRequest& stop_;
    Layout layout_ = Layout::V3;
    std::vector<ChunkSpan> chunks_;
    uint64_t record_count_ = 0;
    bool torn_ = false;
};

// The fingerprint the manifest records. A cache built past a torn tail
// holds the whole chunks but is never reused: the tail may be an append in
// progress, whose header update changes neither the file's size nor, within
// the clock's resolution, its modification time. A size of 0 matches no
// backup (one has at least its header), so the next call builds again.
SourceFingerprint recorded_fingerprint(const SourceFingerprint& taken, bool torn) {
    return torn ? SourceFingerprint{} : taken;
}

// ---- writing the cache files -------------------------------------------------------

void write_key_files(BuildFolder& out, const CacheKeys& keys, std::span<const uint64_t> order,
                     const StopRequest& stop) {
    {
        BufferedFileWriter file = out.writer("dict_dates.bin", kDictionaryWriteBuffer);
        for (int64_t d : keys.dates) file.put(d);
        file.close();
    }
    look_for_stop(stop);
    {
        BufferedFileWriter file = out.writer("dict_codes.bin", kDictionaryWriteBuffer);
        for (const std::string& code : keys.codes) {
            uint8_t entry[16] = {};
            std::memcpy(entry, code.data(), std::min<size_t>(code.size(), 15));
            file.write(entry, sizeof entry);
        }
        file.close();
    }
    look_for_stop(stop);
    {
        BufferedFileWriter file = out.writer("meta.bin", kLargeWriteBuffer);
        for (size_t row = 0; row < order.size(); ++row) {
            if (row % kCellsBetweenLooks == 0) look_for_stop(stop);
            file.put(keys.date_ids[order[row]]);
            file.put(keys.code_ids[order[row]]);
        }
        file.close();
    }
    look_for_stop(stop);
}

// The row of each record, in 32 bits wherever the rows fit in them.
using RecordRows = std::variant<std::vector<uint32_t>, std::vector<uint64_t>>;

// The dictionary pass and the key files; what the block passes need of it
// is the row of each record alone, so the keys and the row order go here.
RecordRows write_keys_and_rows(BuildFolder& out, const RecordSource& source, CacheManifest& m,
                               const StopRequest& stop) {
    CacheKeys keys;
    {
        CacheKeyBuilder key_builder(source.sizable_record_count());
        source.for_each([&](uint64_t, const uint8_t* rec) {
            const RecordRef record = source.record(rec);
            key_builder.add(record.date(), record.code());
        });
        keys = std::move(key_builder).finish();
    }
    m.date_count = static_cast<uint32_t>(keys.dates.size());
    m.code_count = static_cast<uint32_t>(keys.codes.size());
    look_for_stop(stop);
    std::vector<uint64_t> order = row_order(keys);
    look_for_stop(stop);
    write_key_files(out, keys, order, stop);
    keys = {};
    if (order.size() <= std::numeric_limits<uint32_t>::max()) return rows_of_records<uint32_t>(order);
    return rows_of_records<uint64_t>(order);
}

// One block file; the stop request is looked at between the pieces of its frame.
void write_block_file(BuildFolder& out, uint64_t block, std::span<const float> values,
                      BoundedFrameCompressor& compressor, const StopRequest& stop) {
    const auto raw = std::as_bytes(values);
    // Each piece of the frame goes to the file as it comes.
    BufferedFileWriter file = out.writer(block_path("", block), kFramePieceBytes);
    file.put(static_cast<uint64_t>(raw.size()));
    compressor.compress({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()},
                        [&](std::span<const uint8_t> piece) {
                            look_for_stop(stop);
                            file.write(piece.data(), piece.size());
                        });
    file.close();
}

// Fills and writes the blocks, `group` blocks per pass over the records.
// Beside the group's cells a build holds the rows, one chunk and one piece
// of a frame: the budget bounds the cells.
template <class Row>
void write_block_groups(BuildFolder& out, const CacheManifest& m, uint64_t group, std::span<const Row> row_of,
                        const RecordSource& source, const StopRequest& stop) {
    const uint64_t blocks = m.block_count();
    BoundedFrameCompressor compressor;
    for (uint64_t first = 0; first < blocks; first += group) {
        const uint64_t last = std::min(blocks, first + group);
        std::vector<std::vector<float>> buffers;
        uint64_t group_columns = 0;
        for (uint64_t b = first; b < last; ++b) {
            buffers.emplace_back(static_cast<size_t>(
                checked_mul<uint64_t>(m.record_count, m.block_width(b), "块大小溢出")));
            group_columns += m.block_width(b);
        }
        source.for_each(
            [&](uint64_t index, const uint8_t* bytes) {
                const uint64_t row = row_of[index];
                const RecordRef record = source.record(bytes);
                for (uint64_t b = first; b < last; ++b) {
                    const uint64_t width = m.block_width(b);
                    float* cells = buffers[b - first].data() + row * width;
                    const uint64_t base = b * m.block_cols;
                    for (uint64_t c = 0; c < width; ++c) cells[c] = record.factor_f32(base + c);
                }
            },
            std::max<uint64_t>(1, kCellsBetweenLooks / std::max<uint64_t>(1, group_columns)));
        for (uint64_t b = first; b < last; ++b) {
            look_for_stop(stop);
            write_block_file(out, b, buffers[b - first], compressor, stop);
            buffers[b - first] = {};
        }
    }
}

}  // namespace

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
        std::string stored = stored_code_text(code);
        auto [entry, new_entry] = stored_index_.try_emplace(stored, static_cast<uint32_t>(keys_.codes.size()));
        if (new_entry) keys_.codes.push_back(std::move(stored));
        c = code_index_.emplace(code, entry->second).first;
    }
    // Ids beyond 16 bits only occur in a pass that finish() refuses.
    keys_.date_ids.push_back(static_cast<uint16_t>(d->second));
    keys_.code_ids.push_back(static_cast<uint16_t>(c->second));
}

std::string stored_code_text(std::string_view code) {
    // A record's code is lossy UTF-8 already, and one pass through the
    // entry gives what it reads back as; any other text settles within two
    // more (the second pass is valid UTF-8 without a zero byte).
    std::string text(code);
    for (;;) {
        uint8_t entry[16] = {};
        std::memcpy(entry, text.data(), std::min<size_t>(text.size(), 15));
        std::string back = read_code_from_dict16(entry);
        if (back == text) return text;
        text = std::move(back);
    }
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

// ---- building ----------------------------------------------------------------------

uint64_t memory_budget_bytes(std::optional<double> memory_budget_gb) {
    if (memory_budget_gb) return saturating_cast<uint64_t>(*memory_budget_gb * 1073741824.0);
    if (auto kib = meminfo_total_kib()) return saturating_mul<uint64_t>(*kib, 1024) / 3;
    return 45812984490ULL;
}

uint64_t compute_group_size(uint64_t record_count, uint64_t block_cols, uint64_t blocks, uint64_t budget) {
    const uint64_t block_bytes = saturating_mul(saturating_mul(record_count, block_cols), uint64_t{4});
    const uint64_t group = block_bytes == 0 ? 1 : std::max<uint64_t>(1, budget / block_bytes);
    return std::min(group, blocks);
}

namespace {

// Writes the cache of the mapped backup into `out`; the manifest it returns
// has no fingerprint yet. Every read of the mapping happens in here: a
// backup cut short while the cache is built raises OSError before any
// manifest names it. Returns whether the backup ends in a torn tail.
bool write_cache_files(BuildFolder& out, const OpenMapping& file, const uint8_t* head, const std::string& backup_file,
                       uint64_t block_cols, std::optional<double> memory_budget_gb, const StopRequest& stop,
                       CacheManifest& m) {
    const std::span<const uint8_t> bytes = file.bytes();
    return file.read([&] {
        const Header header = check_source_header(bytes, head, backup_file);
        const RecordSource source(bytes, header, backup_file, stop);
        std::memcpy(m.magic.data(), kCacheMagicV2.data(), m.magic.size());
        m.cache_version = 2;
        m.record_count = source.record_count();
        m.factor_count = header.factor_count;
        m.record_size = header.record_size;
        m.block_cols = static_cast<uint32_t>(block_cols);
        const uint64_t group = compute_group_size(m.record_count, block_cols, m.block_count(),
                                                  memory_budget_bytes(memory_budget_gb));

        const RecordRows rows = write_keys_and_rows(out, source, m, stop);
        std::visit([&](const auto& row_of) { write_block_groups(out, m, group, std::span(row_of), source, stop); },
                   rows);
        return source.torn();
    });
}

// Writes the whole cache of the backup as it is now into `out`, the
// manifest last (from then on the folder holds a whole cache).
CacheManifest build_into(BuildFolder& out, const std::string& backup_file, uint64_t block_cols,
                         std::optional<double> memory_budget_gb, const StopRequest& stop) {
    OpenMapping file;
    if (int e = file.open(backup_file)) throw_io("无法打开备份文件: " + errno_text(e));
    // The header is read before the file is measured, so that it counts
    // nothing the measured bytes do not hold yet.
    uint8_t head[kHeaderSize];
    const bool has_head = read_header_bytes(file.fd(), head);
    // The fingerprint describes the bytes that are read: a backup appended to
    // while the cache is built leaves a manifest that no longer matches it.
    const SourceFingerprint fingerprint = source_fingerprint_of_descriptor(file.fd());
    if (int e = file.map(fingerprint.size)) throw_io("无法映射备份文件: " + errno_text(e));

    CacheManifest m;
    const bool torn =
        write_cache_files(out, file, has_head ? head : nullptr, backup_file, block_cols, memory_budget_gb, stop, m);
    const SourceFingerprint recorded = recorded_fingerprint(fingerprint, torn);
    m.source_size = recorded.size;
    m.source_mtime_secs = recorded.mtime_secs;
    m.source_mtime_nanos = recorded.mtime_nanos;
    // The last look: from here the build is a few links, renames and syncs.
    look_for_stop(stop);
    out.save(m);
    return m;
}

}  // namespace

namespace {

// The valid cache of `backup_file` in `dir`, read under a share of the
// readers' lock: a switch that runs meanwhile is never taken for a missing
// cache (ReadStopped when `stop` ended the wait).
std::optional<CacheManifest> valid_cache_in(const std::string& dir, const std::string& backup_file,
                                            const StopRequest& stop) {
    return read_held(dir, stop, [&] { return try_get_valid_manifest(dir, backup_file); });
}

// The readers' lock held alone for the switch to the whole cache in
// `built`, its file made as readable as that cache (BuildStopped when `stop`
// ended the wait for the readers).
void hold_alone(std::optional<ReadersLock>& switching, const std::string& dir, const std::string& built,
                const StopRequest& stop) {
    switching = ReadersLock::exclusive(dir, stop);
    if (!switching) throw BuildStopped{};
    switching->readable_as(built + "/manifest.bin");
}

// The switch to the whole cache in `built`, under the readers' lock held
// alone (hold_alone): before each change it looks that its lock file is
// still the one at the path, and takes the one there now alone where it is
// not (BuildStopped when `stop` ended that wait).
void switch_to(const std::string& built, const std::string& dir, int held, const CacheManifest& m, bool& replaced,
               ReadersLock& switching, const StopRequest& stop) {
    publish(built, dir, held, m, replaced, [&] {
        if (!switching.still_alone(stop)) throw BuildStopped{};
    });
}

}  // namespace

BuildResult build_cache_internal(const std::string& backup_file, uint64_t block_cols, bool force_rebuild,
                                 std::optional<double> memory_budget_gb, const StopRequest& stop) {
    if (block_cols == 0) throw_value("block_cols 必须大于 0");
    if (block_cols > std::numeric_limits<uint32_t>::max())
        throw_value("block_cols " + std::to_string(block_cols) + " 超出 u32 范围");
    if (!file_paths::regular_or_missing(backup_file, "无法打开备份文件: ")) throw_missing_file("备份文件不存在", backup_file);

    BuildResult result;
    result.cache_dir = cache_dir_of(backup_file);
    const std::string& dir = result.cache_dir;
    if (!force_rebuild) {
        try {
            if (auto m = valid_cache_in(dir, backup_file, stop)) {
                result.manifest = *m;
                return result;
            }
        } catch (const ReadStopped&) {
            result.stopped = true;
            return result;
        }
    }

    const LockedCacheDir locked = lock_cache_dir(dir);
    const int held = locked.lock.get();
    // Held only while the cache folder's files change: readers read the old
    // cache or the new one, never a mix. What the build reads or sweeps
    // before needs none (no other build runs, and no reader changes a file
    // or opens another build's folder).
    std::optional<ReadersLock> switching;
    bool published_some = false, replaced = false;
    try {
        std::optional<CacheManifest> there = try_get_valid_manifest(dir, backup_file);
        // A build that waited for the lock uses what the build before it made.
        if (there && !force_rebuild) {
            (void)sweep_build_folders(dir, backup_file, false);
            result.manifest = *there;
            return result;
        }
        // A build killed or failed after its cache was whole left it in its
        // folder: it takes the cache folder's place first.
        if (auto whole = sweep_build_folders(dir, backup_file, !there)) {
            bool replaced_old = false;
            hold_alone(switching, dir, whole->cache_dir, stop);
            switch_to(whole->cache_dir, dir, held, whole->manifest, replaced_old, *switching, stop);
            switching.reset();
            remove_build_folder(whole->cache_dir);
            if (!force_rebuild) {
                result.manifest = whole->manifest;
                return result;
            }
        }
        // The cache there, valid or stale, stays whole until the new one is
        // (what is no file under a cache file's name is refused here, before
        // anything is written); without a manifest nothing there is a cache.
        const std::vector<fs::path> old = old_cache_files(dir);
        const bool manifest_there = !old.empty() && old.front().filename() == "manifest.bin";
        BuildFolder out(dir, held);
        result.manifest = build_into(out, backup_file, block_cols, memory_budget_gb, stop);
        hold_alone(switching, dir, out.path(), stop);
        published_some = !manifest_there;
        try {
            switch_to(out.path(), dir, held, result.manifest, replaced, *switching, stop);
        } catch (...) {
            if (replaced) out.keep();
            throw;
        }
    } catch (const BuildStopped&) {
        remove_what_the_build_wrote(dir, published_some, locked.made, switching, stop);
        result.stopped = true;
        return result;
    } catch (...) {
        if (!replaced) remove_what_the_build_wrote(dir, published_some, locked.made, switching, stop);
        throw;
    }
    result.rebuilt = true;
    return result;
}

std::optional<CacheLocation> find_cache(const std::string& backup_file, const std::optional<CacheManifest>& built) {
    const std::string dir = cache_dir_of(backup_file);
    // The cache in place, else the whole one a killed or failed build left in
    // its folder, read where it is.
    if (auto found = find_whole_cache(dir, valid_for(backup_file))) return found;
    // A cache this call built is read although the backup changed since.
    if (built)
        if (auto m = try_get_sound_manifest(dir); m && m->encode() == built->encode()) return CacheLocation{dir, *m};
    const std::string v1 = cache_dir_of(backup_file, kCacheDirSuffixV1);
    if (auto m = try_get_valid_manifest(v1, backup_file)) return CacheLocation{v1, *m};
    return std::nullopt;
}

CacheLocation ensure_cache(const std::string& backup_file, bool build_if_missing, const StopRequest& stop) {
    if (!file_paths::regular_or_missing(backup_file, "无法打开备份文件: ")) throw_missing_file("备份文件不存在", backup_file);
    const std::string dir = cache_dir_of(backup_file);
    if (auto found = find_cache(backup_file)) return *found;
    refuse_cache_dir_that_is_not_a_folder(dir);
    if (!build_if_missing) throw_not_found("缓存不存在或已失效，请先构建缓存");
    BuildResult built = build_cache_internal(backup_file, kDefaultBlockCols, false, std::nullopt, stop);
    if (built.stopped) throw CacheBuildStopped{};
    return {std::move(built.cache_dir), built.manifest};
}

}  // namespace korvanta::backup

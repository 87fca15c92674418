// The column-block cache checked as its format fixes it, once, where every
// reader opens it: a row's value is never taken under a key that its files
// contradict.
#include <fcntl.h>

#include <cstdio>
#include <type_traits>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_column_cache/files.hpp"
#include "backup/backup_column_cache/publish.hpp"
#include "core/file_paths.hpp"
#include "backup/backup_reader.hpp"
#include "core/little_endian.hpp"
#include "core/numeric.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"

namespace korvanta::backup {

using namespace cache_files;

namespace {

using std::to_string;

// How often the check looks at its stop among the reads of a block's frame headers.
constexpr uint64_t kReadsBetweenLooks = 256;

[[noreturn]] void damaged(const std::string& why, const std::string& path) {
    throw CacheDamage(why + "，缓存可能损坏" + file_named(path));
}

// A key or dictionary file read whole, of exactly `entries` entries.
std::vector<uint8_t> read_entries(const std::string& dir, const char* name, uint64_t entries, uint64_t width) {
    const std::string path = dir + "/" + name;
    std::vector<uint8_t> bytes = read_file_or_io_error(path, std::string("读取 ") + name + " 失败");
    const uint64_t due = saturating_mul(entries, width);
    if (bytes.size() != due)
        damaged(std::string(name) + " 大小不符合 manifest 记录: 应为 " + to_string(entries) + " 项 × " +
                    to_string(width) + " 字节，实际 " + to_string(bytes.size()) + " 字节",
                path);
    return bytes;
}

// The first entry equal to an earlier one, named by both positions.
template <class T, class Describe>
void require_distinct(const std::vector<T>& entries, const std::string& path, Describe&& describe) {
    boost::unordered_flat_map<T, size_t> first;
    first.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto [at, fresh] = first.try_emplace(entries[i], i);
        if (!fresh)
            damaged("字典有重复项: 第 " + to_string(i) + " 项与第 " + to_string(at->second) + " 项同为 " +
                        describe(entries[i]),
                    path);
    }
}

// An id of row `row` that its dictionary (of `count` entries, as the
// manifest states) does not hold.
void require_id(uint64_t id, uint64_t count, const char* what, uint64_t row, const std::string& path) {
    if (id >= count)
        damaged(std::string(what) + " id 超出字典范围: 第 " + to_string(row) + " 条记录为 " + to_string(id) +
                    "，字典共 " + to_string(count) + " 项",
                path);
}

// Every dictionary entry came from a record: one that no row uses makes
// the dictionary longer than the ids that use it.
void require_all_used(const std::vector<uint8_t>& used, const char* what, const std::string& path) {
    for (size_t id = 0; id < used.size(); ++id)
        if (!used[id])
            damaged(std::string(what) + "字典第 " + to_string(id) + " 项未被任何行使用: 字典比行所用的 id 长",
                    path);
}

void check_dictionary_limits(const CacheManifest& m, const std::string& dir) {
    if (m.date_count > kMaxDictionaryEntries || m.code_count > kMaxDictionaryEntries)
        damaged("manifest.bin 的字典项数超过 65535 限制: 日期 " + to_string(m.date_count) + " 项，代码 " +
                    to_string(m.code_count) + " 项",
                dir + "/manifest.bin");
}

std::vector<std::string> codes_v2(const std::string& dir, const CacheManifest& m) {
    const std::vector<uint8_t> bytes = read_entries(dir, "dict_codes.bin", m.code_count, 16);
    std::vector<std::string> codes;
    codes.reserve(m.code_count);
    for (uint32_t i = 0; i < m.code_count; ++i) codes.push_back(read_code_from_dict16({bytes.data() + 16 * size_t{i}, 16}));
    return codes;
}

std::vector<std::string> codes_v1(const std::string& dir, const CacheManifest& m) {
    const std::vector<uint8_t> bytes = read_entries(dir, "codes.bin", m.code_count, 36);
    std::vector<std::string> codes;
    codes.reserve(m.code_count);
    for (uint32_t i = 0; i < m.code_count; ++i) {
        const uint8_t* entry = bytes.data() + 36 * size_t{i};
        const uint32_t len = std::min<uint32_t>(load_le<uint32_t>(entry), 32);
        codes.push_back(utf8::lossy({reinterpret_cast<const char*>(entry + 4), len}));
    }
    return codes;
}

std::vector<int64_t> dates_v2(const std::string& dir, const CacheManifest& m) {
    const std::vector<uint8_t> bytes = read_entries(dir, "dict_dates.bin", m.date_count, 8);
    std::vector<int64_t> dates(m.date_count);
    for (uint32_t i = 0; i < m.date_count; ++i) dates[i] = load_le<int64_t>(bytes.data() + 8 * size_t{i});
    return dates;
}

// Rows in ascending (date id, code id) order, each id in its dictionary,
// every entry of both used.
void check_rows_v2(const CheckedCache& c, const StopRequest& stop) {
    const CacheManifest& m = c.manifest;
    const std::string meta_path = c.dir + "/meta.bin";
    std::vector<uint8_t> date_used(m.date_count), code_used(m.code_count);
    uint32_t previous = 0;
    for_each_row(m.record_count, stop, [&](uint64_t r) {
        const uint16_t date_id = load_le<uint16_t>(c.meta.data() + 4 * r);
        const uint16_t code_id = load_le<uint16_t>(c.meta.data() + 4 * r + 2);
        require_id(date_id, m.date_count, "日期", r, meta_path);
        require_id(code_id, m.code_count, "代码", r, meta_path);
        const uint32_t key = uint32_t{date_id} << 16 | code_id;
        if (key < previous)
            damaged("meta.bin 行序错误: 第 " + to_string(r) + " 行 (日期 id " + to_string(date_id) + ", 代码 id " +
                        to_string(code_id) + ") 排在 (日期 id " + to_string(previous >> 16) + ", 代码 id " +
                        to_string(previous & 0xFFFF) + ") 之后，行须按 (日期 id, 代码 id) 升序",
                    meta_path);
        previous = key;
        date_used[date_id] = code_used[code_id] = 1;
    });
    require_all_used(date_used, "日期", c.dir + "/dict_dates.bin");
    require_all_used(code_used, "代码", c.dir + "/dict_codes.bin");
}

// Generation 1 keeps the dates themselves: its code indices are what a
// dictionary gives.
void check_rows_v1(const CheckedCache& c, const StopRequest& stop) {
    const CacheManifest& m = c.manifest;
    std::vector<uint8_t> code_used(m.code_count);
    for_each_row(m.record_count, stop, [&](uint64_t r) {
        const uint32_t code_id = load_le<uint32_t>(c.meta.data() + 12 * r + 8);
        require_id(code_id, m.code_count, "代码", r, c.dir + "/meta.bin");
        code_used[code_id] = 1;
    });
    require_all_used(code_used, "代码", c.dir + "/codes.bin");
}

// Why the generation-2 block at `path` cannot be one of `record_count`
// rows × `width` columns, from its head, the header of its frame and the
// headers of the frame's blocks alone: the stated and framed lengths, and a
// frame that ends exactly at the file's end. None when it can. A read that
// fails is the reader's OSError. The file stays open in `kept` when given.
std::optional<std::string> block_file_problem(const std::string& path, uint64_t record_count, uint64_t width,
                                              const StopRequest& stop, proc::Fd* kept = nullptr) {
    constexpr size_t kHead = 8 + 18;  // a frame header is at most 18 bytes
    FilePieces file(path, "读取块文件失败", kHead);
    std::optional<std::string> found = naming_file(path, [&]() -> std::optional<std::string> {
        const std::span<const uint8_t> head = file.read_at(0);
        if (head.size() < 8) return std::string("块文件不足 8 字节");
        const std::span<const uint8_t> frame_header = head.subspan(8);
        if (auto problem = block_head_problem(load_le<uint64_t>(head.data()), frame_header, record_count, width))
            return problem;
        // The walk's first read is the frame header, which is at hand; it
        // comes before any read_at that would overwrite it.
        uint64_t reads = 0;
        const PositionedRead read = [&](uint64_t at) {
            if (++reads % kReadsBetweenLooks == 0) look_at_stop(stop);
            return at == 8 ? frame_header : file.read_at(at);
        };
        return zstd_frame_end_problem(read, 8, file.size());
    });
    if (kept) *kept = std::move(file).take_descriptor();
    return found;
}

// The generation-1 blocks opened (a pipe at a block's name is never waited
// on); where one cannot be, none stays open and the reads open them by name.
void open_v1_blocks(CheckedCache& c) {
    for (uint64_t b = 0; b < c.blocks.size(); ++b) {
        try {
            c.blocks[b] = file_paths::open_without_waiting(block_path(c.dir, b), O_RDONLY, "打开块文件失败: ");
        } catch (const Error&) {
        }
        if (!c.blocks[b]) {
            c.blocks.clear();
            return;
        }
    }
}

// The block files are those that `factor_count` and `block_cols` give: one
// more means either field is wrong, and so does a block whose head states
// another length than its width gives, or whose frame is cut short or
// followed by more bytes. Each block costs a few short reads (one per zstd
// block of its frame); a frame whose structure is sound but whose bytes are
// not is found by the read that decodes it.
// The blocks stay open in `c` (CheckedCache::blocks) up to kMaxBlocksHeldOpen.
void check_blocks(CheckedCache& c, const StopRequest& stop) {
    const std::string& dir = c.dir;
    const CacheManifest& m = c.manifest;
    const uint64_t blocks = m.block_count();
    const std::string beyond = block_path(dir, blocks);
    if (path_metadata_readable(beyond))
        damaged("块文件多于 manifest 所定的 " + to_string(blocks) + " 块 (factor_count " + to_string(m.factor_count) +
                    ", block_cols " + to_string(m.block_cols) + ")",
                beyond);
    const bool keep = blocks <= kMaxBlocksHeldOpen;
    if (keep) c.blocks.resize(static_cast<size_t>(blocks));
    if (!m.is_generation2()) {  // generation 1: every block's exact size is a structure rule
        if (keep) open_v1_blocks(c);
        return;
    }
    for (uint64_t b = 0; b < blocks; ++b) {
        look_at_stop(stop);
        const std::string path = block_path(dir, b);
        proc::Fd* kept = keep ? &c.blocks[b] : nullptr;
        if (auto problem = block_file_problem(path, m.record_count, m.block_width(b), stop, kept))
            damaged(*problem, path);
    }
}

// Whether block b's file states (generation 2) or has (generation 1) the
// length of its width under the manifest's fields.
bool block_length_agrees(const std::string& dir, const CacheManifest& m, uint64_t b) {
    const std::string path = block_path(dir, b);
    const uint64_t cells = saturating_mul(m.record_count, m.block_width(b));
    if (!m.is_generation2()) return file_size_of(path) == saturating_mul(cells, uint64_t{8});
    try {
        FilePieces file(path, "读取块文件失败", 8);
        const std::span<const uint8_t> head = file.next();
        return head.size() == 8 && load_le<uint64_t>(head.data()) == saturating_mul(cells, uint64_t{4});
    } catch (const std::exception&) {
        return false;  // unreadable: no evidence either way
    }
}

// The damaged cache's own `block_cols`, where its block files bear it out:
// none lies beyond the blocks it gives, and one at least has the length of
// its width under it. A lowered or raised field fails this (and so may a
// damaged `record_count`, which leaves the layout unknown).
std::optional<uint64_t> sound_block_cols(const std::string& dir, const CacheManifest& m) {
    if (m.block_cols == 0 || path_metadata_readable(block_path(dir, m.block_count()))) return std::nullopt;
    if (m.block_count() == 0) return m.block_cols;
    for (uint64_t b = 0; b < m.block_count(); ++b)
        if (block_length_agrees(dir, m, b)) return m.block_cols;
    return std::nullopt;
}

}  // namespace

CheckedCache check_cache(const std::string& dir, const CacheManifest& m, const StopRequest& stop) {
    CheckedCache c;
    c.dir = dir;
    c.manifest = m;
    check_dictionary_limits(m, dir);
    if (m.is_generation2()) {
        c.dates = dates_v2(dir, m);
        c.codes = codes_v2(dir, m);
        require_distinct(c.dates, dir + "/dict_dates.bin", [](int64_t d) { return to_string(d); });
        require_distinct(c.codes, dir + "/dict_codes.bin", [](const std::string& s) { return text::debug_quoted(s); });
        look_at_stop(stop);
        c.meta = read_entries(dir, "meta.bin", m.record_count, 4);
        check_rows_v2(c, stop);
    } else {
        c.codes = codes_v1(dir, m);
        require_distinct(c.codes, dir + "/codes.bin", [](const std::string& s) { return text::debug_quoted(s); });
        look_at_stop(stop);
        c.meta = read_entries(dir, "meta.bin", m.record_count, 12);
        check_rows_v1(c, stop);
    }
    check_blocks(c, stop);
    return c;
}

namespace {

// The cache of a cache folder named by the caller, found (locate_cache_dir),
// checked under a share of its readers' lock and given to `read`: once the
// check opened every block, after the share is let go (an open file keeps
// its bytes through a switch), else under it.
template <class Read>
auto read_cache_dir(const std::string& cache_dir, const StopRequest& stop, const Read& read) {
    std::optional<CheckedCache> opened;
    std::optional<std::invoke_result_t<const Read&, CheckedCache&>> result;
    (void)read_held(cache_dir, stop, [&] {
        return read_found_cache([&] { return locate_cache_dir(cache_dir); },
                                [&](const CacheLocation& at) {
                                    opened.reset();
                                    result.reset();
                                    CheckedCache cache = check_cache(at.cache_dir, at.manifest, stop);
                                    if (cache.blocks_open()) opened = std::move(cache);
                                    else result.emplace(read(cache));
                                    return true;
                                });
    });
    if (opened) result.emplace(read(*opened));
    return std::move(*result);
}

void announce_rebuild(const CacheDamage& damage) {
    std::fprintf(stderr, "⚠️ 列缓存已损坏，重新构建: %s\n", damage.what());
    std::fflush(stderr);
}

// What a read of a backup's cache under the readers' lock leaves to do
// once it let go of its share.
struct FoundCache {
    bool found = false;
    std::optional<CheckedCache> opened;    // every block open, read after the share
    std::optional<CacheDamage> damage;     // judged while no switch ran
    std::optional<uint64_t> own_block_cols;  // the damaged cache's, where its blocks bear it out
};

// `read` of the cache whose blocks the check opened, after the share was let
// go: a block only its decoding shows damaged is the cache's own damage
// (the files open are the ones checked), rebuilt when `may_rebuild`.
void read_opened(FoundCache& f, const std::function<void(CheckedCache&)>& read, bool may_rebuild) {
    try {
        read(*f.opened);
    } catch (const CacheDamage& damage) {
        if (!may_rebuild) throw;
        f.damage = damage;
        f.own_block_cols = sound_block_cols(f.opened->dir, f.opened->manifest);
    }
}

}  // namespace

CheckedCache open_checked_cache_dir(const std::string& cache_dir, const StopRequest& stop) {
    return read_cache_dir(cache_dir, stop, [](CheckedCache& cache) { return std::move(cache); });
}

CompactColumn read_compact_column_of_cache_dir(const std::string& cache_dir, uint64_t column_index,
                                               const StopRequest& stop) {
    return read_cache_dir(cache_dir, stop,
                          [&](const CheckedCache& cache) { return read_compact_column(cache, column_index, stop); });
}

CacheReadOutcome read_checked_cache_of(const std::string& backup_file, bool build_if_missing, const StopRequest& stop,
                                       const std::function<void(CheckedCache&)>& read, const CacheBuildChoice& choice) {
    if (!file_paths::regular_or_missing(backup_file, "无法打开备份文件: ")) throw_missing_file("备份文件不存在", backup_file);
    const std::string dir = cache_dir_of(backup_file);
    CacheReadOutcome outcome;
    std::optional<CacheManifest> built;  // by this call
    bool rebuilt_damaged = false;
    for (;;) {
        std::optional<FoundCache> held_read;
        try {
            held_read = read_held(dir, stop, [&] {
            FoundCache f;
            const std::optional<CacheLocation> at = find_cache(backup_file, built);
            if (!at) return f;
            f.found = true;
            try {
                CheckedCache cache = check_cache(at->cache_dir, at->manifest, stop);
                if (cache.blocks_open()) f.opened = std::move(cache);
                else read(cache);
            } catch (const CacheDamage& damage) {
                if (!build_if_missing || rebuilt_damaged) throw;
                f.damage = damage;
                f.own_block_cols = sound_block_cols(at->cache_dir, at->manifest);
            }
            return f;
        });
            if (held_read->opened) read_opened(*held_read, read, build_if_missing && !rebuilt_damaged);
        } catch (const ReadStopped&) {
            outcome.stopped = true;
            return outcome;
        }
        const FoundCache& found = *held_read;
        if (found.found && !found.damage) return outcome;
        BuildResult b;
        if (!found.found) {
            refuse_cache_dir_that_is_not_a_folder(dir);
            if (!build_if_missing) throw_not_found("缓存不存在或已失效，请先构建缓存");
            b = build_cache_internal(backup_file, choice.block_cols, false, choice.memory_budget_gb, stop);
        } else {
            announce_rebuild(*found.damage);
            rebuilt_damaged = true;
            b = build_cache_internal(backup_file, found.own_block_cols.value_or(choice.block_cols), true,
                                     choice.memory_budget_gb, stop);
        }
        if (b.stopped) {
            outcome.stopped = true;
            return outcome;
        }
        outcome.built = outcome.built || b.rebuilt;
        built = b.manifest;
    }
}

std::optional<CheckedCache> checked_or_rebuilt(const std::string& backup_file, BuildResult& built,
                                               const StopRequest& stop, uint64_t block_cols,
                                               std::optional<double> memory_budget_gb) {
    if (built.stopped) return std::nullopt;
    std::optional<CheckedCache> out;
    const CacheReadOutcome outcome = read_checked_cache_of(
        backup_file, true, stop, [&](CheckedCache& cache) { out = std::move(cache); }, {block_cols, memory_budget_gb});
    if (outcome.stopped) {
        built.stopped = true;
        return std::nullopt;
    }
    built.rebuilt = built.rebuilt || outcome.built;
    built.manifest = out->manifest;
    return out;
}

CheckedCache ensure_checked_cache(const std::string& backup_file, bool build_if_missing, const StopRequest& stop) {
    std::optional<CheckedCache> out;
    if (read_checked_cache_of(backup_file, build_if_missing, stop, [&](CheckedCache& cache) { out = std::move(cache); })
            .stopped)
        throw CacheBuildStopped{};
    return std::move(*out);
}

CompactColumn read_cached_column(const std::string& backup_file, uint64_t column_index, bool build_if_missing,
                                 const StopRequest& stop) {
    std::optional<CompactColumn> out;
    if (read_checked_cache_of(backup_file, build_if_missing, stop,
                              [&](CheckedCache& cache) { out = read_compact_column(cache, column_index, stop); })
            .stopped)
        throw CacheBuildStopped{};
    return std::move(*out);
}

}  // namespace korvanta::backup

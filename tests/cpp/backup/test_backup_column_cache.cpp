#include <gtest/gtest.h>

// For ZSTD_frameHeaderSize and the checksum parameter.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_column_cache/files.hpp"
#include "backup/backup_writer.hpp"
#include "error.hpp"

using namespace korvanta;
using namespace korvanta::backup;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> block_of(const std::vector<float>& cells) {
    std::vector<uint8_t> out(8);
    const uint64_t length = cells.size() * 4;
    std::memcpy(out.data(), &length, 8);
    std::vector<uint8_t> frame(ZSTD_compressBound(length));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), cells.data(), length, 9));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

ErrorKind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error thrown";
    return ErrorKind::Runtime;
}

}  // namespace

struct GroupCase {
    uint64_t records, block_cols, blocks, budget, group;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.records << "x" << c.block_cols << " blocks=" << c.blocks << " budget=" << c.budget;
}

class GroupSize : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupSize, FollowsTheBudget) {
    const GroupCase c = GetParam();
    EXPECT_EQ(compute_group_size(c.records, c.block_cols, c.blocks, c.budget), c.group);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupSize,
                         ::testing::Values(GroupCase{1000, 32, 4, 1ull << 40, 4},   // everything in one group
                                           GroupCase{1000, 32, 4, 0, 1},            // no budget: one block per pass
                                           GroupCase{1000, 32, 4, 128000 * 2, 2},   // two blocks fit
                                           GroupCase{1000, 32, 4, 128000 * 2 - 1, 1},
                                           GroupCase{0, 32, 4, 0, 1},               // empty blocks
                                           GroupCase{1000, 32, 0, 1ull << 40, 0},   // no factors
                                           // a product beyond 64 bits saturates instead of wrapping
                                           GroupCase{1ull << 62, 1ull << 31, 3, 1ull << 40, 1}));

TEST(MemoryBudget, SaturatesGigabytes) {
    EXPECT_EQ(memory_budget_bytes(1.0), 1ull << 30);
    EXPECT_EQ(memory_budget_bytes(0.5), 1ull << 29);
    EXPECT_EQ(memory_budget_bytes(0.0), 0u);
    EXPECT_EQ(memory_budget_bytes(-3.0), 0u);
    EXPECT_EQ(memory_budget_bytes(std::nan("")), 0u);
    EXPECT_EQ(memory_budget_bytes(1e30), std::numeric_limits<uint64_t>::max());
    // Default: a third of the machine's memory, never zero here.
    EXPECT_GT(memory_budget_bytes(std::nullopt), 0u);
}

TEST(CacheKeys, IdsInOrderOfFirstOccurrenceAndStableRows) {
    CacheKeyBuilder b;
    b.add(20240103, "A");
    b.add(20240102, "B");
    b.add(20240103, "B");
    b.add(20240103, "A");
    const CacheKeys keys = std::move(b).finish();
    EXPECT_EQ(keys.dates, (std::vector<int64_t>{20240103, 20240102}));
    EXPECT_EQ(keys.codes, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(keys.date_ids, (std::vector<uint16_t>{0, 1, 0, 0}));
    EXPECT_EQ(keys.code_ids, (std::vector<uint16_t>{0, 1, 1, 0}));
    const std::vector<uint64_t> order = row_order(keys);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 3, 2, 1}));
    EXPECT_EQ(rows_of_records(order), (std::vector<uint64_t>{0, 3, 2, 1}));
}

TEST(CacheKeys, RowOrderMatchesASortByIds) {
    CacheKeyBuilder b;
    uint64_t state = 12345;
    for (int i = 0; i < 5000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b.add(static_cast<int64_t>(state >> 60), std::to_string((state >> 20) % 300));
    }
    const CacheKeys keys = std::move(b).finish();
    const std::vector<uint64_t> order = row_order(keys);
    std::vector<uint64_t> expected(order.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](uint64_t x, uint64_t y) {
        return std::pair(keys.date_ids[x], keys.code_ids[x]) < std::pair(keys.date_ids[y], keys.code_ids[y]);
    });
    EXPECT_EQ(order, expected);
}

TEST(CacheKeys, LimitsCountEveryDistinctValueAndDatesComeFirst) {
    CacheKeyBuilder b;
    for (int i = 0; i < 65536; ++i) b.add(i, std::to_string(i));
    try {
        std::move(b).finish();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Value);
        EXPECT_STREQ(e.what(), "日期数量 65536 超过 65535 限制");
    }
}

TEST(Manifest, RoundTripsThroughItsSixtyBytes) {
    CacheManifest m;
    std::memcpy(m.magic.data(), "KVCLBKV2", 8);
    m.cache_version = 2;
    m.source_size = 0x0102030405060708ull;
    m.source_mtime_secs = 1700000000;
    m.source_mtime_nanos = 999999999;
    m.record_count = 42;
    m.factor_count = 100;
    m.record_size = 436;
    m.block_cols = 32;
    m.code_count = 7;
    m.date_count = 3;
    const auto bytes = m.encode();
    uint32_t block_cols = 0;
    std::memcpy(&block_cols, bytes.data() + 48, 4);
    EXPECT_EQ(block_cols, 32u);
    const CacheManifest back = CacheManifest::decode(bytes);
    EXPECT_EQ(back.encode(), bytes);
    EXPECT_EQ(back.block_count(), 4u);
    EXPECT_EQ(back.block_width(3), 4u);
    const ColumnPosition p = column_position(back, 97);
    EXPECT_EQ(p.block, 3u);
    EXPECT_EQ(p.column, 1u);
    EXPECT_EQ(p.width, 4u);
    EXPECT_EQ(kind_of([&] { CacheManifest::decode(std::span(bytes).first(59)); }), ErrorKind::Value);
}

TEST(BlockPath, PadsToThreeDigits) {
    EXPECT_EQ(block_path("/c", 7), "/c/blk_007.bin");
    EXPECT_EQ(block_path("/c", 999), "/c/blk_999.bin");
    EXPECT_EQ(block_path("/c", 1000), "/c/blk_1000.bin");
}

TEST(DictCodes, CutAtFirstZeroAndDecodedWithReplacement) {
    EXPECT_EQ(read_code_from_dict16(bytes_of(std::string("000001\0\0\0\0\0\0\0\0\0\0", 16))), "000001");
    EXPECT_EQ(read_code_from_dict16(bytes_of("ABCDEFGHIJKLMNOP")), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(read_code_from_dict16(bytes_of(std::string(16, '\0'))), "");
    // Invalid sequences: a lone continuation byte, a truncated sequence, an
    // overlong form and a surrogate each become U+FFFD per maximal subpart.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(read_code_from_dict16(bytes_of(std::string("a\x80" "b\xE4\xB8" "c\xC0\xAF", 8) + std::string(8, '\0'))),
              "a" + r + "b" + r + "c" + r + r);
    EXPECT_EQ(read_code_from_dict16(bytes_of(std::string("\xED\xA0\x80" "\xE4\xB8\xAD", 6) + std::string(10, '\0'))),
              r + r + r + "\xE4\xB8\xAD");
}

TEST(V2Block, ReadsOneColumnOfTheRowMajorCells) {
    // 3 rows x 2 columns.
    const auto block = block_of({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(read_factor_from_v2_block(block, 3, 2, 0), (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(read_factor_from_v2_block(block, 3, 2, 1), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(read_factor_from_v2_block(block_of({}), 0, 2, 1), std::vector<double>{});
    // A block longer than its rows is damage, not a longer column.
    EXPECT_EQ(kind_of([&] { read_factor_from_v2_block(block, 2, 2, 0); }), ErrorKind::Value);
}

// A block is a file's bytes: its damage is an ordinary error.
TEST(V2Block, ShortOrDamagedBlocksAreValueErrors) {
    const auto block = block_of({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(kind_of([&] { read_factor_from_v2_block(std::span(block).first(7), 3, 2, 0); }), ErrorKind::Value);
    EXPECT_EQ(kind_of([&] { read_factor_from_v2_block(block, 4, 2, 0); }), ErrorKind::Value);
    auto damaged = block;
    damaged.resize(damaged.size() - 3);
    EXPECT_EQ(kind_of([&] { read_factor_from_v2_block(damaged, 3, 2, 1); }), ErrorKind::Value);
    // A stated length beyond the frame's content.
    auto longer = block;
    const uint64_t length = 1000;
    std::memcpy(longer.data(), &length, 8);
    EXPECT_EQ(kind_of([&] { read_factor_from_v2_block(longer, 100, 2, 0); }), ErrorKind::Value);
}

namespace {

// Cells of few significant digits, as factors are: they compress, so frames
// span many zstd blocks and windows.
std::vector<float> factor_like_cells(size_t count, uint64_t seed) {
    std::vector<float> cells(count);
    for (float& v : cells) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<int64_t>(seed >> 40) % 2001 - 1000) / 1000.0f;
    }
    return cells;
}

std::span<const uint8_t> bytes_of_cells(const std::vector<float>& cells) {
    return {reinterpret_cast<const uint8_t*>(cells.data()), cells.size() * 4};
}

std::vector<uint8_t> one_shot_frame(std::span<const uint8_t> in) {
    std::vector<uint8_t> frame(ZSTD_compressBound(in.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), 9));
    return frame;
}

}  // namespace

// The frame comes in pieces far smaller than itself and is still the one
// the one-shot compression makes; one compressor serves frame after frame.
TEST(BoundedFrameCompressor, PiecesMakeTheOneShotFrame) {
    for (size_t piece : {size_t{1}, size_t{61}, cache_files::kFramePieceBytes}) {
        cache_files::BoundedFrameCompressor compressor(piece);
        // Empty, one zstd block, and more than the level's 4 MiB window.
        for (size_t cells : {size_t{0}, size_t{1000}, piece == 1 ? size_t{20000} : size_t{1} << 21}) {
            const std::vector<float> values = factor_like_cells(cells, cells + piece);
            const auto in = bytes_of_cells(values);
            std::vector<uint8_t> frame;
            size_t largest = 0;
            compressor.compress(in, [&](std::span<const uint8_t> p) {
                largest = std::max(largest, p.size());
                frame.insert(frame.end(), p.begin(), p.end());
            });
            EXPECT_LE(largest, piece);
            EXPECT_EQ(frame, one_shot_frame(in)) << cells << " cells in pieces of " << piece;
        }
    }
}

// Every window starts on a whole unit; together they are the output, up to
// `want`, and nothing beyond it.
TEST(DecompressThroughWindow, HandsOnAlignedWindowsUpToWant) {
    const std::vector<float> values = factor_like_cells(5000, 3);
    const auto raw = bytes_of_cells(values);
    const std::vector<uint8_t> frame = one_shot_frame(raw);
    for (uint64_t want : {uint64_t{0}, uint64_t{6}, uint64_t{4 * 4321}, uint64_t{raw.size()}, uint64_t{raw.size() + 9}}) {
        size_t fed = 0;  // the frame arrives 7 bytes at a time
        const cache_files::ByteSource source = [&] {
            const size_t n = std::min<size_t>(7, frame.size() - fed);
            fed += n;
            return std::span<const uint8_t>(frame.data() + fed - n, n);
        };
        std::vector<uint8_t> out;
        const uint64_t got = cache_files::zstd_decompress_through_window(
            source, want, 12, 4, [&](uint64_t offset, std::span<const uint8_t> bytes) {
                EXPECT_EQ(offset, out.size());
                EXPECT_EQ(offset % 4, 0u);
                out.insert(out.end(), bytes.begin(), bytes.end());
            },
            ErrorKind::Internal);
        const uint64_t expected = std::min<uint64_t>(want, raw.size());
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), raw.begin(), raw.begin() + expected)) << want;
        EXPECT_EQ(out.size(), expected);
    }
}

namespace {

// A block file's bytes: an 8-byte head, then the frame (and whatever follows it).
struct FramedFile {
    std::string name;
    std::vector<uint8_t> bytes;
    uint64_t content;   // bytes the frame decompresses to
    uint64_t frame_end; // where the zstd library finds the frame's end
};

FramedFile framed_file(std::string name, std::vector<uint8_t> frame, uint64_t content) {
    FramedFile f{std::move(name), std::vector<uint8_t>(8), content, 0};
    f.bytes.insert(f.bytes.end(), frame.begin(), frame.end());
    const size_t found = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(found)) << f.name;
    f.frame_end = 8 + found;
    return f;
}

std::vector<uint8_t> compressor_frame(std::span<const uint8_t> in) {
    cache_files::BoundedFrameCompressor compressor;
    std::vector<uint8_t> frame;
    compressor.compress(in, [&](std::span<const uint8_t> p) { frame.insert(frame.end(), p.begin(), p.end()); });
    return frame;
}

std::vector<uint8_t> checksummed_frame(std::span<const uint8_t> in) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    std::vector<uint8_t> frame(ZSTD_compressBound(in.size()));
    frame.resize(ZSTD_compress2(ctx, frame.data(), frame.size(), in.data(), in.size()));
    ZSTD_freeCCtx(ctx);
    return frame;
}

// Frames of each kind of zstd block, as the cache's compressor makes them
// (a zero-row block's empty frame among them), and one with a checksum.
std::vector<FramedFile> framed_files() {
    const std::vector<float> cells = factor_like_cells(1 << 16, 5);  // 256 KiB: compressed blocks
    const std::vector<uint8_t> zeros(300000);                          // RLE blocks
    std::vector<uint8_t> noise(150000);                                // raw blocks
    uint64_t seed = 9;
    for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 6364136223846793005ull + 1) >> 56);
    return {framed_file("empty", compressor_frame({}), 0),
            framed_file("cells", compressor_frame(bytes_of_cells(cells)), cells.size() * 4),
            framed_file("zeros", compressor_frame(zeros), zeros.size()),
            framed_file("noise", compressor_frame(noise), noise.size()),
            framed_file("checksummed", checksummed_frame(bytes_of_cells(cells)), cells.size() * 4)};
}

// The walk over the first `size` bytes of `f`, counting its reads, which
// give what a block file's reader of 26-byte pieces gives.
std::optional<std::string> frame_end_problem(const FramedFile& f, uint64_t size, size_t* reads = nullptr) {
    return cache_files::zstd_frame_end_problem(
        [&](uint64_t at) {
            if (reads) ++*reads;
            const uint64_t from = std::min<uint64_t>(at, size);
            return std::span<const uint8_t>(f.bytes.data() + from, std::min<uint64_t>(26, size - from));
        },
        8, size);
}

}  // namespace

// A sound frame ends at the file's end, found with one read for the frame
// header and one for each zstd block: never the whole file.
TEST(FrameEnd, ASoundFrameEndsAtTheFileEndInAReadPerBlock) {
    for (const FramedFile& f : framed_files()) {
        ASSERT_EQ(f.frame_end, f.bytes.size()) << f.name;
        size_t reads = 0;
        EXPECT_EQ(frame_end_problem(f, f.bytes.size(), &reads), std::nullopt) << f.name;
        const uint64_t blocks = std::max<uint64_t>(1, (f.content + ZSTD_BLOCKSIZE_MAX - 1) / ZSTD_BLOCKSIZE_MAX);
        EXPECT_LE(reads, 1 + blocks) << f.name;
    }
}

// Whatever byte the file ends at before the frame's end, the frame is cut
// short there and needs more than the file holds.
TEST(FrameEnd, AFrameCutAtAnyByteIsCutShort) {
    for (const FramedFile& f : framed_files()) {
        for (uint64_t size = 8; size < f.frame_end; ++size) {
            const std::optional<std::string> problem = frame_end_problem(f, size);
            const std::string cut = "块数据不足: zstd 帧在第 " + std::to_string(size) + " 字节处被截断，至少应有 ";
            ASSERT_TRUE(problem && problem->starts_with(cut)) << f.name << " cut to " << size << ": " << problem.value_or("");
            const uint64_t needed = std::stoull(problem->substr(cut.size()));
            ASSERT_TRUE(needed > size && needed <= f.frame_end) << f.name << " cut to " << size << ": " << *problem;
        }
    }
}

TEST(FrameEnd, BytesAfterTheFrameAreCounted) {
    for (FramedFile f : framed_files()) {
        const std::vector<uint8_t> frame(f.bytes.begin() + 8, f.bytes.end());
        for (const std::vector<uint8_t>& after : {std::vector<uint8_t>(1), std::vector<uint8_t>(4, 0xFF), frame}) {
            FramedFile longer = f;
            longer.bytes.insert(longer.bytes.end(), after.begin(), after.end());
            EXPECT_EQ(frame_end_problem(longer, longer.bytes.size()),
                      "块文件在 zstd 帧之后多出 " + std::to_string(after.size()) + " 字节")
                << f.name;
        }
    }
}

TEST(FrameEnd, AReservedBlockOrAFrameOfNoBlocksIsDamage) {
    FramedFile f = framed_files()[1];
    const size_t first_block = 8 + ZSTD_frameHeaderSize(f.bytes.data() + 8, f.bytes.size() - 8);
    f.bytes[first_block] |= 0b110;  // block type 3
    EXPECT_EQ(frame_end_problem(f, f.bytes.size()),
              "zstd 帧的块头无效: 第 " + std::to_string(first_block) + " 字节处的块为保留类型");
    FramedFile skippable = f;
    skippable.bytes.resize(8 + 8);
    const uint32_t skippable_head[2] = {ZSTD_MAGIC_SKIPPABLE_START, 0};  // no content
    std::memcpy(skippable.bytes.data() + 8, skippable_head, 8);
    EXPECT_EQ(frame_end_problem(skippable, skippable.bytes.size()), "zstd 帧为可跳过帧，不含块数据");
    FramedFile garbled = f;
    std::fill_n(garbled.bytes.begin() + 8, 4, 0);
    EXPECT_EQ(frame_end_problem(garbled, garbled.bytes.size()), "zstd 解压失败: 无效的 zstd 帧");
}

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvanta-cache-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<TaskResult> results(int first, int count) {
    std::vector<TaskResult> out;
    for (int i = first; i < first + count; ++i)
        out.push_back({20240101 + i % 3, "00000" + std::to_string(i % 4), i, {float(i), float(-i), 0.5f * i}});
    return out;
}

}  // namespace

// A build asked to stop leaves nothing behind (not even the cache folder
// it made), and the next build makes it whole.
TEST(CacheOfWrittenBackup, ABuildAskedToStopLeavesNoCacheAndTheNextOneBuildsIt) {
    TempDir dir;
    const std::string backup = (dir.path / "run.bin").string();
    save_results_to_backup(results(0, 10), backup, 3);
    save_results_to_backup(results(10, 5), backup, 3);
    const std::atomic<bool> stop{true};
    const BuildResult stopped = build_cache_internal(backup, 2, false, std::nullopt, &stop);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(std::filesystem::exists(stopped.cache_dir));
    EXPECT_THROW(ensure_cache(backup, false), Error);
    // Asked between blocks: the n-th look says stop, for every n up to the
    // build's last look; each leaves nothing, whichever file it came after.
    for (int n = 1;; ++n) {
        int looks = 0;
        const BuildResult at_n = build_cache_internal(backup, 1, false, std::nullopt,
                                                      StopRequest([&] { return ++looks >= n; }));
        if (!at_n.stopped) {
            EXPECT_GT(n, 6);  // the key files and the three blocks each came between looks
            std::filesystem::remove_all(at_n.cache_dir);
            break;
        }
        EXPECT_FALSE(std::filesystem::exists(at_n.cache_dir)) << n;
    }

    const std::atomic<bool> go_on{false};
    const BuildResult built = build_cache_internal(backup, 2, false, std::nullopt, &go_on);
    EXPECT_FALSE(built.stopped);
    EXPECT_EQ(built.manifest.record_count, 15u);
    EXPECT_EQ(ensure_cache(backup, false).manifest.encode(), built.manifest.encode());
}

TEST(CacheOfWrittenBackup, FollowsEveryAppend) {
    TempDir dir;
    const std::string backup = (dir.path / "run.bin").string();
    save_results_to_backup(results(0, 10), backup, 3);
    save_results_to_backup(results(10, 5), backup, 3);

    const BuildResult built = build_cache_internal(backup, 2, false, std::nullopt);
    EXPECT_TRUE(built.rebuilt);
    EXPECT_EQ(built.manifest.record_count, 15u);
    EXPECT_EQ(built.manifest.block_count(), 2u);
    const CacheLocation found = ensure_cache(backup, false);
    EXPECT_EQ(found.cache_dir, built.cache_dir);
    EXPECT_EQ(found.manifest.encode(), built.manifest.encode());

    // Rows are grouped by date id then code id; each holds its record's values.
    const std::vector<std::string> codes = read_codebook(found.cache_dir, found.manifest);
    for (uint64_t column : {0u, 1u, 2u}) {
        const CompactColumn col = read_compact_column(found.cache_dir, found.manifest, column);
        ASSERT_EQ(col.factor.size(), 15u);
        std::multiset<std::pair<std::string, double>> got, want;
        for (size_t r = 0; r < 15; ++r) got.emplace(codes[col.code_ids[r]], col.factor[r]);
        for (const TaskResult& t : results(0, 15)) want.emplace(t.code, t.facs[column]);
        EXPECT_EQ(got, want);
        for (size_t r = 1; r < 15; ++r)
            EXPECT_LE(uint32_t{col.date_ids[r - 1]} << 16 | col.code_ids[r - 1],
                      uint32_t{col.date_ids[r]} << 16 | col.code_ids[r]);
    }

    save_results_to_backup(results(15, 1), backup, 3);
    EXPECT_EQ(kind_of([&] { ensure_cache(backup, false); }), ErrorKind::FileNotFound);
    EXPECT_EQ(ensure_cache(backup, true).manifest.record_count, 16u);
}

namespace {

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::vector<uint8_t>> cache_files_of(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = file_bytes(e.path());
    return files;
}

}  // namespace

// Blocks larger than a piece of the compressor and than the reader's
// window: one pass per block gives the files one pass for all gives, each
// block frame is the one-shot frame of its cells, and every column reads
// back, from the file and from its bytes.
TEST(CacheOfWrittenBackup, BoundedBuffersKeepTheFilesAndColumns) {
    TempDir dir;
    const std::string backup = (dir.path / "run.bin").string();
    constexpr int kRecords = 90000, kFactors = 9;
    std::vector<TaskResult> written;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<float> facs(kFactors);
        for (int k = 0; k < kFactors; ++k) facs[k] = float((i * 7 + k * 13) % 997) / 8.0f;
        written.push_back({20240101 + (i * 31) % 50, std::to_string(100000 + (i * 17) % 1800), i, facs});
    }
    save_results_to_backup(written, backup, kFactors);

    const BuildResult one_pass = build_cache_internal(backup, 4, true, std::nullopt);
    const auto files = cache_files_of(one_pass.cache_dir);
    const BuildResult per_block = build_cache_internal(backup, 4, true, 0.0);
    EXPECT_EQ(cache_files_of(per_block.cache_dir), files);

    const CacheManifest& m = per_block.manifest;
    ASSERT_EQ(m.block_count(), 3u);
    ASSERT_GT(m.record_count * 4 * 4, cache_files::kFramePieceBytes);
    for (uint64_t b = 0; b < m.block_count(); ++b) {
        const std::vector<uint8_t>& block = files.at(std::filesystem::path(block_path("", b)).filename().string());
        uint64_t length = 0;
        std::memcpy(&length, block.data(), 8);
        std::vector<uint8_t> cells(length);
        ASSERT_EQ(ZSTD_decompress(cells.data(), cells.size(), block.data() + 8, block.size() - 8), length);
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 8, block.end()), one_shot_frame(cells)) << "block " << b;
    }

    const std::vector<std::string> codes = read_codebook(per_block.cache_dir, m);
    std::multiset<std::pair<std::string, double>> want_last;
    for (const TaskResult& t : written) want_last.emplace(t.code, t.facs[kFactors - 1]);
    for (uint64_t column = 0; column < kFactors; ++column) {
        const CompactColumn col = read_compact_column(per_block.cache_dir, m, column);
        const ColumnPosition pos = column_position(m, column);
        EXPECT_EQ(col.factor, read_factor_from_v2_block(files.at(std::filesystem::path(block_path("", pos.block))
                                                                     .filename()
                                                                     .string()),
                                                        m.record_count, pos.width, pos.column));
        std::multiset<std::pair<std::string, double>> got, want;
        for (size_t r = 0; r < col.factor.size(); ++r) got.emplace(codes[col.code_ids[r]], col.factor[r]);
        for (const TaskResult& t : written) want.emplace(t.code, t.facs[column]);
        EXPECT_EQ(got, want) << "column " << column;
    }
}

namespace {

// The size of `name` in the folder of the build running in `cache_dir`,
// none while no build folder holds it.
std::optional<uint64_t> size_in_build_folder(const std::string& cache_dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir, ec)) {
        if (!e.path().filename().string().starts_with("building.")) continue;
        const auto size = std::filesystem::file_size(e.path() / name, ec);
        if (!ec) return size;
    }
    return std::nullopt;
}

}  // namespace

// The stop is looked at while each long step of a build runs, not only
// between steps: while "meta.bin" is written, while a block's frame is,
// and in the record pass once per chunk of a backup of many small chunks
// (each one holds too few records for the looks between records).
TEST(CacheOfWrittenBackup, TheStopIsLookedAtInsideEachLongStep) {
    TempDir dir;
    const std::string backup = (dir.path / "run.bin").string();
    constexpr int kChunks = 50;
    for (int c = 0; c < kChunks; ++c) save_results_to_backup(results(2 * c, 2), backup, 3);
    const std::string cache_dir = cache_dir_of(backup);
    const uint64_t meta_bytes = 4 * 2 * kChunks;
    bool in_meta = false, in_frame = false;
    int before_any_file = 0;
    const BuildResult built = build_cache_internal(backup, 4, false, std::nullopt, StopRequest([&] {
        const auto meta = size_in_build_folder(cache_dir, "meta.bin");
        const auto block = size_in_build_folder(cache_dir, "blk_000.bin");
        in_meta |= meta && *meta < meta_bytes;
        in_frame |= block && *block == 0;  // opened, its head and frame not written yet
        before_any_file += !size_in_build_folder(cache_dir, "dict_dates.bin");
        return false;
    }));
    ASSERT_TRUE(built.rebuilt);
    EXPECT_EQ(built.manifest.record_count, 2u * kChunks);
    EXPECT_TRUE(in_meta);
    EXPECT_TRUE(in_frame);
    EXPECT_GT(before_any_file, kChunks);
}

// A damaged cache is built again under the caller's stop: a stop already
// asked for ends that build at once and the damaged cache stays as the
// rebuild found it; without one, the rebuild reads right.
TEST(CacheOfWrittenBackup, TheRebuildOfADamagedCacheHearsTheStop) {
    using Entry = std::function<bool(const std::string& backup, const StopRequest& stop)>;
    const std::map<std::string, Entry> entries = {
        {"read_cached_column", [](const std::string& backup, const StopRequest& stop) {
             try {
                 return read_cached_column(backup, 1, true, stop).factor.size() == 15;
             } catch (const CacheBuildStopped&) {
                 return false;
             }
         }},
        {"checked_or_rebuilt", [](const std::string& backup, const StopRequest& stop) {
             BuildResult found = build_cache_internal(backup, 2, false, std::nullopt, stop);
             return checked_or_rebuilt(backup, found, stop).has_value();
         }},
    };
    for (const auto& [entry, call] : entries) {
        TempDir dir;
        const std::string backup = (dir.path / "run.bin").string();
        save_results_to_backup(results(0, 10), backup, 3);
        save_results_to_backup(results(10, 5), backup, 3);
        const std::string cache_dir = build_cache_internal(backup, 2, false, std::nullopt).cache_dir;
        // The first row's code id beyond the codebook: the cache's check finds it.
        std::vector<uint8_t> meta = file_bytes(std::filesystem::path(cache_dir) / "meta.bin");
        meta[2] = meta[3] = 0xff;
        {
            std::ofstream out(std::filesystem::path(cache_dir) / "meta.bin", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(meta.data()), static_cast<std::streamsize>(meta.size()));
        }
        const auto damaged = cache_files_of(cache_dir);
        const std::atomic<bool> stop{true}, go_on{false};
        EXPECT_FALSE(call(backup, &stop)) << entry;
        EXPECT_EQ(cache_files_of(cache_dir), damaged) << entry;
        EXPECT_TRUE(call(backup, &go_on)) << entry;
        EXPECT_NE(cache_files_of(cache_dir), damaged) << entry;
    }
}

namespace {

// Leaves the cache of `backup` whole in a build's folder, as a build leaves
// it that failed once the old manifest went: the cache folder's files stay
// without a manifest. The build folder is a forced rebuild's own, mark and
// all, as it stood at the build's last look at the stop (copied to
// `snapshot` then), with the manifest that build wrote after.
std::string cache_left_in_its_build_folder(const std::string& backup, const std::string& snapshot) {
    namespace fs = std::filesystem;
    const std::string cache_dir = cache_dir_of(backup);
    (void)build_cache_internal(backup, 2, true, std::nullopt, StopRequest([&] {
        for (const auto& e : fs::directory_iterator(cache_dir))
            if (e.path().filename().string().starts_with("building.")) {
                fs::remove_all(snapshot);
                fs::copy(e.path(), snapshot);
            }
        return false;
    }));
    fs::copy_file(cache_dir + "/manifest.bin", snapshot + "/manifest.bin");
    const std::string kept = cache_dir + "/building.Kept01";
    fs::rename(snapshot, kept);
    fs::remove(cache_dir + "/manifest.bin");
    return kept;
}

}  // namespace

// A cache read in the build folder where a failed build left it, which
// another process's build puts in place (and removes) during the read, is
// read again in its place, once, by either finder; a failure of the read's
// own, the folder still there, stays the read's.
TEST(CacheOfWrittenBackup, AReadWhoseBuildFolderWasPutInPlaceMeanwhileReadsItThere) {
    TempDir dir;
    const std::string backup = (dir.path / "run.bin").string();
    save_results_to_backup(results(0, 15), backup, 3);
    const std::string cache_dir = build_cache_internal(backup, 2, false, std::nullopt).cache_dir;
    const std::string snapshot = (dir.path / "snapshot").string();
    const std::map<std::string, std::function<CacheLocation()>> finders = {
        {"ensure_cache", [&] { return ensure_cache(backup, false); }},
        {"locate_cache_dir", [&] { return locate_cache_dir(cache_dir); }},
    };
    std::multiset<double> want;
    for (const TaskResult& t : results(0, 15)) want.insert(t.facs[1]);
    for (const auto& [finder, find] : finders) {
        const std::string kept = cache_left_in_its_build_folder(backup, snapshot);
        ASSERT_EQ(find().cache_dir, kept) << finder;
        std::vector<std::string> read_in;
        const CompactColumn column = read_found_cache(find, [&](const CacheLocation& at) {
            read_in.push_back(at.cache_dir);
            if (read_in.size() == 1) (void)build_cache_internal(backup, 2, false, std::nullopt);
            return read_compact_column(check_cache(at.cache_dir, at.manifest), 1);
        });
        EXPECT_EQ(read_in, (std::vector<std::string>{kept, cache_dir})) << finder;
        EXPECT_EQ(std::multiset<double>(column.factor.begin(), column.factor.end()), want) << finder;

        (void)cache_left_in_its_build_folder(backup, snapshot);
        int reads = 0;
        const auto own_failure = [&](const CacheLocation&) -> int {
            ++reads;
            throw CacheDamage("the read's own");
        };
        EXPECT_THROW(read_found_cache(find, own_failure), CacheDamage) << finder;
        EXPECT_EQ(reads, 1) << finder;
        (void)build_cache_internal(backup, 2, false, std::nullopt);
    }
}

// Readers share the lock; a switch holds it alone, waiting for the readers
// running and keeping new ones out, and each wait ends with its stop.
TEST(CacheReadersLock, SharesExcludeASwitchAndEveryWaitHearsItsStop) {
    TempDir dir;
    const std::string folder = dir.path.string();
    const std::atomic<bool> stop{true}, go_on{false};
    {
        std::optional<ReadersLock> none = ReadersLock::shared(folder, &go_on);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->held());  // no lock file yet: nothing to share
        EXPECT_FALSE(none->appeared());
        std::optional<ReadersLock> alone = ReadersLock::exclusive(folder, &go_on);
        ASSERT_TRUE(alone && alone->held());
        EXPECT_TRUE(none->appeared());  // a read without it runs again (read_held)
        EXPECT_FALSE(ReadersLock::shared(folder, &stop));  // kept out until the switch ends
        EXPECT_FALSE(ReadersLock::exclusive(folder, &stop));
    }
    std::optional<ReadersLock> one = ReadersLock::shared(folder, &go_on);
    std::optional<ReadersLock> two = ReadersLock::shared(folder, &go_on);
    ASSERT_TRUE(one && one->held() && two && two->held());
    EXPECT_FALSE(ReadersLock::exclusive(folder, &stop));  // waits for both
    EXPECT_FALSE(ReadersLock::exclusive(folder, &stop));
    one.reset();
    EXPECT_FALSE(ReadersLock::exclusive(folder, &stop));
    // A switch that waits closes the gate: a reader that comes now waits too.
    std::atomic<bool> switched{false};
    std::thread publish([&] {
        std::optional<ReadersLock> alone = ReadersLock::exclusive(folder, &go_on);
        switched = alone.has_value();
    });
    while (ReadersLock::shared(folder, &stop)) std::this_thread::yield();
    two.reset();
    publish.join();
    EXPECT_TRUE(switched);
    EXPECT_TRUE(ReadersLock::exclusive(folder, &stop));
}

// A cache folder a failed first build takes away goes with its lock file;
// a share taken on that file before is let go and taken on the new one.
TEST(CacheReadersLock, AShareIsNeverHeldOnALockFileTakenAway) {
    TempDir dir;
    const std::string folder = dir.path.string();
    const std::atomic<bool> stop{true}, go_on{false};
    { (void)ReadersLock::exclusive(folder, &go_on); }
    std::optional<ReadersLock> alone = ReadersLock::exclusive(folder, &go_on);
    ASSERT_TRUE(alone);
    std::optional<ReadersLock> reader;
    std::thread read([&] { reader = ReadersLock::shared(folder, &go_on); });
    // Until the reader has the file open (waiting at the closed gate).
    const auto opened = [&] {
        int count = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            count += std::filesystem::read_symlink(fd.path(), ec) == readers_lock_path(folder);
        }
        return count;
    };
    while (opened() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    alone->remove_file();
    { (void)ReadersLock::exclusive(folder, &go_on); }  // the next build's file
    alone.reset();
    read.join();
    ASSERT_TRUE(reader && reader->held());
    EXPECT_FALSE(ReadersLock::exclusive(folder, &stop));  // the share is on the file that is there
}

// A switch's lock file removed or replaced (a copy moved over it) while the
// switch holds it alone: a reader then comes in on the file at the path,
// which nothing opposes, so the switch's look before its next change takes
// that file alone, once its reader is done, and as readable as before.
TEST(CacheReadersLock, ASwitchWhoseLockFileWasReplacedTakesTheOneThereAlone) {
    for (const bool replaced : {true, false}) {
        TempDir dir;
        const std::string folder = dir.path.string();
        const std::string path = readers_lock_path(folder);
        const std::atomic<bool> stop{true}, go_on{false};
        std::optional<ReadersLock> alone = ReadersLock::exclusive(folder, &go_on);
        ASSERT_TRUE(alone && alone->held());
        const std::string manifest = folder + "/manifest.bin";
        std::ofstream(manifest) << "m";
        std::filesystem::permissions(manifest, std::filesystem::perms(0640));
        alone->readable_as(manifest);
        EXPECT_TRUE(alone->still_alone(&stop));  // nothing changed: no wait
        if (replaced) {
            std::filesystem::copy_file(path, path + ".copy");
            std::filesystem::rename(path + ".copy", path);
        } else {
            std::filesystem::remove(path);
        }
        std::optional<ReadersLock> reader = ReadersLock::shared(folder, &stop);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->held(), replaced) << replaced;
        if (replaced) {
            EXPECT_FALSE(alone->still_alone(&stop));  // waits for the reader on the copy
            reader.reset();
        }
        EXPECT_TRUE(alone->still_alone(&go_on)) << replaced;
        if (reader) {
            EXPECT_TRUE(reader->appeared());  // the read without a file reads again
        }
        EXPECT_FALSE(ReadersLock::shared(folder, &stop)) << replaced;  // kept out by the one there now
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640)) << replaced;
        EXPECT_TRUE(alone->still_alone(&stop));
    }
}

// A reader's look after its read: the manifest it found once it held its
// share (or none) must still be the one there, whatever became of the lock
// file; a switch takes it away first and puts a new one there last.
TEST(CacheReadersLock, AReadWhoseManifestChangedMeanwhileReadsAgain) {
    TempDir dir;
    const std::string folder = dir.path.string();
    const std::string manifest = folder + "/manifest.bin";
    const std::atomic<bool> go_on{false};
    { (void)ReadersLock::exclusive(folder, &go_on); }  // the lock file a build made
    const auto share = [&] {
        std::optional<ReadersLock> held = ReadersLock::shared(folder, &go_on);
        EXPECT_TRUE(held && held->held());
        return held;
    };
    std::optional<ReadersLock> without = share();
    EXPECT_TRUE(without->still_in_place());  // none then, none now
    std::ofstream(manifest) << "old";
    EXPECT_FALSE(without->still_in_place());  // one made meanwhile

    std::optional<ReadersLock> read = share();
    EXPECT_TRUE(read->still_in_place());
    std::ofstream(manifest + ".new") << "new";
    std::filesystem::rename(manifest + ".new", manifest);
    EXPECT_FALSE(read->still_in_place());  // another in its place

    read = share();
    std::filesystem::remove(manifest);
    EXPECT_FALSE(read->still_in_place());  // taken away
}

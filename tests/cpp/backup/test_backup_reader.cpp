// Shared decoders, the chunk walker and the resume key-set reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/decoding_window.hpp"
#include "core/kept_memory_support.hpp"
#include "backup/backup_reader/queries.hpp"
#include "backup/backup_reader/scan.hpp"
#include "backup/backup_writer.hpp"
#include "error.hpp"
#include "backup/test_backup_files.hpp"

namespace fs = std::filesystem;
using namespace korvanta::backup;

namespace {

std::vector<uint8_t> header(uint32_t version, uint64_t count, uint32_t record_size, uint32_t n, uint32_t chunks) {
    std::vector<uint8_t> h(kHeaderSize, 0);
    std::memcpy(h.data(), kMagic, 8);
    std::memcpy(h.data() + kOffsetVersion, &version, 4);
    std::memcpy(h.data() + kOffsetRecordCount, &count, 8);
    std::memcpy(h.data() + kOffsetRecordSize, &record_size, 4);
    std::memcpy(h.data() + kOffsetFactorCount, &n, 4);
    std::memcpy(h.data() + kOffsetChunkCount, &chunks, 4);
    return h;
}

std::vector<uint8_t> v3_records(const std::vector<TaskResult>& rs, size_t n) {
    std::vector<uint8_t> out(rs.size() * v3_record_size(n));
    for (size_t i = 0; i < rs.size(); ++i) encode_v4_record(rs[i], n, out.data() + i * v3_record_size(n));
    return out;
}

void append_chunk(std::vector<uint8_t>& file, const std::vector<uint8_t>& compressed, uint32_t records) {
    const uint32_t size = static_cast<uint32_t>(compressed.size());
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&size);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&records);
    file.insert(file.end(), s, s + 4);
    file.insert(file.end(), r, r + 4);
    file.insert(file.end(), compressed.begin(), compressed.end());
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& raw, bool with_size = true) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 9);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
    const size_t z = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(z));
    out.resize(z);
    return out;
}

std::vector<TaskResult> sample(size_t count, size_t n, int seed = 1) {
    std::vector<TaskResult> rs;
    for (size_t i = 0; i < count; ++i) {
        std::vector<float> facs(n);
        for (size_t k = 0; k < n; ++k) facs[k] = static_cast<float>(std::sin(double(i * 31 + k * 7 + seed)));
        rs.push_back({int64_t(20240101 + i % 9), std::to_string(600000 + i % 13), int64_t(i), facs});
    }
    return rs;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const korvanta::Error& e) {
        return e.what();
    }
    return "<no error>";
}

using Files = backup_test::TempDir;

}  // namespace

// ---- decoders ------------------------------------------------------------------

TEST(DynamicRecordDecoder, NarrowsFactorsAndRefusesShortSlices) {
    std::vector<uint8_t> rec(v2_record_size(2), 0);
    const int64_t date = 20240102;
    const double f0 = 0.1, f1 = -3.0;
    const uint32_t code_len = 40;  // longer than the field: capped at 32
    std::memcpy(rec.data(), &date, 8);
    std::memcpy(rec.data() + kV2CodeLenOffset, &code_len, 4);
    std::memset(rec.data() + kV2CodeOffset, 'A', 32);
    std::memcpy(rec.data() + 64, &f0, 8);
    std::memcpy(rec.data() + 72, &f1, 8);
    const DynamicRecord r = DynamicRecord::from_bytes(rec, 2);
    EXPECT_EQ(r.date, date);
    EXPECT_EQ(r.factors, (std::vector<float>{0.1f, -3.0f}));
    EXPECT_EQ(r.code(), std::string(32, 'A'));
    EXPECT_EQ(message_of([&] { DynamicRecord::from_bytes(std::span(rec).first(rec.size() - 1), 2); }),
              "Insufficient bytes for record");
    EXPECT_EQ(message_of([&] { DynamicRecord::from_bytes(rec, size_t(1) << 62); }), "Insufficient bytes for record");
}

TEST(CompactSerialisation, RoundTripsAndRejectsBadInput) {
    const std::vector<TaskResult> rs = {{1, "000001", 2, {1.5f, NAN}}, {3, "中文", 4, {}}};
    std::vector<uint8_t> bytes;
    encode_result_list(rs, bytes);
    size_t used = 0;
    const auto back = decode_result_list(bytes, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ((*back)[1].code, "中文");
    EXPECT_TRUE(std::isnan((*back)[0].facs[1]));
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_result_list(std::span(bytes).first(cut), nullptr)) << cut;
    std::vector<uint8_t> bad = bytes;
    bad[8 + 16] = 0xFF;  // first code byte: not UTF-8
    EXPECT_FALSE(decode_result_list(bad, nullptr));
}

// ---- chunk walker ------------------------------------------------------------------

TEST(ChunkWalker, AllFramingsGiveTheSameRecords) {
    const size_t n = 3;
    const auto rs = sample(500, n);
    const std::vector<uint8_t> raw = v3_records(rs, n);
    const size_t half = 250 * v3_record_size(n);
    const std::vector<uint8_t> a(raw.begin(), raw.begin() + half), b(raw.begin() + half, raw.end());

    // Frames that state their size (parallel path) ...
    std::vector<uint8_t> sized = header(4, 500, uint32_t(v3_record_size(n)), n, 2);
    append_chunk(sized, compress(a), 250);
    append_chunk(sized, compress(b), 250);
    // ... frames that do not, and two frames in one chunk (one-by-one path).
    std::vector<uint8_t> unsized = header(4, 500, uint32_t(v3_record_size(n)), n, 2);
    append_chunk(unsized, compress(a, false), 250);
    append_chunk(unsized, compress(b, false), 250);
    std::vector<uint8_t> joined = header(4, 500, uint32_t(v3_record_size(n)), n, 1);
    std::vector<uint8_t> two = compress(a);
    const auto second = compress(b);
    two.insert(two.end(), second.begin(), second.end());
    append_chunk(joined, two, 500);

    for (const auto* file : {&sized, &unsized, &joined}) {
        const DecodedChunks d = decompress_all_chunks_v4(*file);
        EXPECT_EQ(d.record_count, 500u);
        EXPECT_EQ(d.records, raw);
    }
}

TEST(ChunkWalker, DamagedFilesGiveTheirMessages) {
    const size_t n = 1;
    const uint32_t rs = uint32_t(v3_record_size(n));
    const std::vector<uint8_t> raw = v3_records(sample(10, n), n);
    std::vector<uint8_t> good = header(4, 10, rs, n, 1);
    append_chunk(good, compress(raw), 10);

    EXPECT_EQ(decompress_all_chunks_v4(header(4, 0, rs, n, 0)).records.size(), 0u);
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(header(4, 5, rs, n, 0)); }),
              "解压后大小不匹配: 期望 200 (5 * 40), 实际 0");
    // Torn tails: the last counted chunk cut short or not there yet.
    auto cut = good;
    cut.pop_back();
    EXPECT_EQ(decompress_all_chunks_v4(cut).record_count, 0u);
    auto counted_not_written = good;
    counted_not_written[kOffsetChunkCount] = 2;
    counted_not_written[kOffsetRecordCount] = 15;  // its records counted with it
    EXPECT_EQ(decompress_all_chunks_v4(counted_not_written).record_count, 10u);
    // A header whose record count is not what its chunks and an unfinished
    // append can leave: damage, whatever part of the file it concerns.
    auto missing_without_records = counted_not_written;
    missing_without_records[kOffsetRecordCount] = 10;
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(missing_without_records, "b.bin"); }),
              "文件头记录数 10 与 chunk 的记录数不符，应为 大于 10: chunk_count=2, len=" +
                  std::to_string(good.size()) + ", file=b.bin");
    auto head_disagrees = cut;
    head_disagrees[kOffsetRecordCount] = 9;  // the cut chunk's head states 10
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(head_disagrees, "b.bin"); }),
              "文件头记录数 9 与 chunk 的记录数不符，应为 0 + 10 = 10: chunk_count=1, len=" +
                  std::to_string(cut.size()) + ", file=b.bin");
    auto zeroed = good;
    zeroed[kOffsetRecordCount] = 0;
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(zeroed, "b.bin"); }),
              "解压后大小不匹配: 期望 0 (0 * 40), 实际 400, file=b.bin");
    // Two counted chunks past the whole ones: no single append leaves that.
    auto two_missing = good;
    two_missing[kOffsetChunkCount] = 3;
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(two_missing, "b.bin"); }),
              "chunk 头部越界: offset=" + std::to_string(good.size()) + ", len=" + std::to_string(good.size()) +
                  ", file=b.bin");
    // A frame whose header claims another size than its data holds.
    auto lying = good;
    const size_t fcs = 64 + 8 + 4 + 1;  // magic, frame header descriptor, then the content size
    lying[fcs] ^= 0x01;
    EXPECT_NE(message_of([&] { decompress_all_chunks_v4(lying); }), "<no error>");
    // Garbage instead of a frame.
    auto garbage = good;
    for (size_t i = 72; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37);
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(garbage, "b.bin"); }),
              "chunk 已损坏: offset=64, compressed_size=" + std::to_string(garbage.size() - 72) +
                  ", chunk_record_count=10, len=" + std::to_string(garbage.size()) + ", file=b.bin: 不是一个 zstd 帧");
    // A frame that is all there but does not decode names its chunk and file.
    auto bad_block = good;
    bad_block[bad_block.size() - 2] ^= 0xFF;
    const std::string bad = message_of([&] { decompress_all_chunks_v4(bad_block, "b.bin"); });
    EXPECT_EQ(bad.rfind("zstd 解压失败: ", 0), 0u) << bad;
    EXPECT_NE(bad.find(", offset=64, file=b.bin"), std::string::npos) << bad;
}

TEST(ChunkWalker, OutputBeyondTheHeaderTotalIsRefusedWithoutDecodingTheRest) {
    // One record claimed; the chunk expands to 256 MiB of zeros (a few KiB
    // compressed). The reader stops as soon as the output passes 36 bytes.
    const std::vector<uint8_t> zeros(size_t{256} << 20, 0);
    // A frame that states its size is refused before anything is decoded.
    std::vector<uint8_t> stated = header(4, 1, 36, 0, 1);
    append_chunk(stated, compress(zeros, true), 1);
    const std::string refused = message_of([&] { decompress_all_chunks_v4(stated); });
    EXPECT_EQ(refused.rfind("chunk 已损坏: offset=64, ", 0), 0u) << refused;
    EXPECT_NE(refused.find("zstd 帧内容 268435456 字节，应为 36 字节"), std::string::npos) << refused;
    for (bool with_size : {false}) {
        std::vector<uint8_t> file = header(4, 1, 36, 0, 1);
        append_chunk(file, compress(zeros, with_size), 1);
        const std::string message = message_of([&] { decompress_all_chunks_v4(file); });
        ASSERT_EQ(message.rfind("解压后大小不匹配: 期望 36 (1 * 36), 实际 ", 0), 0u) << message;
        const uint64_t actual = std::stoull(message.substr(message.rfind(' ') + 1));
        EXPECT_GT(actual, 36u);
        EXPECT_LE(actual, 36u + ZSTD_DStreamOutSize());
    }
}

TEST(ChunkWalker, HugeHeaderCountsAllocateNothing) {
    // 2^40 records claimed, one tiny real chunk: a size mismatch, not an allocation.
    const std::vector<uint8_t> raw = v3_records(sample(2, 0), 0);
    std::vector<uint8_t> file = header(4, uint64_t(1) << 40, 36, 0, 1);
    append_chunk(file, compress(raw), 2);
    EXPECT_EQ(message_of([&] { decompress_all_chunks_v4(file); }),
              "解压后大小不匹配: 期望 39582418599936 (1099511627776 * 36), 实际 72");
}

// ---- the record visitor of whole-file passes ---------------------------------------------

// What visit_v4_records hands on with a window of `window` bytes, joined;
// each piece must be whole records.
std::vector<uint8_t> visited(const std::vector<uint8_t>& file, uint64_t window, size_t* pieces = nullptr) {
    const Header h = parse_header(file);
    std::vector<uint8_t> joined;
    size_t count = 0;
    visit_v4_records(file, h, "b.bin", [&](std::span<const uint8_t> records) {
        EXPECT_EQ(records.size() % h.record_size, 0u);
        EXPECT_FALSE(records.empty());
        joined.insert(joined.end(), records.begin(), records.end());
        ++count;
    }, window);
    if (pieces) *pieces = count;
    return joined;
}

// Four chunks of 30 records, their frames stating their sizes or not.
std::vector<uint8_t> four_chunks(const std::vector<uint8_t>& raw, size_t n, bool sized) {
    const size_t part = 30 * v3_record_size(n);
    std::vector<uint8_t> file = header(4, 120, uint32_t(v3_record_size(n)), uint32_t(n), 4);
    for (size_t i = 0; i < 4; ++i)
        append_chunk(file, compress({raw.begin() + i * part, raw.begin() + (i + 1) * part}, sized), 30);
    return file;
}

TEST(RecordVisitor, EveryWindowGivesTheWholeFileDecodersRecords) {
    const size_t n = 3, size = v3_record_size(n);
    const std::vector<uint8_t> raw = v3_records(sample(120, n), n);
    // Chunks whose decoded bytes cut records apart (frames without sizes):
    // 1.5 and 2.5 records under heads of 2 and 2, as the whole-file decoder
    // joins them.
    const std::vector<uint8_t> four(raw.begin(), raw.begin() + 4 * size);
    std::vector<uint8_t> misaligned = header(4, 4, uint32_t(size), uint32_t(n), 2);
    append_chunk(misaligned, compress({four.begin(), four.begin() + 3 * size / 2}, false), 2);
    append_chunk(misaligned, compress({four.begin() + 3 * size / 2, four.end()}, false), 2);
    auto torn = four_chunks(raw, n, true);
    torn.resize(torn.size() - 5);  // the last counted chunk cut short: not yet written
    for (const auto& file : {four_chunks(raw, n, true), four_chunks(raw, n, false), misaligned, torn}) {
        const std::vector<uint8_t> whole = decompress_all_chunks_v4(file).records;
        for (uint64_t window : {uint64_t{1}, uint64_t{3 * size}, uint64_t{70 * size}, kRecordWindowBytes}) {
            size_t pieces = 0;
            EXPECT_EQ(visited(file, window, &pieces), whole) << window;
            if (window == 1 && file != misaligned) {
                EXPECT_EQ(pieces, whole.size() / (30 * size));  // one per chunk
            }
        }
    }
    EXPECT_EQ(decompress_all_chunks_v4(misaligned).records, four);
}

TEST(RecordVisitor, DamageIsRefusedWithTheWholeFileDecodersText) {
    const size_t n = 3;
    const std::vector<uint8_t> raw = v3_records(sample(120, n), n);
    std::vector<std::vector<uint8_t>> damaged;
    for (bool sized : {true, false}) {
        auto bad_last = four_chunks(raw, n, sized);  // a frame that does not decode, after three that do
        bad_last[bad_last.size() - 2] ^= 0xFF;
        damaged.push_back(bad_last);
        auto counted_more = four_chunks(raw, n, sized);
        counted_more[kOffsetRecordCount] = 121;
        damaged.push_back(counted_more);
    }
    for (const auto& file : damaged) {
        const std::string whole = message_of([&] { decompress_all_chunks_v4(file, "b.bin"); });
        ASSERT_NE(whole, "<no error>");
        for (uint64_t window : {uint64_t{1}, kRecordWindowBytes})
            EXPECT_EQ(message_of([&] { visited(file, window); }), whole) << window;
    }
}

// A chunk larger than the window is decoded in pieces, with a look between them: the records are
// the whole-file decoder's, and a look that throws ends the decoding there (sized frames or not,
// which the one-by-one decoder reads).
TEST(RecordVisitor, AChunkLargerThanAWindowIsLookedAtWhileItDecodes) {
    const size_t n = 400, records = 12000;  // 19.6 MB decoded in one chunk
    const std::vector<uint8_t> raw = v3_records(sample(records, n), n);
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized);
        std::vector<uint8_t> file = header(4, records, uint32_t(v3_record_size(n)), uint32_t(n), 1);
        append_chunk(file, compress(raw, sized), uint32_t(records));
        const Header h = parse_header(file);
        std::vector<uint8_t> joined;
        size_t looks = 0;
        visit_v4_records(
            file, h, "b.bin", [&](std::span<const uint8_t> r) { joined.insert(joined.end(), r.begin(), r.end()); },
            kRecordWindowBytes, [&] { ++looks; });
        EXPECT_EQ(joined, raw);
        EXPECT_GE(looks, raw.size() / (uint64_t{4} << 20));  // every few megabytes
        size_t seen = 0;
        EXPECT_THROW(visit_v4_records(file, h, "b.bin", [&](std::span<const uint8_t>) { ++seen; }, kRecordWindowBytes,
                                      [&, calls = 0]() mutable {
                                          if (++calls == 2) throw ReadStopped{};
                                      }),
                     ReadStopped);
        EXPECT_EQ(seen, 0u);  // nothing of the chunk was handed on
    }
}

// The window a pass ends with is the next pass's, in this process only, one at most.
TEST(RecordVisitor, TheNextPassOfTheProcessDecodesIntoTheWindowThePassBeforeKept) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    (void)take_kept_window();  // whatever the tests before left
    const size_t n = 3;
    const std::vector<uint8_t> raw = v3_records(sample(120, n), n);
    const std::vector<uint8_t> file = four_chunks(raw, n, true);
    const auto first_piece = [&] {
        const uint8_t* at = nullptr;
        visit_v4_records(file, parse_header(file), "b.bin", [&](std::span<const uint8_t> r) {
            if (!at) at = r.data();
        });
        return at;
    };
    const uint8_t* first = first_piece();
    EXPECT_EQ(first_piece(), first);
    EXPECT_EQ(visited(file, 1), raw);  // narrower windows in the kept memory: the same records

    DecodingWindow kept = take_kept_window();
    ASSERT_GT(kept.capacity(), 0u);
    EXPECT_EQ(kept.data(), first);
    keep_window(std::move(kept));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(take_kept_window().capacity() == 0 ? 0 : 1);  // the parent's is not a child's
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    DecodingWindow other;
    other.resize(100);
    keep_window(std::move(other));  // one is kept already: freed
    EXPECT_EQ(take_kept_window().data(), first);
    DecodingWindow wide;
    wide.reserve(kKeptWindowBytes + 1);
    keep_window(std::move(wide));  // wider than a window: freed
    EXPECT_EQ(take_kept_window().capacity(), 0u);
}

// A window left unused is given back to the system, not kept as a spare
// mapping; where no worker can watch, none is kept.
TEST(RecordVisitor, AKeptWindowIsGivenBackOnceUnused) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    (void)take_kept_window();
    DecodingWindow window;
    const size_t bytes = 2 * korvanta::memory::kOwnMappingBytes;
    window.resize(bytes);
    std::memset(window.data(), 0x5a, bytes);
    const void* data = window.data();
    const size_t resident = kept_memory_support::resident_anonymous_bytes();
    keep_window(std::move(window));
    EXPECT_TRUE(kept_memory_support::within_half_a_minute(
        [&] { return kept_memory_support::given_back(data, bytes, resident); }));
    EXPECT_EQ(take_kept_window().capacity(), 0u);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DecodingWindow unwatched;
        unwatched.resize(100);
        keep_window(std::move(unwatched));
        _exit(take_kept_window().capacity() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A legacy backup's scan looks every so many results, within one list as between many.
TEST(LegacyScan, LooksWithinListsAndBetweenThem) {
    const std::vector<TaskResult> rs = sample(3 * kResultsBetweenLooks, 2);
    std::vector<uint8_t> one_list, many_lists;
    encode_result_list(rs, one_list);
    for (const TaskResult& r : rs) encode_result_list(std::span(&r, 1), many_lists);
    for (const auto* file : {&one_list, &many_lists}) {
        size_t looks = 0;
        const std::vector<TaskResult> back = scan_legacy_backup(*file, [&] { ++looks; });
        EXPECT_EQ(back.size(), rs.size());
        EXPECT_GE(looks, 2u);
        EXPECT_THROW(scan_legacy_backup(*file, [] { throw ReadStopped{}; }), ReadStopped);
    }
}

// ---- the windowed pass of the queries ----------------------------------------------------

// The (date, code) of the records a pass with a window of `window` bytes
// selects, placed in their slots; `first_size` receives the rows the result
// was first sized to.
std::vector<TaskKey> passed(const std::string& p, uint64_t window, const RecordFilter& filter,
                            size_t* first_size = nullptr) {
    const Opened opened = open_backup(p, kEnglishMessages);
    std::vector<TaskKey> rows;
    bool sized = false;
    size_t returned = 0;
    on_current_pool([&] {
        const RecordPass pass(opened, SizeRule::HeaderMustMatch, kEnglishMessages, window);
        const auto size = [&](size_t n, const RecordTable*, const std::optional<std::vector<size_t>>&) {
            if (!sized && first_size) *first_size = n;
            sized = true;
            if (n > rows.size()) rows.resize(n);
        };
        returned = emit_selected(pass, filter, size, [&](size_t j, const RecordRef& r) {
            rows[j] = {r.date(), r.code()};
        });
    });
    EXPECT_EQ(returned, rows.size());
    return rows;
}

// The same from the whole-file decoder, filtered here.
std::vector<TaskKey> decoded_keys(const std::vector<uint8_t>& file, const RecordFilter& filter) {
    const DecodedChunks d = decompress_all_chunks_v4(file);
    std::vector<TaskKey> rows;
    for (size_t i = 0; i < d.record_count; ++i) {
        const std::span<const uint8_t> record(d.records.data() + i * d.record_size, d.record_size);
        const TaskKey key{load_le<int64_t>(record.data()), read_v3_code(record)};
        if (filter.date_passes(key.first) && filter.code_passes(key.second)) rows.push_back(key);
    }
    return rows;
}

TEST_F(Files, QueriesReadWindowByWindowWhatTheWholeFileDecoderGives) {
    const size_t n = 3, size = v3_record_size(n);
    const std::vector<uint8_t> raw = v3_records(sample(120, n), n);
    auto torn = four_chunks(raw, n, true);
    torn.resize(torn.size() - 5);  // the last counted chunk cut short: not yet written
    const std::vector<RecordFilter> filters = {
        RecordFilter{},
        RecordFilter::from(std::vector<int64_t>{20240102, 20240105}, std::nullopt),
        RecordFilter::from(std::nullopt, std::vector<std::string>{"600003", "600011"}),
        RecordFilter::from(std::vector<int64_t>{20240103}, std::vector<std::string>{"600003", "600012"}),
        RecordFilter::from(std::vector<int64_t>{}, std::nullopt),
    };
    const std::string p = path("b.bin");
    for (const auto& file : {four_chunks(raw, n, true), four_chunks(raw, n, false), torn}) {
        backup_test::spit(p, file);
        for (size_t f = 0; f < filters.size(); ++f) {
            const std::vector<TaskKey> whole = decoded_keys(file, filters[f]);
            // Windows of one record, of records across chunk edges, of a few chunks.
            for (uint64_t window : {uint64_t{1}, uint64_t{7 * size}, uint64_t{70 * size}, kRecordWindowBytes}) {
                size_t first_size = 0;
                EXPECT_EQ(passed(p, window, filters[f], &first_size), whole) << f << " " << window;
                // Nothing filtered: sized once, to the records of the whole chunks.
                if (f == 0) {
                    EXPECT_EQ(first_size, whole.size());
                }
            }
        }
    }
}

TEST(CodeTable, WideningKeepsTheRowsWritten) {
    CodeTable t;
    t.grow(2);
    t.set(0, "a");
    t.set(1, "b");
    t.widen(3);
    t.grow(4);
    t.set(2, "\xc3\xa9\xe4\xb8\xadz");  // two-byte, three-byte and one-byte code points
    t.widen(2);                           // never narrows
    EXPECT_EQ(t.width(), 3u);
    EXPECT_EQ(t.text(0), "a");
    EXPECT_EQ(t.text(1), "b");
    EXPECT_EQ(t.text(2), "\xc3\xa9\xe4\xb8\xadz");
    EXPECT_EQ(t.text(3), "");
    const std::vector<uint32_t> points(t.points().data(), t.points().data() + 12);
    EXPECT_EQ(points, (std::vector<uint32_t>{'a', 0, 0, 'b', 0, 0, 0xE9, 0x4E2D, 'z', 0, 0, 0}));
}

// ---- resume key set ------------------------------------------------------------------

using KeySet = Files;

TEST_F(KeySet, EveryVersionGivesItsKeys) {
    const auto rs = sample(40, 2);
    const std::string v4 = path("v4.bin");
    save_results_to_backup(std::span(rs).first(25), v4, 2);
    save_results_to_backup(std::span(rs).subspan(25), v4, 2);
    save_results_to_backup(std::span(rs).first(3), v4, 2);  // duplicates collapse

    std::vector<uint8_t> v3 = header(3, 40, uint32_t(v3_record_size(2)), 2, 16);
    const auto body = v3_records(rs, 2);
    v3.insert(v3.end(), body.begin(), body.end());

    std::vector<uint8_t> legacy;
    encode_result_list(rs, legacy);

    TaskKeySet expected;
    for (const auto& r : rs) expected.emplace(r.date, r.code);
    for (const std::string& p : {v4, write(v3, "v3.bin"), write(legacy, "legacy.bin")})
        EXPECT_EQ(read_existing_backup_with_filter(p, std::nullopt), expected) << p;

    TaskKeySet day;
    for (const auto& r : rs)
        if (r.date == 20240102) day.emplace(r.date, r.code);
    EXPECT_EQ(read_existing_backup_with_filter(v4, std::vector<int64_t>{20240102}), day);
    EXPECT_TRUE(read_existing_backup_with_filter(v4, std::vector<int64_t>{}).empty());
    // A file without the header is read without the date filter.
    EXPECT_EQ(read_existing_backup_with_filter(path("legacy.bin"), std::vector<int64_t>{}), expected);
    EXPECT_TRUE(read_existing_backup_with_filter(path("missing.bin"), std::nullopt).empty());
    EXPECT_TRUE(read_existing_backup_with_filter(write({}, "empty.bin"), std::nullopt).empty());
}

TEST_F(KeySet, CutFlatFilesAreRefusedAsEveryReaderRefusesThem) {
    // A flat file is never appended to: one shorter than its header's
    // records lost some, and a resume over it would take them for done.
    const auto rs = sample(5, 2);
    std::vector<uint8_t> v3 = header(3, 5, uint32_t(v3_record_size(2)), 2, 16);
    const auto body = v3_records(rs, 2);
    v3.insert(v3.end(), body.begin(), body.end() - 1);
    const std::string v3_path = write(v3);
    EXPECT_EQ(message_of([&] { read_existing_backup_with_filter(v3_path, std::nullopt); }),
              "Backup file appears to be truncated, file=" + v3_path);
    EXPECT_EQ(message_of([&] { check_existing_backup(v3_path); }),
              "Backup file appears to be truncated, file=" + v3_path);

    std::vector<uint8_t> v2 = header(2, 3, uint32_t(v2_record_size(1)), 1, 0);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> rec(v2_record_size(1), 0);
        const int64_t date = 20240101 + i;
        const uint32_t len = 6;
        std::memcpy(rec.data(), &date, 8);
        std::memcpy(rec.data() + kV2CodeLenOffset, &len, 4);
        std::memcpy(rec.data() + kV2CodeOffset, "000001", 6);
        v2.insert(v2.end(), rec.begin(), rec.end());
    }
    const std::string v2_path = write(v2, "v2.bin");
    EXPECT_EQ(read_existing_backup_with_filter(v2_path, std::vector<int64_t>{20240101, 20240103}),
              (TaskKeySet{{20240101, "000001"}, {20240103, "000001"}}));
    v2.erase(v2.end() - 10, v2.end());
    write(v2, "v2.bin");
    EXPECT_EQ(message_of([&] { read_existing_backup_with_filter(v2_path, std::nullopt); }),
              "Backup file appears to be truncated, file=" + v2_path);
}

TEST_F(KeySet, DamagedVersion4IsAnError) {
    const auto rs = sample(4, 2);
    const std::string p = path("v4.bin");
    save_results_to_backup(rs, p, 2);
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(p, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto wrong_size = bytes;
    wrong_size[kOffsetRecordSize] = 40;
    const std::string wrong_size_path = write(wrong_size, "a.bin");
    EXPECT_EQ(message_of([&] { read_existing_backup_with_filter(wrong_size_path, std::nullopt); }),
              "Record size mismatch: header says 40, calculated 44. File may be corrupt., file=" + wrong_size_path);
    // Its only chunk cut short: not yet written, nothing stored.
    auto cut = bytes;
    cut.erase(cut.end() - 3, cut.end());
    EXPECT_TRUE(read_existing_backup_with_filter(write(cut, "b.bin"), std::nullopt).empty());
    // A zero record count over a whole chunk is no empty backup: resuming
    // from it would compute and append every task again.
    auto zeroed = bytes;
    zeroed[kOffsetRecordCount] = 0;
    const std::string zeroed_path = write(zeroed, "c.bin");
    EXPECT_EQ(message_of([&] { read_existing_backup_with_filter(zeroed_path, std::nullopt); }),
              "解压后大小不匹配: 期望 0 (0 * 44), 实际 176, file=" + zeroed_path);
}

// ---- writer to every query -------------------------------------------------------------

TEST_F(Files, WrittenResultsComeBackBitForBitThroughEveryQuery) {
    const size_t n = 4;
    auto rs = sample(3000, n);
    rs[7].facs[1] = std::nanf("");
    rs[8].facs[2] = -0.0f;
    rs[9].code = "123456789012345";
    const std::string p = path("v4.bin");
    for (size_t begin = 0; begin < rs.size(); begin += 700)
        save_results_to_backup(std::span(rs).subspan(begin, std::min<size_t>(700, rs.size() - begin)), p, n);

    const auto same_bits = [](double got, float want) {
        const float f = static_cast<float>(got);
        return std::memcmp(&f, &want, 4) == 0 && (double(f) == got || std::isnan(got));
    };
    const auto fast = query_fast(p, RecordFilter{}, std::nullopt);
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast->rows, rs.size());
    for (size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(fast->dates[i], rs[i].date);
        EXPECT_EQ(fast->codes.text(i), rs[i].code);
        EXPECT_EQ(fast->timestamps[i], rs[i].timestamp);
        for (size_t k = 0; k < n; ++k) EXPECT_TRUE(same_bits(fast->factors[i * n + k], rs[i].facs[k])) << i << "," << k;
    }
    const auto range = query_columns_range(p, 1, 3, RecordFilter{});
    const auto column = query_single_column(p, 2, false);
    const auto column_seq = query_single_column(p, 2, true);
    const auto only = query_factor_only(p, 3, RecordFilter{});
    const auto ultra = query_factor_only_ultra_fast(p, 3);
    for (size_t i = 0; i < rs.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(range.factors[i * 3 + k], rs[i].facs[k + 1]));
        EXPECT_TRUE(same_bits(column.factors[i], rs[i].facs[2]));
        EXPECT_TRUE(same_bits(column_seq.factors[i], rs[i].facs[2]));
        EXPECT_TRUE(same_bits(only[i], rs[i].facs[3]));
        EXPECT_TRUE(same_bits(ultra[i], rs[i].facs[3]));
    }
    EXPECT_EQ(column.codes, fast->codes);
    EXPECT_EQ(column_seq.dates, fast->dates);
}

TEST(ChunkWalker, HighlyCompressibleChunksDecodeWhole) {
    // 16 MiB of zero records compress to a few hundred bytes: more than the
    // sizes trusted up front, so the chunk is decoded as it streams.
    const size_t records = (16u << 20) / 36;
    const std::vector<uint8_t> raw(records * 36, 0);
    std::vector<uint8_t> file = header(4, records, 36, 0, 1);
    const auto z = compress(raw);
    ASSERT_LT(z.size() * 256, raw.size());
    append_chunk(file, z, uint32_t(records));
    const DecodedChunks d = decompress_all_chunks_v4(file);
    EXPECT_EQ(d.records, raw);
}

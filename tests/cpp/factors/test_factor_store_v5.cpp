// The factor store's writer, reader and sinks on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backup/test_backup_files.hpp"
#include "open_descriptors.hpp"
#include "core/pool.hpp"
#include "factors/factor_pipeline.hpp"
#include "factors/factor_store_v5.hpp"
#include "factors/factor_store_v5_sinks.hpp"

using namespace korvanta;
using namespace korvanta::factors;
using backup::TaskKey;
using backup::TaskResult;
using backup_test::slurp;
using backup_test::spit;
namespace fs = std::filesystem;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TaskResult result(int64_t date, std::string code, std::vector<float> facs) {
    return TaskResult{date, std::move(code), 1700000000000, std::move(facs)};
}

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const StoreError& e) {
        return e.what();
    }
    return "(no error)";
}

uint64_t file_size(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class FactorStore : public backup_test::TempDir {
protected:
    std::string store(const char* name = "store") { return path(name); }
    std::vector<std::string> names2{"f0", "f1"};
};

float cell(const std::vector<float>& m, size_t cols, size_t i, size_t j) { return m[i * cols + j]; }

// The durability steps the store writers report while it lives, per store
// folder in order: "H" the data file's header written, "S" the data file
// synced, "I" the idx renamed into place ("?" a step on a file that is not
// the one it names).
class WriteSteps {
public:
    WriteSteps() { set_store_write_observer(&record); }
    ~WriteSteps() {
        set_store_write_observer(nullptr);
        const std::lock_guard lock(mutex_);
        steps_.clear();
    }
    std::string of(const std::string& store_dir) const {
        const std::lock_guard lock(mutex_);
        return steps_[store_dir];
    }

private:
    static void record(StoreWriteStep step, const std::string& path) {
        const fs::path file(path);
        const bool idx = step == StoreWriteStep::IdxReplaced;
        const bool named = file.filename() == (idx ? kIdxFileName : kDataFileName);
        const char mark = idx ? 'I' : step == StoreWriteStep::DataSynced ? 'S' : 'H';
        const std::lock_guard lock(mutex_);
        steps_[file.parent_path().string()] += named ? mark : '?';
    }
    static inline std::mutex mutex_;
    static inline std::map<std::string, std::string> steps_;
};

}  // namespace

// ---- writer --------------------------------------------------------------------------------

TEST_F(FactorStore, ExampleChunkIsByteExact) {
    auto w = FactorStoreWriter::open(store(), names2);
    w.append_batch(std::vector{result(20240102, "600000", {1.5f})});
    const auto data = slurp(w.data_path());
    ASSERT_EQ(data.size(), 64u + 8 + 16);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 64, data.end()),
              hex("00000000 01000000 00000000 00000000 0000c03f 0000c07f"));
    const ColblkHeader h = ColblkHeader::parse(data);
    EXPECT_EQ(h.record_count, 1u);
    EXPECT_EQ(h.chunk_count, 1u);
    EXPECT_EQ(h.date_count, 1u);
    EXPECT_EQ(h.code_count, 1u);
    EXPECT_EQ(h.projection_offset, 0u);
}

TEST_F(FactorStore, EveryDescriptorOfAWriterIsCloseOnExec) {
    for (const bool made : {true, false}) {
        auto w = FactorStoreWriter::open(store(), names2);
        w.append_batch(std::vector{result(20240102, "600000", {1.5f, 2.5f})});
        const std::vector<bool> flags = close_on_exec_under(store());
        EXPECT_FALSE(flags.empty()) << made;  // its data file at least, and its lock
        EXPECT_EQ(std::vector<bool>(flags.size(), true), flags) << (made ? "a new store" : "a store resumed");
    }
}

TEST_F(FactorStore, AppendsCountIdsAndKeepDictionaries) {
    const std::vector<std::string> names{"a", "b", "c"};
    auto w = FactorStoreWriter::open(store(), names);
    w.append_batch(std::vector{result(20240103, "000001", {1, 2, 3, 4}), result(20240103, "600000", {5}),
                               result(20240102, "000001", {})});
    w.append_batch(std::vector{result(20240102, "300750", {6, 7, 8}), result(20240103, "000001", {9, 9, 9}),
                               result(20240104, "a", {}), result(20240104, "b", {}), result(20240104, "c", {})});
    EXPECT_EQ(w.record_count(), 8u);
    EXPECT_EQ(w.chunk_count(), 2u);
    ASSERT_EQ(w.chunks().size(), 2u);
    EXPECT_EQ(w.chunks()[0].payload_offset, 72u);
    EXPECT_EQ(w.chunks()[1].payload_offset, 72u + 3 * (8 + 4 * 3) + 8);
    EXPECT_EQ(w.dict().dates, (std::vector<int64_t>{20240103, 20240102, 20240104}));
    EXPECT_EQ(w.dict().codes, (std::vector<std::string>{"000001", "600000", "300750", "a", "b", "c"}));

    const auto data = slurp(w.data_path());
    const ColblkHeader h = ColblkHeader::parse(data);
    EXPECT_EQ(h.record_count, 8u);
    EXPECT_EQ(h.chunk_count, 2u);
    EXPECT_EQ(h.date_count, 3u);
    EXPECT_EQ(h.code_count, 6u);
    // First chunk: ids, then factor by factor; short records hold NaN, extra values are dropped.
    const uint8_t* p = data.data() + 72;
    std::vector<uint32_t> ids(6);
    std::memcpy(ids.data(), p, 24);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 0, 1, 0, 1, 0}));
    std::vector<float> values(9);
    std::memcpy(values.data(), p + 24, 36);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 5);
    EXPECT_TRUE(std::isnan(values[2]));
    EXPECT_EQ(values[3], 2);
    EXPECT_TRUE(std::isnan(values[4]));
    EXPECT_EQ(values[6], 3);
    EXPECT_EQ(data.size(), 64u + 2 * 8 + 8 * (8 + 12));

    const auto loaded = FactorDict::read_idx(w.idx_path());
    EXPECT_EQ(loaded.dict.dates, w.dict().dates);
    EXPECT_EQ(loaded.dict.codes, w.dict().codes);
    EXPECT_EQ(loaded.is_projected, 0u);
}

TEST_F(FactorStore, ResumeRecountsChunksAndKeepsIds) {
    {
        auto w = FactorStoreWriter::open(store(), names2);
        w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
        w.append_batch(std::vector{result(20240103, "000001", {3, 4}), result(20240103, "600000", {5, 6})});
    }
    const std::string data_path = store() + "/factors.colblk";
    const auto sound = slurp(data_path);
    // A header count of other records than the chunks hold is damage: refused, the file kept.
    {
        auto data = sound;
        data[12] = 99;
        spit(data_path, data);
        EXPECT_EQ(error_of([&] { (void)FactorStoreWriter::open(store(), names2); }),
                  "colblk 已损坏: \"" + data_path + "\" 偏移 12: 文件头记录数 99 与 chunk 的记录数不符，应为 3");
        EXPECT_EQ(slurp(data_path), data);
    }
    // Half a chunk after the counted ones (an append killed before its header): cut, the ids kept.
    {
        auto data = sound;
        const std::vector<uint8_t> half{0, 0, 0, 0, 1, 0, 0, 0, 7};
        data.insert(data.end(), half.begin(), half.end());
        spit(data_path, data);
    }
    auto w = FactorStoreWriter::open(store(), names2);
    EXPECT_EQ(w.record_count(), 3u);
    EXPECT_EQ(w.chunk_count(), 2u);
    EXPECT_EQ(slurp(data_path), sound);
    w.append_batch(std::vector{result(20240103, "300750", {7, 8})});
    EXPECT_EQ(w.dict().date_ids.at(20240103), 1u);
    EXPECT_EQ(w.dict().code_ids.at("300750"), 2u);
    EXPECT_EQ(ColblkHeader::parse(slurp(w.data_path())).record_count, 4u);
}

TEST_F(FactorStore, StoredCodesAreCutAtACharacterBoundary) {
    auto w = FactorStoreWriter::open(store(), names2);
    const std::string long_code = "12345678901234" "\xe4\xb8\x80" "xyz";  // a 3-byte character across byte 15
    w.append_batch(std::vector{result(20240102, long_code, {1}), result(20240102, "ABCDEFGHIJKLMNOPQRST", {2})});
    EXPECT_EQ(w.dict().codes, (std::vector<std::string>{"12345678901234", "ABCDEFGHIJKLMNO"}));
    const auto loaded = FactorDict::read_idx(w.idx_path());
    EXPECT_EQ(loaded.dict.codes, w.dict().codes);
}

TEST_F(FactorStore, ProjectionGrowsTheFileByAreaAndScratchHoldsValueBlocks) {
    const std::vector<std::string> names{"a", "b", "c"};
    auto w = FactorStoreWriter::open(store(), names);
    w.append_batch(std::vector{result(20240102, "000001", {1, 2, 3}), result(20240102, "600000", {4, 5, 6})});
    w.append_batch(std::vector{result(20240103, "000001", {7, 8, 9})});
    const uint64_t before = file_size(w.data_path());
    w.finish_and_project();
    const auto data = slurp(w.data_path());
    EXPECT_EQ(w.projection_offset(), before);
    uint64_t segments = 0;
    for (size_t k = 0; k < 3; ++k) {
        uint64_t off = 0, len = 0;
        std::memcpy(&off, data.data() + before + 12 + 16 * k, 8);
        std::memcpy(&len, data.data() + before + 12 + 16 * k + 8, 8);
        EXPECT_EQ(off, before + 12 + 48 + segments);
        EXPECT_EQ(ZSTD_getFrameContentSize(data.data() + off, len), 12u * 3);
        segments += len;
    }
    EXPECT_EQ(data.size(), before + 12 + 16 * 3 + segments);
    EXPECT_EQ(file_size(store() + "/factors.proj_tmp"), 4u * 3 * 3);
    EXPECT_EQ(FactorDict::read_idx(w.idx_path()).is_projected, 1u);
    EXPECT_EQ(error_of([&] { w.append_batch(std::vector{result(1, "x", {})}); }),
              "存储已投影，不能再追加数据, file=" + w.data_path());
    w.append_batch({});  // an empty batch is fine

    // Projecting again appends nothing; a resumed writer walks only the chunks.
    w.finish_and_project();
    EXPECT_EQ(slurp(w.data_path()), data);
    const std::string data_path = w.data_path();
    { const FactorStoreWriter ended = std::move(w); }  // its writer lock goes with it
    auto resumed = FactorStoreWriter::open(store(), names);
    EXPECT_EQ(resumed.chunk_count(), 2u);
    resumed.finish_and_project();
    EXPECT_EQ(slurp(data_path), data);
    EXPECT_EQ(BackupSink::store(std::move(resumed)).check_completed().size(), 3u);
}

TEST_F(FactorStore, ASecondWriterFailsAtOnceAndTheFirstGoesOn) {
    auto first = FactorStoreWriter::open(store(), names2);
    first.append_batch(std::vector{result(20240102, "000001", {1, 2})});
    const auto data = slurp(first.data_path());
    const auto index = slurp(first.idx_path());
    const std::string held = "另一个运行正在写入 \"" + store() + "\"，请等它结束后再试 (another run is writing it)";
    EXPECT_EQ(error_of([&] { FactorStoreWriter::open(store(), names2); }), held);
    EXPECT_EQ(error_of([&] { project_only(store()); }), "打开存储失败: " + held);
    EXPECT_EQ(error_of([&] { decompress_inplace(store(), stdout); }), held);
    EXPECT_EQ(slurp(first.data_path()), data);
    EXPECT_EQ(slurp(first.idx_path()), index);
    EXPECT_EQ(store_info(store()).record_count, 1u);  // readers take no lock
    first.append_batch(std::vector{result(20240103, "000001", {3, 4})});
    first.finish_and_project();
    { const FactorStoreWriter ended = std::move(first); }
    EXPECT_EQ(FactorStoreWriter::open(store(), names2).record_count(), 2u);
}

// A failed idx replace (a full disk) after the chunk was written takes the
// append back: its results are lost and counted so, and the store holds
// what it held before.
TEST_F(FactorStore, FailuresCountOnlyTheResultsTheStoreDoesNotHold) {
    RunSink sink;
    sink.shards = ShardedBackupSink::open(store(), names2);
    WriteFailures failures;
    const std::string shard = shard_dir(store(), 1);  // 20240105 % 8 == 1
    // The idx cannot be replaced while a folder stands at its name.
    fs::rename(shard + "/factors.idx", shard + "/idx.aside");
    fs::create_directories(shard + "/factors.idx");
    sink.append(std::vector{result(20240105, "000001", {1, 2}), result(20240105, "600000", {3, 4})}, failures);
    fs::remove(shard + "/factors.idx");
    fs::rename(shard + "/idx.aside", shard + "/factors.idx");
    sink.append(std::vector{result(20240105, "300750", {5, 6})}, failures);
    // A batch whose chunk never reached the file is lost; its shard-4 record went through.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = file_size(shard + "/factors.colblk") + 10;
    std::vector<TaskResult> big{result(20240108, "000001", {7, 8})};
    for (int i = 0; i < 50; ++i) big.push_back(result(20240105, "688" + std::to_string(100 + i), {9, 9}));
    ::setrlimit(RLIMIT_FSIZE, &small);
    sink.append(big, failures);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(failures.records(), 53u);
    EXPECT_EQ(failures.batches(), 2u);
    const WriteFailures::Lost lost = sink.lost(failures);
    EXPECT_EQ(lost.records(), 52u);
    EXPECT_EQ(lost.batches, 2u);
    EXPECT_EQ(failures.summary(lost).value().rfind("⚠️ 52 条结果写入失败（2 批），首个错误: 创建 idx 文件失败", 0), 0u)
        << *failures.summary(lost);
    EXPECT_FALSE(failures.summary(WriteFailures::Lost{}).has_value());
    ASSERT_EQ(lost.keys.size(), 52u);
    EXPECT_EQ(lost.keys.front(), (TaskKey{20240105, "000001"}));
    sink.shards->finish_and_project();
    EXPECT_EQ(store_info(shard).record_count, 1u);
    EXPECT_EQ(store_template(shard).stocks, std::vector<std::string>{"300750.SZ"});
    EXPECT_EQ(store_info(shard_dir(store(), 4)).record_count, 1u);
    // The lost records' shard is projected now: a rerun into this store
    // could not write them, so the advice is a new store_dir, not update_mode.
    const auto obstacle = rerun_write_obstacle(lost.keys, sink, "", 2, store());
    ASSERT_TRUE(obstacle.has_value());
    EXPECT_EQ(lost_writes_text(52, "the store " + store(), failures.first_error(), obstacle),
              "52 results could not be written to the store " + store() + ": " + failures.first_error() +
                  "; the results written are kept, and a rerun could not write the rest: the store \"" + store() +
                  "\" is finished (projected): shard_1 takes no further results, and it lacks 52 of the tasks "
                  "given (the first: [20240105, \"000001\"]). Give a new store_dir for them");
    EXPECT_EQ(lost_writes_text(50, "the backup file b.bin", "File too large", std::nullopt),
              "50 results could not be written to the backup file b.bin: File too large; the results written are "
              "kept; run the call again with update_mode=True to compute the rest");
    // A full disk says so: a rerun alone would meet it again.
    EXPECT_EQ(lost_writes_text(50, "the backup file b.bin", "No space left on device, file=b.bin", std::nullopt),
              "50 results could not be written to the backup file b.bin: No space left on device, file=b.bin; the "
              "results written are kept; the disk is full: make room on it, then run the call again with "
              "update_mode=True to compute the rest");
}

// A full disk's error says so, names the file and asks for room before the
// rerun; so does an exhausted quota, which room on the disk mends as well.
TEST_F(FactorStore, AFullDiskIsNamedInTheLostWritesText) {
    for (const int full : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(std::strerror(full));
        const std::string error = "写 idx 失败: " + std::string(std::strerror(full)) + " (os error " +
                                  std::to_string(full) + "), file=/s/shard_0/factors.idx";
        EXPECT_EQ(lost_writes_text(6, "the store /s", error, std::nullopt),
                  "6 results could not be written to the store /s: " + error +
                      "; the results written are kept; the disk is full: make room on it, then run the call again "
                      "with update_mode=True to compute the rest");
        EXPECT_EQ(projection_failure_text(error),
                  "投影失败: " + error + "; the disk is full: make room on it, then run the call again with "
                                         "update_mode=True to project the store");
    }
    EXPECT_EQ(projection_failure_text("写投影段失败: File too large (os error 27)"),
              "投影失败: 写投影段失败: File too large (os error 27)");
}

// An append whose idx cannot be written is taken back whole: the data file
// holds the bytes it held before, the dictionaries forget the batch, and the
// writer goes on appending to a store that opens.
TEST_F(FactorStore, AnAppendWhoseIdxFailsIsTakenBack) {
    auto w = FactorStoreWriter::open(store(), names2);
    w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
    const auto data = slurp(w.data_path()), index = slurp(w.idx_path());
    fs::rename(w.idx_path(), store() + "/idx.aside");
    fs::create_directories(w.idx_path());
    const std::string error = error_of([&] { w.append_batch(std::vector{result(20240103, "600000", {3, 4})}); });
    EXPECT_EQ(error.rfind("创建 idx 文件失败: ", 0), 0u) << error;
    EXPECT_EQ(slurp(w.data_path()), data);
    EXPECT_EQ(w.record_count(), 1u);
    EXPECT_EQ(w.chunk_count(), 1u);
    EXPECT_EQ(w.dict().dates, std::vector<int64_t>{20240102});
    EXPECT_EQ(w.dict().codes, std::vector<std::string>{"000001"});
    fs::remove(w.idx_path());
    fs::rename(store() + "/idx.aside", w.idx_path());
    EXPECT_EQ(slurp(w.idx_path()), index);
    w.append_batch(std::vector{result(20240104, "300750", {5, 6})});
    EXPECT_EQ(w.dict().date_ids.at(20240104), 1u);
    EXPECT_EQ(w.dict().code_ids.at("300750"), 1u);
    { const FactorStoreWriter ended = std::move(w); }
    const auto reopened = FactorStoreWriter::open(store(), names2);
    EXPECT_EQ(reopened.record_count(), 2u);
    EXPECT_EQ(reopened.dict().dates, (std::vector<int64_t>{20240102, 20240104}));
}

// A projection whose last idx could not be written leaves a whole area that
// the idx does not name finished: the store awaits only that idx.
TEST_F(FactorStore, AProjectionWhoseIdxFailedAwaitsOnlyItsIdx) {
    {
        auto w = FactorStoreWriter::open(store(), names2);
        w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
        fs::rename(w.idx_path(), store() + "/idx.aside");
        fs::create_directories(w.idx_path());
        EXPECT_EQ(error_of([&] { w.finish_and_project(); }).rfind("创建 idx 文件失败: ", 0), 0u);
        fs::remove(w.idx_path());
        fs::rename(store() + "/idx.aside", w.idx_path());
    }
    auto w = FactorStoreWriter::open(store(), names2);
    EXPECT_NE(w.projection_offset(), 0u);
    EXPECT_TRUE(w.awaits_projection());
    const auto data = slurp(w.data_path());
    { const FactorStoreWriter ended = std::move(w); }
    project_only(store());
    EXPECT_EQ(slurp(path("store") + "/factors.colblk"), data);
    EXPECT_EQ(FactorDict::read_idx(store() + "/factors.idx").is_projected, 1u);
    EXPECT_FALSE(FactorStoreWriter::open(store(), names2).awaits_projection());
}

TEST_F(FactorStore, ProjectingAnEmptyStoreOnlySetsTheFlag) {
    auto w = FactorStoreWriter::open(store(), names2);
    const auto data = slurp(w.data_path());
    w.finish_and_project();
    EXPECT_EQ(slurp(w.data_path()), data);
    EXPECT_EQ(FactorDict::read_idx(w.idx_path()).is_projected, 1u);
    EXPECT_EQ(w.projection_offset(), 0u);
    w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
    EXPECT_EQ(FactorDict::read_idx(w.idx_path()).is_projected, 0u);
}

TEST_F(FactorStore, FailedChunkWriteLeavesNoTornTail) {
    auto w = FactorStoreWriter::open(store(), names2);
    w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
    const auto before = slurp(w.data_path());
    std::vector<TaskResult> big;
    for (int i = 0; i < 1000; ++i) big.push_back(result(20240103, "000001", {1, 2}));
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = before.size() + 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string error = error_of([&] { w.append_batch(big); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(error.rfind("写 chunk 数据失败: ", 0), 0u) << error;
    EXPECT_EQ(slurp(w.data_path()), before);
    // The batch's new date is not kept: the next new one takes its id.
    EXPECT_EQ(w.dict().dates, std::vector<int64_t>{20240102});
    EXPECT_FALSE(w.dict().date_ids.contains(20240103));
    w.append_batch(std::vector{result(20240104, "000001", {3, 4})});
    EXPECT_EQ(w.dict().date_ids.at(20240104), 1u);
    { const FactorStoreWriter ended = std::move(w); }
    EXPECT_EQ(FactorStoreWriter::open(path("store"), names2).chunk_count(), 2u);
}

// A run whose only batch could not be written projects an empty store: its
// idx names nothing the data file's header does not count, so it reads.
TEST_F(FactorStore, AStoreWhoseOnlyAppendFailedReadsEmpty) {
    auto w = FactorStoreWriter::open(store(), names2);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = kHeaderSize + 10;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string error = error_of([&] { w.append_batch(std::vector{result(20240102, "000001", {1, 2})}); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(error.rfind("写 chunk 数据失败: ", 0), 0u) << error;
    w.finish_and_project();
    { const FactorStoreWriter ended = std::move(w); }
    EXPECT_EQ(store_info(store()).record_count, 0u);
    EXPECT_TRUE(store_template(store()).dates.empty());
    EXPECT_EQ(FactorStoreWriter::open(store(), names2).record_count(), 0u);
}

// A power cut must never leave an idx naming chunks or a projection area that
// did not reach the disk: the data file is synced before every idx is put in
// place, at creation, once per append and after the projection.
TEST_F(FactorStore, DataFileIsSyncedBeforeEveryIdx) {
    const WriteSteps steps;
    {
        auto w = FactorStoreWriter::open(store(), names2);
        EXPECT_EQ(steps.of(store()), "HSI");
        w.append_batch(std::vector{result(20240102, "600000", {1, 2})});
        w.append_batch({});
        w.append_batch(std::vector{result(20240103, "000001", {3, 4}), result(20240103, "600000", {5, 6})});
        EXPECT_EQ(steps.of(store()), "HSIHSIHSI");
        // The area is synced, then the header naming it, then the idx.
        w.finish_and_project();
        EXPECT_EQ(steps.of(store()), "HSIHSIHSISHSI");
    }
    open_store(store(), names2);  // resumes and writes the idx again
    EXPECT_EQ(steps.of(store()), "HSIHSIHSISHSISI");
}

// What the data file holds at each step of a projection: the first sync
// finds the whole area written and the header naming none; only then is the
// header written, and synced before the idx says projected.
TEST_F(FactorStore, AProjectionAreaIsSyncedBeforeTheHeaderNamesIt) {
    struct Seen {
        StoreWriteStep step;
        uint64_t size, projection_offset, idx_is_projected;
    };
    static std::vector<Seen> seen;
    static std::string data_path, idx_path;
    seen.clear();
    auto w = FactorStoreWriter::open(store(), names2);
    w.append_batch(std::vector{result(20240102, "600000", {1, 2}), result(20240103, "000001", {3, 4})});
    data_path = w.data_path();
    idx_path = w.idx_path();
    const uint64_t P = file_size(data_path);
    set_store_write_observer([](StoreWriteStep step, const std::string&) {
        seen.push_back({step, file_size(data_path), ColblkHeader::parse(slurp(data_path)).projection_offset,
                        FactorDict::read_idx(idx_path).is_projected});
    });
    w.finish_and_project();
    set_store_write_observer(nullptr);
    const uint64_t end = file_size(data_path);
    ASSERT_GT(end, P);
    using S = StoreWriteStep;
    const std::vector<std::tuple<S, uint64_t, uint64_t, uint64_t>> want{
        {S::DataSynced, end, 0, 0}, {S::HeaderWritten, end, P, 0}, {S::DataSynced, end, P, 0},
        {S::IdxReplaced, end, P, 1}};
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::tuple(seen[i].step, seen[i].size, seen[i].projection_offset, seen[i].idx_is_projected), want[i])
            << "step " << i;
}

// A failed append whose own take-back fails (the data file's syncs fail
// from the append's first one on) leaves a writer that takes no further
// append: one more chunk would stand behind the one its header stopped
// counting. Reopened, the store holds what it held before the failure.
TEST_F(FactorStore, AFailedTakeBackLeavesAWriterThatTakesNoFurtherAppends) {
    static bool failing = false;
    auto w = FactorStoreWriter::open(store(), names2);
    w.append_batch(std::vector{result(20240102, "600000", {1, 2})});
    const uint64_t size = file_size(w.data_path());
    set_store_write_observer([](StoreWriteStep step, const std::string&) {
        if (failing && step == StoreWriteStep::DataSynced) throw StoreError("同步 colblk 失败: injected");
    });
    failing = true;
    EXPECT_EQ(error_of([&] { w.append_batch(std::vector{result(20240103, "000001", {3, 4})}); }),
              "同步 colblk 失败: injected");
    failing = false;
    set_store_write_observer(nullptr);
    EXPECT_EQ(w.record_count(), 1u);
    for (const auto& refused : {error_of([&] { w.append_batch(std::vector{result(20240104, "000002", {5, 6})}); }),
                                error_of([&] { w.check_writable(); }), error_of([&] { w.finish_and_project(); })})
        EXPECT_NE(refused.find("存储不再接受写入"), std::string::npos) << refused;
    EXPECT_EQ(file_size(w.data_path()), size);
    w = FactorStoreWriter::open(store("elsewhere"), names2);  // the store's lock let go
    auto again = FactorStoreWriter::open(store(), names2);
    EXPECT_EQ(again.record_count(), 1u);
    again.append_batch(std::vector{result(20240104, "000002", {5, 6})});
    EXPECT_EQ(stored_keys(again), (backup::TaskKeySet{{20240102, "600000"}, {20240104, "000002"}}));
}

// ---- reader --------------------------------------------------------------------------------

TEST_F(FactorStore, ReaderMatchesRequestedAxes) {
    const std::vector<std::string> names{"a", "b"};
    {
        auto w = FactorStoreWriter::open(store(), names);
        w.append_batch(std::vector{result(20240103, "000001", {1, 10}), result(20240102, "600000", {2, 20})});
        w.append_batch(std::vector{result(20240103, "000001", {3, 30}), result(20240102, "300750", {INFINITY, 40})});
    }
    for (bool projected : {false, true}) {
        if (projected) FactorStoreWriter::open(store(), names).finish_and_project();
        const auto r = FactorStoreReader::open(store());
        EXPECT_EQ(r.has_projection_index(), projected);
        const std::vector<int32_t> dates{20240102, 20240103, 20249999};
        const std::vector<std::string> codes{"000001.SZ", "600000", "300750.SZ", "999999", "600000.XX"};
        const auto m = r.read_factor_to_matrix(0, dates, codes);
        ASSERT_EQ(m.size(), 15u);
        EXPECT_EQ(cell(m, 5, 1, 0), 3);  // the later of two writes
        EXPECT_TRUE(std::isnan(cell(m, 5, 0, 1)));  // 600000 given twice: only its last column
        EXPECT_EQ(cell(m, 5, 0, 4), 2);
        EXPECT_TRUE(std::isnan(cell(m, 5, 0, 2)));  // +inf
        for (size_t j = 0; j < 5; ++j) EXPECT_TRUE(std::isnan(cell(m, 5, 2, j)));
        EXPECT_EQ(r.read_factor_to_matrix(1, dates, codes)[2], 40);
        EXPECT_TRUE(r.read_factor_to_matrix(0, {}, codes).empty());
        for (float v : r.read_factor_to_matrix(7, dates, codes)) EXPECT_TRUE(std::isnan(v));
        const TemplateAxes axes = r.template_axes();
        EXPECT_EQ(axes.dates, (std::vector<int32_t>{20240102, 20240103}));
        EXPECT_EQ(axes.codes, (std::vector<std::string>{"000001", "300750", "600000"}));
    }
}

TEST_F(FactorStore, ReaderRefusesShortDataFile) {
    auto w = FactorStoreWriter::open(store(), names2);
    auto data = slurp(w.data_path());
    data.resize(40);
    spit(w.data_path(), data);
    EXPECT_EQ(error_of([&] { FactorStoreReader::open(store()); }),
              "colblk 文件过短: 40 字节，不足 64 字节的 header, file=" + w.data_path());
}

TEST(FactorStoreText, ExchangeSuffixes) {
    EXPECT_EQ(add_exchange_suffix("600000"), "600000.SH");
    EXPECT_EQ(add_exchange_suffix("900901"), "900901.SH");
    EXPECT_EQ(add_exchange_suffix("430001"), "430001.BJ");
    EXPECT_EQ(add_exchange_suffix("830001"), "830001.BJ");
    EXPECT_EQ(add_exchange_suffix("000001"), "000001.SZ");
    EXPECT_EQ(add_exchange_suffix("300750"), "300750.SZ");
    EXPECT_EQ(add_exchange_suffix("510300"), "510300.SZ");
    EXPECT_EQ(add_exchange_suffix("x"), "x.SZ");
    EXPECT_EQ(add_exchange_suffix(""), "");
}

// ---- sinks ---------------------------------------------------------------------------------

// A resume's reads of what a store holds (its keys, with its writers or without
// their locks, and whether a value is stored) stop at the first look that says so.
TEST_F(FactorStore, TheResumeReadsOfAStoreStopWhenAsked) {
    const std::vector<std::string> names{"a"};
    {
        const auto sink = ShardedBackupSink::open(store(), names);
        sink.append_batch(std::vector{result(16, "000001", {1}), result(24, "600000", {2})});
    }
    const auto sink = ShardedBackupSink::open(store(), names);
    const interruption::InterruptCheck stop_now = [] { return true; };
    EXPECT_THROW(sink.check_completed(stop_now), backup::ReadStopped);
    EXPECT_THROW(read_sharded_store_without_lock(store(), stop_now), backup::ReadStopped);
    EXPECT_THROW(store_holds_success(sink, stop_now), backup::ReadStopped);
    // Unasked, the same reads see both records.
    EXPECT_EQ(sink.check_completed().size(), 2u);
    EXPECT_EQ(read_sharded_store_without_lock(store()).keys.size(), 2u);
    EXPECT_TRUE(store_holds_success(sink));
}


TEST_F(FactorStore, ShardedSinkRoutesByDateAndUnitesKeys) {
    const std::vector<std::string> names{"a"};
    {
        const auto sink = ShardedBackupSink::open(store(), names);
        sink.append_batch(std::vector{result(16, "000001", {1}), result(24, "600000", {2}), result(8, "000001", {3})});
        for (size_t k = 1; k < kShardCount; ++k)
            EXPECT_TRUE(sink.shards()[k].shared_writer()->with_writer([](FactorStoreWriter& w) { return w.chunks().empty(); }));
        sink.append_batch({});
        sink.append_batch(std::vector{result(20240101, "000001", {4}), result(20240102, "000001", {5}),
                                      result(20240101, "300750", {6})});
        EXPECT_EQ(sink.check_completed().size(), 6u);
    }
    // After a restart the keys of all shards come back, and a date's records share one store.
    const auto sink = ShardedBackupSink::open(store(), names);
    const auto keys = sink.check_completed();
    EXPECT_EQ(keys, (backup::TaskKeySet{{16, "000001"}, {24, "600000"}, {8, "000001"}, {20240101, "000001"},
                                        {20240102, "000001"}, {20240101, "300750"}}));
    const size_t shard = shard_of(20240101);
    EXPECT_EQ(FactorStoreReader::open(shard_dir(store(), shard)).dict().codes.size(), 2u);
    sink.finish_and_project();
    for (size_t k = 0; k < kShardCount; ++k)
        EXPECT_EQ(FactorDict::read_idx(shard_dir(store(), k) + "/factors.idx").is_projected, 1u);
    EXPECT_EQ(error_of([&] { sink.append_batch(std::vector{result(16, "x", {1})}); }),
              "存储已投影，不能再追加数据, file=" + shard_dir(store(), shard_of(16)) + "/factors.colblk");
    EXPECT_EQ(shard_of(-1), static_cast<size_t>(UINT64_MAX % 8));
}

// The shards append in parallel: each syncs its own data file before its idx.
TEST_F(FactorStore, EveryShardSyncsItsDataFileBeforeItsIdx) {
    const std::vector<std::string> names{"a"};
    const WriteSteps steps;
    const auto sink = ShardedBackupSink::open(store(), names);
    sink.append_batch(std::vector{result(16, "000001", {1}), result(17, "000001", {2}), result(24, "600000", {3})});
    sink.finish_and_project();
    for (size_t k = 0; k < kShardCount; ++k)
        EXPECT_EQ(steps.of(shard_dir(store(), k)), k < 2 ? "HSIHSISHSI" : "HSISI") << "shard " << k;
}

TEST_F(FactorStore, ShardFailureReportsTheLowestShardAndKeepsOthers) {
    const std::vector<std::string> names{"a"};
    auto sink = ShardedBackupSink::open(store(), names);
    sink.append_batch(std::vector{result(3, "x", {1}), result(5, "x", {1})});
    EXPECT_THROW(sink.shards()[3].shared_writer()->with_writer([](FactorStoreWriter&) -> int { throw 1; }), int);
    sink.shards()[5].finish_and_project();
    EXPECT_EQ(error_of([&] {
                  sink.append_batch(std::vector{result(5, "y", {2}), result(3, "y", {2}), result(6, "y", {2})});
              }),
              "锁 writer 失败: poisoned lock: another task failed inside");
    EXPECT_EQ(sink.shards()[6].check_completed().size(), 1u);
}

TEST_F(FactorStore, StoreSinkHandlesShareOneWriter) {
    const auto sink = BackupSink::store(FactorStoreWriter::open(store(), names2));
    const auto other = sink.clone_handle();
    other.append_batch(std::vector{result(20240102, "000001", {1, 2})});
    EXPECT_EQ(sink.check_completed(), (backup::TaskKeySet{{20240102, "000001"}}));
    EXPECT_EQ(sink.shared_writer().get(), other.shared_writer().get());
}

TEST_F(FactorStore, StoredKeysRefuseIdsBeyondTheDictionary) {
    {
        auto w = FactorStoreWriter::open(store(), names2);
        w.append_batch(std::vector{result(20240102, "000001", {1, 2})});
        w.append_batch(std::vector{result(20240102, "000001", {3, 4})});
    }
    // A first chunk damaged after the writer opened the store (opening
    // refuses such a store already).
    const auto sink = BackupSink::store(FactorStoreWriter::open(store(), names2));
    auto data = slurp(store() + "/factors.colblk");
    data[72] = 7;  // date id 7 of a one-entry dictionary
    spit(store() + "/factors.colblk", data);
    EXPECT_THROW(FactorStoreReader::open(store()), StoreError);
    const std::string file = ", file=" + store() + "/factors.colblk";
    EXPECT_EQ(error_of([&] { sink.check_completed(); }), "date_id 7 超出字典范围" + file);
    data[72] = 0;
    data[76] = 9;
    spit(store() + "/factors.colblk", data);
    EXPECT_EQ(error_of([&] { sink.check_completed(); }), "code_id 9 超出字典范围" + file);
}

TEST_F(FactorStore, LockIsPoisonedByAnAbnormalEnd) {
    const auto sink = BackupSink::store(FactorStoreWriter::open(store(), names2));
    EXPECT_THROW(sink.shared_writer()->with_writer([](FactorStoreWriter&) -> int { throw std::logic_error("boom"); }),
                 std::logic_error);
    const std::string poisoned = "锁 writer 失败: poisoned lock: another task failed inside";
    EXPECT_EQ(error_of([&] { sink.append_batch(std::vector{result(1, "x", {})}); }), poisoned);
    EXPECT_EQ(error_of([&] { sink.check_completed(); }), poisoned);
    // A reported failure does not poison.
    const auto other = BackupSink::store(FactorStoreWriter::open(path("other"), names2));
    other.finish_and_project();
    other.append_batch(std::vector{result(1, "x", {})});
    EXPECT_EQ(other.check_completed().size(), 1u);
}

TEST_F(FactorStore, BackupFileSinkAppendsAndReadsKeys) {
    const auto sink = BackupSink::backup_file(path("b.bin"), 2);
    sink.append_batch(std::vector{result(20240102, "000001", {1, 2, 3}), result(20240103, "600000", {4})});
    EXPECT_EQ(sink.clone_handle().check_completed(),
              (backup::TaskKeySet{{20240102, "000001"}, {20240103, "600000"}}));
    EXPECT_FALSE(sink.is_store());
}

TEST(FactorStorePool, NJobsStartsThePoolOnlyOnce) {
    // Run alone (as ctest does) the pool starts here; after other tests it runs already.
    const bool started = pool::start_global_pool(4);
    const size_t threads = pool::global_pool_threads();
    if (started) {
        EXPECT_EQ(threads, std::min<size_t>(4, pool::available_cpus()));
    }
    EXPECT_FALSE(pool::start_global_pool(16));
    EXPECT_EQ(pool::global_pool_threads(), threads);
}

// ---- stops ---------------------------------------------------------------------------------

namespace {

// A stop that says yes at its `at`-th look and after.
interruption::InterruptCheck stop_at_look(size_t at, size_t& looks) {
    looks = 0;
    return [at, &looks] { return ++looks >= at; };
}

std::set<std::string> folder_names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

}  // namespace

// A projection or a conversion stopped at any of its looks leaves the store
// as it was (a projection's scratch file aside); the next projection makes
// it what a projection never stopped makes.
TEST_F(FactorStore, AStopAtAnyLookLeavesTheStoreAsItWas) {
    const std::string reference = path("reference");
    for (const std::string& dir : {store(), reference}) {
        auto w = FactorStoreWriter::open(dir, names2);
        for (int64_t date : {20240102, 20240103, 20240104})
            w.append_batch(std::vector{result(date, "000001", {1, float(date % 7)}), result(date, "600000", {2, 3})});
    }
    ASSERT_TRUE(project_only(reference));
    const auto data = slurp(join_path(store(), kDataFileName));
    const auto index = slurp(join_path(store(), kIdxFileName));
    size_t looks = 0;
    for (size_t at = 1;; ++at) {
        SCOPED_TRACE(at);
        bool projected = false;
        try {
            projected = project_only(store(), stop_at_look(at, looks));
        } catch (const backup::ReadStopped&) {  // a stop in the opening's walk
        }
        if (projected) break;
        EXPECT_EQ(looks, at);  // it stopped at the look that said yes
        EXPECT_EQ(slurp(join_path(store(), kDataFileName)), data);
        EXPECT_EQ(slurp(join_path(store(), kIdxFileName)), index);
        EXPECT_FALSE(store_info(store()).is_projected);
    }
    EXPECT_EQ(looks, 8u);  // every chunk in the opening, then every chunk and every factor, were looked at before
    EXPECT_EQ(slurp(join_path(store(), kDataFileName)), slurp(join_path(reference, kDataFileName)));
    EXPECT_EQ(slurp(join_path(store(), kIdxFileName)), slurp(join_path(reference, kIdxFileName)));

    const auto projected = slurp(join_path(store(), kDataFileName));
    const std::set<std::string> names = folder_names(store());
    // Each chunk is looked at twice: in the walk over the store, and as it is converted; then
    // once more before the converted file is put in place.
    for (size_t at = 1; at <= 7; ++at) {
        SCOPED_TRACE(at);
        EXPECT_FALSE(decompress_inplace(store(), stdout, stop_at_look(at, looks)));
        EXPECT_EQ(looks, at);
        EXPECT_EQ(slurp(join_path(store(), kDataFileName)), projected);
        EXPECT_EQ(folder_names(store()), names);  // no converted file is left
    }
    EXPECT_TRUE(decompress_inplace(store(), stdout, stop_at_look(8, looks)));
}

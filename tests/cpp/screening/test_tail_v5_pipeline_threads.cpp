/*
 * Tests the V5 screening threads, from the parsing of "location::col_idx" references up to runs on
 * real factor stores. In the phase tests a SourceScreening supplies the loading and screening
 * functions; run_screening_phase passes loaded values from one to the other and puts the outcomes
 * in a channel, which drain empties into a map by source name. fake_file fills a matrix with a
 * known number and sum_screen turns what it gets into counters of the result, so an outcome shows
 * which values were loaded. The StoreLoading test adds stores written to a temporary folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "backup/backup_reader.hpp"
#include "core/numeric.hpp"
#include "factors/factor_store_v5_writer.hpp"
#include "screening/tail_v5_pipeline_threads.hpp"

namespace {

using namespace korvanta::screening;
namespace fs = std::filesystem;

// ---- store references ----------------------------------------------------------

struct DirCase {
    const char* location;
    const char* dir;
};
class StoreDir : public ::testing::TestWithParam<DirCase> {};

// A location ending in .colblk names a data file and stands for its parent folder; anything else
// is taken as the folder itself.
TEST_P(StoreDir, FollowsTheDataFileRule) {
    EXPECT_EQ(resolve_store_dir(GetParam().location), GetParam().dir);
}
// The suffix is compared as text and with case: ".colblk" counts as a data file without a parent,
// "FACTORS.COLBLK" as a folder. Spaces are kept.
INSTANTIATE_TEST_SUITE_P(Locations, StoreDir,
                         ::testing::Values(DirCase{"/data/fs", "/data/fs"},
                                           DirCase{"/data/fs/factors.colblk", "/data/fs"},
                                           DirCase{"/data/fs/any_name.colblk", "/data/fs"},
                                           DirCase{"factors.colblk", ""}, DirCase{"", ""},
                                           DirCase{"/factors.colblk", "/"},
                                           DirCase{"rel/dir/x.colblk", "rel/dir"},
                                           DirCase{"/data/fs/FACTORS.COLBLK", "/data/fs/FACTORS.COLBLK"},
                                           DirCase{" /data/fs/ ", " /data/fs/ "},
                                           DirCase{".colblk", ""}));

struct IdxCase {
    const char* text;
    // nullopt means the text is refused.
    std::optional<uint64_t> value;
};
class ColIdx : public ::testing::TestWithParam<IdxCase> {};

// The whole text must be digits after at most one plus sign. A number past the 64-bit limit is
// refused, not wrapped: 18446744073709551615 parses, one more does not.
TEST_P(ColIdx, ParsesUnsignedDecimalsOnly) { EXPECT_EQ(korvanta::parse_decimal_u64(GetParam().text), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(
    Texts, ColIdx,
    ::testing::Values(IdxCase{"3", 3}, IdxCase{"+7", 7}, IdxCase{"07", 7}, IdxCase{"0", 0},
                      IdxCase{"18446744073709551615", UINT64_MAX}, IdxCase{"18446744073709551616", std::nullopt},
                      IdxCase{"99999999999999999999", std::nullopt}, IdxCase{"-1", std::nullopt},
                      IdxCase{" 7", std::nullopt}, IdxCase{"7 ", std::nullopt}, IdxCase{"", std::nullopt},
                      IdxCase{"+", std::nullopt}, IdxCase{"++1", std::nullopt}, IdxCase{"7::x", std::nullopt},
                      IdxCase{"0x10", std::nullopt}));

TEST(StoreReference, SplitsAtTheFirstSeparator) {
    EXPECT_FALSE(split_store_reference("/data/f.parquet"));
    // Single colons do not separate; the mark is a double colon.
    EXPECT_FALSE(split_store_reference("/data/a:b:c"));
    auto s = split_store_reference("/a::7::x");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->location, "/a");
    // What follows the first "::" is kept whole, so the extra part reaches the number parser,
    // which refuses "7::x".
    EXPECT_EQ(s->col_idx, "7::x");
    s = split_store_reference("::0");
    ASSERT_TRUE(s);
    // An empty location still splits; the split itself does not reject it.
    EXPECT_EQ(s->location, "");
    EXPECT_EQ(s->col_idx, "0");
}

TEST(StoreReference, ModeAndLoaderCount) {
    EXPECT_FALSE(is_store_mode(std::vector<std::string>{}));
    EXPECT_FALSE(is_store_mode(std::vector<std::string>{"a.parquet", "b:c"}));
    // One store reference puts the whole list in store mode, plain files included, so the
    // store-mode loaders must be able to read files too.
    EXPECT_TRUE(is_store_mode(std::vector<std::string>{"a.parquet", "s::1"}));
    EXPECT_EQ(loader_thread_count(1), 4u);
    // The step from 4 to 8 threads lies between 200 and 201.
    EXPECT_EQ(loader_thread_count(200), 4u);
    EXPECT_EQ(loader_thread_count(201), 8u);
}

// ---- the screening phase with stand-ins ------------------------------------

std::shared_ptr<const SharedInputs> inputs(std::vector<int32_t> dates, std::vector<std::string> stocks) {
    auto in = std::make_shared<SharedInputs>();
    in->dates = std::move(dates);
    in->stocks = std::move(stocks);
    return in;
}

// The stand-in screening keeps the sum of the loaded values as the result's
// derived-factor count and their NaN count as its NaN-window count, so tests
// can see what was loaded.
ScreenedValues sum_screen(const std::string& name, std::vector<float> values, const SharedInputs&) {
    TailTaskResult r;
    r.source_factor = name;
    double s = 0;
    for (float v : values) {
        // NaN is counted apart, as adding it would turn the sum into NaN, which has no defined
        // conversion to an integer.
        if (std::isnan(v)) ++r.preflight_nan_failed_windows;
        else s += v;
    }
    r.derived_factor_count = static_cast<uint64_t>(s);
    return r;
}
// Throws std::bad_variant_access when the source failed, which gtest reports as a test failure.
uint64_t nan_count(const TaskOutcome& o) { return std::get<TailTaskResult>(o).preflight_nan_failed_windows; }

// Files named "file<k>" load as k in every cell; other paths fail.
LoadedValues fake_file(const std::string& path, const SharedInputs& in) {
    // "file5" over 2 dates and 2 stocks gives four cells of 5, a sum of 20. A returned text is the
    // failure arm and ends up in a FailurePair.
    if (path.rfind("file", 0) != 0) return "no such file: " + path;
    return std::vector<float>(in.dates.size() * in.stocks.size(), std::stof(path.substr(4)));
}

std::map<std::string, TaskOutcome> drain(ScreeningPhase& phase) {
    std::map<std::string, TaskOutcome> by_name;
    // recv gives an empty value once the channel is closed and drained; a channel left open would
    // hang the test here.
    while (auto o = phase.outcomes.recv()) {
        // The name is copied before the outcome is moved into the map.
        const std::string name = std::holds_alternative<FailurePair>(*o) ? std::get<FailurePair>(*o).name
                                                                         : std::get<TailTaskResult>(*o).source_factor;
        EXPECT_TRUE(by_name.emplace(name, std::move(*o)).second) << "two outcomes for " << name;
    }
    return by_name;
}

uint64_t loaded_sum(const TaskOutcome& o) { return std::get<TailTaskResult>(o).derived_factor_count; }

class ScreeningThreads : public ::testing::TestWithParam<size_t> {};

TEST_P(ScreeningThreads, PlainModeGivesOneOutcomePerSourceAndGoesOnAfterAFailure) {
    const SourceScreening how{fake_file, sum_screen};
    std::vector<TailTask> tasks;
    for (int k = 0; k < 12; ++k) tasks.push_back({"s" + std::to_string(k), k == 3 ? "missing" : "file" + std::to_string(k)});
    auto phase = run_screening_phase(tasks, false, GetParam(), inputs({1, 2}, {"a", "b", "c"}), how);
    // Read before draining: the phase is expected to return with its threads finished and the
    // outcomes waiting in the channel.
    EXPECT_FALSE(phase.abnormal_end);
    const auto got = drain(phase);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(std::get<FailurePair>(got.at("s3")).error, "no such file: missing");
    for (int k = 0; k < 12; ++k)
        if (k != 3) {
            // 2 dates times 3 stocks make 6 cells of k.
            EXPECT_EQ(loaded_sum(got.at("s" + std::to_string(k))), 6u * k);
        }
}

TEST_P(ScreeningThreads, StoreModeReadsFilesToo) {
    const SourceScreening how{fake_file, sum_screen};
    // Far more sources than the loaded-source channel holds.
    std::vector<TailTask> tasks;
    for (int k = 0; k < 40; ++k) tasks.push_back({"s" + std::to_string(k), "file" + std::to_string(k)});
    // "-1" is not an unsigned decimal, so this source fails on its reference while the other 40 go
    // through.
    tasks.push_back({"bad", "/x::-1"});
    auto phase = run_screening_phase(tasks, true, GetParam(), inputs({1}, {"a"}), how);
    const auto got = drain(phase);
    ASSERT_EQ(got.size(), 41u);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(loaded_sum(got.at("s" + std::to_string(k))), static_cast<uint64_t>(k));
    EXPECT_EQ(std::get<FailurePair>(got.at("bad")).error, "因子存储 col_idx 无效: /x::-1");
}
INSTANTIATE_TEST_SUITE_P(Jobs, ScreeningThreads, ::testing::Values(1, 3));

// With nothing to do the channel must still be closed, or recv would wait for ever.
TEST(ScreeningThreads, NoPendingSourceStartsAndEndsTheThreads) {
    for (bool store : {false, true}) {
        auto phase = run_screening_phase({}, store, 2, inputs({}, {}), SourceScreening{fake_file, sum_screen});
        EXPECT_FALSE(phase.outcomes.recv());
        EXPECT_FALSE(phase.abnormal_end);
    }
}

TEST(ScreeningThreads, AThrowingScreeningEndsItsThreadAbnormally) {
    std::atomic<int> calls{0};
    const SourceScreening how{fake_file, [&](const std::string& name, std::vector<float> v, const SharedInputs& in) {
                                  ++calls;
                                  if (name == "boom") throw std::runtime_error("stand-in failure");
                                  return sum_screen(name, std::move(v), in);
                              }};
    for (bool store : {false, true}) {
        calls = 0;
        std::vector<TailTask> tasks{{"boom", "file1"}, {"a", "file2"}, {"b", "file3"}};
        auto phase = run_screening_phase(tasks, store, 2, inputs({1}, {"x"}), how);
        EXPECT_TRUE(phase.abnormal_end) << store;
        const auto got = drain(phase);
        // The other thread screens the rest; the thrown source gives no outcome.
        EXPECT_EQ(got.size(), 2u) << store;
        EXPECT_FALSE(got.count("boom"));
        // Three calls: the one that threw and the two that gave outcomes; "boom" is not tried
        // again.
        EXPECT_EQ(calls.load(), 3);
    }
}

// The single compute thread dies on its first source while the loaders still have many of the 60
// to hand over. If its end did not release loaders waiting on a full channel, run_screening_phase
// would not return and the test would hang.
TEST(ScreeningThreads, EveryComputeThreadEndingAbnormallyDoesNotBlockTheLoaders) {
    const SourceScreening how{fake_file, [](const std::string&, std::vector<float>, const SharedInputs&) -> ScreenedValues {
                                  throw std::runtime_error("stand-in failure");
                              }};
    std::vector<TailTask> tasks;
    for (int k = 0; k < 60; ++k) tasks.push_back({"s" + std::to_string(k), "file1"});
    auto phase = run_screening_phase(tasks, true, 1, inputs({1}, {"x"}), how);
    EXPECT_TRUE(phase.abnormal_end);
}

// ---- store mode on real stores ----------------------------------------------

class StoreLoading : public ::testing::Test {
protected:
    void SetUp() override {
        // Named by process and test, so that parallel runs do not write into one store.
        root_ = fs::temp_directory_path() / ("korvanta_v5_threads_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Factor k of store `dir` holds base + k at (20240102, "000001").
    std::string write_store(const std::string& name, float base, bool project) {
        const std::string dir = (root_ / name).string();
        const std::vector<std::string> names{"f0", "f1", "f2"};
        auto w = korvanta::factors::FactorStoreWriter::open(dir, names);
        // One row is written, under the bare code "000001", while the run asks for "000001.SZ":
        // the loader has to match the two.
        w.append_batch(std::vector{korvanta::backup::TaskResult{20240102, "000001", 0, {base, base + 1, base + 2}}});
        // Without this step the store has just had its batch appended; it must be readable in that
        // state too.
        if (project) w.finish_and_project();
        return dir;
    }
    fs::path root_;
};

TEST_F(StoreLoading, EachSpecIsReadFromItsOwnStore) {
    const auto a = write_store("a", 10, true);
    const auto b = write_store("b", 20, false);
    const SourceScreening how{fake_file, sum_screen};
    std::vector<TailTask> tasks{{"a1", a + "::1"},
                                {"b2", b + "/factors.colblk::2"},
                                {"a0", a + "::+0"},
                                {"beyond", a + "::9"},
                                {"file", "file5"},
                                {"nostore", (root_ / "none").string() + "::0"}};
    auto phase = run_screening_phase(tasks, true, 2, inputs({20240102, 20240103}, {"000001.SZ", "600000.SH"}), how);
    auto got = drain(phase);
    ASSERT_EQ(got.size(), 6u);
    // Base plus column index: 10 + 1 = 11 here, 20 + 2 = 22 for b2. Mixed-up stores would give 21
    // and 12.
    EXPECT_EQ(loaded_sum(got.at("a1")), 11u);
    EXPECT_EQ(loaded_sum(got.at("b2")), 22u);
    EXPECT_EQ(loaded_sum(got.at("a0")), 10u);
    EXPECT_EQ(nan_count(got.at("a1")), 3u);      // one cell of four is stored
    EXPECT_EQ(nan_count(got.at("beyond")), 4u);  // all NaN, screened all the same
    EXPECT_EQ(loaded_sum(got.at("file")), 20u);
    const auto& failure = std::get<FailurePair>(got.at("nostore"));
    // A missing store fails its own source with a message and leaves the other five results in
    // place.
    EXPECT_NE(failure.error.find("存储目录不完整"), std::string::npos) << failure.error;
}

}  // namespace

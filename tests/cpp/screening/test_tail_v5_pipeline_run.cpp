#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "error.hpp"
#include "screening/tail_v5_pipeline_run.hpp"

namespace {

using namespace korvanta::screening;
namespace fs = std::filesystem;

class DrainRun : public ::testing::Test {
protected:
    // The process id and test name give each test a folder of its own; leftovers are removed
    // first, as an old saved result would be restored and skip the screening.
    void SetUp() override {
        cache_ = fs::temp_directory_path() / ("korvanta_v5_run_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(cache_);
        ASSERT_FALSE(create_cache_folders(cache_));
    }
    void TearDown() override { fs::remove_all(cache_); }

    // Screens "a", "boom", "b" with stand-ins (on two threads) and drains the outcomes.
    CandidateCounts run(bool store_mode, bool boom_throws) {
        const std::vector<std::string> names{"a", "boom", "b"};
        const std::vector<std::string> paths{"fa", "fboom", "fb"};
        CandidateCollector collector(cache_, CandidateCollector::Clock::now());
        auto pending = collector.restore(names, paths);
        // The loader returns an empty matrix, which is enough because the screening ignores the
        // values.
        const SourceScreening how{
            [](const std::string&, const SharedInputs&) -> LoadedValues { return std::vector<float>{}; },
            [boom_throws](const std::string& name, std::vector<float>, const SharedInputs&) -> ScreenedValues {
                if (boom_throws && name == "boom") throw std::runtime_error("stand-in failure");
                TailTaskResult r;
                r.source_factor = name;
                return r;
            }};
        auto phase = run_screening_phase(std::move(pending), store_mode, 2, std::make_shared<SharedInputs>(), how);
        return drain_and_finish(collector, std::move(phase));
    }
    bool saved(const std::string& name) const { return fs::exists(task_result_path(cache_, name)); }

    fs::path cache_;
};

TEST_F(DrainRun, AThreadEndingAbnormallyFailsTheCallAfterTheOtherResultsAreSaved) {
    for (bool store_mode : {false, true}) {
        try {
            run(store_mode, true);
            ADD_FAILURE() << "no error in store mode " << store_mode;
        } catch (const korvanta::Error& e) {
            EXPECT_EQ(e.kind(), korvanta::ErrorKind::Runtime);
            EXPECT_STREQ(e.what(), "Tail V4 worker 线程 join 失败");
        }
        EXPECT_TRUE(saved("a") && saved("b")) << store_mode;
        EXPECT_FALSE(saved("boom"));
        EXPECT_FALSE(fs::exists(cache_ / "metrics"));
        // Without removing these two, the second pass would restore them and no longer show that
        // they are saved in store mode.
        fs::remove(task_result_path(cache_, "a"));
        fs::remove(task_result_path(cache_, "b"));
    }
}

TEST_F(DrainRun, WithoutAnAbnormalEndEveryResultIsSavedAndTheOutputsWritten) {
    const CandidateCounts c = run(true, false);
    EXPECT_EQ(c.processed, 3u);
    EXPECT_TRUE(saved("a") && saved("boom") && saved("b"));
    EXPECT_TRUE(fs::exists(cache_ / "metrics"));
    // A second run restores all three and screens nothing.
    const CandidateCounts again = run(true, true);
    // boom_throws is true in this run, so it would have failed if "boom" had been screened.
    EXPECT_EQ(again.processed, 0u);
    EXPECT_EQ(again.restored, 3u);
}

}  // namespace

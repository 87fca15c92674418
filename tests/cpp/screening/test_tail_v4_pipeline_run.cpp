/*
 * Runs run_candidates_v4 end to end on three tiny sources, with the real screening replaced by
 * lambdas that return a result, return an error text, throw, or wait for a stop. RunFixture writes
 * the input files and holds the request; the tests then look at the thrown error or the counts,
 * and at what is left in the cache folder. That folder is the state shared between two calls in
 * one test: sources saved by the first are restored by the second. The last test checks the
 * terminal strings of the status lines on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "screening/screening_files.hpp"
#include "screening/tail_v4_pipeline/run.hpp"
#include "screening/tail_v4_pipeline/status.hpp"

namespace {

using namespace korvanta::screening;
using namespace screening_files;

// A run over three stand-in sources of 3 dates x 4 stocks.
struct RunFixture {
    TempDir dir{"run"};
    CandidateRunRequest request;

    RunFixture() {
        SharedInputs& s = request.settings;
        s.dates = {20220104, 20220105, 20220106};
        s.stocks = {"600000.SH", "600001.SH", "600002.SH", "600003.SH"};
        request.inputs.style_data = dir / "style.parquet";
        write_style(request.inputs.style_data, {20220104});
        for (auto* p : {&request.inputs.ret_gap1, &request.inputs.ret_sum_gap1, &request.inputs.ret_gap5,
                        &request.inputs.ret_sum_gap5, &request.inputs.restrict_mask}) {
            *p = dir / ("m" + std::to_string(p - &request.inputs.ret_gap1) + ".npy");
            // Twelve zeros fill the declared shape (3, 4), the same 3 dates by 4 stocks as in the
            // settings; changing one means changing the others.
            write(*p, npy_bytes(f4("(3, 4)"), std::vector<float>(12, 0.0f)));
        }
        request.inputs.index_ret = dir / "index.npy";
        write(request.inputs.index_ret, npy_bytes(f4("(3,)"), {0, 0, 0}));
        // Names and paths pair up by position, so "boom" goes with "pb". The paths name no files:
        // the lambdas receive them as t.path and at most echo them.
        request.factor_names = {"a", "boom", "c"};
        request.factor_paths = {"pa", "pb", "pc"};
        request.cache_root = dir / "cache";
        request.n_jobs = 2;
    }
    // Returns the message of the korvanta::Error the run throws, after checking its kind, or an
    // empty string when the run succeeds, so comparing with an expected message also catches a
    // missing error.
    std::string run_error(const ScreenTask& screen) {
        try {
            run_candidates_v4(request, screen);
        } catch (const korvanta::Error& e) {
            EXPECT_EQ(e.kind(), korvanta::ErrorKind::Runtime);
            return e.what();
        }
        return "";
    }
    bool saved(const std::string& name) { return std::filesystem::exists(dir / ("cache/task_results/" + name + ".msgpack")); }
};

TailTaskResult plain_result(const TailTask& t) {
    TailTaskResult r;
    r.source_factor = t.name;
    return r;
}

}  // namespace

TEST(TailRun, WorkerThatThrowsFailsTheCallAtJoin) {
    RunFixture run;
    const std::string err = run.run_error([](const TailTask& t, const SharedInputs&) -> std::variant<TailTaskResult, std::string> {
        if (t.name == "boom") throw std::runtime_error("stand-in failure");
        return plain_result(t);
    });
    EXPECT_EQ(err, "Tail V4 worker 线程 join 失败");
    // The other sources were saved while the call ran; the outputs were not written.
    EXPECT_TRUE(run.saved("a") && run.saved("c"));
    EXPECT_FALSE(std::filesystem::exists(run.dir / "cache/metrics"));
}

TEST(TailRun, FailurePairEndsTheCall) {
    RunFixture run;
    // One worker takes the sources in order, so "a" is finished before "boom" fails and the check
    // on its saved file does not depend on timing.
    run.request.n_jobs = 1;
    // The return type is spelled out because the two returns differ, a string and a
    // TailTaskResult; deduction would not compile.
    const std::string err = run.run_error([](const TailTask& t, const SharedInputs&) -> std::variant<TailTaskResult, std::string> {
        if (t.name == "boom") return std::string("bad file " + t.path);
        return plain_result(t);
    });
    EXPECT_EQ(err, "处理因子 boom 失败: bad file pb");
    EXPECT_TRUE(run.saved("a"));
    EXPECT_FALSE(std::filesystem::exists(run.dir / "cache/metrics"));
}

TEST(TailRun, EveryTaskScreenedOnceAndCounted) {
    RunFixture run;
    run.request.n_jobs = 5;  // more workers than tasks
    const auto counts = run_candidates_v4(run.request, [](const TailTask& t, const SharedInputs& in) {
        EXPECT_EQ(in.index_ret.size(), 3u);
        return std::variant<TailTaskResult, std::string>(plain_result(t));
    });
    EXPECT_EQ(counts.processed, 3u);
    EXPECT_EQ(counts.restored, 0u);
    std::ifstream log(run.dir / "cache/logs/completed_sources.txt");
    std::stringstream text;
    text << log.rdbuf();
    // Five workers may finish in any order, so the length is compared, not the text: 2 + 5 + 2 = 9
    // characters, newlines included.
    EXPECT_EQ(text.str().size(), std::string("a\nboom\nc\n").size());
    const auto again = run_candidates_v4(run.request, [](const TailTask&, const SharedInputs&) {
        ADD_FAILURE() << "a restored source is screened";
        return std::variant<TailTaskResult, std::string>(std::string("unexpected"));
    });
    EXPECT_EQ(again.processed, 0u);
    EXPECT_EQ(again.restored, 3u);
}

// A screening that lasts until the run asks it to stop (at most 10 s),
// counted while it runs.
struct LongScreening {
    // Raised on entry and lowered on both ways out, so 0 after the call means no screening is left
    // behind.
    std::atomic<int> running{0};
    std::atomic<int> stopped{0};
    void until_stopped(const SharedInputs& in) {
        ++running;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        try {
            while (std::chrono::steady_clock::now() < deadline) {
                in.stop_here_if_requested();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const ScreeningStopped&) {
            ++stopped;
            --running;
            // Rethrowing lets the run see the stop; without it control would fall through and
            // lower running a second time.
            throw;
        }
        --running;
    }
};

TEST(TailRun, ARunEndedEarlyStopsItsWorkersAndWaitsForThem) {
    RunFixture run;
    LongScreening long_one;
    const auto started = std::chrono::steady_clock::now();
    const std::string err = run.run_error([&](const TailTask& t, const SharedInputs& in) -> std::variant<TailTaskResult, std::string> {
        if (t.name == "boom") return std::string("bad file");
        long_one.until_stopped(in);
        return plain_result(t);
    });
    EXPECT_EQ(err, "处理因子 boom 失败: bad file");
    // No screening goes on after the call: those under way were stopped, not waited out.
    EXPECT_EQ(long_one.running.load(), 0);
    // At least one, not an exact count: whether "c" was also started before the failure arrived
    // depends on timing.
    EXPECT_GE(long_one.stopped.load(), 1);
    // Five seconds is below the 10 s deadline of until_stopped, so a run that waited for the
    // screening to expire would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(TailRun, ACallersStopSavesWhatArrivedAndThrowsScreeningStopped) {
    RunFixture run;
    std::atomic<bool> stop{false};
    // The request keeps a pointer to the flag, so the flag has to outlive both calls and be
    // cleared before the second.
    run.request.stop = &stop;
    run.request.n_jobs = 1;
    LongScreening long_one;
    EXPECT_THROW(run_candidates_v4(run.request,
                                   [&](const TailTask& t, const SharedInputs& in) -> std::variant<TailTaskResult, std::string> {
                                       if (t.name == "boom") {
                                           // Setting the flag from inside the screening fixes the
                                           // moment of the stop: "a" is done, "boom" is under way
                                           // and "c" is still waiting.
                                           stop.store(true);
                                           long_one.until_stopped(in);
                                       }
                                       return plain_result(t);
                                   }),
                 ScreeningStopped);
    EXPECT_EQ(long_one.running.load(), 0);
    EXPECT_EQ(long_one.stopped.load(), 1);
    // The source screened before the stop is kept for the next call; no other was taken.
    EXPECT_TRUE(run.saved("a"));
    EXPECT_FALSE(run.saved("boom") || run.saved("c"));
    EXPECT_FALSE(std::filesystem::exists(run.dir / "cache/metrics"));
    stop.store(false);
    const auto again = run_candidates_v4(run.request, [](const TailTask& t, const SharedInputs&) {
        return std::variant<TailTaskResult, std::string>(plain_result(t));
    });
    EXPECT_EQ(again.restored, 1u);
    EXPECT_EQ(again.processed, 2u);
}

TEST(TailStatus, ControlSequences) {
    // A 24-row terminal scrolls in rows 1 to 24 - 3 = 21, keeping the bottom three for the status;
    // 4 rows are too few for that and give no sequence.
    EXPECT_EQ(status_init_sequence(24), "\x1b[1;21r");
    EXPECT_EQ(status_init_sequence(4), "");
    // ESC 7 and ESC 8 save and restore the cursor around the writes to rows 2 to 4. The literals
    // are split because \x1b7 would be read as one longer hex escape.
    EXPECT_EQ(status_update_sequence(4, "a", "b", "c"), "\x1b" "7\x1b[2;1H\x1b[Ka\x1b[3;1H\x1b[Kb\x1b[4;1H\x1b[Kc\x1b" "8");
    EXPECT_EQ(status_update_sequence(3, "a", "b", "c"), "");
    EXPECT_EQ(status_reset_sequence(24), "\x1b[r\x1b[22;1H\x1b[K\x1b[23;1H\x1b[K\x1b[24;1H\x1b[K");
    EXPECT_EQ(status_plain_lines("a", "", "c"), "a\n\nc\n");
}

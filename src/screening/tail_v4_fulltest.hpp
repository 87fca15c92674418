// The full-test queue: runs the researcher's full test of every selected
// (factor, stage, gap) in long-lived child interpreters, one worker thread
// per child, marks every finished task with a done marker under the cache
// root and skips marked tasks when resuming. A failure of any worker, or no
// finished task for the idle limit, stops every worker and kills every child
// before the run reports it; no child outlives a run.
//
// Both generations' Python functions run this one operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screening/tail_v4_fulltest_worker.hpp"

namespace korvanta::fulltest {

// Finished tasks per bucket ("g5-raw", "g5-neu", "g1-raw", "g1-neu"); an
// entry exists from its first count on.
using BucketCounts = std::map<std::string, uint64_t>;

// "{stage}_gap{gap}_{name}" with every character of the name other than an
// ASCII letter, digit or '-' written as one '_' (a task key is pure ASCII).
std::string fulltest_task_key(std::string_view stage, int32_t gap, std::string_view factor_name);

// Adds 1 to the bucket of (stage, gap); any other pair counts nowhere.
void increment_fulltest_bucket(BucketCounts& counts, std::string_view stage, int32_t gap);

// The progress line, from its leading "\r" to the remaining time, with
// `time_text` as the local time.
std::string fulltest_progress_line(uint64_t processed, uint64_t restored, uint64_t total,
                                   std::chrono::nanoseconds elapsed, const BucketCounts& counts,
                                   std::string_view time_text);

// Prints the progress line of a run started at `run_start` and flushes
// standard output; the error text "刷新 fulltest 进度失败: {}" when the flush
// fails.
std::optional<std::string> render_fulltest_progress(uint64_t processed, uint64_t restored, uint64_t total,
                                                    std::chrono::steady_clock::time_point run_start,
                                                    const BucketCounts& counts);

inline constexpr uint64_t kDefaultIdleLimitSecs = 1800;
inline constexpr char kIdleLimitVariable[] = "TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS";

// Seconds without a finished task after which a run gives up, from the
// variable's value (nullptr when unset): a decimal count with at most one
// leading '+', not 0; anything else gives 1800.
uint64_t fulltest_idle_limit(const char* value);

// The test parameters, which only travel to the children.
struct FulltestTestParams {
    std::string ver;
    std::string temp_root;
    std::string source_dir;
    std::string style_data_path;
    uint64_t min_valid = 12;
    std::string start_date = "2016-01-01";
    std::string backtest_start_date = "2016-02-01";
    std::string end_date = "2024-12-31";
    std::string index_name = "000905";
};

// `gap5` then `gap1`, each name once, at its first occurrence.
std::vector<std::string> unique_fulltest_names(const std::vector<std::string>& gap5,
                                               const std::vector<std::string>& gap1);

// Per unique name: ("raw", 5), ("neu", 5) when it is in `gap5`, then
// ("raw", 1), ("neu", 1) when it is in `gap1`.
std::vector<TailV4FulltestTask> build_fulltest_tasks(const std::vector<std::string>& gap5,
                                                     const std::vector<std::string>& gap1);

// The compact JSON the children find in TAIL_V4_FULLTEST_WORKER_CONFIG.
std::string fulltest_worker_config_json(const FulltestTestParams& params, const std::vector<std::string>& factor_names);

// The six-line done marker of a reply (keys in byte order, two-space indent,
// no final line feed).
std::string fulltest_done_marker_text(const TailV4FulltestWorkerResult& reply);

// Where the children find the researcher's package: the host's
// TAIL_V4_PROJECT_ROOT when set and not empty, else the working directory.
std::string fulltest_project_root();

struct FulltestRunOptions {
    FulltestTestParams params;
    std::vector<std::string> gap5_selected;
    std::vector<std::string> gap1_selected;
    std::string cache_root;
    uint64_t fulltest_jobs = 32;  // at least 1
    std::string python_path;
    bool resume = true;
    bool verbose = false;
    // The caller's stop (Ctrl-C and the like), or none: see run_fulltest_queue.
    const std::atomic<bool>* stop = nullptr;
};

// Thrown by a run its caller stopped.
struct FulltestStopped {};

struct FulltestRunSummary {
    uint64_t processed = 0;  // finished and marked by this run
    uint64_t restored = 0;   // skipped: their marker existed at the start
    BucketCounts bucket_counts;  // restored and processed together
};

// One run (see the top of this file). Failures throw korvanta::Error
// (RuntimeError) with the run's message; by then every child has ended.
// Once the caller's stop is raised the run stops as at a failure (no task
// taken, every child killed with its process group, every worker and its
// script gone), keeps the markers written, prints a line feed and throws
// FulltestStopped; the next run resumes from the markers. Before its
// children start it removes the script folders that killed runs left.
FulltestRunSummary run_fulltest_queue(const FulltestRunOptions& options);

}  // namespace korvanta::fulltest

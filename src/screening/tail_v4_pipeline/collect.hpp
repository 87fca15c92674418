// What a candidate run does around the screening, shared by both
// generations: the argument checks, the resume from the per-source result
// files, the handling of each outcome (save, log, merge, count, redraw), the
// progress lines of the status area and the counts the run returns.
//
//   if (auto err = validate_candidate_arguments(...)) -> ValueError
//   CandidateCollector c(cache_root, start);
//   auto pending = c.restore(names, paths);
//   c.show_start(names.size());
//   for each outcome: if (auto err = c.handle(std::move(outcome))) -> RuntimeError
//   c.finish_display();
//   if (auto err = c.write_outputs()) -> RuntimeError
//   return c.counts();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "screening/tail_v4_pipeline/outputs.hpp"
#include "screening/tail_v4_pipeline/records.hpp"
#include "screening/tail_v4_pipeline/task.hpp"

namespace korvanta::screening {

// A source whose screening failed: its name and the error text.
struct FailurePair {
    std::string name;
    std::string error;
};
using TaskOutcome = std::variant<TailTaskResult, FailurePair>;

// The checks made before anything is created, in this order; the ValueError
// text of the first that fails. A source name must be usable as a file stem
// inside "task_results" (not empty, ".", "..", nor holding "/" or NUL);
// `n_jobs` must lie between 1 and the machine's thread limit.
std::optional<std::string> validate_candidate_arguments(std::span<const std::string> factor_names,
                                                        std::span<const std::string> factor_paths, uint64_t n_jobs,
                                                        bool ic_more_important_gap5_given,
                                                        bool ic_more_important_gap1_given);

// The result of a run: sources saved in this call, sources restored, and the
// rows of the four aggregated candidate lists.
struct CandidateCounts {
    uint64_t processed = 0;
    uint64_t restored = 0;
    size_t rolled_gap1 = 0, rolled_gap5 = 0, neu_gap1 = 0, neu_gap5 = 0;
};

// The run's counters by class of result.
struct RunCounters {
    uint64_t restored_passed = 0, restored_raw_cov = 0, restored_preflight = 0, restored_ret_ic = 0,
             restored_unclassified = 0;
    uint64_t processed = 0;
    uint64_t live_passed = 0, live_raw_cov = 0, live_preflight = 0, live_ret_ic = 0;
    uint64_t maj_windows = 0, zero_windows = 0, nan_windows = 0;

    uint64_t restored() const {
        return restored_passed + restored_raw_cov + restored_preflight + restored_ret_ic + restored_unclassified;
    }
};

// The three progress lines after a saved result, given the elapsed time.
struct StatusLines {
    std::string line1, line2, line3;
};
StatusLines start_lines(const RunCounters& c, size_t pending, size_t total, const std::string& now);
StatusLines progress_lines(const RunCounters& c, size_t pending, std::chrono::nanoseconds elapsed,
                           const std::string& now);

// The calling thread's side of a run: it alone touches the cache folder, the
// aggregation, the counters and the status area.
class CandidateCollector {
public:
    using Clock = std::chrono::steady_clock;

    CandidateCollector(std::filesystem::path cache_root, Clock::time_point start);

    // Restores every position whose result file decodes (in list order) and
    // returns the tasks of the other positions, in list order. Throws
    // ScreeningStopped once `stop` is requested.
    std::vector<TailTask> restore(std::span<const std::string> factor_names,
                                  std::span<const std::string> factor_paths, const RunStop* stop = nullptr);

    // Sets up the status area and draws the start lines, when a task is pending.
    void show_start(size_t total_sources);

    // One outcome. A failure pair resets the status area and gives
    // "处理因子 {} 失败: {}"; a result is saved, logged, merged, counted and
    // the status area redrawn, or the status area is reset and the error
    // text of the failing step is returned.
    std::optional<std::string> handle(TaskOutcome outcome);

    // The final line break and the reset, when a task was pending.
    void finish_display();

    // The aggregated outputs under the cache root; the error text on failure.
    std::optional<std::string> write_outputs() const;

    size_t pending() const { return pending_; }
    const RunCounters& counters() const { return counters_; }
    CandidateCounts counts() const;

private:
    std::filesystem::path cache_root_;
    // The sources whose records this run writes, known once restored.
    std::vector<std::string> pending_sources_;
    // Swept of their records' leftovers before the first record this run writes.
    std::optional<file_paths::SweptFolder> task_results_;
    Clock::time_point start_;
    AggregatedCandidates agg_;
    RunCounters counters_;
    size_t pending_ = 0;
};

}  // namespace korvanta::screening

// The queue runner's run: workers, monitor, controller and collector from
// the filled task queue to the cleaned-up end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/interrupt.hpp"
#include "runner/parallel_computing/run_state.hpp"

namespace korvanta::parallel {

struct QueueRunOptions {
    uint64_t n_jobs = 0;
    std::string backup_file;
    uint64_t expected_result_length = 0;
    uint64_t restart_interval = 200;
    uint64_t task_timeout = 120;
    uint64_t health_check_interval = 300;
    bool debug_monitor = false;
    uint64_t backup_batch_size = 5000;
    bool progress_log = false;
    bool dynamic_njobs = false;
};

struct QueueRunOutcome {
    uint64_t lost_results = 0;     // results whose append failed twice
    uint64_t abandoned_tasks = 0;  // tasks stored as NaN after repeated child failures
    uint64_t collected = 0;        // results the collector received
    uint64_t workers_without_child = 0;  // workers that could not start a child
    std::string start_error;       // why, the last time
    bool interrupted = false;      // stopped early by the caller's interrupt check
};

// Runs `pending` (all queued before any thread starts) and returns after
// every thread has ended and the leftover children are stopped. `save`
// replaces the backup append when set (tests). While the workers run, the
// driver polls `interrupted`; when it reports an interrupt, the children are
// stopped at once, their tasks go back unstored, the results collected so
// far are appended, and the stop sequence runs as at a normal end.
QueueRunOutcome run_task_queue(const QueueRunOptions& options, std::vector<TaskParam> pending,
                               std::string function_code, std::string interpreter, DebugLogger logger,
                               Clock::time_point run_start, SaveBatch save = {},
                               const InterruptCheck& interrupted = {});

// The lines of the end-of-run table of tasks skipped as stuck: title, frame,
// one row per task, and the count.
std::vector<std::string> stuck_task_table(const std::vector<StuckTaskInfo>& tasks);

}  // namespace korvanta::parallel

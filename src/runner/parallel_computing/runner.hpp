// The queue runner's run: (date, code) tasks, one result per task.
#pragma once

#include <string>
#include <vector>

#include "runner/parallel_computing/supervised_run.hpp"

namespace korvanta::parallel {

// run_supervised with the queue runner's protocol. `save` replaces the
// backup append when set.
RunOutcome run_task_queue(const RunSettings& options, std::vector<TaskParam> pending, std::string function_code,
                          std::string interpreter, DebugLogger logger, Clock::time_point run_start,
                          SaveBatch save = {}, const interruption::InterruptCheck& interrupted = {});

// The lines of the end-of-run table of tasks skipped as stuck: title, frame,
// one row per task, and the count.
std::vector<std::string> stuck_task_table(const std::vector<StuckTaskInfo>& tasks);

}  // namespace korvanta::parallel

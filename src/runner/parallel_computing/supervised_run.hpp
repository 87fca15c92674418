// One run of the queue or date-only runner: workers, monitor, controller and
// collector from the filled task queue to the cleaned-up end. What differs
// between the two runners is their `RunnerProtocol`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "core/interruption.hpp"
#include "runner/parallel_computing/run_state.hpp"
#include "runner/parallel_computing/worker.hpp"

namespace korvanta::parallel {

// The most values a task's row may have, for every call that takes an
// expected_result_length (the queue and date-only runners, the factor
// pipeline): a child pads its row to that many values, 9 bytes each in its
// reply (a msgpack float64; the pipeline's worker sends 4), and one reply
// holding one row must stay within kMaxReplyBytes (a KiB is left for the rest
// of it).
inline constexpr uint64_t kMaxExpectedResultLength = (kMaxReplyBytes - 1024) / 9;

// ValueError "expected_result_length must be at most {bound}, got {n}: ..."
// beyond kMaxExpectedResultLength: refused before anything is made, since
// no task could come back and every child would pad its row until its
// memory ran out.
void require_returnable_result_length(uint64_t expected_result_length);

struct RunSettings {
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
    // The pickled values a functools.partial binds, sent with each child's
    // first request only (empty for other functions).
    std::string bound_values;
    // The backup already holds a success (backup_holds_success): the run
    // works from the start (SuccessRule).
    bool success_stored = false;
};

struct RunOutcome {
    uint64_t lost_results = 0;           // results whose append failed twice
    std::string lost_error;              // the error of the first append that lost them
    // The end-of-run sync of the backup failed (its text, naming the file):
    // what was stored may not survive a power cut. Empty when it succeeded.
    std::string sync_error;
    uint64_t abandoned_tasks = 0;        // tasks given up after repeated child failures
    uint64_t answered = 0;               // answers the collector received
    uint64_t workers_without_child = 0;  // workers that could not start a child that answers
    std::string start_error;             // why, the last time
    bool refused_by_system = false;      // a limit of the system, not the interpreter (StartFailures)
    bool interrupted = false;            // stopped early by the caller's interrupt check
    // Children were started for pending tasks and none of them answered: the
    // interpreter cannot run the child program. Nothing was stored.
    bool no_child_answered = false;
    std::string last_child_error;  // why the last child that ended without answering ended
    bool last_child_refused_by_system = false;  // it was refused by a limit of the system
    uint64_t failed_tasks = 0;     // did not succeed: raised, timed out, given up, or returned no list
    uint64_t succeeded_tasks = 0;  // answered with the function's own values
    // The end-of-run lines on standard error (joined by line feeds): tasks
    // that failed, returned no list, or returned fewer or more values than
    // expected; empty when there were none.
    std::string end_report;
    uint64_t stored_results = 0;  // results appended to the backup
    // Nothing has ever succeeded (SuccessRule; the backup held no success
    // before): tasks failed and none succeeded, so nothing of them was
    // stored, or, for a runner whose failed tasks leave no row, tasks were
    // answered and nothing was stored. The call fails with the end-of-run lines.
    bool failed_without_results = false;
    // Why tasks were neither answered nor reported otherwise, when some were
    // not (the call then fails with how many and why); empty when none.
    std::string not_run_reason;
};

// The end-of-run lines of `tally` for a run of `total` tasks of
// `expected_values` values each, in the runner's words: "{unit}" ("tasks",
// "dates"), `padding` (the value a short return is padded with), `stored`
// (whether the run stored any row), `fails` (whether the call fails for its
// tasks) and `log_hint` (where every error can be found), e.g.
//   ❌ 2 of 4 tasks failed (first: date=…, code=…: ValueError: …); {log_hint}
//   ❌ 1 of 4 tasks returned no list (stored as NaN; first: date=…, code=…: tuple)
//   ⚠️ 1 of 4 tasks returned 1 of 2 values (padded with 0.0; first: date=…, code=…)
//   ⚠️ 1 of 4 tasks returned 3 of 2 values (cut to 2; first: date=…, code=…)
//   ⚠️ 1 of 4 dates returned no rows (nothing stored; first: date=…)
//   ⚠️ 1 of 4 dates returned codes longer than 15 bytes (3 rows not stored; first: date=…, code=…)
// (the last two with ❌ when the call fails).
std::vector<std::string> end_of_run_lines(const TaskTally& tally, uint64_t total, std::string_view unit,
                                          uint64_t expected_values, std::string_view padding, bool stored,
                                          bool fails, const std::string& log_hint);

// "debug_log=True keeps every error in {log}", or with the debug log on
// "every error is in the debug log {log}".
std::string debug_log_hint(const std::string& backup_file, bool debug_log);

// The worker's protocol and what the driver and the collector do
// differently for a runner.
class RunnerProtocol : public TaskProtocol {
public:
    virtual MonitorStyle monitor_style() const = 0;
    virtual std::string start_line(uint64_t workers, uint64_t tasks) const = 0;
    // The collector thread's body.
    virtual void collect(CollectorSetup setup) const = 0;
    // The queue runner announces each step of its end ("⏳ ...", the
    // monitor's debug lines, the clean-up) and pauses a moment at the end;
    // the date-only runner says only that its collector has ended.
    virtual bool reports_stop_steps() const = 0;
    // After the collector's end: the queue runner's monitor statistics and
    // table of stuck tasks.
    virtual void report_end(WorkerMonitorManager& manager) const = 0;
    // The last line of a run (empty for none); left out when the run failed.
    virtual std::string closing_line() const = 0;
    // "tasks" or "dates", in the end-of-run lines.
    virtual std::string_view task_unit() const = 0;
    // What a return of fewer values than expected is padded with when stored.
    virtual std::string_view padding_text() const = 0;
    // Whether a run that answered tasks and stored nothing fails the call
    // (otherwise: one whose tasks failed and none succeeded).
    virtual bool fails_without_results() const = 0;
};

// The collector's set-up for a run of `tasks` tasks: its idle limit waits
// while the run's monitor table says work is under way within its limits.
CollectorSetup collector_setup(const RunSettings& o, const WorkerContext& ctx, uint64_t tasks,
                               Clock::time_point run_start, SaveBatch save);

// Runs `pending` (all queued before any thread starts) and returns after
// every thread has ended and the leftover children are stopped. The run is
// over when its last worker has left or its collector has ended. While it
// runs, the driver polls `interrupted`; when it reports an interrupt, the
// children are stopped at once, their tasks go back unstored, the results
// collected so far are appended, and the end runs as at a normal end.
RunOutcome run_supervised(std::shared_ptr<const RunnerProtocol> protocol, const RunSettings& settings,
                          std::vector<TaskParam> pending, std::string function_code, std::string interpreter,
                          DebugLogger logger, Clock::time_point run_start, SaveBatch save,
                          const interruption::InterruptCheck& interrupted);

}  // namespace korvanta::parallel

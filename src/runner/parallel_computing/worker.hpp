// The worker threads of the queue and date-only runners, their children and
// the forwarders of their standard error.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "backup/backup_reader.hpp"
#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "core/interruption.hpp"
#include "runner/parallel_computing/run_state.hpp"
#include "runner/parallel_computing/worker_child.hpp"

namespace korvanta::parallel {

// The workers a run starts: a worker beyond the task count would only start
// a child to find the queue empty, and a huge n_jobs must not start threads
// and children until the system refuses.
inline uint64_t started_worker_count(uint64_t n_jobs, uint64_t tasks) { return std::min(n_jobs, tasks); }

// A task whose child fails this many times while running it is stored as
// NaN values instead of being put back again.
inline constexpr uint32_t kMaxTaskAttempts = 3;
// Consecutive children that ended before answering a single request after
// which a worker gives up (the interpreter cannot run the worker script).
inline constexpr int kMaxSilentChildren = 5;
// The exit status of a child that could not get what it needs before it
// called the task's function (a thread, memory: child_common.py): the task
// did not run and goes back to the queue uncounted. After kMaxSilentChildren
// such children in a row the worker gives up, with the child's reason.
inline constexpr int kNotRunStatus = 75;


struct StartFailures {
    std::mutex m;
    uint64_t workers = 0;
    std::string last_error;
    // The last worker gave up because the system refused what its child
    // needed (a process, a thread, memory), not for the interpreter.
    bool refused_by_system = false;
    // Why the last child that ended before answering ended ("last error
    // output: {its last error line}", "killed by the monitor: {reason}",
    // "refused by a limit of the system: {the line that says so}"), and
    // whether it was refused by a limit.
    std::string last_child_error;
    bool last_child_refused_by_system = false;
};

// How the tasks of a run ended, for the lines at its end: tasks that
// failed (the user's function raised or timed out, the reply could not be
// read, the task was given up after kMaxTaskAttempts failed children), that
// returned no list, that returned fewer or more values than expected, and,
// where the rows come from the function's returns (the date-only runner),
// that returned no rows or rows whose codes the backup cannot hold.
struct TaskTally {
    struct Kind {
        uint64_t count = 0;
        std::string first;  // "{task}", or "{task}: {detail}"
        uint64_t fewest_values = UINT64_MAX;
        uint64_t most_values = 0;
        uint64_t rows = 0;  // rows of these tasks, where the kind counts them
    };
    std::mutex m;
    Kind failed, no_list, short_rows, long_rows, no_rows, long_codes;

    void note(Kind& kind, const std::string& first) {
        std::lock_guard lk(m);
        if (kind.count++ == 0) kind.first = first;
    }
    void note_values(Kind& kind, const std::string& task, uint64_t values) {
        std::lock_guard lk(m);
        if (kind.count++ == 0) kind.first = task;
        kind.fewest_values = std::min(kind.fewest_values, values);
        kind.most_values = std::max(kind.most_values, values);
    }
    void note_rows(Kind& kind, const std::string& first, uint64_t rows) {
        std::lock_guard lk(m);
        if (kind.count++ == 0) kind.first = first;
        kind.rows += rows;
    }
};


// What a runner's children start with, how they
// are asked and answer, and the texts of the worker's log records: all that
// differs between the workers of the queue and date-only runners.
class TaskProtocol {
public:
    virtual ~TaskProtocol() = default;

    // ---- the child and its requests ----
    virtual const ChildStartRule& child_start() const = 0;
    virtual const std::string& script_text() const = 0;
    // A lowered worker count is seen before every task (the queue runner), or
    // only when the worker is about to start its next child (date-only).
    virtual bool retires_between_tasks() const = 0;
    virtual std::string encode_request(const std::string& function_code, const TaskParam& task,
                                       uint64_t expected_result_length) const = 0;

    struct Decoded {
        Answer answer;
        bool exiting = false;    // the child ends after this reply
        std::string failure;     // the DESERIALIZE record of a reply that did not decode
        // Why the task failed (the user's function raised or timed out, the
        // reply did not decode), for the end-of-run line; empty otherwise.
        std::string task_error;
        // The name of the type the function returned when it was no list.
        std::string returned_type;
        // How many values the function returned, when it returned a list.
        std::optional<uint64_t> returned_values;
        // Rows left out of the answer because the backup cannot hold their
        // codes (longer than backup::kV3MaxCodeBytes), and the first such code.
        uint64_t dropped_rows = 0;
        std::string first_dropped_code;
        bool timed_out = false;  // the child's own time-out ended the task
    };
    // The answer in a reply; for a reply that does not decode, the
    // runner's substitute (NaN values; no records) and the failure text.
    virtual Decoded decode_reply(const TaskParam& task, std::span<const uint8_t> payload,
                                 uint64_t expected_result_length) const = 0;
    // The answer of a task given up after kMaxTaskAttempts failed children.
    virtual Answer given_up_answer(const TaskParam& task, uint64_t expected_result_length) const = 0;
    // The answer of a task whose child the monitor stopped for the task's
    // time-out, as the child's own time-out answers it; none when such a
    // task goes back to the queue like any task whose child failed.
    virtual std::optional<Answer> timed_out_answer(const TaskParam& task, uint64_t expected_result_length) const = 0;

    // ---- the texts ----
    // The task in the run's end-of-run failure line ("date=…, code=…").
    virtual std::string task_label(const TaskParam& task) const = 0;
    virtual std::string restart_notice() const = 0;
    virtual std::string_view retire_category() const = 0;
    virtual std::string retire_line(uint64_t worker, uint64_t count) const = 0;
    enum class Step { SendLength, SendRequest, ReadReply };
    // The COMMUNICATION record of a failed step; `failure` names a failed
    // read, `error` is the system's text.
    virtual std::string communication_failure(Step step, const TaskParam& task, const std::string& failure,
                                              const std::string& error) const = 0;
    virtual std::string result_send_failure(int32_t task_number, bool substitute) const = 0;
    // The WARN "INCOMPLETE_TASK" record of a task put back, if the runner logs one.
    virtual std::optional<std::string> put_back_line(const TaskParam& task) const = 0;
    // The ERROR "TASK_ABANDONED" record (the console has the end-of-run line).
    virtual std::string given_up_record(const TaskParam& task, uint32_t attempts) const = 0;
    virtual std::string process_end_line(int32_t tasks) const = 0;
};

// What every worker of one run shares.
struct WorkerContext {
    std::shared_ptr<const TaskProtocol> protocol;
    // Raised when the run is over: workers take no further task.
    std::shared_ptr<std::atomic<bool>> all_done;
    std::shared_ptr<std::atomic<bool>> restart_flag;
    std::shared_ptr<std::atomic<uint64_t>> target_n_jobs;
    std::shared_ptr<WorkerMonitorManager> manager;
    DebugLogger logger;
    std::string function_code;
    std::string interpreter;
    uint64_t expected_result_length = 0;
    // Sent with each child's first request (RunSettings::bound_values).
    std::string bound_values;
    // Tasks given up after kMaxTaskAttempts failed children.
    std::shared_ptr<std::atomic<uint64_t>> abandoned_tasks = std::make_shared<std::atomic<uint64_t>>(0);
    // Raised at the first reply of any child: the interpreter can run the
    // child program, so from then on a child that ends while running a task
    // is a failure of that task.
    std::shared_ptr<std::atomic<bool>> children_answered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TaskTally> tally = std::make_shared<TaskTally>();
    // Workers that gave up because their child could not be started or
    // never answered, and the last reason.
    std::shared_ptr<StartFailures> start_failures = std::make_shared<StartFailures>();
    // Raised (with all_done) when the caller interrupts the run: workers
    // start no further child and put their tasks back uncounted.
    std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
    // Workers that hold no task (starting a child, or waiting for a task):
    // a child is sent a task ahead only while more tasks wait than this.
    std::shared_ptr<std::atomic<uint64_t>> free_workers = std::make_shared<std::atomic<uint64_t>>(0);
    // Running workers (and the collector's end); the driver waits on it.
    std::shared_ptr<interruption::RunWatch> watch = std::make_shared<interruption::RunWatch>();
};

// A worker's own ends of the run's channels.
struct WorkerEnds {
    channel::Receiver<TaskParam> tasks;
    channel::Sender<TaskParam> requeue;
    channel::Sender<Answer> answers;
};

// The worker loop of the queue and date-only runners: one child per round,
// started (pausing after failed starts, see pause_after_start_failure),
// serving tasks until it is to be replaced or the worker leaves. The worker
// must already be registered with the manager (whoever starts the thread
// registers it, so the monitor never sees an empty table before the workers
// run). Removes its record on return.
void run_task_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx);

// Registers worker `worker` and starts its thread; an unexpected failure
// inside it is printed ("❌ Worker {i} 异常: ...") and ends only that worker.
std::thread start_task_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx);


}  // namespace korvanta::parallel

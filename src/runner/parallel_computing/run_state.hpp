// Supervision state of a run: the table of worker records the
// monitor inspects, its statistics and the list of tasks skipped as stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_reader.hpp"
#include "core/child_process.hpp"

namespace korvanta::parallel {

using Clock = std::chrono::steady_clock;

struct TaskParam {
    int64_t date = 0;
    std::string code;
    // Times this task's child failed while running it (it is put back each
    // time until the bound of the runner is reached).
    uint32_t failed_attempts = 0;
};

// What a worker hands the collector for one finished task: the results to
// store together (the queue runner's: exactly one; the date-only runner's:
// every record of the date, possibly none).
struct Answer {
    std::vector<backup::TaskResult> results;
    // The task did not succeed: the function raised, timed out or returned
    // no list, its reply could not be read, or it was given up.
    bool failed = false;
};

struct WorkerMonitor {
    uint64_t worker_id = 0;
    std::optional<TaskParam> current_task;
    std::optional<uint32_t> process_id;
    // The child behind `process_id`: signals go through it, so a reaped
    // child's number is never signalled.
    std::shared_ptr<proc::ProcessHandle> process;
    Clock::time_point last_heartbeat_at{};
    std::optional<Clock::time_point> task_started_at;
    bool is_alive = true;
    // The child has not yet written its ready frame: it is judged by the
    // start-up rule (three health-check intervals from its start).
    bool starting = false;
    // Its worker is ending the child (it was asked to stop, or said it would
    // end): its end is the worker's own, and no finding of the monitor.
    bool stopping = false;
    // Why the monitor killed the current child ("task_timeout", ...) and how
    // long the task had run, for the worker's account of the task it held.
    std::string kill_reason;
    Clock::duration killed_after{};
};

// What the monitor did to a worker's child.
struct ChildKill {
    std::string reason;  // empty when the monitor did not kill it
    Clock::duration task_runtime{};
};

struct StuckTaskInfo {
    int64_t date = 0;
    std::string code;
    uint64_t worker_id = 0;
    std::chrono::nanoseconds runtime{0};
    std::string reason;
};

struct DiagnosticStats {
    uint32_t total_stuck_detections = 0;
    uint32_t force_kills = 0;
    uint32_t restarts = 0;
    uint32_t task_timeout_detections = 0;
    uint32_t heartbeat_timeout_detections = 0;
    uint32_t process_death_detections = 0;
};

// Why a record with a process id is stuck, or empty: "process_death" when
// its child is gone; else, while it runs a task (`since_task_start`, counted
// from when its child was ready for the task), "task_timeout" once the task
// has run longer than `task_timeout`; else (between tasks, or its child
// starting) "heartbeat_timeout" once its heartbeat is older than three
// health-check intervals.
// The queue child answers its task's time-out itself, with NaN values and
// the time it gave the task; its monitor leaves it this much longer, so that
// it stops only a child that could not answer (a task holding the
// interpreter lock in native code) and never races the child's own answer.
inline constexpr auto kChildTimeoutGrace = std::chrono::milliseconds(500);

std::string stuck_reason(bool process_exists, Clock::duration since_heartbeat,
                         std::optional<Clock::duration> since_task_start, Clock::duration health_check_interval,
                         Clock::duration task_timeout);

// The queue runner's monitor reports in detail; the date-only runner's
// monitor works the same way but says less (one line per stuck worker with
// `debug_monitor`, WARN log lines) and its tasks are dates without a code.
enum class MonitorStyle { Queue, DateOnly };

class WorkerMonitorManager {
public:
    WorkerMonitorManager(std::chrono::seconds task_timeout, std::chrono::seconds health_check_interval,
                         bool debug_monitor, MonitorStyle style = MonitorStyle::Queue)
        : task_timeout(task_timeout),
          health_check_interval(health_check_interval),
          debug_monitor(debug_monitor),
          style(style) {}

    const std::chrono::seconds task_timeout;
    const std::chrono::seconds health_check_interval;
    // How long a running task may take before the monitor stops its child:
    // its time-out, and for a child that answers its own time-out (the
    // queue runner's), kChildTimeoutGrace more.
    Clock::duration monitored_timeout() const {
        return style == MonitorStyle::Queue ? task_timeout + kChildTimeoutGrace : Clock::duration(task_timeout);
    }

    std::mutex monitors_mutex;
    std::map<uint64_t, WorkerMonitor> monitors;  // ordered by worker number
    std::mutex stats_mutex;
    DiagnosticStats stats;
    std::atomic<bool> should_stop{false};
    std::mutex stuck_mutex;
    std::vector<StuckTaskInfo> stuck_tasks;
    const bool debug_monitor;
    const MonitorStyle style;

    void add_worker(uint64_t worker);
    // A new child: it is starting and has run no task.
    void set_process(uint64_t worker, std::shared_ptr<proc::ProcessHandle> process);
    // The child wrote its ready frame (a heartbeat).
    void child_ready(uint64_t worker);
    // The worker ends its child `pid` (see WorkerMonitor::stopping).
    void child_stopping(uint64_t worker, uint32_t pid);
    // Clears the process id when it is still `pid` (the child was reaped).
    void clear_process(uint64_t worker, uint32_t pid);
    void start_task(uint64_t worker, const TaskParam& task);
    void finish_task(uint64_t worker);
    void update_heartbeat(uint64_t worker);
    void remove_worker(uint64_t worker);
    // After the worker's child has ended: what the monitor did to it, if
    // anything (cleared), and the record no longer holds the child's task.
    ChildKill end_child(uint64_t worker);
    // One more worker found stuck for `reason`, in the statistics.
    void count_detection(const std::string& reason);
    // The worker's current task was ended by its child's own time-out: it is
    // listed and counted as a task the monitor found stuck is, unless the
    // monitor has already killed the child for it, and finished.
    void record_child_timeout(uint64_t worker);
    bool has_workers();
    // Whether a task's monitored time-out or a starting child's start-up
    // limit fell within (after, now): the monitor then looks at once.
    bool deadline_between(Clock::time_point after, Clock::time_point now);
    // Whether a worker runs a task within its time-out, or starts a child
    // within the start-up limit: work under way that the collector waits for.
    bool work_within_limits(Clock::time_point now);
    // The children recorded in the table now (for stopping them at once).
    std::vector<std::shared_ptr<proc::ProcessHandle>> recorded_children();

    // Whether the monitor judges the record: it has a child, not one its
    // worker is ending, and has not been found gone.
    static bool judged(const WorkerMonitor& rec) { return rec.is_alive && rec.process_id && !rec.stopping; }

private:
    void finish_task_locked(WorkerMonitor& rec);
    // The table operations' own lines belong to the queue runner.
    bool table_lines() const { return debug_monitor && style == MonitorStyle::Queue; }
};

}  // namespace korvanta::parallel

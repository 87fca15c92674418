// The minimal task runner: runs a user's Python function over (date, code)
// tasks in long-lived child interpreters that only acknowledge each task.
// Nothing is kept: no backup, no resume, no result; the run leaves console
// counts and an error log behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/interruption.hpp"

namespace korvanta::simple_parallel {

// One task; both fields are the text the child's function receives.
struct TaskParam {
    std::string date;
    std::string code;
};

// The run's error log: one open file behind a mutex, shared by every worker
// and stream reader. Each line is formatted first and written whole under the
// lock, so lines of different threads never mix.
class SimpleLogger {
public:
    // Creates or truncates the file (0o666 before the umask); throws IOError
    // "创建日志文件失败 {path}: {error}" when it cannot be opened.
    static std::shared_ptr<SimpleLogger> create(const std::string& path);
    ~SimpleLogger();
    SimpleLogger(const SimpleLogger&) = delete;
    SimpleLogger& operator=(const SimpleLogger&) = delete;

    // Appends "[{time}] [Worker {worker}] [{category}] {message}\n"; a failed
    // write is ignored.
    void log_error(uint64_t worker, std::string_view category, std::string_view message);

private:
    explicit SimpleLogger(int fd) : fd_(fd) {}
    std::mutex m_;
    int fd_;
};

inline constexpr uint64_t kDefaultTaskTimeoutSecs = 1800;
inline constexpr char kTaskTimeoutVariable[] = "SIMPLE_WORKER_TASK_TIMEOUT_SECS";

// The acknowledgement time-out from the variable's value (nullptr when
// unset): decimal digits with at most one leading "+", not 0, within 64
// bits; anything else gives 1800 seconds.
uint64_t task_timeout_from_value(const char* value);

// How long a child may take to become ready: the queue runners' default
// start-up limit (three health-check intervals of 300 s), or the task
// time-out where that is less.
inline constexpr uint64_t kStartUpLimitSecs = 900;
inline uint64_t start_up_limit_secs(uint64_t task_timeout_secs) {
    return std::min(kStartUpLimitSecs, task_timeout_secs);
}

// The child program (simple_worker.py).
std::string_view worker_script();

// The task frame's payload: {"python_code": code, "task": {"date", "code"}}.
std::string encode_task(std::string_view function_code, const TaskParam& task);

// The line a child writes once it has started, before it reads a task:
// "READY {pid}" (the pid of the child program; a bare "READY" is taken too).
inline constexpr std::string_view kReadyLine = "READY";
// The pid a ready line names (0 for none), or nullopt for another line.
std::optional<int64_t> ready_line_pid(std::string_view line);

// What a worker's child said about one task: it ran ("DONE"), the function
// raised ("FAILED"), the function could not be loaded ("NOT_LOADED {why}").
enum class Ack { Done, Failed, NotLoaded, Other };
Ack classify_ack(std::string_view line);
// The reason of a "NOT_LOADED {why}" line.
std::string_view not_loaded_reason(std::string_view line);

// What one worker reports to the caller per answered task.
enum class Outcome { Done, Failed, NotLoaded };

// What the workers of a run met besides answers, for the call's error:
// workers whose child never became ready (and the last reason), and tasks
// lost to a time-out, a child that ended or whose pipe broke, an answer
// that was none, or a function the child could not load (its first reason).
struct RunLosses {
    std::mutex m;
    uint64_t workers_without_child = 0;
    std::string start_error;
    bool refused_by_system = false;  // the last start failed for a limit of the system
    uint64_t timed_out = 0;
    uint64_t broken = 0;
    uint64_t unexpected = 0;
    std::string not_loaded_reason;
    uint64_t workers_in_run = 0;  // workers that have begun and not yet left
    uint64_t workers_begun = 0;

    void note_start_failure(std::string error, bool refused) {
        std::lock_guard lk(m);
        start_error = std::move(error);
        refused_by_system = refused;
        ++workers_without_child;
    }
    void join_run() {
        std::lock_guard lk(m);
        ++workers_in_run;
        ++workers_begun;
    }
    // A worker leaves; one whose starts the system keeps refusing stays
    // (false) while it is the last one left of several: the room the others
    // left behind may let it start. Gives the workers that stay in `left`.
    bool leave_run(bool unless_last, uint64_t& left) {
        std::lock_guard lk(m);
        if (unless_last && workers_in_run <= 1 && workers_begun > 1) return false;
        left = --workers_in_run;
        return true;
    }
    void note(uint64_t RunLosses::*count) {
        std::lock_guard lk(m);
        ++(this->*count);
    }
    void note_not_loaded(std::string_view reason) {
        std::lock_guard lk(m);
        if (not_loaded_reason.empty()) not_loaded_reason = reason;
    }
};

// A line in double quotes, with backslash escapes for quotes, backslashes
// and control characters ("DONE\n" shows as "\"DONE\\n\"").
std::string quote_line(std::string_view line);

// The children of a run, for stopping them all at once (Ctrl-C).
struct RunChildren {
    std::atomic<bool> stopping{false};  // no worker takes a further task
    std::mutex m;
    std::vector<std::shared_ptr<proc::ProcessHandle>> processes;

    // Keeps a started child; one started once the run is stopping is
    // stopped at once (stop_all may have looked before it was kept).
    void add(std::shared_ptr<proc::ProcessHandle> p);
    // Raises `stopping` and stops every child started so far.
    void stop_all();
};

// What every worker of a run is given besides its ends of the channels.
struct WorkerSetup {
    std::string function_code;
    std::string bound_values;  // a partial's, with each child's first task
    std::string interpreter;
    std::shared_ptr<SimpleLogger> logger;
    std::shared_ptr<RunChildren> children;  // may be empty
    std::shared_ptr<RunLosses> losses;      // may be empty
};

// Worker body: one child for the worker's whole life (see simple_parallel.cpp).
void run_simple_worker(uint64_t worker, channel::Receiver<TaskParam> tasks, channel::Sender<Outcome> progress,
                       const WorkerSetup& setup);

struct RunConfig {
    std::vector<TaskParam> tasks;
    std::string function_code;
    std::string bound_values;
    std::string interpreter;
    uint64_t n_jobs = 0;
    std::string log_path;
    std::chrono::steady_clock::time_point started;  // elapsed time counts from here
    // Polled while the tasks run; an interrupt stops every child at once and
    // ends the run as at a normal end.
    interruption::InterruptCheck interrupted;
};

struct RunCounts {
    int32_t completed = 0;
    int32_t failed = 0;
    uint64_t not_loaded = 0;  // tasks whose function the child could not load
    uint64_t unanswered = 0;  // tasks neither done nor failed (not loaded, lost or never taken)
    bool interrupted = false;
    std::shared_ptr<RunLosses> losses;
};

// Runs the tasks once each over `n_jobs` workers, printing the start line,
// the running count and the final status lines to standard output. The log
// file must already exist (`logger`).
RunCounts run_tasks(RunConfig config, std::shared_ptr<SimpleLogger> logger);

}  // namespace korvanta::simple_parallel

// A runner's child process: its start (script, pipes, the forwarder of its
// standard error), its frames, the texts of a start that failed, and its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/error_tail.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/run_state.hpp"

namespace korvanta::parallel {

// A reply longer than this is a protocol failure of its child.
inline constexpr uint32_t kMaxReplyBytes = 256u * 1024 * 1024;
// Consecutive failures to write the script or start the child after which a
// worker gives up (one second apart).
inline constexpr int kMaxChildStartFailures = 5;

// One reply frame read from a child's standard output. On failure `failure`
// says what failed ("读取结果长度失败", "结果长度超出上限: ...",
// "读取结果数据失败") and `error` holds the system's text, if any.
struct ReplyFrame {
    std::vector<uint8_t> payload;
    std::string failure;
    std::string error;
};
// Given `child`, the read ends when the child has ended, whoever else holds
// the pipe.
ReplyFrame read_reply_frame(int fd, proc::ProcessHandle* child = nullptr);

// A first frame longer than this is not the ready frame.
inline constexpr uint32_t kMaxReadyFrameBytes = 64;
// How much of a child's first output a refusal shows.
inline constexpr size_t kShownFirstOutputBytes = 160;
// Why a child whose first output (`first`) was not its ready frame is
// refused: what it wrote, and that the interpreter's start-up writes there.
std::string first_output_text(std::string_view first);
// How a child's own process ended before it was ready, from its wait
// status (", its own process exiting with status 1 before it was ready").
std::string ended_before_ready_text(std::optional<int> status);
// Whether a wait status is an exit with `code`.
bool exited_with(std::optional<int> status, int code);
// For a child that exited with status 0 before it was ready, what a wrapper
// that forks the interpreter off should do instead; empty otherwise.
std::string forked_off_advice(std::optional<int> status);
// Why a child stopped at the start-up limit (three health-check intervals) failed.
std::string not_ready_in_time_text(std::chrono::seconds health_check_interval);

// What differs between the runners' children at their start.
struct ChildStartRule {
    std::string_view script_kind;  // the name of its script files (core/script_files.hpp)
    // The queue runner's children run with one thread per numeric library;
    // the date-only children keep the caller's environment.
    bool single_thread_environment = true;
    std::string_view spawn_failure;  // the log text before the system's error
    bool log_started = true;         // INFO "PROCESS_START" with the child's pid
};

inline constexpr ChildStartRule kQueueChildStart{"persistent_worker", true, "启动Python进程失败: ", true};
inline constexpr ChildStartRule kDateOnlyChildStart{"date_only_worker", false, "启动失败: ", false};
inline constexpr ChildStartRule kSimpleChildStart{"simple_worker", true, "启动Python进程失败: ", false};

// Where the life of a worker's child is told. The queue and date-only
// workers tell their debug log and the monitor table (monitored_child); the
// simple runner its error log and its list of children.
struct ChildEvents {
    std::function<void(std::string_view level, std::string_view category, const std::string& message)> log;
    // The child runs.
    std::function<void(const std::shared_ptr<proc::ProcessHandle>&)> started;
    // The worker is about to ask the child to end, or the child said it
    // ends: its end is expected, never a child found dead. Optional.
    std::function<void(uint32_t pid)> stopping;
    // The child has exited or been killed and is about to be reaped: its
    // number is forgotten first, so that it is never signalled once reused.
    std::function<void(uint32_t pid)> ending;
};
ChildEvents monitored_child(std::shared_ptr<WorkerMonitorManager> manager, DebugLogger logger, uint64_t worker);

// The debug-log level of one line of a child's standard error: INFO for
// the child program's ordinary lines (its start, its end, its statistics),
// ERROR for the rest.
std::string_view child_stderr_level(std::string_view line);

// Logs each line of `stderr_fd` under "PYTHON_STDERR" until the end of
// the stream (bytes that are not UTF-8 are replaced, so the pipe is always
// drained to its end). The last ERROR lines are kept in `error_output`
// (when given), which the caller reads after joining the thread.
void stderr_forwarder_thread(ChildEvents events, proc::Fd stderr_fd, std::shared_ptr<proc::ProcessHandle> child,
                             proc::ErrorTail* error_output);

// A worker's running child, with its script and the forwarder of its
// standard error. Left with a live child only when its worker failed
// unexpectedly: the child is then killed and the forwarder joined.
struct SupervisedChild {
    proc::UniqueTempFile script;
    proc::Child child;
    std::thread forwarder;

    SupervisedChild() = default;
    SupervisedChild(SupervisedChild&&) = default;
    SupervisedChild& operator=(SupervisedChild&&) = default;
    ~SupervisedChild();

    bool running() const { return child.process != nullptr; }
    // end_worker_child, then the forwarder joined and the script removed;
    // the child's ends stay open until reset().
    void end(const ChildEvents& events);
    void reset() { *this = SupervisedChild(); }
};

// Writes the script, starts the child, tells `events` and starts the
// forwarder (keeping the child's last error lines in `error_output` when given). On
// failure logs ERROR "SCRIPT_CREATE" ("创建脚本失败: ...") or "PROCESS_START"
// (or "STDIN", "STDOUT", "STDERR" for a missing pipe end) and returns the
// failure's text; nothing is left behind.
std::optional<std::string> start_worker_child(const ChildStartRule& rule, uint64_t worker, std::string_view script_text,
                                              const std::string& interpreter, const ChildEvents& events,
                                              SupervisedChild& out, proc::ErrorTail* error_output,
                                              bool* refused_by_system = nullptr);

// Whether a start that failed with `error_number` was refused by a limit
// of the system (processes, memory, descriptors) rather than by the interpreter.
bool refused_for_a_limit(int error_number);

// After the `failures`-th failed start in a row: false (with the ERROR
// "PROCESS_START" line "连续{n}次启动失败，Worker退出") once kMaxChildStartFailures
// is reached; otherwise a second's pause, cut short (false) when the run ends
// or worker `worker` is no longer wanted; true to try again.

bool pause_after_start_failure(int failures, uint64_t worker, const std::atomic<bool>& run_over,
                               const std::atomic<uint64_t>& wanted_workers, const DebugLogger& logger);

// Ends a worker's child: tells `events.stopping`, then the stop frame, up to
// 5 s for it to exit, then SIGKILL; closes its standard input, tells
// `events.ending` and reaps it.
void end_worker_child(proc::Child& child, const ChildEvents& events);

}  // namespace korvanta::parallel

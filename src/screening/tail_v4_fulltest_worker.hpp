// The full-test worker: one thread that owns one child interpreter running
// the researcher's full-test function for the whole run, and the frame
// protocol it speaks with that child.
//
// Frames in both directions are a 4-byte little-endian length and one
// msgpack value; a zero length asks the child to stop. The worker takes tasks
// from the run's shared queue one at a time, sends each as a request frame,
// reads the reply frame and passes the reply, or an error text, to the run's
// result channel. Its child is stopped, killed when it does not exit within
// 5 seconds, and reaped on every path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/script_files.hpp"

namespace korvanta::fulltest {

// One (factor, stage, gap) to test.
struct TailV4FulltestTask {
    std::string task_key;
    std::string factor_name;
    std::string stage;
    int32_t gap = 0;
};

// The child's reply to one task.
struct TailV4FulltestWorkerResult {
    bool ok = false;
    std::string task_key;
    std::string factor_name;
    std::string stage;
    int32_t gap = 0;
    std::optional<std::string> error;

    bool operator==(const TailV4FulltestWorkerResult&) const = default;
};

// What a worker sends to the run: a completed reply or an error text.
using FulltestMessage = std::variant<TailV4FulltestWorkerResult, std::string>;

// The run's tasks still to do, filled before the first worker starts.
class FulltestTaskQueue {
public:
    explicit FulltestTaskQueue(std::deque<TailV4FulltestTask> tasks = {}) : tasks_(std::move(tasks)) {}
    std::optional<TailV4FulltestTask> take_front();

private:
    std::mutex m_;
    std::deque<TailV4FulltestTask> tasks_;
};

// The running child of every worker, by worker number. Signals go through
// the child's process handle, which refuses once the child is reaped, and a
// worker removes its entry before it reaps its child in any case.
class WorkerPidRegistry {
public:
    void insert(size_t worker, std::shared_ptr<proc::ProcessHandle> child);
    void remove(size_t worker);
    // SIGKILL to every registered child, all while holding the lock; errors
    // (a child that has just ended) are ignored. A child registered after it
    // is killed as it is registered: a run that kills its children keeps none.
    void kill_all();
    std::vector<uint32_t> pids();

private:
    std::mutex m_;
    std::map<size_t, std::shared_ptr<proc::ProcessHandle>> children_;
    bool killed_ = false;
};

// Registers a worker's child and removes the entry when it goes (or on
// `release()`). It never signals the child.
class TailV4WorkerPidGuard {
public:
    TailV4WorkerPidGuard(std::shared_ptr<WorkerPidRegistry> registry, size_t worker,
                         std::shared_ptr<proc::ProcessHandle> child);
    TailV4WorkerPidGuard(const TailV4WorkerPidGuard&) = delete;
    TailV4WorkerPidGuard& operator=(const TailV4WorkerPidGuard&) = delete;
    ~TailV4WorkerPidGuard() { release(); }
    void release();

private:
    std::shared_ptr<WorkerPidRegistry> registry_;
    size_t worker_;
};

// A reply announced longer than this is refused without reading it.
inline constexpr uint32_t kMaxFulltestReplyBytes = 64u << 20;

// The request body: the fixmap {"task_key", "factor_name", "stage", "gap"},
// every string and the integer in its shortest form.
std::string encode_fulltest_task(const TailV4FulltestTask& task);

// The reply body: a map keyed by field name (str or bin) or field position
// 0-5, or an array of exactly six values; `error` may be absent or nil.
// Throws msgpack::DecodeError with the decoder's description.
TailV4FulltestWorkerResult decode_fulltest_reply(std::span<const uint8_t> body);

// The program each child runs: it puts the project root on sys.path and
// calls quorvane.tail_v4.run_tail_v4_fulltest_worker(). `project_root` is
// only the fallback for a child started without TAIL_V4_PROJECT_ROOT; it is
// written as hexadecimal bytes, so no path can change the program. The
// text is tail_v4_fulltest_worker.py with its "{PROJECT_ROOT_HEX}" filled in.
std::string fulltest_worker_script(std::string_view project_root);

// Whether the entry `name` of the script folder open at `folder_fd` is a
// worker script this module wrote: a regular file of this user, named as a
// worker's script, beginning with the program's fixed text.
bool is_fulltest_worker_script(int folder_fd, const char* name);

// Removes the script folders in `dir` that runs of processes now gone left
// (a kill), each only when it holds nothing but worker scripts; returns
// how many were removed.
size_t remove_stale_fulltest_script_folders(const std::string& dir = script_files::kScriptDir);

// Variables set for every child on top of the inherited environment: the
// thread counts, the project root (also as PYTHONPATH) and the worker
// configuration.
std::vector<std::pair<std::string, std::string>> fulltest_child_environment(const std::string& project_root,
                                                                            const std::string& config_json);

// The body of one worker thread. Reports every outcome on `result_sender`:
// one completed reply per finished task, at most one error text (after which
// it raises `stop_flag` where the failure concerns the tasks) and stops.
// Ends only after its child has been reaped and its script removed.
void run_tail_v4_fulltest_worker_process(size_t worker_index, std::shared_ptr<FulltestTaskQueue> task_queue,
                                         channel::Sender<FulltestMessage> result_sender,
                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                         std::shared_ptr<WorkerPidRegistry> worker_pids, std::string python_path,
                                         std::string config_json, bool verbose, std::string project_root);

}  // namespace korvanta::fulltest

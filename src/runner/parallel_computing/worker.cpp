#include "runner/parallel_computing/worker.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "core/msgpack.hpp"
#include "runner/parallel_computing/reply.hpp"
#include "runner/parallel_computing/script_files.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker_script.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

constexpr auto kTaskWaitSlice = 50ms;
constexpr auto kExitPollStep = 10ms;

std::string task_text(const TaskParam& t) { return "date=" + std::to_string(t.date) + ", code=" + t.code; }

backup::TaskResult nan_result(const TaskParam& task, uint64_t length) {
    return {task.date, task.code, unix_millis(),
            std::vector<float>(static_cast<size_t>(length), std::numeric_limits<float>::quiet_NaN())};
}

// The request {"python_code", "task": {"date", "code"}, "expected_result_length"}.
std::string encode_request(const std::string& code_text, const TaskParam& task, uint64_t expected) {
    msgpack::Writer w;
    w.map_header(3);
    w.str("python_code");
    w.str(code_text);
    w.str("task");
    w.map_header(2);
    w.str("date");
    w.integer(task.date);
    w.str("code");
    w.str(task.code);
    w.str("expected_result_length");
    w.uinteger(expected);
    return w.take();
}

class Worker {
public:
    Worker(uint64_t id, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx)
        : id_(id),
          ends_(std::move(ends)),
          ctx_(std::move(ctx)),
          c_(*ctx_),
          script_text_(persistent_worker_script(c_.task_timeout)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run() { run_worker_rounds(*this, id_, *c_.restart_flag, *c_.manager, c_.logger); }

    // ---- the steps of the shared worker loop ----
    std::string restart_notice() const { return "Worker检测到重启信号，正在重启"; }
    bool wanted() const { return true; }  // a lowered count is seen while serving
    void child_started() {
        if (children_started_++ > 0) {
            std::lock_guard lk(c_.manager->stats_mutex);
            ++c_.manager->stats.restarts;
        }
    }
    bool serve() {
        serve_tasks();
        return restart_after_end_;
    }
    void end_child() { stop_child(); }
    bool next_child_wanted() { return !c_.interrupted->load() && note_silent_child(); }

    bool start_child(std::optional<std::string>& failure) {
        last_stderr_line_.clear();
        failure = start_worker_child(kQueueChildStart, id_, script_text_, c_.interpreter, *c_.manager, c_.logger,
                                     slot_, &last_stderr_line_);
        if (failure) return false;
        task_counter_ = 0;
        replies_ = 0;
        return true;
    }

    // After a failed start: pause a second, and give up when the run has
    // ended, this worker is no longer wanted or the starts keep failing.
    bool pause_after_start_failure(int failures, const std::string& error) {
        if (parallel::pause_after_start_failure(failures, id_, *c_.all_done, *c_.target_n_jobs, c_.logger))
            return true;
        if (failures >= kMaxChildStartFailures) {
            eprint_line("❌ Worker " + std::to_string(id_) + " 无法启动Python进程: " + error);
            std::lock_guard lk(c_.start_failures->m);
            ++c_.start_failures->workers;
            c_.start_failures->last_error = error;
        }
        return false;
    }

private:
    void log(std::string_view level, std::string_view category, const std::string& message) {
        c_.logger.log(level, id_, category, message);
    }

    // A child that took requests and ended without answering any: after
    // kMaxSilentChildren in a row the interpreter evidently cannot run the
    // worker script, and the worker gives up instead of burning the tasks.
    bool note_silent_child() {
        if (replies_ > 0 || task_counter_ == 0) {
            silent_children_ = 0;
            return true;
        }
        if (++silent_children_ < kMaxSilentChildren) return true;
        const std::string error = "the child process ended " + std::to_string(silent_children_) +
                                  " times in a row without answering" +
                                  (last_stderr_line_.empty() ? "" : " (last error output: " + last_stderr_line_ + ")");
        log("ERROR", "PROCESS_START", error);
        eprint_line("❌ Worker " + std::to_string(id_) + " 停止: " + error);
        std::lock_guard lk(c_.start_failures->m);
        ++c_.start_failures->workers;
        c_.start_failures->last_error = error;
        return false;
    }

    void comm_failure(const std::string& message) {
        log("ERROR", "COMMUNICATION", message);
        front_failed_ = true;
    }

    // Tasks are pipelined two deep when a request fits the pipe: the next
    // request waits in the child's stdin while it runs the current one, so
    // the child never idles for the round trip. The child still handles one
    // request at a time; replies come back in order.
    size_t pipeline_depth(const std::string& request_probe) const {
        const int capacity = ::fcntl(child_.stdin_fd.get(), F_GETPIPE_SZ);
        const size_t frame_size = sizeof(proc::FramePrefix) + request_probe.size();
        return capacity > 0 && frame_size + 64 <= static_cast<size_t>(capacity) ? 2 : 1;
    }

    void serve_tasks() {
        in_flight_.clear();
        held_.reset();
        front_failed_ = false;
        const size_t depth = pipeline_depth(encode_request(c_.function_code, {0, std::string(64, ' ')}, 0));
        bool draining = false;  // no further task is taken from the queue
        for (;;) {
            while (!draining && in_flight_.size() < depth) {
                if (c_.all_done->load()) {
                    restart_after_end_ = false;
                    draining = true;
                    break;
                }
                if (id_ >= c_.target_n_jobs->load()) {
                    log("INFO", "DECOMMISSION", "n_jobs下调，Worker #" + std::to_string(id_) + " 退出");
                    restart_after_end_ = false;
                    draining = true;
                    break;
                }
                // Wait only while the child has nothing to do.
                auto got = in_flight_.empty() ? ends_.tasks.recv_timeout(kTaskWaitSlice) : ends_.tasks.try_recv();
                if (got.status == channel::RecvStatus::Timeout) {
                    if (!in_flight_.empty()) break;
                    // An idle child is healthy: without this the monitor
                    // would take a long wait for tasks as a stale heartbeat.
                    c_.manager->update_heartbeat(id_);
                    continue;
                }
                if (got.status == channel::RecvStatus::Disconnected) {
                    restart_after_end_ = false;
                    draining = true;
                    break;
                }
                restart_after_end_ = true;
                if (c_.restart_flag->load()) {
                    // Put back and replaced with a new child, once the
                    // tasks already sent have answered.
                    held_ = std::move(*got.value);
                    draining = true;
                    break;
                }
                if (in_flight_.empty() && child_.process->has_exited_unreaped()) {
                    // The child ended while idle (its idle time-out): the
                    // task goes back uncounted and a new child is started.
                    held_ = std::move(*got.value);
                    return;
                }
                if (!send_task(std::move(*got.value))) return;
            }
            if (in_flight_.empty()) return;
            const Received r = receive_front();
            if (r == Received::Failed) return;
            if (r == Received::ChildExiting) {
                // The child ends by itself: replace it; the tasks sent
                // after this reply go back uncounted.
                restart_after_end_ = true;
                return;
            }
            if (c_.all_done->load()) {
                restart_after_end_ = false;
                draining = true;
            }
        }
    }

    // Writes the request frame; false on a failure of the child (the task
    // stays in flight and is put back).
    bool send_task(TaskParam task) {
        ++task_counter_;
        in_flight_.push_back(std::move(task));
        const TaskParam& t = in_flight_.back();
        if (in_flight_.size() == 1) {
            c_.manager->start_task(id_, t);
            c_.manager->update_heartbeat(id_);
        }
        const std::string request = encode_request(c_.function_code, t, c_.expected_result_length);
        std::string error;
        if (!proc::write_all(child_.stdin_fd.get(), proc::frame_prefix(static_cast<uint32_t>(request.size())), error)) {
            comm_failure("发送长度前缀失败: " + error);
            return false;
        }
        if (!proc::write_all(child_.stdin_fd.get(), request, error)) {
            comm_failure("发送任务数据失败: " + error);
            return false;
        }
        return true;
    }

    enum class Received { Ok, ChildExiting, Failed };

    // Reads the reply of the oldest task in flight and passes its result on.
    Received receive_front() {
        const TaskParam& task = in_flight_.front();
        const ReplyFrame frame = read_reply_frame(child_.stdout_fd.get());
        if (!frame.failure.empty()) {
            comm_failure(frame.error.empty() ? frame.failure : frame.failure + ": " + frame.error);
            return Received::Failed;
        }
        auto decoded = decode_single_result(frame.payload);
        bool exiting = false;
        if (auto* reply = std::get_if<SingleResult>(&decoded)) {
            exiting = reply->exiting;
            backup::TaskResult* result = &reply->result;
            // Stored under the task that was sent: a child's error reply
            // carries a placeholder key (date 0, empty code).
            result->date = task.date;
            result->code = task.code;
            if (!ends_.results.send(std::move(*result)))
                log("ERROR", "RESULT_SEND",
                    "任务#" + std::to_string(task_counter_) + " 结果发送失败: " + channel::kSendClosedText);
        } else {
            log("ERROR", "DESERIALIZE",
                "任务(" + task_text(task) + ") 结果解析失败: " + std::get<std::string>(decoded));
            if (!ends_.results.send(nan_result(task, c_.expected_result_length)))
                log("ERROR", "RESULT_SEND", std::string("错误结果发送失败: ") + channel::kSendClosedText);
        }
        c_.manager->finish_task(id_);
        c_.manager->update_heartbeat(id_);
        in_flight_.pop_front();
        // The child has read its script long before its first answer.
        if (replies_++ == 0) slot_.script.remove();
        if (exiting) return Received::ChildExiting;
        if (!in_flight_.empty()) c_.manager->start_task(id_, in_flight_.front());
        return Received::Ok;
    }

    void stop_child() {
        slot_.end(*c_.manager, id_);
        // The task the child was running counts as failed when the child
        // failed; tasks queued behind it, or taken for the next child, not.
        bool first = true;
        for (TaskParam& t : in_flight_) {
            put_back(std::move(t), first && front_failed_);
            first = false;
        }
        in_flight_.clear();
        if (held_) put_back(std::move(*held_), false);
        held_.reset();
        log("INFO", "PROCESS_END", "Worker结束，共处理" + std::to_string(task_counter_) + "个任务");
        slot_.reset();
    }

    void put_back(TaskParam task, bool child_failed) {
        // An interrupted run stopped the child: not the task's fault.
        if (child_failed && !c_.interrupted->load() && ++task.failed_attempts >= kMaxTaskAttempts) {
            log("ERROR", "TASK_ABANDONED",
                "任务(" + task_text(task) + ") 连续" + std::to_string(task.failed_attempts) + "次失败，记为NaN");
            eprint_line("❌ 任务(" + task_text(task) + ") 的进程连续" + std::to_string(task.failed_attempts) +
                        "次失败，结果记为NaN");
            c_.abandoned_tasks->fetch_add(1);
            if (!ends_.results.send(nan_result(task, c_.expected_result_length)))
                log("ERROR", "RESULT_SEND", std::string("错误结果发送失败: ") + channel::kSendClosedText);
            return;
        }
        log("WARN", "INCOMPLETE_TASK", "任务重回队列: " + task_text(task));
        ends_.requeue.send(std::move(task));
    }

    const uint64_t id_;
    WorkerEnds ends_;
    std::shared_ptr<const WorkerContext> ctx_;
    const WorkerContext& c_;
    const std::string script_text_;

    SupervisedChild slot_;
    proc::Child& child_ = slot_.child;
    std::deque<TaskParam> in_flight_;  // sent, reply not yet read; the front is running
    std::optional<TaskParam> held_;    // taken while a restart was requested, not sent
    bool front_failed_ = false;
    bool restart_after_end_ = false;
    int32_t task_counter_ = 0;
    uint64_t children_started_ = 0;
    uint64_t replies_ = 0;          // replies of the current child
    int silent_children_ = 0;       // consecutive children that answered nothing
    std::string last_stderr_line_;  // of the current child, read after its end
};

}  // namespace

ReplyFrame read_reply_frame(int fd) {
    ReplyFrame frame;
    uint32_t n = 0;
    if (!proc::read_frame_length(fd, n, frame.error)) {
        frame.failure = "读取结果长度失败";
    } else if (n > kMaxReplyBytes) {
        frame.failure =
            "结果长度超出上限: " + std::to_string(n) + " 字节 (上限 " + std::to_string(kMaxReplyBytes) + ")";
    } else {
        // The buffer grows with the bytes that really arrive: a damaged
        // length never costs more memory than the child has written.
        constexpr size_t kStep = size_t{1} << 20;
        for (size_t done = 0; done < n;) {
            const size_t take = std::min<size_t>(n - done, std::max(kStep, done));
            frame.payload.resize(done + take);
            if (!proc::read_exact(fd, std::span<uint8_t>(frame.payload).subspan(done, take), frame.error)) {
                frame.failure = "读取结果数据失败";
                frame.payload.clear();
                break;
            }
            done += take;
        }
    }
    return frame;
}

std::optional<std::string> start_worker_child(const ChildStartRule& rule, uint64_t worker, std::string_view script_text,
                                              const std::string& interpreter, WorkerMonitorManager& manager,
                                              const DebugLogger& logger, SupervisedChild& out,
                                              std::string* last_stderr_line) {
    try {
        out.script = create_child_script(rule.script_kind, worker, script_text);
    } catch (const std::exception& e) {
        logger.log("ERROR", worker, "SCRIPT_CREATE", std::string("创建脚本失败: ") + e.what());
        return std::string(e.what());
    }
    try {
        std::vector<std::pair<std::string, std::string>> environment;
        if (rule.single_thread_environment) environment = proc::single_thread_environment();
        out.child = proc::spawn_child({interpreter, {out.script.path()}, std::move(environment)});
    } catch (const std::exception& e) {
        logger.log("ERROR", worker, "PROCESS_START", std::string(rule.spawn_failure) + e.what());
        out.script.remove();
        return std::string(e.what());
    }
    manager.set_process(worker, out.child.process);
    manager.update_heartbeat(worker);
    if (rule.log_started)
        logger.log("INFO", worker, "PROCESS_START", "Python进程启动成功, PID: " + std::to_string(out.child.process->pid()));
    out.forwarder = std::thread(stderr_forwarder_thread, logger, worker, std::move(out.child.stderr_fd), last_stderr_line);
    return std::nullopt;
}

bool pause_after_start_failure(int failures, uint64_t worker, const std::atomic<bool>& run_over,
                               const std::atomic<uint64_t>& wanted_workers, const DebugLogger& logger) {
    if (failures >= kMaxChildStartFailures) {
        logger.log("ERROR", worker, "PROCESS_START", "连续" + std::to_string(failures) + "次启动失败，Worker退出");
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        if (run_over.load() || worker >= wanted_workers.load()) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

SupervisedChild::~SupervisedChild() {
    if (child.process && !child.process->reaped()) {
        child.process->signal(SIGKILL);
        proc::wait_for_exit(*child.process, std::chrono::milliseconds(10000), 10ms);
    }
    if (forwarder.joinable()) forwarder.join();
}

void SupervisedChild::end(WorkerMonitorManager& manager, uint64_t worker) {
    end_worker_child(child, manager, worker);
    if (forwarder.joinable()) forwarder.join();
    script.remove();
}

void end_worker_child(proc::Child& child, WorkerMonitorManager& manager, uint64_t worker) {
    std::string ignored;
    proc::write_all(child.stdin_fd.get(), proc::kStopFrame, ignored);
    proc::ProcessHandle& p = *child.process;
    // Watch for the exit without reaping, so that the number stays ours
    // until the monitor table has forgotten it.
    const auto deadline = Clock::now() + 5s;
    while (!p.has_exited_unreaped() && Clock::now() < deadline) std::this_thread::sleep_for(kExitPollStep);
    if (!p.has_exited_unreaped()) p.signal(SIGKILL);
    child.stdin_fd.close();
    manager.clear_process(worker, static_cast<uint32_t>(p.pid()));
    proc::wait_for_exit(p, std::chrono::milliseconds(10000), 10ms);
}

void run_persistent_task_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx) {
    Worker(worker, std::move(ends), std::move(ctx)).run();
}

std::thread start_persistent_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx) {
    ctx->manager->add_worker(worker);
    ctx->running->add();
    try {
        return std::thread([worker, ends = std::move(ends), ctx]() mutable {
            try {
                run_persistent_task_worker(worker, std::move(ends), ctx);
            } catch (const std::exception& e) {
                eprint_line("❌ Worker " + std::to_string(worker) + " 异常: " + e.what());
                ctx->manager->remove_worker(worker);
            }
            ctx->running->leave();
        });
    } catch (...) {
        ctx->running->leave();
        throw;
    }
}

void stderr_forwarder_thread(DebugLogger logger, uint64_t worker, proc::Fd stderr_fd, std::string* last_line) {
    proc::LineReader reader(stderr_fd.get());
    while (auto line = reader.next_line()) {
        std::string valid = utf8::lossy_per_byte(without_line_end(*line));
        logger.log("ERROR", worker, "PYTHON_STDERR", valid);
        if (last_line && !valid.empty()) *last_line = std::move(valid);
    }
}

}  // namespace korvanta::parallel

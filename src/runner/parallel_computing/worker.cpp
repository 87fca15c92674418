#include "runner/parallel_computing/worker.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/reply.hpp"
#include "runner/parallel_computing/text.hpp"
#include "error.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

constexpr auto kTaskWaitSlice = 50ms;
// A child whose last task took less than this gets its next task while it
// works (see Worker::worth_sending_ahead).
constexpr auto kSendAheadBelow = 50ms;

// Counts its worker among the run's workers without a task while set.
class FreeWorkerMark {
public:
    explicit FreeWorkerMark(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) { set(true); }
    FreeWorkerMark(const FreeWorkerMark&) = delete;
    FreeWorkerMark& operator=(const FreeWorkerMark&) = delete;
    ~FreeWorkerMark() { set(false); }
    void set(bool free) {
        if (free == free_) return;
        free_ = free;
        if (free) count_->fetch_add(1);
        else count_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
    bool free_ = false;
};

class Worker {
public:
    Worker(uint64_t id, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx)
        : id_(id),
          ends_(std::move(ends)),
          ctx_(std::move(ctx)),
          c_(*ctx_),
          p_(*c_.protocol),
          events_(monitored_child(c_.manager, c_.logger, id_)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run() {
        int start_failures = 0;
        for (;;) {
            bool raised = true;
            if (c_.restart_flag->compare_exchange_strong(raised, false)) log("INFO", "RESTART", p_.restart_notice());
            if (retired()) break;
            if (std::optional<std::string> failure = start_child()) {
                if (!pause_after_start_failure(++start_failures, *failure)) break;
                continue;
            }
            start_failures = 0;
            count_restart();
            // Nothing is sent before the child is ready: a task written to a
            // child still starting would run there even when the start fails.
            readiness_ = await_ready();
            restart_after_end_ = readiness_ != Readiness::Abandoned;
            if (readiness_ == Readiness::Ready) serve_tasks();
            stop_child();
            if (children_without_run_ >= kMaxSilentChildren) {
                const std::string error = error_output_.last() + " (" + std::to_string(children_without_run_) +
                                          " child processes in a row)";
                log("ERROR", "PROCESS_START", error);
                give_up("❌ Worker " + std::to_string(id_) + " 停止: ", error, true);
                break;
            }
            if (!restart_after_end_ || c_.all_done->load() || !note_silent_child()) break;
        }
        c_.manager->remove_worker(id_);
    }

private:
    void log(std::string_view level, std::string_view category, const std::string& message) {
        c_.logger.log(level, id_, category, message);
    }

    // True (with the protocol's record) once the worker count is at or
    // below this worker's number.
    bool retired() {
        const uint64_t count = c_.target_n_jobs->load();
        if (id_ < count) return false;
        log("INFO", p_.retire_category(), p_.retire_line(id_, count));
        return true;
    }

    std::optional<std::string> start_child() {
        error_output_.clear();
        std::optional<std::string> failure =
            start_worker_child(p_.child_start(), id_, p_.script_text(), c_.interpreter, events_, slot_,
                               &error_output_, &start_refused_by_system_);
        if (failure) return failure;
        task_counter_ = 0;
        return std::nullopt;
    }

    void count_restart() {
        if (children_started_++ == 0) return;
        std::lock_guard lk(c_.manager->stats_mutex);
        ++c_.manager->stats.restarts;
    }

    // After a failed start: pause a second, and give up when the run has
    // ended, this worker is no longer wanted or the starts keep failing.
    bool pause_after_start_failure(int failures, const std::string& error) {
        if (parallel::pause_after_start_failure(failures, id_, *c_.all_done, *c_.target_n_jobs, c_.logger))
            return true;
        if (failures >= kMaxChildStartFailures)
            give_up("❌ Worker " + std::to_string(id_) + " 无法启动Python进程: ", error, start_refused_by_system_);
        return false;
    }

    // A child that ended before it was ready (it never wrote its ready
    // frame): the interpreter cannot run the child program (a missing
    // package, the wrong interpreter). After kMaxSilentChildren in a row the
    // worker gives up instead of trying on for ever. A child that wrote
    // something else first, or that was stopped for not becoming ready
    // within the start-up limit, makes it give up at once: the next start
    // would do the same. Only a child that became ready resets the count (a
    // restart request never does: a child is replaced only once ready).
    bool note_silent_child() {
        if (readiness_ == Readiness::Ready) {
            silent_children_ = 0;
            return true;
        }
        if (readiness_ == Readiness::Refused) {
            log("ERROR", "PROCESS_START", refusal_);
            give_up("❌ Worker " + std::to_string(id_) + " 停止: ", refusal_);
            return false;
        }
        if (killed_for_ == "heartbeat_timeout") {
            const std::string error = not_ready_in_time_text(c_.manager->health_check_interval);
            log("ERROR", "PROCESS_START", error);
            give_up("❌ Worker " + std::to_string(id_) + " 停止: ", error);
            return false;
        }
        // A child the monitor killed did not end by itself: say so. One
        // that was refused a thread, a process or memory on its way up (its
        // imports under an address-space limit, OpenBLAS under a process
        // limit, which then raises SIGINT) died of a limit, whatever its
        // last line: no other interpreter would mend that.
        const std::string& limit = error_output_.limit_line();
        const bool died_of_a_limit = killed_for_.empty() && !limit.empty();
        const std::string last_error = !killed_for_.empty() ? "killed by the monitor: " + killed_for_
                                       : died_of_a_limit    ? "refused by a limit of the system: " + limit
                                       : error_output_.empty() ? std::string()
                                                               : "last error output: " + error_output_.last();
        if (!last_error.empty()) {
            std::lock_guard lk(c_.start_failures->m);
            c_.start_failures->last_child_error = last_error;
            c_.start_failures->last_child_refused_by_system = died_of_a_limit;
        }
        if (++silent_children_ < kMaxSilentChildren) return true;
        const std::string error = (died_of_a_limit ? "the child process died of a limit of the system before it answered, "
                                                   : "the child process ended ") +
                                  std::to_string(silent_children_) + " times in a row" +
                                  (died_of_a_limit ? "" : " without answering") +
                                  ended_before_ready_text(last_exit_status_) +
                                  (last_error.empty() ? "" : " (" + last_error + ")") +
                                  forked_off_advice(last_exit_status_);
        log("ERROR", "PROCESS_START", error);
        give_up("❌ Worker " + std::to_string(id_) + " 停止: ", error, died_of_a_limit);
        return false;
    }

    void give_up(const std::string& notice, const std::string& error, bool refused_by_system = false) {
        eprint_line(notice + error);
        std::lock_guard lk(c_.start_failures->m);
        ++c_.start_failures->workers;
        c_.start_failures->last_error = error;
        c_.start_failures->refused_by_system = refused_by_system;
    }

    // Takes the next task for the child, or says why not. A child is sent
    // one task at a time, the next once it has answered, except that a
    // child whose tasks are short gets its next task while it works on one
    // (see worth_sending_ahead): a task never waits behind another while
    // some other worker has none. `wait`: wait a moment for a task when
    // none is queued.
    enum class Take { Task, Wait, Leave, Replace };
    Take take_task(std::optional<TaskParam>& taken, bool wait) {
        if (c_.all_done->load()) return leave();
        if (p_.retires_between_tasks() && retired()) return leave();
        auto got = wait ? ends_.tasks.recv_timeout(kTaskWaitSlice) : ends_.tasks.try_recv();
        if (got.status == channel::RecvStatus::Timeout) {
            // An idle child is healthy: without this the monitor would take
            // a long wait for tasks as a stale heartbeat.
            if (wait) {
                c_.manager->update_heartbeat(id_);
                waited_ = true;
            }
            return Take::Wait;
        }
        if (got.status == channel::RecvStatus::Disconnected) return leave();
        restart_after_end_ = true;
        // Put back uncounted: a task taken as the run ended, or while a
        // restart is asked for.
        held_ = std::move(*got.value);
        if (c_.all_done->load()) return leave();
        // A restart request, or a child that ended while idle (its idle
        // time-out; a child that answered a moment ago has not): the child
        // is replaced before the task is sent.
        if (c_.restart_flag->load() || (std::exchange(waited_, false) && child_.process->has_exited_unreaped()))
            return Take::Replace;
        taken = std::move(held_);
        held_.reset();
        return Take::Task;
    }

    Take leave() {
        restart_after_end_ = false;
        leaving_ = true;
        return Take::Leave;
    }

    // Whether the child gets a further task while it runs one: only when
    // its last task was short (a round trip between tasks then costs it a
    // noticeable share of its time; behind a long task a sent-ahead task
    // would wait long) and more tasks wait than there are workers without
    // a task (those take them at once).
    bool worth_sending_ahead() const {
        if (!running_ || ahead_ || stop_sending_ || !last_task_took_ || *last_task_took_ >= kSendAheadBelow)
            return false;
        return ends_.tasks.queued() > c_.free_workers->load();
    }

    void serve_tasks() {
        running_.reset();
        ahead_.reset();
        held_.reset();
        running_failed_ = false;
        restart_after_end_ = false;
        stop_sending_ = false;
        leaving_ = false;
        last_task_took_.reset();
        waited_ = true;
        for (;;) {
            if (!running_) {
                if (stop_sending_) return;
                std::optional<TaskParam> task;
                const Take take = take_task(task, true);
                if (take == Take::Wait) continue;
                if (take != Take::Task || !send_task(std::move(*task))) return;
            }
            if (worth_sending_ahead()) {
                std::optional<TaskParam> task;
                const Take take = take_task(task, false);
                // A child that failed meanwhile is found by the read of
                // the running task's reply, which counts that failure
                // against the running task (the one sent ahead goes back).
                if (take == Take::Leave || take == Take::Replace ||
                    (take == Take::Task && !send_task(std::move(*task))))
                    stop_sending_ = true;
            }
            const Received r = receive_reply();
            if (r == Received::Failed) return;
            // The child ends by itself after this reply: replace it (unless
            // the worker leaves).
            if (r == Received::ChildExiting) {
                restart_after_end_ = !leaving_;
                return;
            }
        }
    }

    // Writes the request frame of a task that runs at once, or after the
    // running one (sent ahead); false on a failure of the child (the task
    // is put back).
    bool send_task(TaskParam task) {
        ++task_counter_;
        std::optional<TaskParam>& slot = running_ ? ahead_ : running_;
        slot = std::move(task);
        const TaskParam& t = *slot;
        if (&slot == &running_) begin_running();
        c_.manager->update_heartbeat(id_);
        std::string request = p_.encode_request(c_.function_code, t, c_.expected_result_length);
        // A partial's bound values go to each child once, with its first task.
        if (task_counter_ == 1 && !c_.bound_values.empty())
            request = with_bound_values(std::move(request), c_.bound_values);
        // The length and the request in one write.
        std::string frame(sizeof(proc::FramePrefix), '\0');
        const proc::FramePrefix prefix = proc::frame_prefix(static_cast<uint32_t>(request.size()));
        std::copy(prefix.begin(), prefix.end(), frame.begin());
        frame += request;
        std::string error;
        size_t written = 0;
        if (proc::write_all(child_.stdin_fd.get(), frame, error, *child_.process, &written)) return true;
        // A child that ended between tasks never ran this one.
        const auto failed_step =
            written < sizeof(proc::FramePrefix) ? TaskProtocol::Step::SendLength : TaskProtocol::Step::SendRequest;
        log("ERROR", "COMMUNICATION", p_.communication_failure(failed_step, t, {}, error));
        if (&slot == &ahead_) held_ = take_back_ahead();
        return false;
    }

    // The task sent ahead, which its child never began: it goes back
    // uncounted.
    std::optional<TaskParam> take_back_ahead() {
        std::optional<TaskParam> ahead = std::exchange(ahead_, std::nullopt);
        if (ahead) --task_counter_;
        return ahead;
    }

    // The running task's time counts from here: when it was sent, or, sent
    // ahead, when the child answered the one before it (and so began it).
    void begin_running() {
        running_since_ = Clock::now();
        c_.manager->start_task(id_, *running_);
        free_mark_.set(false);
    }

    // Ok: the reply was passed on (and the next task sent, when one was
    // queued; no further one once stop_sending_ is raised).
    enum class Received { Ok, ChildExiting, Failed };

    // Waits for the ready frame a new child writes once its start-up is
    // over. The start-up rule is the monitor's: a child that is not ready
    // within three health-check intervals is stopped. Abandoned when the run
    // ends or the worker is no longer wanted meanwhile.
    enum class Readiness { Ready, Abandoned, Ended, Refused };
    Readiness await_ready() {
        const int out = child_.stdout_fd.get();
        proc::ProcessHandle& process = *child_.process;
        for (;;) {
            const proc::PipeWait w = proc::wait_for_pipe(out, process, false, kTaskWaitSlice);
            if (w == proc::PipeWait::Ready) break;
            if (w == proc::PipeWait::ChildEnded) return child_not_ready("failed to fill whole buffer");
            if (c_.all_done->load() || (p_.retires_between_tasks() && retired())) {
                // Recorded only after an interrupt stopped the run's children:
                // stopped now, not after the stop frame's wait.
                if (c_.interrupted->load()) process.signal(SIGTERM);
                return Readiness::Abandoned;
            }
        }
        proc::FramePrefix prefix{};
        std::string error;
        const bool whole_prefix = proc::read_exact(out, prefix, error, process);
        std::string first(prefix.begin(), prefix.end());
        if (!whole_prefix) return first_output_refused(first.substr(0, first.find('\0')), error);
        const uint32_t n = proc::frame_length(prefix);
        if (n == 0 || n > kMaxReadyFrameBytes) return first_output_refused(first, {});
        std::string payload(n, '\0');
        if (!proc::read_exact(out, {reinterpret_cast<uint8_t*>(payload.data()), n}, error, process))
            return first_output_refused(first, error);
        int64_t named_pid = 0;
        if (!is_ready_frame({reinterpret_cast<const uint8_t*>(payload.data()), n}, &named_pid))
            return first_output_refused(first + payload, {});
        process.name_process(named_pid);
        // The interpreter runs the child program.
        c_.children_answered->store(true);
        c_.manager->child_ready(id_);
        return Readiness::Ready;
    }

    Readiness child_not_ready(const std::string& error) {
        log("ERROR", "COMMUNICATION", "等待子进程就绪失败: 读取结果长度失败: " + error);
        return Readiness::Ended;
    }

    // The child wrote `first` (and what follows it at once) where its ready
    // frame belongs; `error` is set when it ended before a whole frame.
    Readiness first_output_refused(std::string first, const std::string& error) {
        if (first.empty()) return child_not_ready(error);
        collect_more_output(first);
        // The ready frame that followed the stray output is no part of it.
        static constexpr std::string_view kReadyMapStart("\x82\xa5ready", 7);
        if (const size_t at = first.find(kReadyMapStart); at != std::string::npos && at > sizeof(proc::FramePrefix))
            first.resize(at - sizeof(proc::FramePrefix));
        refusal_ = first_output_text(first);
        log("ERROR", "COMMUNICATION", "子进程的第一帧不是就绪信号: " + refusal_);
        return Readiness::Refused;
    }

    // Up to kShownFirstOutputBytes of what the child writes within a moment.
    void collect_more_output(std::string& text) {
        const int out = child_.stdout_fd.get();
        char buf[256];
        const auto until = Clock::now() + 200ms;
        while (text.size() < kShownFirstOutputBytes && Clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (proc::wait_for_pipe(out, *child_.process, false, left) != proc::PipeWait::Ready) break;
            const ssize_t n = ::read(out, buf, std::min(sizeof buf, kShownFirstOutputBytes - text.size()));
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads the reply of the running task and passes its answer on.
    Received receive_reply() {
        const ReplyFrame frame = read_reply_frame(child_.stdout_fd.get(), child_.process.get());
        if (!frame.failure.empty()) {
            log("ERROR", "COMMUNICATION",
                p_.communication_failure(TaskProtocol::Step::ReadReply, *running_, frame.failure, frame.error));
            running_failed_ = true;
            return Received::Failed;
        }
        const TaskParam task = std::move(*running_);
        running_.reset();
        children_without_run_ = 0;
        last_task_took_ = Clock::now() - running_since_;
        const int32_t task_number = task_counter_;
        TaskProtocol::Decoded decoded = p_.decode_reply(task, frame.payload, c_.expected_result_length);
        if (decoded.timed_out) c_.manager->record_child_timeout(id_);
        c_.manager->finish_task(id_);
        c_.manager->update_heartbeat(id_);
        Received next = decoded.exiting ? Received::ChildExiting : Received::Ok;
        if (next == Received::ChildExiting) {
            events_.stopping(static_cast<uint32_t>(child_.process->pid()));
            if (ahead_) held_ = take_back_ahead();
        } else if (ahead_) {
            running_ = std::move(ahead_);
            ahead_.reset();
            begin_running();
        } else if (!stop_sending_) {
            // The child has answered: it gets its next task before this
            // answer is passed on, so that it does not wait meanwhile.
            std::optional<TaskParam> queued;
            const Take take = take_task(queued, false);
            if (take == Take::Task && !send_task(std::move(*queued))) next = Received::Failed;
            if (take == Take::Leave || take == Take::Replace) stop_sending_ = true;
        }
        if (!running_) free_mark_.set(true);
        if (!decoded.failure.empty()) log("ERROR", "DESERIALIZE", decoded.failure);
        decoded.answer.failed = note_outcome(task, decoded);
        if (!ends_.answers.send(std::move(decoded.answer)))
            log("ERROR", "RESULT_SEND", p_.result_send_failure(task_number, !decoded.failure.empty()));
        return next;
    }

    // Counts the task's outcome for the end-of-run lines; true when it failed.
    bool note_outcome(const TaskParam& task, const TaskProtocol::Decoded& d) {
        TaskTally& tally = *c_.tally;
        if (!d.task_error.empty()) {
            tally.note(tally.failed, p_.task_label(task) + ": " + d.task_error);
            return true;
        }
        if (!d.returned_type.empty()) {
            tally.note(tally.no_list, p_.task_label(task) + ": " + d.returned_type);
            return true;
        }
        if (d.dropped_rows > 0)
            tally.note_rows(tally.long_codes, p_.task_label(task) + ", code=" + d.first_dropped_code, d.dropped_rows);
        // A task that answered without rows has nothing padded or cut.
        if (d.answer.results.empty()) {
            if (d.dropped_rows == 0) tally.note(tally.no_rows, p_.task_label(task));
            return false;
        }
        const uint64_t expected = c_.expected_result_length;
        if (d.returned_values && *d.returned_values != expected)
            tally.note_values(*d.returned_values < expected ? tally.short_rows : tally.long_rows, p_.task_label(task),
                              *d.returned_values);
        return false;
    }

    void stop_child() {
        slot_.end(events_);
        last_exit_status_ = child_.process->exit_status();
        // The task the child was running counts as failed when the child
        // failed while running it. A child stopped for the task's time-out
        // ends the task as timed out, where the runner stores such a task. A
        // task taken for the next child never counts.
        const ChildKill kill = c_.manager->end_child(id_);
        killed_for_ = kill.reason;
        killed_after_ = kill.task_runtime;
        if (running_ && kill.reason.empty() && exited_with(last_exit_status_, kNotRunStatus)) {
            // The function never ran: the task goes back as it came.
            ++children_without_run_;
            put_back(std::move(*running_), false, {});
            running_.reset();
        }
        if (running_ && !(running_failed_ && killed_for_ == "task_timeout" && end_as_timed_out(*running_)))
            put_back(std::move(*running_), running_failed_, killed_for_);
        running_.reset();
        // Sent ahead or taken for the next child: never run here.
        if (std::optional<TaskParam> ahead = take_back_ahead()) put_back(std::move(*ahead), false, {});
        if (held_) put_back(std::move(*held_), false, {});
        held_.reset();
        free_mark_.set(true);
        log("INFO", "PROCESS_END", p_.process_end_line(task_counter_));
        slot_.reset();
    }

    // Answers a task the monitor stopped for its time-out as the child's own
    // time-out does, once; false (the task goes back) when the runner keeps
    // no answer for a timed-out task, or the run was interrupted.
    bool end_as_timed_out(const TaskParam& task) {
        if (c_.interrupted->load()) return false;
        std::optional<Answer> answer = p_.timed_out_answer(task, c_.expected_result_length);
        if (!answer) return false;
        c_.tally->note(c_.tally->failed, p_.task_label(task) + ": " + timed_out_text());
        // The child's own time-out writes this line; a child held in native
        // code could not, and the log keeps one line per failed task.
        log("ERROR", "TASK_TIMEOUT",
            "Task timeout for " + std::to_string(task.date) + ", " + task.code + " after " +
                std::to_string(c_.manager->task_timeout.count()) + "s");
        answer->failed = true;
        if (!ends_.answers.send(std::move(*answer)))
            log("ERROR", "RESULT_SEND", p_.result_send_failure(task_counter_, true));
        return true;
    }

    // The time the task ran before the monitor stopped it.
    std::string timed_out_text() const { return "timed out after " + seconds_text(killed_after_); }

    // `killed_for`: why the monitor killed the child, if it did.
    void put_back(TaskParam task, bool child_failed, const std::string& killed_for) {
        // An interrupted run stopped the child: not the task's fault.
        if (child_failed && !c_.interrupted->load() && ++task.failed_attempts >= kMaxTaskAttempts) {
            log("ERROR", "TASK_ABANDONED", p_.given_up_record(task, task.failed_attempts));
            c_.abandoned_tasks->fetch_add(1);
            c_.tally->note(c_.tally->failed,
                           p_.task_label(task) + ": " + given_up_reason(task.failed_attempts, killed_for));
            Answer answer = p_.given_up_answer(task, c_.expected_result_length);
            answer.failed = true;
            if (!ends_.answers.send(std::move(answer)))
                log("ERROR", "RESULT_SEND", p_.result_send_failure(task_counter_, true));
            return;
        }
        if (std::optional<std::string> line = p_.put_back_line(task)) log("WARN", "INCOMPLETE_TASK", *line);
        ends_.requeue.send(std::move(task));
    }

    std::string given_up_reason(uint32_t attempts, const std::string& killed_for) const {
        std::string why = "its child process ended while running it";
        if (killed_for == "task_timeout")
            why = timed_out_text();
        else if (!killed_for.empty())
            why = "its child process was stopped: " + killed_for;
        return "given up after " + std::to_string(attempts) + " attempts (" + why + ")";
    }

    const uint64_t id_;
    WorkerEnds ends_;
    std::shared_ptr<const WorkerContext> ctx_;
    const WorkerContext& c_;
    const TaskProtocol& p_;
    const ChildEvents events_;

    SupervisedChild slot_;
    proc::Child& child_ = slot_.child;
    std::optional<TaskParam> running_;  // sent, its reply not yet read
    std::optional<TaskParam> ahead_;    // sent after it, not yet begun by the child
    std::optional<TaskParam> held_;     // taken but not sent; put back uncounted
    Clock::time_point running_since_{};
    std::optional<Clock::duration> last_task_took_;  // of the current child
    FreeWorkerMark free_mark_{c_.free_workers};
    bool running_failed_ = false;       // its child ended while running it
    bool stop_sending_ = false;         // the worker leaves or replaces its child after the tasks sent
    bool leaving_ = false;              // the worker leaves once its child has ended
    bool waited_ = false;               // the child has been idle since its last task
    bool restart_after_end_ = false;
    int32_t task_counter_ = 0;
    uint64_t children_started_ = 0;
    Readiness readiness_ = Readiness::Abandoned;  // of the current child
    std::string refusal_;           // what the current child wrote where its ready frame belongs
    int silent_children_ = 0;       // consecutive children that ended before they were ready
    int children_without_run_ = 0;  // consecutive children that could not run the function (kNotRunStatus)
    bool start_refused_by_system_ = false;  // the last failed start was refused by a limit
    std::string killed_for_;        // why the monitor killed the last child, if it did
    Clock::duration killed_after_{};  // how long its task had run then
    proc::ErrorTail error_output_;  // of the current child, read after its end
    std::optional<int> last_exit_status_;  // of the last child, once reaped
};

}  // namespace

void run_task_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx) {
    Worker(worker, std::move(ends), std::move(ctx)).run();
}

std::thread start_task_worker(uint64_t worker, WorkerEnds ends, std::shared_ptr<const WorkerContext> ctx) {
    ctx->manager->add_worker(worker);
    return interruption::start_watched_thread(
        *ctx->watch,
        [worker, ends = std::move(ends), ctx]() mutable {
            try {
                run_task_worker(worker, std::move(ends), ctx);
            } catch (const std::exception& e) {
                eprint_line("❌ Worker " + std::to_string(worker) + " 异常: " + e.what());
                ctx->manager->remove_worker(worker);
            }
        },
        [&] { ctx->manager->remove_worker(worker); });
}

}  // namespace korvanta::parallel

#include "runner/simple_parallel.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "core/file_paths.hpp"
#include "core/msgpack.hpp"
#include "core/numeric.hpp"
#include "core/quoted.hpp"
#include "core/script_files.hpp"
#include "embedded/runner/simple_worker.py.hpp"
#include "error.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker.hpp"
#include "runner/parallel_computing/worker_script.hpp"

namespace korvanta::simple_parallel {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) + 1 - first);
}

// A line of the child's standard output, or nullopt for a read failure.
using StdoutMessage = std::optional<std::string>;

// The stream ends with the child, whoever else holds the pipe.
void stdout_reader(proc::Fd out, std::shared_ptr<proc::ProcessHandle> child, channel::Sender<StdoutMessage> lines) {
    proc::LineReader reader(out.get(), std::move(child));
    for (;;) {
        std::optional<std::string> line = reader.next_line();
        if (!line) {
            if (reader.failed()) lines.send(std::nullopt);
            return;
        }
        if (!utf8::is_valid(*line)) {
            lines.send(std::nullopt);
            return;
        }
        if (!lines.send(std::move(*line))) return;
    }
}

// The simple runner's log takes only errors; its children are kept for Ctrl-C.
parallel::ChildEvents simple_child(std::shared_ptr<SimpleLogger> logger, uint64_t worker,
                                   std::shared_ptr<RunChildren> children) {
    parallel::ChildEvents events;
    events.log = [logger, worker](std::string_view, std::string_view category, const std::string& message) {
        logger->log_error(worker, category, message);
    };
    events.started = [children](const std::shared_ptr<proc::ProcessHandle>& process) {
        if (children) children->add(process);
    };
    events.ending = [](uint32_t) {};
    return events;
}

}  // namespace

// ---- SimpleLogger -------------------------------------------------------------------

std::shared_ptr<SimpleLogger> SimpleLogger::create(const std::string& path) {
    const int fd = file_paths::open_for_writing(path, O_CREAT | O_TRUNC, "创建日志文件失败 " + path + ": ").release();
    if (fd < 0) throw_io("创建日志文件失败 " + path + ": " + proc::os_error_text(errno));
    return std::shared_ptr<SimpleLogger>(new SimpleLogger(fd));
}

SimpleLogger::~SimpleLogger() { ::close(fd_); }

void SimpleLogger::log_error(uint64_t worker, std::string_view category, std::string_view message) {
    std::string line;
    line.append("[").append(parallel::now_text()).append("] [Worker ").append(std::to_string(worker));
    line.append("] [").append(category).append("] ").append(message).push_back('\n');
    std::lock_guard lk(m_);
    std::string ignored;
    proc::write_all(fd_, line, ignored);
}

// ---- pieces of the protocol -------------------------------------------------------------

uint64_t task_timeout_from_value(const char* value) {
    const std::optional<uint64_t> seconds = value ? parse_decimal_u64(value) : std::nullopt;
    return seconds && *seconds != 0 ? *seconds : kDefaultTaskTimeoutSecs;
}

std::string_view worker_script() {
    static const std::string text = parallel::with_bound_values_helper(embedded::simple_worker_py);
    return text;
}

std::string encode_task(std::string_view function_code, const TaskParam& task) {
    msgpack::Writer w;
    w.map_header(2);
    w.str("python_code");
    w.str(function_code);
    w.str("task");
    w.map_header(2);
    w.str("date");
    w.str(task.date);
    w.str("code");
    w.str(task.code);
    return w.take();
}

constexpr std::string_view kNotLoaded = "NOT_LOADED";

Ack classify_ack(std::string_view line) {
    const std::string_view word = trim(line);
    if (word == "DONE") return Ack::Done;
    if (word == "FAILED") return Ack::Failed;
    if (word.starts_with(kNotLoaded) && (word.size() == kNotLoaded.size() || word[kNotLoaded.size()] == ' '))
        return Ack::NotLoaded;
    return Ack::Other;
}

std::string_view not_loaded_reason(std::string_view line) { return trim(trim(line).substr(kNotLoaded.size())); }

std::string quote_line(std::string_view line) { return text::debug_quoted(line); }

std::optional<int64_t> ready_line_pid(std::string_view line) {
    const std::string_view word = trim(line);
    if (word == kReadyLine) return 0;
    if (!word.starts_with(kReadyLine) || word.size() == kReadyLine.size() || word[kReadyLine.size()] != ' ')
        return std::nullopt;
    const std::string_view digits = trim(word.substr(kReadyLine.size()));
    int64_t pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// ---- the worker ----------------------------------------------------------------------------

void RunChildren::add(std::shared_ptr<proc::ProcessHandle> p) {
    {
        std::lock_guard lk(m);
        if (!stopping.load()) {
            processes.push_back(std::move(p));
            return;
        }
    }
    interruption::stop_children({std::move(p)});
}

void RunChildren::stop_all() {
    std::vector<std::shared_ptr<proc::ProcessHandle>> all;
    {
        // Under the lock: a child is either among these or stopped by add.
        std::lock_guard lk(m);
        stopping.store(true);
        all = processes;
    }
    interruption::stop_children(all);
}

namespace {

std::string exit_status_text(proc::ProcessHandle& process) {
    const std::optional<int> status = process.exit_status();
    if (!status) return "its exit status is unknown";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

using namespace std::chrono_literals;

// One child of a worker, with the reader of its standard output and the
// last lines of its standard error.
struct SimpleChild {
    parallel::SupervisedChild slot;
    std::thread out_thread;
    channel::Receiver<StdoutMessage> lines;
    proc::ErrorTail errors;

    SimpleChild() = default;
    SimpleChild(const SimpleChild&) = delete;
    SimpleChild& operator=(const SimpleChild&) = delete;
    // Left with a live child only by an unexpected failure: the reader ends
    // with the child.
    ~SimpleChild() {
        if (!out_thread.joinable()) return;
        if (slot.child.process && !slot.child.process->reaped()) slot.child.process->signal(SIGKILL);
        out_thread.join();
    }
    void end(const parallel::ChildEvents& events) {
        slot.end(events);
        if (out_thread.joinable()) out_thread.join();
    }
};

// Why a worker has no child that serves: the text, and whether a limit of
// the system refused it (a process, a thread, memory), which a later start
// may find lifted.
struct StartFailure {
    std::string why;
    bool refused_by_system = false;
};

class SimpleWorker {
public:
    SimpleWorker(uint64_t worker, channel::Receiver<TaskParam> tasks, channel::Sender<Outcome> progress,
                 const WorkerSetup& setup)
        : worker_(worker),
          tasks_(std::move(tasks)),
          progress_(std::move(progress)),
          setup_(setup),
          logger_(*setup.logger),
          events_(simple_child(setup.logger, worker, setup.children)),
          timeout_secs_(task_timeout_from_value(std::getenv(kTaskTimeoutVariable))) {}

    // A start the system refused is tried again, a second apart, as the
    // queue runner's workers do: under a process limit the workers' starts
    // crowd each other out, and those that give up leave room for the rest
    // (the last worker left of several tries once more as long again). The
    // worker gives up when its starts keep failing, or at once for any other
    // failure (the interpreter cannot run the child).
    void run() {
        if (setup_.losses) setup_.losses->join_run();
        uint64_t left = 0;
        bool last_round = false;
        for (int failures = 1;; ++failures) {
            std::optional<StartFailure> failed = start_child();
            if (!failed) serve_and_end();
            const bool refused = failed && failed->refused_by_system;
            // Served, stopped, or every task has gone to another worker:
            // nothing is left undone here.
            if (!failed || stopping() || (refused && tasks_.queued() == 0)) {
                leave_run(left);
                return;
            }
            if (refused && failures < parallel::kMaxChildStartFailures) {
                if (pause_a_second()) continue;
                leave_run(left);  // stopped meanwhile
                return;
            }
            if (refused && !last_round && !leave_run(left, true)) {
                last_round = true;
                failures = 0;
                continue;
            }
            if (!refused || last_round) leave_run(left);
            give_up(*failed, left);
            return;
        }
    }

private:
    bool stopping() const { return setup_.children && setup_.children->stopping.load(); }

    // Leaves the run (RunLosses::leave_run); `left`: the workers that stay.
    bool leave_run(uint64_t& left, bool unless_last = false) {
        return !setup_.losses || setup_.losses->leave_run(unless_last, left);
    }

    void lost(uint64_t RunLosses::*count) {
        if (setup_.losses) setup_.losses->note(count);
    }

    bool pause_a_second() {
        for (int i = 0; i < 10; ++i) {
            if (stopping()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return !stopping();
    }

    // `left`: the workers that stay in the run.
    void give_up(const StartFailure& failed, uint64_t left) {
        if (!setup_.losses) return;
        setup_.losses->note_start_failure(failed.why, failed.refused_by_system);
        // The run goes on with the children it has: say how many workers go on.
        if (failed.refused_by_system)
            parallel::eprint_line("❌ Worker " + std::to_string(worker_) + " 无法启动Python进程: " + failed.why + " (" +
                                  parallel::count_text(left, "worker goes on", "workers go on") + ")");
    }

    // The next line within `seconds` (a deadline beyond the clock's range
    // waits without limit).
    channel::Received<StdoutMessage> next_line(uint64_t seconds) {
        channel::Receiver<StdoutMessage>& lines = child_->lines;
        const auto now = Clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
        return static_cast<uint64_t>(room.count()) <= seconds
                   ? channel::Received<StdoutMessage>{channel::RecvStatus::Value, lines.recv()}
                   : lines.recv_deadline(now + std::chrono::seconds(seconds));
    }

    // A child with its reader, ready for its first task; otherwise why not,
    // with nothing of it left running.
    std::optional<StartFailure> start_child() {
        child_ = std::make_unique<SimpleChild>();
        bool refused = false;
        if (std::optional<std::string> failure =
                parallel::start_worker_child(parallel::kSimpleChildStart, worker_, worker_script(), setup_.interpreter,
                                             events_, child_->slot, &child_->errors, &refused))
            return StartFailure{std::move(*failure), refused};
        proc::Child& child = child_->slot.child;
        auto [line_tx, lines] = channel::unbounded<StdoutMessage>();
        child_->lines = std::move(lines);
        // No reader, no run: the child is ended, and the start failed.
        try {
            child_->out_thread = std::thread(stdout_reader, std::move(child.stdout_fd), child.process, std::move(line_tx));
        } catch (const std::system_error& e) {
            const std::string failure =
                "the thread that reads the child's output could not start: " + proc::os_error_text(e.code().value());
            logger_.log_error(worker_, "PROCESS_START", failure);
            child_->end(events_);
            return StartFailure{failure, true};
        }
        std::optional<std::string> not_ready = await_ready();
        if (!not_ready) return std::nullopt;
        if (!stopping()) logger_.log_error(worker_, "PROCESS_START", not_ready->empty() ? "子进程在就绪前退出" : *not_ready);
        child_->end(events_);
        if (!not_ready->empty()) return StartFailure{std::move(*not_ready), false};
        return ended_before_ready();
    }

    // Nothing is sent before the child is ready: a child that cannot start
    // the interpreter or its imports, or that hangs, runs no task and is the
    // interpreter's failure, never a task's. Empty: it ended before it was
    // ready (said once it is reaped).
    std::optional<std::string> await_ready() {
        proc::ProcessHandle& process = *child_->slot.child.process;
        const uint64_t limit = start_up_limit_secs(timeout_secs_);
        const channel::Received<StdoutMessage> got = next_line(limit);
        if (got.status == channel::RecvStatus::Timeout) {
            process.signal(SIGKILL);
            return "the child process did not become ready within " + std::to_string(limit) + "s";
        }
        if (got.value && *got.value) {
            if (std::optional<int64_t> pid = ready_line_pid(**got.value)) {
                process.name_process(*pid);
                return std::nullopt;
            }
            process.signal(SIGKILL);
            return parallel::first_output_text(**got.value);
        }
        return std::string();
    }

    // A child that was refused a thread, a process or memory on its way up
    // died of a limit; any other lacks what the child program needs.
    StartFailure ended_before_ready() const {
        proc::ProcessHandle& process = *child_->slot.child.process;
        const proc::ErrorTail& errors = child_->errors;
        if (!errors.limit_line().empty())
            return {"the child process died of a limit of the system before it was ready (" +
                        exit_status_text(process) + "; refused by a limit of the system: " + errors.limit_line() + ")",
                    true};
        std::string why = "the child process ended before it was ready (" + exit_status_text(process);
        if (!errors.empty()) why += "; last error output: " + errors.last();
        return {why + ")" + parallel::forked_off_advice(process.exit_status()), false};
    }

    void serve_and_end() {
        try {
            serve();
        } catch (...) {
            child_->slot.child.process->signal(SIGKILL);
            child_->end(events_);
            throw;
        }
        child_->end(events_);
    }

    void serve() {
        proc::Child& child = child_->slot.child;
        const int in = child.stdin_fd.get();
        bool first_task = true;
        while (!stopping()) {
            std::optional<TaskParam> task = tasks_.recv();
            if (!task || stopping()) break;
            std::string payload = encode_task(setup_.function_code, *task);
            // A partial's bound values go to the child once, with its first task.
            if (std::exchange(first_task, false) && !setup_.bound_values.empty())
                payload = parallel::with_bound_values(std::move(payload), setup_.bound_values);
            std::string error;
            if (!proc::write_all(in, proc::frame_prefix(static_cast<uint32_t>(payload.size())), error,
                                 *child.process)) {
                logger_.log_error(worker_, "COMMUNICATION", "写入任务长度失败");
                lost(&RunLosses::broken);
                break;
            }
            if (!proc::write_all(in, payload, error, *child.process)) {
                logger_.log_error(worker_, "COMMUNICATION", "写入任务数据失败");
                lost(&RunLosses::broken);
                break;
            }
            const channel::Received<StdoutMessage> got = next_line(timeout_secs_);
            if (got.status == channel::RecvStatus::Timeout) {
                logger_.log_error(worker_, "TIMEOUT", "等待确认信号超时: " + std::to_string(timeout_secs_) + " 秒");
                lost(&RunLosses::timed_out);
                child.process->signal(SIGKILL);
                break;
            }
            if (!got.value) {  // closed channel (recv() gives nullopt too)
                logger_.log_error(worker_, "COMMUNICATION", "stdout 通道提前关闭");
                lost(&RunLosses::broken);
                break;
            }
            if (!*got.value) {
                logger_.log_error(worker_, "COMMUNICATION", "读取确认信号失败");
                lost(&RunLosses::broken);
                break;
            }
            if (!acknowledged(*task, **got.value)) lost(&RunLosses::unexpected);
        }
    }

    // Passes on what the child said of `task`; false for a line that is no answer.
    bool acknowledged(const TaskParam& task, const std::string& line) {
        switch (classify_ack(line)) {
            case Ack::Done: progress_.send(Outcome::Done); return true;
            case Ack::Failed:
                logger_.log_error(worker_, "TASK_FAILED", "任务失败: date=" + task.date + ", code=" + task.code);
                progress_.send(Outcome::Failed);
                return true;
            case Ack::NotLoaded:
                logger_.log_error(worker_, "TASK_NOT_LOADED",
                                  "无法加载函数: date=" + task.date + ", code=" + task.code + ": " +
                                      std::string(not_loaded_reason(line)));
                if (setup_.losses) setup_.losses->note_not_loaded(not_loaded_reason(line));
                progress_.send(Outcome::NotLoaded);
                return true;
            case Ack::Other: break;
        }
        logger_.log_error(worker_, "PROTOCOL", "收到异常确认信号: " + quote_line(line));
        return false;
    }

    const uint64_t worker_;
    channel::Receiver<TaskParam> tasks_;
    channel::Sender<Outcome> progress_;
    const WorkerSetup& setup_;
    SimpleLogger& logger_;
    const parallel::ChildEvents events_;
    const uint64_t timeout_secs_;
    std::unique_ptr<SimpleChild> child_;
};

}  // namespace

void run_simple_worker(uint64_t worker, channel::Receiver<TaskParam> tasks, channel::Sender<Outcome> progress,
                       const WorkerSetup& setup) {
    SimpleWorker(worker, std::move(tasks), std::move(progress), setup).run();
}

// ---- the run ---------------------------------------------------------------------------------

RunCounts run_tasks(RunConfig config, std::shared_ptr<SimpleLogger> logger) {
    script_files::remove_stale_child_scripts();
    auto [task_tx, task_rx] = channel::unbounded<TaskParam>();
    const uint64_t total = config.tasks.size();
    config.n_jobs = parallel::started_worker_count(config.n_jobs, total);
    for (TaskParam& t : config.tasks)
        if (!task_tx.send(std::move(t))) throw_runtime("Failed to send task: sending on a closed channel");
    task_tx.reset();
    config.tasks.clear();

    parallel::print_line(parallel::stamped("🚀 启动 " + std::to_string(config.n_jobs) + " 个worker处理任务"));

    auto [progress_tx, progress_rx] = channel::unbounded<Outcome>();
    auto children = std::make_shared<RunChildren>();
    auto losses = std::make_shared<RunLosses>();
    const WorkerSetup setup{std::move(config.function_code), std::move(config.bound_values),
                            std::move(config.interpreter), logger, children, losses};
    // A worker's unexpected failure is kept for the report. The run goes on
    // with the worker threads the system let start; without one it fails.
    std::vector<parallel::GuardedThread> workers;
    for (uint64_t i = 0; i < config.n_jobs; ++i) {
        try {
            workers.push_back(parallel::GuardedThread::start([i, rx = task_rx, tx = progress_tx, setup]() mutable {
                run_simple_worker(i, std::move(rx), std::move(tx), setup);
            }));
        } catch (const std::system_error& e) {
            const std::string refused = "无法启动worker线程: " + e.code().message();
            if (workers.empty()) throw_runtime(refused);
            parallel::eprint_line("⚠️ " + refused + " (the run goes on with " + std::to_string(workers.size()) +
                                  " of " + std::to_string(config.n_jobs) + " workers)");
            break;
        }
    }
    task_rx.reset();
    progress_tx.reset();

    RunCounts counts;
    counts.losses = losses;
    for (;;) {
        // Woken by every outcome and by the end of the last worker; the
        // interrupt check in between.
        channel::Received<Outcome> got = progress_rx.recv_timeout(interruption::kInterruptPoll);
        if (got.status == channel::RecvStatus::Disconnected) break;
        if (!counts.interrupted && config.interrupted && config.interrupted()) {
            counts.interrupted = true;
            parallel::print_line(parallel::stamped("⚠️ 收到中断信号，正在停止所有worker..."));
            children->stop_all();
        }
        if (got.status == channel::RecvStatus::Timeout) continue;
        const Outcome outcome = *got.value;
        if (outcome == Outcome::Done) ++counts.completed;
        else if (outcome == Outcome::Failed) ++counts.failed;
        else ++counts.not_loaded;
        std::string line = "\r[" + parallel::now_text() + "] 📊 已完成 " + std::to_string(counts.completed) + "/" +
                           std::to_string(total) + " 个任务";
        if (counts.failed > 0) line += ", 失败 " + std::to_string(counts.failed) + " 个";
        // Each overwrites the last on a terminal; the next line ends it.
        parallel::print_progress_line(line);
    }
    parallel::print_line(parallel::stamped("⏳ 等待所有worker完成..."));

    for (size_t i = 0; i < workers.size(); ++i)
        parallel::join_reporting(workers[i], "❌ Worker " + std::to_string(i) + " 异常: ");

    const auto elapsed = std::max(Clock::now() - config.started, Clock::duration::zero());
    const uint64_t answered = static_cast<uint64_t>(counts.completed) + static_cast<uint64_t>(counts.failed);
    counts.unanswered = total - std::min(total, answered);
    // A run that left tasks unrun fails (unless it was given no worker):
    // it does not end as a success. Nor does a stopped run, whose stopped
    // children answered their tasks as failed, nor one a stop reached after
    // the last look (the call raises it).
    const bool stopped = counts.interrupted || (config.interrupted && config.interrupted());
    if (!stopped && (counts.unanswered == 0 || config.n_jobs == 0))
        parallel::print_line(parallel::stamped("✅ 任务完成！共处理 " + std::to_string(counts.completed) +
                                               " 个任务，耗时: " + parallel::format_duration(elapsed)));
    if (counts.failed > 0 || answered < total) {
        parallel::print_line(parallel::stamped("❌ 失败 " + std::to_string(counts.failed) + " 个任务，未完成 " +
                                               std::to_string(total - std::min(total, answered)) +
                                               " 个任务，详见日志: " + config.log_path));
    }
    return counts;
}

}  // namespace korvanta::simple_parallel

/*
 * Runs the life of a worker's Python child: writing its script, starting it, reading its reply
 * frames and ending it. A start fills a SupervisedChild step by step, and a step that fails undoes
 * the earlier ones and returns its error text, so the caller either has a running child with its
 * forwarder or nothing to clean up. What happens to the child is told through ChildEvents, whose
 * callbacks monitored_child binds to the debug log and the monitor table. Ending follows a fixed
 * order in which the process is reaped only after the table has forgotten its number, and the
 * forwarder is joined only after the process has ended.
 */
#include "runner/parallel_computing/worker_child.hpp"
#include "core/utf8.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/quoted.hpp"
#include "core/script_files.hpp"
#include "runner/parallel_computing/text.hpp"
#include "error.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

constexpr auto kExitPollStep = 10ms;

}  // namespace

// EAGAIN is what fork gives at the process limit, EMFILE means this process has no descriptors
// left, and ENFILE means the whole system has none.
bool refused_for_a_limit(int error_number) {
    return error_number == EAGAIN || error_number == ENOMEM || error_number == EMFILE || error_number == ENFILE;
}

// Callers must test `failure`, not an empty payload: a frame of length 0 skips the loop and is a
// valid empty reply.
ReplyFrame read_reply_frame(int fd, proc::ProcessHandle* child) {
    ReplyFrame frame;
    auto read = [&](std::span<uint8_t> into) {
        return child ? proc::read_exact(fd, into, frame.error, *child) : proc::read_exact(fd, into, frame.error);
    };
    proc::FramePrefix prefix;
    if (!read(prefix)) {
        frame.failure = "读取结果长度失败";
        return frame;
    }
    const uint32_t n = proc::frame_length(prefix);
    // A length of exactly kMaxReplyBytes is still accepted. Above it the payload is left unread in
    // the pipe, so the next bytes are no frame prefix and the stream cannot be used for another
    // reply.
    if (n > kMaxReplyBytes) {
        frame.failure =
            "结果长度超出上限: " + std::to_string(n) + " 字节 (上限 " + std::to_string(kMaxReplyBytes) + ")";
    } else {
        // The buffer grows with the bytes that really arrive: a damaged
        // length never costs more memory than the child has written.
        constexpr size_t kStep = size_t{1} << 20;
        for (size_t done = 0; done < n;) {
            // Each step takes 1 MiB or as much as has already arrived, whichever is more, so a
            // large reply needs few resizes. A reply of 5 MiB is read in steps of 1, 1, 2 and 1
            // MiB.
            const size_t take = std::min<size_t>(n - done, std::max(kStep, done));
            frame.payload.resize(done + take);
            if (!read(std::span<uint8_t>(frame.payload).subspan(done, take))) {
                frame.failure = "读取结果数据失败";
                // Part of a reply must not pass for an answer.
                frame.payload.clear();
                break;
            }
            done += take;
        }
    }
    return frame;
}

// WEXITSTATUS means something only after a normal exit, hence the WIFEXITED test first. No status,
// or a death by signal, matches no code.
bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string first_output_text(std::string_view first) {
    return "the child process wrote " + text::debug_quoted(first.substr(0, kShownFirstOutputBytes)) +
           " to its standard output before it was ready: the interpreter's start-up (a PYTHON_INTERPRETER wrapper "
           "script, sitecustomize) writes to standard output, where only the child program's frames may go";
}

// The text starts with a comma because it continues a sentence of the caller, and it is empty when
// there is nothing to say, so it can be appended without a test.
std::string ended_before_ready_text(std::optional<int> status) {
    if (!status) return {};
    if (WIFEXITED(*status))
        return ", its own process exiting with status " + std::to_string(WEXITSTATUS(*status)) + " before it was ready";
    if (WIFSIGNALED(*status))
        return ", its own process killed by signal " + std::to_string(WTERMSIG(*status)) + " before it was ready";
    return {};
}

std::string forked_off_advice(std::optional<int> status) {
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {};
    return ": a PYTHON_INTERPRETER wrapper that forks the interpreter off (util-linux setsid without -w, a "
           "daemonising launcher) leaves a process that cannot be supervised; exec the interpreter itself, for "
           "instance `exec setsid -w python \"$@\"`";
}

// An interval of 60 s gives "(180s)".
std::string not_ready_in_time_text(std::chrono::seconds health_check_interval) {
    return "the child process did not become ready within three health_check_intervals (" +
           std::to_string(3 * health_check_interval.count()) + "s)";
}

// The callbacks hold the manager and the logger by value, so a copy of the events, such as the
// forwarder thread's, stays usable after the caller has returned.
ChildEvents monitored_child(std::shared_ptr<WorkerMonitorManager> manager, DebugLogger logger, uint64_t worker) {
    ChildEvents events;
    events.log = [logger, worker](std::string_view level, std::string_view category, const std::string& message) {
        logger.log(level, worker, category, message);
    };
    events.started = [manager, worker](const std::shared_ptr<proc::ProcessHandle>& process) {
        manager->set_process(worker, process);
        manager->update_heartbeat(worker);
    };
    events.stopping = [manager, worker](uint32_t pid) { manager->child_stopping(worker, pid); };
    events.ending = [manager, worker](uint32_t pid) { manager->clear_process(worker, pid); };
    return events;
}

namespace {

// The first missing pipe end of a started child, by its log category.
const char* missing_pipe(const proc::Child& child) {
    // The name returned serves as the log category and, in lower case, as part of the failure
    // text; null means that all three ends are there.
    if (!child.stdin_fd) return "STDIN";
    if (!child.stdout_fd) return "STDOUT";
    if (!child.stderr_fd) return "STDERR";
    return nullptr;
}

}  // namespace

std::optional<std::string> start_worker_child(const ChildStartRule& rule, uint64_t worker, std::string_view script_text,
                                              const std::string& interpreter, const ChildEvents& events,
                                              SupervisedChild& out, proc::ErrorTail* error_output,
                                              bool* refused_by_system) {
    // Cleared first, so that a flag left from an earlier attempt cannot colour this one.
    if (refused_by_system) *refused_by_system = false;
    try {
        out.script = script_files::create_child_script(rule.script_kind, worker, script_text);
    } catch (const std::exception& e) {
        events.log("ERROR", "SCRIPT_CREATE", std::string("创建脚本失败: ") + e.what());
        return std::string(e.what());
    }
    try {
        std::vector<std::pair<std::string, std::string>> environment;
        if (rule.single_thread_environment) environment = proc::single_thread_environment();
        proc::SpawnOptions spawn{interpreter, {out.script.path()}, std::move(environment)};
        // Its own group: a stop reaches whatever the child started too;
        // guarded: the group ends with this process, however it ends.
        spawn.own_process_group = true;
        spawn.guarded = true;
        out.child = proc::spawn_child(spawn);
    } catch (const SystemError& e) {
        events.log("ERROR", "PROCESS_START", std::string(rule.spawn_failure) + e.what());
        out.script.remove();
        // SystemError has its own handler because it carries the error number that tells a limit
        // of the system from an interpreter that cannot be started.
        if (refused_by_system) *refused_by_system = refused_for_a_limit(e.error_number());
        return std::string(e.what());
    } catch (const std::exception& e) {
        events.log("ERROR", "PROCESS_START", std::string(rule.spawn_failure) + e.what());
        out.script.remove();
        return std::string(e.what());
    }
    if (const char* pipe = missing_pipe(out.child)) {
        std::string stream(pipe);
        for (char& ch : stream) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string failure = "获取 " + stream + " 失败";
        events.log("ERROR", pipe, failure);
        // The child already runs here but `started` has not been told, so it is killed and reaped
        // directly, with no `ending` event. reset() would not do this: it assigns over the members
        // without running the destructor's kill.
        out.child.process->signal(SIGKILL);
        proc::wait_for_exit(*out.child.process, std::chrono::milliseconds(10000), 10ms);
        out.reset();
        return failure;
    }
    // Told before the forwarder starts, so that the `ending` told by end() when the thread cannot
    // start has its matching `started`.
    events.started(out.child.process);
    if (rule.log_started)
        events.log("INFO", "PROCESS_START", "Python进程启动成功, PID: " + std::to_string(out.child.process->pid()));
    try {
        // The thread takes over the descriptor, but `error_output` is a plain pointer: what it
        // points to must live until the forwarder is joined.
        out.forwarder = std::thread(stderr_forwarder_thread, events, std::move(out.child.stderr_fd),
                                    out.child.process, error_output);
    } catch (const std::system_error& e) {
        // No child runs unwatched: it ends here, and the start failed.
        const std::string failure = "the thread that reads the child's error output could not start: " +
                                    proc::os_error_text(e.code().value());
        events.log("ERROR", "PROCESS_START", failure);
        // end() works without a forwarder, since it joins only a joinable thread. Where one runs,
        // it must be joined before reset(), because assigning over a joinable std::thread
        // terminates the program.
        out.end(events);
        out.reset();
        // std::thread throws system_error when the system lacks the resources for another thread,
        // so this counts as a refusal whatever the code.
        if (refused_by_system) *refused_by_system = true;
        return failure;
    }
    return std::nullopt;
}

bool pause_after_start_failure(int failures, uint64_t worker, const std::atomic<bool>& run_over,
                               const std::atomic<uint64_t>& wanted_workers, const DebugLogger& logger) {
    if (failures >= kMaxChildStartFailures) {
        logger.log("ERROR", worker, "PROCESS_START", "连续" + std::to_string(failures) + "次启动失败，Worker退出");
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        // Workers are numbered from 0: with 3 wanted, worker 2 goes on and worker 3 leaves.
        // Testing before each of the ten 100 ms sleeps lets a worker leave without waiting out the
        // whole second.
        if (run_over.load() || worker >= wanted_workers.load()) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

SupervisedChild::~SupervisedChild() {
    // After a normal end() the process is reaped and nothing is signalled, as its number may
    // belong to another process by then. Otherwise the kill comes before the join, because the
    // forwarder reads until the error stream ends and could block for as long as the child lives.
    if (child.process && !child.process->reaped()) {
        child.process->signal(SIGKILL);
        proc::wait_for_exit(*child.process, std::chrono::milliseconds(10000), 10ms);
    }
    if (forwarder.joinable()) forwarder.join();
}

// Needs a started child, since end_worker_child dereferences `child.process`.
void SupervisedChild::end(const ChildEvents& events) {
    end_worker_child(child, events);
    if (forwarder.joinable()) forwarder.join();
    script.remove();
}

void end_worker_child(proc::Child& child, const ChildEvents& events) {
    std::string ignored;
    proc::ProcessHandle& p = *child.process;
    // Told before the stop frame: the child's exit, until the number is
    // forgotten below, is not a death for the monitor to find.
    if (events.stopping) events.stopping(static_cast<uint32_t>(p.pid()));
    // A failed write is ignored: a child that is already gone is noticed by the wait below, and
    // one that never got the frame is killed at the deadline.
    proc::write_all(child.stdin_fd.get(), proc::kStopFrame, ignored, p);
    // Watch for the exit without reaping, so that the number stays ours
    // until the monitor table has forgotten it.
    const auto deadline = Clock::now() + 5s;
    while (!p.has_exited_unreaped() && Clock::now() < deadline) std::this_thread::sleep_for(kExitPollStep);
    // Asked again because the loop also ends at the deadline.
    if (!p.has_exited_unreaped()) p.signal(SIGKILL);
    child.stdin_fd.close();
    // Must come before the reaping, which frees the number for reuse. Unlike `stopping`, this
    // callback is not tested, and calling an empty std::function throws, so it has to be set.
    events.ending(static_cast<uint32_t>(p.pid()));
    proc::wait_for_exit(p, std::chrono::milliseconds(10000), 10ms);
}

// Only the start of the line counts: "Final stats: 3" is INFO, while the same text after a space
// is ERROR. These prefixes have to match the child program's wording, or its ordinary lines land
// among the kept errors. The views returned point to literals and outlive `line`.
std::string_view child_stderr_level(std::string_view line) {
    // The child program's own account of its life; everything else on its
    // standard error is an error text, a traceback or the user's output.
    static constexpr std::string_view kOrdinary[] = {"🚀 Enhanced worker started (PID: ", "🏁 Enhanced worker finished",
                                                     "Final stats: ", "Worker stats: ", "Worker received signal "};
    for (std::string_view start : kOrdinary)
        if (line.starts_with(start)) return "INFO";
    return "ERROR";
}

void stderr_forwarder_thread(ChildEvents events, proc::Fd stderr_fd, std::shared_ptr<proc::ProcessHandle> child,
                             proc::ErrorTail* error_output) {
    proc::LineReader reader(stderr_fd.get(), std::move(child));
    while (auto line = reader.next_line()) {
        std::string valid = utf8::lossy_per_byte(without_line_end(*line));
        const std::string_view level = child_stderr_level(valid);
        events.log(level, "PYTHON_STDERR", valid);
        // INFO lines stay out of the tail, so a closing statistics line cannot push out the error
        // that explains why the child ended.
        if (error_output && level == "ERROR") error_output->note(valid);
    }
}

}  // namespace korvanta::parallel

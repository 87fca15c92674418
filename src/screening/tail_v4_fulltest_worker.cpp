#include "screening/tail_v4_fulltest_worker.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "core/error_tail.hpp"
#include "core/msgpack.hpp"
#include "core/own_entries.hpp"
#include "core/script_files.hpp"
#include "core/text_template.hpp"
#include "core/utf8.hpp"
#include "embedded/screening/tail_v4_fulltest_worker.py.hpp"
#include "error.hpp"

namespace korvanta::fulltest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kStopPollStep = std::chrono::milliseconds(100);

constexpr std::string_view kReplyFields[] = {"ok", "task_key", "factor_name", "stage", "gap", "error"};
constexpr size_t kErrorField = 5;
constexpr char kReplyName[] = "TailV4FulltestWorkerResult";

constexpr char kScriptFolderKind[] = "tail_v4_fulltest";
constexpr std::string_view kScriptPrefix = "tail_v4_fulltest_worker_";
constexpr std::string_view kRootMark = "{PROJECT_ROOT_HEX}";

}  // namespace

// ---- shared state -------------------------------------------------------------------

std::optional<TailV4FulltestTask> FulltestTaskQueue::take_front() {
    std::lock_guard lk(m_);
    if (tasks_.empty()) return std::nullopt;
    TailV4FulltestTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

void WorkerPidRegistry::insert(size_t worker, std::shared_ptr<proc::ProcessHandle> child) {
    std::lock_guard lk(m_);
    if (killed_) child->signal(SIGKILL);
    children_[worker] = std::move(child);
}

void WorkerPidRegistry::remove(size_t worker) {
    std::lock_guard lk(m_);
    children_.erase(worker);
}

void WorkerPidRegistry::kill_all() {
    std::lock_guard lk(m_);
    killed_ = true;
    for (auto& [worker, child] : children_) child->signal(SIGKILL);
}

std::vector<uint32_t> WorkerPidRegistry::pids() {
    std::lock_guard lk(m_);
    std::vector<uint32_t> out;
    for (const auto& [worker, child] : children_) out.push_back(static_cast<uint32_t>(child->pid()));
    return out;
}

TailV4WorkerPidGuard::TailV4WorkerPidGuard(std::shared_ptr<WorkerPidRegistry> registry, size_t worker,
                                           std::shared_ptr<proc::ProcessHandle> child)
    : registry_(std::move(registry)), worker_(worker) {
    registry_->insert(worker_, std::move(child));
}

void TailV4WorkerPidGuard::release() {
    if (!registry_) return;
    registry_->remove(worker_);
    registry_.reset();
}

// ---- the protocol ---------------------------------------------------------------------

std::string encode_fulltest_task(const TailV4FulltestTask& task) {
    msgpack::Writer w;
    w.map_header(4);
    w.str("task_key");
    w.str(task.task_key);
    w.str("factor_name");
    w.str(task.factor_name);
    w.str("stage");
    w.str(task.stage);
    w.str("gap");
    w.integer(task.gap);
    return w.take();
}

TailV4FulltestWorkerResult decode_fulltest_reply(std::span<const uint8_t> body) {
    msgpack::Reader r(body);
    // The array form holds every field, `error` included.
    if (!r.at_end() && r.next_kind() == msgpack::Kind::Array) {
        msgpack::Reader peek = r;
        const uint32_t n = peek.read_array_len();
        if (n != std::size(kReplyFields))
            throw msgpack::DecodeError("invalid length " + std::to_string(n) + ", expected struct " + kReplyName +
                                       " with 6 elements");
    }
    TailV4FulltestWorkerResult out;
    auto read_field = [&](size_t field, msgpack::Reader& f) {
        switch (field) {
            case 0: out.ok = f.read_bool(); break;
            case 1: out.task_key = f.read_string(); break;
            case 2: out.factor_name = f.read_string(); break;
            case 3: out.stage = f.read_string(); break;
            case 4: {
                const int64_t gap = f.read_i64();
                if (gap < std::numeric_limits<int32_t>::min() || gap > std::numeric_limits<int32_t>::max())
                    throw msgpack::DecodeError("invalid value: integer `" + std::to_string(gap) + "`, expected i32");
                out.gap = static_cast<int32_t>(gap);
                break;
            }
            default:
                if (f.next_kind() == msgpack::Kind::Nil) {
                    f.skip();
                    out.error.reset();
                } else {
                    out.error = f.read_string();
                }
        }
    };
    msgpack::read_record(r, kReplyName, kReplyFields, read_field, uint64_t{1} << kErrorField);
    return out;
}

std::string fulltest_worker_script(std::string_view project_root) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char ch : project_root) {
        const auto c = static_cast<unsigned char>(ch);
        hex += kHex[c >> 4];
        hex += kHex[c & 0xf];
    }
    return text::fill_template(embedded::tail_v4_fulltest_worker_py, kRootMark, hex);
}

bool is_fulltest_worker_script(int folder_fd, const char* name) {
    // tail_v4_fulltest_worker_{worker}_{unique}.py
    std::string_view rest = name;
    if (!rest.starts_with(kScriptPrefix) || !rest.ends_with(".py")) return false;
    rest.remove_prefix(kScriptPrefix.size());
    rest.remove_suffix(3);
    const size_t sep = rest.find('_');
    if (sep == 0 || sep == std::string_view::npos || rest.size() - sep - 1 != 6) return false;
    for (const char c : rest.substr(0, sep))
        if (c < '0' || c > '9') return false;
    // The text every script begins with, up to the project root.
    const std::string_view program = embedded::tail_v4_fulltest_worker_py;
    const std::string_view head = program.substr(0, program.find(kRootMark));
    return own_entries::file_holds(folder_fd, name, head, own_entries::Content::StartsWith,
                                   own_entries::Owner::ThisUser);
}

size_t remove_stale_fulltest_script_folders(const std::string& dir) {
    return script_files::remove_stale_child_script_folders(kScriptFolderKind, is_fulltest_worker_script, dir);
}

std::vector<std::pair<std::string, std::string>> fulltest_child_environment(const std::string& project_root,
                                                                            const std::string& config_json) {
    std::vector<std::pair<std::string, std::string>> env = proc::single_thread_environment();
    env.emplace_back("TAIL_V4_PROJECT_ROOT", project_root);
    env.emplace_back("PYTHONPATH", project_root);
    env.emplace_back("TAIL_V4_FULLTEST_WORKER_CONFIG", config_json);
    return env;
}

// ---- the worker ---------------------------------------------------------------------------

namespace {

// A write to a child that has ended fails with EPIPE in this thread instead
// of raising SIGPIPE in the host (which a host other than the interpreter
// may not ignore).
void block_broken_pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The child's program in a private directory of its own, so that runs side
// by side never share or remove each other's scripts, and nothing else lies
// on the child's module path. The file goes before its directory; the
// directory's name carries this process's id, so that a later run removes
// it when a kill left it (remove_stale_fulltest_script_folders).
struct WorkerScript {
    proc::UniqueTempDir dir;
    proc::UniqueTempFile file;
    void remove() {
        file.remove();
        dir.remove();
    }
};

WorkerScript write_worker_script(size_t worker, std::string_view project_root) {
    WorkerScript script;
    script.dir = script_files::create_child_script_folder(kScriptFolderKind);
    const std::string prefix = "tail_v4_fulltest_worker_" + std::to_string(worker) + "_";
    script.file = proc::UniqueTempFile::create(script.dir.path(), prefix, ".py", fulltest_worker_script(project_root));
    return script;
}

// Drains the child's standard error to its end, so that a talkative child
// never blocks on a full pipe, keeping its last lines in `tail` for the
// failure of a child that ended. With `verbose` each line goes to the
// host's standard error behind the worker's prefix, until a line that is
// not UTF-8 or a failed write ends the forwarding (not the draining).
void forward_child_stderr(size_t worker, proc::Fd err, bool verbose, proc::ErrorTail* tail) {
    proc::LineReader reader(err.get());
    bool forwarding = verbose;
    const std::string prefix = "[Tail V4 Fulltest][worker " + std::to_string(worker) + "] ";
    while (std::optional<std::string> line = reader.next_line()) {
        const std::string_view text = proc::without_line_end(*line);
        tail->note(utf8::lossy_per_byte(text));
        if (!forwarding) continue;
        if (!utf8::is_valid(text)) {
            forwarding = false;
            continue;
        }
        std::string out;
        out.reserve(prefix.size() + text.size() + 1);
        out.append(prefix).append(text).push_back('\n');
        std::string ignored;
        if (!proc::write_all(2, out, ignored)) forwarding = false;
    }
}

// One running child with its script, pid entry and forwarder. `shutdown()`
// (also run at destruction) stops and reaps it on every path.
class ChildSession {
public:
    ChildSession(WorkerScript script, proc::Child child, std::shared_ptr<WorkerPidRegistry> pids, size_t worker)
        : script_(std::move(script)), child_(std::move(child)), guard_(std::move(pids), worker, child_.process) {}
    ChildSession(const ChildSession&) = delete;
    ChildSession& operator=(const ChildSession&) = delete;
    ~ChildSession() { shutdown(); }

    void start_forwarder(size_t worker, bool verbose) {
        forwarder_ = std::thread(forward_child_stderr, worker, std::move(child_.stderr_fd), verbose, &error_tail_);
    }
    // The child's last lines on standard error; whole once shutdown() has run.
    const proc::ErrorTail& error_output() const { return error_tail_; }
    int in() const { return child_.stdin_fd.get(); }
    int out() const { return child_.stdout_fd.get(); }
    // For a child that cannot be used: no stop frame, no grace period.
    void kill_now() {
        kill_now_ = true;
        child_.process->signal(SIGKILL);
    }

    // The stop frame, up to 5 s for the child to exit (checked every
    // 100 ms), SIGKILL past that; the pid entry goes before the child is
    // reaped; then the forwarder, the script and the pipes.
    void shutdown() {
        if (done_) return;
        done_ = true;
        proc::ProcessHandle& process = *child_.process;
        if (!kill_now_) {
            std::string ignored;
            proc::write_all(in(), proc::kStopFrame, ignored);
            if (!process.has_exited_unreaped()) {
                const auto deadline = Clock::now() + kStopGrace;
                for (;;) {
                    if (Clock::now() > deadline) {
                        process.signal(SIGKILL);
                        break;
                    }
                    if (process.has_exited_unreaped()) break;
                    std::this_thread::sleep_for(kStopPollStep);
                }
            }
        }
        guard_.release();
        while (!proc::wait_for_exit(process, std::chrono::seconds(1))) {
        }
        if (forwarder_.joinable()) forwarder_.join();
        script_.remove();
        child_.stdin_fd.close();
        child_.stdout_fd.close();
        child_.stderr_fd.close();
    }

private:
    WorkerScript script_;
    proc::Child child_;
    TailV4WorkerPidGuard guard_;
    std::thread forwarder_;
    proc::ErrorTail error_tail_;
    bool kill_now_ = false;
    bool done_ = false;
};

// Why an exchange failed, and whether the child stopped answering: it
// took no task, or its reply did not come whole.
struct ExchangeFailure {
    std::string text;
    bool unanswered = true;
};

// Sends one task and reads its reply; nullopt with `failure` set when the
// exchange fails. A reply for another task than the one sent is refused:
// its key names the done marker the run writes.
std::optional<TailV4FulltestWorkerResult> exchange(const ChildSession& child, const TailV4FulltestTask& task,
                                                   ExchangeFailure& failure) {
    const std::string body = encode_fulltest_task(task);
    const proc::FramePrefix prefix = proc::frame_prefix(static_cast<uint32_t>(body.size()));
    std::string frame(prefix.begin(), prefix.end());
    frame += body;
    std::string error;
    if (!proc::write_all(child.in(), frame, error)) {
        failure.text = "发送 fulltest 任务失败: " + task.task_key;
        return std::nullopt;
    }
    uint32_t length = 0;
    if (!proc::read_frame_length(child.out(), length, error)) {
        failure.text = "读取 fulltest worker 结果长度失败: " + task.task_key;
        return std::nullopt;
    }
    // A length beyond the cap is refused before anything is allocated.
    std::vector<uint8_t> reply;
    if (length <= kMaxFulltestReplyBytes) reply.resize(length);
    if (length > kMaxFulltestReplyBytes || !proc::read_exact(child.out(), reply, error)) {
        failure.text = "读取 fulltest worker 结果失败: " + task.task_key;
        return std::nullopt;
    }
    try {
        TailV4FulltestWorkerResult result = decode_fulltest_reply(reply);
        if (result.task_key != task.task_key)
            throw msgpack::DecodeError("task_key `" + result.task_key + "` does not answer the task sent (`" +
                                       task.task_key + "`)");
        return result;
    } catch (const msgpack::DecodeError& e) {
        failure = {std::string("解析 fulltest worker 结果失败: ") + e.what(), false};
        return std::nullopt;
    }
}

// Why a worker stopped serving tasks: the failure's text, and whether its
// child failed the exchange (the child's error output then says why) or
// stopped answering (a line of it that names a limit then says what killed
// the child).
struct ServeFailure {
    std::string text;
    bool child_failed = false;
    bool unanswered = false;
};

// Serves tasks until the queue is empty or the run stops; the failure that
// ended it, if any, raises the stop flag at once and is sent by the caller
// once the child has ended.
std::optional<ServeFailure> run_tasks(const ChildSession& child, FulltestTaskQueue& queue,
                                      channel::Sender<FulltestMessage>& results, std::atomic<bool>& stop_flag) {
    auto fail = [&](ServeFailure failure) {
        stop_flag.store(true);
        return failure;
    };
    while (!stop_flag.load()) {
        std::optional<TailV4FulltestTask> task = queue.take_front();
        if (!task) return std::nullopt;
        ExchangeFailure failure;
        std::optional<TailV4FulltestWorkerResult> reply = exchange(child, *task, failure);
        if (!reply) return fail({std::move(failure.text), true, failure.unanswered});
        if (!reply->ok)
            return fail({"fulltest 任务 " + reply->task_key + " 失败: " + reply->error.value_or("未知错误")});
        if (!results.send(std::move(*reply))) {
            stop_flag.store(true);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A failed exchange with what the child last wrote to its standard error
// (an import that failed, a traceback): otherwise the reason is lost. A
// child that stopped answering after it was refused a thread, memory or the
// mapping of a library died of that limit, which no other interpreter or
// package would mend: said first, with the line that names it.
std::string with_error_output(const ServeFailure& failure, const proc::ErrorTail& output) {
    if (!failure.child_failed || output.empty()) return failure.text;
    const std::string& limit = output.limit_line();
    const std::string died_of_a_limit =
        failure.unanswered && !limit.empty()
            ? "the child process died of a limit of the system before it answered; refused by a limit of the "
              "system: " + limit + "; "
            : std::string();
    return failure.text + " (" + died_of_a_limit + "last error output: " + output.text() + ")";
}

}  // namespace

void run_tail_v4_fulltest_worker_process(size_t worker_index, std::shared_ptr<FulltestTaskQueue> task_queue,
                                         channel::Sender<FulltestMessage> result_sender,
                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                         std::shared_ptr<WorkerPidRegistry> worker_pids, std::string python_path,
                                         std::string config_json, bool verbose, std::string project_root) {
    block_broken_pipe_signal();
    WorkerScript script;
    try {
        script = write_worker_script(worker_index, project_root);
    } catch (const SystemError& e) {
        result_sender.send(std::string("创建 fulltest worker 脚本失败: ") + e.what());
        return;
    }
    proc::Child child;
    try {
        proc::SpawnOptions spawn{python_path, {script.file.path()}, fulltest_child_environment(project_root, config_json)};
        // Its own group: a stop reaches whatever the child started too;
        // guarded: the group ends with this process, however it ends.
        spawn.own_process_group = true;
        spawn.guarded = true;
        child = proc::spawn_child(spawn);
    } catch (const SystemError& e) {
        result_sender.send(std::string("启动 fulltest worker 失败: ") + e.what());
        return;  // `script` is removed on the way out
    }
    ChildSession session(std::move(script), std::move(child), std::move(worker_pids), worker_index);
    try {
        session.start_forwarder(worker_index, verbose);
    } catch (const std::system_error& e) {
        session.kill_now();
        session.shutdown();
        result_sender.send("启动 fulltest worker 失败: the thread that reads the child's error output could not start: " +
                           proc::os_error_text(e.code().value()));
        return;
    }
    const std::optional<ServeFailure> failure = run_tasks(session, *task_queue, result_sender, *stop_flag);
    session.shutdown();
    if (failure) result_sender.send(with_error_output(*failure, session.error_output()));
}

}  // namespace korvanta::fulltest

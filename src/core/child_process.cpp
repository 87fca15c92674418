/*
 * Starts child processes, moves bytes through their pipes and follows them until they are reaped.
 * spawn_child sets up pipes and a SpawnPlan, wraps the new pid in a ProcessHandle and, for a
 * guarded child, starts a guardian process in the child's group. Pipe calls that are given a
 * handle also watch for the child's exit, so a descriptor held open by another process cannot
 * stall them. ProcessHandle keeps its state under one mutex and ends what the child started before
 * it reaps the child, because the pid may be reused afterwards. Helpers for the environment, the
 * guardian's path and temporary files complete it.
 */
#include "core/child_process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "core/pool.hpp"
#include "error.hpp"

extern char** environ;

namespace korvanta::proc {

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Returns 0 or an errno value. Short writes are continued and interrupted ones repeated; after a
// failure the caller does not learn how much was written.
int write_fully(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

bool write_all(int fd, std::span<const uint8_t> data, std::string& error) {
    const int err = write_fully(fd, data.data(), data.size());
    if (err) error = os_error_text(err);
    return err == 0;
}

namespace {

// Given `child`, its end is the end of the stream.
bool read_exact_until(int fd, std::span<uint8_t> data, std::string& error, ProcessHandle* child) {
    size_t done = 0;
    while (done < data.size()) {
        // Waiting before each read keeps the read from blocking on a pipe whose write end outlives
        // the child in some other process. Bytes still queued are reported as Ready first, so they
        // are read before the end is declared.
        if (child && wait_for_pipe(fd, *child, false) == PipeWait::ChildEnded) {
            error = "failed to fill whole buffer";
            return false;
        }
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            return false;
        }
        // The stream ended early; the text is the same as for a child that ended, so callers see
        // one kind of failure.
        if (n == 0) {
            error = "failed to fill whole buffer";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool read_exact(int fd, std::span<uint8_t> data, std::string& error) {
    return read_exact_until(fd, data, error, nullptr);
}

namespace {

constexpr int kExitLookMs = 100;  // without an exit descriptor

// poll() on the pipe and the child's exit descriptor; -1 waits without limit.
PipeWait poll_pipe(int fd, ProcessHandle& child, short events, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {child.exit_fd(), POLLIN, 0}};
        const nfds_t n = child.exit_fd() >= 0 ? 2 : 1;
        int wait_ms = timeout_ms;
        if (timeout_ms >= 0) {
            // The remaining time is computed anew in each round, since an interrupted or shortened
            // poll would otherwise start the full limit again.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        // Without an exit descriptor nothing wakes the poll when the child ends, so the wait is
        // cut into slices: a limit of 250 ms becomes about 100, 100 and 50 ms, with a look at the
        // child after each.
        if (n == 1 && (wait_ms < 0 || wait_ms > kExitLookMs)) wait_ms = kExitLookMs;
        const int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return PipeWait::Ready;  // the read or write says what failed
        }
        // Hang-up and error bits count as well; the following read or write then reports the
        // condition.
        if (fds[0].revents != 0) return PipeWait::Ready;
        const bool ended = n == 2 ? fds[1].revents != 0 : !child.running();
        if (ended) {
            // What the child wrote before it ended is in the pipe already.
            pollfd last{fd, events, 0};
            // The first look at the pipe may have come before the child's last bytes, so a second
            // look without waiting decides.
            if (::poll(&last, 1, 0) > 0) return PipeWait::Ready;
            return PipeWait::ChildEnded;
        }
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return PipeWait::Timeout;
    }
}

}  // namespace

// Waits without watching any child. `length` is left alone on failure, and its size is not checked
// here.
bool read_frame_length(int fd, uint32_t& length, std::string& error) {
    FramePrefix b;
    if (!read_exact(fd, b, error)) return false;
    length = frame_length(b);
    return true;
}

// No limit means waiting until the pipe or the child gives a result; a limit of 0 looks once.
// Larger limits are capped at INT_MAX milliseconds, about 24 days.
PipeWait wait_for_pipe(int fd, ProcessHandle& child, bool for_write, std::optional<std::chrono::milliseconds> limit) {
    const int timeout_ms =
        limit ? static_cast<int>(std::min<int64_t>(limit->count(), INT_MAX)) : -1;
    return poll_pipe(fd, child, for_write ? POLLOUT : POLLIN, timeout_ms);
}

bool read_exact(int fd, std::span<uint8_t> data, std::string& error, ProcessHandle& child) {
    return read_exact_until(fd, data, error, &child);
}

// `written`, when given, is set on success and on failure, so the caller can tell whether part of
// the data went out.
bool write_all(int fd, std::span<const uint8_t> data, std::string& error, ProcessHandle& child, size_t* written) {
    size_t done = 0;
    auto finish = [&](bool ok) {
        if (written) *written = done;
        return ok;
    };
    while (done < data.size()) {
        // Reported like a closed pipe even if another process still holds the read end.
        if (wait_for_pipe(fd, child, true) == PipeWait::ChildEnded) {
            error = os_error_text(EPIPE);
            return finish(false);
        }
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        const size_t take = std::min<size_t>(data.size() - done, PIPE_BUF);
        // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808. A larger piece could
        // block inside write, where the child's end would go unnoticed.
        const int err = write_fully(fd, data.data() + done, take);
        if (err) {
            error = os_error_text(err);
            return finish(false);
        }
        done += take;
    }
    return finish(true);
}

// Lines keep their newline. An unterminated rest is handed out once at the end of the stream, and
// nullopt follows.
std::optional<std::string> LineReader::next_line() {
    constexpr size_t kChunk = 8 * 1024;
    for (;;) {
        const size_t nl = buf_.find('\n', start_);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(start_, nl + 1 - start_);
            start_ = nl + 1;
            return line;
        }
        // After a read error the unfinished rest is withheld, because it may be a truncated line.
        if (eof_ || failed_) {
            if (start_ < buf_.size() && !failed_) {
                std::string line = buf_.substr(start_);
                start_ = buf_.size();
                return line;
            }
            return std::nullopt;
        }
        // Consumed bytes are dropped only before a read, so handing out many lines from one chunk
        // does not shift the buffer each time.
        if (start_ > 0) {
            buf_.erase(0, start_);
            start_ = 0;
        }
        // The child's end counts as the end of the stream; the loop runs once more to hand out an
        // unterminated rest.
        if (child_ && wait_for_pipe(fd_, *child_, false) == PipeWait::ChildEnded) {
            eof_ = true;
            continue;
        }
        const size_t old = buf_.size();
        // The buffer grows first and is cut back to what arrived: 100 bytes held and 50 read leave
        // 150.
        buf_.resize(old + kChunk);
        ssize_t n;
        do {
            n = ::read(fd_, buf_.data() + old, kChunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            buf_.resize(old);
            failed_ = true;
        } else {
            buf_.resize(old + static_cast<size_t>(n));
            if (n == 0) eof_ = true;
        }
    }
}

// ---- ProcessHandle -------------------------------------------------------------

ProcessHandle::ProcessHandle(pid_t pid, bool own_group, std::string mark)
    : pid_(pid), own_group_(own_group), mark_(std::move(mark)), exit_fd_(open_pidfd(pid)) {}

// Closes only the descriptors of moved group leaders. The child is neither signalled nor reaped
// here, so that must have happened through poll.
ProcessHandle::~ProcessHandle() {
    for (const MovedGroup& moved : moved_) ::close(moved.leader);
}

// Groups that left the child's group are looked up first, so that they get the signal too. The
// result speaks only for the child or its own group; after reaping it is ESRCH and nothing is
// sent.
int ProcessHandle::signal(int sig) {
    std::lock_guard lk(m_);
    if (reaped_) return ESRCH;
    learn_moved_groups();
    signal_moved_groups(sig);
    // Until it is reaped the child's number is ours, and so is its group's.
    return ::kill(own_group_ ? -pid_ : pid_, sig) == 0 ? 0 : errno;
}

void ProcessHandle::signal_moved_groups(int sig) {
    for (const MovedGroup& moved : moved_) signal_moved_group(moved, sig);
}

// The caller holds m_. The search stops once a process has been named, as name_process then
// supplies the group.
void ProcessHandle::learn_moved_groups() {
    if (named_ || !own_group_ || moved_.size() >= kMaxMovedGroups) return;
    for_each_group_moved_from(pid_, [&](pid_t leader) { cover_group(leader); });
}

// True when signals will reach `group`: it is the child's own, already known, or newly taken into
// the list and reported to the guardian. False when the list is full or the group cannot be taken.
// The caller holds m_.
bool ProcessHandle::cover_group(pid_t group) {
    if (group == pid_) return true;
    for (const MovedGroup& known : moved_)
        if (known.group == group) return true;
    MovedGroup moved;
    if (moved_.size() >= kMaxMovedGroups || !take_moved_group(group, pid_, moved)) return false;
    moved_.push_back(moved);
    tell_guardian(std::to_string(moved.group));
    return true;
}

// Sends one message per line; does nothing when there is no guardian or its pipe has been closed.
void ProcessHandle::tell_guardian(const std::string& line) {
    if (!guardian_names_) return;
    const std::string text = line + "\n";
    write_fully(guardian_names_.get(), text.data(), text.size());
}

// The first group taken, or 0 when there is none.
pid_t ProcessHandle::moved_group() {
    std::lock_guard lk(m_);
    return moved_.empty() ? 0 : moved_.front().group;
}

bool ProcessHandle::name_process(int64_t pid) {
    std::lock_guard lk(m_);
    // The range is checked before the cast to pid_t. Zero must be refused because getpgid(0) means
    // the calling process, whose own group would then be taken.
    if (reaped_ || !own_group_ || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    const pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (group <= 0) return false;
    const bool covered = cover_group(group);
    // A repeated call can cover a further group, but the guardian is told "named" only once.
    if (covered && !named_) {
        named_ = true;
        // The guardian stops looking for groups of its own once it knows.
        tell_guardian("named");
    }
    return covered;
}

// Never waits for the child. The call that finds it ended also ends its group, reaps it and reaps
// the guardian; later calls repeat the stored status.
PollResult ProcessHandle::poll() {
    std::lock_guard lk(m_);
    if (reaped_) return {PollState::Exited, status_, 0};
    if (own_group_) {
        // Whatever the child started goes with it, before the number is
        // given back.
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, which keeps its pid and group number reserved while
        // the group is killed. waitid also returns 0 when nothing has ended, so si_pid has to be
        // compared.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            end_what_the_child_started();
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {PollState::Running};
    if (r < 0) {
        const int e = errno;
        // Not our child any more: nobody may use the number again.
        if (e == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored, a wait for any child): so
            // may the guardian have been, and its number is no longer ours.
            reaped_ = true;
            guardian_ = 0;
        }
        return {PollState::Failed, 0, e};
    }
    reaped_ = true;
    status_ = status;
    // Comes after the child is reaped; the guardian has nothing left to watch.
    reap_guardian();
    return {PollState::Exited, status, 0};
}

// The caller holds m_ and the child must be ended but not yet reaped; otherwise -pid_ could name a
// stranger's group.
void ProcessHandle::end_what_the_child_started() {
    signal_moved_groups(SIGKILL);
    ::kill(-pid_, SIGKILL);
    // Its program never named itself: a wrapper may have moved it, and it may
    // have died in its start, leaving what it started in a group no longer
    // found through its leader.
    if (!named_ && !mark_.empty()) kill_marked_processes(mark_.c_str());
}

// From here on the handle owns the guardian and reaps it together with the child.
void ProcessHandle::set_guardian(pid_t guardian, Fd names) {
    std::lock_guard lk(m_);
    guardian_ = guardian;
    guardian_names_ = std::move(names);
}

// Blocks until the guardian is gone, which SIGKILL makes short. Clearing guardian_ turns a second
// call into a no-op and keeps its old number from being signalled.
void ProcessHandle::reap_guardian() {
    if (guardian_ <= 0) return;
    // Our own unreaped child: its number cannot have been reused.
    ::kill(guardian_, SIGKILL);
    int status = 0;
    while (::waitpid(guardian_, &status, 0) < 0 && errno == EINTR) {
    }
    guardian_ = 0;
    guardian_names_.close();
}

// Only looks and leaves the reaping to poll. It is also true when the child was already reaped,
// here or elsewhere.
bool ProcessHandle::has_exited_unreaped() {
    std::lock_guard lk(m_);
    if (reaped_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
}

bool ProcessHandle::reaped() {
    std::lock_guard lk(m_);
    return reaped_;
}

// The raw wait status, to be taken apart with WIFEXITED and its relatives.
std::optional<int> ProcessHandle::exit_status() {
    std::lock_guard lk(m_);
    if (!reaped_) return std::nullopt;
    return status_;
}

// Polls at least once, even with a limit of 0, and can overrun the limit by about one step. Since
// it goes through poll, success also means the child's group was ended; ECHILD counts as ended,
// while other failures are tried again.
bool wait_for_exit(ProcessHandle& p, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const PollResult r = p.poll();
        if (r.state == PollState::Exited || (r.state == PollState::Failed && r.error == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// ---- spawning ------------------------------------------------------------------------

namespace {

struct PipePair {
    Fd read_end, write_end;
};

PipePair make_pipe() {
    int fds[2];
    // Setting close-on-exec within pipe2 leaves no moment in which a child started by another
    // thread could inherit an end and hold the stream open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError(errno, os_error_text(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

// An inherited variable that `extra` also names is dropped first, so the child does not find two
// entries of that name.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : extra)
            if (k == name) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

// Each variable holds one numeric library to a single thread, so that parallel children do not
// each start a full set of threads.
const std::vector<std::pair<std::string, std::string>>& single_thread_environment() {
    static const std::vector<std::pair<std::string, std::string>> env = {
        {"OMP_NUM_THREADS", "1"},        {"OPENBLAS_NUM_THREADS", "1"}, {"MKL_NUM_THREADS", "1"},
        {"NUMEXPR_NUM_THREADS", "1"},    {"VECLIB_MAXIMUM_THREADS", "1"}, {"BLIS_NUM_THREADS", "1"},
        {"POLARS_MAX_THREADS", "1"},     {pool::kThreadCountVariable, "1"},
    };
    return env;
}

namespace {

// The file actions and attributes of one posix_spawn, released with it.
class SpawnPlan {
public:
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // Signals the parent ignores (SIGPIPE in an interpreter) stay
        // ignored across exec unless reset; the child starts with default
        // dispositions.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        // The signal mask also survives exec; emptying it keeps signals blocked in the spawning
        // thread from staying blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
    }
    // A copy would destroy the same spawn objects twice.
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    // dup2 clears close-on-exec for the child's copy only.
    void put(int fd, int as) { posix_spawn_file_actions_adddup2(&actions_, fd, as); }
    // Opened for reading and writing, so it can stand in for input and output alike.
    void put_null(int as) { posix_spawn_file_actions_addopen(&actions_, as, "/dev/null", O_RDWR, 0); }
    void close(int fd) { posix_spawn_file_actions_addclose(&actions_, fd); }
    // After the descriptors the child is given: it holds none of this
    // process's other descriptors, inheritable ones (the caller's) included.
    void close_from(int first) { posix_spawn_file_actions_addclosefrom_np(&actions_, first); }
    // 0: a group of its own; otherwise the group `group` is joined.
    void set_group(pid_t group) {
        posix_spawnattr_setpgroup(&attr_, group);
        group_ = true;
    }
    // Returns 0 or the error number.
    int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& environment) {
        // The flags are set this late because set_group may follow the constructor; without its
        // flag the group would be ignored.
        posix_spawnattr_setflags(
            &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (group_ ? POSIX_SPAWN_SETPGROUP : 0)));
        // The pointer arrays refer into these string copies, so the copies must be complete before
        // data() is taken and must live until the spawn returns.
        std::vector<std::string> argv_s;
        argv_s.push_back(program);
        for (const auto& a : args) argv_s.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = environment;
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Searches PATH when the name has no slash, and returns the error number instead of
        // setting errno.
        return ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data());
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool group_ = false;
};

// A pidfd of this process above the standard descriptors, or none.
Fd own_pidfd() {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (fd < 0) return Fd();
    Fd first(static_cast<int>(fd));
    // A copy numbered 10 or higher cannot be overwritten while the spawn fills the guardian's
    // descriptors 0 to 4.
    return Fd(::fcntl(first.get(), F_DUPFD_CLOEXEC, 10));
#else
    return Fd();
#endif
}

bool is_executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

struct Guardian {
    pid_t pid;
    Fd names;  // the write end of its descriptor 4
};

// The value of a guarded child's mark: this process's pid and random bytes,
// so that no other child, of this run or another, has it.
std::string new_child_mark() {
    unsigned char bytes[16] = {};
    while (::getrandom(bytes, sizeof bytes, 0) < 0 && errno == EINTR) {
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string mark = std::to_string(::getpid()) + "-";
    for (unsigned char b : bytes) {
        // Two hex digits per byte, the high half first: 0x2f becomes "2f". Sixteen bytes add 32
        // digits after the pid and the dash.
        mark += kHex[b >> 4];
        mark += kHex[b & 15];
    }
    return mark;
}

// Starts the guardian of the group led by `leader` (see ProcessHandle),
// which ends what carries `mark` too.
Guardian start_guardian(pid_t leader, const std::string& mark) {
    static const std::string program = guardian_path();
    // Checked up front so that an incomplete installation gives its own message instead of a bare
    // spawn error.
    if (!is_executable(program)) throw SystemError(ENOENT, missing_guardian_text(program));
    PipePair names = make_pipe();
    SpawnPlan plan;
    for (int fd = 0; fd < 3; ++fd) plan.put_null(fd);
    const Fd run = own_pidfd();
    // Descriptor 3 is either this process's pidfd or closed, so the guardian cannot mistake some
    // other descriptor for it.
    if (run) plan.put(run.get(), 3);
    else plan.close(3);
    // The guardian gets only the read end, so it sees the end of this pipe once this process
    // closes the write end or dies.
    plan.put(names.read_end.get(), 4);
    plan.close_from(5);
    // Joining works only while the group exists, which the still unreaped child ensures. Signals
    // sent to the child's group reach the guardian as well.
    plan.set_group(leader);
    pid_t pid = 0;
    // One entry: a look for marks reads an empty environment again, as one
    // not yet set up (process_tree.hpp), and every guardian would cost it that.
    const int rc = plan.spawn(pid, program, {std::to_string(::getpid()), mark}, {"KORVANTA_GUARDIAN=1"});
    if (rc != 0) throw SystemError(rc, "cannot start the child guardian " + program + ": " + os_error_text(rc));
    return {pid, std::move(names.write_end)};
}

}  // namespace

std::string guardian_path() {
    Dl_info info{};
    // The address of this very function identifies the module that contains it; the guardian is
    // expected in the same folder. An empty path means the folder could not be found.
    if (::dladdr(reinterpret_cast<const void*>(&guardian_path), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    // The path it was loaded by, perhaps relative or through a link
    // (/proc/self/exe).
    const auto module = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return {};
    return (module.parent_path() / kGuardianFileName).string();
}

// Lets a caller learn of a missing guardian before it starts a child.
std::optional<std::string> guardian_missing() {
    const std::string path = guardian_path();
    if (is_executable(path)) return std::nullopt;
    return missing_guardian_text(path);
}

std::string missing_guardian_text(const std::string& path) {
    const std::string where = path.empty() ? std::string(kGuardianFileName) + " (the module's own folder is unknown)"
                                           : path;
    return "the child guardian " + where + " is missing or cannot be run: this installation of korvanta is "
           "incomplete (install it again)";
}

Child spawn_child(const SpawnOptions& options) {
    PipePair in = make_pipe(), out = make_pipe(), err = make_pipe();

    SpawnPlan plan;
    plan.put(in.read_end.get(), 0);
    plan.put(out.write_end.get(), 1);
    if (!options.inherit_stderr) plan.put(err.write_end.get(), 2);
    plan.close_from(3);
    // The group number then equals the child's pid, which is why the handle can signal -pid_.
    if (options.own_process_group) plan.set_group(0);
    // A guardian joins the child's group, so guarding has no effect without a group of its own.
    const bool guarded = options.own_process_group && options.guarded;
    // Replaces a mark this process inherited (a run inside a child's task).
    std::vector<std::pair<std::string, std::string>> extra_env = options.extra_env;
    if (guarded) extra_env.emplace_back(kChildMarkVariable, new_child_mark());
    // The complete NAME=value entry, as it stands in the child's environment; the handle and the
    // guardian get the same text.
    const std::string mark = guarded ? extra_env.back().first + "=" + extra_env.back().second : std::string();
    pid_t pid = 0;
    const int rc = plan.spawn(pid, options.program, options.args, build_environment(extra_env));
    if (rc != 0) throw SystemError(rc, os_error_text(rc));

    Child child;
    child.process = std::make_shared<ProcessHandle>(pid, options.own_process_group, mark);
    if (guarded) {
        try {
            Guardian guardian = start_guardian(pid, mark);
            child.process->set_guardian(guardian.pid, std::move(guardian.names));
        } catch (...) {
            // A child that should be guarded must not go on without its guardian: it is killed,
            // given up to ten seconds to be reaped, and the original error is passed on.
            child.process->signal(SIGKILL);
            wait_for_exit(*child.process, std::chrono::milliseconds(10000), std::chrono::milliseconds(10));
            throw;
        }
    }
    // Only the parent's ends go to the caller. A write end of the child's output kept open here
    // would hide the end of the stream from the reader.
    child.stdin_fd = std::move(in.write_end);
    child.stdout_fd = std::move(out.read_end);
    if (!options.inherit_stderr) child.stderr_fd = std::move(err.read_end);
    return child;
}

// Also true for a process that has ended but is not reaped yet; process_running tells the two
// apart.
bool proc_entry_exists(uint32_t pid) { return path_exists("/proc/" + std::to_string(pid)); }

bool process_running(uint32_t pid) {
    // A larger value would turn negative in the cast to pid_t.
    if (pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    ProcessIds ids;
    return read_process_ids(static_cast<pid_t>(pid), ids) && !has_ended(ids);
}

// stat follows links, so a dangling link counts as absent, and so does a path that may not be
// examined.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---- UniqueTempFile ---------------------------------------------------------------------

UniqueTempFile UniqueTempFile::create(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                      std::string_view content) {
    // mkostemps replaces the six X in place, and the suffix length tells it where they end: "job"
    // and ".py" might give "jobaB3xY9.py".
    std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
    // mkostemps creates with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw SystemError(errno, os_error_text(errno));
    UniqueTempFile file;
    // Set before the content is written, so that a failed write still leaves `file` knowing what
    // to remove.
    file.path_ = tmpl;
    Fd owned(fd);
    std::string error;
    if (!write_all(fd, content, error))
        throw SystemError(EIO, error);  // `file` removes the partial script
    return file;
}

void UniqueTempFile::remove() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    // Forgetting the path makes a second call harmless: it cannot delete a newer file of the same
    // name.
    path_.clear();
}

// ---- UniqueTempDir ----------------------------------------------------------------------

UniqueTempDir UniqueTempDir::create(const std::string& parent, const std::string& prefix) {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    // mkdtemp creates the directory with mode 0700 under a fresh name.
    if (!::mkdtemp(tmpl.data())) throw SystemError(errno, os_error_text(errno));
    UniqueTempDir dir;
    dir.path_ = std::move(tmpl);
    return dir;
}

// rmdir takes only an empty directory, so the contents must be removed before; a failure is not
// reported.
void UniqueTempDir::remove() {
    if (path_.empty()) return;
    ::rmdir(path_.c_str());
    path_.clear();
}

}  // namespace korvanta::proc

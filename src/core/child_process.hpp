// Child processes with piped standard streams.
//
// `spawn_child` starts a program with piped stdin/stdout/stderr, the parent's
// environment plus extra variables, and the parent's working directory; it
// holds no other descriptor of the parent's (inheritable ones included). The
// process is owned through a shared `ProcessHandle`: every signal and every
// wait for that process goes through it, under its lock, so once the child
// has been reaped nobody can signal or wait for its process id again (the
// number may already belong to an unrelated process).
//
// A child may be started in a process group of its own: every signal then
// goes to the whole group (a wrapper script and what it started, a task's
// own subprocesses), and the group is killed before the child is reaped,
// while its number cannot yet be reused, so nothing of it outlives the
// child. Reads and writes given the child's handle end when the child has
// ended, whoever else still holds the pipe.
//
// A guarded child's group also holds a guardian (the small program
// korvanta_guardian beside the module, a child of this process): it kills
// the group as soon as this process ends, however it ends, or the group's
// leader ends. The handle reaps it with the child.
//
// A wrapper may move the program it runs into a group of its own (`exec
// setsid -w python "$@"` as a PYTHON_INTERPRETER). Until the program names
// its pid (`ProcessHandle::name_process`), every group that a process of the
// child's own group moved into is taken as such, when the child is signalled;
// once named, the program's own group is. A moved group is stopped with the
// child's, by the handle and by the guardian alike, also after its leader
// (the interpreter) has ended: what it started stays in its group. A guarded
// child's environment carries a mark of its own (process_tree.hpp): when a
// child that never named itself ends, whatever carries its mark is killed
// too, so an interpreter that a wrapper moved and that died in its start,
// before any group of it was learned, leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/process_tree.hpp"

namespace korvanta::proc {

// Text of an errno value, "Broken pipe (os error 32)".
std::string os_error_text(int error_number);

// Writes every byte, resuming after interruptions and partial writes;
// returns 0 or the errno of the failed write (EIO for a write of 0 bytes).
int write_fully(int fd, const void* data, size_t size);
// The same, on failure returning false with `error` set (os_error_text).
bool write_all(int fd, std::span<const uint8_t> data, std::string& error);
inline bool write_all(int fd, std::string_view data, std::string& error) {
    return write_all(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, error);
}
// Reads exactly data.size() bytes; the end of the stream before that is the
// error "failed to fill whole buffer".
bool read_exact(int fd, std::span<uint8_t> data, std::string& error);

class ProcessHandle;
// What a wait for a child's pipe found.
enum class PipeWait { Ready, ChildEnded, Timeout };
// Waits until `fd` can be read (`for_write`: written) or the child behind
// `child` has ended, at most `limit` (none: without limit). A pipe with data
// left in it is Ready even after the child's end.
PipeWait wait_for_pipe(int fd, ProcessHandle& child, bool for_write,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);
// read_exact and write_all for a child's pipes: the end of the child is the
// end of the stream ("failed to fill whole buffer"; a write fails with EPIPE),
// even while another process (something the child started) holds the pipe.
bool read_exact(int fd, std::span<uint8_t> data, std::string& error, ProcessHandle& child);
// `written`, when given, is set to the bytes written (all of them on success).
bool write_all(int fd, std::span<const uint8_t> data, std::string& error, ProcessHandle& child,
               size_t* written = nullptr);
inline bool write_all(int fd, std::string_view data, std::string& error, ProcessHandle& child,
                      size_t* written = nullptr) {
    return write_all(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, error, child, written);
}

// Frames on a child's pipes: a 4-byte little-endian length, then the
// payload. A length of 0 asks the child to stop.
using FramePrefix = std::array<uint8_t, 4>;
inline FramePrefix frame_prefix(uint32_t length) {
    return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}
inline constexpr FramePrefix kStopFrame{};
inline uint32_t frame_length(const FramePrefix& b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
// Reads a frame's length prefix; false with `error` set like read_exact.
bool read_frame_length(int fd, uint32_t& length, std::string& error);

// Reads a stream line by line through an 8 KiB buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The stream ends with `child` as well (see read_exact).
    LineReader(int fd, std::shared_ptr<ProcessHandle> child) : fd_(fd), child_(std::move(child)) {}
    // The next line including its line feed (the last line may lack one);
    // nullopt at the end of the stream or on a read error (`failed()`).
    std::optional<std::string> next_line();
    bool failed() const { return failed_; }

private:
    int fd_;
    std::shared_ptr<ProcessHandle> child_;
    std::string buf_;
    size_t start_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

// A line of a child's output without its "\n" or "\r\n" ending.
inline std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

enum class PollState { Running, Exited, Failed };

struct PollResult {
    PollState state;
    int status = 0;      // wait status when Exited and reaped here
    int error = 0;       // errno when Failed
};

class ProcessHandle {
public:
    // A child spawned by this process; `own_group`: it leads a process group
    // of its own; `mark`: the entry "{kChildMarkVariable}={value}" its
    // environment was given, or empty.
    explicit ProcessHandle(pid_t pid, bool own_group = false, std::string mark = {});
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();
    pid_t pid() const { return pid_; }
    // The guardian in the child's group (see above), reaped with the child;
    // `names`: the pipe on which it is told of a group name_process adds.
    void set_guardian(pid_t guardian, Fd names = Fd());
    // `pid`, a process of the child's program, may lead a group of its own
    // that a wrapper moved it into: from now on every signal of the group,
    // and the guardian, reach that group too. Only a group whose leader is
    // the child or one of its descendants is taken (a pid of another pid
    // namespace names someone else); true when the process's group is
    // covered. Once named, no other group is looked for.
    bool name_process(int64_t pid);
    // The first moved group taken, or 0.
    pid_t moved_group();
    pid_t guardian() const { return guardian_; }
    bool own_group() const { return own_group_; }
    // A descriptor that polls readable once the child has ended (-1 where
    // the system has none: waits then look every 100 ms).
    int exit_fd() const { return exit_fd_.get(); }

    // kill(pid, sig), or to the child's whole group; returns 0 or the errno.
    // Once reaped: ESRCH, no signal.
    int signal(int sig);
    // Non-blocking wait; reaps the child when it has ended. Exited once
    // reaped (by any caller). A Failed poll with ECHILD means the process is
    // not (or no longer) our child.
    PollResult poll();
    // Whether the child has ended, without reaping it (the id stays taken).
    bool has_exited_unreaped();
    // Whether the child still runs (neither ended nor reaped): a zombie is
    // not alive.
    bool running() { return !has_exited_unreaped(); }
    bool reaped();
    // Exit status once reaped.
    std::optional<int> exit_status();

private:
    // Kills and reaps the guardian; under m_, once the group is gone.
    void reap_guardian();
    // Signals every moved group (see process_tree.hpp); under m_.
    void signal_moved_groups(int sig);
    // Before the program has named itself: takes the groups a wrapper moved
    // it into (for_each_group_moved_from); under m_.
    void learn_moved_groups();
    // Whether `group` is the child's own or a moved group, held before or
    // taken now (take_moved_group), the guardian told of it; under m_.
    bool cover_group(pid_t group);
    // Tells the guardian a line: a group name_process or learn_moved_groups
    // found, or "named".
    void tell_guardian(const std::string& line);
    // Once the child has ended, before it is reaped: ends its moved groups,
    // its own group and, never named, what carries its mark; under m_.
    void end_what_the_child_started();

    // At most this many moved groups are held (a wrapper of a few programs).
    static constexpr size_t kMaxMovedGroups = 8;

    std::mutex m_;
    pid_t pid_;
    bool own_group_;
    pid_t guardian_ = 0;
    Fd guardian_names_;
    bool named_ = false;
    std::string mark_;
    std::vector<MovedGroup> moved_;  // their leaders' pidfds are owned here
    Fd exit_fd_;
    bool reaped_ = false;
    int status_ = 0;
};

struct SpawnOptions {
    std::string program;  // a path, or a name looked up in PATH
    std::vector<std::string> args;  // without the program itself
    std::vector<std::pair<std::string, std::string>> extra_env;
    bool inherit_stderr = false;  // the child writes to our standard error (no stderr pipe)
    // The child leads a process group of its own (see ProcessHandle): it
    // then no longer receives the terminal's Ctrl-C; its owner stops it.
    bool own_process_group = false;
    // With own_process_group: a guardian ends the group with this process
    // (see ProcessHandle), and the child's environment gets a mark of its
    // own; a guardian that cannot start fails the start.
    bool guarded = false;
};

struct Child {
    std::shared_ptr<ProcessHandle> process;
    Fd stdin_fd;
    Fd stdout_fd;
    Fd stderr_fd;
};

// The thread-count variables set to "1" for worker children, so that many
// children side by side do not oversubscribe the processors.
const std::vector<std::pair<std::string, std::string>>& single_thread_environment();

// Starts the program; throws korvanta::SystemError with the system's text
// when it cannot be started (missing program included).
Child spawn_child(const SpawnOptions& options);

// The guardian program: korvanta_guardian in the folder of the module
// (the extension, or the program this code is linked into).
inline constexpr char kGuardianFileName[] = "korvanta_guardian";
// Where it is looked for; empty where the module's own path is unknown.
std::string guardian_path();
// "the child guardian {path} is missing or cannot be run: this installation
// of korvanta is incomplete (install it again)".
std::string missing_guardian_text(const std::string& path);
// That text for guardian_path() when no guardian can be run there.
std::optional<std::string> guardian_missing();

// Polls `p` every `step` until it has ended or `limit` passed; true when it
// ended (and was reaped).
bool wait_for_exit(ProcessHandle& p, std::chrono::milliseconds limit,
                   std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Whether /proc/{pid} exists.
bool proc_entry_exists(uint32_t pid);
// Whether process `pid` exists and has not ended (a zombie has ended).
bool process_running(uint32_t pid);
// Whether a path exists (symbolic links followed).
bool path_exists(const std::string& path);

// A new file created exclusively (never reusing or following anything at
// the chosen path) with owner-only permissions, holding `content`; its name
// is {dir}/{prefix}{unique part}{suffix}. Removed on `remove()` or at
// destruction.
class UniqueTempFile {
public:
    static UniqueTempFile create(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                 std::string_view content);
    UniqueTempFile() = default;
    UniqueTempFile(const UniqueTempFile&) = delete;
    UniqueTempFile& operator=(const UniqueTempFile&) = delete;
    UniqueTempFile(UniqueTempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    UniqueTempFile& operator=(UniqueTempFile&& o) noexcept {
        if (this != &o) {
            remove();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ~UniqueTempFile() { remove(); }
    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
};

// A new directory {parent}/{prefix}{unique part}, created with owner-only
// permissions under a name nobody else can have taken. Removed on
// `remove()` or at destruction, which succeeds once it is empty: files put
// into it are removed first by their owners.
class UniqueTempDir {
public:
    static UniqueTempDir create(const std::string& parent, const std::string& prefix);
    UniqueTempDir() = default;
    UniqueTempDir(const UniqueTempDir&) = delete;
    UniqueTempDir& operator=(const UniqueTempDir&) = delete;
    UniqueTempDir(UniqueTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    UniqueTempDir& operator=(UniqueTempDir&& o) noexcept {
        if (this != &o) {
            remove();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ~UniqueTempDir() { remove(); }
    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
};

}  // namespace korvanta::proc

// The limits on the threads a process may start, as far as they can be
// read cheaply: the kernel's thread and process-id limits, the user's
// process limit, the pids.max of the process's cgroups and the memory
// mappings a thread takes against vm.max_map_count.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_paths.hpp"
#include "core/pool.hpp"

namespace korvanta::pool {
namespace {

// The first number of a small file under /proc or /sys, or 0 when it cannot
// be read or holds none ("max").
uint64_t number_in(const std::string& path) {
    std::istringstream in(file_paths::read_small_file(path).value_or(""));
    uint64_t value = 0;
    return in >> value ? value : 0;
}

// The user's process limit, which the kernel never applies to root.
std::optional<uint64_t> user_process_limit() {
    rlimit processes{};
    if (getuid() == 0 || getrlimit(RLIMIT_NPROC, &processes) != 0 || processes.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return processes.rlim_cur;
}

// Threads of the whole system: the kernel's count of its scheduling
// entities, the total of /proc/loadavg's "running/total" (0 when unread).
uint64_t threads_of_system() {
    const std::string text = file_paths::read_small_file("/proc/loadavg").value_or("");
    unsigned long long total = 0;
    return std::sscanf(text.c_str(), "%*s %*s %*s %*u/%llu", &total) == 1 ? total : 0;
}

// Threads of the processes that run under `uid` (the "Threads:" of each
// /proc/<pid>/status whose real user is `uid`).
uint64_t threads_of_user(uid_t uid) {
    uint64_t threads = 0;
    std::error_code failed;
    for (std::filesystem::directory_iterator it("/proc", failed), end; !failed && it != end; it.increment(failed)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream status(file_paths::read_small_file((it->path() / "status").string()).value_or(""));
        bool ours = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) ours = std::strtoull(line.c_str() + 4, nullptr, 10) == uid;
            else if (ours && line.rfind("Threads:", 0) == 0) threads += std::strtoull(line.c_str() + 8, nullptr, 10);
        }
    }
    return threads;
}

// Whether a v1 hierarchy's controllers ("cpu,cpuacct") hold "pids".
bool has_pids(std::string_view controllers) {
    for (size_t start = 0; start <= controllers.size();) {
        const size_t end = std::min(controllers.find(',', start), controllers.size());
        if (controllers.substr(start, end - start) == "pids") return true;
        start = end + 1;
    }
    return false;
}

// The least room any pids.max on the way from the process's cgroup to the
// root leaves (max less current), v2 and v1; nothing where none is set.
std::optional<uint64_t> cgroup_task_room() {
    std::optional<uint64_t> room;
    std::istringstream groups(file_paths::read_small_file("/proc/self/cgroup").value_or(""));
    for (std::string line; std::getline(groups, line);) {
        // "0::/path" (v2) or "N:controller,...:/path" (v1).
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (!controllers.empty() && !has_pids(controllers)) continue;
        const char* base = controllers.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids";
        for (std::filesystem::path group = line.substr(second + 1);; group = group.parent_path()) {
            const std::string folder = base + group.string();
            if (const uint64_t most = number_in(folder + "/pids.max"); most > 0) {
                const uint64_t current = number_in(folder + "/pids.current");
                room = std::min(room.value_or(most), most > current ? most - current : 0);
            }
            if (group == group.parent_path()) break;
        }
    }
    return room;
}

// Memory mappings a thread takes: its stack and the guard page below it,
// and an allocator arena of its own (two more) where it gets one.
constexpr uint64_t kMappingsPerThread = 4;

// The memory mappings of this process (the lines of /proc/self/maps).
uint64_t mappings_of_process() {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t lines = 0;
    char buffer[1 << 16];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) lines += std::count(buffer, buffer + got, '\n');
    close(fd);
    return lines;
}

}  // namespace

size_t thread_count_limit() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"})
        if (const uint64_t v = number_in(path); v > 0) limit = std::min(limit, v);
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY && processes.rlim_cur > 0)
        limit = std::min<uint64_t>(limit, processes.rlim_cur);
    return static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
}

std::optional<std::string> thread_count_problem(uint64_t count, std::string_view name) {
    const size_t limit = thread_count_limit();
    if (count <= limit) return std::nullopt;
    return std::string(name) + " 不能超过本机的线程数上限 " + std::to_string(limit);
}

ThreadRoom threads_the_process_may_start() {
    uint64_t room = std::numeric_limits<uint64_t>::max();
    const char* limit = "";
    const auto hold = [&](uint64_t left, const char* name) {
        if (left < room) room = left, limit = name;
    };
    const uint64_t running = threads_of_system();
    for (const auto& [path, name] : {std::pair{"/proc/sys/kernel/threads-max", "kernel.threads-max"},
                                    std::pair{"/proc/sys/kernel/pid_max", "kernel.pid_max"}})
        if (const uint64_t v = number_in(path); v > 0) hold(v > running ? v - running : 0, name);
    // The user's threads are among the system's: the walk through /proc that
    // counts them (tens of milliseconds) is needed only where the user's
    // limit may leave less room than the system's.
    if (const auto processes = user_process_limit();
        processes && (running == 0 || *processes - std::min(*processes, running) < room)) {
        const uint64_t users = threads_of_user(getuid());
        hold(*processes > users ? *processes - users : 0, "RLIMIT_NPROC");
    }
    if (const auto tasks = cgroup_task_room()) hold(*tasks, "cgroup pids.max");
    if (const uint64_t most = number_in("/proc/sys/vm/max_map_count"); most > 0) {
        const uint64_t mapped = mappings_of_process();
        hold(most > mapped ? (most - mapped) / kMappingsPerThread : 0, "vm.max_map_count");
    }
    return {static_cast<size_t>(std::min<uint64_t>(room, std::numeric_limits<size_t>::max())), limit};
}

}  // namespace korvanta::pool

/*
 * Names the children's script files and clears out those left by runs that are gone.
 * create_child_script writes the pid of the running process into the name, child_script_owner
 * reads it back, and remove_stale_child_scripts deletes a file only when that pid no longer
 * exists. The first two must agree on the form of the name.
 */
#include "runner/parallel_computing/script_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace korvanta::parallel {

namespace {

// The unique part mkostemps writes in place of "XXXXXX".
constexpr size_t kUniqueLength = 6;

// Also refuses a sign, which from_chars would accept as a minus.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Signal 0 only checks. EPERM means that the process exists but belongs to another user. The pid
// must be positive, as 0 and negative numbers address process groups.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

proc::UniqueTempFile create_child_script(std::string_view kind, uint64_t worker, std::string_view text,
                                         const std::string& dir) {
    const std::string prefix =
        std::string(kind) + "_" + std::to_string(worker) + "_p" + std::to_string(::getpid()) + "_";
    return proc::UniqueTempFile::create(dir, prefix, ".py", text);
}

std::optional<pid_t> child_script_owner(std::string_view name) {
    constexpr std::string_view kSuffix = ".py";
    for (const std::string_view kind : kScriptKinds) {
        if (name.size() <= kind.size() + 1 || name.substr(0, kind.size()) != kind || name[kind.size()] != '_')
            continue;
        std::string_view rest = name.substr(kind.size() + 1);  // {worker}_p{pid}_{unique}.py
        // "3_p4711_ab12CD.py" loses its last 9 characters and then the "_", leaving "3_p4711":
        // worker 3, pid 4711. The size test comes first because remove_suffix must not cut more
        // than there is.
        if (rest.size() < kUniqueLength + kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
        rest.remove_suffix(kSuffix.size() + kUniqueLength);
        if (!rest.ends_with("_")) return std::nullopt;
        rest.remove_suffix(1);
        const size_t sep = rest.find("_p");
        if (sep == std::string_view::npos) return std::nullopt;
        const std::string_view worker = rest.substr(0, sep), pid_text = rest.substr(sep + 2);
        if (!all_digits(worker) || !all_digits(pid_text)) return std::nullopt;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // Refuses a number too large for pid_t, and 0.
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

size_t remove_stale_child_scripts(const std::string& dir) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    // From here the listing owns dir_fd and closes it; only when fdopendir fails is it closed by
    // hand.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir_fd), ::closedir);
    if (!listing) {
        ::close(dir_fd);
        return 0;
    }
    size_t removed = 0;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::optional<pid_t> owner = child_script_owner(entry->d_name);
        if (!owner || process_exists(*owner)) continue;
        struct stat st {};
        // Never follows a link; only our own plain files.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        // A file that cannot be removed, perhaps because another run was faster, is just not
        // counted.
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace korvanta::parallel

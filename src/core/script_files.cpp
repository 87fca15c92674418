#include "core/script_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::script_files {

namespace {

// The unique part mkostemps writes in place of "XXXXXX".
constexpr size_t kUniqueLength = 6;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The pid of "p{pid}_{unique}{suffix}", or nullopt for any other text.
std::optional<pid_t> pid_before_unique_part(std::string_view rest, std::string_view suffix) {
    if (!rest.starts_with('p') || rest.size() < 1 + 1 + kUniqueLength + suffix.size() || !rest.ends_with(suffix))
        return std::nullopt;
    rest.remove_suffix(suffix.size() + kUniqueLength);
    if (!rest.ends_with("_")) return std::nullopt;
    rest.remove_suffix(1);
    rest.remove_prefix(1);
    if (!all_digits(rest)) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The rest of `name` after "{kind}_", or nullopt.
std::optional<std::string_view> after_kind(std::string_view name, std::string_view kind) {
    if (name.size() <= kind.size() + 1 || !name.starts_with(kind) || name[kind.size()] != '_') return std::nullopt;
    return name.substr(kind.size() + 1);
}

// The entries of the folder open at `dir_fd` (taken over and closed), each
// passed to `visit` until it returns false; false when the folder could not
// be listed.
template <class Visit>
bool for_each_entry(int dir_fd, Visit visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir_fd), ::closedir);
    if (!listing) {
        ::close(dir_fd);
        return false;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(entry->d_name)) break;
    }
    return true;
}

// Whether `name` in `dir_fd` is, without following a link, of this user and of type `type`.
bool own_entry_of_type(int dir_fd, const char* name, mode_t type, struct stat& st) {
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type &&
           st.st_uid == ::geteuid();
}

// Removes the stale folder `name` of `dir_fd` when it holds only entries
// that `ours` accepts, at least one.
bool remove_folder_of_ours(int dir_fd, const char* name, const ScriptFolderEntryCheck& ours) {
    struct stat seen {};
    if (!own_entry_of_type(dir_fd, name, S_IFDIR, seen)) return false;
    const int folder_fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return false;
    struct stat opened {};
    // The folder looked at is the one opened.
    if (::fstat(folder_fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        ::close(folder_fd);
        return false;
    }
    const int kept_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);  // the listing takes the other
    if (kept_fd < 0) {
        ::close(folder_fd);
        return false;
    }
    std::vector<std::string> entries;
    bool all_ours = true;
    const bool listed = for_each_entry(folder_fd, [&](const char* entry) {
        all_ours = ours(kept_fd, entry);
        if (all_ours) entries.emplace_back(entry);
        return all_ours;
    });
    bool removed = false;
    if (listed && all_ours && !entries.empty()) {
        for (const std::string& entry : entries) ::unlinkat(kept_fd, entry.c_str(), 0);
        removed = ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
    }
    ::close(kept_fd);
    return removed;
}

}  // namespace

proc::UniqueTempFile create_child_script(std::string_view kind, uint64_t worker, std::string_view text,
                                         const std::string& dir) {
    const std::string prefix =
        std::string(kind) + "_" + std::to_string(worker) + "_p" + std::to_string(::getpid()) + "_";
    return proc::UniqueTempFile::create(dir, prefix, ".py", text);
}

std::optional<pid_t> child_script_owner(std::string_view name) {
    for (const std::string_view kind : kScriptKinds) {
        const std::optional<std::string_view> rest = after_kind(name, kind);  // {worker}_p{pid}_{unique}.py
        if (!rest) continue;
        const size_t sep = rest->find('_');
        if (sep == std::string_view::npos || !all_digits(rest->substr(0, sep))) return std::nullopt;
        return pid_before_unique_part(rest->substr(sep + 1), ".py");
    }
    return std::nullopt;
}

size_t remove_stale_child_scripts(const std::string& dir) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    size_t removed = 0;
    for_each_entry(dir_fd, [&](const char* name) {
        const std::optional<pid_t> owner = child_script_owner(name);
        struct stat st {};
        // Never follows a link; only our own plain files.
        if (owner && !process_exists(*owner) && own_entry_of_type(dir_fd, name, S_IFREG, st) &&
            ::unlinkat(dir_fd, name, 0) == 0)
            ++removed;
        return true;
    });
    return removed;
}

proc::UniqueTempDir create_child_script_folder(std::string_view kind, const std::string& dir) {
    return proc::UniqueTempDir::create(dir, std::string(kind) + "_p" + std::to_string(::getpid()) + "_");
}

std::optional<pid_t> child_script_folder_owner(std::string_view kind, std::string_view name) {
    const std::optional<std::string_view> rest = after_kind(name, kind);  // p{pid}_{unique}
    if (!rest) return std::nullopt;
    return pid_before_unique_part(*rest, "");
}

size_t remove_stale_child_script_folders(std::string_view kind, const ScriptFolderEntryCheck& ours,
                                         const std::string& dir) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    // The listing's descriptor is its own; the folders are reached through this one.
    const int parent_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (parent_fd < 0) {
        ::close(dir_fd);
        return 0;
    }
    size_t removed = 0;
    for_each_entry(dir_fd, [&](const char* name) {
        const std::optional<pid_t> owner = child_script_folder_owner(kind, name);
        if (owner && !process_exists(*owner) && remove_folder_of_ours(parent_fd, name, ours)) ++removed;
        return true;
    });
    ::close(parent_fd);
    return removed;
}

}  // namespace korvanta::script_files

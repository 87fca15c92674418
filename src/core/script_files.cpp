/*
 * Builds, parses and sweeps the file-system names under which child scripts and script folders
 * live. The creators put the current pid into the name, and the parsers read it back for the two
 * sweeps. A sweep deletes an entry only when its name parses, its pid is gone and the entry passes
 * an ownership check. Names are the only record kept between runs, so creators and parsers must
 * agree on the same layout.
 */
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

#include "core/own_entries.hpp"

namespace korvanta::script_files {

namespace {

// The unique part mkostemps writes in place of "XXXXXX".
constexpr size_t kUniqueLength = 6;

bool all_digits(std::string_view s) {
    // The loop alone would accept an empty field, and a name with nothing where the worker number
    // belongs would pass.
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Signal 0 is not delivered; it only asks whether the pid exists. EPERM means it does, under
// another user. A pid reused by an unrelated process also counts as alive, so its entry stays for
// a later sweep.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The pid of "p{pid}_{unique}{suffix}", or nullopt for any other text.
std::optional<pid_t> pid_before_unique_part(std::string_view rest, std::string_view suffix) {
    // The length test keeps the cuts below in bounds. With ".py" it asks for 11 characters; a name
    // of exactly 11 has no room for a digit and fails at all_digits.
    if (!rest.starts_with('p') || rest.size() < 1 + 1 + kUniqueLength + suffix.size() || !rest.ends_with(suffix))
        return std::nullopt;
    // Cut by length from the end: "p412_aB3xYz.py" loses nine characters, leaving "p412_" and then
    // "412".
    rest.remove_suffix(suffix.size() + kUniqueLength);
    if (!rest.ends_with("_")) return std::nullopt;
    rest.remove_suffix(1);
    rest.remove_prefix(1);
    if (!all_digits(rest)) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Digits too large for pid_t end here as an error. Zero is refused because kill with pid 0
    // addresses the caller's process group.
    if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The rest of `name` after "{kind}_", or nullopt.
std::optional<std::string_view> after_kind(std::string_view name, std::string_view kind) {
    // The size test comes first so that the index at kind.size() is valid.
    if (name.size() <= kind.size() + 1 || !name.starts_with(kind) || name[kind.size()] != '_') return std::nullopt;
    return name.substr(kind.size() + 1);
}

// Whether `name` in `dir_fd` is, without following a link, a regular file of this user.
bool own_regular_file(int dir_fd, const char* name) {
    struct stat st {};
    return own_entries::entry_of_type(dir_fd, name, S_IFREG, st) && st.st_uid == ::geteuid();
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
        // No listed kind is a prefix of another, so a malformed rest settles the answer without
        // trying the others.
        if (sep == std::string_view::npos || !all_digits(rest->substr(0, sep))) return std::nullopt;
        return pid_before_unique_part(rest->substr(sep + 1), ".py");
    }
    return std::nullopt;
}

size_t remove_stale_child_scripts(const std::string& dir) {
    const proc::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return 0;
    size_t removed = 0;
    // The name is parsed before any check of the process or file. Checking and unlinking both go
    // through dir_fd, so they act on the same directory even if its path is renamed meanwhile.
    own_entries::for_each_entry(dir_fd.get(), [&](const char* name) {
        const std::optional<pid_t> owner = child_script_owner(name);
        // Never follows a link; only our own plain files.
        if (owner && !process_exists(*owner) && own_regular_file(dir_fd.get(), name) &&
            ::unlinkat(dir_fd.get(), name, 0) == 0)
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
    const proc::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return 0;
    size_t removed = 0;
    own_entries::for_each_entry(dir_fd.get(), [&](const char* name) {
        const std::optional<pid_t> owner = child_script_folder_owner(kind, name);
        // The pid test comes first, so a living process's folder is never handed on for removal.
        if (owner && !process_exists(*owner) &&
            own_entries::remove_folder_of_ours(dir_fd.get(), name, own_entries::Owner::ThisUser, ours))
            ++removed;
        return true;
    });
    return removed;
}

}  // namespace korvanta::script_files

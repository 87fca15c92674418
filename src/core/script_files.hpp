// The script files of the runners' children, and the script folders of
// children whose script sits in a folder of its own.
//
// A child's script is a new file /tmp/{kind}_{worker}_p{pid}_{unique}.py
// (pid: the process running the run), created exclusively with owner-only
// permissions and removed when its child has ended: the interpreters that a
// task's "spawn" or "forkserver" pool starts run it again as their main
// module. A run killed with SIGKILL cannot remove its own; the pid in the
// name lets a later run remove the scripts of processes that are gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.hpp"
#include "core/own_entries.hpp"

namespace korvanta::script_files {

inline constexpr char kScriptDir[] = "/tmp";
inline constexpr std::string_view kScriptKinds[] = {"persistent_worker", "date_only_worker", "simple_worker"};

// The script of one child of worker `worker`; throws SystemError.
proc::UniqueTempFile create_child_script(std::string_view kind, uint64_t worker, std::string_view text,
                                         const std::string& dir = kScriptDir);

// The pid in the name of a child script of one of the kinds above, or
// nullopt for any other name.
std::optional<pid_t> child_script_owner(std::string_view file_name);

// Removes the regular files of this user in `dir` named as child scripts
// whose process no longer exists; returns how many were removed.
size_t remove_stale_child_scripts(const std::string& dir = kScriptDir);

// ---- script folders --------------------------------------------------------
//
// A child whose script must sit alone (the script's folder comes first on the
// child's module path, so nothing else may lie beside it) gets a new folder
// {dir}/{kind}_p{pid}_{unique}/, created with owner-only permissions, and
// its script inside it. A later run removes the folders of processes that are
// gone, but only those that hold what was put into them first.

// The folder of one child; throws SystemError.
proc::UniqueTempDir create_child_script_folder(std::string_view kind, const std::string& dir = kScriptDir);

// The pid in the name of a script folder of `kind`, or nullopt for any other name.
std::optional<pid_t> child_script_folder_owner(std::string_view kind, std::string_view name);

// Whether the entry `name` of an open script folder is one the module put
// there (looked at through `folder_fd`, never following a link).
using ScriptFolderEntryCheck = own_entries::EntryTest;

// Removes the folders of `kind` of this user in `dir` whose process no
// longer exists and which hold at least one entry and only entries that
// `ours` accepts: those entries, then the folder (own_entries.hpp). Any
// other folder (a link, an empty one, one holding anything else) is left as
// it is. Returns how many folders were removed.
size_t remove_stale_child_script_folders(std::string_view kind, const ScriptFolderEntryCheck& ours,
                                         const std::string& dir = kScriptDir);

}  // namespace korvanta::script_files

// The script files of the runners' children.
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
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.hpp"

namespace korvanta::parallel {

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

}  // namespace korvanta::parallel

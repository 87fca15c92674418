// Removing only what the module made itself.
//
// Every entry is looked at through the descriptor of the folder that holds
// it, never through a link, and removed only when the test of its kind says
// it is one of the module's (a temporary nobody holds locked, a script the
// module wrote, a file of a cache's build). A folder goes only when every
// entry in it is one of ours: those entries first, then the folder; anything
// else in it keeps the folder, and all it holds, as it is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string_view>

namespace korvanta::own_entries {

// Calls `visit` with the name of each entry of the folder open at
// `folder_fd` ("." and ".." left out), from the first, until it returns
// false. The listing reads through a descriptor of its own, the folder
// opened anew: `folder_fd` stays open, for the caller's looks at the
// entries, and listings of one folder never share a position. False when
// the folder could not be listed.
bool for_each_entry(int folder_fd, const std::function<bool(const char* name)>& visit);

// Whether the entry `name` of the folder open at `folder_fd` is, without
// following a link, of type `type` (S_IFREG, S_IFDIR, ...); `st` holds what
// was seen.
bool entry_of_type(int folder_fd, const char* name, mode_t type, struct stat& st);

// Whose entries a test may take for the module's.
enum class Owner { Anyone, ThisUser };

// How a file's bytes are matched against a fixed text.
enum class Content { Exactly, StartsWith };

// Whether the entry `name` of the folder open at `folder_fd` (AT_FDCWD for
// a path) is, opened without following a link and never waited on, a
// regular file (of this user with Owner::ThisUser) whose bytes are `text`
// (or begin with it): the mark or the fixed start of a file the module
// wrote.
bool file_holds(int folder_fd, const char* name, std::string_view text, Content how, Owner owner);

// Whether the entry `name` of the folder open at `folder_fd` is one the
// caller made (looked at through `folder_fd`, never following a link).
using EntryTest = std::function<bool(int folder_fd, const char* name)>;

// Removes the folder `name` of the folder open at `parent_fd` when it is a
// folder (not a link; of this user with Owner::ThisUser), the one opened is
// the one looked at, and it holds at least one entry and only entries that
// `ours` accepts: those entries, `last` among them (a mark that makes the
// folder the module's) after the others, then the folder. Any other folder
// is left as it is. Returns whether it was removed.
bool remove_folder_of_ours(int parent_fd, const char* name, Owner owner, const EntryTest& ours,
                           const char* last = nullptr);

}  // namespace korvanta::own_entries

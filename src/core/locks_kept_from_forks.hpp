// The descriptors whose lock stays with this process.
//
// A `flock` belongs to the open file, so a fork child's copy of a locked
// descriptor would share it (see writer_lock.hpp). Every such descriptor is
// listed here from before it takes its lock until it is closed; in a fork
// child's first moment each listed copy is put out of use: /dev/null,
// read-only, under the same number, so that nothing the child opens later
// takes that number and is written by the child's copy of a call. The fork
// handlers are registered as the module is loaded, before any lock can be
// taken. proc::Fd::keep_lock_from_forks lists its descriptor.
#pragma once

namespace korvanta::locks_kept_from_forks {

// One listed descriptor.
struct Entry;

// Lists `fd`.
Entry* keep(int fd);
// Takes `entry` off the list; its descriptor stays open, no longer listed.
void forget(Entry* entry);
// Takes `entry` off the list and closes its descriptor.
void close(Entry* entry);

}  // namespace korvanta::locks_kept_from_forks

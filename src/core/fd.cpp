/*
 * Ends a descriptor's ownership through the lock registry if it was registered there, and directly
 * otherwise.
 */
#include "core/fd.hpp"

#include <unistd.h>

#include "core/locks_kept_from_forks.hpp"

namespace korvanta::proc {

void Fd::keep_lock_from_forks() {
    // One entry per descriptor: a repeated call would overwrite the pointer and lose the first.
    if (fd_ < 0 || lock_entry_) return;
    lock_entry_ = locks_kept_from_forks::keep(fd_);
}

int Fd::release() {
    if (locks_kept_from_forks::Entry* entry = std::exchange(lock_entry_, nullptr)) locks_kept_from_forks::forget(entry);
    return std::exchange(fd_, -1);
}

void Fd::close() {
    if (fd_ < 0) return;
    // The entry is cleared as it is handed over, so no later call passes it on again.
    if (locks_kept_from_forks::Entry* entry = std::exchange(lock_entry_, nullptr))
        locks_kept_from_forks::close(entry);
    else
        ::close(fd_);
    fd_ = -1;
}

}  // namespace korvanta::proc

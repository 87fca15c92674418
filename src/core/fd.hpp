// An owned file descriptor.
#pragma once

#include <utility>

namespace korvanta::locks_kept_from_forks {
struct Entry;
}

namespace korvanta::proc {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), lock_entry_(std::exchange(o.lock_entry_, nullptr)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            lock_entry_ = std::exchange(o.lock_entry_, nullptr);
        }
        return *this;
    }
    ~Fd() { close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release();
    void close();

    // Called before the descriptor takes a lock of this process's (a
    // `flock`, which belongs to the open file and so to every copy of the
    // descriptor): from then until it is closed, a fork child's copy is put
    // out of use in the child's first moment (/dev/null, read-only, under
    // the same number, so that nothing the child opens later takes that
    // number and is written by the child's copy of a call), and the lock
    // stays with this process alone (locks_kept_from_forks.hpp).
    void keep_lock_from_forks();

private:
    int fd_ = -1;
    locks_kept_from_forks::Entry* lock_entry_ = nullptr;
};

}  // namespace korvanta::proc

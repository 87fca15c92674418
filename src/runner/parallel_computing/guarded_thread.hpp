// The threads of a run (workers, monitor, controller, collector): an
// unexpected failure of one is kept for the driver's report instead of
// ending the process.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

class GuardedThread {
public:
    GuardedThread() = default;
    GuardedThread(GuardedThread&&) = default;
    GuardedThread& operator=(GuardedThread&& other) noexcept {
        if (this != &other) {
            if (thread_.joinable()) thread_.detach();
            thread_ = std::move(other.thread_);
            failure_ = std::move(other.failure_);
        }
        return *this;
    }
    // One never waited for (the call ended early) is detached: it holds its
    // share of the run state and ends on its own.
    ~GuardedThread() {
        if (thread_.joinable()) thread_.detach();
    }

    // Throws std::system_error when no thread can be started.
    template <class Body>
    static GuardedThread start(Body body) {
        GuardedThread g;
        g.thread_ = std::thread([failure = g.failure_, body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                *failure = e.what()[0] ? e.what() : "unknown failure";
            } catch (...) {
                *failure = "unknown failure";
            }
        });
        return g;
    }

    // Waits; the failure text, or empty when the body returned or no thread ran.
    std::string join() {
        if (thread_.joinable()) thread_.join();
        return failure_ ? *failure_ : std::string();
    }

private:
    std::thread thread_;
    std::shared_ptr<std::string> failure_ = std::make_shared<std::string>();
};

// Runs `end` when the scope is left, however it is left: a return, an
// exception, or the interpreter ending the calling thread at its exit by
// unwinding it. A run's `end` stops what it started and joins its threads,
// so that no std::thread is ever destroyed joinable.
template <class End>
class OnScopeExit {
public:
    explicit OnScopeExit(End end) : end_(std::move(end)) {}
    ~OnScopeExit() { end_(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
    End end_;
};

// Waits for `thread`; prints its unexpected failure behind `what` on
// standard error. True when it ended normally.
inline bool join_reporting(GuardedThread& thread, const std::string& what) {
    const std::string failure = thread.join();
    if (failure.empty()) return true;
    eprint_line(what + failure);
    return false;
}

}  // namespace korvanta::parallel

#include "py/entries/stopped_by_interrupt.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvanta::entries::detail {
namespace {

// A call the watch looks at.
struct Watched {
    uint64_t id;
    const CallSignals* signals;
    std::atomic<bool>* stop;
};

// What the signal handlers noted for a call, read without the interpreter lock.
bool noted_stop(const CallSignals& signals) {
    return interruption::TerminationSignals::received() != 0 ||
           interruption::TerminationSignals::interpreter_exiting() ||
           (signals.takes_ctrl_c() && signals.interrupted_since_start());
}

// The watch of one process. A fork child finds the parent's with its lock
// perhaps held and without its thread: it leaves it as it is and makes its own.
struct Watch {
    // Looks kept up after the last call: a call that follows soon (reads in
    // a loop) needs no wake-up of the watch.
    static constexpr int kIdleLooks = 50;

    std::mutex mutex;
    std::condition_variable woken;
    std::vector<Watched> calls;
    uint64_t next_id = 0;
    bool thread_started = false;
    bool asleep = false;  // until the next call wakes it

    [[noreturn]] void run() {
        std::unique_lock lock(mutex);
        int idle_looks = 0;
        for (;;) {
            idle_looks = calls.empty() ? idle_looks + 1 : 0;
            if (idle_looks > kIdleLooks) {
                asleep = true;
                woken.wait(lock, [&] { return !asleep; });
                idle_looks = 0;
            } else {
                woken.wait_for(lock, interruption::kInterruptPoll);
            }
            for (const Watched& call : calls)
                if (noted_stop(*call.signals)) call.stop->store(true);
        }
    }
};

std::atomic<Watch*> process_watch{nullptr};

void forget_parents_watch() noexcept { process_watch.store(nullptr, std::memory_order_relaxed); }

Watch& watch_of_this_process() {
    if (Watch* w = process_watch.load(std::memory_order_acquire)) return *w;
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, forget_parents_watch);
    auto* fresh = new Watch;  // lives as long as the process, as its thread does
    Watch* expected = nullptr;
    if (process_watch.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *expected;
}

}  // namespace

WatchedCall::WatchedCall(const CallSignals& signals, std::atomic<bool>& stop, const ThreadRefusal& refused) {
    Watch& watch = watch_of_this_process();
    std::lock_guard lock(watch.mutex);
    if (!watch.thread_started) {
        try {
            std::thread([&watch] { watch.run(); }).detach();
        } catch (const std::system_error& e) {
            throw refused.error_for(kStopWatchThread, e);
        }
        watch.thread_started = true;
    }
    id_ = watch.next_id++;
    watch.calls.push_back({id_, &signals, &stop});
    if (watch.asleep) {
        watch.asleep = false;
        watch.woken.notify_one();
    }
}

WatchedCall::~WatchedCall() {
    Watch& watch = watch_of_this_process();
    std::lock_guard lock(watch.mutex);
    std::erase_if(watch.calls, [&](const Watched& call) { return call.id == id_; });
}

}  // namespace korvanta::entries::detail

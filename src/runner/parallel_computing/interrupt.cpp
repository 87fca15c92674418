/*
 * Notes termination signals while runs are active, waits for a run to end or be interrupted, and
 * stops its children. The handler only stores a number; the restoring call later raises it again
 * under the earlier actions. A mutex guards the run count and the saved actions, which overlapping
 * runs share.
 */
#include "runner/parallel_computing/interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>

namespace korvanta::parallel {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP};

std::atomic<int> g_termination_signal{0};

// The scope that overlapping runs share.
std::mutex g_scope_mutex;
int g_runs = 0;
bool g_installed[std::size(kTerminationSignals)] = {};
struct sigaction g_previous[std::size(kTerminationSignals)] {};

extern "C" void note_termination_signal(int signal_number) {
    int none = 0;
    // Stores only over 0, so the first signal is kept: SIGTERM followed by SIGHUP leaves SIGTERM.
    g_termination_signal.compare_exchange_strong(none, signal_number);
}

}  // namespace

TerminationSignals::TerminationSignals() {
    std::lock_guard lk(g_scope_mutex);
    if (g_runs++ > 0) return;
    g_termination_signal.store(0);
    struct sigaction noting {};
    noting.sa_handler = note_termination_signal;
    sigemptyset(&noting.sa_mask);
    // Lets interrupted system calls that can be restarted go on instead of failing with EINTR.
    noting.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
        g_installed[i] = false;
        if (::sigaction(kTerminationSignals[i], nullptr, &g_previous[i]) != 0) continue;
        // An ignored signal (nohup) stays ignored.
        if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
        g_installed[i] = ::sigaction(kTerminationSignals[i], &noting, nullptr) == 0;
    }
}

int TerminationSignals::received() { return g_termination_signal.load(); }

int TerminationSignals::restore_and_redeliver() {
    // The destructor calls this again after an explicit call; without the flag one run would be
    // counted off twice.
    if (restored_) return 0;
    restored_ = true;
    int noted = 0;
    {
        std::lock_guard lk(g_scope_mutex);
        if (--g_runs > 0) return 0;
        for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
            if (g_installed[i]) ::sigaction(kTerminationSignals[i], &g_previous[i], nullptr);
        // Taken and cleared under the lock, before a new run can install its handlers.
        noted = g_termination_signal.exchange(0);
    }
    // Raised after the lock is released. The default action ends the process without flushing
    // stdio, so buffered output is written first.
    if (noted != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::raise(noted);
    }
    return noted;
}

// A watch with no workers counted is already over, so workers must be registered before this wait.
// When the run ends within a poll, the check is not asked and the result is true.
bool wait_unless_interrupted(RunWatch& watch, const InterruptCheck& interrupted) {
    if (!interrupted) {
        while (!watch.wait_for(std::chrono::hours(1))) {
        }
        return true;
    }
    while (!watch.wait_for(kInterruptPoll))
        if (interrupted()) return false;
    return true;
}

void stop_children(const std::vector<std::shared_ptr<proc::ProcessHandle>>& children) {
    using namespace std::chrono_literals;
    for (const auto& p : children) p->signal(SIGTERM);
    // One deadline serves all the children: eight stubborn ones take about 2 seconds together, not
    // 16.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    auto ended = [](proc::ProcessHandle& p) { return p.reaped() || p.has_exited_unreaped(); };
    for (const auto& p : children)
        while (!ended(*p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    for (const auto& p : children)
        if (!ended(*p)) p->signal(SIGKILL);
}

}  // namespace korvanta::parallel

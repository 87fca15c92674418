#include "runner/parallel_computing/interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>

namespace korvanta::parallel {

namespace {

std::atomic<int> g_termination_signal{0};

extern "C" void note_termination_signal(int signal_number) {
    int none = 0;
    g_termination_signal.compare_exchange_strong(none, signal_number);
}

}  // namespace

TerminationSignals::TerminationSignals() {
    g_termination_signal.store(0);
    struct sigaction noting {};
    noting.sa_handler = note_termination_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
        // An ignored signal (nohup) stays ignored.
        if (!(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(kSignals[i], &noting, nullptr) == 0;
    }
}

int TerminationSignals::received() { return g_termination_signal.load(); }

int TerminationSignals::restore_and_redeliver() {
    if (restored_) return 0;
    restored_ = true;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    const int noted = g_termination_signal.exchange(0);
    if (noted != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::raise(noted);
    }
    return noted;
}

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
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    auto ended = [](proc::ProcessHandle& p) { return p.reaped() || p.has_exited_unreaped(); };
    for (const auto& p : children)
        while (!ended(*p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    for (const auto& p : children)
        if (!ended(*p)) p->signal(SIGKILL);
}

}  // namespace korvanta::parallel

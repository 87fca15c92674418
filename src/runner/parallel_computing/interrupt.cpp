#include "runner/parallel_computing/interrupt.hpp"

#include <signal.h>

#include <thread>

namespace korvanta::parallel {

bool wait_unless_interrupted(Countdown& countdown, const InterruptCheck& interrupted) {
    if (!interrupted) {
        while (!countdown.wait_for(std::chrono::hours(1))) {
        }
        return true;
    }
    while (!countdown.wait_for(kInterruptPoll))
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

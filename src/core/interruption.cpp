#include "core/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>

namespace korvanta::interruption {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP};

std::atomic<int> g_termination_signal{0};
// SIGINTs noted while a scope held them. Only counted up: each call
// compares with the count at its own start.
std::atomic<uint64_t> g_interrupts{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "noted in a signal handler");
// The count up to which the main thread has answered them.
std::atomic<uint64_t> g_answered{0};
std::atomic<bool> g_holds_interrupt{false};
std::atomic<bool> g_exiting{false};

// The scope that overlapping calls share.
std::mutex g_scope_mutex;
int g_runs = 0;
bool g_installed[std::size(kTerminationSignals)] = {};
struct sigaction g_previous[std::size(kTerminationSignals)] {};
bool g_interrupt_installed = false;
struct sigaction g_previous_interrupt {};
// Calls alive (their scope object not yet destroyed), for the interpreter's exit.
int g_calls = 0;
std::condition_variable g_calls_ended;

extern "C" void note_termination_signal(int signal_number) {
    int none = 0;
    g_termination_signal.compare_exchange_strong(none, signal_number);
}

bool calls_a_function(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

extern "C" void note_interrupt(int) { g_interrupts.fetch_add(1); }

// Under the earlier action's mask and flags (interrupted system calls
// included, as the interpreter's handler has them). SIG_DFL and SIG_IGN are
// left as they are: Ctrl-C then ends the process or nothing.
void install_interrupt_note() {
    g_interrupt_installed = false;
    if (::sigaction(SIGINT, nullptr, &g_previous_interrupt) != 0 || !calls_a_function(g_previous_interrupt)) return;
    struct sigaction noting = g_previous_interrupt;
    noting.sa_handler = note_interrupt;
    noting.sa_flags &= ~(SA_SIGINFO | SA_RESETHAND);
    g_interrupt_installed = ::sigaction(SIGINT, &noting, nullptr) == 0;
}

// ---- the child of a fork ----
// It holds only the thread that forked: no call counted here runs in it,
// so it starts with none (its exit waits for nothing, and no stop flag or
// noted signal of the parent's calls is its own; the first call it makes
// sets up the rest of the scope), and the actions those calls installed go
// back to the earlier ones where still in place. The signals they note stay
// blocked in the forking thread across the fork, so that one sent to the
// child before that waits for the earlier action instead of being noted for
// no call. Nothing here takes a lock: a thread of the parent may have held
// one at the fork, so the lock and the condition are made anew.

constexpr int kNotedSignals[] = {SIGTERM, SIGHUP, SIGINT};
thread_local sigset_t t_mask_before_fork;

void block_noted_signals_for_fork() {
    sigset_t noted;
    sigemptyset(&noted);
    for (int signal_number : kNotedSignals) sigaddset(&noted, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &noted, &t_mask_before_fork);
}

void unblock_after_fork() { ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr); }

// Puts `previous` back for `signal_number` where `noting` is still its handler.
void restore_if_noting(int signal_number, void (*noting)(int), const struct sigaction& previous) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == noting)
        ::sigaction(signal_number, &previous, nullptr);
}

void start_fork_child_uncounted() {
    new (&g_scope_mutex) std::mutex;
    new (&g_calls_ended) std::condition_variable;
    // Looked at whatever the flags say (a call of the parent's may have been
    // between its install and its flag): the earlier action is read before
    // a noting one is installed.
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
        restore_if_noting(kTerminationSignals[i], note_termination_signal, g_previous[i]);
    restore_if_noting(SIGINT, note_interrupt, g_previous_interrupt);
    g_holds_interrupt.store(false);
    g_runs = 0;
    g_calls = 0;
    g_termination_signal.store(0);
    g_exiting.store(false);
    unblock_after_fork();
}

// Registered as the module is loaded, before any call can run.
[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork(block_noted_signals_for_fork, unblock_after_fork, start_fork_child_uncounted);

}  // namespace

TerminationSignals::TerminationSignals(bool takes_ctrl_c) : maker_(::getpid()) {
    std::lock_guard lk(g_scope_mutex);
    ++g_calls;
    interrupts_at_start_ = g_interrupts.load();
    if (g_runs++ > 0) return;
    g_termination_signal.store(0);
    struct sigaction noting {};
    noting.sa_handler = note_termination_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
        g_installed[i] = false;
        if (::sigaction(kTerminationSignals[i], nullptr, &g_previous[i]) != 0) continue;
        // An ignored signal (nohup) stays ignored.
        if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
        g_installed[i] = ::sigaction(kTerminationSignals[i], &noting, nullptr) == 0;
    }
    g_answered.store(g_interrupts.load());
    if (takes_ctrl_c) install_interrupt_note();
    else g_interrupt_installed = false;
    g_holds_interrupt.store(g_interrupt_installed);
}

TerminationSignals::~TerminationSignals() {
    restore_and_redeliver();
    if (!made_here()) return;
    std::lock_guard lk(g_scope_mutex);
    if (--g_calls == 0) g_calls_ended.notify_all();
}

int TerminationSignals::received() { return g_termination_signal.load(); }

bool TerminationSignals::takes_ctrl_c() const { return g_holds_interrupt.load(); }

bool TerminationSignals::interrupted_since_start() const { return g_interrupts.load() != interrupts_at_start_; }

void TerminationSignals::answered_on_main_thread() { g_answered.store(g_interrupts.load()); }

bool TerminationSignals::made_here() const { return ::getpid() == maker_; }

int TerminationSignals::restore_and_redeliver() {
    if (restored_) return 0;
    restored_ = true;
    // A fork child's copy: the child's scope started with no call (see
    // start_fork_child_uncounted), and this one is none of its calls.
    if (!made_here()) return 0;
    int noted = 0;
    bool pass_on_interrupt = false;
    {
        std::lock_guard lk(g_scope_mutex);
        if (--g_runs > 0) return 0;
        for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
            if (g_installed[i]) ::sigaction(kTerminationSignals[i], &g_previous[i], nullptr);
        if (g_interrupt_installed) {
            ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
            g_interrupt_installed = false;
            g_holds_interrupt.store(false);
            pass_on_interrupt = g_interrupts.load() != g_answered.load();
        }
        noted = g_termination_signal.exchange(0);
    }
    // The held Ctrl-C reaches the earlier handler now (the interpreter's:
    // the main thread runs the Python handler at its next look).
    if (pass_on_interrupt) ::raise(SIGINT);
    if (noted != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::raise(noted);
    }
    return noted;
}

void TerminationSignals::stop_calls_for_exit() {
    std::unique_lock lk(g_scope_mutex);
    g_exiting.store(true);
    g_calls_ended.wait(lk, [] { return g_calls == 0; });
}

bool TerminationSignals::interpreter_exiting() { return g_exiting.load(); }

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

}  // namespace korvanta::interruption

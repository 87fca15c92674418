// SIGTERM and SIGHUP during a run are noted, then raised again under the
// earlier action once the run is over; SIGINT is held and passed on at the end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "child_status.hpp"
#include "core/interruption.hpp"

using korvanta::interruption::TerminationSignals;

namespace {

std::atomic<int> g_earlier_handler_calls{0};
extern "C" void earlier_handler(int) { g_earlier_handler_calls.fetch_add(1); }

struct SavedAction {
    int signal_number;
    struct sigaction saved {};
    explicit SavedAction(int s, void (*handler)(int)) : signal_number(s) {
        struct sigaction a {};
        a.sa_handler = handler;
        sigemptyset(&a.sa_mask);
        sigaction(s, &a, &saved);
    }
    ~SavedAction() { sigaction(signal_number, &saved, nullptr); }
};

}  // namespace

TEST(TerminationSignals, NotedDuringTheRunAndRaisedAgainUnderTheEarlierAction) {
    SavedAction term(SIGTERM, earlier_handler);
    g_earlier_handler_calls = 0;
    {
        TerminationSignals signals;
        EXPECT_EQ(TerminationSignals::received(), 0);
        raise(SIGTERM);
        raise(SIGTERM);
        EXPECT_EQ(TerminationSignals::received(), SIGTERM);
        EXPECT_EQ(g_earlier_handler_calls.load(), 0);
        EXPECT_EQ(signals.restore_and_redeliver(), SIGTERM);
        EXPECT_EQ(g_earlier_handler_calls.load(), 1);  // once, however often it came
        EXPECT_EQ(signals.restore_and_redeliver(), 0);
    }
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, earlier_handler);
}

TEST(TerminationSignals, AnIgnoredSignalStaysIgnoredAndAQuietRunRaisesNothing) {
    SavedAction hup(SIGHUP, SIG_IGN);
    SavedAction term(SIGTERM, earlier_handler);
    g_earlier_handler_calls = 0;
    {
        TerminationSignals signals;
        raise(SIGHUP);
        EXPECT_EQ(TerminationSignals::received(), 0);
    }
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(TerminationSignals, OverlappingRunsShareTheScopeAndTheLastToEndRestoresAndRaises) {
    SavedAction term(SIGTERM, earlier_handler);
    g_earlier_handler_calls = 0;
    auto first = std::make_unique<TerminationSignals>();
    auto second = std::make_unique<TerminationSignals>();
    raise(SIGTERM);
    EXPECT_EQ(TerminationSignals::received(), SIGTERM);
    // The first run ends while the second goes on: nothing is restored yet.
    EXPECT_EQ(first->restore_and_redeliver(), 0);
    first.reset();
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);
    EXPECT_EQ(TerminationSignals::received(), SIGTERM);
    EXPECT_EQ(second->restore_and_redeliver(), SIGTERM);
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);
    second.reset();
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, earlier_handler);
}

TEST(TerminationSignals, SigintIsHeldForTheRunsItLandedInAndPassedOnOnceAtTheEnd) {
    SavedAction interrupt(SIGINT, earlier_handler);
    g_earlier_handler_calls = 0;
    auto first = std::make_unique<TerminationSignals>();
    raise(SIGINT);
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);  // the call stops first
    EXPECT_TRUE(first->interrupted_since_start());
    EXPECT_EQ(TerminationSignals::received(), 0);  // no termination signal
    // A run that starts later has not seen it.
    auto second = std::make_unique<TerminationSignals>();
    EXPECT_FALSE(second->interrupted_since_start());
    raise(SIGINT);
    EXPECT_TRUE(second->interrupted_since_start());
    EXPECT_EQ(first->restore_and_redeliver(), 0);
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);  // the second run still holds it
    EXPECT_EQ(second->restore_and_redeliver(), 0);
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);  // once, however often it came
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, earlier_handler);
}

TEST(TerminationSignals, SigintAnsweredOnTheMainThreadOrLeftToTheCallersHandlerIsNotPassedOnAgain) {
    SavedAction interrupt(SIGINT, earlier_handler);
    g_earlier_handler_calls = 0;
    {
        TerminationSignals answered;
        raise(SIGINT);
        answered.answered_on_main_thread();
    }
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);
    {
        TerminationSignals left(false);
        EXPECT_FALSE(left.takes_ctrl_c());
        raise(SIGINT);
        EXPECT_EQ(g_earlier_handler_calls.load(), 1);  // the caller's handler has it at once
        EXPECT_FALSE(left.interrupted_since_start());
    }
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);
}

TEST(TerminationSignals, SigintWithoutAHandlerFunctionIsLeftAsItWas) {
    for (void (*action)(int) : {SIG_IGN, SIG_DFL}) {
        SavedAction interrupt(SIGINT, action);
        TerminationSignals signals;
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, action);
        if (action == SIG_IGN) {
            raise(SIGINT);
            EXPECT_FALSE(signals.interrupted_since_start());
        }
    }
}

namespace {

// The handler of `signal_number` now.
void (*action_of(int signal_number))(int) {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return now.sa_handler;
}

// In the child of a fork made while a call runs: the number of the first
// check that fails, 0 when all hold.
int fork_child_checks() {
    if (TerminationSignals::received() != 0) return 1;  // the parent's noted signal
    if (action_of(SIGTERM) != earlier_handler || action_of(SIGINT) != earlier_handler) return 2;
    TerminationSignals::stop_calls_for_exit();  // waits for no call of the parent's
    g_earlier_handler_calls = 0;
    TerminationSignals own;
    raise(SIGTERM);
    if (own.restore_and_redeliver() != SIGTERM || g_earlier_handler_calls.load() != 1) return 3;
    return 0;
}

}  // namespace

// A fork made while a call runs; in the child the copy of that call either
// stays (the fork was made on another thread) or ends first (the fork was
// made on the call's own thread, which goes on in the child): neither
// changes the child's scope, and the parent's call goes on undisturbed.
class TerminationSignalsFork : public ::testing::TestWithParam<bool> {};

TEST_P(TerminationSignalsFork, AForkChildStartsWithNoCallAndTheEarlierActionsWhileTheParentsCallGoesOn) {
    const bool copy_ends_in_the_child = GetParam();
    SavedAction term(SIGTERM, earlier_handler);
    SavedAction interrupt(SIGINT, earlier_handler);
    g_earlier_handler_calls = 0;
    auto call = std::make_unique<TerminationSignals>();
    raise(SIGTERM);
    const pid_t child = ::fork();
    if (child == 0) {
        if (copy_ends_in_the_child) call.reset();
        ::_exit(fork_child_checks());
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(10)), 0);
    EXPECT_EQ(TerminationSignals::received(), SIGTERM);
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);
    EXPECT_EQ(call->restore_and_redeliver(), SIGTERM);
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(CopyOfTheCall, TerminationSignalsFork, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EndsInTheChild" : "StaysInTheChild"; });

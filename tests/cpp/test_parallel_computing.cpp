/*
 * Tests the supervision side of parallel runs: stopping child processes, checking liveness,
 * raising the descriptor limit, formatting texts, reading the control file, and finding stuck
 * workers. Several tests start real children or threads and depend on wall-clock time. In the
 * monitor tests a worker is added first, then given its process and, where needed, a task;
 * run_monitor_cycle then examines the shared manager and returns how many stuck workers it
 * handled.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/child_process.hpp"
#include "parallel_computing/control.hpp"
#include "parallel_computing/debug_logger.hpp"
#include "parallel_computing/monitor.hpp"
#include "parallel_computing/run_state.hpp"
#include "parallel_computing/supervision.hpp"
#include "parallel_computing/text.hpp"

using namespace korvanta;
using namespace korvanta::parallel;
using namespace std::chrono_literals;

TEST(Supervision, TerminateStopsAPoliteChildQuicklyAndKillsAStubbornOne) {
    auto polite = proc::spawn_child({"sleep", {"30"}, {}});
    auto t0 = std::chrono::steady_clock::now();
    // sleep keeps the default action for SIGTERM, so it dies at once; the call must notice this
    // and return without using up its grace period.
    terminate_process(*polite.process);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_TRUE(polite.process->reaped());
    EXPECT_TRUE(WIFSIGNALED(*polite.process->exit_status()));
    EXPECT_EQ(WTERMSIG(*polite.process->exit_status()), SIGTERM);

    auto stubborn = proc::spawn_child({"sh", {"-c", "trap '' TERM; echo ready; sleep 30"}, {}});
    // Without this wait SIGTERM could arrive before the shell ignores it, and the child would die
    // like the polite one.
    proc::LineReader(stubborn.stdout_fd.get()).next_line();  // the trap is set
    t0 = std::chrono::steady_clock::now();
    terminate_process(*stubborn.process);
    // The child ignores SIGTERM, so the call has to wait about two seconds before it resorts to
    // SIGKILL.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    ASSERT_TRUE(stubborn.process->reaped());
    EXPECT_EQ(WTERMSIG(*stubborn.process->exit_status()), SIGKILL);
}

TEST(Supervision, ProcessThatIsNotOurChildIsSignalledButNotWaitedFor) {
    // Our parent process is not our child: the first wait fails with ECHILD.
    proc::ProcessHandle parent(::getppid());
    // The order matters: this failed wait is what makes the handle answer ESRCH below, although
    // the parent is still running. Signal 0 only probes for existence, so the parent would not be
    // disturbed in any case.
    EXPECT_EQ(parent.poll().error, ECHILD);
    EXPECT_EQ(parent.signal(0), ESRCH);  // treated as collected from now on
}

TEST(Supervision, LivenessFollowsProcEntries) {
    // A missing pid reads as alive, so a worker without a child is not taken for a dead one.
    EXPECT_TRUE(is_process_alive(std::nullopt));
    EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(is_process_alive(4194304u + 17));  // above pid_max
}

TEST(Supervision, FdLimitIsRaisedToTheHardLimitAtMost) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    // The soft limit may not exceed the hard one, or setrlimit fails; hence the minimum.
    low.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // A request beyond the hard limit is cut down to it.
    ensure_fd_limit(UINT64_MAX);
    struct rlimit after;
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ensure_fd_limit(16);  // never lowers
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // The limit belongs to the whole process, so later tests would inherit a changed value.
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Text, DurationsInTheLargestNonZeroUnitWithExactRemainder) {
    // The unit is the largest one that gives a non-zero whole part, and trailing zeros are
    // dropped: 12034500 ns is 12 ms plus 34500 ns, so 12.0345ms. Zero falls through to
    // nanoseconds.
    EXPECT_EQ(format_duration(2s), "2s");
    EXPECT_EQ(format_duration(1250ms), "1.25s");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(12034500)), "12.0345ms");
    EXPECT_EQ(format_duration(980ns), "980ns");
    EXPECT_EQ(format_duration(3us), "3µs");
    EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(Text, DebugLogPathReplacesOnlyALeadingBackup) {
    // The prefix is matched at the start of the whole string, not of the file name, so a path with
    // a directory just gets .log appended.
    EXPECT_EQ(debug_log_path("backup_a.bin"), "log_a.bin");
    EXPECT_EQ(debug_log_path("/data/backup_a.bin"), "/data/backup_a.bin.log");
    EXPECT_EQ(debug_log_path("results.bin"), "results.bin.log");
}

TEST(DebugLogger, LineFormatPadsLevelAndTagsWorkers) {
    // The level is padded to five characters, hence two spaces after INFO. Without a worker the
    // tag is empty but its separating spaces remain, hence two spaces before ERROR.
    EXPECT_EQ(DebugLogger::format_line("T", "INFO", 3u, "PROCESS_START", "m"), "[T] [Worker 3] INFO  [PROCESS_START] m");
    EXPECT_EQ(DebugLogger::format_line("T", "ERROR", std::nullopt, "INIT", "m"), "[T]  ERROR [INIT] m");
}

struct ControlCase {
    const char* text;
    // Empty when the text must be rejected.
    std::optional<uint64_t> n_jobs;
};

class ControlFile : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlFile, AcceptsOnlyANonNegativeCount) {
    EXPECT_EQ(parse_control_cmd(GetParam().text), GetParam().n_jobs) << GetParam().text;
}

// Accepted are an object with one n_jobs, other keys being ignored, or an array of exactly one
// count; zero is valid. Rejected are a repeated key, a string, a fraction, a negative number, a
// bare number, cut-off text and trailing text. 18446744073709551616 is 2^64, one more than
// uint64_t can hold.
INSTANTIATE_TEST_SUITE_P(
    Documents, ControlFile,
    ::testing::Values(ControlCase{R"({"n_jobs": 6})", 6}, ControlCase{" \n{\"n_jobs\":5, \"note\": {\"a\": [1, 2]}}\n", 5},
                      ControlCase{"[4]", 4}, ControlCase{R"({"n_jobs": 0})", 0},
                      ControlCase{R"({"n_jobs": -1})", std::nullopt}, ControlCase{R"({"n_jobs": "8"})", std::nullopt},
                      ControlCase{R"({"n_jobs": 2.5})", std::nullopt}, ControlCase{R"({"n_jobs": 1, "n_jobs": 2})", std::nullopt},
                      ControlCase{R"({"other": 1})", std::nullopt}, ControlCase{"", std::nullopt},
                      ControlCase{R"({"n_jobs": 3)", std::nullopt}, ControlCase{R"({"n_jobs": 3} x)", std::nullopt},
                      ControlCase{"[1, 2]", std::nullopt}, ControlCase{"[]", std::nullopt},
                      ControlCase{R"({"n_jobs": [3]})", std::nullopt}, ControlCase{"7", std::nullopt},
                      ControlCase{R"({"n_jobs": 18446744073709551616})", std::nullopt}));

TEST(Controller, RaisingStartsNewWorkersLoweringOnlyPublishes) {
    // The pid keeps test processes running at the same time from sharing a control file.
    const std::string path = "/tmp/korvanta_ctl_" + std::to_string(::getpid()) + ".control";
    ControllerSetup s;
    s.control_path = path;
    s.all_done = std::make_shared<std::atomic<bool>>(false);
    s.target_n_jobs = std::make_shared<std::atomic<uint64_t>>(4);
    s.current_n_jobs = 4;
    s.poll_interval = 20ms;
    s.handles_mutex = std::make_shared<std::mutex>();
    s.worker_handles = std::make_shared<std::vector<std::thread>>();
    auto started = std::make_shared<std::vector<uint64_t>>();
    auto started_mutex = std::make_shared<std::mutex>();
    // Runs on the controller thread, hence the mutex. It records the index and returns a thread
    // that ends at once, which is enough to see which workers were requested.
    s.start_worker = [started, started_mutex](uint64_t i) {
        std::lock_guard lk(*started_mutex);
        started->push_back(i);
        return std::thread([] {});
    };
    auto handles = s.worker_handles;
    auto target = s.target_n_jobs;
    auto done = s.all_done;
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // controller starts.
    std::ofstream(path) << R"({"n_jobs": 6})";
    // std::thread copies the setup, but its shared pointers still lead to the same state, so the
    // test can watch the target and raise the done flag.
    std::thread controller(njobs_controller_thread, s);
    // 150 ms leaves room for several polls at 20 ms.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(target->load(), 6u);
    std::ofstream(path) << R"({"n_jobs": 3})";
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(target->load(), 3u);
    done->store(true);
    // Joining first makes it valid to read the started list without its mutex.
    controller.join();
    // Going from 4 to 6 starts workers 4 and 5; going down to 3 starts none.
    EXPECT_EQ(*started, (std::vector<uint64_t>{4, 5}));
    // Destroying a std::thread that is still joinable ends the program.
    for (auto& t : *handles) t.join();
    ::unlink(path.c_str());
}

TEST(Monitor, KillsChildOfWorkerWithTimedOutTaskAndRecordsIt) {
    auto manager = std::make_shared<WorkerMonitorManager>(1s, 300s, false);
    std::atomic<bool> restart{false};
    // Sleeps far longer than the test takes, so finding it reaped shows that the monitor killed
    // it.
    auto child = proc::spawn_child({"sleep", {"30"}, {}});
    manager->add_worker(0);
    manager->add_worker(1);  // no child: never examined
    manager->set_process(0, child.process);
    manager->start_task(0, {20250106, "000001", 0});
    {
        // Moving the start back two seconds exceeds the one-second task limit without a real wait.
        // The lock is needed because the monitor records are shared state.
        std::lock_guard lk(manager->monitors_mutex);
        *manager->monitors[0].task_started_at -= 2s;
    }
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 1u);
    EXPECT_FALSE(restart.load());  // lowered again after 100 ms
    EXPECT_TRUE(child.process->reaped());
    ASSERT_EQ(manager->stuck_tasks.size(), 1u);
    EXPECT_EQ(manager->stuck_tasks[0].reason, "task_timeout");
    EXPECT_EQ(manager->stuck_tasks[0].code, "000001");
    EXPECT_EQ(manager->stats.force_kills, 1u);
    EXPECT_EQ(manager->stats.task_timeout_detections, 1u);
    // With its process cleared, the worker is passed over in the next cycle, so the same child is
    // not counted or recorded twice.
    EXPECT_FALSE(manager->monitors[0].process_id.has_value());
    // The record stays for its worker; nothing more to find.
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 0u);
}

TEST(Monitor, ReapedChildIsReportedGoneNotSignalled) {
    auto manager = std::make_shared<WorkerMonitorManager>(100s, 300s, false);
    std::atomic<bool> restart{false};
    auto child = proc::spawn_child({"true", {}, {}});
    manager->add_worker(0);
    manager->set_process(0, child.process);
    // Allows up to five seconds for the child to exit, checking every 5 ms, before its pid is
    // cleared from the worker; the cycle then finds no child to examine.
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
    manager->clear_process(0, static_cast<uint32_t>(child.process->pid()));
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 0u);
}

TEST(StuckReason, HeartbeatIsTestedBeforeTaskTimeoutAndComparisonsAreStrict) {
    // The heartbeat limit is three intervals, here 30 s: an age of 31 s is stuck, exactly 30 s is
    // not. Likewise a task is stuck at 6 s but not at 5 s. With a heartbeat of 31 s and a task of
    // 60 s both limits are passed, and the heartbeat is reported.
    const auto interval = std::chrono::seconds(10), timeout = std::chrono::seconds(5);
    EXPECT_EQ(stuck_reason(false, 0s, std::nullopt, interval, timeout), "process_death");
    EXPECT_EQ(stuck_reason(true, 31s, 60s, interval, timeout), "heartbeat_timeout");
    EXPECT_EQ(stuck_reason(true, 30s, std::nullopt, interval, timeout), "");
    EXPECT_EQ(stuck_reason(true, 1s, 6s, interval, timeout), "task_timeout");
    EXPECT_EQ(stuck_reason(true, 1s, 5s, interval, timeout), "");
}

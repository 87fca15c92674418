/*
 * Drives the parts that keep a pool of child processes working: process control, the monitor, the
 * worker, reply decoding, the collector and the texts of a run. Many checks use real children such
 * as sleep or sh, so signals, zombies and pipes behave as in a run. Time limits are mostly tested
 * by moving a recorded start or asking about a later instant. The monitor's table is the shared
 * state: a worker records its child and task there, a cycle judges them, and the record goes when
 * the child ends. Answers reach the collector through channels, and it ends once every sender has
 * left.
 */
#include <gtest/gtest.h>
#include <array>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/child_process.hpp"
#include "core/utf8.hpp"
#include "runner/parallel_computing/control.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/monitor.hpp"
#include "runner/parallel_computing/run_state.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker.hpp"

using namespace korvanta;
using namespace korvanta::parallel;
using namespace std::chrono_literals;

// The stop has two stages: a SIGTERM that an ordinary child obeys at once, then a SIGKILL after a
// grace period of about two seconds. The elapsed times show which stage ended the child, and the
// wait status confirms the signal. The child must already be reaped when the call returns.
TEST(Supervision, TerminateStopsAPoliteChildQuicklyAndKillsAStubbornOne) {
    auto polite = proc::spawn_child({"sleep", {"30"}, {}});
    auto t0 = std::chrono::steady_clock::now();
    terminate_process(*polite.process);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_TRUE(polite.process->reaped());
    EXPECT_TRUE(WIFSIGNALED(*polite.process->exit_status()));
    EXPECT_EQ(WTERMSIG(*polite.process->exit_status()), SIGTERM);

    auto stubborn = proc::spawn_child({"sh", {"-c", "trap '' TERM; echo ready; sleep 30"}, {}});
    // Waiting for this line matters: a SIGTERM that arrived before the trap was set would end the
    // shell at once and the second stage would never run. The ignored signal is inherited by the
    // sleep that the shell starts, so that survives the first stage too.
    proc::LineReader(stubborn.stdout_fd.get()).next_line();  // the trap is set
    t0 = std::chrono::steady_clock::now();
    terminate_process(*stubborn.process);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    ASSERT_TRUE(stubborn.process->reaped());
    EXPECT_EQ(WTERMSIG(*stubborn.process->exit_status()), SIGKILL);
}

TEST(Supervision, ProcessThatIsNotOurChildIsSignalledButNotWaitedFor) {
    // Our parent process is not our child: the first wait fails with ECHILD.
    proc::ProcessHandle parent(::getppid());
    EXPECT_EQ(parent.poll().error, ECHILD);
    EXPECT_EQ(parent.signal(0), ESRCH);  // treated as collected from now on
}

TEST(Supervision, LivenessFollowsProcEntries) {
    // A worker without a recorded pid counts as alive, so the lack of a child is not taken for a
    // death.
    EXPECT_TRUE(is_process_alive(std::nullopt));
    EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(is_process_alive(4194304u + 17));  // above pid_max
}

TEST(Supervision, AZombieIsNotAlive) {
    auto child = proc::spawn_child({"true", {}, {}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The child is only looked at, not collected, so it stays a zombie for the checks below. The
    // deadline keeps a child that never ends from hanging the test.
    while (!child.process->has_exited_unreaped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(child.process->has_exited_unreaped()) << "the child did not end within 10 s";
    EXPECT_FALSE(child.process->running());
    EXPECT_FALSE(is_process_alive(static_cast<uint32_t>(child.process->pid())));  // its /proc entry is still there
    EXPECT_TRUE(proc::proc_entry_exists(static_cast<uint32_t>(child.process->pid())));
    // Collects the zombie, which would otherwise remain until the test program ends.
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
}

// A child in a group of its own that starts a helper holding its pipes.
proc::Child child_with_helper(const std::string& script) {
    // The helper keeps standard input too (a background job would read /dev/null).
    proc::SpawnOptions spawn{"sh", {"-c", "exec 3<&0; sleep 30 <&3 & echo $! >&2; " + script}, {}};
    // The helper inherits this group, so a signal to the group reaches it as well. Its pid is
    // printed on standard error, which leaves standard output free for the bytes of the script.
    spawn.own_process_group = true;
    return proc::spawn_child(spawn);
}

// Waits for the line with the helper's pid. It is written only once, so a second call for the same
// child would find no number to read.
pid_t helper_pid(proc::Child& child) {
    std::string line = *proc::LineReader(child.stderr_fd.get()).next_line();
    return static_cast<pid_t>(std::stol(line));
}

// Either sign is enough: the /proc entry has gone, or it is still there but belongs to a zombie.
// The helper is not a child of this process, so it cannot be waited for here.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat || !proc::process_running(static_cast<uint32_t>(pid));
}

// Whether `pid` ends within `limit`. A killed process ends as soon as it is
// scheduled, which on a loaded machine can take long: the limit is one that
// only a process that was never stopped reaches.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended(pid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Supervision, AStopReachesTheWholeGroupAndAReapEndsWhatTheChildLeftBehind) {
    // Killed: the helper goes with it.
    auto killed = child_with_helper("sleep 30");
    const pid_t helper = helper_pid(killed);
    // The signal is sent through the child's handle but has to reach the whole group, otherwise
    // the helper would sleep on for its 30 seconds.
    EXPECT_EQ(killed.process->signal(SIGKILL), 0);
    proc::wait_for_exit(*killed.process, 5000ms, 5ms);
    EXPECT_TRUE(ends_within(helper, 10s));
    // Ended by itself: its helper is killed before the child is reaped.
    auto exited = child_with_helper("exit 0");
    const pid_t left = helper_pid(exited);
    proc::wait_for_exit(*exited.process, 5000ms, 5ms);
    EXPECT_TRUE(ends_within(left, 10s));
}

TEST(Supervision, AReadEndsWithItsChildWhoeverElseHoldsThePipe) {
    // The helper outlives nothing here: the child is not reaped during the
    // reads, so its group (and the helper) lives on while they wait.
    auto child = child_with_helper("printf abc; exit 0");
    // Called for its wait alone: once the pid has been printed, the helper exists and holds the
    // pipes.
    helper_pid(child);
    std::array<uint8_t, 3> got{};
    std::string error;
    ASSERT_TRUE(proc::read_exact(child.stdout_fd.get(), got, error, *child.process));  // written before its end
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    std::array<uint8_t, 4> more{};
    const auto t0 = Clock::now();
    // The helper keeps the pipe open, so no end of file arrives when the child exits. Passing the
    // process lets the read notice the exit and report a short read, well before the helper's 30
    // seconds are over.
    EXPECT_FALSE(proc::read_exact(child.stdout_fd.get(), more, error, *child.process));
    EXPECT_EQ(error, "failed to fill whole buffer");
    EXPECT_LT(Clock::now() - t0, 5s);
    proc::LineReader lines(child.stdout_fd.get(), child.process);
    EXPECT_FALSE(lines.next_line().has_value());
    // More than the pipe holds: the write ends with the child, not when the helper reads.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    // One MiB is far more than a Linux pipe holds by default, and nobody reads it, so the write
    // blocks until the end of the child is noticed. SIGPIPE is ignored meanwhile because a pipe
    // without readers would otherwise end the test program.
    EXPECT_FALSE(proc::write_all(child.stdin_fd.get(), std::string(1 << 20, 'x'), error, *child.process));
    ::sigaction(SIGPIPE, &before, nullptr);
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
}

TEST(Supervision, FdLimitIsRaisedToTheHardLimitAtMost) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    // The soft limit is first lowered so that there is something to raise; taking the minimum
    // keeps the request valid where the hard limit is below 256.
    low.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ensure_fd_limit(UINT64_MAX);
    struct rlimit after;
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ensure_fd_limit(16);  // never lowers
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Text, DurationsInTheLargestNonZeroUnitWithExactRemainder) {
    EXPECT_EQ(format_duration(2s), "2s");
    EXPECT_EQ(format_duration(1250ms), "1.25s");
    // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
    // dropped: 12034500 ns is 12.0345 ms, and 1250 ms is 1.25 s.
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(12034500)), "12.0345ms");
    EXPECT_EQ(format_duration(980ns), "980ns");
    EXPECT_EQ(format_duration(3us), "3µs");
    EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(Text, DebugLogPathReplacesOnlyALeadingBackup) {
    EXPECT_EQ(debug_log_path("backup_a.bin"), "log_a.bin");
    // Only a path that begins with the prefix is renamed. With a directory in front the prefix is
    // not at the start, so the suffix is appended to the full name.
    EXPECT_EQ(debug_log_path("/data/backup_a.bin"), "/data/backup_a.bin.log");
    EXPECT_EQ(debug_log_path("results.bin"), "results.bin.log");
}

TEST(DebugLogger, LineFormatPadsLevelAndTagsWorkers) {
    // Levels are padded to five characters, which gives INFO a second space behind it. Without a
    // worker the tag is empty but its separating space stays, hence the two spaces before ERROR.
    EXPECT_EQ(DebugLogger::format_line("T", "INFO", 3u, "PROCESS_START", "m"), "[T] [Worker 3] INFO  [PROCESS_START] m");
    EXPECT_EQ(DebugLogger::format_line("T", "ERROR", std::nullopt, "INIT", "m"), "[T]  ERROR [INIT] m");
}

// One control text and the count it must yield; nullopt means the text is refused as a whole.
struct ControlCase {
    const char* text;
    std::optional<uint64_t> n_jobs;
};

class ControlFile : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlFile, AcceptsOnlyANonNegativeCount) {
    EXPECT_EQ(parse_control_cmd(GetParam().text), GetParam().n_jobs) << GetParam().text;
}

// A count is accepted as the n_jobs key or as an array of exactly one number, and other keys and
// surrounding white space are ignored. A repeated key, trailing text, a cut-off document, a bare
// number and a value of the wrong type are refused. The last case is 2^64, one more than a
// uint64_t can hold. Zero is a valid count.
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
    // Called on the controller's thread, so the list of indices is guarded. The returned thread
    // does nothing, because only the start itself is of interest.
    s.start_worker = [started, started_mutex](uint64_t i) {
        std::lock_guard lk(*started_mutex);
        started->push_back(i);
        return std::thread([] {});
    };
    auto handles = s.worker_handles;
    auto target = s.target_n_jobs;
    auto done = s.all_done;
    std::ofstream(path) << R"({"n_jobs": 6})";
    std::thread controller(njobs_controller_thread, s);
    // With a poll every 20 ms, 150 ms leave room for several looks at the file before the result
    // is checked.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(target->load(), 6u);
    std::ofstream(path) << R"({"n_jobs": 3})";
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(target->load(), 3u);
    // The controller loops until this flag is set, so it must come before the join. After the
    // join, the list of started workers and the handles can be read without a lock.
    done->store(true);
    controller.join();
    // Going from 4 to 6 starts indices 4 and 5, the next free ones. Lowering to 3 stops nothing
    // here; it only changes the target.
    EXPECT_EQ(*started, (std::vector<uint64_t>{4, 5}));
    // Destroying a std::thread that is still joinable ends the program, so each stored handle is
    // joined.
    for (auto& t : *handles) t.join();
    ::unlink(path.c_str());
}

TEST(Monitor, KillsChildOfWorkerWithTimedOutTaskAndRecordsIt) {
    auto manager = std::make_shared<WorkerMonitorManager>(1s, 300s, false);
    std::atomic<bool> restart{false};
    auto child = proc::spawn_child({"sleep", {"30"}, {}});
    manager->add_worker(0);
    manager->add_worker(1);  // no child: never examined
    manager->set_process(0, child.process);
    manager->start_task(0, {20250106, "000001", 0});
    {
        std::lock_guard lk(manager->monitors_mutex);
        *manager->monitors[0].task_started_at -= 2s;
    }
    // Moving the start back by 2 s puts the task past its 1 s time-out without waiting for it. The
    // cycle returns how many stuck workers it handled, and worker 1, without a child, adds nothing
    // to that.
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 1u);
    EXPECT_FALSE(restart.load());  // lowered again after 100 ms
    EXPECT_TRUE(child.process->reaped());
    ASSERT_EQ(manager->stuck_tasks.size(), 1u);
    EXPECT_EQ(manager->stuck_tasks[0].reason, "task_timeout");
    EXPECT_EQ(manager->stuck_tasks[0].code, "000001");
    EXPECT_EQ(manager->stats.force_kills, 1u);
    EXPECT_EQ(manager->stats.task_timeout_detections, 1u);
    // The pid is removed with the kill, so the next cycle has no process to judge and cannot list
    // the same task twice.
    EXPECT_FALSE(manager->monitors[0].process_id.has_value());
    // The record stays for its worker; nothing more to find.
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 0u);
}

TEST(Monitor, ATaskEndedByItsChildsTimeOutIsListedUnlessTheMonitorKilledItFirst) {
    WorkerMonitorManager manager(1s, 300s, false);
    manager.add_worker(0);
    manager.start_task(0, {20250106, "000001", 0});
    // Here the child itself reported the time-out, so the task is listed and counted as a
    // detection, but no kill is counted because the monitor did not end anything.
    manager.record_child_timeout(0);
    ASSERT_EQ(manager.stuck_tasks.size(), 1u);
    EXPECT_EQ(manager.stuck_tasks[0].date, 20250106);
    EXPECT_EQ(manager.stuck_tasks[0].reason, "task_timeout");
    EXPECT_EQ(manager.stats.total_stuck_detections, 1u);
    EXPECT_EQ(manager.stats.task_timeout_detections, 1u);
    EXPECT_EQ(manager.stats.force_kills, 0u);
    // Finished at once: no later cycle can find it timed out again.
    EXPECT_FALSE(manager.monitors[0].current_task.has_value());
    EXPECT_FALSE(manager.monitors[0].task_started_at.has_value());
    // Killed by the monitor for the same task: already listed once.
    manager.start_task(0, {20250107, "000001", 0});
    // With a kill reason already set, the call must only finish the task. Listing it again would
    // count one time-out twice.
    manager.monitors[0].kill_reason = "task_timeout";
    manager.record_child_timeout(0);
    EXPECT_FALSE(manager.monitors[0].current_task.has_value());
    manager.monitors[0].kill_reason.clear();
    manager.record_child_timeout(0);  // no task: nothing to list
    EXPECT_EQ(manager.stuck_tasks.size(), 1u);
    EXPECT_EQ(manager.stats.total_stuck_detections, 1u);
}

TEST(Monitor, AReplacementChildIsNotJudgedByTheTaskOfTheChildBefore) {
    auto manager = std::make_shared<WorkerMonitorManager>(1s, 300s, false);
    std::atomic<bool> restart{false};
    auto first = proc::spawn_child({"sleep", {"30"}, {}});
    manager->add_worker(0);
    manager->set_process(0, first.process);
    manager->start_task(0, {20250106, "000001", 0});
    // The restart case starts from the same kill as before: a task that began 2 s ago against a
    // limit of 1 s.
    manager->monitors[0].task_started_at = Clock::now() - 2s;
    ASSERT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 1u);
    // The worker sees its child end: the task goes with it.
    const ChildKill kill = manager->end_child(0);
    EXPECT_EQ(kill.reason, "task_timeout");
    EXPECT_GE(kill.task_runtime, 2s);
    auto second = proc::spawn_child({"sleep", {"30"}, {}});
    manager->set_process(0, second.process);
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 0u);
    EXPECT_TRUE(second.process->running());
    // Starting, it is judged by the start-up limit alone.
    EXPECT_TRUE(manager->work_within_limits(Clock::now()));
    // The start-up limit is three intervals of 300 s, so 901 s is just beyond it, while the moment
    // of the start is well inside.
    EXPECT_FALSE(manager->work_within_limits(Clock::now() + 901s));
    second.process->signal(SIGKILL);
    proc::wait_for_exit(*second.process, 5000ms, 5ms);
}

TEST(Monitor, LooksAtOnceWhenATimeOutOrAStartUpLimitFalls) {
    WorkerMonitorManager manager(2s, 10s, false);
    auto child = proc::spawn_child({"sleep", {"30"}, {}});
    manager.add_worker(0);
    manager.set_process(0, child.process);
    const auto started = manager.monitors[0].last_heartbeat_at;
    // Asks whether a limit falls between two instants, so that a look can be made at that time and
    // not only at the next regular cycle. With an interval of 10 s the start-up limit is 30 s: 29
    // s lies before it and 31 s after.
    EXPECT_FALSE(manager.deadline_between(started, started + 29s));
    EXPECT_TRUE(manager.deadline_between(started, started + 31s));  // three intervals
    // From here the start-up limit no longer applies and only the task's own limit can fall.
    manager.child_ready(0);
    manager.start_task(0, {20250106, "000001", 0});
    const auto task_start = *manager.monitors[0].task_started_at;
    EXPECT_FALSE(manager.deadline_between(task_start, task_start + 1s));
    // The child's own answer to its time-out is waited for a moment.
    EXPECT_FALSE(manager.deadline_between(task_start, task_start + 2s + kChildTimeoutGrace / 2));
    // The effective limit is the 2 s time-out plus the grace, and the grace is short enough for
    // the sum to come before 3 s. A span that begins after that point contains no limit, as the
    // next check shows, so one limit does not cause look after look.
    EXPECT_TRUE(manager.deadline_between(task_start, task_start + 3s));
    EXPECT_FALSE(manager.deadline_between(task_start + 2s + kChildTimeoutGrace + 1ms, task_start + 5s));  // looked at already
    child.process->signal(SIGKILL);
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
}

TEST(Monitor, ReapedChildIsReportedGoneNotSignalled) {
    auto manager = std::make_shared<WorkerMonitorManager>(100s, 300s, false);
    std::atomic<bool> restart{false};
    auto child = proc::spawn_child({"true", {}, {}});
    manager->add_worker(0);
    manager->set_process(0, child.process);
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
    // Once a child is reaped, the system may give its pid to another process. The record is
    // therefore cleared, and the cycle must neither signal that number nor report a death.
    manager->clear_process(0, static_cast<uint32_t>(child.process->pid()));
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 0u);
}

TEST(Monitor, AChildItsWorkerEndsIsNeverFoundDeadButOneThatEndsUnaskedIs) {
    // A child exits on its stop frame before its worker's next look (10 ms
    // steps) sees it: a cycle meanwhile would find a zombie still recorded.
    auto manager = std::make_shared<WorkerMonitorManager>(100s, 300s, false);
    std::atomic<bool> restart{false};
    manager->add_worker(0);
    const ChildEvents events = monitored_child(manager, DebugLogger{}, 0);
    // Several rounds give the race between the worker's stop and the monitor's look more chances
    // to show.
    for (int round = 0; round < 5; ++round) {
        auto child = proc::spawn_child({"head", {"-c", "4"}, {}});  // ends once it has read the stop frame
        events.started(child.process);
        std::atomic<bool> ended{false};
        std::thread monitor([&] {
            while (!ended.load()) run_monitor_cycle(*manager, restart, DebugLogger{});
        });
        end_worker_child(child, events);
        ended.store(true);
        monitor.join();
        ASSERT_TRUE(child.process->reaped());
    }
    EXPECT_EQ(manager->stats.total_stuck_detections, 0u);
    // The counterpart: this child ends without being told to, so the zombie that remains is a real
    // death and must be counted once.
    auto unasked = proc::spawn_child({"true", {}, {}});
    events.started(unasked.process);
    const auto deadline = Clock::now() + 10s;
    while (!unasked.process->has_exited_unreaped() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run_monitor_cycle(*manager, restart, DebugLogger{}), 1u);
    EXPECT_EQ(manager->stats.process_death_detections, 1u);
    proc::wait_for_exit(*unasked.process, 5000ms, 5ms);
}

namespace {

// A child (a shell script) that becomes ready, answers its first task with
// a reply that says it ends ("x"), and ends by itself.
class ExitingChild final : public TaskProtocol {
public:
    const ChildStartRule& child_start() const override { return rule_; }
    const std::string& script_text() const override { return script_; }
    bool retires_between_tasks() const override { return true; }
    // The script takes a single byte from its input, so the content of the request does not matter
    // as long as it is not empty.
    std::string encode_request(const std::string&, const TaskParam&, uint64_t) const override { return "task"; }
    // Builds one result from the task itself and takes only the exit notice from the payload, so
    // the answer can be recognised by its code later.
    Decoded decode_reply(const TaskParam& task, std::span<const uint8_t> payload, uint64_t) const override {
        Decoded d;
        d.answer.results.push_back({task.date, task.code, 0, {1.0f}});
        d.exiting = payload.size() == 1 && payload[0] == 'x';
        return d;
    }
    Answer given_up_answer(const TaskParam&, uint64_t) const override { return {}; }
    std::optional<Answer> timed_out_answer(const TaskParam&, uint64_t) const override { return std::nullopt; }
    std::string task_label(const TaskParam& task) const override { return task.code; }
    std::string restart_notice() const override { return {}; }
    std::string_view retire_category() const override { return "RETIRE"; }
    std::string retire_line(uint64_t, uint64_t) const override { return {}; }
    std::string communication_failure(Step, const TaskParam&, const std::string& failure,
                                      const std::string&) const override {
        return failure;
    }
    std::string result_send_failure(int32_t, bool) const override { return {}; }
    std::optional<std::string> put_back_line(const TaskParam&) const override { return std::nullopt; }
    std::string given_up_record(const TaskParam&, uint32_t) const override { return {}; }
    std::string process_end_line(int32_t) const override { return {}; }

private:
    ChildStartRule rule_{"exiting_child", false, "start failed: ", false};
    // The ready frame {"ready": true}; the first byte of the request; the reply.
    std::string script_ = R"(printf '\010\000\000\000\201\245ready\303'
head -c 1 > /dev/null
printf '\001\000\000\000x'
)";
};

// Polls until the condition holds or the limit has passed. The condition is tested before the
// clock, so it is tried at least once whatever the limit.
bool holds_within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
    const auto deadline = Clock::now() + limit;
    while (!holds()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(Monitor, AChildThatSaidItEndsIsNoDeathToFindWhileItsWorkerPassesTheAnswerOn) {
    // The answer waits (the collector's channel is full) while the child has
    // ended by itself, as its reply said: the monitor's look meanwhile finds
    // nothing, and the worker ends it as any child it stops.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);  // the stop frame reaches no reader
    auto ctx = std::make_shared<WorkerContext>();
    ctx->protocol = std::make_shared<ExitingChild>();
    ctx->all_done = std::make_shared<std::atomic<bool>>(false);
    ctx->restart_flag = std::make_shared<std::atomic<bool>>(false);
    ctx->target_n_jobs = std::make_shared<std::atomic<uint64_t>>(1);
    ctx->manager = std::make_shared<WorkerMonitorManager>(100s, 300s, false);
    ctx->interpreter = "sh";
    ctx->expected_result_length = 1;
    auto [task_tx, task_rx] = channel::unbounded<TaskParam>();
    auto [requeue_tx, requeue_rx] = channel::unbounded<TaskParam>();
    auto [answer_tx, answer_rx] = channel::bounded<Answer>(1);
    // Fills the single place in the channel, so the worker blocks when it tries to pass on the
    // child's answer. That holds it in exactly the state under test.
    ASSERT_TRUE(answer_tx.send(Answer{}));
    ASSERT_TRUE(task_tx.send({20240101, "000001", 0}));
    // The task and requeue ends are moved into the worker, while the answer sender is copied and
    // this test keeps its own.
    std::thread worker = start_task_worker(0, {std::move(task_rx), std::move(requeue_tx), answer_tx}, ctx);
    WorkerMonitorManager& manager = *ctx->manager;
    // First the child must have ended by itself, then the worker must have marked it as stopping.
    // Only with both true does the next cycle show that the mark, and not a living child, prevents
    // the report.
    EXPECT_TRUE(holds_within(10s, [&] {
        const auto children = manager.recorded_children();
        return !children.empty() && children[0]->has_exited_unreaped();
    }));
    EXPECT_TRUE(holds_within(2s, [&] {
        std::lock_guard lk(manager.monitors_mutex);
        return manager.monitors[0].stopping;
    }));
    std::atomic<bool> restart{false};
    EXPECT_EQ(run_monitor_cycle(manager, restart, DebugLogger{}), 0u);
    EXPECT_EQ(manager.stats.process_death_detections, 0u);
    // Set before the answers are taken, so the worker finds the run over as soon as its blocked
    // send succeeds and does not look for more work.
    ctx->all_done->store(true);
    // The first value is the empty filler; taking it frees the place for the worker's real answer,
    // which follows.
    EXPECT_EQ(answer_rx.recv_timeout(10s).status, channel::RecvStatus::Value);
    const auto answer = answer_rx.recv_timeout(10s);
    ASSERT_EQ(answer.status, channel::RecvStatus::Value);
    ASSERT_EQ(answer.value->results.size(), 1u);
    EXPECT_EQ(answer.value->results[0].code, "000001");
    worker.join();
    EXPECT_TRUE(manager.recorded_children().empty());
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(StuckReason, ARunningTaskIsLimitedByItsTimeOutAloneAndComparisonsAreStrict) {
    const auto interval = std::chrono::seconds(10), timeout = std::chrono::seconds(5);
    // A dead child is named first, whatever the ages say: here the heartbeat is fresh, and below a
    // task is over its limit too.
    EXPECT_EQ(stuck_reason(false, 0s, std::nullopt, interval, timeout), "process_death");
    EXPECT_EQ(stuck_reason(false, 31s, 60s, interval, timeout), "process_death");
    // Between tasks, or while the child starts: the heartbeat.
    EXPECT_EQ(stuck_reason(true, 31s, std::nullopt, interval, timeout), "heartbeat_timeout");
    // The heartbeat limit is three intervals, 30 s here, and an age equal to a limit is still
    // allowed; the same holds for a task at exactly 5 s.
    EXPECT_EQ(stuck_reason(true, 30s, std::nullopt, interval, timeout), "");
    // A running task: its time-out, whatever the heartbeat's age.
    EXPECT_EQ(stuck_reason(true, 31s, 60s, interval, timeout), "task_timeout");
    EXPECT_EQ(stuck_reason(true, 31s, 5s, interval, timeout), "");
    EXPECT_EQ(stuck_reason(true, 1s, 6s, interval, timeout), "task_timeout");
    EXPECT_EQ(stuck_reason(true, 1s, 5s, interval, timeout), "");
}

// ---- reply decoding ---------------------------------------------------------------------

#include "core/msgpack.hpp"
#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/reply.hpp"

namespace {

// Puts an unknown key with a nested value in front of the result, so each reply built here also
// checks that the decoder skips what it does not know without losing its place.
std::string reply_with(const std::function<void(msgpack::Writer&)>& result) {
    msgpack::Writer w;
    w.map_header(2);
    w.str("extra");
    w.array_header(1);
    w.nil();
    w.str("result");
    result(w);
    return w.take();
}

std::variant<SingleResult, std::string> decode(const std::string& bytes) {
    return decode_single_result({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A reply that decodes gives a fixed marker instead of an empty text, so a missing error shows up
// clearly in the comparison.
std::string error_of(const std::string& bytes) {
    auto r = decode(bytes);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "<decoded>";
}

// Writes the fields in a different order from the array form and leaves the date to the caller,
// who can put a wrong type there. The factors mix a double, an integer and 1e40, which is beyond
// the range of a 32-bit float.
void task_result_map(msgpack::Writer& w, const std::function<void(msgpack::Writer&)>& date) {
    w.map_header(4);
    w.str("facs");
    w.array_header(3);
    w.float64(0.1);
    w.integer(2);
    w.float64(1e40);
    w.str("code");
    w.str("000001");
    w.str("date");
    date(w);
    w.str("timestamp");
    w.integer(1700000000000);
}

}  // namespace

TEST(ReplyDecoding, MapInAnyOrderNarrowsFactorsToFloat32) {
    auto r = decode(reply_with([](msgpack::Writer& w) { task_result_map(w, [](msgpack::Writer& x) { x.integer(20240105); }); }));
    ASSERT_TRUE(std::holds_alternative<SingleResult>(r));
    const auto& t = std::get<SingleResult>(r).result;
    EXPECT_EQ(t.date, 20240105);
    EXPECT_EQ(t.code, "000001");
    EXPECT_EQ(t.timestamp, 1700000000000);
    ASSERT_EQ(t.facs.size(), 3u);
    // The double is rounded to the nearest float, the integer is converted, and 1e40 becomes
    // infinity without an error.
    EXPECT_EQ(t.facs[0], 0.1f);
    EXPECT_EQ(t.facs[1], 2.0f);
    EXPECT_TRUE(std::isinf(t.facs[2]));
}

TEST(ReplyDecoding, ArrayFormGivesTheSameResult) {
    // Without keys the position decides: date, code, timestamp and then the factors.
    auto r = decode(reply_with([](msgpack::Writer& w) {
        w.array_header(4);
        w.integer(20240105);
        w.str("000001");
        w.integer(5);
        w.array_header(1);
        w.float32(1.5f);
    }));
    ASSERT_TRUE(std::holds_alternative<SingleResult>(r));
    EXPECT_EQ(std::get<SingleResult>(r).result.facs, std::vector<float>{1.5f});
}

TEST(ReplyDecoding, TheFunctionsErrorTravelsBesideTheResult) {
    auto with_error = [](const std::function<void(msgpack::Writer&)>& error) {
        msgpack::Writer w;
        w.map_header(2);
        w.str("error");
        error(w);
        w.str("result");
        task_result_map(w, [](msgpack::Writer& x) { x.integer(20240105); });
        return w.take();
    };
    auto r = decode(with_error([](msgpack::Writer& w) { w.str("ValueError: no data"); }));
    ASSERT_TRUE(std::holds_alternative<SingleResult>(r));
    EXPECT_EQ(std::get<SingleResult>(r).error, "ValueError: no data");
    EXPECT_EQ(std::get<SingleResult>(decode(reply_with([](msgpack::Writer& w) {
                  task_result_map(w, [](msgpack::Writer& x) { x.integer(1); });
              }))).error,
              "");
    // An error field that is present must be a string. An absent one is no failure and leaves the
    // text empty, as the check before shows.
    EXPECT_EQ(error_of(with_error([](msgpack::Writer& w) { w.integer(3); })),
              "invalid type: integer `3`, expected a string");
}

TEST(ReplyDecoding, ANonListReturnAndTheChildsTimeOutTravelBesideTheResult) {
    msgpack::Writer w;
    w.map_header(3);
    w.str("returned");
    w.str("tuple");
    w.str("timed_out");
    w.boolean(true);
    w.str("result");
    task_result_map(w, [](msgpack::Writer& x) { x.integer(20240105); });
    auto r = decode(w.take());
    ASSERT_TRUE(std::holds_alternative<SingleResult>(r));
    EXPECT_EQ(std::get<SingleResult>(r).returned, "tuple");
    EXPECT_TRUE(std::get<SingleResult>(r).timed_out);
    auto plain = decode(reply_with([](msgpack::Writer& x) {
        task_result_map(x, [](msgpack::Writer& d) { d.integer(1); });
    }));
    EXPECT_EQ(std::get<SingleResult>(plain).returned, "");
    EXPECT_FALSE(std::get<SingleResult>(plain).timed_out);
}

TEST(ReplyDecoding, OnlyAReadyMapIsTheReadyFrame) {
    // Starts at a value that is no valid answer, so the 0 expected below proves that the call
    // writes to it even when the frame names no pid.
    int64_t pid = -1;
    auto frame = [&pid](const std::function<void(msgpack::Writer&)>& body) {
        msgpack::Writer w;
        body(w);
        const std::string bytes = w.take();
        return is_ready_frame({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &pid);
    };
    auto ready_map = [](bool value, bool extra) {
        // Captures by value because the returned function runs after the parameters of ready_map
        // have gone.
        return [=](msgpack::Writer& w) {
            w.map_header(extra ? 2 : 1);
            if (extra) {
                w.str("pid");
                w.integer(42);
            }
            w.str("ready");
            w.boolean(value);
        };
    };
    EXPECT_TRUE(frame(ready_map(true, false)));
    EXPECT_EQ(pid, 0);  // a child that names no pid
    EXPECT_TRUE(frame(ready_map(true, true)));
    EXPECT_EQ(pid, 42);
    EXPECT_FALSE(frame(ready_map(false, false)));
    // A task's reply, a map without the key and no frame at all are not.
    EXPECT_FALSE(frame([](msgpack::Writer& w) {
        w.map_header(1);
        w.str("result");
        task_result_map(w, [](msgpack::Writer& x) { x.integer(1); });
    }));
    EXPECT_FALSE(frame([](msgpack::Writer& w) { w.map_header(0); }));
    EXPECT_FALSE(frame([](msgpack::Writer&) {}));
}

TEST(ReplyDecoding, MalformedRepliesAreErrorsWithTheirTexts) {
    // The wording of these errors is part of what is checked: wrong types name both the value
    // found and the type expected, and an empty payload fails at its first byte.
    EXPECT_EQ(error_of(""), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(error_of(reply_with([](msgpack::Writer& w) {
                  task_result_map(w, [](msgpack::Writer& x) { x.float64(1.5); });
              })),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(error_of(reply_with([](msgpack::Writer& w) {
                  w.map_header(1);
                  w.str("date");
                  w.integer(1);
              })),
              "missing field `code`");
    EXPECT_EQ(error_of(reply_with([](msgpack::Writer& w) {
                  w.array_header(3);
                  w.integer(1);
                  w.str("a");
                  w.integer(2);
              })),
              "invalid length 3, expected struct TaskResult with 4 elements");
    EXPECT_EQ(error_of(reply_with([](msgpack::Writer& w) {
                  w.array_header(4);
                  w.integer(1);
                  w.str("a");
                  w.integer(2);
                  w.array_header(1);
                  w.nil();
              })),
              "invalid type: unit value, expected f32");
    msgpack::Writer no_result;
    no_result.map_header(0);
    EXPECT_EQ(error_of(no_result.take()), "missing field `result`");
}

// ---- the collector ----------------------------------------------------------------------

namespace {

struct CollectorRun {
    std::vector<size_t> appended;  // batch sizes that were stored
    uint64_t lost = 0;
    std::string lost_error;  // the error of the first append that lost its results
    bool all_done = false;
    bool restart_raised = false;
    std::vector<nlohmann::json> progress;
    std::vector<std::string> codes;  // of the stored results, in order
    std::vector<bool> nan_rows;      // of the stored results, in order: every value NaN
};

// Feeds `n` results through a collector whose appends fail as `fails` says
// (called with the number of the append attempt); `failed` tells which
// answers (by number) are of tasks that failed; `success_stored`: the
// backup already holds a success.
CollectorRun collect(size_t n, uint64_t batch, const std::function<bool(int)>& fails, uint64_t restart_interval = 200,
                     const std::function<bool(size_t)>& failed = {}, bool success_stored = false) {
    // The process id keeps parallel runs of the tests apart, and a log left by an earlier
    // collector is removed so that its lines are not read as new ones.
    const std::string backup = "/tmp/korvanta_collector_" + std::to_string(::getpid()) + ".bin";
    ::unlink((backup + ".progress.jsonl").c_str());
    auto [tx, rx] = channel::unbounded<Answer>();
    CollectorRun out;
    int attempt = 0;
    CollectorSetup s;
    s.answers = rx;
    s.backup_file = backup;
    s.run_start = Clock::now();
    s.all_done = std::make_shared<std::atomic<bool>>(false);
    s.restart_flag = std::make_shared<std::atomic<bool>>(false);
    s.total_tasks = n;
    s.backup_batch_size = batch;
    s.expected_result_length = 2;
    s.restart_interval = restart_interval;
    s.progress_log = true;
    s.success_stored = success_stored;
    s.lost_results = std::make_shared<std::atomic<uint64_t>>(0);
    s.save = [&](std::span<const backup::TaskResult> b) -> std::optional<std::string> {
        // The attempt is counted before it is judged, so a retry is an attempt of its own and the
        // error text shows which one failed.
        if (fails(++attempt)) return "disk full at attempt " + std::to_string(attempt);
        out.appended.push_back(b.size());
        for (const backup::TaskResult& r : b) {
            out.codes.push_back(r.code);
            out.nan_rows.push_back(r.facs.size() == 2 && std::isnan(r.facs[0]) && std::isnan(r.facs[1]));
        }
        return std::nullopt;
    };
    // The setup is moved into the collector below; these copies of the shared pointers keep its
    // results readable afterwards.
    auto done = s.all_done;
    auto restart = s.restart_flag;
    auto lost = s.lost_results;
    auto lost_error = s.lost_error;
    rx.reset();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) {
        // A failed task carries two NaN, the full row length, while a success carries a single
        // 1.0. The save function can therefore tell the two apart by content.
        const bool task_failed = failed && failed(i);
        tx.send(Answer{{{20240101, std::to_string(i), 0, task_failed ? std::vector<float>{nan, nan} : std::vector<float>{1.0f}}},
                       task_failed});
    }
    // The collector runs on this thread and stops when the channel is empty and has no sender.
    // Keeping tx open would leave it waiting for more.
    tx.reset();
    run_result_collector(std::move(s));
    out.lost = lost->load();
    out.lost_error = *lost_error;
    out.all_done = done->load();
    out.restart_raised = restart->load();
    std::ifstream in(backup + ".progress.jsonl");
    for (std::string line; std::getline(in, line);) out.progress.push_back(nlohmann::json::parse(line));
    ::unlink((backup + ".progress.jsonl").c_str());
    return out;
}

}  // namespace

TEST(Collector, BatchesTheResultsAndLogsEachFullBatch) {
    CollectorRun r = collect(10, 4, [](int) { return false; });
    // Ten results in batches of 4 give two full batches and a rest of 2, so 3 batches are
    // announced. The log has a start line, a line for each full batch and an end line: four in
    // all.
    EXPECT_EQ(r.appended, (std::vector<size_t>{4, 4, 2}));
    EXPECT_TRUE(r.all_done);
    EXPECT_EQ(r.lost, 0u);
    ASSERT_EQ(r.progress.size(), 4u);
    EXPECT_EQ(r.progress[0]["status"], "started");
    EXPECT_EQ(r.progress[0]["total_batches"], 3);
    EXPECT_EQ(r.progress[1]["batch"], 1);
    EXPECT_EQ(r.progress[2]["collected"], 8);
    EXPECT_EQ(r.progress[3]["total_batches_done"], 3);
    EXPECT_EQ(r.progress[3]["total_collected"], 10);
}

TEST(Collector, AFailedAppendIsRetriedOnceThenCountedLost) {
    // The first attempt of the first batch fails: the retry stores it.
    CollectorRun once = collect(8, 4, [](int attempt) { return attempt == 1; });
    // Attempt 1 fails, attempt 2 stores the same four results, and attempt 3 stores the next four,
    // so nothing is lost or stored twice.
    EXPECT_EQ(once.appended, (std::vector<size_t>{4, 4}));
    EXPECT_EQ(once.lost, 0u);
    EXPECT_EQ(once.lost_error, "");
    // Every append fails: all results are reported lost, none silently
    // dropped, with the error of the first retry that failed.
    CollectorRun never = collect(10, 4, [](int) { return true; });
    EXPECT_TRUE(never.appended.empty());
    EXPECT_EQ(never.lost, 10u);
    EXPECT_EQ(never.lost_error, "disk full at attempt 2");
}

TEST(Collector, RaisesRestartEveryIntervalOfSavedBatches) {
    // The interval counts batches, not results: 8 results in pairs make the 4 batches needed,
    // while 6 results make only 3.
    EXPECT_TRUE(collect(8, 2, [](int) { return false; }, 4).restart_raised);
    EXPECT_FALSE(collect(6, 2, [](int) { return false; }, 4).restart_raised);
}

TEST(Collector, RowsOfFailedTasksWaitForTheFirstSuccessAndAreDroppedWithoutOne) {
    const auto never = [](int) { return false; };
    // Three failures, then successes: the failures are stored ahead of the first success.
    CollectorRun late = collect(6, 4, never, 200, [](size_t i) { return i < 3; });
    // The three held rows and the success that releases them fill the first batch of 4, and the
    // remaining two form the last one. The order of arrival is kept.
    EXPECT_EQ(late.appended, (std::vector<size_t>{4, 2}));
    EXPECT_EQ(late.codes, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(late.nan_rows, (std::vector<bool>{true, true, true, false, false, false}));
    // Many failures first: written in batches of the batch size, as every other row.
    CollectorRun many = collect(60, 10, never, 200, [](size_t i) { return i < 30; });
    // Thirty held rows are released by answer 30 and still leave in tens, so no single append
    // grows with the number of early failures.
    EXPECT_EQ(many.appended, (std::vector<size_t>(6, 10)));
    ASSERT_EQ(many.codes.size(), 60u);
    for (size_t i = 0; i < 60; ++i) {
        EXPECT_EQ(many.codes[i], std::to_string(i));
        EXPECT_EQ(many.nan_rows[i], i < 30) << i;
    }
    EXPECT_EQ(many.progress.back()["total_batches_done"], 6);
    // After the first success a failure is batched as any result.
    CollectorRun mixed = collect(5, 2, never, 200, [](size_t i) { return i % 2 == 1; });
    // Answer 0 is a success, so the failures at 1 and 3 are never held back.
    EXPECT_EQ(mixed.appended, (std::vector<size_t>{2, 2, 1}));
    // No success: nothing is stored, nothing is lost, the run still ends.
    CollectorRun none = collect(5, 2, never, 200, [](size_t) { return true; });
    EXPECT_TRUE(none.appended.empty());
    EXPECT_EQ(none.lost, 0u);
    EXPECT_TRUE(none.all_done);
}

TEST(Collector, WithASuccessStoredBeforeFailuresAreStoredFromTheStart) {
    const auto never = [](int) { return false; };
    CollectorRun all_failed = collect(5, 2, never, 200, [](size_t) { return true; }, true);
    // The stored success from an earlier run takes the place of the first success, so even a run
    // of failures alone is written, in batches of 2, 2 and 1.
    EXPECT_EQ(all_failed.appended, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(all_failed.nan_rows, std::vector<bool>(5, true));
}

// The collector's wait on a clock that moves 60 s on at each look, with
// work under way while `busy(time since the start)`; every sender leaves
// after a moment of real time. How long after the start the collector gave
// up (nullopt: it did not).
std::optional<Clock::duration> idle_give_up(std::function<bool(Clock::duration)> busy) {
    auto [tx, rx] = channel::unbounded<int>();
    CollectorSetup s;
    const Clock::time_point start = Clock::now();
    auto now = std::make_shared<Clock::time_point>(start);
    // Simulated time moves only when the collector looks at it, a minute for each look. With a
    // poll of 1 ms, hours of waiting pass within the 300 ms before the sender leaves.
    s.clock = [now] { return *now += 60s; };
    s.idle_poll = 1ms;
    s.work_under_way = [&](Clock::time_point t) { return busy(t - start); };
    IdleLimit idle(180s, start);
    std::atomic<bool> run_over{false};
    std::thread leave([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(300ms);
        tx.reset();
    });
    // Nothing is ever sent, so the call can only return empty, once the sender has left. Giving up
    // does not end it, but must raise run_over together with gave_up.
    EXPECT_FALSE(next_for_collector(rx, s, idle, 180, 0, 1, run_over).has_value());
    leave.join();
    EXPECT_EQ(run_over.load(), s.gave_up->load());
    if (!s.gave_up->load()) return std::nullopt;
    return *now - start;  // the clock is not looked at once given up
}

TEST(Collector, TheIdleLimitRunsOnlyWhileNoWorkIsUnderWayWithinItsLimits) {
    // Nothing under way: the 180 s pass at the third look.
    EXPECT_EQ(idle_give_up([](Clock::duration) { return false; }), 180s);
    // A task within its time-out, or a child within its start-up limit, for
    // 20 minutes: the limit starts when it ends.
    EXPECT_EQ(idle_give_up([](Clock::duration t) { return t <= 20min; }), 20min + 180s);
    // Work under way the whole time: never given up.
    EXPECT_EQ(idle_give_up([](Clock::duration) { return true; }), std::nullopt);
}

TEST(Collector, GivingUpAtTheIdleLimitStillTakesTheAnswersThatFollow) {
    auto [tx, rx] = channel::unbounded<int>();
    CollectorSetup s;
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    // Two looks of 100 s each exceed the limit of 180 s, so the collector gives up long before the
    // value is sent after 200 ms of real time.
    s.clock = [now] {
        *now += 100s;  // every look moves the clock on
        return *now;
    };
    s.idle_poll = 1ms;
    IdleLimit idle(180s, *now);
    std::atomic<bool> run_over{false};
    std::thread late([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(200ms);
        tx.send(7);  // a worker finishing its task after the give-up
    });
    const std::optional<int> got = next_for_collector(rx, s, idle, 180, 0, 1, run_over);
    late.join();
    EXPECT_TRUE(run_over.load());
    EXPECT_TRUE(s.gave_up->load());
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(next_for_collector(rx, s, idle, 180, 1, 1, run_over).has_value());  // every sender has left
}

TEST(Collector, IdleLimitIsAtLeastThreeMinutes) {
    // The limit is the time-out plus 60 s, but no less than 180 s: 120 gives 180 and 300 gives
    // 360. The addition stops at the largest value instead of wrapping round to a small limit.
    EXPECT_EQ(collector_idle_limit_seconds(120), 180u);
    EXPECT_EQ(collector_idle_limit_seconds(300), 360u);
    EXPECT_EQ(collector_idle_limit_seconds(UINT64_MAX), UINT64_MAX);
}

// ---- interpreter choice -----------------------------------------------------------------

TEST(Interpreter, FirstExistingCandidateWins) {
    // Keeps an unset variable apart from an empty one, so that the end of the test can restore
    // either state.
    auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto saved_py = keep("PYTHON_INTERPRETER"), saved_conda = keep("CONDA_PREFIX"), saved_venv = keep("VIRTUAL_ENV");
    const std::string root = "/tmp/korvanta_interp_" + std::to_string(::getpid());
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/bin").c_str(), 0700);
    // An empty file is enough, since a candidate is chosen because it exists and not because it
    // runs.
    std::ofstream(root + "/bin/python") << "";

    ::setenv("PYTHON_INTERPRETER", "/nonexistent/python", 1);
    ::setenv("CONDA_PREFIX", root.c_str(), 1);
    ::setenv("VIRTUAL_ENV", "/nonexistent", 1);
    // The explicit setting comes first but names nothing that exists, so the choice falls to the
    // CONDA_PREFIX directory, whose bin/python is the file made above.
    EXPECT_EQ(detect_python_interpreter(), root + "/bin/python");
    ::setenv("PYTHON_INTERPRETER", root.c_str(), 1);  // a directory is taken as it stands
    EXPECT_EQ(detect_python_interpreter(), root);
    ::unsetenv("PYTHON_INTERPRETER");
    ::unsetenv("CONDA_PREFIX");
    ::setenv("VIRTUAL_ENV", root.c_str(), 1);
    EXPECT_EQ(detect_python_interpreter(), root + "/bin/python");
    ::unsetenv("VIRTUAL_ENV");
    // With all three variables unset a bare name is returned; which of the two depends on the
    // machine.
    const std::string fallback = detect_python_interpreter();
    EXPECT_TRUE(fallback == "python3" || fallback == "python");

    ::unlink((root + "/bin/python").c_str());
    ::rmdir((root + "/bin").c_str());
    ::rmdir(root.c_str());
    // The environment is shared by the whole test program, so later tests would otherwise inherit
    // these paths.
    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    };
    restore("PYTHON_INTERPRETER", saved_py);
    restore("CONDA_PREFIX", saved_conda);
    restore("VIRTUAL_ENV", saved_venv);
}

TEST(Text, InvalidUtf8IsReplacedNotDropped) {
    EXPECT_EQ(utf8::lossy_per_byte("plain 中文"), "plain 中文");
    // One replacement character stands for each bad byte, so two stray bytes give two. The
    // literals are split because a hex escape would take the following b as another digit.
    EXPECT_EQ(utf8::lossy_per_byte("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::lossy_per_byte("\xe4\xb8"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated sequence
}

// ---- the end of a run ---------------------------------------------------------------------

#include "runner/parallel_computing/supervised_run.hpp"
#include "runner/parallel_computing/worker.hpp"

TEST(EndOfRun, EachKindOfTaskOutcomeHasItsLine) {
    TaskTally t;
    // A run without incidents prints nothing. Otherwise each kind has one line with its count and
    // first example, in a fixed order and not in the order of the notes.
    EXPECT_TRUE(end_of_run_lines(t, 4, "tasks", 2, "0.0", true, false, "hint").empty());
    t.note(t.failed, "date=1, code=a: ValueError: x");
    t.note(t.failed, "date=2, code=b: ValueError: y");
    t.note(t.no_list, "date=3, code=c: tuple");
    t.note_values(t.short_rows, "date=4, code=d", 1);
    t.note_values(t.long_rows, "date=5, code=e", 3);
    // The two long rows had 3 and 5 values, so the line gives the span from 3 to 5 but names only
    // the first task.
    t.note_values(t.long_rows, "date=6, code=f", 5);
    EXPECT_EQ(end_of_run_lines(t, 9, "tasks", 2, "0.0", true, false, "hint"),
              (std::vector<std::string>{
                  "❌ 2 of 9 tasks failed (first: date=1, code=a: ValueError: x); hint",
                  "❌ 1 of 9 tasks returned no list (stored as NaN; first: date=3, code=c: tuple)",
                  "⚠️ 1 of 9 tasks returned 1 of 2 values (padded with 0.0; first: date=4, code=d)",
                  "⚠️ 2 of 9 tasks returned 3 to 5 of 2 values (cut to 2; first: date=5, code=e)",
              }));
    // The same tally with the padding flag off: a task without a list now stores nothing, and the
    // noun and fill text come from the caller.
    EXPECT_EQ(end_of_run_lines(t, 9, "dates", 2, "NaN", false, true, "hint")[1],
              "❌ 1 of 9 dates returned no list (nothing stored; first: date=3, code=c: tuple)");
}

TEST(EndOfRun, RowsNotStoredAreAWarningUnlessTheCallFails) {
    TaskTally t;
    t.note(t.no_rows, "date=7");
    t.note_rows(t.long_codes, "date=8, code=0123456789ABCDEF", 1);
    // Tasks and rows are counted separately: two dates with 1 and 2 rows make 3 rows not stored.
    // The first code has 16 characters, one over the limit of 15.
    t.note_rows(t.long_codes, "date=9, code=0123456789ABCDEFG", 2);
    EXPECT_EQ(end_of_run_lines(t, 4, "dates", 2, "NaN", true, false, "hint"),
              (std::vector<std::string>{
                  "⚠️ 1 of 4 dates returned no rows (nothing stored; first: date=7)",
                  "⚠️ 2 of 4 dates returned codes longer than 15 bytes (3 rows not stored; first: date=8, "
                  "code=0123456789ABCDEF)",
              }));
    TaskTally one;
    one.note_rows(one.long_codes, "date=8, code=0123456789ABCDEF", 1);
    // The last flag turns the warning into an error line, and the word row stays singular for a
    // count of one.
    EXPECT_EQ(end_of_run_lines(one, 1, "dates", 2, "NaN", false, true, "hint"),
              (std::vector<std::string>{"❌ 1 of 1 dates returned codes longer than 15 bytes (1 row not stored; "
                                        "first: date=8, code=0123456789ABCDEF)"}));
    // Nothing stored by a call whose backup already held a success: it ends as usual.
    EXPECT_EQ(end_of_run_lines(one, 1, "dates", 2, "NaN", false, false, "hint"),
              (std::vector<std::string>{"⚠️ 1 of 1 dates returned codes longer than 15 bytes (1 row not stored; "
                                        "first: date=8, code=0123456789ABCDEF)"}));
}

TEST(EndOfRun, TheHintNamesTheDebugLogOrTellsHowToKeepOne) {
    EXPECT_EQ(debug_log_hint("/d/b.bin", false), "debug_log=True keeps every error in /d/b.bin.log");
    EXPECT_EQ(debug_log_hint("backup_1.bin", true), "every error is in the debug log log_1.bin");
}

TEST(ChildStderr, TheChildsOwnAccountIsInfoAndTheRestAnError) {
    // Lines the child writes about itself are information even if they contain the word errors, as
    // in the final statistics; anything not recognised counts as an error.
    EXPECT_EQ(child_stderr_level("🚀 Enhanced worker started (PID: 12)"), "INFO");
    EXPECT_EQ(child_stderr_level("Final stats: uptime=1.0s, tasks=2, errors=1"), "INFO");
    EXPECT_EQ(child_stderr_level("Task execution error for 20240101, 000001: boom"), "ERROR");
    EXPECT_EQ(child_stderr_level("Traceback (most recent call last):"), "ERROR");
}

// The collector's idle limit waits while a task runs within its time-out:
// the rule of the table and the run's wiring of it.
TEST(RunState, WorkWithinLimitsHoldsARunningTaskUpToItsMonitoredTimeOut) {
    auto manager = std::make_shared<WorkerMonitorManager>(2s, 10s, false);
    auto child = proc::spawn_child({"sleep", {"30"}, {}});
    manager->add_worker(0);
    manager->set_process(0, child.process);
    manager->child_ready(0);  // no longer starting: only the task counts
    const auto ready = manager->monitors[0].last_heartbeat_at;
    // A ready child without a task is not work under way, so it does not hold back the idle limit.
    EXPECT_FALSE(manager->work_within_limits(ready + 1s));
    manager->start_task(0, {20250106, "000001", 0});
    const auto task_start = *manager->monitors[0].task_started_at;
    const auto limit = task_start + manager->monitored_timeout();

    WorkerContext ctx;
    ctx.manager = manager;
    RunSettings settings;
    settings.task_timeout = 2;
    // The save function is never called here; only the wiring of work_under_way is of interest.
    const CollectorSetup col = collector_setup(settings, ctx, 1, Clock::now(), [](auto) {
        return std::optional<std::string>();
    });
    ASSERT_TRUE(col.work_under_way);
    // Both the table's own rule and the function the run hands to the collector must give the same
    // answers, so a wrong connection between them would show here.
    for (const auto& under_way : {std::function<bool(Clock::time_point)>(
                                      [&](Clock::time_point t) { return manager->work_within_limits(t); }),
                                  col.work_under_way}) {
        EXPECT_TRUE(under_way(task_start + 1s));  // inside its time-out
        // The limit itself still counts as inside, and it is the monitored time-out, the same one
        // after which a cycle may kill the child.
        EXPECT_TRUE(under_way(limit));
        EXPECT_FALSE(under_way(limit + 1ms));     // past it: the idle limit runs again
    }
    child.process->signal(SIGKILL);
    proc::wait_for_exit(*child.process, 5000ms, 5ms);
}

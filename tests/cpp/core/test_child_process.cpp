#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/child_process.hpp"
#include "error.hpp"

using namespace korvanta;
using namespace std::chrono_literals;

namespace {

std::string read_all(int fd) {
    proc::LineReader r(fd);
    std::string out;
    while (auto line = r.next_line()) out += *line;
    return out;
}

}  // namespace

TEST(ChildProcess, PipesAllThreeStreamsAndAddsEnvironment) {
    proc::Child c = proc::spawn_child(
        {"sh", {"-c", "read x; echo \"got $x $KORVANTA_TEST_VAR\"; echo err >&2"}, {{"KORVANTA_TEST_VAR", "1"}}});
    std::string error;
    const std::string input = "hello\n";
    ASSERT_TRUE(proc::write_all(c.stdin_fd.get(), {reinterpret_cast<const uint8_t*>(input.data()), input.size()},
                                error));
    c.stdin_fd.close();
    EXPECT_EQ(read_all(c.stdout_fd.get()), "got hello 1\n");
    EXPECT_EQ(read_all(c.stderr_fd.get()), "err\n");
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    EXPECT_EQ(WEXITSTATUS(*c.process->exit_status()), 0);
}

TEST(ChildProcess, HoldsNoDescriptorOfTheParentsBeyondItsOwnPipes) {
    // The caller's own, made inheritable: a child still gets none of them.
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    proc::Child c = proc::spawn_child({"sh", {"-c", "ls /proc/$$/fd"}, {}});
    std::string listed = read_all(c.stdout_fd.get());
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    for (int fd : {inherited[0], inherited[1], file}) ::close(fd);
    EXPECT_EQ(listed, "0\n1\n2\n");
}

TEST(ProcessTree, AProcessIsReadAfterTheLastParenthesisOfItsName) {
    // A name that holds what the fields after it look like.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) Z 1 (b");
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    proc::ProcessIds ids;
    ASSERT_TRUE(proc::read_process_ids(child, ids));
    EXPECT_EQ(ids.parent, ::getpid());
    EXPECT_EQ(ids.group, ::getpgrp());
    EXPECT_FALSE(proc::has_ended(ids));
    EXPECT_TRUE(proc::process_running(static_cast<uint32_t>(child)));
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(proc::process_running(static_cast<uint32_t>(child)));  // a zombie has ended
    ::waitpid(child, nullptr, 0);
}

TEST(ChildProcess, MissingProgramRaisesSystemError) {
    EXPECT_THROW(proc::spawn_child({"/nonexistent/korvanta-python", {}, {}}), SystemError);
}

TEST(ChildProcess, ReadExactReportsEndOfStream) {
    proc::Child c = proc::spawn_child({"sh", {"-c", "printf ab"}, {}});
    uint8_t buf[4];
    std::string error;
    EXPECT_FALSE(proc::read_exact(c.stdout_fd.get(), buf, error));
    EXPECT_EQ(error, "failed to fill whole buffer");
    proc::wait_for_exit(*c.process, 5000ms, 5ms);
}

TEST(ChildProcess, ReapedChildIsNeverSignalledAgain) {
    proc::Child c = proc::spawn_child({"true", {}, {}});
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    EXPECT_TRUE(c.process->reaped());
    EXPECT_EQ(c.process->signal(SIGKILL), ESRCH);
    EXPECT_EQ(c.process->poll().state, proc::PollState::Exited);
}

TEST(ChildProcess, ExitSeenWithoutReapingKeepsTheId) {
    proc::Child c = proc::spawn_child({"true", {}, {}});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!c.process->has_exited_unreaped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(c.process->reaped());
    EXPECT_TRUE(proc::proc_entry_exists(static_cast<uint32_t>(c.process->pid())));  // a zombie
    EXPECT_EQ(c.process->poll().state, proc::PollState::Exited);
}

TEST(ChildProcess, LineReaderKeepsLineEndsAndDeliversLastPartialLine) {
    proc::Child c = proc::spawn_child({"sh", {"-c", "printf 'a\\r\\nb\\nlast'"}, {}});
    proc::LineReader r(c.stdout_fd.get());
    EXPECT_EQ(r.next_line(), "a\r\n");
    EXPECT_EQ(r.next_line(), "b\n");
    EXPECT_EQ(r.next_line(), "last");
    EXPECT_EQ(r.next_line(), std::nullopt);
    EXPECT_FALSE(r.failed());
    proc::wait_for_exit(*c.process, 5000ms, 5ms);
}

TEST(UniqueTempFile, CreatesOwnerOnlyUniqueFilesAndRemovesThem) {
    std::string p1, p2;
    {
        auto a = proc::UniqueTempFile::create("/tmp", "korvanta_test_", ".py", "print(1)\n");
        auto b = proc::UniqueTempFile::create("/tmp", "korvanta_test_", ".py", "x");
        p1 = a.path();
        p2 = b.path();
        EXPECT_NE(p1, p2);
        EXPECT_EQ(p1.rfind("/tmp/korvanta_test_", 0), 0u);
        EXPECT_EQ(p1.substr(p1.size() - 3), ".py");
        struct stat st;
        ASSERT_EQ(::stat(p1.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 9);
    }
    EXPECT_FALSE(proc::path_exists(p1));
    EXPECT_FALSE(proc::path_exists(p2));
}

TEST(UniqueTempDir, CreatesOwnerOnlyUniqueDirectoriesAndRemovesThem) {
    std::string d1, d2;
    {
        auto a = proc::UniqueTempDir::create("/tmp", "korvanta_test_dir_");
        auto b = proc::UniqueTempDir::create("/tmp", "korvanta_test_dir_");
        d1 = a.path();
        d2 = b.path();
        EXPECT_NE(d1, d2);
        EXPECT_EQ(d1.rfind("/tmp/korvanta_test_dir_", 0), 0u);
        struct stat st;
        ASSERT_EQ(::stat(d1.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A file inside, removed first by its owner, as the worker scripts are.
        auto script = proc::UniqueTempFile::create(d1, "s_", ".py", "x");
        EXPECT_EQ(script.path().rfind(d1 + "/s_", 0), 0u);
    }
    EXPECT_FALSE(proc::path_exists(d1));
    EXPECT_FALSE(proc::path_exists(d2));
    EXPECT_THROW(proc::UniqueTempDir::create("/nonexistent_korvanta_parent", "x_"), SystemError);
}

// ---- guarded children --------------------------------------------------------------------------

namespace {

constexpr char kStarterOut[] = "KORVANTA_TEST_GUARDED_STARTER_OUT";

// Spawns a guarded shell in a group of its own that starts a background
// sleep and then sleeps itself; returns the child and the helper's pid.
std::pair<proc::Child, pid_t> guarded_shell(const std::string& leader_then,
                                            const std::string& background = "sleep 300") {
    proc::SpawnOptions spawn{"sh", {"-c", background + " & echo $!; " + leader_then}, {}};
    spawn.own_process_group = true;
    spawn.guarded = true;
    proc::Child c = proc::spawn_child(spawn);
    proc::LineReader r(c.stdout_fd.get());
    const std::optional<std::string> line = r.next_line();
    return {std::move(c), line ? static_cast<pid_t>(std::stol(*line)) : 0};
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (proc::process_running(static_cast<uint32_t>(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A guarded shell whose background sleep runs in a session of its own (as
// a wrapper's `setsid` leaves the interpreter), named to the handle once it
// is there.
std::pair<proc::Child, pid_t> guarded_shell_with_moved_helper() {
    auto started = guarded_shell("exec sleep 300", "setsid sleep 300");
    const pid_t helper = started.second;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (helper > 0 && ::getsid(helper) != helper && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (helper > 0 && !started.first.process->name_process(helper)) started.second = 0;
    return started;
}

// A guarded shell that starts a program in a session of its own (as a
// wrapper's `setsid` moves the interpreter), which starts a helper beside it
// in its group: the child, the moved program (the group's leader) and the
// helper.
struct MovedProgram {
    proc::Child child;
    pid_t leader = 0;
    pid_t helper = 0;
};

// `helper`: how the moved program starts its helper.
MovedProgram guarded_shell_with_moved_program(const std::string& helper = "sleep 300") {
    proc::SpawnOptions spawn{
        "sh",
        {"-c", "setsid sh -c '" + helper + " & echo helper $!; exec sleep 300' & echo leader $!; exec sleep 300"},
        {}};
    spawn.own_process_group = true;
    spawn.guarded = true;
    MovedProgram started{proc::spawn_child(spawn)};
    proc::LineReader r(started.child.stdout_fd.get());
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::string> line = r.next_line();
        if (!line) break;
        const pid_t pid = static_cast<pid_t>(std::stol(line->substr(line->find(' ') + 1)));
        (line->rfind("helper", 0) == 0 ? started.helper : started.leader) = pid;
    }
    return started;
}

// The pidfds `guardian` holds: its run's and its group leader's, and one for
// each moved group it has taken from the names pipe.
int pidfds_held(pid_t guardian) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(guardian) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() == "anon_inode:[pidfd]") ++count;
    }
    return count;
}

// Waits until `guardian` has taken a moved group's name (a third pidfd).
// Ending the group's leader before that would test how fast the guardian
// starts (slow under the sanitizers), not what it does with a name.
bool guardian_took_a_name(pid_t guardian) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pidfds_held(guardian) < 3) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Writes "{child} {helper}" to `out` (through a rename).
void write_started(const std::string& out, pid_t child, pid_t helper) {
    {
        std::ofstream f(out + ".part");
        f << child << " " << helper << "\n";
    }
    std::rename((out + ".part").c_str(), out.c_str());
}

// Runs the starter test `name` in a process of its own, SIGKILLs it once it
// has written its pids and expects its child and the helper to end.
void expect_a_killed_starter_ends_its_child(const std::string& name) {
    const std::string out = "/tmp/korvanta_test_guarded_" + std::to_string(::getpid());
    ::setenv(kStarterOut, out.c_str(), 1);
    proc::Child starter = proc::spawn_child({"/proc/self/exe", {"--gtest_filter=GuardedChildStarter." + name}, {}, true});
    ::unsetenv(kStarterOut);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!proc::path_exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::ifstream f(out);
    pid_t child = 0, helper = 0;
    f >> child >> helper;
    ::unlink(out.c_str());
    ASSERT_GT(child, 0);
    ASSERT_GT(helper, 0);
    // The thread that started it has ended; the child lives on with its run.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proc::process_running(static_cast<uint32_t>(child)));
    starter.process->signal(SIGKILL);
    ASSERT_TRUE(proc::wait_for_exit(*starter.process, 5000ms, 5ms));
    EXPECT_TRUE(ends_within(child, 2000ms));
    EXPECT_TRUE(ends_within(helper, 2000ms));
    for (pid_t pid : {child, helper})
        if (proc::process_running(static_cast<uint32_t>(pid))) ::kill(pid, SIGKILL);
}

}  // namespace

// Run by GuardedChild.EndsWithTheProcessThatStartedItFromAThreadLongGone in
// a process of its own: starts a guarded child from a thread that then ends,
// writes "{child} {helper}" and waits to be killed.
TEST(GuardedChildStarter, StartsFromAThreadThatEnds) {
    const char* out = std::getenv(kStarterOut);
    if (!out) GTEST_SKIP() << "run by GuardedChild.EndsWithTheProcessThatStartedItFromAThreadLongGone";
    std::pair<proc::Child, pid_t> started;
    std::thread([&] { started = guarded_shell("exec sleep 300"); }).join();
    write_started(out, started.first.process->pid(), started.second);
    std::this_thread::sleep_for(60s);
}

// Run by GuardedChild.AMovedGroupEndsWithTheProcessThatStartedIt in a
// process of its own, as the one above.
TEST(GuardedChildStarter, StartsAChildWhoseHelperMovedToASessionOfItsOwn) {
    const char* out = std::getenv(kStarterOut);
    if (!out) GTEST_SKIP() << "run by GuardedChild.AMovedGroupEndsWithTheProcessThatStartedIt";
    std::pair<proc::Child, pid_t> started;
    std::thread([&] { started = guarded_shell_with_moved_helper(); }).join();
    write_started(out, started.first.process->pid(), started.second);
    std::this_thread::sleep_for(60s);
}

// Run by GuardedChild.AGroupMovedBeforeTheProgramNamedItselfEndsWithTheProcessThatStartedIt
// in a process of its own, as the ones above: nothing is named.
TEST(GuardedChildStarter, StartsAChildWhoseProgramMovedAwayUnnamed) {
    const char* out = std::getenv(kStarterOut);
    if (!out)
        GTEST_SKIP() << "run by GuardedChild.AGroupMovedBeforeTheProgramNamedItselfEndsWithTheProcessThatStartedIt";
    MovedProgram started = guarded_shell_with_moved_program();
    write_started(out, started.child.process->pid(), started.helper);
    std::this_thread::sleep_for(60s);
}

TEST(GuardedChild, EndsWithTheProcessThatStartedItFromAThreadLongGone) {
    expect_a_killed_starter_ends_its_child("StartsFromAThreadThatEnds");
}

TEST(GuardedChild, AMovedGroupEndsWithTheProcessThatStartedIt) {
    expect_a_killed_starter_ends_its_child("StartsAChildWhoseHelperMovedToASessionOfItsOwn");
}

TEST(GuardedChild, AMovedGroupIsStoppedWithTheChild) {
    auto [c, helper] = guarded_shell_with_moved_helper();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(c.process->moved_group(), helper);
    // Only a group below the child is taken.
    EXPECT_FALSE(c.process->name_process(1));
    EXPECT_FALSE(c.process->name_process(::getpid()));
    EXPECT_EQ(c.process->moved_group(), helper);
    EXPECT_EQ(c.process->signal(SIGKILL), 0);
    EXPECT_TRUE(ends_within(helper, 2000ms));
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
}

TEST(GuardedChild, AMovedGroupEndsWithTheGroupsLeader) {
    auto [c, helper] = guarded_shell_with_moved_helper();
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(guardian_took_a_name(c.process->guardian()));
    // The wrapper ends by a hand other than ours: the guardian ends the rest.
    ::kill(c.process->pid(), SIGKILL);
    EXPECT_TRUE(ends_within(helper, 2000ms));
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    if (proc::process_running(static_cast<uint32_t>(helper))) ::kill(helper, SIGKILL);
}

TEST(GuardedChild, AGroupMovedBeforeTheProgramNamedItselfEndsWithTheProcessThatStartedIt) {
    expect_a_killed_starter_ends_its_child("StartsAChildWhoseProgramMovedAwayUnnamed");
}

TEST(GuardedChild, AGroupMovedBeforeTheProgramNamedItselfIsStoppedWithTheChild) {
    MovedProgram m = guarded_shell_with_moved_program();
    ASSERT_GT(m.leader, 0);
    ASSERT_GT(m.helper, 0);
    EXPECT_EQ(m.child.process->signal(SIGKILL), 0);
    EXPECT_EQ(m.child.process->moved_group(), m.leader);
    EXPECT_TRUE(ends_within(m.leader, 2000ms));
    EXPECT_TRUE(ends_within(m.helper, 2000ms));
    ASSERT_TRUE(proc::wait_for_exit(*m.child.process, 5000ms, 5ms));
}

// The moved program ends first, its helper handed to another parent but
// still in its group: the group is ended by the handle (`by_guardian`
// false) or by the guardian once the child ends by a hand other than ours.
void expect_a_moved_group_ends_after_its_leader(bool by_guardian) {
    MovedProgram m = guarded_shell_with_moved_program();
    ASSERT_GT(m.leader, 0);
    ASSERT_GT(m.helper, 0);
    ASSERT_TRUE(m.child.process->name_process(m.leader));
    if (by_guardian) {
        ASSERT_TRUE(guardian_took_a_name(m.child.process->guardian()));
    }
    ::kill(m.leader, SIGKILL);
    ASSERT_TRUE(ends_within(m.leader, 2000ms));
    EXPECT_TRUE(proc::process_running(static_cast<uint32_t>(m.helper)));
    if (by_guardian)
        ::kill(m.child.process->pid(), SIGKILL);
    else
        EXPECT_EQ(m.child.process->signal(SIGKILL), 0);
    EXPECT_TRUE(ends_within(m.helper, 2000ms));
    ASSERT_TRUE(proc::wait_for_exit(*m.child.process, 5000ms, 5ms));
    if (proc::process_running(static_cast<uint32_t>(m.helper))) ::kill(m.helper, SIGKILL);
}

TEST(GuardedChild, AMovedGroupIsStoppedWithTheChildAfterItsLeaderEnded) {
    expect_a_moved_group_ends_after_its_leader(false);
}

TEST(GuardedChild, AMovedGroupEndsWithTheChildAfterItsLeaderEnded) {
    expect_a_moved_group_ends_after_its_leader(true);
}

namespace {

// Waits until `guardian` holds `count` pidfds (its run's and its leader's
// once it waits): what follows then tests what it does, not how fast it
// starts.
bool guardian_holds(pid_t guardian, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pidfds_held(guardian) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The moved program dies before it named itself or was signalled, so no
// group of it was ever learned, and its helper, handed to another parent,
// leads nothing: it still ends with the child, by the handle (`by_guardian`
// false) or by the guardian once the child ends by a hand other than ours.
void expect_an_unnamed_moved_program_that_died_leaves_nothing(bool by_guardian) {
    MovedProgram m = guarded_shell_with_moved_program();
    ASSERT_GT(m.leader, 0);
    ASSERT_GT(m.helper, 0);
    ASSERT_TRUE(guardian_holds(m.child.process->guardian(), 2));
    ::kill(m.leader, SIGKILL);
    ASSERT_TRUE(ends_within(m.leader, 2000ms));
    EXPECT_TRUE(proc::process_running(static_cast<uint32_t>(m.helper)));
    if (by_guardian) {
        ::kill(m.child.process->pid(), SIGKILL);
        EXPECT_TRUE(ends_within(m.helper, 2000ms));  // not polled: the guardian's doing
    } else {
        // The guardian ends with the child's group, at once.
        EXPECT_EQ(m.child.process->signal(SIGKILL), 0);
    }
    ASSERT_TRUE(proc::wait_for_exit(*m.child.process, 5000ms, 5ms));
    EXPECT_TRUE(ends_within(m.helper, 2000ms));
    if (proc::process_running(static_cast<uint32_t>(m.helper))) ::kill(m.helper, SIGKILL);
}

// A child that names itself and then starts a helper in a session of its
// own, as a task may: the helper is the task's business and outlives the
// child's end, by the handle or by the guardian (see above).
void expect_a_session_started_after_naming_to_be_left_alone(bool by_guardian) {
    proc::SpawnOptions spawn{"sh", {"-c", "read x; setsid sleep 300 & echo $!; exec sleep 300"}, {}};
    spawn.own_process_group = true;
    spawn.guarded = true;
    proc::Child c = proc::spawn_child(spawn);
    ASSERT_TRUE(c.process->name_process(c.process->pid()));
    std::string error;
    ASSERT_TRUE(proc::write_all(c.stdin_fd.get(), std::string_view("go\n"), error));
    proc::LineReader r(c.stdout_fd.get());
    const std::optional<std::string> line = r.next_line();
    ASSERT_TRUE(line);
    const pid_t helper = static_cast<pid_t>(std::stol(*line));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::getsid(helper) != helper && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::getsid(helper), helper);
    const pid_t guardian = c.process->guardian();
    ASSERT_TRUE(guardian_holds(guardian, 2));
    if (by_guardian) {
        ::kill(c.process->pid(), SIGKILL);
        EXPECT_TRUE(ends_within(guardian, 5000ms));
    } else {
        EXPECT_EQ(c.process->signal(SIGKILL), 0);
    }
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    EXPECT_TRUE(proc::process_running(static_cast<uint32_t>(helper)));
    ::kill(helper, SIGKILL);
}

}  // namespace

TEST(GuardedChild, AnUnnamedMovedProgramThatDiedIsStoppedWithTheChild) {
    expect_an_unnamed_moved_program_that_died_leaves_nothing(false);
}

TEST(GuardedChild, AnUnnamedMovedProgramThatDiedEndsWithTheChild) {
    expect_an_unnamed_moved_program_that_died_leaves_nothing(true);
}

TEST(GuardedChild, AMovedGroupToldToTheGuardianIsNoNamingOfTheProgram) {
    // The moved program has not named itself, and its helper runs in a
    // session of its own, found through the child's mark alone. A stop
    // tells the guardian of the moved group; once the child ends by a hand
    // other than ours, the guardian still ends what carries the mark.
    MovedProgram m = guarded_shell_with_moved_program("setsid sleep 300");
    ASSERT_GT(m.leader, 0);
    ASSERT_GT(m.helper, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::getsid(m.helper) != m.helper && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::getsid(m.helper), m.helper);
    EXPECT_EQ(m.child.process->signal(SIGCONT), 0);
    ASSERT_EQ(m.child.process->moved_group(), m.leader);
    ASSERT_TRUE(guardian_took_a_name(m.child.process->guardian()));
    ::kill(m.child.process->pid(), SIGKILL);
    EXPECT_TRUE(ends_within(m.helper, 2000ms));  // not polled: the guardian's doing
    ASSERT_TRUE(proc::wait_for_exit(*m.child.process, 5000ms, 5ms));
    if (proc::process_running(static_cast<uint32_t>(m.helper))) ::kill(m.helper, SIGKILL);
}

TEST(GuardedChild, ASessionStartedAfterTheProgramNamedItselfOutlivesAStopOfTheChild) {
    expect_a_session_started_after_naming_to_be_left_alone(false);
}

TEST(GuardedChild, ASessionStartedAfterTheProgramNamedItselfOutlivesTheChildsEnd) {
    expect_a_session_started_after_naming_to_be_left_alone(true);
}

TEST(GuardedChild, AChildsMarkIsItsOwnAndReplacesAnInheritedOne) {
    ::setenv(proc::kChildMarkVariable, "inherited", 1);
    proc::SpawnOptions spawn{"sh", {"-c", std::string("echo \"$") + proc::kChildMarkVariable + "\""}, {}};
    spawn.own_process_group = true;
    spawn.guarded = true;
    proc::Child first = proc::spawn_child(spawn);
    proc::Child second = proc::spawn_child(spawn);
    ::unsetenv(proc::kChildMarkVariable);
    const std::string a = read_all(first.stdout_fd.get()), b = read_all(second.stdout_fd.get());
    EXPECT_EQ(a.rfind(std::to_string(::getpid()) + "-", 0), 0u) << a;
    EXPECT_NE(a, b);
    ASSERT_TRUE(proc::wait_for_exit(*first.process, 5000ms, 5ms));
    ASSERT_TRUE(proc::wait_for_exit(*second.process, 5000ms, 5ms));
}

TEST(ProcessTree, AnEnvironmentHoldsAnEntryOnlyWhole) {
    ::setenv("KORVANTA_TEST_MARK", "ab", 1);
    proc::SpawnOptions spawn{"sh", {"-c", "read x"}, {{"KORVANTA_TEST_MARK_LONGER", "x"}}};
    proc::Child c = proc::spawn_child(spawn);
    ::unsetenv("KORVANTA_TEST_MARK");
    const pid_t pid = c.process->pid();
    EXPECT_TRUE(proc::environment_holds(pid, "KORVANTA_TEST_MARK=ab"));
    EXPECT_TRUE(proc::environment_holds(pid, "KORVANTA_TEST_MARK_LONGER=x"));
    for (const char* part : {"KORVANTA_TEST_MARK=a", "KORVANTA_TEST_MARK=abc", "ORVANTA_TEST_MARK=ab",
                             "KORVANTA_TEST_MARK"})
        EXPECT_FALSE(proc::environment_holds(pid, part)) << part;
    c.stdin_fd.close();
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    EXPECT_FALSE(proc::environment_holds(pid, "KORVANTA_TEST_MARK=ab"));
}

namespace {

// A stand-in for the reader of /proc/{pid}/environ: reads empty the first
// `g_empty_reads` times, then holds the entry.
int g_empty_reads = 0;
int g_reads = 0;
proc::EnvironmentRead empty_at_first(pid_t, const char*) {
    return ++g_reads <= g_empty_reads ? proc::EnvironmentRead::Empty : proc::EnvironmentRead::Holds;
}

}  // namespace

TEST(ProcessTree, AnEnvironmentThatReadsEmptyIsReadAgainForAMomentWhileItsProcessRuns) {
    // A process between its exec and its set-up shows its environment a moment later.
    g_reads = 0;
    g_empty_reads = 2;
    EXPECT_TRUE(proc::environment_holds(::getpid(), "KORVANTA_TEST_MARK=ab", empty_at_first));
    EXPECT_EQ(g_reads, 3);
    // One that stays empty (a program started with no environment) is given up.
    g_reads = 0;
    g_empty_reads = 1000;
    EXPECT_FALSE(proc::environment_holds(::getpid(), "KORVANTA_TEST_MARK=ab", empty_at_first));
    EXPECT_GT(g_reads, 1);
    EXPECT_LT(g_reads, 20);
    // A process that has ended is not read again.
    proc::Child ended = proc::spawn_child({"true", {}, {}});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended.process->has_exited_unreaped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    g_reads = 0;
    EXPECT_FALSE(proc::environment_holds(ended.process->pid(), "KORVANTA_TEST_MARK=ab", empty_at_first));
    EXPECT_EQ(g_reads, 1);
    ASSERT_TRUE(proc::wait_for_exit(*ended.process, 5000ms, 5ms));
}

TEST(GuardedChild, TheMissingGuardianIsAnIncompleteInstallAtItsPath) {
    EXPECT_EQ(proc::missing_guardian_text("/opt/k/korvanta_guardian"),
              "the child guardian /opt/k/korvanta_guardian is missing or cannot be run: this installation of "
              "korvanta is incomplete (install it again)");
    EXPECT_FALSE(proc::guardian_missing());  // the build tree has one
}

TEST(GuardedChild, TheGroupEndsWithItsLeaderBeforeTheLeaderIsReaped) {
    auto [c, helper] = guarded_shell("exit 0");
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ends_within(helper, 2000ms));
    EXPECT_FALSE(c.process->reaped());
    const pid_t guardian = c.process->guardian();
    ASSERT_GT(guardian, 0);
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    // Reaped with the child: not even a zombie is left.
    EXPECT_FALSE(proc::proc_entry_exists(static_cast<uint32_t>(guardian)));
    EXPECT_EQ(c.process->guardian(), 0);
}

TEST(GuardedChild, APoliteStopOfTheGroupLeavesTheGuardianToTheEnd) {
    auto [c, helper] = guarded_shell("exec sleep 300");
    ASSERT_GT(helper, 0);
    const pid_t guardian = c.process->guardian();
    EXPECT_EQ(c.process->signal(SIGTERM), 0);
    ASSERT_TRUE(proc::wait_for_exit(*c.process, 5000ms, 5ms));
    EXPECT_FALSE(proc::process_running(static_cast<uint32_t>(helper)));
    EXPECT_FALSE(proc::proc_entry_exists(static_cast<uint32_t>(guardian)));
}

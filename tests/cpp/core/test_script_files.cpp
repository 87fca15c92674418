// The naming of the /tmp script files and folders of the module's children.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/child_process.hpp"
#include "core/script_files.hpp"

// ---- script files: names carry the pid of the run's process ------------------------------

using korvanta::script_files::child_script_owner;
using korvanta::script_files::create_child_script;
using korvanta::script_files::remove_stale_child_scripts;

TEST(ChildScriptFiles, NamesCarryWorkerAndPid) {
    auto dir = korvanta::proc::UniqueTempDir::create("/tmp", "script_names_");
    auto file = create_child_script("date_only_worker", 3, "print(1)\n", dir.path());
    const std::string name = std::filesystem::path(file.path()).filename().string();
    // rfind from position 0 can match only there, so this is a starts-with test: worker 3 must
    // give date_only_worker_3_p, the pid and an underscore.
    EXPECT_EQ(name.rfind("date_only_worker_3_p" + std::to_string(::getpid()) + "_", 0), 0u) << name;
    EXPECT_EQ(child_script_owner(name), ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; what is left must let the owner alone read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    file.remove();
}

TEST(ChildScriptFiles, OnlyExactScriptNamesHaveAnOwner) {
    // The pid is the number after _p, not the worker's: worker 12 with p1 belongs to process 1.
    EXPECT_EQ(child_script_owner("persistent_worker_0_p4711_aB3xYz.py"), 4711);
    EXPECT_EQ(child_script_owner("simple_worker_12_p1_000000.py"), 1);
    // Each name spoils one part of the pattern: no pid field, another extension, a letter in the
    // worker number or the pid, an empty pid, a four-character ending, another worker name, pid 0,
    // a pid too large for 64 bits, and text ahead of the worker name.
    for (const char* other : {"persistent_worker_0_aB3xYz.py", "persistent_worker_0_p4711_aB3xYz.pyc",
                              "persistent_worker_x_p4711_aB3xYz.py", "persistent_worker_0_p47a1_aB3xYz.py",
                              "persistent_worker_0_p_aB3xYz.py", "persistent_worker_0_p4711_aB3x.py",
                              "tail_v4_fulltest_worker_0_p4711_aB3xYz.py", "persistent_worker_0_p0_aB3xYz.py",
                              "persistent_worker_0_p99999999999999999999_aB3xYz.py", "my_persistent_worker_0_p1_aB3xYz.py"})
        EXPECT_FALSE(child_script_owner(other).has_value()) << other;
}

// A pid that was ours a moment ago and is gone now.
pid_t pid_that_is_gone() {
    const pid_t gone = ::fork();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process.
    if (gone == 0) ::_exit(0);
    // Until it is reaped, an ended child stays a zombie and its pid still exists. A failed fork
    // comes back as -1, which the callers' ASSERT_GT rejects.
    if (gone > 0) ::waitpid(gone, nullptr, 0);
    return gone;
}

TEST(ChildScriptFiles, ScriptsOfProcessesThatAreGoneAreRemoved) {
    const pid_t gone = pid_that_is_gone();
    ASSERT_GT(gone, 0);
    auto dir = korvanta::proc::UniqueTempDir::create("/tmp", "stale_scripts_");
    const std::string d = dir.path();
    auto write = [&](const std::string& name) {
        // The temporary stream closes at the end of this statement, so the file is written before
        // its path is returned.
        std::ofstream(d + "/" + name) << "x";
        return d + "/" + name;
    };
    const std::string stale = write("persistent_worker_0_p" + std::to_string(gone) + "_aB3xYz.py");
    const std::string live = write("date_only_worker_1_p" + std::to_string(::getpid()) + "_aB3xYz.py");
    const std::string unrelated = write("persistent_worker_0_aB3xYz.py");
    const std::string target = write("target.txt");
    // The link bears a dead process's pid but is no regular file. The count of 1 below shows it is
    // passed over, and its target must survive.
    const std::string link = d + "/simple_worker_0_p" + std::to_string(gone) + "_aB3xYz.py";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(remove_stale_child_scripts(d), 1u);
    EXPECT_FALSE(korvanta::proc::path_exists(stale));
    for (const std::string& kept : {live, unrelated, target}) EXPECT_TRUE(korvanta::proc::path_exists(kept)) << kept;
    for (const std::string& f : {live, unrelated, target, link}) ::unlink(f.c_str());
}

// ---- script folders: known by their name's pid and by what they hold --------------------

using korvanta::script_files::child_script_folder_owner;
using korvanta::script_files::create_child_script_folder;
using korvanta::script_files::remove_stale_child_script_folders;

TEST(ChildScriptFolders, NamesCarryThePid) {
    auto parent = korvanta::proc::UniqueTempDir::create("/tmp", "script_folders_");
    auto folder = create_child_script_folder("tail_v4_fulltest", parent.path());
    const std::string name = std::filesystem::path(folder.path()).filename().string();
    EXPECT_EQ(child_script_folder_owner("tail_v4_fulltest", name), ::getpid()) << name;
    struct stat st {};
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* other : {"tail_v4_fulltest_aB3xYz", "tail_v4_fulltest_p4711_aB3x", "tail_v4_fulltest_p_aB3xYz",
                              "tail_v4_fulltest_p47a1_aB3xYz", "tail_v4_fulltest_p0_aB3xYz", "tail_v4_fulltest_worker_0.py",
                              "my_tail_v4_fulltest_p4711_aB3xYz"})
        EXPECT_FALSE(child_script_folder_owner("tail_v4_fulltest", other).has_value()) << other;
}

TEST(ChildScriptFolders, OnlyFoldersOfProcessesThatAreGoneHoldingOnlyOurFilesAreRemoved) {
    const pid_t gone = pid_that_is_gone();
    ASSERT_GT(gone, 0);
    auto parent = korvanta::proc::UniqueTempDir::create("/tmp", "stale_folders_");
    const std::string d = parent.path();
    // unique has six characters in each call, because a shorter ending such as aB3x gives a name
    // no owner, and the folder would then be kept for the wrong reason.
    auto folder = [&](pid_t pid, const std::string& unique, std::initializer_list<const char*> files) {
        const std::string path = d + "/tail_v4_fulltest_p" + std::to_string(pid) + "_" + unique;
        ::mkdir(path.c_str(), 0700);
        for (const char* f : files) std::ofstream(path + "/" + f) << "x";
        return path;
    };
    const std::string stale = folder(gone, "aaaaaa", {"ours.py"});
    // One file the predicate rejects keeps the whole folder. Its ours.py must stay as well, so the
    // contents have to be judged before anything is deleted.
    const std::string mixed = folder(gone, "bbbbbb", {"ours.py", "notes.txt"});
    // With no file in it, nothing shows the folder to be ours, so it stays although its process is
    // gone.
    const std::string empty = folder(gone, "cccccc", {});
    const std::string live = folder(::getpid(), "dddddd", {"ours.py"});
    // A link named as a stale folder, to a folder of someone else's: never followed.
    const std::string target = d + "/target";
    ::mkdir(target.c_str(), 0700);
    std::ofstream(target + "/ours.py") << "x";
    const std::string link = d + "/tail_v4_fulltest_p" + std::to_string(gone) + "_ffffff";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The predicate tells by file name which contents are ours; string_view makes == compare
    // characters instead of pointers. Of the real folders with a dead pid, only stale holds
    // ours.py and nothing else, hence 1.
    EXPECT_EQ(remove_stale_child_script_folders(
                  "tail_v4_fulltest", [](int, const char* name) { return std::string_view(name) == "ours.py"; }, d),
              1u);
    EXPECT_FALSE(korvanta::proc::path_exists(stale));
    for (const std::string& kept :
         {mixed + "/ours.py", mixed + "/notes.txt", empty, live + "/ours.py", target + "/ours.py", link})
        EXPECT_TRUE(korvanta::proc::path_exists(kept)) << kept;
    ::unlink(link.c_str());
    ::unlink((target + "/ours.py").c_str());
    ::rmdir(target.c_str());
    // Files go before their folders, since rmdir removes only empty ones.
    for (const std::string& f : {mixed + "/ours.py", mixed + "/notes.txt", live + "/ours.py"}) ::unlink(f.c_str());
    for (const std::string& f : {mixed, empty, live}) ::rmdir(f.c_str());
}

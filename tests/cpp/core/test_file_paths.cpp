// The path rules: what is refused, and how whole files are put in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "error.hpp"

namespace fs = std::filesystem;
using namespace korvanta;

namespace {

class FilePaths : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv_paths_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    // "pipe", a link to it ("to_pipe") and a link to nothing ("dangling").
    void make_pipe_and_links() const {
        ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
        fs::create_symlink(path("missing"), path("dangling"));
        fs::create_symlink(path("pipe"), path("to_pipe"));
    }

    fs::path dir_;
};

std::string refusal_of(const std::string& p) {
    try {
        (void)file_paths::regular_or_missing(p, "prefix: ");
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::IO);
        return e.what();
    }
    return "(no refusal)";
}

}  // namespace

TEST_F(FilePaths, RefusesWhatIsNotARegularFileAndSaysWhatALinkPointsTo) {
    make_pipe_and_links();
    fs::create_directory(path("dir"));
    EXPECT_EQ(refusal_of(path("pipe")), "prefix: not a regular file: " + path("pipe"));
    EXPECT_EQ(refusal_of(path("dir")), "prefix: not a regular file: " + path("dir"));
    EXPECT_EQ(refusal_of(path("dangling")),
              "prefix: not a regular file: " + path("dangling") + " (a symbolic link to a missing file)");
    EXPECT_EQ(refusal_of(path("to_pipe")),
              "prefix: not a regular file: " + path("to_pipe") + " (a symbolic link to a named pipe)");

    write("file", "x");
    fs::create_symlink(path("file"), path("to_file"));
    EXPECT_TRUE(file_paths::regular_or_missing(path("to_file"), ""));
    EXPECT_FALSE(file_paths::regular_or_missing(path("absent"), ""));
    EXPECT_FALSE(file_paths::regular_or_missing(path("file") + "/below", ""));  // a file on the way
    EXPECT_EQ(file_paths::output_name(path("to_file"), ""), fs::canonical(path("file")).string());
}

TEST_F(FilePaths, OpeningAPipeNeverWaits) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_THROW(file_paths::open_regular(path("pipe"), ""), Error);
    EXPECT_THROW(file_paths::open_for_writing(path("pipe"), O_APPEND, ""), Error);
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
}

TEST_F(FilePaths, PublishingANewFileNeverReplacesOneThatAppeared) {
    {
        file_paths::TempFile temp(path("out"), ".tmp.");
        ASSERT_EQ(proc::write_fully(temp.fd(), "new", 3), 0);
        write("out", "theirs");  // appeared meanwhile
        EXPECT_FALSE(temp.publish_new(path("out")));
    }
    EXPECT_EQ(read("out"), "theirs");
    EXPECT_EQ(entries(), 1u);  // the temporary went with its owner
    {
        file_paths::TempFile temp(path("other"), ".tmp.");
        ASSERT_EQ(proc::write_fully(temp.fd(), "new", 3), 0);
        EXPECT_TRUE(temp.publish_new(path("other")));
    }
    EXPECT_EQ(read("other"), "new");
    file_paths::replace_with_bytes(path("out"), "replaced", "");
    EXPECT_EQ(read("out"), "replaced");
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FilePaths, AScratchFileMadeAfreshNeverWritesThroughALinkOrAnotherName) {
    // What may stand at the name: the last run's file, a link to a user's
    // file, a second name (hard link) of a user's file. Each is removed by
    // name, and what it named keeps its bytes.
    write("mine", "the user's");
    fs::create_symlink(path("mine"), path("by_link"));
    fs::create_hard_link(path("mine"), path("by_hard_link"));
    write("last_run", "the last run's");
    for (const char* name : {"by_link", "by_hard_link", "last_run", "absent"}) {
        const proc::Fd fd = file_paths::create_afresh(path(name), "");
        ASSERT_TRUE(fd) << name;
        ASSERT_EQ(proc::write_fully(fd.get(), "new", 3), 0);
        EXPECT_FALSE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(read(name), "new") << name;
    }
    EXPECT_EQ(read("mine"), "the user's");
    // What is not a regular file, nor a link to one, is refused and stays.
    make_pipe_and_links();
    for (const char* name : {"pipe", "to_pipe", "dangling"}) {
        EXPECT_THROW(file_paths::create_afresh(path(name), ""), Error) << name;
        EXPECT_TRUE(fs::is_symlink(path(name)) || fs::is_fifo(path(name))) << name;
    }
}

TEST_F(FilePaths, OnlyTemporariesNobodyHoldsAreStale) {
    write("out.tmp.AAAAAA", "left by a killed run");
    write("out.tmp.TOOLONG", "not one of ours");
    file_paths::TempFile live(path("out"), ".tmp.");
    EXPECT_TRUE(file_paths::remove_stale_temporaries(path("out"), ".tmp."));
    EXPECT_FALSE(fs::exists(path("out.tmp.AAAAAA")));
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(path("out.tmp.TOOLONG")));
}

TEST_F(FilePaths, ASecondNameOfTheFileTheCallerHoldsLockedIsStale) {
    write("out", "published");
    ASSERT_EQ(::link(path("out").c_str(), path("out.creating.AAAAAA").c_str()), 0);
    file_paths::TempFile live(path("out"), ".creating.");
    const int held = ::open(path("out").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Without the holder's descriptor the second name looks locked, by the holder itself.
    EXPECT_TRUE(file_paths::remove_stale_temporaries(path("out"), ".creating."));
    EXPECT_TRUE(fs::exists(path("out.creating.AAAAAA")));
    EXPECT_TRUE(file_paths::remove_stale_temporaries(path("out"), ".creating.", held));
    EXPECT_FALSE(fs::exists(path("out.creating.AAAAAA")));
    EXPECT_TRUE(fs::exists(live.path()));  // another writer's, locked by it
    EXPECT_EQ(read("out"), "published");
    ::close(held);
}

namespace {

std::string folder_refusal_of(const std::string& p) {
    try {
        (void)file_paths::folder_or_missing(p, "prefix: ");
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotADirectory);
        return e.what();
    }
    return "(no refusal)";
}

}  // namespace

TEST_F(FilePaths, RefusesAFolderThatIsNotADirectoryOrOneOnItsWay) {
    make_pipe_and_links();
    write("file", "notes");
    EXPECT_EQ(folder_refusal_of(path("pipe")), "prefix: not a directory: " + path("pipe"));
    EXPECT_EQ(folder_refusal_of(path("file")), "prefix: not a directory: " + path("file"));
    EXPECT_EQ(folder_refusal_of(path("dangling")),
              "prefix: not a directory: " + path("dangling") + " (a symbolic link to a missing file)");
    EXPECT_EQ(folder_refusal_of(path("to_pipe")),
              "prefix: not a directory: " + path("to_pipe") + " (a symbolic link to a named pipe)");
    fs::create_symlink(path("file"), path("to_file"));
    EXPECT_EQ(folder_refusal_of(path("to_file")),
              "prefix: not a directory: " + path("to_file") + " (a symbolic link to a regular file)");
    // A missing folder is refused by the first entry on its way that is there.
    EXPECT_EQ(folder_refusal_of(path("file") + "/a/b"), "prefix: not a directory: " + path("file"));
    EXPECT_EQ(folder_refusal_of(path("pipe") + "/a/"), "prefix: not a directory: " + path("pipe"));

    fs::create_directory(path("dir"));
    fs::create_directory_symlink(path("dir"), path("to_dir"));
    EXPECT_TRUE(file_paths::folder_or_missing(path("dir"), ""));
    EXPECT_TRUE(file_paths::folder_or_missing(path("to_dir"), ""));
    EXPECT_FALSE(file_paths::folder_or_missing(path("to_dir") + "/new/deeper", ""));
    EXPECT_TRUE(file_paths::folder_or_missing("", ""));  // the working directory
    EXPECT_EQ(entries(), 7u);                             // nothing was made
}

// Folders are made as create_directories makes them: missing parents too,
// an existing directory (or a link to one) is fine, and a file or a pipe on
// the way fails with ENOTDIR, making nothing below it.
TEST_F(FilePaths, MakesMissingFoldersAndRefusesWhatIsNotOne) {
    make_pipe_and_links();
    write("file", "notes");
    EXPECT_FALSE(file_paths::make_folders(path("a/b/c/")));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_FALSE(file_paths::make_folders(path("a/b")));
    EXPECT_FALSE(file_paths::make_folders(path("a/./b/../d")));
    EXPECT_TRUE(fs::is_directory(path("a/d")));
    fs::create_directory_symlink(path("a"), path("to_a"));
    EXPECT_FALSE(file_paths::make_folders(path("to_a/e")));
    EXPECT_TRUE(fs::is_directory(path("a/e")));
    for (const std::string& blocked : {path("file"), path("file/x/y"), path("pipe/x"), path("to_pipe")})
        EXPECT_EQ(file_paths::make_folders(blocked).value(), ENOTDIR) << blocked;
    EXPECT_EQ(file_paths::make_folders(path("dangling/x")).value(), ENOENT);
    EXPECT_FALSE(fs::exists(path("x")));
}

// A folder the user may write and search but not list (mode 0333) cannot be
// opened to sync what is made in it: the folders made there are used as
// made. Run as a user without override rights: root's child takes another
// user's rights first.
TEST_F(FilePaths, MakesFoldersInsideAParentItCannotList) {
    const std::string parent = path("write_only");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0333), 0);
    const std::string made = parent + "/new/deeper";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        // Someone who can still open it (an override right) proves nothing.
        const int listed = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
        if (listed >= 0) ::_exit(3);
        const std::error_code ec = file_paths::make_folders(made);
        struct stat st {};
        ::_exit(!ec && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) {
        ::chmod(parent.c_str(), 0700);
        GTEST_SKIP() << "no user without override rights to run as";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(parent.c_str(), 0700);
    EXPECT_TRUE(fs::is_directory(made));
}

// Runs creating one file while others clean the leftovers of killed runs
// beside it: a cleaner can open (and lock) a new temporary before its
// creator locks it. However the steps interleave, exactly one creator
// publishes the file, and that creator is the one holding the file's lock.
TEST_F(FilePaths, CreatorsRacingCleanersLeaveOneWriterHoldingTheFile) {
    constexpr int kCreators = 4;
    constexpr int kCleaners = 2;
    constexpr int kRounds = 300;
    constexpr char kInfix[] = ".creating.";
    const std::string target = path("backup.bin");
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false}, created{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> cleaners;
        for (int i = 0; i < kCleaners; ++i)
            cleaners.emplace_back([&] {
                while (!created) (void)file_paths::remove_stale_temporaries(target, kInfix);
            });
        std::vector<proc::Fd> held(kCreators);
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i)
            creators.emplace_back([&, i] {
                while (!go) {
                }
                try {
                    file_paths::TempFile temp(target, kInfix);
                    if (temp.publish_new(target)) held[i] = temp.take_fd();
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        go = true;
        for (auto& t : creators) t.join();
        created = true;
        for (auto& t : cleaners) t.join();

        EXPECT_EQ(failures.load(), 0) << "round " << round;
        const auto winner = std::find_if(held.begin(), held.end(), [](const proc::Fd& fd) { return bool(fd); });
        ASSERT_EQ(std::count_if(held.begin(), held.end(), [](const proc::Fd& fd) { return bool(fd); }), 1)
            << "round " << round;
        struct stat published {}, own {};
        ASSERT_EQ(::stat(target.c_str(), &published), 0);
        ASSERT_EQ(::fstat(winner->get(), &own), 0);
        EXPECT_EQ(published.st_ino, own.st_ino) << "round " << round;
        // A second run finds the file locked by the winner.
        proc::Fd second(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(second);
        EXPECT_NE(::flock(second.get(), LOCK_EX | LOCK_NB), 0) << "round " << round << ": two writers on one file";
        EXPECT_EQ(entries(), 1u) << "round " << round << ": a temporary was left";
        ::unlink(target.c_str());
    }
}

// The open itself never waits on a pipe, whatever checks run before it (a
// pipe can appear after them): it returns at once, refusing what it opened,
// and leaves the pipe as it was, with no end of it held open.
TEST_F(FilePaths, OpeningWithoutWaitingRefusesAPipeAtOnce) {
    const std::string pipe = path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(pipe.c_str(), &before), 0);
    struct Case {
        int flags;
        std::string outcome;
    };
    const std::string refusal = "prefix: not a regular file: " + pipe;
    // Opened for reading the pipe is refused by what the descriptor shows;
    // opened only for writing it has no reader, and the open fails at once.
    for (const Case& c : {Case{O_RDONLY, refusal}, Case{O_RDWR, refusal}, Case{O_WRONLY, "no descriptor: ENXIO"}}) {
        auto call = std::async(std::launch::async, [&]() -> std::string {
            try {
                const proc::Fd fd = file_paths::open_without_waiting(pipe, c.flags, "prefix: ");
                if (fd) return "opened";
                return errno == ENXIO ? "no descriptor: ENXIO" : "no descriptor: " + std::to_string(errno);
            } catch (const Error& e) {
                return e.kind() == ErrorKind::IO ? e.what() : "not an OSError";
            }
        });
        if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            proc::Fd both_ends(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));  // lets the waiting open return
            call.wait();
            FAIL() << "the open waited on the pipe (flags " << c.flags << ")";
        }
        EXPECT_EQ(call.get(), c.outcome) << "flags " << c.flags;
        struct stat after {};
        ASSERT_EQ(::stat(pipe.c_str(), &after), 0);
        EXPECT_TRUE(S_ISFIFO(after.st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino);
        errno = 0;
        EXPECT_FALSE(proc::Fd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))) << "a reader was left open";
        EXPECT_EQ(errno, ENXIO);
    }
}

// A write of one file removes first what killed runs left under its own
// naming; a temporary another run holds locked stays, and so do the names of
// other outputs and other writers.
TEST_F(FilePaths, TheNextWriteRemovesTheLeftoversNobodyHolds) {
    write("out.tmp.AAAAAA", "left by a killed run");
    write("out.tmp.BBBBBB", "being written by another run");
    write("other.tmp.AAAAAA", "another output's");
    write("out.tmp-AAAAAA", "another writer's naming");
    const proc::Fd other_run(::open(path("out.tmp.BBBBBB").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other_run.get(), LOCK_EX | LOCK_NB), 0);

    file_paths::replace_with_bytes(path("out"), "new", "");
    EXPECT_EQ(read("out"), "new");
    EXPECT_FALSE(fs::exists(path("out.tmp.AAAAAA")));
    EXPECT_EQ(read("out.tmp.BBBBBB"), "being written by another run");
    EXPECT_TRUE(fs::exists(path("other.tmp.AAAAAA")));
    file_paths::remove_stale_temporaries_for(path("out"), ".tmp-", nullptr);  // the Parquet outputs' naming
    EXPECT_FALSE(fs::exists(path("out.tmp-AAAAAA")));
    EXPECT_EQ(entries(), 3u);  // out, the live temporary, the other output's
}

// A writer of many files sweeps their folder once for the outputs it is
// about to write: the unlocked regular files "{output}{infix}XXXXXX" of those
// outputs go in that one pass; live ones, every other output's and every
// name the writer could never have made stay.
TEST_F(FilePaths, OneSweepOfAFolderRemovesTheLeftoversOfEveryOutput) {
    const std::vector<std::string> outputs = {"a.parquet", "b.parquet", "c.parquet", "d.parquet", "e.parquet",
                                              "f.parquet", "g.parquet"};
    const std::vector<std::string> stale = {"a.parquet.tmp-AAAAAA", "b.parquet.tmp-Zz0189"};
    const std::vector<std::string> kept = {
        "a.parquet",              // an output
        "a.parquet.tmp.AAAAAA",   // another writer's naming
        "a.parquet.tmp-AAAAA",    // a suffix one short
        "a.parquet.tmp-AAAAAAA",  // one too long
        "a.parquet.tmp-AAA-AA",   // a character no temporary has
        ".tmp-AAAAAA",            // no name before the infix
        "x.tmp-abcdef",           // no output of this call: a user's name
        "notes.tmp-abcdef",
        "alpha.parquet.tmp-v2copy",
        "h.parquet.tmp-AAAAAA",   // an output another call writes
        "c.parquet.tmp-BBBBBB",   // held by a run writing it now
        "f.parquet.tmp-BBBBBB",   // held under a record lock
        "g.parquet.tmp-BBBBBB",   // held under an open file's record lock
    };
    for (const auto& name : stale) write(name, "left by a killed run");
    for (const auto& name : kept) write(name, "kept");
    fs::create_directory(path("d.parquet.tmp-AAAAAA"));
    ASSERT_EQ(::mkfifo(path("e.parquet.tmp-AAAAAA").c_str(), 0600), 0);
    const proc::Fd live(::open(path("c.parquet.tmp-BBBBBB").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
    // The two kinds of record lock: a flock does not see either of them.
    const proc::Fd process_held(::open(path("f.parquet.tmp-BBBBBB").c_str(), O_RDWR | O_CLOEXEC));
    const proc::Fd file_held(::open(path("g.parquet.tmp-BBBBBB").c_str(), O_RDWR | O_CLOEXEC));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(process_held.get(), F_SETLK, &whole), 0);
    ASSERT_EQ(::fcntl(file_held.get(), F_OFD_SETLK, &whole), 0);

    const file_paths::SweptFolder swept(dir_.string(), ".tmp-", outputs);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(path(name))) << name;
    for (const auto& name : kept) EXPECT_EQ(read(name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(path("d.parquet.tmp-AAAAAA")));
    EXPECT_TRUE(fs::is_fifo(path("e.parquet.tmp-AAAAAA")));

    // A call that writes nothing here removes nothing.
    write("a.parquet.tmp-AAAAAA", "left by a killed run");
    const file_paths::SweptFolder nothing(dir_.string(), ".tmp-", {});
    EXPECT_TRUE(fs::exists(path("a.parquet.tmp-AAAAAA")));
    EXPECT_FALSE(nothing.covers(path("a.parquet"), ".tmp-"));
}

// After the sweep a write into the folder needs no sweep of its own; one
// whose file lies elsewhere (an output that is a link) or uses another
// naming still sweeps beside its own file.
TEST_F(FilePaths, AFolderSweptOnceCoversTheFilesWrittenIntoIt) {
    fs::create_directory(path("out"));
    fs::create_directory(path("elsewhere"));
    const std::vector<std::string> outputs = {"a", "b", "linked", "real"};
    const file_paths::SweptFolder swept(path("out"), file_paths::kReplaceTempInfix, outputs);
    EXPECT_TRUE(swept.covers(path("out/a"), file_paths::kReplaceTempInfix));
    EXPECT_TRUE(swept.covers(path("out") + "/./b", file_paths::kReplaceTempInfix));  // the folder, by another path
    EXPECT_FALSE(swept.covers(path("out/c"), file_paths::kReplaceTempInfix));       // not an output of the sweep
    EXPECT_FALSE(swept.covers(path("out/a"), ".tmp-"));
    EXPECT_FALSE(swept.covers(path("elsewhere/a"), file_paths::kReplaceTempInfix));

    // Left after the sweep: this call's writes do not scan the folder again.
    write("out/a.tmp.AAAAAA", "appeared after the sweep");
    file_paths::replace_with_bytes(path("out/a"), "new", "", &swept);
    EXPECT_EQ(read("out/a"), "new");
    EXPECT_TRUE(fs::exists(path("out/a.tmp.AAAAAA")));

    // Written through a link, beside the file it names: swept there.
    write("elsewhere/real", "old");
    write("elsewhere/real.tmp.AAAAAA", "left by a killed run");
    fs::create_symlink(path("elsewhere/real"), path("out/linked"));
    file_paths::replace_with_bytes(path("out/linked"), "new", "", &swept);
    EXPECT_EQ(read("elsewhere/real"), "new");
    EXPECT_FALSE(fs::exists(path("elsewhere/real.tmp.AAAAAA")));

    // A folder that cannot be read covers nothing.
    const file_paths::SweptFolder missing(path("missing"), file_paths::kReplaceTempInfix, outputs);
    EXPECT_FALSE(missing.covers(path("missing/a"), file_paths::kReplaceTempInfix));
}

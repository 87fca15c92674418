// A writer's lock stays with the writer's process: a fork child's copy of
// the locked descriptor is put out of use, and the next writer is refused
// only while the lock's own holder lives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/writer_lock.hpp"

namespace fs = std::filesystem;
using namespace korvanta;

namespace {

// A locked descriptor made by one of the lock's makers, for `file` in `dir`.
struct LockMaker {
    const char* name;
    std::function<proc::Fd(const fs::path& dir, const fs::path& file)> lock;
    bool locks_the_folder;
};

const LockMaker kMakers[] = {
    {"OpenLocked", [](const fs::path&, const fs::path& file) { return writer_lock::open_locked(file); }, false},
    {"LockDirectory", [](const fs::path& dir, const fs::path&) { return writer_lock::lock_directory(dir); }, true},
    // A file made under a temporary name is locked from its creation on; a
    // backup's writer keeps that descriptor once it is published.
    {"TempFile",
     [](const fs::path&, const fs::path& file) {
         file_paths::TempFile temp(file.string(), ".tmp.");
         if (!temp.publish_new(file.string() + ".new")) return proc::Fd();
         return temp.take_fd();
     },
     false},
};

// Named in the test's output by its name alone.
void PrintTo(const LockMaker& maker, std::ostream* out) { *out << maker.name; }

class ForkedWriterLock : public ::testing::TestWithParam<LockMaker> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_writer_lock_" + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "b.bin";
        std::ofstream(file_) << "data";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The lock another run's writer takes of what the first one writes.
    proc::Fd lock_again() const {
        if (GetParam().locks_the_folder) return writer_lock::lock_directory(dir_);
        const bool published = std::string(GetParam().name) == "TempFile";
        return writer_lock::open_locked(published ? file_.string() + ".new" : file_.string());
    }

    fs::path dir_;
    fs::path file_;
};

// In the child: the copy of the locked descriptor is /dev/null, read-only
// and close-on-exec, under the same number. 0, or the failed check's number.
int copy_checks(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 1;
    struct stat null {};
    if (::stat("/dev/null", &null) != 0 || st.st_rdev != null.st_rdev) return 2;
    if (::write(fd, "x", 1) != -1 || errno != EBADF) return 3;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 4;
    return 0;
}

}  // namespace

TEST_P(ForkedWriterLock, AForkChildAliveAfterTheWriterEndedHoldsNoLock) {
    proc::Fd held = GetParam().lock(dir_, file_);
    ASSERT_TRUE(held);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const char status = static_cast<char>(copy_checks(held.get()));
        (void)::write(ready[1], &status, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char status = -1;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(status, 0);
    // The writer still holds it: another run is refused.
    EXPECT_THROW(lock_again(), writer_lock::HeldElsewhere);
    held.close();
    // Ended while the child lives on: the next run locks.
    EXPECT_NO_THROW(lock_again());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Makers, ForkedWriterLock, ::testing::ValuesIn(kMakers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForkedTempFile, AForkChildsCopyLeavesTheParentsTemporaryInPlace) {
    const fs::path dir = fs::temp_directory_path() / ("kv_forked_temp_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto temp = std::make_unique<file_paths::TempFile>((dir / "out").string(), ".tmp.");
    const std::string path = temp->path();
    const pid_t child = ::fork();
    if (child == 0) {
        temp.reset();  // the copy of a call that ends in the child
        ::_exit(fs::exists(path) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(path));
    temp.reset();
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

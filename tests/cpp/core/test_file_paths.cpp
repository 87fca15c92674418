// The path rules: what is refused, and how whole files are put in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

TEST_F(FilePaths, OnlyTemporariesNobodyHoldsAreStale) {
    write("out.tmp.AAAAAA", "left by a killed run");
    write("out.tmp.TOOLONG", "not one of ours");
    file_paths::TempFile live(path("out"), ".tmp.");
    EXPECT_TRUE(file_paths::remove_stale_temporaries(path("out"), ".tmp."));
    EXPECT_FALSE(fs::exists(path("out.tmp.AAAAAA")));
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(path("out.tmp.TOOLONG")));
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
    // A missing folder is refused by the first entry on its way that is there.
    EXPECT_EQ(folder_refusal_of(path("file") + "/a/b"), "prefix: not a directory: " + path("file"));
    EXPECT_EQ(folder_refusal_of(path("pipe") + "/a/"), "prefix: not a directory: " + path("pipe"));

    fs::create_directory(path("dir"));
    fs::create_directory_symlink(path("dir"), path("to_dir"));
    EXPECT_TRUE(file_paths::folder_or_missing(path("dir"), ""));
    EXPECT_TRUE(file_paths::folder_or_missing(path("to_dir"), ""));
    EXPECT_FALSE(file_paths::folder_or_missing(path("to_dir") + "/new/deeper", ""));
    EXPECT_TRUE(file_paths::folder_or_missing("", ""));  // the working directory
    EXPECT_EQ(entries(), 6u);                             // nothing was made
}

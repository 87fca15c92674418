// Removing only what the module made: entries looked at through their
// folder, never through a link; a folder removed only when all it holds is ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"
#include "core/own_entries.hpp"

namespace {

namespace own = korvanta::own_entries;
using korvanta::proc::Fd;
using korvanta::proc::path_exists;
using korvanta::proc::UniqueTempDir;

constexpr std::string_view kMark = "made by the module\n";

void write_file(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of programs started later.
Fd open_dir(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::vector<std::string> names_in(int folder_fd) {
    std::vector<std::string> names;
    EXPECT_TRUE(own::for_each_entry(folder_fd, [&](const char* name) {
        names.emplace_back(name);
        return true;
    }));
    // The system returns entries in no set order, so they are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(OwnEntries, EveryListingOfAFolderStartsAtItsFirstEntry) {
    auto dir = UniqueTempDir::create("/tmp", "own_entries_");
    for (const char* f : {"a", "b", "c"}) write_file(dir.path() + "/" + f, "x");
    // A directory descriptor keeps its read position. Unless the listing goes back to the start,
    // the second one through this descriptor would find nothing left.
    const Fd folder = open_dir(dir.path());
    const std::vector<std::string> all{"a", "b", "c"};
    EXPECT_EQ(names_in(folder.get()), all);
    EXPECT_EQ(names_in(folder.get()), all);  // the same descriptor, listed again
    for (const char* f : {"a", "b", "c"}) ::unlink((dir.path() + "/" + f).c_str());
}

TEST(OwnEntries, AFileHoldsATextOnlyAsARegularFileReachedWithoutALink) {
    auto dir = UniqueTempDir::create("/tmp", "own_entries_");
    const Fd folder = open_dir(dir.path());
    const std::string d = dir.path();
    write_file(d + "/mark", kMark);
    // Begins with the mark and goes on, so it tells the two ways of comparing apart: StartsWith
    // accepts it, Exactly does not.
    write_file(d + "/longer", std::string(kMark) + "and more");
    write_file(d + "/other", "made by someone\n");
    // The link leads to a file with exactly the right text, so a false answer can come only from
    // the link being refused.
    ASSERT_EQ(::symlink((d + "/mark").c_str(), (d + "/link").c_str()), 0);
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);  // never waited on
    struct Case {
        const char* name;
        own::Content how;
        bool holds;
    };
    for (const Case& c : {Case{"mark", own::Content::Exactly, true}, Case{"mark", own::Content::StartsWith, true},
                          Case{"longer", own::Content::Exactly, false}, Case{"longer", own::Content::StartsWith, true},
                          Case{"other", own::Content::StartsWith, false}, Case{"link", own::Content::Exactly, false},
                          Case{"pipe", own::Content::StartsWith, false}, Case{"missing", own::Content::Exactly, false}})
        EXPECT_EQ(own::file_holds(folder.get(), c.name, kMark, c.how, own::Owner::ThisUser), c.holds) << c.name;
    // An absolute path makes the system ignore the folder descriptor, so AT_FDCWD serves as a
    // placeholder here.
    EXPECT_TRUE(own::file_holds(AT_FDCWD, (d + "/mark").c_str(), kMark, own::Content::Exactly, own::Owner::Anyone));
    for (const char* f : {"mark", "longer", "other", "link", "pipe"}) ::unlink((d + "/" + f).c_str());
}

TEST(OwnEntries, AFolderGoesOnlyWhenAllItHoldsIsOursItsMarkAmongThem) {
    auto parent = UniqueTempDir::create("/tmp", "own_entries_");
    const std::string d = parent.path();
    const Fd parent_fd = open_dir(d);
    // Ours: the mark, and files whose name begins with "blk_".
    const own::EntryTest ours = [](int folder_fd, const char* name) {
        struct stat st {};
        return std::string_view(name) == "mark" ? own::file_holds(folder_fd, name, kMark, own::Content::Exactly,
                                                                  own::Owner::Anyone)
                                                : std::string_view(name).starts_with("blk_") &&
                                                      own::entry_of_type(folder_fd, name, S_IFREG, st);
    };
    // Makes a folder with the named files and returns its path. "mark" gets the true mark text and
    // the others a single x.
    auto folder = [&](const std::string& name, std::initializer_list<const char*> files) {
        ::mkdir((d + "/" + name).c_str(), 0700);
        for (const char* f : files) write_file(d + "/" + name + "/" + f, std::string_view(f) == "mark" ? kMark : "x");
        return d + "/" + name;
    };
    // Two folders that should go and two that should stay: mixed holds a file that is not ours,
    // and empty has nothing foreign but lacks the mark.
    const std::string whole = folder("whole", {"mark", "blk_0", "blk_1"});
    const std::string mark_alone = folder("mark_alone", {"mark"});
    const std::string mixed = folder("mixed", {"mark", "blk_0", "notes.txt"});
    const std::string empty = folder("empty", {});
    // A link named as a folder of ours, to one that would pass: never followed.
    ASSERT_EQ(::symlink(mark_alone.c_str(), (d + "/link").c_str()), 0);
    // Tried while mark_alone still exists. Once that folder was removed the link would lead
    // nowhere, and a refusal would prove nothing.
    EXPECT_FALSE(own::remove_folder_of_ours(parent_fd.get(), "link", own::Owner::Anyone, ours, "mark"));
    EXPECT_TRUE(path_exists(mark_alone + "/mark"));
    for (const char* name : {"whole", "mark_alone"})
        EXPECT_TRUE(own::remove_folder_of_ours(parent_fd.get(), name, own::Owner::ThisUser, ours, "mark")) << name;
    // A refused folder must stay whole. The checks below look for the mark and blk_0 in mixed too,
    // so the entries have to be judged before the first one is deleted.
    for (const char* name : {"mixed", "empty"})
        EXPECT_FALSE(own::remove_folder_of_ours(parent_fd.get(), name, own::Owner::ThisUser, ours, "mark")) << name;
    EXPECT_FALSE(path_exists(whole));
    EXPECT_FALSE(path_exists(mark_alone));
    for (const std::string& kept : {mixed + "/mark", mixed + "/blk_0", mixed + "/notes.txt", empty})
        EXPECT_TRUE(path_exists(kept)) << kept;
    ::unlink((d + "/link").c_str());
    // rmdir takes only an empty folder, so the files that were kept go first.
    for (const char* f : {"mark", "blk_0", "notes.txt"}) ::unlink((mixed + "/" + f).c_str());
    for (const std::string& f : {mixed, empty}) ::rmdir(f.c_str());
}

/*
 * Works on directory entries through open descriptors, so a step acts on the folder itself and not
 * on a path that is resolved again. To remove a folder, the code opens it, matches it against what
 * was seen, lets the caller's test judge the names, and only then deletes. Names are gathered
 * first, so a foreign entry found late in the listing still leaves the folder untouched.
 */
#include "core/own_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace korvanta::own_entries {

bool for_each_entry(int folder_fd, const std::function<bool(const char* name)>& visit) {
    // The folder opened anew, not a copy of `folder_fd`: a listing of its
    // own position, from the first entry, whatever other listings read.
    const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);  // takes it over
    // A failed fdopendir has not taken the descriptor, and a null pointer never runs closedir, so
    // it is closed by hand.
    if (!listing) {
        ::close(listing_fd);
        return false;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        if (!visit(entry->d_name)) break;
    }
    // An early stop by `visit` also counts as listed; remove_folder_of_ours keeps all_ours to tell
    // the two apart.
    return true;
}

bool entry_of_type(int folder_fd, const char* name, mode_t type, struct stat& st) {
    return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
}

namespace {

// Whether `fd`'s first bytes are `text`.
bool starts_with_text(int fd, std::string_view text) {
    std::string start(text.size(), '\0');
    size_t done = 0;
    // pread may return fewer bytes than asked; 0 means the file ends before `text` does. An empty
    // text matches without a read.
    while (done < start.size()) {
        const ssize_t n = ::pread(fd, start.data() + done, start.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return start == text;
}

}  // namespace

bool file_holds(int folder_fd, const char* name, std::string_view text, Content how, Owner owner) {
    const proc::Fd file(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (owner == Owner::ThisUser && st.st_uid != ::geteuid()) return false;
    // starts_with_text looks no further than the text's length, so a 12-byte file that begins with
    // a 10-byte text is turned down here.
    if (how == Content::Exactly && st.st_size != static_cast<off_t>(text.size())) return false;
    return starts_with_text(file.get(), text);
}

namespace {

// The folder `name` of `parent_fd`, opened when it is the folder `entry_of_type` saw.
proc::Fd open_folder_seen(int parent_fd, const char* name, Owner owner) {
    struct stat seen {};
    if (!entry_of_type(parent_fd, name, S_IFDIR, seen)) return proc::Fd();
    if (owner == Owner::ThisUser && seen.st_uid != ::geteuid()) return proc::Fd();
    proc::Fd folder(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // The name could lead to another folder by the time of the open; device and inode together
    // tell.
    if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino)
        return proc::Fd();
    return folder;
}

}  // namespace

bool remove_folder_of_ours(int parent_fd, const char* name, Owner owner, const EntryTest& ours, const char* last) {
    const proc::Fd folder = open_folder_seen(parent_fd, name, owner);
    if (!folder) return false;
    std::vector<std::string> entries;
    bool holds_last = false;
    bool all_ours = true;
    const bool listed = for_each_entry(folder.get(), [&](const char* entry) {
        all_ours = ours(folder.get(), entry);
        if (all_ours && last && std::strcmp(entry, last) == 0)
            holds_last = true;
        else if (all_ours)
            entries.emplace_back(entry);
        return all_ours;
    });
    if (!listed || !all_ours || (entries.empty() && !holds_last)) return false;
    // Results are not checked: an entry that stays makes the final AT_REMOVEDIR fail, and the
    // function returns false.
    for (const std::string& entry : entries) ::unlinkat(folder.get(), entry.c_str(), 0);
    // The mark goes last, so a removal cut short among the others leaves the folder still marked.
    if (holds_last) ::unlinkat(folder.get(), last, 0);
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace korvanta::own_entries

// The build folder of a column-block cache build, its mark, the sweep of
// the folders that killed builds left, and the publish.
#include "backup/backup_column_cache/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/file_paths.hpp"
#include "core/own_entries.hpp"
#include "core/writer_lock.hpp"
#include "error.hpp"

namespace korvanta::backup::cache_files {

namespace fs = std::filesystem;

void sync_cache_folder(const std::string& dir, int held) {
    if (const int err = file_paths::sync_parent_folder(dir + "/manifest.bin", held))
        throw file_paths::FolderSyncError(
            err, write_failure_text("同步目录失败 " + dir + ": " + errno_text(err), dir, /*sync_failed=*/true));
}

namespace {

void write_build_mark(const std::string& folder) {
    const std::string path = folder + "/" + std::string(kBuildMarkName);
    const proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (const int err = fd ? proc::write_fully(fd.get(), kBuildMarkText.data(), kBuildMarkText.size()) : errno)
        throw SystemError(err, write_failure_text(errno_text(err), path));
    if (const int err = file_paths::sync_fd(fd.get()))
        throw SystemError(err, write_failure_text("同步文件失败: " + errno_text(err), path, /*sync_failed=*/true));
}

// The mark, or what a build killed as it wrote the mark left of it: a
// regular file (never through a link) whose bytes begin the mark's text.
bool holds_build_mark(const std::string& folder) {
    const std::string path = folder + "/" + std::string(kBuildMarkName);
    const proc::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) > kBuildMarkText.size()) return false;
    char bytes[kBuildMarkText.size()];
    const ssize_t got = ::pread(fd.get(), bytes, sizeof bytes, 0);
    return got == st.st_size && kBuildMarkText.starts_with(std::string_view(bytes, static_cast<size_t>(got)));
}

// Whether `name` is a build folder's: "building." and six characters.
bool has_build_folder_name(const std::string& name) {
    return name.size() == kBuildFolderPrefix.size() + 6 && name.starts_with(kBuildFolderPrefix);
}

// The folders named like builds' in the cache folder `dir` (not links).
std::vector<std::string> folders_named_like_builds(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!has_build_folder_name(it->path().filename().string())) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The folders of builds in the cache folder `dir`: named like one, holding
// the build's mark.
std::vector<std::string> build_folders_in(const std::string& dir) {
    std::vector<std::string> found = folders_named_like_builds(dir);
    std::erase_if(found, [](const std::string& folder) { return !holds_build_mark(folder); });
    return found;
}

// What a build puts in its folder: the mark, and the cache's files (or a
// link under such a name).
bool is_build_entry(int folder_fd, const char* name) {
    if (name == kBuildMarkName) return true;
    struct stat st {};
    return is_cache_file_name(name) && (own_entries::entry_of_type(folder_fd, name, S_IFREG, st) ||
                                        own_entries::entry_of_type(folder_fd, name, S_IFLNK, st));
}

}  // namespace

namespace {

// Under the cache's writer lock (no build is between making its folder and
// marking it): a build killed before its mark was in, or after it took the
// mark away as it ended, left its folder empty, and an empty folder holds
// nothing of anyone's (rmdir removes none that is not).
void remove_empty_build_folders(const std::string& dir) {
    for (const std::string& folder : folders_named_like_builds(dir)) (void)::rmdir(folder.c_str());
}

}  // namespace

// Removes a build folder the module made (the caller checked its mark):
// the cache's files and the mark, the mark last, then the folder. Anything
// else in it keeps the folder as it is.
void remove_build_folder(const std::string& folder) noexcept {
    const fs::path path(folder);
    const proc::Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    (void)own_entries::remove_folder_of_ours(parent.get(), path.filename().c_str(), own_entries::Owner::Anyone,
                                             is_build_entry, std::string(kBuildMarkName).c_str());
}

// Where a build writes its files before they become the cache's: a folder
// "building.XXXXXX" of its own inside the cache folder, made exclusively and
// synced into the cache folder, as every folder a call makes; its mark goes
// in first.
BuildFolder::BuildFolder(const std::string& cache_dir, int held) : cache_dir_(cache_dir) {
    std::string name = cache_dir + "/" + std::string(kBuildFolderPrefix) + "XXXXXX";
    if (!::mkdtemp(name.data())) {
        const int err = errno;
        throw SystemError(err, write_failure_text("创建缓存目录失败: " + errno_text(err), cache_dir));
    }
    folder_ = std::move(name);
    try {
        sync_cache_folder(cache_dir, held);
        marked_ = true;
        write_build_mark(folder_);
        sync_cache_folder(folder_, -1);
    } catch (...) {
        remove();
        throw;
    }
}

BufferedFileWriter BuildFolder::writer(const std::string& name, size_t capacity) {
    written_.push_back(name);
    return BufferedFileWriter(path(name), capacity, cache_dir_ + "/" + name);
}

void BuildFolder::save(const CacheManifest& m) {
    const auto bytes = m.encode();
    try {
        BufferedFileWriter file = writer("manifest.bin", bytes.size());
        file.write(bytes.data(), bytes.size());
        file.close();
    } catch (const SystemError& e) {
        throw SystemError(e.error_number(), std::string("写入 manifest.bin 失败: ") + e.what());
    }
    sync_cache_folder(folder_, -1);
}

void BuildFolder::remove() noexcept {
    for (const std::string& name : written_) ::unlink(path(name).c_str());
    if (marked_) ::unlink(path(std::string(kBuildMarkName)).c_str());
    ::rmdir(folder_.c_str());
}

// The old cache's files in `dir` (is_cache_file_name), the manifest first so
// that a folder left half cleared is never taken for a cache. Only they are
// the cache's: anything else there stays, for the folder may be a user's,
// named by a link at the cache's name. A link under one of those names goes
// itself, never what it names; a folder, pipe, device or socket there is
// refused before anything is removed, and nothing is written into it.
std::vector<fs::path> old_cache_files(const std::string& dir) {
    std::vector<fs::path> old;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!is_cache_file_name(name)) continue;
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::symlink)
            throw_io("删除旧缓存目录失败: " + file_paths::not_regular_text("", path.string()));
        old.insert(name == "manifest.bin" ? old.begin() : old.end(), path);
    }
    if (ec) throw_io("删除旧缓存目录失败: " + ec.message() + file_named(dir));
    return old;
}

namespace {

void remove_cache_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) throw_io("删除旧缓存目录失败: " + ec.message() + file_named(path.string()));
}

}  // namespace

// Removes the old cache's files (old_cache_files); returns whether any was there.
bool remove_old_cache_files(const std::string& dir) {
    const std::vector<fs::path> old = old_cache_files(dir);
    for (const fs::path& path : old) remove_cache_file(path);
    return !old.empty();
}

namespace {

// The names of the data files a cache of `m` holds, the manifest aside.
std::vector<std::string> data_file_names(const CacheManifest& m) {
    std::vector<std::string> names = {"dict_dates.bin", "dict_codes.bin", "meta.bin"};
    for (uint64_t b = 0; b < m.block_count(); ++b) names.push_back(block_path("", b));
    return names;
}

// Gives the cache folder's name `to` the built file `from`: another link to
// it, so that the build's folder stays a whole cache until the manifest
// names the new one. A filesystem without links gets a rename: a publish
// that fails after it leaves no whole cache, and the next build builds anew.
void put_in_place(const std::string& from, const std::string& to) {
    const auto fail = [&](int err) {
        throw SystemError(err, write_failure_text("移入缓存目录失败: " + errno_text(err), to));
    };
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) fail(errno);
    if (::link(from.c_str(), to.c_str()) == 0) return;
    const int err = errno;
    const bool no_links = err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == ENOSYS;
    if (!no_links) fail(err);
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno);
}

}  // namespace

// The whole cache in the build folder `built` (its manifest `m` written
// last) takes the place of the cache folder's own: the old manifest goes
// first and that is made durable before any file of the new cache takes an
// old one's name; then the old cache's other files go, the new ones are put
// in place and made durable there, and the manifest, written last, names
// them. Whatever step fails, the old cache is there whole or the build
// folder is: `replaced` tells which (the old manifest was taken away). Run
// again for a build folder left whole, it ends the same way. Each change
// comes after a look (`before_change`), so that a reader the switch did not
// keep out sees at most one of them.
void publish(const std::string& built, const std::string& dir, int held, const CacheManifest& m, bool& replaced,
             const std::function<void()>& before_change) {
    std::vector<fs::path> old = old_cache_files(dir);
    if (!old.empty() && old.front().filename() == "manifest.bin") {
        before_change();
        remove_cache_file(old.front());
        old.erase(old.begin());
        replaced = true;
        sync_cache_folder(dir, held);
    }
    const std::vector<std::string> names = data_file_names(m);
    for (const fs::path& path : old)
        if (std::find(names.begin(), names.end(), path.filename().string()) == names.end()) {
            before_change();
            remove_cache_file(path);
        }
    for (const std::string& name : names) {
        before_change();
        put_in_place(built + "/" + name, dir + "/" + name);
    }
    sync_cache_folder(dir, held);
    before_change();
    save_manifest(dir, m);
}

namespace {

// A build folder holding a whole cache by `whole`: only generation 2 is built.
std::optional<CacheLocation> whole_build_folder(const std::string& folder, const WholeCacheTest& whole) {
    std::optional<CacheManifest> m = whole(folder);
    if (!m || !m->is_generation2()) return std::nullopt;
    return CacheLocation{folder, *m, /*in_build_folder=*/true};
}

}  // namespace

// The test of a whole cache of `backup_file` as it is now.
WholeCacheTest valid_for(const std::string& backup_file) {
    return [&backup_file](const std::string& folder) { return try_get_valid_manifest(folder, backup_file); };
}

// Under the cache's writer lock (no build runs): removes the build folders
// in `dir` that builds left, but one holding a whole cache of `backup_file`
// when `keep_whole` (the cache folder then has no valid cache of its own),
// which is returned.
std::optional<CacheLocation> sweep_build_folders(const std::string& dir, const std::string& backup_file,
                                                 bool keep_whole) {
    remove_empty_build_folders(dir);
    std::optional<CacheLocation> kept;
    for (const std::string& folder : build_folders_in(dir)) {
        if (keep_whole && !kept) {
            kept = whole_build_folder(folder, valid_for(backup_file));
            if (kept) continue;
        }
        remove_build_folder(folder);
    }
    return kept;
}

// The cache directory under its writer lock: a second build of the same
// cache fails at once instead of mixing its files with the first's. The
// directory itself stays, so that the lock is on the one a later build
// finds; anything else under its name is none of the cache's and is refused.
// A folder it made and could not make durable or lock goes again.
LockedCacheDir lock_cache_dir(const std::string& dir) {
    LockedCacheDir locked;
    locked.made = !file_paths::folder_or_missing(dir, "创建缓存目录失败: ");
    const auto fail = [&](int err) {
        if (locked.made) ::rmdir(dir.c_str());
        throw SystemError(err, "创建缓存目录失败: " + errno_text(err) + file_named(dir));
    };
    if (const std::error_code ec = file_paths::make_folders(dir)) fail(ec.value());
    try {
        locked.lock = writer_lock::lock_directory(dir);
    } catch (const SystemError& e) {
        fail(e.error_number());
    }
    return locked;
}

// What a build that failed or was stopped leaves: nothing it wrote, unless
// its folder became the one whole cache there is. Its own folder goes with
// BuildFolder; once its files began to take the cache's names, the cache's
// files go (there was no manifest there), and so does the cache folder when
// the build made it and nothing else is in it. Nothing to remove: it
// returns at once. Otherwise it waits for the readers only until `stop`
// says yes (a stopped build looks once) and leaves the rest to the next
// build, whose publish puts its own files over these.
void remove_what_the_build_wrote(const std::string& dir, bool published_some, bool made_dir,
                                 std::optional<ReadersLock>& switching, const StopRequest& stop) noexcept {
    if (!published_some && !made_dir) return;
    try {
        if (!switching) switching = ReadersLock::exclusive(dir, stop);
    } catch (const std::exception&) {
    }
    if (!switching) return;
    if (published_some) {
        try {
            (void)remove_old_cache_files(dir);
        } catch (const std::exception&) {
        }
    }
    if (!made_dir) return;
    switching->remove_file();
    ::rmdir(dir.c_str());
}

// A build writes its folder's manifest last: a whole cache there is that of
// a build that failed or was killed after it, before the cache folder's own
// manifest could name the new cache.
std::optional<CacheLocation> find_whole_cache(const std::string& dir, const WholeCacheTest& whole) {
    if (std::optional<CacheManifest> m = whole(dir)) return CacheLocation{dir, *m};
    for (const std::string& folder : build_folders_in(dir))
        if (auto found = whole_build_folder(folder, whole)) return found;
    return std::nullopt;
}

}  // namespace korvanta::backup::cache_files

namespace korvanta::backup {

// Only a directory (or a link to one) is taken for the cache; a user's file,
// a pipe, a device or a link to anything else at its name stays as it is.
void refuse_cache_dir_that_is_not_a_folder(const std::string& cache_dir) {
    (void)file_paths::folder_or_missing(cache_dir, "创建缓存目录失败: ");
}


}  // namespace korvanta::backup

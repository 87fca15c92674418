// The build folder of a column-block cache build, its mark, the sweep of
// the folders that killed builds left, and the publish that puts a whole
// cache in the cache folder's place: what build.cpp writes through.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_column_cache/files.hpp"
#include "core/child_process.hpp"

namespace korvanta::backup::cache_files {

// The folder of a build's files until they become the cache's: the prefix,
// then six characters mkdtemp chooses.
inline constexpr std::string_view kBuildFolderPrefix = "building.";
// The file a build makes first in its folder, exclusively, with this text:
// a folder named like a build's is taken for one only when it holds it, or
// a start of it a kill left (a user's "building.backup" is none of the
// cache's); an empty one goes with the next build's sweep.
inline constexpr std::string_view kBuildMarkName = "colblk_build.mark";
inline constexpr std::string_view kBuildMarkText = "column-block cache build folder\n";

// The folder's entries made durable (a removal or a rename in it); `held`
// is an open descriptor of the folder, for a folder that cannot be read.
void sync_cache_folder(const std::string& dir, int held);

// Where a build writes its files before they become the cache's: a folder
// "building.XXXXXX" of its own inside the cache folder, made exclusively and
// synced into the cache folder, as every folder a call makes; its mark goes
// in first. Its manifest, written last, makes it a whole cache on the disk,
// which publish() then puts in the cache folder's place. Unless kept, it goes
// when the build ends, with every file written into it. Failures name the
// cache file a file is written for. `held`: the cache folder, open.
class BuildFolder {
public:
    BuildFolder(const std::string& cache_dir, int held);
    BuildFolder(const BuildFolder&) = delete;
    BuildFolder& operator=(const BuildFolder&) = delete;
    ~BuildFolder() {
        if (!kept_) remove();
    }

    const std::string& path() const { return folder_; }

    // Names carry no folder: "meta.bin", "blk_000.bin", ...
    BufferedFileWriter writer(const std::string& name, size_t capacity);
    // The manifest, last, synced with the folder's entries: from here the
    // folder holds a whole cache on the disk. The folder is the build's own,
    // so it is written in place.
    void save(const CacheManifest& m);
    // It stays, the one whole cache there is, for the readers and the next build.
    void keep() { kept_ = true; }

private:
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    void remove() noexcept;

    std::string cache_dir_;
    std::string folder_;
    std::vector<std::string> written_;
    bool marked_ = false;
    bool kept_ = false;
};

// The old cache's files in `dir` (is_cache_file_name), the manifest first;
// refuses what is no file under one of their names.
std::vector<std::filesystem::path> old_cache_files(const std::string& dir);
// Removes the old cache's files (old_cache_files); returns whether any was there.
bool remove_old_cache_files(const std::string& dir);
// Removes a build folder the module made (the caller checked its mark).
void remove_build_folder(const std::string& folder) noexcept;

// The whole cache in the build folder `built` (its manifest `m` written
// last) takes the place of the cache folder's own; `replaced` tells whether
// the old manifest was taken away (publish.cpp). `before_change` runs before
// each change in the cache folder (the switch's look at its lock file).
void publish(const std::string& built, const std::string& dir, int held, const CacheManifest& m, bool& replaced,
             const std::function<void()>& before_change);

// The test of a whole cache of `backup_file` as it is now.
WholeCacheTest valid_for(const std::string& backup_file);

// Under the cache's writer lock (no build runs): removes the build folders
// in `dir` that builds left, marked or empty, but one holding a whole cache
// of `backup_file` when `keep_whole` (the cache folder then has no valid
// cache of its own), which is returned. A reader opens a build folder only
// where it is the one whole cache there is: no readers' lock is taken. Only
// builds sweep; a reader never opens a folder named like a build's beside a
// whole cache, so what a kill left there costs it nothing.
std::optional<CacheLocation> sweep_build_folders(const std::string& dir, const std::string& backup_file,
                                                 bool keep_whole);

// The cache directory under its writer lock (lock_cache_dir).
struct LockedCacheDir {
    proc::Fd lock;
    bool made = false;  // by this build
};
LockedCacheDir lock_cache_dir(const std::string& dir);

// What a build that failed or was stopped leaves (publish.cpp), removed
// while no reader reads (`switching`, taken when not held yet, waiting only
// until `stop` says yes; past it the next build tidies).
void remove_what_the_build_wrote(const std::string& dir, bool published_some, bool made_dir,
                                 std::optional<ReadersLock>& switching, const StopRequest& stop) noexcept;

}  // namespace korvanta::backup::cache_files

// Python entries of the column-block cache: building it and reading one
// factor column or the codebook through it. A build or a read runs on the
// calling thread, holding the interpreter lock; Ctrl-C, SIGTERM and SIGHUP
// stop it within moments, leaving nothing of a build.

#include <map>

#include "backup/backup_column_cache.hpp"
#include "py/binding.hpp"
#include "py/entries/stopped_by_interrupt.hpp"

namespace korvanta::entries {

namespace {

using backup::CacheManifest;
using backup::CompactColumn;

// The defaults in this text are written by hand, while build_dict takes the block width from
// backup::kDefaultBlockCols. A change of that constant has to be repeated here, or help() shows
// the old number.
constexpr char kBuildDoc[] =
    "build_backup_column_block_cache_single_thread(backup_file, block_cols=32, force_rebuild=False, "
    "memory_budget_gb=None)\n--\n\n"
    "为备份文件构建列块缓存（单线程），已有有效缓存时直接复用";

// Builds or reuses the cache, has a reused one checked, and then reports what the manifest says.
// The arguments are converted inside the interruptible call, since stopped_by_interrupt runs this
// whole function.
py::Object build_dict(const py::Args& args, const backup::StopRequest& stop) {
    const auto backup_file = args.get<std::string>("backup_file");
    const auto block_cols = args.get<uint64_t>("block_cols", backup::kDefaultBlockCols);
    const auto force_rebuild = args.get<bool>("force_rebuild", false);
    const auto budget = args.get<std::optional<double>>("memory_budget_gb");
    backup::BuildResult r = backup::build_cache_internal(backup_file, block_cols, force_rebuild, budget, stop);
    // A reused cache is taken only as checked: a damaged one is built again,
    // with its own block_cols where that field is sound, else the one asked for.
    if (!r.rebuilt && !r.stopped) (void)backup::checked_or_rebuilt(backup_file, r, stop, block_cols, budget);
    // Asked after the possible recheck, so one test serves both steps, and a stop becomes an
    // exception before a manifest is read for the result.
    if (r.stopped) throw backup::CacheBuildStopped{};
    const CacheManifest& m = r.manifest;
    // The numbers come from the manifest and not from the arguments. A valid cache made with 64
    // columns per block is reported as 64 even when this call asked for 32; `rebuilt` tells the
    // caller whether an existing cache was taken.
    return py::Dict()
        .set("cache_dir", r.cache_dir)
        .set("record_count", m.record_count)
        .set("factor_count", m.factor_count)
        .set("block_cols", m.block_cols)
        .set("code_count", m.code_count)
        .set("date_count", m.date_count)
        .set("rebuilt", r.rebuilt)
        .set("cache_version", m.cache_version)
        .take();
}

// Runs read(args, stop), whose builds and reads stop for the call's signals.
template <py::Object (*Read)(const py::Args&, const backup::StopRequest&)>
py::Object stopped_by_interrupt(const py::Args& args) {
    // Wraps the signal look in the StopRequest that the cache code polls. The reader is a template
    // argument, so each instance is a plain function of one parameter, the form py::fastcall
    // needs. The text states what a stopped call leaves behind.
    return run_holding_the_lock_stopped_by_interrupt(
        [&](const InterruptLook& interrupted) { return Read(args, backup::StopRequest(interrupted)); },
        "nothing of an unfinished cache is left");
}

// The two cache generations give different keys: the newer has "date_id" and "code_id", the older
// "date" and "code_id". Callers tell them apart by the date key. The vectors are moved into the
// arrays, so `c` is spent afterwards.
py::Object compact_column_to_python(CompactColumn&& c) {
    if (c.generation2)
        return py::Dict()
            .set("date_id", py::array(std::move(c.date_ids)))
            .set("code_id", py::array(std::move(c.code_ids)))
            .set("factor", py::array(std::move(c.factor)))
            .take();
    // The older layout keeps its code numbers in a separate field, code_ids_v1, but they appear
    // under the same key "code_id" as in the newer one.
    return py::Dict()
        .set("date", py::array(std::move(c.dates)))
        .set("code_id", py::array(std::move(c.code_ids_v1)))
        .set("factor", py::array(std::move(c.factor)))
        .take();
}

// Turns the list into a mapping from position to code: "000001" and "600000" become {0: "000001",
// 1: "600000"}. Positions are unique, so emplace never meets an existing key, and a code that
// occurs twice keeps both numbers. The ordered map hands the numbers over in ascending order.
py::Object codebook_to_python(const std::vector<std::string>& codes) {
    std::map<uint64_t, std::string> book;
    for (size_t i = 0; i < codes.size(); ++i) book.emplace(i, codes[i]);
    return py::to_python(book);
}

// The default is shown as "..."; the value, true, stands in compact_cached.
constexpr char kCompactCachedDoc[] =
    "query_backup_single_column_compact_cached(backup_file, column_index, build_if_missing=...)\n--\n\n";

// Reads through the cache of a backup file and, unless build_if_missing is false, may first have
// to build it. A first call can therefore take far longer than later ones.
py::Object compact_cached(const py::Args& args, const backup::StopRequest& stop) {
    const auto backup_file = args.get<std::string>("backup_file");
    const auto column_index = args.get<uint64_t>("column_index");
    const auto build_if_missing = args.get<bool>("build_if_missing", true);
    return compact_column_to_python(backup::read_cached_column(backup_file, column_index, build_if_missing, stop));
}

constexpr char kCompactFromDirDoc[] =
    "query_backup_single_column_compact_cached_from_cache_dir(cache_dir, column_index)\n--\n\n";

// Takes the cache directory itself and no backup file, so there is no build_if_missing here: the
// call has no source from which a cache could be made.
py::Object compact_from_dir(const py::Args& args, const backup::StopRequest& stop) {
    const auto cache_dir = args.get<std::string>("cache_dir");
    const auto column_index = args.get<uint64_t>("column_index");
    return compact_column_to_python(backup::read_compact_column_of_cache_dir(cache_dir, column_index, stop));
}

constexpr char kCodebookCachedDoc[] = "query_backup_codebook_cached(backup_file)\n--\n\n";

// Has no switch for building, unlike the column reader: a missing cache is built, so asking for
// the codes alone can start a full build.
py::Object codebook_cached(const py::Args& args, const backup::StopRequest& stop) {
    const auto backup_file = args.get<std::string>("backup_file");
    // The codes are a member of a temporary cache object, which lives until the end of this
    // statement; the mapping copies them before that.
    return codebook_to_python(backup::ensure_checked_cache(backup_file, /*build_if_missing=*/true, stop).codes);
}

constexpr char kCodebookFromDirDoc[] = "query_backup_codebook_cached_from_cache_dir(cache_dir)\n--\n\n";

// Counterpart of codebook_cached for a known cache directory: it opens and checks what is there
// and is given no backup file to build from.
py::Object codebook_from_dir(const py::Args& args, const backup::StopRequest& stop) {
    const auto cache_dir = args.get<std::string>("cache_dir");
    return codebook_to_python(backup::open_checked_cache_dir(cache_dir, stop).codes);
}

}  // namespace

// The five entries pass through stopped_by_interrupt, so builds and reads react to signals in the
// same way. Binding an implementation directly would not even compile, since it takes a second
// parameter for the stop request.
const py::Function& build_backup_column_block_cache_single_thread =
    py::fastcall<stopped_by_interrupt<build_dict>, kBuildDoc>();
const py::Function& query_backup_single_column_compact_cached =
    py::fastcall<stopped_by_interrupt<compact_cached>, kCompactCachedDoc>();
const py::Function& query_backup_single_column_compact_cached_from_cache_dir =
    py::fastcall<stopped_by_interrupt<compact_from_dir>, kCompactFromDirDoc>();
const py::Function& query_backup_codebook_cached =
    py::fastcall<stopped_by_interrupt<codebook_cached>, kCodebookCachedDoc>();
const py::Function& query_backup_codebook_cached_from_cache_dir =
    py::fastcall<stopped_by_interrupt<codebook_from_dir>, kCodebookFromDirDoc>();

}  // namespace korvanta::entries

// The screening phase of a generation-5 candidate run: where each source's
// values come from (a factor file or a factor of a columnar factor store,
// "<store location>::<col_idx>") and the threads that load and screen them.
//
// Plain mode (no source is a store reference): `n_jobs` threads each read and
// screen their own sources. Store mode: a few loader threads read the
// sources into matrices and hand them over a bounded channel to `n_jobs`
// compute threads. Every source taken yields one outcome on the result
// channel, which the run drains after every thread has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "screening/tail_v4_pipeline/collect.hpp"
#include "screening/tail_v4_pipeline/records.hpp"
#include "screening/tail_v4_pipeline/task.hpp"

namespace korvanta::screening {

// ---- store references --------------------------------------------------------

struct StoreReference {
    std::string_view location;  // before the first "::" (may be empty)
    std::string_view col_idx;   // everything after it
};
// The two parts of `path`, or nothing when it holds no "::" (a factor file).
std::optional<StoreReference> split_store_reference(std::string_view path);
// The factor position after "::" is read by parse_decimal_u64 (core/numeric.hpp).
// The store directory of a location: the folder holding it when it names a
// ".colblk" data file (case-sensitive), else the location itself, unchanged.
// The empty text stands for the working directory.
std::string resolve_store_dir(std::string_view location);
// Refuses (OSError), before a run makes anything, a source path the path
// rules refuse: a factor file that is not a regular file, or for a store
// reference its store directory that is not a directory and store files that
// are not regular files.
void refuse_unusable_source_path(const std::string& factor_path);
// Store mode: at least one entry (restored sources included) is a store reference.
bool is_store_mode(std::span<const std::string> factor_paths);
// 4 loaders, or 8 for more than 200 compute threads.
size_t loader_thread_count(size_t n_jobs);
inline constexpr size_t kLoadedSourceCapacity = 16;

// ---- the screening phase ------------------------------------------------

using LoadedValues = std::variant<std::vector<float>, std::string>;
using ScreenedValues = std::variant<TailTaskResult, std::string>;

// The two halves of screening one source; the run passes the factor-file
// reader and `process_task_with_values`, tests pass stand-ins.
struct SourceScreening {
    std::function<LoadedValues(const std::string& path, const SharedInputs& in)> read_file;
    std::function<ScreenedValues(const std::string& name, std::vector<float> values, const SharedInputs& in)> screen;

    static SourceScreening standard();
};

struct ScreeningPhase {
    // Every outcome, in delivery order; closed, as every thread has ended.
    channel::Receiver<TaskOutcome> outcomes;
    // Some thread ended by an exception (its source gives no outcome).
    bool abnormal_end = false;
};

// Queues `pending` in order, starts the threads of the mode, waits for all
// of them and hands back their outcomes. Throws RuntimeError when a thread
// cannot be started (after the started ones have ended).
ScreeningPhase run_screening_phase(std::vector<TailTask> pending, bool store_mode, size_t n_jobs,
                                   std::shared_ptr<const SharedInputs> in, const SourceScreening& how);

}  // namespace korvanta::screening

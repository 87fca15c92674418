// The generation-4 candidate run: set-up, resume, `n_jobs` worker threads
// screening the pending sources, and the calling thread collecting, saving
// and aggregating each result as it arrives.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "screening/tail_v4_pipeline/collect.hpp"
#include "screening/tail_v4_pipeline/inputs.hpp"
#include "screening/tail_v4_pipeline/task.hpp"

namespace korvanta::screening {

struct CandidateRunRequest {
    std::vector<std::string> factor_names;
    std::vector<std::string> factor_paths;
    // Axes, windows, thresholds and options; the loaded fields are filled by the run.
    SharedInputs settings;
    InputPaths inputs;
    size_t n_jobs = 1;
    std::filesystem::path cache_root;
    // The caller's stop (Ctrl-C and the like), or none. Once it is raised the
    // run takes no further source, its threads leave the sources they screen
    // at their next look, the results that arrived are saved, and the run
    // throws ScreeningStopped without writing the aggregated outputs: the
    // next run resumes from the saved results.
    const std::atomic<bool>* stop = nullptr;
};

// The start both generations share: cache folders, the shared inputs, the
// restored sources and the start lines. Throws korvanta::Error (RuntimeError).
// Before anything is made, every outside path of the run is looked at:
// the inputs, each source through `refuse_source` (its generation's reading
// of a factor path), the cache's folders and files and the outputs; one the
// path rules refuse is an OSError and the run makes nothing.
// The inputs carry `stop`; a stop requested during the start-up throws
// ScreeningStopped before any source is screened.
struct CandidateRunStart {
    std::shared_ptr<const SharedInputs> inputs;
    std::vector<TailTask> pending;
};
using SourcePathCheck = std::function<void(const std::string& factor_path)>;
CandidateRunStart start_candidate_run(const CandidateRunRequest& request, CandidateCollector& collector,
                                      const RunStop& stop,
                                      const SourcePathCheck& refuse_source = refuse_factor_file_that_is_not_a_file);

// The end of a run its caller stopped (request.stop), once every thread has
// ended and what arrived is saved: the display is closed and
// ScreeningStopped thrown. Does nothing when the caller asked no stop.
void end_if_stopped_by_caller(const RunStop& stop, CandidateCollector& collector);

// How a worker screens one task (`process_task` unless a test stands in).
using ScreenTask = std::function<std::variant<TailTaskResult, std::string>(const TailTask&, const SharedInputs&)>;

// Runs the candidate screening; the arguments must have passed
// `validate_candidate_arguments`. Every failure throws korvanta::Error
// (RuntimeError) with the run's message, except a path refused before the
// run starts (OSError); a stop asked by the caller throws ScreeningStopped.
// Every thread of the run has ended when it returns or throws. Runs without
// Python.
CandidateCounts run_candidates_v4(const CandidateRunRequest& request, const ScreenTask& screen = process_task);

}  // namespace korvanta::screening

// The control file of a run (the backup path + ".control") and the
// worker-count controller that follows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/parallel_computing/debug_logger.hpp"

namespace korvanta::parallel {

// The worker count of a control document: {"n_jobs": N} (other members
// ignored) or [N], N a non-negative integer; nullopt for anything else
// (invalid JSON, a missing or repeated "n_jobs", a value of another type).
std::optional<uint64_t> parse_control_cmd(std::string_view text);

struct ControllerSetup {
    std::string control_path;
    std::shared_ptr<std::atomic<bool>> all_done;
    std::shared_ptr<std::atomic<uint64_t>> target_n_jobs;
    uint64_t current_n_jobs = 0;
    DebugLogger logger;
    std::chrono::milliseconds poll_interval{2000};
    // Starts worker `index`; returns its thread.
    std::function<std::thread(uint64_t index)> start_worker;
    // Where the new threads' handles go.
    std::shared_ptr<std::mutex> handles_mutex;
    std::shared_ptr<std::vector<std::thread>> worker_handles;
};

// Polls the control file until `all_done` is set: a count other than 0 and
// the current one is published to `target_n_jobs`; a larger one starts the
// workers current .. N-1. A lowered count leaves retiring to the workers.
void njobs_controller_thread(ControllerSetup setup);

}  // namespace korvanta::parallel

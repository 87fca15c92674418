// The stuck-worker monitor of the queue runner.
#pragma once

#include <atomic>
#include <memory>

#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/run_state.hpp"

namespace korvanta::parallel {

// Checks the worker table every health-check interval (the first check at
// once) until `should_stop` is set or the table is empty; kills the children
// of stuck workers, records their tasks and raises `restart_flag` for 100 ms
// after a cycle that acted.
void worker_monitor_thread(std::shared_ptr<WorkerMonitorManager> manager,
                           std::shared_ptr<std::atomic<bool>> restart_flag, DebugLogger logger);

// One check cycle (steps 2 to 4); returns the number of stuck workers handled.
size_t run_monitor_cycle(WorkerMonitorManager& manager, std::atomic<bool>& restart_flag, const DebugLogger& logger);

}  // namespace korvanta::parallel

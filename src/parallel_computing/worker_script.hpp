// The program every queue-runner child runs.
#pragma once

#include <cstdint>
#include <string>

namespace korvanta::parallel {

// The persistent worker script with the task time-out (whole seconds)
// written into its two places.
std::string persistent_worker_script(uint64_t task_timeout_seconds);

}  // namespace korvanta::parallel

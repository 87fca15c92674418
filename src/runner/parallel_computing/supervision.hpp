// Stopping, reaping and watching worker children, and the open-file limit.
//
// All waiting is by polling (50 ms steps) so that a child that never ends
// cannot hold its caller for long. Nothing here raises or reports a failure
// to the caller; what goes wrong is printed or treated as "already gone".
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/child_process.hpp"
#include "core/numeric.hpp"

namespace korvanta::parallel {

// SIGTERM, up to 2 s of polling, then SIGKILL and reap_process.
void terminate_process(proc::ProcessHandle& process);
// Up to 10 non-blocking waits 50 ms apart for a child sent SIGKILL.
void reap_process(proc::ProcessHandle& process);
// True without a process id, else whether the process exists and has not
// ended (a zombie has).
bool is_process_alive(std::optional<uint32_t> process_id);
// Raises the soft RLIMIT_NOFILE towards `wanted` (never above the hard
// limit, never lowering it), printing what it did.
void ensure_fd_limit(uint64_t wanted);
// The limit a run of `n_jobs` workers asks for: 16 per worker, at least 65536.
inline uint64_t fd_limit_for_workers(uint64_t n_jobs) {
    return std::max<uint64_t>(65536, saturating_mul<uint64_t>(16, n_jobs));
}

}  // namespace korvanta::parallel

// The advice that ends the text of writes that failed, shared by every
// subsystem that writes files: one wording for a full disk everywhere.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace korvanta::text {

// Whether an error's text carries the system's reason for a full disk or
// an exhausted quota (ENOSPC, EDQUOT).
inline bool says_disk_full(std::string_view error) {
    for (const int err : {ENOSPC, EDQUOT})
        if (error.find(std::strerror(err)) != std::string_view::npos) return true;
    return false;
}

// The advice that ends the error of writes that failed for `reason`: "run
// the call again{then}", or for a full disk "the disk is full: make room on
// it, then run the call again{then}".
inline std::string rerun_advice(std::string_view reason, std::string_view then) {
    const std::string again = "run the call again" + std::string(then);
    return says_disk_full(reason) ? "the disk is full: make room on it, then " + again : again;
}

// What ends the error of writes that failed for `reason` where only a full
// disk calls for advice: "; " and rerun_advice(reason, then) for a full disk,
// nothing otherwise.
inline std::string disk_full_advice(std::string_view reason, std::string_view then) {
    return says_disk_full(reason) ? "; " + rerun_advice(reason, then) : std::string();
}

}  // namespace korvanta::text

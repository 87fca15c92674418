// Decoding of the queue-runner children's replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "backup/backup_reader.hpp"
#include "core/msgpack.hpp"

namespace korvanta::parallel {

// A `TaskResult` in map form ("date", "code", "timestamp", "facs"; byte or
// field-number keys too) or array form. Throws msgpack::DecodeError.
backup::TaskResult read_task_result(msgpack::Reader& r);

struct SingleResult {
    backup::TaskResult result;
    // The child ends after this reply ("exiting": true): requests sent
    // after it are not read.
    bool exiting = false;
    // The text of the user's function's failure ("error": raised or timed
    // out; the result then holds NaN values), empty when it succeeded.
    std::string error;
    // The name of the type the function returned when it was not a list
    // ("returned"; the result then holds NaN values), else empty.
    std::string returned;
    // The child's own time-out ended the task ("timed_out": true).
    bool timed_out = false;
};

// The reply map {"result": TaskResult, and optionally "exiting": bool,
// "error": text, "returned": text, "timed_out": bool}: the reply, or the
// decoder's text.
std::variant<SingleResult, std::string> decode_single_result(std::span<const uint8_t> payload);

// Whether `payload` is the frame a child of either queue runner writes once
// its start-up is over, before it reads a request: the map {"ready": true,
// "pid": the child program's pid} ("pid" may be missing, 0 in `pid`; other
// keys are ignored).
bool is_ready_frame(std::span<const uint8_t> payload, int64_t* pid = nullptr);

}  // namespace korvanta::parallel

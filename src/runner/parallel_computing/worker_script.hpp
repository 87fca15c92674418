// The program every queue-runner child runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::parallel {

// The persistent worker script (persistent_worker.py) with the task
// time-out (whole seconds) written into its two "{TIMEOUT}" places.
std::string persistent_worker_script(uint64_t task_timeout_seconds);

// Python text shared by the runners' child scripts (child_common.py, after
// their imports of sys, os, time, math, struct and msgpack): the frame
// stream on a private copy of standard output, with descriptor 1 and
// sys.stdout pointed at standard error so the user's prints never reach the
// frames (`_frame_out`), the request pipe moved off standard input
// (`_frame_in_fd`, take_requests_off_stdin), MAX_MESSAGE_SIZE, the health record
// `health_manager`, normalize_value and announce_ready (the ready frame
// {"ready": true, "pid": its pid} a child writes once before it reads its
// first request) and error_text ("KeyboardInterrupt", "SystemExit: 0").
extern const std::string_view kChildCommonPy;

// The line of a child script file that stands for kChildCommonPy.
inline constexpr std::string_view kChildCommonMark = "# {CHILD_COMMON}\n";

// `script` with its kChildCommonMark line replaced by kChildCommonPy (and
// that one's kBoundValuesMark line by kBoundValuesPy).
std::string with_child_common(std::string_view script);

// Python text shared by every child program (bound_values.py, after its
// imports of os and sys): the values a functools.partial binds, kept from a
// child's first request (keep_bound_values) and unpickled at their first use
// (bound_values), take_requests_off_stdin, which moves the request pipe to a
// close-on-exec descriptor and puts /dev/null on standard input,
// call_task_code, which runs the task's code and ends a copy that a task's
// own os.fork() brings back into the child program as an interpreter would
// end (end_if_forked_copy, also where the program reads, answers or handles
// a stop), and take_stops, which sets a child's SIGTERM and SIGINT handler
// and gives a task's fork copies the interpreter's own handling of both back.
extern const std::string_view kBoundValuesPy;
inline constexpr std::string_view kBoundValuesMark = "# {BOUND_VALUES}\n";

// `script` with its kBoundValuesMark line replaced by kBoundValuesPy.
std::string with_bound_values_helper(std::string_view script);

}  // namespace korvanta::parallel

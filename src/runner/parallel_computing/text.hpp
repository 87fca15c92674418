// Text forms shared by the runners' status lines and logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/child_process.hpp"
#include "core/local_time.hpp"
#include "core/rerun_advice.hpp"

namespace korvanta::parallel {

using timetext::local_time;
using timetext::hms_text;
using timetext::now_text;

// "[{time}] {text}": a status line with the local time in front.
std::string stamped(std::string_view text);

// 2s, 1.25s, 12.0345ms, 980ns: the largest unit whose integer part is not
// zero, the exact remainder without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);
// Seconds to a tenth, without a trailing ".0": "1s", "19.9s".
std::string seconds_text(std::chrono::nanoseconds d);

// Seconds since `t` on the monotonic clock, with fraction (0 when the clock
// went backwards).
double seconds_since(std::chrono::steady_clock::time_point t);


// "1 task", "2 tasks": `n` and the word in its number.
std::string count_text(uint64_t n, std::string_view singular, std::string_view plural);

// Debug-log path of a backup path: "backup..." -> "log...", else + ".log".
std::string debug_log_path(const std::string& backup_file);
// The progress log and the control file beside a backup: + ".progress.jsonl", + ".control".
std::string progress_log_path(const std::string& backup_file);
std::string control_file_path(const std::string& backup_file);

// `seconds` as a duration, capped at ten years so that sums and multiples
// of it on the nanosecond clocks cannot overflow.
std::chrono::seconds capped_seconds(uint64_t seconds);

// The advice for writes that failed (core/rerun_advice.hpp).
using text::says_disk_full;
using text::rerun_advice;

// Milliseconds since the Unix epoch.
int64_t unix_millis();

// Prints one line on standard output and flushes it (the runners' status
// lines interleave with the children's and the caller's output). A
// progress line left open is ended first, on standard output, so that no
// line of either stream is written onto it.
void print_line(const std::string& line);
void eprint_line(const std::string& line);
// Prints a progress line ("\r...") on standard output and flushes it: on a
// terminal without a line end, overwriting the last one (the next line ends
// it); redirected, as a line of its own (core/progress_output.hpp).
void print_progress_line(const std::string& line);
using proc::without_line_end;

}  // namespace korvanta::parallel

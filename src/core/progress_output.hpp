// Running counters on standard output: rewritten in place on a terminal, a
// line each anywhere else (a file, a pipe), so that a redirected output holds
// no control bytes.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace korvanta::text {

inline bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// What a progress line (its leading "\r" and its text) is written as: the
// line itself on a terminal, where it rewrites the one before; elsewhere its
// text as a line of its own, with no control byte.
inline std::string progress_output(std::string_view line, bool terminal) {
    if (terminal) return std::string(line);
    if (line.starts_with('\r')) line.remove_prefix(1);
    return std::string(line) + "\n";
}

}  // namespace korvanta::text

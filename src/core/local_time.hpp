// Local wall-clock time as text, for status lines and logs.
#pragma once

#include <string>

namespace korvanta::timetext {

// Local time in a strftime format; "%.3f" at the end adds milliseconds
// (".125").
std::string local_time(const char* format);
// "%Y-%m-%d %H:%M:%S", the {time} of status lines.
inline std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

}  // namespace korvanta::timetext

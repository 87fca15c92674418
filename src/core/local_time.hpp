// Local wall-clock time as text, for status lines and logs.
#pragma once

#include <cstdint>
#include <string>

namespace korvanta::timetext {

// Local time in a strftime format; "%.3f" at the end adds milliseconds
// (".125").
std::string local_time(const char* format);
// "%Y-%m-%d %H:%M:%S", the {time} of status lines.
inline std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

// Whole seconds as hours, minutes and seconds, each followed by its unit
// ("1小时2分钟3秒" or "1h2m3s").
inline std::string hms_text(uint64_t seconds, const char* hours, const char* minutes, const char* secs) {
    return std::to_string(seconds / 3600) + hours + std::to_string((seconds % 3600) / 60) + minutes +
           std::to_string(seconds % 60) + secs;
}

}  // namespace korvanta::timetext

/*
 * Formats a single reading of the system clock with strftime, and appends the milliseconds
 * separately because strftime has no conversion for them.
 */
#include "core/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace korvanta::timetext {

std::string local_time(const char* format) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string_view fmt(format);
    // Only a suffix counts, cut off before strftime sees it: "%S%.3f" leaves "%S".
    const bool millis = fmt.size() >= 4 && fmt.substr(fmt.size() - 4) == "%.3f";
    std::string base(millis ? fmt.substr(0, fmt.size() - 4) : fmt);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, base.c_str(), &tm);
    std::string out(buf, n);
    if (millis) {
        // Taken from the same `now` as the seconds; a remainder of 7 is padded to ".007".
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        char tail[8];
        std::snprintf(tail, sizeof tail, ".%03lld", static_cast<long long>(ms));
        out += tail;
    }
    return out;
}

}  // namespace korvanta::timetext

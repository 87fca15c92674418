// Who descends from whom, read from /proc; shared by the runner and the
// child guardian (which links nothing else).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvanta::proc {

// The parent of `pid` (its "/proc/{pid}/stat" entry), or -1.
inline pid_t parent_of(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return -1;
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // "{pid} ({name}) {state} {ppid} ...": the name may hold anything but
    // is followed by the last ')'.
    const char* close = std::strrchr(text, ')');
    if (!close || std::strlen(close) < 5) return -1;
    return static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
}

// Whether `pid` is `ancestor` or one of its descendants (a wrapper of a few
// programs deep at most).
inline bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        pid = parent_of(pid);
    }
    return false;
}

}  // namespace korvanta::proc

// The optional debug log of a runner: one file shared by every thread of a
// run, one whole line per event written under one lock.
//
//   [2025-01-06 09:30:00.125] [Worker 3] INFO  [PROCESS_START] Python进程启动成功, PID: 4711
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::parallel {

class DebugLogger {
public:
    // Opens `path` for writing (created, truncated, 0666 before the umask),
    // or /dev/null when not enabled; throws SystemError when it cannot.
    static DebugLogger open(const std::string& path, bool enabled);
    DebugLogger() = default;

    bool enabled() const { return enabled_; }
    void log(std::string_view level, std::optional<uint64_t> worker, std::string_view category,
             std::string_view message) const;

    // The line `log` writes, without its line feed (for tests).
    static std::string format_line(std::string_view time, std::string_view level, std::optional<uint64_t> worker,
                                   std::string_view category, std::string_view message);

private:
    struct File {
        std::mutex m;
        int fd = -1;
        ~File();
    };
    std::shared_ptr<File> file_;
    bool enabled_ = false;
};

}  // namespace korvanta::parallel

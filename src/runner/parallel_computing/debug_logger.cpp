/*
 * Opens the log target, builds one text line per event and writes it under a lock. Copies of a
 * logger share the descriptor and its mutex, and the descriptor closes when the last copy goes.
 */
#include "runner/parallel_computing/debug_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "error.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

DebugLogger::File::~File() {
    if (fd >= 0) ::close(fd);
}

DebugLogger DebugLogger::open(const std::string& path, bool enabled) {
    // Off, the lines go nowhere; on, to the user's file, which must be one.
    const int fd = enabled ? file_paths::open_for_writing(path, O_CREAT | O_TRUNC, "").release()
                           : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw SystemError(errno, proc::os_error_text(errno));
    DebugLogger logger;
    logger.file_ = std::make_shared<File>();
    logger.file_->fd = fd;
    logger.enabled_ = enabled;
    return logger;
}

std::string DebugLogger::format_line(std::string_view time, std::string_view level, std::optional<uint64_t> worker,
                                     std::string_view category, std::string_view message) {
    std::string line = "[";
    line += time;
    line += "] ";
    if (worker) line += "[Worker " + std::to_string(*worker) + "]";
    // Without a worker this leaves two spaces between the time and the level.
    line += ' ';
    line += level;
    // Pads to five characters so that the categories line up: "INFO" gets one space, "ERROR" none.
    for (size_t i = level.size(); i < 5; ++i) line += ' ';
    line += " [";
    line += category;
    line += "] ";
    line += message;
    return line;
}

void DebugLogger::log(std::string_view level, std::optional<uint64_t> worker, std::string_view category,
                      std::string_view message) const {
    // A default-made logger has no file, and a disabled one returns before any formatting.
    if (!enabled_ || !file_) return;
    std::string line = format_line(local_time("%Y-%m-%d %H:%M:%S%.3f"), level, worker, category, message);
    line += '\n';
    // The time was taken before the lock, so lines of two threads can land slightly out of time
    // order.
    std::lock_guard lk(file_->m);
    std::string ignored;
    proc::write_all(file_->fd, line, ignored);
}

}  // namespace korvanta::parallel

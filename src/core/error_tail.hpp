// The last lines a child wrote to its standard error, kept by the thread that
// drains the pipe, for the report of a child that ended without answering.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace korvanta::proc {

// Whether a line of a child's error output says that the system refused it
// something (a thread, a process, memory, a mapping, a descriptor): a child
// that ends after such a line died of a limit, which no other interpreter
// would mend.
inline bool names_a_limit(std::string_view line) {
    static constexpr std::string_view kSigns[] = {
        "failed to map segment from shared object",     // the loader, under an address-space limit
        "cannot allocate memory for thread-local data",  // glibc, for a module's thread-local data
        "MemoryError",                                  // Python
        "can't start new thread",                       // Python's threading
        "pthread_create failed",                        // OpenBLAS, at its load
        "Memory allocation still failed",               // OpenBLAS, for its buffers
    };
    for (std::string_view sign : kSigns)
        if (line.find(sign) != std::string_view::npos) return true;
    for (const int error : {EAGAIN, ENOMEM, EMFILE, ENFILE})
        if (line.find(std::strerror(error)) != std::string_view::npos) return true;
    return false;
}

// Written by one thread while it drains the pipe, read once it has ended.
class ErrorTail {
public:
    explicit ErrorTail(size_t keep = 3) : keep_(keep) {}

    // Blank lines are passed over.
    void note(std::string_view line) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        lines_.emplace_back(line);
        if (lines_.size() > keep_) lines_.pop_front();
        if (names_a_limit(line)) limit_line_ = line;
    }
    void clear() { *this = ErrorTail(keep_); }

    bool empty() const { return lines_.empty(); }
    const std::string& last() const {
        static const std::string kNone;
        return lines_.empty() ? kNone : lines_.back();
    }
    // The lines kept, oldest first, each without its indentation (a
    // traceback's), joined by " | ".
    std::string text() const {
        std::string out;
        for (const std::string& line : lines_) {
            const std::string_view shown = std::string_view(line).substr(line.find_first_not_of(" \t"));
            out.append(out.empty() ? "" : " | ").append(shown);
        }
        return out;
    }
    // The last line that named a limit (names_a_limit), empty when none did.
    const std::string& limit_line() const { return limit_line_; }

private:
    size_t keep_;
    std::deque<std::string> lines_;
    std::string limit_line_;
};

}  // namespace korvanta::proc

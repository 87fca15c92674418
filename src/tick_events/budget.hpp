// Time budget of one call: the monotonic clock read when the call starts and
// an optional limit in seconds. The budget is exceeded when the elapsed time
// is strictly greater than the limit; no limit (or a NaN one) never fires.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"

namespace korvanta::tick_events {

class Budget {
public:
    explicit Budget(std::optional<double> limit_seconds)
        : start_(std::chrono::steady_clock::now()), limit_(limit_seconds) {}

    bool limited() const { return limit_.has_value(); }
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    bool exceeded() const { return limit_ && elapsed() > *limit_; }

    // The shared time-out error (RuntimeError "计算超时: ...") when exceeded.
    void check_shared(const char* message) const {
        if (!limit_) return;
        const double e = elapsed();
        if (e > *limit_) throw TimeoutError{message, e};
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::optional<double> limit_;
};

// The time-series functions' own time-out: ValueError "{message}({seconds}s)".
[[noreturn]] inline void throw_series_timeout(const std::string& message, double elapsed_seconds) {
    throw Error(ErrorKind::Value, message + "(" + format_shortest_plain(elapsed_seconds) + "s)");
}

}  // namespace korvanta::tick_events

// The shared error type of korvanta's native code.
//
// Kernels never see Python. They throw `korvanta::Error` with the kind of
// Python exception the caller should get; the binding layer turns it into
// that exception at the boundary. `TimeoutError` is the time-out of native
// computations with a time budget.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvanta {

enum class ErrorKind {
    Value,         // ValueError
    Type,          // TypeError
    Runtime,       // RuntimeError
    IO,            // OSError (IOError is its alias)
    FileNotFound,  // FileNotFoundError
    Overflow,      // OverflowError
    Index,         // IndexError
    Key,           // KeyError
    Memory,        // MemoryError
    Import,        // ImportError
    Internal,      // the binding layer's internal-failure exception
    NotADirectory, // NotADirectoryError (errno ENOTDIR): a folder that is something else
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string message)
        : std::runtime_error(std::move(message)), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// A system call failed: becomes OSError(errno, message), which Python maps
// to the matching subclass (FileNotFoundError, PermissionError, ...).
class SystemError : public std::runtime_error {
public:
    SystemError(int error_number, std::string message)
        : std::runtime_error(std::move(message)), errno_(error_number) {}
    int error_number() const noexcept { return errno_; }

private:
    int errno_;
};

[[noreturn]] inline void throw_value(std::string m) { throw Error(ErrorKind::Value, std::move(m)); }
[[noreturn]] inline void throw_type(std::string m) { throw Error(ErrorKind::Type, std::move(m)); }
[[noreturn]] inline void throw_runtime(std::string m) { throw Error(ErrorKind::Runtime, std::move(m)); }
[[noreturn]] inline void throw_io(std::string m) { throw Error(ErrorKind::IO, std::move(m)); }
[[noreturn]] inline void throw_not_found(std::string m) { throw Error(ErrorKind::FileNotFound, std::move(m)); }
[[noreturn]] inline void throw_internal(std::string m) { throw Error(ErrorKind::Internal, std::move(m)); }
// errno-carrying failure with the system's own message.
[[noreturn]] void throw_errno(int error_number);
[[noreturn]] void throw_errno(int error_number, const std::string& context);

// Time-out of a computation with a time budget. Reported to Python as
// RuntimeError "计算超时: {message} (耗时 {seconds}秒)".
struct TimeoutError {
    std::string message;
    double elapsed_seconds;

    std::string text() const;
};

// Shortest decimal text that reads back as the same double, never in
// exponent form: 2.0 -> "2", 1e-7 -> "0.0000001", NaN -> "NaN", inf -> "inf".
std::string format_shortest_plain(double value);

}  // namespace korvanta

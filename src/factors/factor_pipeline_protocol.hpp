// Messages between the factor pipeline and its external worker program.
//
// Every message is a frame: a 4-byte little-endian length, then the payload
// in the compact serialisation (fixed-width little-endian fields, texts and
// sequences prefixed by a u64 count, a u32 variant number first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backup/backup_reader.hpp"

namespace korvanta::factors {

struct PipelineParams {
    double tolerance_v1 = 0.001;
    double tolerance_v2 = 1e-5;
    double q = 0.1;
    uint64_t drop_min = 10;
    double forward_sec = 60.0;
    double pre_minutes = 5.0;
    uint64_t rolling_n = 20;
    uint64_t autocorr_lag = 1;

    bool operator==(const PipelineParams&) const = default;
};

// ---- host to worker --------------------------------------------------------

struct InitMessage {
    std::string pipeline;
    PipelineParams params;
    std::vector<int64_t> trading_days;
    uint64_t expected_result_length = 0;
    bool operator==(const InitMessage&) const = default;
};
struct TaskRequest {
    int64_t date = 0;
    std::string code;
    bool operator==(const TaskRequest&) const = default;
};
struct ShutdownMessage {
    bool operator==(const ShutdownMessage&) const = default;
};
using TaskMessage = std::variant<InitMessage, TaskRequest, ShutdownMessage>;

// ---- worker to host --------------------------------------------------------

struct ErrorMessage {
    int64_t date = 0;
    std::string code;
    std::string message;
    bool operator==(const ErrorMessage&) const = default;
};
struct ReadyMessage {
    bool operator==(const ReadyMessage&) const = default;
};
// A task whose data could not be read or computed: the host stores its
// NaN row, quietly, and counts it as failed (a run in which every task
// fails stores nothing).
struct FailedRowMessage {
    int64_t date = 0;
    std::string code;
    std::string reason;
    bool operator==(const FailedRowMessage&) const = default;
};
using ResultMessage = std::variant<backup::TaskResult, ErrorMessage, ReadyMessage, FailedRowMessage>;

// Largest payload either side accepts: a longer announced length is a read
// failure found before anything is allocated.
inline constexpr uint32_t kMaxFramePayload = 256u << 20;
inline constexpr size_t kPipeBufferSize = 1 << 20;
inline constexpr char kZeroLengthText[] = "收到长度0的结果（异常）";

std::vector<uint8_t> encode(const TaskMessage& m);
std::vector<uint8_t> encode(const ResultMessage& m);
// Decoding errors are korvanta::Error(IO); bytes after the message are ignored.
TaskMessage decode_task_message(std::span<const uint8_t> payload);
ResultMessage decode_result_message(std::span<const uint8_t> payload);

// A buffered writer on a pipe descriptor (not owned).
class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) { buf_.reserve(kPipeBufferSize); }
    // Writes the frame and flushes; false with `error` set on failure.
    bool write_frame(std::span<const uint8_t> payload, std::string& error);

private:
    bool flush(std::string& error);
    int fd_;
    std::vector<uint8_t> buf_;
};

// A buffered reader on a pipe descriptor (not owned).
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) { buf_.resize(kPipeBufferSize); }
    // The next payload, or nullopt with `error` set (end of input, a read
    // error, a zero length, a length above kMaxFramePayload).
    std::optional<std::vector<uint8_t>> read_frame(std::string& error);

private:
    bool read_exact(uint8_t* out, size_t n, std::string& error);
    int fd_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// Encodes and writes one message (host side).
bool ipc_write(FrameWriter& w, const TaskMessage& m, std::string& error);
// Reads and decodes one answer; nullopt with `error` set on any failure.
std::optional<ResultMessage> ipc_read_result(FrameReader& r, std::string& error);

}  // namespace korvanta::factors

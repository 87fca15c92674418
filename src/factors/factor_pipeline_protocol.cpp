/*
 * Turns task and result messages into byte payloads and back, and moves the payloads as
 * length-prefixed frames over pipe descriptors. Going out, ipc_write encodes a message and
 * FrameWriter puts the length in front; coming in, FrameReader checks the length and collects the
 * payload, which a Decoder then walks field by field. An encode function and its decode
 * counterpart must list the same fields in the same order and widths, so they change together.
 * Decoding throws Error on bad input, while frame calls return false or nullopt with a text.
 */
#include "factors/factor_pipeline_protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/child_process.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace korvanta::factors {

namespace {

// Appends fields to one growing byte vector. The size given up front only reserves memory, so a
// wrong estimate costs a reallocation and not correctness.
class Encoder {
public:
    explicit Encoder(size_t size) { out_.reserve(size); }
    template <class T>
    void put(T v) {
        // Copies the value's bytes as they lie in memory, which matches the little-endian format
        // on a little-endian host.
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out_.insert(out_.end(), p, p + sizeof v);
    }
    void text(const std::string& s) {
        put<uint64_t>(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // Moves the buffer out, so this is the last call on an encoder.
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

// Reads fields from a borrowed span, which must outlive the decoder. pos_ never passes the end of
// the span, because every read checks the remaining bytes before it advances.
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
    template <class T>
    T get() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string text() {
        const uint64_t n = get<uint64_t>();
        // The length comes from the message, so it is checked before the string is allocated.
        need(n);
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        if (!utf8::is_valid(s)) throw Error(ErrorKind::IO, "invalid utf-8 sequence in text field");
        return s;
    }
    template <class T>
    std::vector<T> sequence() {
        const uint64_t n = get<uint64_t>();
        // Dividing the remaining bytes avoids the overflow that n * sizeof(T) could have: 2^61
        // items of 8 bytes would wrap to 0 and pass. With 20 bytes left, at most 2 int64_t values
        // are accepted.
        if (n > (in_.size() - pos_) / sizeof(T)) throw_end();
        std::vector<T> v(n);
        if (n) std::memcpy(v.data(), in_.data() + pos_, n * sizeof(T));
        pos_ += n * sizeof(T);
        return v;
    }

private:
    [[noreturn]] static void throw_end() { throw Error(ErrorKind::IO, "unexpected end of message"); }
    void need(uint64_t n) const {
        // Compares with the remainder instead of testing pos_ + n, which could wrap for a huge n.
        if (n > in_.size() - pos_) throw_end();
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

[[noreturn]] void bad_variant(uint32_t v) {
    throw Error(ErrorKind::IO, "invalid message variant " + std::to_string(v));
}

}  // namespace

std::vector<uint8_t> encode(const TaskMessage& m) {
    if (const auto* init = std::get_if<InitMessage>(&m)) {
        // 92 is the fixed part: 4 for the variant, 8 for the text length, 64 for eight parameters,
        // 8 for the day count and 8 for the result length.
        Encoder e(92 + init->pipeline.size() + 8 * init->trading_days.size());
        e.put<uint32_t>(0);
        e.text(init->pipeline);
        const PipelineParams& p = init->params;
        // The width on the wire follows the type of each PipelineParams field, while
        // decode_task_message names the types itself. Changing a field's type or place means
        // changing both.
        e.put(p.tolerance_v1);
        e.put(p.tolerance_v2);
        e.put(p.q);
        e.put(p.drop_min);
        e.put(p.forward_sec);
        e.put(p.pre_minutes);
        e.put(p.rolling_n);
        e.put(p.autocorr_lag);
        e.put<uint64_t>(init->trading_days.size());
        for (int64_t d : init->trading_days) e.put(d);
        e.put(init->expected_result_length);
        return e.take();
    }
    if (const auto* task = std::get_if<TaskRequest>(&m)) {
        Encoder e(20 + task->code.size());
        e.put<uint32_t>(1);
        e.put(task->date);
        e.text(task->code);
        return e.take();
    }
    // Only ShutdownMessage is left here; it has no fields, so the variant number is the whole
    // payload.
    Encoder e(4);
    e.put<uint32_t>(2);
    return e.take();
}

namespace {

// Error and FailedRow: a date, a code and a text.
std::vector<uint8_t> encode_failure(uint32_t variant, int64_t date, const std::string& code, const std::string& text) {
    Encoder e(28 + code.size() + text.size());
    e.put<uint32_t>(variant);
    e.put(date);
    e.text(code);
    e.text(text);
    return e.take();
}

}  // namespace

std::vector<uint8_t> encode(const ResultMessage& m) {
    if (const auto* r = std::get_if<backup::TaskResult>(&m)) {
        Encoder e(36 + r->code.size() + 4 * r->facs.size());
        e.put<uint32_t>(0);
        e.put(r->date);
        e.text(r->code);
        e.put(r->timestamp);
        e.put<uint64_t>(r->facs.size());
        for (float f : r->facs) e.put(f);
        return e.take();
    }
    if (const auto* err = std::get_if<ErrorMessage>(&m)) return encode_failure(1, err->date, err->code, err->message);
    if (const auto* f = std::get_if<FailedRowMessage>(&m)) return encode_failure(3, f->date, f->code, f->reason);
    Encoder e(4);
    e.put<uint32_t>(2);
    return e.take();
}

TaskMessage decode_task_message(std::span<const uint8_t> payload) {
    Decoder d(payload);
    // The variant number selects the layout of everything after it, so it has to be read first.
    const uint32_t variant = d.get<uint32_t>();
    switch (variant) {
        case 0: {
            InitMessage init;
            init.pipeline = d.text();
            PipelineParams& p = init.params;
            p.tolerance_v1 = d.get<double>();
            p.tolerance_v2 = d.get<double>();
            p.q = d.get<double>();
            p.drop_min = d.get<uint64_t>();
            p.forward_sec = d.get<double>();
            p.pre_minutes = d.get<double>();
            p.rolling_n = d.get<uint64_t>();
            p.autocorr_lag = d.get<uint64_t>();
            init.trading_days = d.sequence<int64_t>();
            init.expected_result_length = d.get<uint64_t>();
            return init;
        }
        case 1: {
            TaskRequest t;
            t.date = d.get<int64_t>();
            t.code = d.text();
            return t;
        }
        case 2: return ShutdownMessage{};
        default: bad_variant(variant);
    }
}

namespace {

// Error and FailedRow: a date, a code and a text.
template <class Message>
Message decode_failure(Decoder& d, std::string Message::*text) {
    Message m;
    m.date = d.get<int64_t>();
    m.code = d.text();
    // The member pointer picks the field for the last text: message for ErrorMessage, reason for
    // FailedRowMessage.
    m.*text = d.text();
    return m;
}

}  // namespace

ResultMessage decode_result_message(std::span<const uint8_t> payload) {
    Decoder d(payload);
    const uint32_t variant = d.get<uint32_t>();
    switch (variant) {
        case 0: {
            backup::TaskResult r;
            r.date = d.get<int64_t>();
            r.code = d.text();
            r.timestamp = d.get<int64_t>();
            r.facs = d.sequence<float>();
            return r;
        }
        case 1: return decode_failure(d, &ErrorMessage::message);
        case 2: return ReadyMessage{};
        case 3: return decode_failure(d, &FailedRowMessage::reason);
        default: bad_variant(variant);
    }
}

bool FrameWriter::flush(std::string& error) {
    const bool ok = proc::write_all(fd_, std::span<const uint8_t>(buf_), error);
    // Cleared on failure too, so a later call does not send the same bytes again.
    buf_.clear();
    return ok;
}

bool FrameWriter::write_frame(std::span<const uint8_t> payload, std::string& error) {
    // Checked before the cast below, which would cut a size that does not fit in 32 bits.
    if (payload.size() > kMaxFramePayload) {
        error = "frame too large";
        return false;
    }
    const proc::FramePrefix prefix = proc::frame_prefix(static_cast<uint32_t>(payload.size()));
    // Bytes already buffered must leave before a frame that is written through, or frames would
    // arrive out of order.
    if (buf_.size() + prefix.size() + payload.size() > kPipeBufferSize) {
        if (!flush(error)) return false;
    }
    // With the 4-byte prefix, a payload of 1048572 bytes just fills the buffer; one byte more goes
    // directly to the descriptor.
    if (prefix.size() + payload.size() > kPipeBufferSize) {  // write through
        return proc::write_all(fd_, std::span<const uint8_t>(prefix), error) && proc::write_all(fd_, payload, error);
    }
    buf_.insert(buf_.end(), prefix.begin(), prefix.end());
    buf_.insert(buf_.end(), payload.begin(), payload.end());
    return flush(error);
}

// Fills out with exactly n bytes, using up buffered bytes before reading more. With 100 bytes
// buffered and 3 MiB wanted, it copies the 100 and reads the rest straight into out. Bytes taken
// before a failure are not put back.
bool FrameReader::read_exact(uint8_t* out, size_t n, std::string& error) {
    while (n > 0) {
        if (begin_ == end_) {
            if (n >= buf_.size()) {  // large payloads go straight to their buffer
                return proc::read_exact(fd_, std::span<uint8_t>(out, n), error);
            }
            const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
            if (got < 0) {
                // A signal interrupted the read before any data came; the buffer is still empty,
                // so the loop simply reads again.
                if (errno == EINTR) continue;
                error = proc::os_error_text(errno);
                return false;
            }
            // End of input gives the same text whether it falls between frames or inside one.
            if (got == 0) {
                error = "failed to fill whole buffer";
                return false;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(got);
        }
        const size_t take = std::min(n, end_ - begin_);
        std::memcpy(out, buf_.data() + begin_, take);
        begin_ += take;
        out += take;
        n -= take;
    }
    return true;
}

std::optional<std::vector<uint8_t>> FrameReader::read_frame(std::string& error) {
    uint8_t prefix[4];
    if (!read_exact(prefix, 4, error)) return std::nullopt;
    // Each byte is widened to uint32_t before the shift, as a plain int could overflow at 24 bits.
    // The bytes 44, 1, 0, 0 give 44 + 256 = 300.
    const uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                       uint32_t(prefix[3]) << 24;
    if (n == 0) {
        error = kZeroLengthText;
        return std::nullopt;
    }
    // The announced payload stays unread here, so the stream is no longer at a frame boundary and
    // the reader cannot go on to the next frame.
    if (n > kMaxFramePayload) {
        error = "frame length " + std::to_string(n) + " exceeds the limit of " + std::to_string(kMaxFramePayload);
        return std::nullopt;
    }
    std::vector<uint8_t> payload(n);
    if (!read_exact(payload.data(), n, error)) return std::nullopt;
    return payload;
}

bool ipc_write(FrameWriter& w, const TaskMessage& m, std::string& error) {
    return w.write_frame(encode(m), error);
}

std::optional<ResultMessage> ipc_read_result(FrameReader& r, std::string& error) {
    auto payload = r.read_frame(error);
    if (!payload) return std::nullopt;
    try {
        return decode_result_message(*payload);
    } catch (const Error& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace korvanta::factors

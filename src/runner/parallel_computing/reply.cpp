/*
 * Decodes the msgpack maps a child sends: its ready message and its task results. Each decoder
 * hands read_record a table of field names and a callback that stores the value by field index.
 * Malformed payloads come back from the two frame decoders as an error text or as false, while the
 * task result reader lets the exception pass to its caller.
 */
#include "runner/parallel_computing/reply.hpp"

namespace korvanta::parallel {

namespace {
// A name's position here is the index the switch statements below use, so reordering a table means
// changing its switch and its optional mask too.
constexpr std::string_view kTaskResultFields[] = {"date", "code", "timestamp", "facs"};
constexpr std::string_view kSingleResultFields[] = {"result", "exiting", "error", "returned", "timed_out"};
constexpr std::string_view kReadyFields[] = {"ready", "pid"};
}  // namespace

backup::TaskResult read_task_result(msgpack::Reader& r) {
    backup::TaskResult out;
    msgpack::read_record(r, "TaskResult", kTaskResultFields, [&](size_t field, msgpack::Reader& rr) {
        switch (field) {
            case 0: out.date = rr.read_i64(); break;
            case 1: out.code = rr.read_string(); break;
            case 2: out.timestamp = rr.read_i64(); break;
            default: out.facs = rr.read_f32_list(); break;
        }
    });
    return out;
}

std::variant<SingleResult, std::string> decode_single_result(std::span<const uint8_t> payload) {
    try {
        msgpack::Reader r(payload);
        SingleResult reply;
        // Bit i of the mask makes field i optional: 0b11110 leaves only "result" required, and
        // omitted fields keep the defaults of SingleResult.
        msgpack::read_record(
            r, "SingleResult", kSingleResultFields,
            [&](size_t field, msgpack::Reader& rr) {
                switch (field) {
                    case 0: reply.result = read_task_result(rr); break;
                    case 1: reply.exiting = rr.read_bool(); break;
                    case 2: reply.error = rr.read_string(); break;
                    case 3: reply.returned = rr.read_string(); break;
                    default: reply.timed_out = rr.read_bool(); break;
                }
            },
            /*optional_fields=*/0b11110);
        return reply;
    } catch (const msgpack::DecodeError& e) {
        return std::string(e.what());
    }
}

// `pid` may be null. It is written whenever the payload decodes, even if "ready" is false, with 0
// when the child named none; after a decoding error it is left untouched.
bool is_ready_frame(std::span<const uint8_t> payload, int64_t* pid) {
    try {
        msgpack::Reader r(payload);
        bool ready = false;
        int64_t named = 0;
        msgpack::read_record(
            r, "Ready", kReadyFields,
            [&](size_t field, msgpack::Reader& rr) {
                if (field == 0) ready = rr.read_bool();
                else named = rr.read_i64();
            },
            /*optional_fields=*/0b10);
        if (pid) *pid = named;
        return ready;
    } catch (const msgpack::DecodeError&) {
        return false;
    }
}

}  // namespace korvanta::parallel

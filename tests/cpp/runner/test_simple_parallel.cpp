/*
 * Checks the simple parallel runner's helpers without starting a worker: the reading of its
 * time-out setting, the lines a child answers with, the frames it is sent and parts of its script.
 * The line helpers work on raw text with its line end still attached, and the frame tests read the
 * encoder's bytes back in order. The last test joins two steps, taking an encoded task and adding
 * one more entry to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/msgpack.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/simple_parallel.hpp"

using namespace korvanta::simple_parallel;

struct TimeoutCase {
    // Null stands for a variable that is not set, which differs from an empty text although both
    // give the default.
    const char* value;
    uint64_t seconds;
};

class TaskTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TaskTimeout, FromVariableValue) {
    // The failure message tests for null first, because a null C string must not be streamed.
    EXPECT_EQ(task_timeout_from_value(GetParam().value), GetParam().seconds) << (GetParam().value ? GetParam().value : "unset");
}

// Digits with at most one leading plus are accepted. Zero, blanks, signs such as -5 and trailing
// letters fall back to 1800, and so does 2^64, while 2^64 - 1 still passes.
INSTANTIATE_TEST_SUITE_P(Values, TaskTimeout,
                         ::testing::Values(TimeoutCase{nullptr, 1800}, TimeoutCase{"60", 60}, TimeoutCase{"+60", 60},
                                           TimeoutCase{"0", 1800}, TimeoutCase{"+0", 1800}, TimeoutCase{" 60", 1800},
                                           TimeoutCase{"60 ", 1800}, TimeoutCase{"-5", 1800}, TimeoutCase{"5s", 1800},
                                           TimeoutCase{"", 1800}, TimeoutCase{"+", 1800}, TimeoutCase{"++5", 1800},
                                           TimeoutCase{"18446744073709551615", 18446744073709551615ULL},
                                           TimeoutCase{"18446744073709551616", 1800}));

TEST(SimpleAck, WhiteSpaceAroundTheWordIsTrimmedButCaseCounts) {
    EXPECT_EQ(classify_ack("DONE\n"), Ack::Done);
    EXPECT_EQ(classify_ack("  DONE\r\n"), Ack::Done);
    EXPECT_EQ(classify_ack("FAILED\n"), Ack::Failed);
    EXPECT_EQ(classify_ack("NOT_LOADED ModuleNotFoundError: No module named 'm'\n"), Ack::NotLoaded);
    EXPECT_EQ(not_loaded_reason("NOT_LOADED ModuleNotFoundError: No module named 'm'\r\n"),
              "ModuleNotFoundError: No module named 'm'");
    // The word must end where a blank or the line end follows; a longer word with the same start
    // is not a match.
    EXPECT_EQ(classify_ack("NOT_LOADEDX\n"), Ack::Other);
    EXPECT_EQ(classify_ack("done\n"), Ack::Other);
    EXPECT_EQ(classify_ack("DONE DONE\n"), Ack::Other);
    EXPECT_EQ(classify_ack("\n"), Ack::Other);
}

TEST(SimpleAck, TheReadyLineNamesTheChildProgramsPid) {
    // Three outcomes are kept apart: a pid, 0 for a ready line without one, and no value for other
    // lines. 99999999999 has only digits but exceeds the 32-bit range.
    EXPECT_EQ(ready_line_pid("READY 4242\n"), 4242);
    EXPECT_EQ(ready_line_pid("READY\n"), 0);
    for (const char* other : {"READY x\n", "READY 1 2\n", "READYX\n", "ready 1\n", "READY 99999999999\n", "\n"})
        EXPECT_EQ(ready_line_pid(other), std::nullopt) << other;
}

TEST(SimpleAck, UnexpectedLinesAreQuotedWithEscapes) {
    // The line end is shown as an escape and not trimmed, unlike in classify_ack. Text outside
    // ASCII stays readable.
    EXPECT_EQ(quote_line("hello\n"), "\"hello\\n\"");
    EXPECT_EQ(quote_line("a\"b\\c\t\r"), "\"a\\\"b\\\\c\\t\\r\"");
    EXPECT_EQ(quote_line(std::string("\x01\x1b", 2)), "\"\\u{1}\\u{1b}\"");
    EXPECT_EQ(quote_line("价格"), "\"价格\"");
}

TEST(SimpleTaskFrame, EncodesTheTwoMapsWithTextValues) {
    const std::string payload = encode_task("code text", {"20240105", "000001"});
    korvanta::msgpack::Reader r(payload);
    ASSERT_EQ(static_cast<uint8_t>(payload[0]), 0x82);  // fixmap of two entries
    ASSERT_EQ(r.read_map_len(), 2u);
    EXPECT_EQ(r.read_string(), "python_code");
    EXPECT_EQ(r.read_string(), "code text");
    EXPECT_EQ(r.read_string(), "task");
    ASSERT_EQ(r.read_map_len(), 2u);
    EXPECT_EQ(r.read_string(), "date");
    EXPECT_EQ(r.read_string(), "20240105");
    EXPECT_EQ(r.read_string(), "code");
    // The code travels as text, which keeps its leading zeros.
    EXPECT_EQ(r.read_string(), "000001");
    EXPECT_TRUE(r.at_end());
}

TEST(SimpleScript, AcknowledgesOnAPrivateCopyOfStandardOutput) {
    const std::string script(worker_script());
    EXPECT_EQ(script.rfind("#!/usr/bin/env python3\n", 0), 0u);
    EXPECT_NE(script.find("os.dup2(2, 1)"), std::string::npos);
    EXPECT_NE(script.find("b\"FAILED\\n\""), std::string::npos);
}

TEST(SimpleStartUp, LimitIsTheQueueRunnersDefaultOrTheTaskTimeOutBelowIt) {
    // The smaller of 900 and the task time-out wins: 1800 gives 900 and 5 gives 5.
    EXPECT_EQ(start_up_limit_secs(1800), 900u);
    EXPECT_EQ(start_up_limit_secs(5), 5u);
    EXPECT_EQ(start_up_limit_secs(900), 900u);
}

TEST(SimpleTaskFrame, FirstTaskCarriesTheBoundValuesAsOneMoreEntry) {
    // The explicit length is needed because of the zero byte inside: 9 bytes before it, the zero
    // and 5 after it make 15.
    const std::string bound("\x80\x04pickled\0bytes", 15);
    const std::string payload =
        korvanta::parallel::with_bound_values(encode_task("code text", {"20240105", "000001"}), bound);
    korvanta::msgpack::Reader r({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    // The encoded task had two entries, so adding one must also raise the count in the map header.
    ASSERT_EQ(r.read_map_len(), 3u);
    EXPECT_EQ(r.read_string(), "python_code");
    EXPECT_EQ(r.read_string(), "code text");
    EXPECT_EQ(r.read_string(), "task");
    // Passes over the nested task map as one value.
    r.skip();
    EXPECT_EQ(r.read_string(), "bound_values");
    EXPECT_EQ(r.next_kind(), korvanta::msgpack::Kind::Bin);
    EXPECT_EQ(r.read_key_bytes(), bound);
    EXPECT_TRUE(r.at_end());
}

/*
 * Covers the fulltest stage from its task list to its worker process. Pure helpers come first:
 * task keys, bucket counts, the progress line, the idle limit, and the JSON for the worker's
 * configuration and done marker. The protocol tests then compare requests byte by byte and feed
 * hand-built replies to the decoder, both accepted and refused forms. The last tests start real
 * child processes, to check the pid registry that kills workers and the stop frame a worker gets
 * when there is nothing to do.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/msgpack.hpp"
#include "screening/tail_v4_fulltest.hpp"

using namespace korvanta;
using namespace korvanta::fulltest;
using namespace std::string_literals;

namespace {

// Takes plain ints so that byte values such as 0xc4 can be listed without a cast each time.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string hex(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        // The cast matters where char is signed: 0xff would be negative and index before the start
        // of the table.
        out += kHex[static_cast<unsigned char>(ch) >> 4];
        out += kHex[static_cast<unsigned char>(ch) & 0xf];
    }
    return out;
}

}  // namespace

TEST(FulltestTaskKey, KeepsAsciiAlphanumericsAndDashOneUnderscorePerCharacter) {
    EXPECT_EQ(fulltest_task_key("raw", 5, "a.b"), "raw_gap5_a_b");
    // The mapping is not reversible: "a.b" and "a_b" share one key.
    EXPECT_EQ(fulltest_task_key("raw", 5, "a_b"), "raw_gap5_a_b");
    // Two characters of three bytes each give two underscores, not six; the third belongs to the
    // separator before the name.
    EXPECT_EQ(fulltest_task_key("raw", 5, "因子"), "raw_gap5___");
    EXPECT_EQ(fulltest_task_key("neu", 1, "x-Y9 \xf0\x9f\x98\x80/"), "neu_gap1_x-Y9___");
    EXPECT_EQ(fulltest_task_key("neu", -3, ""), "neu_gap-3_");
}

TEST(FulltestBuckets, CountOnlyTheFourStageGapPairs) {
    BucketCounts counts;
    increment_fulltest_bucket(counts, "raw", 5);
    increment_fulltest_bucket(counts, "raw", 5);
    increment_fulltest_bucket(counts, "neu", 1);
    // Stage names are compared exactly, so a different case, a trailing blank or another gap
    // changes nothing in the counts.
    increment_fulltest_bucket(counts, "RAW", 5);
    increment_fulltest_bucket(counts, "raw", 2);
    increment_fulltest_bucket(counts, "neu ", 1);
    // Buckets that were not hit are absent from the map; the progress line prints them as 0.
    EXPECT_EQ(counts, (BucketCounts{{"g5-raw", 2}, {"g1-neu", 1}}));
}

TEST(FulltestProgress, LineWithRatioElapsedAndRemainingTime) {
    using namespace std::chrono;
    const BucketCounts counts{{"g5-raw", 1}, {"g1-neu", 7}};
    // The recovered task counts as finished: 1 + 1 of 3. At 10.5 s for 2 tasks all 3 take 15.75 s,
    // so 5.25 s remain, shown as 5. The leading carriage return lets a terminal overwrite the
    // previous line.
    EXPECT_EQ(fulltest_progress_line(1, 1, 3, nanoseconds(10'500'000'000), counts, "T"),
              "\r[T] Fulltest 进度 2/3 (66.7%)，已恢复 1 个，g5-raw 1，g5-neu 0，g1-raw 0，g1-neu 7，"
              "已用0h0m10s，预计剩余0h0m5s");
    // A total of zero is reported as 100% and so avoids a division by zero.
    EXPECT_EQ(fulltest_progress_line(0, 0, 0, nanoseconds(0), {}, "T"),
              "\r[T] Fulltest 进度 0/0 (100.0%)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，"
              "已用0h0m0s，预计剩余0h0m0s");
    // Nothing done yet: the estimate is the elapsed time itself.
    EXPECT_NE(fulltest_progress_line(0, 0, 4, hours(2) + minutes(3) + seconds(4), {}, "T")
                  .find("(0.0%)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，已用2h3m4s，预计剩余0h0m0s"),
              std::string::npos);
}

TEST(FulltestProgress, ExactTiesRoundToTheEvenDigit) {
    // Cuts the number out between the opening bracket and the first percent sign of the line.
    auto percent = [](uint64_t done, uint64_t total) {
        const std::string line = fulltest_progress_line(done, 0, total, std::chrono::nanoseconds(0), {}, "T");
        const size_t open = line.find('(');
        return line.substr(open + 1, line.find('%') - open - 1);
    };
    // Sixteenths are exact in binary, so these are true ties: 6.25 lies halfway between 6.2 and
    // 6.3 and goes to the even 2, while 18.75 goes up to the even 8.
    EXPECT_EQ(percent(1, 16), "6.2");    // 6.25
    EXPECT_EQ(percent(3, 16), "18.8");   // 18.75
    EXPECT_EQ(percent(5, 16), "31.2");   // 31.25
    EXPECT_EQ(percent(2, 3), "66.7");
}

TEST(FulltestIdleLimit, PositiveDecimalCountsOnly) {
    EXPECT_EQ(fulltest_idle_limit(nullptr), 1800u);
    EXPECT_EQ(fulltest_idle_limit("60"), 60u);
    EXPECT_EQ(fulltest_idle_limit("+60"), 60u);
    // The last value is 2^64, one more than 64 bits can hold, and is treated like text that is no
    // number.
    for (const char* other : {"0", "-5", " 60", "60s", "", "+", "18446744073709551616"})
        EXPECT_EQ(fulltest_idle_limit(other), 1800u) << other;
}

TEST(FulltestTasks, OrderOfTheSelectedListsAndUniqueNames) {
    // A repeat within one list is dropped, but B stands in both lists and gets tasks for both
    // gaps. Two names per list, with a raw and a neu task for each, make the 8 tasks below.
    const std::vector<std::string> gap5{"A", "B", "A"}, gap1{"B", "C", "C"};
    EXPECT_EQ(unique_fulltest_names(gap5, gap1), (std::vector<std::string>{"A", "B", "C"}));
    std::vector<std::string> keys;
    for (const TailV4FulltestTask& t : build_fulltest_tasks(gap5, gap1))
        keys.push_back(t.task_key + "|" + t.factor_name + "|" + t.stage + "|" + std::to_string(t.gap));
    EXPECT_EQ(keys, (std::vector<std::string>{"raw_gap5_A|A|raw|5", "neu_gap5_A|A|neu|5", "raw_gap5_B|B|raw|5",
                                              "neu_gap5_B|B|neu|5", "raw_gap1_B|B|raw|1", "neu_gap1_B|B|neu|1",
                                              "raw_gap1_C|C|raw|1", "neu_gap1_C|C|neu|1"}));
    EXPECT_TRUE(build_fulltest_tasks({}, {}).empty());
}

TEST(FulltestConfig, CompactJsonInFieldOrderWithMinimalEscapes) {
    // The fields not set here keep their defaults, so the expected text also pins the three dates
    // and the index name.
    FulltestTestParams p;
    p.ver = "v\"4\\";
    p.temp_root = "/t\n";
    // Control characters below 0x20 are escaped, while 0x7f goes out as it is.
    p.source_dir = "s\x01\x1f\x7f";
    p.style_data_path = "风格.parquet";
    // The largest unsigned 64-bit value shows that the number is written in full, without passing
    // through a signed or floating type.
    p.min_valid = 18446744073709551615ULL;
    EXPECT_EQ(fulltest_worker_config_json(p, {"a\tb", "\b\f\r"}),
              "{\"ver\":\"v\\\"4\\\\\",\"temp_root\":\"/t\\n\",\"source_dir\":\"s\\u0001\\u001f\x7f\","
              "\"factor_names\":[\"a\\tb\",\"\\b\\f\\r\"],\"start_date\":\"2016-01-01\","
              "\"backtest_start_date\":\"2016-02-01\",\"end_date\":\"2024-12-31\","
              "\"style_data_path\":\"风格.parquet\",\"min_valid\":18446744073709551615,\"index_name\":\"000905\"}");
    EXPECT_NE(fulltest_worker_config_json(p, {}).find("\"factor_names\":[],"), std::string::npos);
}

TEST(FulltestMarker, SixLinesInKeyOrderWithoutFinalLineFeed) {
    // The marker leaves out ok and error, and its keys stand in alphabetical order, which differs
    // from the order of the fields here.
    TailV4FulltestWorkerResult r{true, "raw_gap-5___", "因\"子", "raw", -5, std::nullopt};
    EXPECT_EQ(fulltest_done_marker_text(r),
              "{\n  \"factor_name\": \"因\\\"子\",\n  \"gap\": -5,\n  \"stage\": \"raw\",\n"
              "  \"task_key\": \"raw_gap-5___\"\n}");
}

TEST(FulltestProtocol, RequestOfTheWorkedExample) {
    const std::string body = encode_fulltest_task({"raw_gap5_f1", "f1", "raw", 5});
    // One byte for the map header, 21 for task_key with its value, 15 for factor_name, 10 for
    // stage and 5 for gap make 52.
    EXPECT_EQ(body.size(), 52u);
    // 0x84 opens a map of four entries, 0xa8 a string of 8 bytes, and the closing 05 is the gap
    // itself, with no separate marker.
    EXPECT_EQ(hex(body),
              "84a87461736b5f6b6579ab7261775f67617035" "5f6631ab666163746f725f6e616d65a26631"
              "a57374616765a3726177a3676170" "05");
}

TEST(FulltestProtocol, RequestTakesShortestStringAndIntegerForms) {
    auto gap_bytes = [](int32_t gap) {
        const std::string body = encode_fulltest_task({"k", "f", "s", gap});
        // The other texts are single letters, so the first "gap" found is the key, and the rest of
        // the body after it is the encoded number.
        return hex(body.substr(body.find("gap") + 3));
    };
    // The values sit on the edges between forms. 127 is the last positive number in one byte and
    // -32 the last negative one; one step further, 128 and -33 need a marker plus a byte.
    EXPECT_EQ(gap_bytes(127), "7f");
    EXPECT_EQ(gap_bytes(128), "cc80");
    EXPECT_EQ(gap_bytes(65535), "cdffff");
    EXPECT_EQ(gap_bytes(65536), "ce00010000");
    EXPECT_EQ(gap_bytes(-1), "ff");
    EXPECT_EQ(gap_bytes(-32), "e0");
    EXPECT_EQ(gap_bytes(-33), "d0df");
    EXPECT_EQ(gap_bytes(-129), "d1ff7f");
    EXPECT_EQ(gap_bytes(-32769), "d2ffff7fff");
    auto name_header = [](size_t length) {
        const std::string body = encode_fulltest_task({"k", std::string(length, 'n'), "s", 0});
        return hex(body.substr(body.find("factor_name") + 11, 3));
    };
    // 31 is the longest string whose length fits in the marker: 0xa0 + 31 = 0xbf. 32 needs one
    // length byte and 256 needs two.
    EXPECT_EQ(name_header(31), "bf6e6e");
    EXPECT_EQ(name_header(32), "d9206e");
    EXPECT_EQ(name_header(256), "da0100");
}

namespace {

// A reply body written field by field (keys and values already encoded).
std::vector<uint8_t> map_body(const std::vector<std::pair<std::string, std::string>>& entries) {
    msgpack::Writer w;
    w.map_header(static_cast<uint32_t>(entries.size()));
    // Keys and values are joined without checks, so a test can repeat a key, use unusual forms or
    // put in a wrong type, while the header count still fits the list.
    for (const auto& [k, v] : entries) w.raw(k + v);
    return bytes_of(w.take());
}

std::string packed_str(std::string_view s) {
    msgpack::Writer w;
    w.str(s);
    return w.take();
}
std::string packed_int(int64_t v) {
    msgpack::Writer w;
    w.integer(v);
    return w.take();
}
const std::string kTrue = "\xc3", kFalse = "\xc2", kNil = "\xc0";

// The order matters: later tests pick entries by index, with ok at 0, stage at 3 and gap at 4. The
// optional error is left out.
std::vector<std::pair<std::string, std::string>> full_reply() {
    return {{packed_str("ok"), kTrue},
            {packed_str("task_key"), packed_str("raw_gap5_f1")},
            {packed_str("factor_name"), packed_str("f1")},
            {packed_str("stage"), packed_str("raw")},
            {packed_str("gap"), packed_int(5)}};
}

const TailV4FulltestWorkerResult kF1{true, "raw_gap5_f1", "f1", "raw", 5, std::nullopt};

}  // namespace

TEST(FulltestProtocol, ReplyFormsThatDecode) {
    EXPECT_EQ(decode_fulltest_reply(map_body(full_reply())), kF1);

    // An error text belongs to a reply that decodes normally: ok = false is data for the caller
    // and not a decoding failure.
    auto with_error = full_reply();
    with_error.push_back({packed_str("error"), packed_str("boom")});
    with_error[0].second = kFalse;
    TailV4FulltestWorkerResult failed = kF1;
    failed.ok = false;
    failed.error = "boom";
    EXPECT_EQ(decode_fulltest_reply(map_body(with_error)), failed);

    // Keys by position or as bin, in any order, unknown keys skipped, error nil.
    std::vector<std::pair<std::string, std::string>> mixed = {
        {packed_int(4), "\xd3\x00\x00\x00\x00\x00\x00\x00\x05"s},  // gap as int64
        {"\xc4\x08task_key", "\xc4\x0braw_gap5_f1"},              // bin key, bin value
        {packed_int(0), kTrue},
        {packed_str("extra"), "\x92\x01\x02"},
        {packed_int(6), packed_str("position beyond the fields")},
        {"\xd9\x0b" "factor_name", "\xd9\x02" "f1"},  // str8 forms
        {packed_int(3), packed_str("raw")},
        {packed_str("error"), kNil},
    };
    EXPECT_EQ(decode_fulltest_reply(map_body(mixed)), kF1);

    // map16, and bytes after the first value ignored.
    const std::vector<uint8_t> fixmap = map_body(full_reply());
    // The three bytes are a map16 header with the count 5. They replace the one-byte header of the
    // short form, which is why the copy starts at begin() + 1.
    std::vector<uint8_t> map16 = {0xde, 0x00, 0x05};
    map16.insert(map16.end(), fixmap.begin() + 1, fixmap.end());
    // MessagePack assigns no meaning to 0xc1, so reading on past the first value could not
    // succeed.
    map16.push_back(0xc1);
    EXPECT_EQ(decode_fulltest_reply(map16), kF1);

    // The array form has six places, so the absent error has to be sent as nil.
    std::string array = "\x96\xc3" + packed_str("raw_gap5_f1") + packed_str("f1") + packed_str("raw") + "\x05\xc0";
    EXPECT_EQ(decode_fulltest_reply(bytes_of(array)), kF1);
    // The s suffix keeps the zero byte; without it the literal would be cut off after the first
    // byte.
    std::string array16 = "\xdc\x00\x06\xc3"s + packed_str("raw_gap5_f1") + packed_str("f1") + packed_str("raw") +
                          "\xd0\x05" + packed_str("e");
    TailV4FulltestWorkerResult with_text = kF1;
    with_text.error = "e";
    EXPECT_EQ(decode_fulltest_reply(bytes_of(array16)), with_text);
}

TEST(FulltestProtocol, ReplyFormsThatAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        const char* message;
    };
    // Drops one entry of the good reply, and the header count shrinks with it.
    auto without = [](size_t i) {
        auto r = full_reply();
        r.erase(r.begin() + static_cast<long>(i));
        return map_body(r);
    };
    auto replaced = [](size_t i, std::string value) {
        auto r = full_reply();
        r[i].second = std::move(value);
        return map_body(r);
    };
    auto repeated = full_reply();
    // Key 0 means the same field as "ok", so a name and a position together count as a repeat.
    repeated.push_back({packed_int(0), kTrue});
    // The four values after ok. The array cases put ok in front, which gives five elements, or
    // seven with two nils added. A map may omit the error, but an array may not.
    const std::string fields = packed_str("raw_gap5_f1") + packed_str("f1") + packed_str("raw") + "\x05";
    // The messages for gap show two steps. A value of the wrong type is refused against i64, while
    // an integer just outside the 32-bit range, such as 2147483648, is refused against i32 as an
    // invalid value. The truncated reply loses its last byte, which is the whole gap value, so the
    // decoder finds no marker there.
    const std::vector<Case> cases = {
        {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
        {"nil", bytes_of({0xc0}), "invalid type: unit value, expected struct TailV4FulltestWorkerResult"},
        {"string", bytes_of(packed_str("ok")), "invalid type: \"ok\", expected struct TailV4FulltestWorkerResult"},
        {"integer", bytes_of({0x05}), "invalid type: integer `5`, expected struct TailV4FulltestWorkerResult"},
        {"bin", bytes_of({0xc4, 0x01, 0x00}), "invalid type: byte array, expected struct TailV4FulltestWorkerResult"},
        {"extension", bytes_of({0xd4, 0x01, 0x00}), "invalid type: extension, expected struct TailV4FulltestWorkerResult"},
        {"missing gap", without(4), "missing field `gap`"},
        {"missing ok", without(0), "missing field `ok`"},
        {"repeated ok", map_body(repeated), "duplicate field `ok`"},
        {"ok as 1", replaced(0, packed_int(1)), "invalid type: integer `1`, expected a boolean"},
        {"gap 2^31", replaced(4, "\xce\x80\x00\x00\x00"s), "invalid value: integer `2147483648`, expected i32"},
        {"gap -2^31-1", replaced(4, "\xd3\xff\xff\xff\xff\x7f\xff\xff\xff"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"gap float", replaced(4, "\xcb\x40\x14\x00\x00\x00\x00\x00\x00"s),
         "invalid type: floating point `5.0`, expected i64"},
        {"gap bool", replaced(4, kTrue), "invalid type: boolean `true`, expected i64"},
        {"gap nil", replaced(4, kNil), "invalid type: unit value, expected i64"},
        {"stage integer", replaced(3, packed_int(7)), "invalid type: integer `7`, expected a string"},
        {"stage bin not UTF-8", replaced(3, "\xc4\x01\xff"), "invalid type: byte array, expected a string"},
        {"truncated", [&] { auto b = map_body(full_reply()); b.pop_back(); return b; }(),
         "IO error while reading marker: failed to fill whole buffer"},
        {"array of five", bytes_of("\x95\xc3" + fields),
         "invalid length 5, expected struct TailV4FulltestWorkerResult with 6 elements"},
        {"array of seven", bytes_of("\x97\xc3" + fields + "\xc0\xc0"),
         "invalid length 7, expected struct TailV4FulltestWorkerResult with 6 elements"},
    };
    for (const Case& c : cases) {
        try {
            decode_fulltest_reply(c.body);
            // Reached when nothing was thrown; without this line a wrongly accepted body would
            // pass unnoticed.
            ADD_FAILURE() << c.name << " decoded";
        } catch (const msgpack::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(FulltestScript, ProjectRootOnlyAsHexBytes) {
    // The quote, bracket and line feed in this root would end the Python string if pasted in as
    // text. Written as hex digits none of it appears literally, so the search for "evil" must find
    // nothing.
    const std::string script = fulltest_worker_script("/x\")\nimport evil #");
    EXPECT_EQ(script.rfind("#!/usr/bin/env python3\nimport os\nimport sys\n", 0), 0u);
    EXPECT_NE(script.find("os.environ.get(\"TAIL_V4_PROJECT_ROOT\", os.fsdecode(bytes.fromhex(\"" +
                          hex("/x\")\nimport evil #") + "\")))\n"),
              std::string::npos);
    EXPECT_EQ(script.find("evil"), std::string::npos);
    EXPECT_NE(script.find("from quorvane.tail_v4 import run_tail_v4_fulltest_worker\n"), std::string::npos);
    EXPECT_NE(script.find("if __name__ == \"__main__\":\n    run_tail_v4_fulltest_worker()\n"), std::string::npos);
}

TEST(FulltestWorkerPids, KillAllReachesRegisteredChildrenOnly) {
    auto registry = std::make_shared<WorkerPidRegistry>();
    // The children sleep for 30 s, far longer than the 5 s waits below, so an exit seen there
    // comes from a signal and not from the sleep running out.
    proc::Child kept = proc::spawn_child({"sleep", {"30"}, {}});
    proc::Child killed = proc::spawn_child({"sleep", {"30"}, {}});
    {
        // The guard registers the pid when it is built and removes it at the end of this block.
        // That leaves the first child running but unknown to the registry.
        TailV4WorkerPidGuard gone(registry, 0, kept.process);
    }
    TailV4WorkerPidGuard guard(registry, 1, killed.process);
    EXPECT_EQ(registry->pids(), std::vector<uint32_t>{static_cast<uint32_t>(killed.process->pid())});
    registry->kill_all();
    EXPECT_TRUE(proc::wait_for_exit(*killed.process, std::chrono::seconds(5), std::chrono::milliseconds(5)));
    // The first child must still run after kill_all. It is then killed directly, so the test
    // leaves no sleeping process behind.
    EXPECT_FALSE(kept.process->has_exited_unreaped());
    kept.process->signal(SIGKILL);
    EXPECT_TRUE(proc::wait_for_exit(*kept.process, std::chrono::seconds(5), std::chrono::milliseconds(5)));
}

namespace {

// A project root holding a minimal quorvane whose worker records the bytes of
// the first frame it reads and its script path, then ends.
struct FakeProject {
    proc::UniqueTempDir root = proc::UniqueTempDir::create("/tmp", "korvanta_fulltest_project_");
    // Built from root, so it must be declared after it: members are initialised in the order of
    // declaration.
    std::string out = root.path() + "/seen.txt";

    // The child learns the output path from the environment, so this must run before the worker
    // starts. The variable belongs to the whole process, and a second project would redirect the
    // output of the first.
    FakeProject() {
        std::filesystem::create_directories(root.path() + "/quorvane");
        write(root.path() + "/quorvane/__init__.py", "");
        write(root.path() + "/quorvane/tail_v4.py",
              "import os, sys\n"
              "def run_tail_v4_fulltest_worker():\n"
              "    data = sys.stdin.buffer.read(4)\n"
              "    with open(os.environ['FULLTEST_FAKE_OUT'], 'w') as f:\n"
              "        f.write(data.hex() + '\\n' + sys.argv[0])\n");
        ::setenv("FULLTEST_FAKE_OUT", out.c_str(), 1);
    }
    ~FakeProject() { std::filesystem::remove_all(root.path()); }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // Gives an empty text if the fake worker wrote nothing, and the caller's first check then
    // fails.
    std::string seen() const {
        std::ifstream in(out);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

}  // namespace

TEST(FulltestWorker, WithNothingToDoTheChildGetsOnlyTheStopFrame) {
    for (const bool stop_raised : {false, true}) {
        FakeProject project;
        // Two ways of having nothing to do: an empty queue with the flag down, or a waiting task
        // with the flag already raised.
        auto queue = std::make_shared<FulltestTaskQueue>(
            stop_raised ? std::deque<TailV4FulltestTask>{{"raw_gap5_A", "A", "raw", 5}} : std::deque<TailV4FulltestTask>{});
        auto stop = std::make_shared<std::atomic<bool>>(stop_raised);
        auto pids = std::make_shared<WorkerPidRegistry>();
        auto [sender, receiver] = channel::unbounded<FulltestMessage>();
        // Runs on the test's own thread. The checks below rely on the child having written its
        // file by the time this returns.
        run_tail_v4_fulltest_worker_process(0, queue, std::move(sender), stop, pids, "python3", "{}", false,
                                            project.root.path());
        // The sender was moved into the call, so Disconnected shows both that it is gone and that
        // no message was left in the channel.
        EXPECT_EQ(receiver.try_recv().status, channel::RecvStatus::Disconnected) << stop_raised;
        EXPECT_TRUE(pids->pids().empty());
        const std::string seen = project.seen();
        // Four zero bytes are a frame length of 0, the stop frame. As hex they take 8 characters,
        // plus the line feed that makes 9; the script path follows.
        ASSERT_EQ(seen.substr(0, 9), "00000000\n") << seen;
        const std::string script = seen.substr(9);
        EXPECT_EQ(script.rfind("/tmp/tail_v4_fulltest_", 0), 0u) << script;
        // The script path was valid while the child ran; afterwards both the file and its folder
        // must be gone.
        EXPECT_FALSE(proc::path_exists(script));
        EXPECT_FALSE(proc::path_exists(std::filesystem::path(script).parent_path().string()));
        EXPECT_EQ(queue->take_front().has_value(), stop_raised);  // a raised flag leaves the task queued
    }
}

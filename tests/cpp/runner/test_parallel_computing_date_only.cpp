/*
 * Checks the date-only runner in stages: the request frame, the decoding of a reply, the plan for
 * resuming, parts of the child script's text, and the collector that saves answers. The codec
 * tests start no child: they write MessagePack frames by hand and hand them to decode_reply, or
 * walk the encoder's output field by field. The collector tests fill a channel themselves, let
 * run_collector drain it, and then judge the run by what it leaves behind: the backup file, the
 * progress log and two shared flags.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "backup/backup_reader.hpp"
#include "core/msgpack.hpp"
#include "runner/parallel_computing_date_only.hpp"

using namespace korvanta;
using namespace korvanta::date_only;
using msgpack::Writer;

namespace {

// The span borrows the string's storage. A temporary may be passed directly inside a decode_reply
// call, because it lives until that full expression ends, but a span kept longer would dangle.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Turns the outcome into text so that one comparison covers both cases: a payload that decodes
// gives the marker "<no error>", which matches no expected message. Exceptions of other types pass
// through and fail the test.
std::string decode_error(const std::string& payload) {
    try {
        decode_reply(bytes(payload));
    } catch (const msgpack::DecodeError& e) {
        return e.what();
    }
    return "<no error>";
}

// {"result": {"date": d, "timestamp": t, "records": [{"code": c, "facs": [...]}, ...]}}
std::string map_reply(int64_t date, int64_t ts, const std::vector<std::pair<std::string, std::vector<double>>>& recs) {
    Writer w;
    // Headers state their entry counts before the entries, so a key added below needs its count
    // raised too. "result" must stay the sole outer key: the error test cuts a fixed number of
    // bytes off the front of this frame.
    w.map_header(1);
    w.str("result");
    w.map_header(3);
    w.str("date");
    w.integer(date);
    w.str("timestamp");
    w.integer(ts);
    w.str("records");
    w.array_header(static_cast<uint32_t>(recs.size()));
    for (const auto& [code, facs] : recs) {
        w.map_header(2);
        w.str("code");
        w.str(code);
        w.str("facs");
        w.array_header(static_cast<uint32_t>(facs.size()));
        // Values go out as float64, so decoding has to narrow them to float.
        for (double f : facs) w.float64(f);
    }
    return w.take();
}

}  // namespace

TEST(DateOnlyRequest, EncodesDateAndLengthInTheirSmallestForms) {
    const std::string payload = encode_request("def f(d): pass", 20240105, 3);
    msgpack::Reader r(payload);
    // A wrong count stops the test here, since the reads below depend on these exact entries in
    // this order.
    ASSERT_EQ(r.read_map_len(), 3u);
    EXPECT_EQ(r.read_string(), "python_code");
    EXPECT_EQ(r.read_string(), "def f(d): pass");
    EXPECT_EQ(r.read_string(), "task");
    ASSERT_EQ(r.read_map_len(), 1u);
    EXPECT_EQ(r.read_string(), "date");
    // The marker is inspected before read_i64 consumes it, because the returned value does not
    // tell its width. 20240105 is above 65535, so four bytes is the shortest form that holds it.
    EXPECT_EQ(static_cast<uint8_t>(payload[r.position()]), 0xce);  // uint 32
    EXPECT_EQ(r.read_i64(), 20240105);
    EXPECT_EQ(r.read_string(), "expected_result_length");
    EXPECT_EQ(static_cast<uint8_t>(payload[r.position()]), 0x03);  // positive fixint
    EXPECT_EQ(r.read_u64(), 3u);
    EXPECT_TRUE(r.at_end());
}

TEST(DateOnlyReply, MapAndArrayFormsDecodeToTheSameValues) {
    const DateOnlyWorkerResult m = decode_reply(bytes(map_reply(20240105, 1700000000123, {{"000001", {2.0, 1.5}}})));
    Writer w;  // [[date, timestamp, [[code, facs]]]] with an integer and a float64 element
    w.array_header(1);
    w.array_header(3);
    w.integer(20240105);
    w.integer(1700000000123);
    w.array_header(1);
    // In the array form position replaces the key: date, timestamp, records outside, then code and
    // factors inside.
    w.array_header(2);
    w.str("000001");
    w.array_header(2);
    // An integer is accepted where a float is expected: this 2 and the 2.0 of the map form both
    // become 2.0f.
    w.integer(2);
    w.float64(1.5);
    const DateOnlyWorkerResult a = decode_reply(bytes(w.bytes()));
    // Both results are held against literals and not against each other, so a mistake common to
    // the two forms would still show.
    for (const DateOnlyWorkerResult* r : {&m, &a}) {
        EXPECT_EQ(r->date, 20240105);
        EXPECT_EQ(r->timestamp, 1700000000123);
        ASSERT_EQ(r->records.size(), 1u);
        EXPECT_EQ(r->records[0].code, "000001");
        EXPECT_EQ(r->records[0].facs, (std::vector<float>{2.0f, 1.5f}));
    }
}

TEST(DateOnlyReply, EmptyRecordsExtraKeysAndFieldNumbers) {
    EXPECT_TRUE(decode_reply(bytes(map_reply(1, 2, {}))).records.empty());
    Writer w;  // field numbers as keys, plus an unknown text key
    w.map_header(1);
    // Key 0 stands for "result" here. In the inner map 0, 1 and 2 are date, timestamp and records,
    // sent in reverse to show that keys decide and not order.
    w.integer(0);
    w.map_header(4);
    // The unknown key holds an array, so the decoder must skip the nested value whole; otherwise
    // its nil would be taken for the next key.
    w.str("extra");
    w.array_header(1);
    w.nil();
    w.integer(2);
    w.array_header(0);
    w.integer(1);
    w.integer(7);
    w.integer(0);
    w.integer(20240105);
    const DateOnlyWorkerResult r = decode_reply(bytes(w.bytes()));
    EXPECT_EQ(r.date, 20240105);
    EXPECT_EQ(r.timestamp, 7);
}

TEST(DateOnlyReply, TheFunctionsErrorIsAnOptionalSecondField) {
    EXPECT_EQ(decode_reply(bytes(map_reply(1, 2, {}))).error, "");
    Writer w;
    w.map_header(2);
    // The error comes before the result, the reverse of the field order.
    w.str("error");
    w.str("ValueError: no data");
    w.str("result");
    // The cut removes 8 bytes: the map header, the string header and the six letters of "result".
    // What stays is the inner map, already encoded, so it is spliced in raw.
    w.raw(map_reply(20240105, 7, {}).substr(1 + 1 + 6));  // the result map of a one-entry wrapper
    const DateOnlyWorkerResult r = decode_reply(bytes(w.bytes()));
    EXPECT_EQ(r.error, "ValueError: no data");
    EXPECT_EQ(r.date, 20240105);
}

TEST(DateOnlyReply, FloatNarrowingKeepsInfinityAndNan) {
    // 1e40 is beyond the float maximum of about 3.4e38 and becomes infinity without an error. The
    // NaN needs isnan below because it compares unequal even to itself.
    const auto r = decode_reply(bytes(map_reply(1, 2, {{"a", {1e40, std::nan(""), 0.1}}})));
    const auto& f = r.records[0].facs;
    EXPECT_EQ(f[0], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(f[1]));
    EXPECT_EQ(f[2], 0.1f);
}

TEST(DateOnlyReply, MalformedRepliesGiveTheDecoderTexts) {
    // A reply without "timestamp".
    Writer missing;
    missing.map_header(1);
    missing.str("result");
    // The count matches the two entries that follow, so the frame itself is well formed and the
    // absent field is the sole reason for refusal.
    missing.map_header(2);
    missing.str("date");
    missing.integer(1);
    missing.str("records");
    missing.array_header(0);
    EXPECT_EQ(decode_error(missing.bytes()), "missing field `timestamp`");

    // A nil factor value.
    Writer nil_fac;
    nil_fac.array_header(1);
    nil_fac.array_header(3);
    nil_fac.integer(1);
    nil_fac.integer(2);
    nil_fac.array_header(1);
    nil_fac.array_header(2);
    nil_fac.str("a");
    nil_fac.array_header(1);
    nil_fac.nil();
    EXPECT_EQ(decode_error(nil_fac.bytes()), "invalid type: unit value, expected f32");

    // A CodeFacs of three elements, a float date, a repeated key, an empty frame.
    Writer long_rec;
    long_rec.array_header(1);
    long_rec.array_header(3);
    long_rec.integer(1);
    long_rec.integer(2);
    long_rec.array_header(1);
    long_rec.array_header(3);
    long_rec.str("a");
    long_rec.array_header(0);
    long_rec.integer(0);
    EXPECT_EQ(decode_error(long_rec.bytes()), "array had incorrect length, expected 2");

    Writer float_date;
    float_date.array_header(1);
    // Three elements are announced but the frame ends after the date. The expected text shows that
    // decoding stops at the first bad value, before the absent bytes matter.
    float_date.array_header(3);
    float_date.float64(1.5);
    EXPECT_EQ(decode_error(float_date.bytes()), "invalid type: floating point `1.5`, expected i64");

    Writer twice;
    twice.map_header(2);
    twice.str("result");
    twice.array_header(3);
    twice.integer(1);
    twice.integer(2);
    twice.array_header(0);
    twice.str("result");
    // With nil as the second value, the message shows that the repeated key is refused before its
    // value is looked at.
    twice.nil();
    EXPECT_EQ(decode_error(twice.bytes()), "duplicate field `result`");

    Writer short_result;
    short_result.array_header(1);
    short_result.array_header(2);
    short_result.integer(1);
    short_result.integer(2);
    EXPECT_EQ(decode_error(short_result.bytes()), "invalid length 2, expected struct DateOnlyWorkerResult with 3 elements");

    EXPECT_EQ(decode_error(""), "IO error while reading marker: failed to fill whole buffer");
    // 0x91 announces an array of one element that does not follow, which gives the same text as an
    // empty frame.
    EXPECT_EQ(decode_error(std::string("\x91", 1)), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(decode_error("\xa1x"), "invalid type: \"x\", expected struct SingleDateOnlyResultWrapper");
}

TEST(DateOnlyResume, PendingDatesKeepOrderAndDuplicatesAndSkipCompletedDates) {
    backup::TaskKeySet stored{{20240102, "000001"}, {20240102, "000002"}, {20240104, "000001"}, {20240199, "x"}};
    const std::vector<int64_t> dates{20240103, 20240102, 20240105, 20240103, 20240104};
    const ResumePlan plan = plan_resume(dates, stored);
    // One stored key is enough to drop a date, so 20240102 and 20240104 go, while the repeated
    // 20240103 stays twice.
    EXPECT_EQ(plan.pending, (std::vector<int64_t>{20240103, 20240105, 20240103}));
    // 20240199 counts although it was not requested, so completed and pending add up to 6 here for
    // a list of 5 dates.
    EXPECT_EQ(plan.completed, 3u);  // distinct stored dates, asked for or not
}

TEST(DateOnlyScript, FramesTravelOnAPrivateCopyOfStandardOutput) {
    const std::string script(child_script());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(script.rfind("#!/usr/bin/env python3\n", 0), 0u);
    EXPECT_NE(script.find("os.dup2(2, 1)"), std::string::npos);
    EXPECT_NE(script.find("MAX_MESSAGE_SIZE = 100 * 1024 * 1024"), std::string::npos);
}

// ---- the collector ------------------------------------------------------------------

namespace {

// Owns the folder and the two flags of one collector run. It must outlive the collector, since its
// destructor deletes the folder; the flags are shared so that a test can read them after the setup
// has been moved away.
struct CollectorRun {
    std::filesystem::path dir;
    std::string backup;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> restart = std::make_shared<std::atomic<bool>>(false);

    CollectorRun() {
        // Process id and object address together keep test processes running side by side, and two
        // live objects in one process, out of each other's folders.
        dir = std::filesystem::temp_directory_path() /
              ("date_only_collector_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        backup = (dir / "backup.bin").string();
    }
    ~CollectorRun() { std::filesystem::remove_all(dir); }

    parallel::CollectorSetup setup(channel::Receiver<parallel::Answer> rx, uint64_t pending, uint64_t batch) {
        parallel::CollectorSetup s;
        s.answers = std::move(rx);
        s.backup_file = backup;
        s.run_start = Clock::now();
        s.all_done = stop;
        s.restart_flag = restart;
        // Counts dates, one answer per date, and not records.
        s.total_tasks = pending;
        s.backup_batch_size = batch;
        s.save = parallel::backup_appender(backup, 2);
        s.restart_interval = 1;
        s.progress_log = true;
        return s;
    }

    // Read this after the collector has returned. A log that cannot be opened gives an empty list
    // and no error.
    std::vector<std::string> progress_lines() const {
        std::ifstream in(backup + ".progress.jsonl");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

// One answer stands for one whole date. The codes c0, c1 and so on differ within it, so saved
// records can be counted by their date and code; zero records still make an answer.
parallel::Answer reply_of(int64_t date, int records) {
    parallel::Answer r;
    for (int i = 0; i < records; ++i) r.results.push_back({date, "c" + std::to_string(i), 1, {1.0f, 2.0f}});
    return r;
}

}  // namespace

TEST(DateOnlyCollector, AnswersWithoutRecordsEndTheRunAndDatesAreNeverSplit) {
    CollectorRun run;
    auto [tx, rx] = channel::unbounded<parallel::Answer>();
    // Four dispatched dates: 3 records, none (an empty or undecodable
    // answer), 3 records, 3 records. The sender stays open: the collector
    // must end on the count of answers, not on a closed channel.
    tx.send(reply_of(20240102, 3));
    tx.send(reply_of(20240103, 0));
    tx.send(reply_of(20240104, 3));
    tx.send(reply_of(20240105, 3));
    std::thread t(run_collector, run.setup(std::move(rx), 4, 4));
    // If the collector waited for the channel to close, this join would hang, because tx is still
    // alive.
    t.join();
    EXPECT_TRUE(run.stop->load());
    EXPECT_TRUE(run.restart->load());  // restart_interval 1: raised after the first saved batch

    const auto keys = backup::read_existing_backup_with_filter(run.backup, std::nullopt);
    EXPECT_EQ(keys.size(), 9u);
    const auto lines = run.progress_lines();
    // With a batch size of 4 the counts run 3, 3, 6: the third answer passes the limit and its
    // date is saved whole. The last 3 records are saved at the end, which makes two batches but
    // adds no batch line. The date without records counts among the 3 completed ones.
    ASSERT_EQ(lines.size(), 3u);  // start, one batch (6 records: two whole dates), end
    EXPECT_NE(lines[0].find("\"backup_batch_size\":4,\"run_id\":"), std::string::npos);
    EXPECT_NE(lines[0].find("\"status\":\"started\",\"total_dates\":4,\"ts\":"), std::string::npos);
    EXPECT_NE(lines[1].find("{\"batch\":1,\"collected\":6,\"completed_dates\":3,\"elapsed\":"), std::string::npos);
    EXPECT_NE(lines[2].find("\"status\":\"completed\",\"total_batches_done\":2,\"total_collected\":9,"),
              std::string::npos);
}

TEST(DateOnlyCollector, EndsOnAClosedChannelAndSkipsAnUnwritableProgressLog) {
    CollectorRun run;
    auto [tx, rx] = channel::unbounded<parallel::Answer>();
    tx.send(reply_of(20240102, 1));
    // The answer already sent stays in the channel and is still received after the close.
    tx.reset();  // closed channel before every date was answered
    // Two dates are expected but one is answered, so the count cannot be what ends the run.
    parallel::CollectorSetup s = run.setup(std::move(rx), 2, 1);
    std::filesystem::create_directories(run.backup + ".progress.jsonl");  // cannot be opened as a file
    run_collector(std::move(s));
    EXPECT_FALSE(run.stop->load());  // ended on the closed channel, not on the count
    EXPECT_EQ(backup::read_existing_backup_with_filter(run.backup, std::nullopt).size(), 1u);
}

// The worker protocol's frames and codecs, the progress texts and the export
// folder rules of the factor pipeline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "factors/factor_pipeline.hpp"

using namespace korvanta;
using namespace korvanta::factors;

namespace {

// Owns both ends of a pipe. A test writes and reads on the same thread, so what it writes must fit
// the pipe's buffer, or the write would block with nobody reading.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void write(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_writer() {
        ::close(fds[1]);
        // Marks the end as closed, so the destructor does not close the number again after it may
        // have been given to another descriptor.
        fds[1] = -1;
    }
};

// Puts the payload's length before it as four little-endian bytes, so a 4-byte payload starts with
// 4, 0, 0, 0.
std::vector<uint8_t> framed(std::vector<uint8_t> payload) {
    const uint32_t n = payload.size();
    std::vector<uint8_t> out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Makes a single read of at most 65536 bytes, which blocks while the pipe is empty and its writer
// is open. An error or end of file gives an empty vector.
std::vector<uint8_t> read_all(int fd) {
    std::vector<uint8_t> out(1 << 16);
    const ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? n : 0);
    return out;
}

}  // namespace

// A message opens with a four-byte variant index. The task takes 4 + 8 for the date + 8 for the
// text's length + 6 for the code = 26 bytes. The init message takes 4 + (8 + 16) for the name + 64
// for eight parameters without a length + (8 + 250·8) for the dates + 8 = 2108.
TEST(WorkerProtocol, MessageSizesAndBytes) {
    EXPECT_EQ(encode(ResultMessage{ReadyMessage{}}), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(encode(TaskMessage{ShutdownMessage{}}), (std::vector<uint8_t>{2, 0, 0, 0}));
    const auto task = encode(TaskMessage{TaskRequest{20240105, "600000"}});
    ASSERT_EQ(task.size(), 26u);
    EXPECT_EQ(std::vector<uint8_t>(task.begin(), task.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(task.begin() + 12, task.begin() + 20), (std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(task.begin() + 20, task.end()), "600000");
    InitMessage init{"observable_order", {}, std::vector<int64_t>(250, 20240105), 61344};
    EXPECT_EQ(encode(TaskMessage{init}).size(), 2108u);
}

TEST(WorkerProtocol, RoundTripsAndTrailingBytes) {
    InitMessage init{"order_pair_hm90", {0.5, 0.25, 0.1, 3, 1.0, 2.0, 7, 2}, {20240104, 20240105}, 3740};
    EXPECT_EQ(std::get<InitMessage>(decode_task_message(encode(TaskMessage{init}))), init);
    // Holds a NaN, which is unequal to itself, so this record is compared field by field while the
    // others are compared whole.
    backup::TaskResult r{20240105, "000001", 17, {1.5f, NAN}};
    auto bytes = encode(ResultMessage{r});
    bytes.push_back(9);  // ignored
    const auto back = std::get<backup::TaskResult>(decode_result_message(bytes));
    EXPECT_EQ(back.code, "000001");
    EXPECT_EQ(back.timestamp, 17);
    EXPECT_EQ(back.facs[0], 1.5f);
    EXPECT_TRUE(std::isnan(back.facs[1]));
    ErrorMessage e{20240105, "000001", "boom"};
    EXPECT_EQ(std::get<ErrorMessage>(decode_result_message(encode(ResultMessage{e}))), e);
    FailedRowMessage f{20240105, "000001.SZ", "no day file"};
    EXPECT_EQ(std::get<FailedRowMessage>(decode_result_message(encode(ResultMessage{f}))), f);
}

TEST(WorkerProtocol, BadPayloadsAreDecodingErrors) {
    // In the fourth payload the announced text length is 2^64 - 1, so adding it to the read
    // position would wrap; it has to be held against the bytes that are left.
    const std::vector<std::vector<uint8_t>> bad = {
        {1, 0, 0},                                             // shorter than a variant
        {4, 0, 0, 0},                                          // unknown variant
        {0, 0, 0, 0, 1, 2},                                    // ends inside a field
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255},  // text beyond the end
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff},              // code not UTF-8
    };
    for (const auto& p : bad) EXPECT_THROW(decode_result_message(p), Error);
}

TEST(WorkerProtocol, FramesAreWrittenWholeAndFlushed) {
    Pipe pipe;
    FrameWriter w(pipe.fds[1]);
    std::string error;
    ASSERT_TRUE(ipc_write(w, TaskMessage{ShutdownMessage{}}, error));
    // Read while `w` is still alive, so the bytes cannot owe their arrival to its destructor. The
    // first four are the frame's length, the next four the payload.
    EXPECT_EQ(read_all(pipe.fds[0]), (std::vector<uint8_t>{4, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(WorkerProtocol, ReadFailures) {
    {
        Pipe pipe;
        pipe.write({0, 0, 0, 0});
        FrameReader r(pipe.fds[0]);
        std::string error;
        EXPECT_FALSE(ipc_read_result(r, error));
        EXPECT_EQ(error, kZeroLengthText);
    }
    {
        // A huge announced length fails before anything is allocated or read.
        Pipe pipe;
        // Little-endian 0xfffffff0, about 4 GiB. The writing end stays open and no payload
        // follows, so a reader that went on to wait for one would hang here.
        pipe.write({0xf0, 0xff, 0xff, 0xff});
        FrameReader r(pipe.fds[0]);
        std::string error;
        EXPECT_FALSE(ipc_read_result(r, error));
        EXPECT_NE(error.find("exceeds"), std::string::npos);
    }
    {
        Pipe pipe;
        pipe.write(framed(encode(ResultMessage{ReadyMessage{}})));
        pipe.write({9, 0, 0, 0, 0});  // cut short
        // Gives the reader an end of file inside the second frame, which announced 9 bytes and
        // holds one; with the writer open it would wait for the rest. The whole frame before it
        // must still be delivered.
        pipe.close_writer();
        FrameReader r(pipe.fds[0]);
        std::string error;
        auto first = ipc_read_result(r, error);
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::holds_alternative<ReadyMessage>(*first));
        EXPECT_FALSE(ipc_read_result(r, error));
    }
}

// The unit is chosen before rounding: 3599 seconds is still under an hour, and its 59.98 minutes
// round to "60m" rather than "1.0h".
TEST(Progress, EtaTexts) {
    EXPECT_EQ(fmt_eta(59.4), "59s");
    EXPECT_EQ(fmt_eta(60), "1m");
    EXPECT_EQ(fmt_eta(3599), "60m");
    EXPECT_EQ(fmt_eta(3600), "1.0h");
    EXPECT_EQ(fmt_eta(5400), "1.5h");
    EXPECT_EQ(fmt_eta(NAN), "N/A");
}

// Overall, 120 tasks in 60 s is 2/s, so the 360 left take 180 s. With no batch times the recent
// estimate is N/A.
TEST(Progress, LineWithGlobalAndRecentEstimates) {
    EXPECT_EQ(progress_line(120, 480, 60, 500, {}),
              "📊 进度: 120/480 (25.0%), 速度: 2/s, 已用: 1m, 预估剩余(全局): 3m, 预估剩余(近5批): N/A");
    const std::vector<double> seconds = {30, 30, 40};
    // Three batches of 500 in 100 s make 15/s, so the 3000 left take 200 s, shown as 3m.
    EXPECT_NE(progress_line(1000, 4000, 60, 500, seconds).find("预估剩余(近5批): 3m"), std::string::npos);
}

// Only the exact names "." and ".." are refused for their dots, so "..f" passes. A slash would
// lead to another folder, and a NUL would end the path early in system calls; the explicit length
// 3 keeps that NUL in the string.
TEST(Export, NamesThatStayInsideTheFolder) {
    for (const char* bad : {"", ".", "..", "a/b", "/x"}) EXPECT_FALSE(is_safe_export_name(bad)) << bad;
    EXPECT_FALSE(is_safe_export_name(std::string("a\0b", 3)));
    for (const char* good : {"f0", "..f", "a.b", "因子"}) EXPECT_TRUE(is_safe_export_name(good)) << good;
}

// The folder is named by what follows "backup_" once the last extension alone is gone, so
// "backup_x.tar.gz" gives "x.tar". A trailing slash on the path does not matter. A name without
// the prefix, or no name at all, gives "factors", while an empty rest leaves the root itself.
TEST(Export, DefaultFolderNameRule) {
    EXPECT_EQ(default_export_dir("/r/", "/data/backup_abc.bin"), "/r/abc");
    EXPECT_EQ(default_export_dir("/r", "/data/backup_abc.bin"), "/r/abc");
    EXPECT_EQ(default_export_dir("/r/", "res.bin"), "/r/factors");
    EXPECT_EQ(default_export_dir("/r/", "backup_.bin"), "/r/");
    EXPECT_EQ(default_export_dir("/r/", "/data/backup_x.tar.gz"), "/r/x.tar");
    EXPECT_EQ(default_export_dir("/r/", "/data/backup_dir/"), "/r/dir");
    EXPECT_EQ(default_export_dir("/r/", ""), "/r/factors");
    EXPECT_EQ(default_export_dir("/r/", ".."), "/r/factors");
}

TEST(Rows, ColumnNames) {
    const auto names = build_col_names();
    ASSERT_EQ(names.size(), 147u);
    EXPECT_EQ(names[0], "imb1_mean");
    EXPECT_EQ(names[59], "r20_abs_trend");
    EXPECT_EQ(names[60], "pvol");
    EXPECT_EQ(names[73], "od_raw_mean");
    EXPECT_EQ(names[146], "btr");
}

// Failed rows wait for the first success and are then handed on ahead of it,
// NaN-filled; a run without a success hands on nothing and names its first failure.
TEST(FailedRows, HeldUntilTheFirstSuccess) {
    // Two factors per row, and a sink that holds no success yet.
    FailedRowGate gate(2, parallel::SuccessRule(false));
    std::vector<backup::TaskResult> out;
    gate.pass({20240105, "000001.SZ", 0, {}}, "no day file", out);
    gate.pass({20240105, "600000.SH", 0, {}}, "no day file either", out);
    EXPECT_TRUE(out.empty());
    RunEnd end;
    end.count(gate);
    // The argument is the number of tasks in the run; the text quotes the first failure, not the
    // latest.
    EXPECT_EQ(end.nothing_succeeded(2).value(),
              "no task succeeded: 2 of 2 tasks failed (first: [20240105, \"000001.SZ\"]: no day file); none of "
              "their rows was stored and no stored task has succeeded, so a run with the mistake mended computes "
              "them");
    // An empty reason marks a success. It releases the two held rows ahead of itself, and the
    // later failure then goes straight through, which makes four rows.
    gate.pass({20240108, "000001", 7, {1.0f, 2.0f}}, "", out);
    gate.pass({20240108, "600000", 0, {}}, "late", out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].code, "000001.SZ");
    EXPECT_TRUE(std::isnan(out[0].facs[0]) && std::isnan(out[1].facs[1]) && out[1].facs.size() == 2);
    EXPECT_EQ(out[2].timestamp, 7);
    EXPECT_EQ(out[3].code, "600000");
    // Counting the same gate again replaces the earlier figures: 3 failures, not 2 + 3.
    end.count(gate);
    EXPECT_EQ(end.failed, 3u);
    EXPECT_EQ(end.succeeded, 1u);
    EXPECT_FALSE(end.nothing_succeeded(4));
    end = {};
    EXPECT_FALSE(end.nothing_succeeded(0));  // nothing ran: no failure
}

// A resume of a sink that holds a success: failures go on at once, and a
// run of nothing but failures ends as any other.
TEST(FailedRows, StoredAtOnceWhenTheSinkHoldsASuccess) {
    FailedRowGate gate(2, parallel::SuccessRule(true));
    std::vector<backup::TaskResult> out;
    gate.pass(failure_record(20240105, "000001", 2), "no day file", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, "000001");
    RunEnd end;
    end.count(gate);
    EXPECT_TRUE(end.failures_stored());
    // The one task failed, yet its row is stored, so the run does not end with the error for a run
    // without successes.
    EXPECT_FALSE(end.nothing_succeeded(1));
}

// Mutation fuzzing of the column-block cache files, the level-2 day files
// and the children's reply frames.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_parquet_export.hpp"
#include "backup/backup_writer.hpp"
#include "core/msgpack.hpp"
#include "fuzz/fuzz_support.hpp"
#include "level2/fast_csv_reader.hpp"
#include "level2/observable_order_metrics.hpp"
#include "runner/parallel_computing/reply.hpp"
#include "runner/parallel_computing/worker.hpp"
#include "runner/parallel_computing_date_only.hpp"

namespace {

using fuzz::Bytes;
namespace bk = korvanta::backup;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string_view text_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- column-block cache -------------------------------------------------------------

TEST(FuzzColumnCache, EveryCacheFileDamagedGivesAResultOrItsError) {
    const fuzz::TempDir dir;
    const std::string backup = dir.file("b.bin");
    std::vector<bk::TaskResult> rs;
    const char* codes[] = {"000001", "600000", "300750"};
    // Three dates by three codes: i / 3 picks the date and i % 3 the code, so each (date, code)
    // pair occurs once.
    for (int i = 0; i < 9; ++i) {
        std::vector<float> facs(40);
        // Row i holds i * 100 + k in column k, so row 2, column 17 is 217; the values are small
        // integers that a float stores exactly.
        for (size_t k = 0; k < facs.size(); ++k) facs[k] = static_cast<float>(i * 100 + static_cast<int>(k));
        rs.push_back({20240101 + i / 3, codes[i % 3], 1700000000000 + i, facs});
    }
    bk::save_results_to_backup(rs, backup, 40);
    // A width of 16 splits the 40 columns into blocks of 16, 16 and 8, the three blocks counted
    // below.
    const bk::BuildResult built = bk::build_cache_internal(backup, 16, true, std::nullopt);

    // The bytes are all read before any file is damaged, so each sample is a sound copy that can
    // be written back later.
    std::vector<fuzz::Sample> samples;
    for (const auto& entry : fs::directory_iterator(built.cache_dir)) {
        const std::string name = entry.path().filename().string();
        // Manifest: version, the source's size, counts, block width; blocks:
        // the raw size before the frame.
        std::vector<size_t> fields = name == "manifest.bin" ? std::vector<size_t>{8, 12, 28, 36, 40, 44, 48, 52, 56}
                                                            : std::vector<size_t>{0, 4};
        samples.push_back({name, fuzz::read_file(entry.path().string()), fields});
    }
    // Guards against a cache with fewer files, for which the loop below would pass while testing
    // less.
    ASSERT_GE(samples.size(), 7u);  // manifest, keys, two dictionaries, three blocks
    fs::create_directory(dir.file("out"));

    for (const fuzz::Sample& s : samples) {
        const std::string path = built.cache_dir + "/" + s.name;
        bk::on_dedicated_pool(2, "fuzz pool: ", [&] {
        // Half the usual budget, since the whole loop runs again for each cache file.
        fuzz::fuzz_samples({s}, fuzz::iterations(200) / 2, [&](const Bytes& input) {
            fuzz::write_file(path, input);
            // The inner attempts need the manifest, so they run only for inputs that
            // open_cache_dir accepts; they then use that manifest even if it came from damaged
            // bytes.
            fuzz::attempt("open_cache_dir", [&] {
                const bk::CacheManifest m = bk::open_cache_dir(built.cache_dir);
                // One column from each block: 0 in the first, 17 in the second (16 to 31) and 39,
                // the last column, in the short third.
                for (uint64_t k : {0, 17, 39}) fuzz::attempt("read_compact_column", [&] {
                    bk::read_compact_column(built.cache_dir, m, k);
                });
                fuzz::attempt("read_codebook", [&] { bk::read_codebook(built.cache_dir, m); });
                fuzz::attempt("export_single_column", [&] {
                    (void)bk::export_single_column(bk::check_cache(built.cache_dir, m), {}, 17, "f", dir.file("out"));
                });
            });
            // Starts from the backup path instead of the cache directory, and stands outside the
            // attempt above, so it doesn't depend on a manifest having been opened there. The read
            // uses the location and manifest that ensure_cache returns.
            fuzz::attempt("ensure_cache", [&] {
                const bk::CacheLocation at = bk::ensure_cache(backup, false);
                bk::read_compact_column(at.cache_dir, at.manifest, 5);
            });
        });
        });
        // Puts the sound bytes back before the next file's turn, so that one file at a time is
        // damaged.
        fuzz::write_file(path, s.bytes);
    }
}

// ---- level-2 day files ------------------------------------------------------------------

std::string trade_line(int64_t us, const char* flag, const char* price, int n) {
    // Fifteen fields, matching the named header in the first level-2 test: the time at index 4,
    // price at 7, flag at 10, and the ask and bid numbers at 13 and 14. The turnover stays 3150
    // (300 × 10.5) even for rows priced 10.51.
    return "0,1,2,3," + std::to_string(us) + ",5,6," + price + ",300,3150," + flag + ",11,12," +
           std::to_string(700 + n) + "," + std::to_string(800 + n) + "\n";
}

std::string market_line(int64_t us) {
    std::string line;
    // Builds 61 fields. Index 4 is the time, 21 to 40 alternate between 10.01 at odd and 200 at
    // even indices, and the others hold their own index, which makes a shifted column easy to
    // spot.
    for (size_t i = 0; i < 61; ++i) {
        if (i) line += ',';
        if (i == 4) line += std::to_string(us);
        else if (i >= 21 && i < 41) line += (i % 2 ? "10.01" : "200");
        else line += std::to_string(i);
    }
    return line + "\n";
}

TEST(FuzzLevel2, DayFileTextGivesRecordsWhateverItHolds) {
    constexpr int64_t kMorning = 1'704'418'200'000'000;  // 09:30 in Beijing
    std::string trades = "a,b,c,d,time,f,g,price,volume,turnover,flag,l,m,ask,bid\n";
    // Flag 83 falls on rows 0, 3, 6 and 9 and price 10.51 on rows 0, 4 and 8, so the two patterns
    // coincide only on row 0.
    for (int i = 0; i < 12; ++i)
        trades += trade_line(kMorning + int64_t{i} * 1'000'000, i % 3 ? "66" : "83", i % 4 ? "10.5" : "10.51", i);
    std::string market = "header\n";
    for (int i = 0; i < 4; ++i) market += market_line(kMorning + int64_t{i} * 3'000'000);
    const std::vector<fuzz::Sample> trade_samples = {{"trades", bytes_of(trades), {}}};
    const std::vector<fuzz::Sample> market_samples = {{"market", bytes_of(market), {}}};
    namespace l2 = korvanta::level2;
    fuzz::fuzz_samples(trade_samples, fuzz::iterations(200) * 4, [&](const Bytes& input) {
        // Each damaged text is parsed four times: with n as 1 and as 3, and for each n with the
        // two switches one way and then swapped.
        for (size_t n : {1, 3}) {
            fuzz::attempt("parse_trade_text", [&] { l2::parse_trade_text(text_of(input), n, false, true); });
            fuzz::attempt("parse_trade_text", [&] { l2::parse_trade_text(text_of(input), n, true, false); });
        }
    });
    fuzz::fuzz_samples(market_samples, fuzz::iterations(200) * 4, [&](const Bytes& input) {
        for (size_t n : {1, 3}) {
            fuzz::attempt("parse_market_text", [&] { l2::parse_market_text(text_of(input), n, false, true); });
            fuzz::attempt("parse_market_text", [&] { l2::parse_market_text(text_of(input), n, true, false); });
        }
    });
}

TEST(FuzzLevel2, DayFilesGiveTheMetricsOrTheirError) {
    // The observable metrics on damaged day files: rows out of order are
    // refused (the lines named by reading the file again), other text gives
    // the metrics or the readers' errors.
    constexpr int64_t kMorning = 1'704'418'200'000'000;  // 09:30 in Beijing
    std::string trades = "header\n";
    // Flag, price and order numbers follow i and not i % 7, so the second pass repeats the times
    // without copying the rows: row 7 has the time of row 0, but flag 66 instead of 83.
    for (int i = 0; i < 14; ++i)  // the day twice over: time runs back at the eighth row
        trades += trade_line(kMorning + int64_t{i % 7} * 3'000'000, i % 3 ? "66" : "83", i % 4 ? "10.5" : "10.51", i);
    std::string market = "header\n";
    // Thirty snapshots reach 87 s past the start, well beyond the last trade at 18 s.
    for (int i = 0; i < 30; ++i) market += market_line(kMorning + int64_t{i} * 3'000'000);
    const fuzz::TempDir dir;
    namespace l2 = korvanta::level2;
    const std::string trade_path = dir.path() + "/20240105/transaction/000001_20240105_transaction.csv";
    const std::string market_path = dir.path() + "/20240105/market_data/000001_20240105_market_data.csv";
    fs::create_directories(fs::path(trade_path).parent_path());
    fs::create_directories(fs::path(market_path).parent_path());
    // Written once and left sound; the loop below damages only the trades.
    fuzz::write_file(market_path, bytes_of(market));
    const char* previous = std::getenv(l2::kRootVariable);
    // The text is copied before setenv, which may invalidate the pointer. Afterwards previous is
    // only tested for null, to tell an unset variable from an empty one.
    const std::string saved = previous ? previous : "";
    ::setenv(l2::kRootVariable, dir.path().c_str(), 1);
    fuzz::fuzz_samples({{"trades out of order", bytes_of(trades), {}}}, fuzz::iterations(100), [&](const Bytes& input) {
        fuzz::write_file(trade_path, input);
        fuzz::attempt("compute_observable_order_metrics",
                      [&] { (void)l2::compute_observable_order_metrics("000001", 20240105, {}); });
    });
    if (previous) ::setenv(l2::kRootVariable, saved.c_str(), 1);
    else ::unsetenv(l2::kRootVariable);
}

// ---- reply frames ---------------------------------------------------------------------------

namespace mp = korvanta::msgpack;

// Encodes one result in either of two shapes: a map with the keys date, code, timestamp and facs,
// or a bare array of the same four values. The array has no keys, so the order of the writes below
// is its meaning and must not change.
Bytes queue_reply(bool array_form) {
    mp::Writer w;
    w.map_header(2);
    w.str("result");
    if (array_form) {
        w.array_header(4);
    } else {
        // A map header counts pairs, so 4 is right for both shapes although the map writes eight
        // items.
        w.map_header(4);
        w.str("date");
    }
    w.integer(20240102);
    if (!array_form) w.str("code");
    w.str("000001");
    if (!array_form) w.str("timestamp");
    w.integer(1700000000000);
    if (!array_form) w.str("facs");
    // Three number encodings in one list, so that mutation starts from a float64, a float32 and an
    // integer.
    w.array_header(3);
    w.float64(1.5);
    w.float32(-2.0f);
    w.integer(7);
    // Second key of the outer map; removing it means lowering map_header(2) above, or the frame
    // would end early.
    w.str("exiting");
    w.boolean(false);
    return bytes_of(w.bytes());
}

// One date with a list of records, each a map of its own. The outer map has a single key here,
// unlike the queue reply with its "exiting" flag.
Bytes date_only_reply() {
    mp::Writer w;
    w.map_header(1);
    w.str("result");
    w.map_header(3);
    w.str("date");
    w.integer(20240102);
    w.str("timestamp");
    w.integer(1700000000000);
    w.str("records");
    w.array_header(2);
    for (const char* code : {"000001", "600000"}) {
        w.map_header(2);
        w.str("code");
        w.str(code);
        w.str("facs");
        w.array_header(2);
        w.float64(0.5);
        // A missing factor, so the seed itself reaches the decoder's nil case.
        w.nil();
    }
    return bytes_of(w.bytes());
}

// A frame read from a pipe that holds `bytes` and then ends.
void read_frame_from(const Bytes& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Writing happens on a thread of its own because an input larger than the pipe's buffer would
    // block a single thread before it began to read. The destructor also runs when decoding
    // throws, and must close the read end before joining: if the reader stopped early, the writer
    // could otherwise wait forever for space.
    struct Writer {
        std::thread t;
        int read_end;
        ~Writer() {
            ::close(read_end);  // a writer still blocked ends with EPIPE
            t.join();
        }
    } writer{std::thread([&bytes, fd = fds[1]] {
                 // The descriptor is captured by value but bytes by reference, which holds because
                 // the join comes before this function returns. The write's error text is dropped,
                 // since a reader that gives up early is an expected case. Closing the write end
                 // afterwards is what lets the reader see the end of the data.
                 std::string error;
                 korvanta::proc::write_all(fd, bytes, error);
                 ::close(fd);
             }),
             fds[0]};
    const korvanta::parallel::ReplyFrame frame = korvanta::parallel::read_reply_frame(fds[0]);
    // The payload is decoded only when the frame reports no failure.
    if (frame.failure.empty()) korvanta::parallel::decode_single_result(frame.payload);
}

TEST(FuzzReplies, ReplyFramesGiveAResultOrTheDecodersText) {
    ::signal(SIGPIPE, SIG_IGN);  // as in the interpreter: a closed pipe is an error, not the end
    const std::vector<fuzz::Sample> samples = {
        {"queue map", queue_reply(false), {}}, {"queue array", queue_reply(true), {}},
        {"date-only", date_only_reply(), {}}};
    // Every input goes to all the decoders, whichever sample it came from, so a date-only reply
    // also meets the single-result decoder and the reverse.
    fuzz::fuzz_samples(samples, fuzz::iterations(200) * 4, [&](const Bytes& input) {
        korvanta::parallel::decode_single_result(input);  // never throws: the text is the failure
        fuzz::attempt("decode_reply", [&] { korvanta::date_only::decode_reply(input); });
        // The loop leaves only at the end of the bytes or by an exception, so skip has to consume
        // something on each call or the test would hang. The reader looks at input's own bytes.
        fuzz::attempt("Reader::skip", [&] {
            mp::Reader r(std::span<const uint8_t>(input.data(), input.size()));
            while (!r.at_end()) r.skip();
        });
    });
    // The frame around a reply: a length prefix, huge and negative ones included.
    Bytes framed = {0, 0, 0, 0};
    const Bytes payload = queue_reply(false);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    // Copies the length in the host's byte order into the four bytes reserved at the front.
    std::memcpy(framed.data(), &n, 4);
    framed.insert(framed.end(), payload.begin(), payload.end());
    // The 0 marks the offset of the length prefix in the frame.
    fuzz::fuzz_samples({{"frame", framed, {0}}}, fuzz::iterations(200), [&](const Bytes& input) { read_frame_from(input); });
}

}  // namespace

namespace {

TEST(FuzzReplies, AFrameLongerThanItsBytesCostsOnlyWhatArrived) {
    ::signal(SIGPIPE, SIG_IGN);
    // Four bytes of prefix and sixteen of payload. Read as a little-endian 32-bit number, the
    // prefix 00 00 00 0f claims 251,658,240 bytes.
    Bytes framed(20, 0x90);  // 251 MiB claimed, 16 bytes sent
    framed[0] = framed[1] = framed[2] = 0;
    framed[3] = 0x0f;
    EXPECT_EQ(fuzz::run_one("short frame", 0, framed, [&] {
                  int fds[2];
                  // An ASSERT that fails here returns from the lambda only, not from the test.
                  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                  std::string error;
                  // Twenty bytes fit in the pipe's buffer, so no writer thread is needed. The
                  // write end is closed before reading; left open, it would keep the reader
                  // waiting for the rest.
                  ASSERT_TRUE(korvanta::proc::write_all(fds[1], framed, error));
                  ::close(fds[1]);
                  const auto frame = korvanta::parallel::read_reply_frame(fds[0]);
                  ::close(fds[0]);
                  // A short frame is reported through the frame's two texts and not by a throw,
                  // which is why the outcome expected below is Result.
                  EXPECT_EQ(frame.failure, "读取结果数据失败");
                  EXPECT_EQ(frame.error, "failed to fill whole buffer");
              }),
              fuzz::Outcome::Result);
}

}  // namespace

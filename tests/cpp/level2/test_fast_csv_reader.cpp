/*
 * Checks the reading of level-2 CSV text from the bottom up: number and time fields, then one
 * trade or market line, then complete texts cut into chunks, and last the choice of data file and
 * chunk count. Small builders write lines with known values at known positions, so an expected
 * number can be traced to its column. The chunk tests take one undivided parse as the reference
 * and demand the same bytes for other chunk counts. The path tests share a fixture that owns a
 * temporary directory and the root environment variable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>

#include "core/utf8.hpp"
#include "error_text.hpp"
#include "error.hpp"
#include "level2/fast_csv_reader.hpp"

namespace l2 = korvanta::level2;
namespace fs = std::filesystem;

namespace {

struct NumberCase {
    const char* field;
    double expected;  // NaN: expect NaN
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.field << '"'; }

class NumberRule : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberRule, ReadsFieldAsDocumented) {
    const auto& c = GetParam();
    const double v = l2::parse_f64_fast(c.field);
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm it. Other values are compared
    // exactly, with no tolerance.
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(v)) << c.field << " -> " << v;
    else EXPECT_EQ(v, c.expected) << c.field;
}

const double kNaN = std::nan("");

// Blanks, tabs and a carriage return around the number are ignored, and an empty field or a lone
// point reads 0. A second point ends the number, so 1.2.3 gives 1.2, while a misplaced sign or an
// exponent without digits gives NaN. 1e400 is beyond double and becomes infinity. The last literal
// is written in two pieces because the hex escape would otherwise swallow the digit 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, NumberRule,
    testing::Values(NumberCase{"12.5", 12.5}, NumberCase{"1.25e1", 12.5}, NumberCase{" 12.5", 12.5},
                    NumberCase{"12.5 ", 12.5}, NumberCase{"\t12.5\r", 12.5}, NumberCase{"abc", kNaN},
                    NumberCase{"", 0.0}, NumberCase{"-3", -3.0}, NumberCase{"+7", 7.0},
                    NumberCase{"1.2.3", 1.2}, NumberCase{".", 0.0}, NumberCase{"-.5", -0.5},
                    NumberCase{"5.", 5.0}, NumberCase{"1e", kNaN}, NumberCase{"1-2", kNaN},
                    NumberCase{"--1", kNaN}, NumberCase{"+1e+2", 100.0}, NumberCase{"1E-2", 0.01},
                    NumberCase{"1e400", INFINITY}, NumberCase{" +2 ", 2.0}, NumberCase{" +-2", kNaN},
                    NumberCase{"\xff" "1", kNaN}));

// Integer parsing has no failure value: text without digits gives 0, so a caller cannot tell abc
// from a real 0.
TEST(IntegerRule, SkipsSpacesStopsAtFirstOtherByteAndWraps) {
    EXPECT_EQ(l2::parse_i64_fast("  42x7"), 42);
    EXPECT_EQ(l2::parse_i64_fast("-17"), -17);
    EXPECT_EQ(l2::parse_i64_fast("   "), 0);
    EXPECT_EQ(l2::parse_i64_fast("abc"), 0);
    EXPECT_EQ(l2::parse_i64_fast("18446744073709551617"), 1);  // 2^64 + 1 wraps
    EXPECT_EQ(l2::parse_i32_fast("4294967362"), 66);             // 2^32 + 66 wraps
}

TEST(TimeConversion, ExchangeMicrosecondsToChinaClockSeconds) {
    // 2024-01-05 01:30:00 UTC is 09:30:00 in Beijing.
    EXPECT_EQ(l2::time_sec_of(1'704'418'200'000'000), 1'704'447'000.0);
    EXPECT_EQ(l2::second_of_day(1'704'418'200'000'000), 34'200);
    EXPECT_EQ(l2::time_sec_of(0), 28'800.0);
    EXPECT_EQ(l2::second_of_day(-1'000'000), 28'799);  // before the epoch stays in [0, 86400)
}

// A trade line: fields 4 (time), 7-10 (price, volume, turnover, flag), 13 (ask), 14 (bid).
std::string trade_line(int64_t us, const std::string& flag, const std::string& price = "10.5") {
    return "0,1,2,3," + std::to_string(us) + ",5,6," + price + ",300,3150," + flag + ",11,12,777,888";
}

constexpr int64_t kDay = 1'704'412'800'000'000;  // 2024-01-05 00:00 UTC = 08:00 Beijing
// Hours count from 8 because kDay already stands at 08:00 Beijing: 10:00:00 is kDay plus 7,200 s.
// The cast makes the sum 64-bit before it is scaled to microseconds, where an int would overflow.
int64_t at_clock(int h, int m, int s) { return kDay + (int64_t(h - 8) * 3600 + m * 60 + s) * 1'000'000; }

TEST(TradeLine, FieldsAndFilters) {
    // The first flag keeps cancellations, the second turns on the session windows and the lunch
    // adjustment.
    auto r = l2::parse_line(trade_line(at_clock(10, 0, 0), "66"), false, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->price, 10.5f);
    EXPECT_EQ(r->volume, 300.f);
    EXPECT_EQ(r->turnover, 3150.f);
    EXPECT_EQ(r->flag, 66);
    EXPECT_EQ(r->ask_order, 777);
    EXPECT_EQ(r->bid_order, 888);

    EXPECT_FALSE(l2::parse_line(trade_line(at_clock(10, 0, 0), "32"), false, false));
    auto kept = l2::parse_line(trade_line(at_clock(10, 0, 0), "32"), true, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->flag, 32);
    // Only the exact text "32" is a cancellation.
    EXPECT_TRUE(l2::parse_line(trade_line(at_clock(10, 0, 0), " 32"), false, false));
}

TEST(TradeLine, AfternoonAdjustmentWindows) {
    auto t = [](int h, int m, int s) { return l2::parse_line(trade_line(at_clock(h, m, s), "66"), false, true); };
    ASSERT_TRUE(t(13, 0, 0) && t(11, 30, 0));
    // The 5,400 s lunch break disappears from the record time: 13:00:00 and 11:30:00 end up equal,
    // so the afternoon continues where the morning stops.
    EXPECT_EQ(t(13, 0, 0)->time_sec, t(11, 30, 0)->time_sec);
    EXPECT_TRUE(t(14, 57, 0));
    EXPECT_TRUE(t(9, 30, 0));
    EXPECT_FALSE(t(14, 57, 1));
    EXPECT_FALSE(t(9, 25, 0));
    EXPECT_FALSE(t(12, 0, 0));
    // Without the adjustment an empty time field is kept at 28,800.
    auto r = l2::parse_line("a,b,c,d,,f,g,1,2,3,66,x,y,1,2", false, false);
    // An empty time reads as 0 microseconds, which is 08:00 on the China clock. With the
    // adjustment on, this lies outside the session windows and the line is dropped.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->time_sec, 28'800.0);
    EXPECT_FALSE(l2::parse_line("a,b,c,d,,f,g,1,2,3,66,x,y,1,2", false, true));
}

TEST(TradeLine, ShortLineReadsMissingFieldsEmpty) {
    auto r = l2::parse_line("0,1,2,3,5000000,5,6,9.5", false, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->price, 9.5f);
    EXPECT_EQ(r->volume, 0.f);
    EXPECT_EQ(r->flag, 0);
    EXPECT_EQ(r->bid_order, 0);
}

// Builds a snapshot line whose fields hold their own index, apart from 4, 21 and 23, which carry
// the time and the best ask and bid price. A value in the record thus names the column it came
// from. A small field count ends the line early and drops the arguments whose positions lie beyond
// it.
std::string market_line(int64_t us, const std::string& ask1, const std::string& bid1, size_t fields = 61) {
    std::string line;
    for (size_t i = 0; i < fields; ++i) {
        if (i) line += ',';
        if (i == 4) line += std::to_string(us);
        else if (i == 21) line += ask1;
        else if (i == 23) line += bid1;
        else line += std::to_string(i);
    }
    return line;
}

TEST(MarketLine, LevelsAndFilters) {
    const int64_t t = at_clock(10, 0, 0);
    auto r = l2::parse_market_line(market_line(t, "10.1", "10.0"), false, false);
    ASSERT_TRUE(r);
    // Ten levels follow from field 21 on in groups of four: ask price, ask volume, bid price, bid
    // volume. Level k starts at 21 + 4k, so for k = 9 the ask price is field 57 and the bid volume
    // field 60, the last of the 61.
    EXPECT_EQ(r->ask_prcs[0], 10.1f);
    EXPECT_EQ(r->ask_vols[0], 22.f);
    EXPECT_EQ(r->bid_prcs[0], 10.0f);
    EXPECT_EQ(r->bid_vols[9], 60.f);
    EXPECT_EQ(r->ask_prcs[9], 57.f);
    EXPECT_EQ(r->last_prc, 6.f);
    EXPECT_EQ(r->volume, 14.f);
    EXPECT_EQ(r->turnover, 15.f);
    EXPECT_EQ(r->ask_ref_vol, 19.f);
    EXPECT_EQ(r->bid_ref_vol, 20.f);

    // A zero best price on either side drops the snapshot. The first flag keeps such books, but a
    // time field of 0 is dropped even then.
    EXPECT_FALSE(l2::parse_market_line(market_line(t, "0", "10.0"), false, false));
    EXPECT_FALSE(l2::parse_market_line(market_line(t, "10.1", "0.0"), false, false));
    EXPECT_TRUE(l2::parse_market_line(market_line(t, "0", "10.0"), true, false));
    EXPECT_TRUE(l2::parse_market_line(market_line(t, "x", "10.0"), false, false));  // NaN is not 0
    EXPECT_FALSE(l2::parse_market_line(market_line(0, "10.1", "10.0"), true, false));
}

TEST(MarketLine, ShortLineReadsMissingLevelsAsZero) {
    const int64_t t = at_clock(10, 0, 0);
    auto r = l2::parse_market_line(market_line(t, "10.1", "10.0", 40), false, false);
    ASSERT_TRUE(r);
    // Level 3 ends at field 24 + 4 * 3 = 36 and is complete, while the cut after field 39 leaves
    // level 4 with a bid price but no bid volume.
    EXPECT_EQ(r->bid_vols[3], 36.f);  // field 36 is present
    EXPECT_EQ(r->bid_prcs[4], 39.f);  // field 39 is the last one present
    EXPECT_EQ(r->bid_vols[4], 0.f);   // field 40 is missing
    EXPECT_EQ(r->bid_vols[9], 0.f);
    // Field 21 missing reads 0.0: dropped unless limited books are kept.
    EXPECT_FALSE(l2::parse_market_line(market_line(t, "10.1", "10.0", 20), false, false));
    EXPECT_TRUE(l2::parse_market_line(market_line(t, "10.1", "10.0", 20), true, false));
}

// Makes seeded trade text for the chunk tests. Times are drawn without order from 09:30:00 to
// 15:03:19, so rows can fall into the lunch break or after 14:57 and be filtered out, as can those
// with the cancellation flag. Chunks thus differ in how many records they yield.
std::string random_trade_text(size_t lines, uint32_t seed, bool crlf) {
    std::mt19937 rng(seed);
    std::string text = "h0,h1,h2,h3,time,h5,h6,price,vol,amt,flag,h11,h12,ask,bid";
    text += crlf ? "\r\n" : "\n";
    const char* flags[] = {"66", "83", "32"};
    for (size_t i = 0; i < lines; ++i) {
        const int64_t us = at_clock(9, 30, 0) + int64_t(rng() % 20'000) * 1'000'000;
        text += trade_line(us, flags[rng() % 3], std::to_string(10 + rng() % 100) + "." +
                                                   std::to_string(rng() % 100));
        // Lines before the last must be ended; for the last one a random draw decides, so the
        // texts can end with or without a line end.
        if (i + 1 < lines || rng() % 2) text += crlf ? "\r\n" : "\n";
    }
    return text;
}

// Compares record bytes, not values: NaN fields with equal bits count as equal, and a 0 that
// changed its sign does not.
bool same_trades(const std::vector<l2::TradeRecord>& a, const std::vector<l2::TradeRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(l2::TradeRecord)) != 0) return false;
    return true;
}

TEST(ChunkedParsing, EveryChunkCountGivesTheSameRecords) {
    for (size_t lines : {0, 1, 3, 50, 997}) {
        const std::string text = random_trade_text(lines, uint32_t(lines) + 1, lines % 2);
        // The reference is one pass over the text behind the header. parse_chunk expects that cut
        // to be made already, whereas parse_trade_text takes the complete text.
        const auto whole = l2::parse_chunk(std::string_view(text).substr(l2::data_start(text)), false, true);
        for (size_t n = 1; n <= 40; ++n) {
            EXPECT_TRUE(same_trades(l2::parse_trade_text(text, n, false, true), whole))
                << lines << " lines, " << n << " chunks";
        }
    }
}

TEST(ChunkedParsing, BoundsMeetOnLineStartsAndSkipEmptyChunks) {
    const std::string text = "header\na\nbb\nccc\n";
    // Data starts at byte 7, after the header and its line end, and the text is 16 bytes long. The
    // ranges must cover [7, 16) without gap or overlap, or records would be lost or read twice.
    for (size_t n = 1; n <= 32; ++n) {
        const auto bounds = l2::chunk_bounds(text, l2::data_start(text), n);
        ASSERT_FALSE(bounds.empty());
        EXPECT_EQ(bounds.front().first, 7u);
        EXPECT_EQ(bounds.back().second, text.size());
        EXPECT_LE(bounds.size(), 3u);  // three lines: at most three non-empty chunks
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
            EXPECT_EQ(bounds[i].second, bounds[i + 1].first);
            EXPECT_EQ(text[bounds[i].second - 1], '\n');
        }
    }
    EXPECT_TRUE(l2::chunk_bounds("header only\n", 12, 4).empty());
}

TEST(ChunkedParsing, HeaderWithoutLineEndIsData) {
    EXPECT_EQ(l2::data_start("no line end"), 0u);
    EXPECT_EQ(l2::data_start("h\nx"), 2u);
}

class DataRoot : public testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("korvanta_l2_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        // getenv returns a pointer into the environment that unsetenv may invalidate, so the value
        // is copied into saved_ first. An unset variable leaves saved_ empty, which tells TearDown
        // to unset instead of restore.
        const char* old = std::getenv(l2::kRootVariable);
        if (old) saved_ = old;
        ::unsetenv(l2::kRootVariable);
    }
    void TearDown() override {
        if (saved_) ::setenv(l2::kRootVariable, saved_->c_str(), 1);
        else ::unsetenv(l2::kRootVariable);
        fs::remove_all(base_);
    }
    fs::path put(const std::string& root, int64_t date, const std::string& code) {
        const fs::path dir = base_ / root / std::to_string(date) / "transaction";
        fs::create_directories(dir);
        const fs::path file = dir / (code + "_" + std::to_string(date) + "_transaction.csv");
        std::ofstream(file) << "header\n";
        return file;
    }
    std::string root(const std::string& name) const { return (base_ / name).string(); }

    fs::path base_;
    std::optional<std::string> saved_;
};

std::string value_message(const std::function<void()>& f) { return error_text(korvanta::ErrorKind::Value, f); }
std::string not_found_message(const std::function<void()>& f) {
    return error_text(korvanta::ErrorKind::FileNotFound, f);
}

TEST_F(DataRoot, RecordsRunningBackInTimeAreRefusedByTheirLines) {
    const fs::path file = put("root", 20240105, "000001");
    // Line 3 is a cancellation and line 5 lies before the session: neither
    // is a record, so record 2 (line 6) follows record 1 (line 4).
    std::ofstream(file) << "header\n"
                        << trade_line(at_clock(10, 0, 0), "66") << "\n"
                        << trade_line(at_clock(10, 0, 5), "32") << "\n"
                        << trade_line(at_clock(10, 0, 3), "83") << "\n"
                        << trade_line(at_clock(9, 0, 0), "66") << "\r\n"
                        << trade_line(at_clock(10, 0, 2), "66") << "\n"
                        << trade_line(at_clock(10, 0, 1), "66");
    const std::string path = file.string();
    // Reading does not check the order: the four kept records come back as 10:00:00, 10:00:03,
    // 10:00:02 and 10:00:01. The same two flags go to require_time_order below, since they decide
    // which lines are records.
    const auto trades = l2::read_trade_file(path, false, true, l2::kNeverMap);
    ASSERT_EQ(trades.size(), 4u);
    EXPECT_EQ(value_message([&] { l2::require_time_order(trades, path, false, true); }),
              "行未按时间排序: file=" + path + ", line=6 (time_sec=" + korvanta::format_shortest_plain(trades[2].time_sec) +
                  ") 早于 line=4 (time_sec=" + korvanta::format_shortest_plain(trades[1].time_sec) + ")");
    // Equal times are in order; a single record or none is.
    const std::vector<l2::TradeRecord> equal = {trades[0], trades[0]};
    EXPECT_NO_THROW(l2::require_time_order(equal, path, false, true));
    EXPECT_NO_THROW(l2::require_time_order(std::span(trades).first(1), path, false, true));
    // A file changed since it was read is still named, by its records.
    std::ofstream(file) << "header\n";
    // The file now holds only a header and no line fits the records, so the message falls back to
    // the zero-based record index. rfind with start 0 tests for a prefix.
    EXPECT_EQ(value_message([&] { l2::require_time_order(trades, path, false, true); }).rfind(
                  "行未按时间排序: file=" + path + ", record=2 (", 0),
              0u);
}


TEST_F(DataRoot, LocalBuiltInRootWinsOverTheShare) {
    const auto local = put("local", 20240105, "000001");
    put("share", 20240105, "000001");
    const std::vector<std::string> roots{root("local"), root("share")};
    EXPECT_EQ(l2::resolve_stock_path_in(roots, 20240105, "transaction", "000001_20240105_transaction.csv"),
              local.string());
    const auto shared_only = put("share", 20240108, "000002");
    EXPECT_EQ(l2::resolve_stock_path_in(roots, 20240108, "transaction", "000002_20240108_transaction.csv"),
              shared_only.string());
    EXPECT_EQ(not_found_message([&] {
                  l2::resolve_stock_path_in(roots, 20240109, "transaction", "000001_20240109_transaction.csv");
              }),
              "股票数据文件未找到: {root}/20240109/transaction/000001_20240109_transaction.csv");
}

TEST_F(DataRoot, VariableRootHasNoFallback) {
    // The wanted file does exist under the root in the list. The lookup must fail all the same
    // once the variable is set, and the message then shows the full path.
    put("local", 20240105, "000001");
    ::setenv(l2::kRootVariable, root("env").c_str(), 1);
    const std::vector<std::string> roots{root("local")};
    EXPECT_EQ(not_found_message([&] {
                  l2::resolve_stock_path_in(roots, 20240105, "transaction", "000001_20240105_transaction.csv");
              }),
              "KORVANTA_LEVEL2_PATH 指定路径不存在: " + root("env") +
                  "/20240105/transaction/000001_20240105_transaction.csv");
}

TEST_F(DataRoot, CodesThatCouldLeaveTheRootAreRefused) {
    ::setenv(l2::kRootVariable, root("env").c_str(), 1);
    for (const char* code : {"../x", "/etc/passwd", "a/b", "", "x y", "00\x01"}) {
        const std::string message = not_found_message([&] { l2::trade_file_name(code, 20240105); });
        EXPECT_EQ(message.rfind("股票数据文件未找到: {root}/20240105/transaction/", 0), 0u) << message;
    }
    EXPECT_EQ(l2::trade_file_name("600000.SH", 20240105), "600000.SH_20240105_transaction.csv");
    for (const char* name : {"..", ".", "a/b", "/abs"}) {
        not_found_message([&] { l2::resolve_stock_path_in({}, 20240105, "transaction", name); });
        not_found_message([&] { l2::resolve_stock_path_in({}, 20240105, name, "f.csv"); });
    }
}

}  // namespace

namespace {

// Text of field-ish bytes: digits, separators, signs, blanks, line ends and
// bytes that are not UTF-8.
std::string random_bytes(size_t n, uint32_t seed) {
    // Every other seed draws plain text only: with a byte that starts no
    // UTF-8 sequence the text is refused instead of parsed.
    static const char alphabet[] = "0123456789,,,,,,..eE+- \r\n\n\nx\xff";
    // sizeof counts the closing zero byte. Taking off 1 leaves the full alphabet for odd seeds;
    // taking off 2 also removes the 0xFF at its end for even ones. Characters listed more than
    // once, such as the comma, are drawn more often.
    const size_t letters = sizeof(alphabet) - (seed % 2 ? 1 : 2);
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (auto& c : s) c = alphabet[rng() % letters];
    return s;
}

bool same_markets(const std::vector<l2::MarketRecord>& a, const std::vector<l2::MarketRecord>& b) {
    if (a.size() != b.size()) return false;
    // Bitwise up to the last field: the tail padding is never written.
    constexpr size_t used = offsetof(l2::MarketRecord, bid_ref_vol) + sizeof(float);
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], used) != 0) return false;
    return true;
}

// True just for an IO error with this exact text. Finishing without an error gives false, and an
// exception of another type passes through to the test.
bool refused_as_not_utf8(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const korvanta::Error& e) {
        return e.kind() == korvanta::ErrorKind::IO && std::string(e.what()) == "stream did not contain valid UTF-8";
    }
    return false;
}

TEST(ChunkedParsing, ArbitraryBytesParseTheSameInEveryChunkCount) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
        std::string text = random_bytes(3000 + seed * 97, seed);
        const std::string_view data = std::string_view(text).substr(l2::data_start(text));
        if (!korvanta::utf8::is_valid(text)) {
            // Refused whole in every chunk count, wherever the bad byte lies.
            for (size_t n : {1, 2, 5, 13, 32}) {
                EXPECT_TRUE(refused_as_not_utf8([&] { (void)l2::parse_trade_text(text, n, false, true); })) << seed;
                EXPECT_TRUE(refused_as_not_utf8([&] { (void)l2::parse_market_text(text, n, true, false); })) << seed;
            }
            continue;
        }
        for (bool flag : {false, true}) {
            const auto trades = l2::parse_chunk(data, flag, !flag);
            const auto markets = l2::parse_market_chunk(data, flag, !flag);
            for (size_t n : {2, 5, 13, 32}) {
                EXPECT_TRUE(same_trades(l2::parse_trade_text(text, n, flag, !flag), trades)) << seed << "/" << n;
                EXPECT_TRUE(same_markets(l2::parse_market_text(text, n, flag, !flag), markets)) << seed << "/" << n;
            }
        }
    }
}

}  // namespace

#include <atomic>

#include "core/pool.hpp"

namespace {

// The chunk count seen by a task running on a pool of `threads` workers.
size_t chunk_count_in_pool(size_t threads) {
    korvanta::pool::DedicatedPool pool(threads, "pool: ");
    std::atomic<size_t> seen{0};
    // The chunk count depends on the thread that asks, so it is taken inside the pool's tasks.
    // Several of them may store at the same time, which the atomic makes well defined.
    pool.run([&] { korvanta::pool::parallel_for(4, 1, [&](size_t, size_t) { seen = l2::chunk_count(); }); });
    return seen;
}

TEST(ChunkCount, FollowsTheCallersPoolUpToThirtyTwo) {
    // A pool is never wider than the CPUs the process may use.
    const size_t cpus = korvanta::pool::available_cpus();
    EXPECT_EQ(chunk_count_in_pool(3), std::min<size_t>(3, cpus));
    EXPECT_EQ(chunk_count_in_pool(64), std::min(cpus, l2::kMaxChunks));
    // Outside any pool task: the process-wide pool, also after a pool was used.
    const size_t global = std::min(korvanta::pool::global_thread_count(), l2::kMaxChunks);
    // The calling thread belongs to no pool task here, and the dedicated pools used above must
    // leave no trace in the count.
    EXPECT_EQ(l2::chunk_count(), global);
}

}  // namespace

/*
 * Exercises the path from raw CSV text to per-minute aggregates: field parsing, file paths, record
 * reading, and load_symbol_data as a whole. The parsing tables need no files. The Level2Tree tests
 * build a temporary data root, point KORVANTA_LEVEL2_PATH at it, and write small trade and
 * snapshot files for one date. That variable belongs to the whole process, so the fixture saves it
 * before each test and restores it afterwards. Loading needs both files of a symbol, and the error
 * test relies on the trade file being checked before the snapshot file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "error.hpp"
#include "meeting/header_csv.hpp"
#include "meeting/symbol_loader.hpp"

namespace mt = korvanta::meeting;
namespace fs = std::filesystem;

namespace {

// ---- field parsing ----------------------------------------------------------

struct IntCase {
    const char* text;
    std::optional<int64_t> expected;
};

// GoogleTest finds this overload through the namespace of IntCase; without it a failing case would
// be printed as raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IntegerField : public testing::TestWithParam<IntCase> {};

TEST_P(IntegerField, ParsesOrGivesNothing) {
    const IntCase c = GetParam();
    // The text sits at index 1 behind a dummy field, so reading the wrong column fails.
    const mt::Record row{"x", c.text};
    EXPECT_EQ(mt::parse_row_i64(row, 1), c.expected) << '"' << c.text << '"';
}

// Text that is not a plain integer may still pass as a decimal if it is whole or very nearly so:
// 7.0000000001 gives 7, but 2.5 gives nothing. Surrounding whitespace is trimmed, including the
// Unicode no-break and ideographic spaces. 2^63 saturates to INT64_MAX, while 1e30 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerField,
    testing::Values(IntCase{"93000000", 93000000}, IntCase{"+93000000", 93000000},
                    IntCase{" 93000000.0 ", 93000000}, IntCase{"9.3e7", 93000000},
                    IntCase{"\xC2\xA0" "66\xE3\x80\x80", 66}, IntCase{"-5", -5},
                    IntCase{"93000000.5", std::nullopt}, IntCase{"1e30", std::nullopt},
                    IntCase{"nan", std::nullopt}, IntCase{"", std::nullopt},
                    IntCase{"+-5", std::nullopt}, IntCase{"12abc", std::nullopt},
                    IntCase{"-9223372036854775808", INT64_MIN},
                    IntCase{"9223372036854775807", INT64_MAX},
                    IntCase{"9223372036854775808", INT64_MAX},  // float path, saturates
                    IntCase{"2.5", std::nullopt}, IntCase{"7.0000000001", 7}));

struct FloatCase {
    const char* text;
    std::optional<double> expected;  // NaN: expect NaN
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FloatField : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatField, ParsesOrGivesNothing) {
    const FloatCase c = GetParam();
    const auto got = mt::parse_f64_text(c.text);
    // Presence is compared first, and fatally, so both optionals are known to hold a value when
    // they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (!got) return;
    // NaN never equals itself, so it needs its own check.
    if (std::isnan(*c.expected)) {
        EXPECT_TRUE(std::isnan(*got));
    } else {
        EXPECT_EQ(*got, *c.expected);
    }
}

// The accepted grammar is narrower than that of strtod, which would take "0x10" and "nan(1)".
// Overflow is not an error: 1e999 becomes infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatField,
    testing::Values(FloatCase{"12.5", 12.5}, FloatCase{"-1e-3", -0.001}, FloatCase{"+.5", 0.5},
                    FloatCase{"5.", 5.0}, FloatCase{"NaN", std::nan("")},
                    FloatCase{"-Infinity", -HUGE_VAL}, FloatCase{"inf", HUGE_VAL},
                    FloatCase{"1e999", HUGE_VAL}, FloatCase{"", std::nullopt},
                    FloatCase{"0x10", std::nullopt}, FloatCase{"1e", std::nullopt},
                    FloatCase{"1.2.3", std::nullopt}, FloatCase{"nan(1)", std::nullopt},
                    FloatCase{"--1", std::nullopt}));

TEST(FieldRow, TrimsAndRefusesAbsentOrNonUtf8) {
    const mt::Record row{" 12.5 ", "\xFF" "1", "NaN"};
    EXPECT_EQ(mt::parse_row_f64(row, 0), 12.5);
    // Invalid UTF-8 gives no value, even though a digit follows the bad byte.
    EXPECT_FALSE(mt::parse_row_f64(row, 1).has_value());
    EXPECT_TRUE(std::isnan(*mt::parse_row_f64(row, 2)));
    // An index past the end of the record gives no value, which is how short rows can be handled
    // without a length check by the caller.
    EXPECT_FALSE(mt::parse_row_f64(row, 3).has_value());
    EXPECT_FALSE(mt::parse_row_i64(row, 9).has_value());
}

// ---- files ------------------------------------------------------------------

class Level2Tree : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvanta_meeting_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern must be a writable string and
        // holds the real folder name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "20240105" / "transaction");
        fs::create_directories(root_ / "20240105" / "market_data");
        const char* old = std::getenv("KORVANTA_LEVEL2_PATH");
        // The text is copied because the setenv below may invalidate the pointer returned by
        // getenv.
        if (old != nullptr) saved_ = old;
        setenv("KORVANTA_LEVEL2_PATH", root_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            setenv("KORVANTA_LEVEL2_PATH", saved_->c_str(), 1);
        } else {
            // Unset and empty must stay distinct here, since an empty setting is a valid root of
            // its own while an unset one selects the default.
            unsetenv("KORVANTA_LEVEL2_PATH");
        }
        fs::remove_all(root_);
    }
    // Spells out the expected layout without calling file_path, so it can serve as the reference
    // for it.
    fs::path trade(const std::string& code) const {
        return root_ / "20240105" / "transaction" / (code + "_20240105_transaction.csv");
    }
    fs::path snapshot(const std::string& code) const {
        return root_ / "20240105" / "market_data" / (code + "_20240105_market_data.csv");
    }
    static void write(const fs::path& p, const std::string& text) {
        // Binary mode keeps the \r and \n bytes exactly as given. The temporary stream closes at
        // the end of the statement, so the file is complete before it is loaded, and a second
        // write replaces the old content.
        std::ofstream(p, std::ios::binary) << text;
    }
    // A minimal valid snapshot file for tests that are only about trades, because a load without
    // one fails.
    void write_plain_snapshot(const std::string& code) const {
        write(snapshot(code), "time,last_prc,bid_vol1,ask_vol1,bid_vol10,ask_vol10\n93000000,10,1,2,3,4\n");
    }
    // Returns the message of a failed load and stores its kind. A load that succeeds returns an
    // empty string and leaves *kind as it was; exceptions of other types pass through and fail the
    // test.
    static std::string error_of(int32_t date, const std::string& code, korvanta::ErrorKind* kind) {
        try {
            mt::load_symbol_data(date, code);
        } catch (const korvanta::Error& e) {
            *kind = e.kind();
            return e.what();
        }
        return "";
    }

    fs::path root_;
    std::optional<std::string> saved_;
};

TEST_F(Level2Tree, PathsFollowTheRootSettingAndRefuseUnsafeCodes) {
    EXPECT_EQ(mt::file_path(mt::FileKind::Trade, 20240105, "000001"), trade("000001").string());
    EXPECT_EQ(mt::file_path(mt::FileKind::Snapshot, 20240105, "SH.600000"),
              snapshot("SH.600000").string());
    // The setting is read again at each call, so changes within the test take effect at once.
    // Unset or not valid UTF-8 selects the default root.
    unsetenv("KORVANTA_LEVEL2_PATH");
    EXPECT_EQ(mt::file_path(mt::FileKind::Trade, 20240105, "000001"),
              "/ssd_data/stock/20240105/transaction/000001_20240105_transaction.csv");
    setenv("KORVANTA_LEVEL2_PATH", "/bad\xFFroot", 1);
    EXPECT_EQ(mt::data_root(), "/ssd_data/stock");
    setenv("KORVANTA_LEVEL2_PATH", "", 1);
    // With an empty root the path starts at "/", and the date is written without padding.
    EXPECT_EQ(mt::file_path(mt::FileKind::Trade, 7, "1"), "/7/transaction/1_7_transaction.csv");
    // Slashes, spaces, non-ASCII characters and the empty code are refused; a dot alone is
    // allowed, as SH.600000 shows above.
    for (const char* code : {"../x", "a/b", "", "代码", "a b"}) {
        EXPECT_THROW(mt::file_path(mt::FileKind::Trade, 20240105, code), korvanta::Error) << code;
    }
}

TEST_F(Level2Tree, ReaderHandlesQuotesLineEndsBomAndRaggedRecords) {
    // Covers a BOM, a quoted comma, doubled quotes, all three line endings, a line break inside
    // quotes, a blank line, and records both shorter and longer than the header.
    write(trade("r"), "\xEF\xBB\xBF" "a,\"b,\"\"c\"\"\",d\r\n1,2\r3,\"x\ny\",5,6\n\n7\n");
    auto csv = mt::open_csv(mt::FileKind::Trade, trade("r").string());
    // open_csv has already consumed the header without its BOM, so the reader starts at the first
    // data record.
    EXPECT_EQ(csv->header, (mt::Record{"a", "b,\"c\"", "d"}));
    mt::Record row;
    std::vector<mt::Record> rows;
    while (csv->reader.next(row)) rows.push_back(row);
    // The blank line yields no record, and ragged records keep their own lengths.
    EXPECT_EQ(rows, (std::vector<mt::Record>{{"1", "2"}, {"3", "x\ny", "5", "6"}, {"7"}}));

    const auto map = mt::csv_column_map(mt::Record{"a", "b", "a"}, "f");
    // When a name repeats, the last column wins.
    EXPECT_EQ(map.at("a"), 2u);
    try {
        mt::csv_column_map(mt::Record{"a", "b\xFF"}, "/p/f.csv");
        FAIL();
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        // rfind with position 0 tests for a prefix; the decoder's own text after "err=" is left
        // open.
        EXPECT_EQ(std::string(e.what()).rfind("CSV列名UTF-8解析失败: file=/p/f.csv, index=1, err=", 0), 0u);
    }
}

TEST_F(Level2Tree, EdgeRowsOfTheTradeFile) {
    // The columns are out of the usual order with an extra one in front, so they must be found by
    // name. Times read as HHMMSSmmm: 93100000 is 09:31, minute 9 * 60 + 31 = 571.
    write(trade("000001"),
          "x,flag,price,time,volume,turnover\n"
          "0,66,10.0,93000000,100,1000\n"             // minute 570
          "0,32,50.0,93100000,1,1\n"                  // cancellation: nothing, not even the price memory
          "0,66,10.0,93100000,10,100\n"               // equal price: no tick
          "0,83,9.9,93100000.0,20,198\n"              // down tick
          "0,70,11,93100000,1,11\n"                   // up tick, neither side
          "0,66,99,93100000.5,1,1\n"                  // time not an integer: skipped
          "0,66,99,715827974600000,1,1\n"             // garbage time: far outside the grid
          "0,66\n");                                  // short row
    write_plain_snapshot("000001");
    const mt::SymbolData d = mt::load_symbol_data(20240105, "000001");
    EXPECT_EQ(d.symbol, "000001");
    // The keys are 570, 571 and the garbage minute; the fractional time and the short row add
    // none.
    ASSERT_EQ(d.trade_minutes.size(), 3u);
    const auto& first = d.trade_minutes.at(570);
    EXPECT_EQ(first.trade_count, 1.0);
    EXPECT_EQ(first.buy_turnover, 1000.0);
    const auto& m = d.trade_minutes.at(571);
    EXPECT_EQ(m.open, 10.0);
    EXPECT_EQ(m.high, 11.0);
    EXPECT_EQ(m.low, 9.9);
    EXPECT_EQ(m.close, 11.0);
    EXPECT_EQ(m.trade_count, 3.0);
    EXPECT_EQ(m.turnover, 100.0 + 198.0 + 11.0);
    EXPECT_EQ(m.volume, 31.0);
    EXPECT_EQ(m.buy_turnover, 100.0);
    EXPECT_EQ(m.sell_turnover, 198.0);
    // In order the prices are 10, 10, 9.9, 11, giving one fall and one rise. Had the cancelled
    // 50.0 been remembered, the step to 10 would count as a second down tick.
    EXPECT_EQ(m.up_ticks, 1.0);
    EXPECT_EQ(m.down_ticks, 1.0);
    // 71582797 hours and 46 minutes make 4294967866 minutes, which is 2^32 + 570. Cut to 32 bits
    // it would merge into the real 09:30 minute; kept in 64 bits it stays a separate entry that
    // grid_slot rejects.
    const int64_t garbage = mt::minute_of_day(715827974600000);
    EXPECT_EQ(static_cast<int32_t>(garbage), 570);  // what a 32-bit minute would have made of it
    EXPECT_TRUE(d.trade_minutes.count(garbage));
    EXPECT_FALSE(mt::grid_slot(garbage).has_value());
}

TEST_F(Level2Tree, EdgeRowsOfTheSnapshotFile) {
    // A trade file with a header and no rows is valid and gives an empty map.
    write(trade("1"), "time,price,volume,turnover,flag\r\n");
    // last_prc appears twice, so prices come from the final column and the 9s are ignored. The BOM
    // must be removed or ask_vol10 would not be found.
    write(snapshot("1"),
          "\xEF\xBB\xBF" "ask_vol10,bid_vol10,\"time\",last_prc,ask_vol1,bid_vol1,last_prc\r\n"
          "4,3,93000000,9,2,1,10\r\n"
          "4,3,93000000,9,2,1,0\r\n"        // last price 0: ignored
          "4,3,93000000,9,2,1,NaN\r\n"      // NaN: accepted, leaves high/low alone
          "4,3,93000000,9,2,1,12\r\n"
          "4,3,93000000,9,2\r\n");          // short row
    const mt::SymbolData d = mt::load_symbol_data(20240105, "1");
    EXPECT_TRUE(d.trade_minutes.empty());
    ASSERT_EQ(d.market_minutes.size(), 1u);
    const auto& m = d.market_minutes.at(570);
    // The rows priced 10, NaN and 12 count. The NaN row still adds its volumes, so the sums are 3
    // * 1 = 3 and 3 * 4 = 12.
    EXPECT_EQ(m.snapshot_count, 3u);
    EXPECT_EQ(m.open, 10.0);
    EXPECT_EQ(m.high, 12.0);
    EXPECT_EQ(m.low, 10.0);
    EXPECT_EQ(m.last, 12.0);
    EXPECT_EQ(m.bid_vol1_sum, 3.0);
    EXPECT_EQ(m.ask_vol10_sum, 12.0);
}

TEST_F(Level2Tree, ErrorsNameTheFile) {
    korvanta::ErrorKind kind{};
    // No trade file.
    std::string msg = error_of(20240105, "9", &kind);
    EXPECT_EQ(kind, korvanta::ErrorKind::Runtime);
    // Only the start is compared because the reason after "err=" depends on the system.
    EXPECT_EQ(msg.rfind("打开交易CSV失败: file=" + trade("9").string() + ", err=", 0), 0u) << msg;
    // A trade path that is a folder is refused before it is opened.
    fs::create_directories(trade("9"));
    msg = error_of(20240105, "9", &kind);
    EXPECT_EQ(kind, korvanta::ErrorKind::Runtime);
    EXPECT_EQ(msg, "打开交易CSV失败: file=" + trade("9").string() + ", err=not a regular file: " + trade("9").string());
    // The folder must go before a regular file can be written at the same path.
    fs::remove(trade("9"));
    // A header name with a leading space does not provide time.
    write(trade("9"), " time,price,volume,turnover,flag\n");
    msg = error_of(20240105, "9", &kind);
    EXPECT_EQ(kind, korvanta::ErrorKind::Value);
    // Header names are matched exactly, unlike field values, which are trimmed. A bad header is a
    // Value error, while a file that cannot be opened is a Runtime error.
    EXPECT_EQ(msg, "CSV缺少字段: file=" + trade("9").string() + ", field=time");
    // A valid trade file without its snapshot file.
    write(trade("9"), "time,price,volume,turnover,flag\n");
    msg = error_of(20240105, "9", &kind);
    EXPECT_EQ(kind, korvanta::ErrorKind::Runtime);
    EXPECT_EQ(msg.rfind("打开盘口CSV失败: file=" + snapshot("9").string() + ", err=", 0), 0u) << msg;
    // The first missing column in lookup order is reported.
    write(snapshot("9"), "time,last_prc,bid_vol1\n");
    msg = error_of(20240105, "9", &kind);
    // bid_vol10 and ask_vol10 are missing too, but ask_vol1 is looked up before them.
    EXPECT_EQ(msg, "CSV缺少字段: file=" + snapshot("9").string() + ", field=ask_vol1");
    // An unsafe code never reaches a path.
    msg = error_of(20240105, "../9", &kind);
    EXPECT_EQ(kind, korvanta::ErrorKind::Value);
}

}  // namespace

/*
 * Pins the MessagePack format of a task result and its storage on disk. Encoding is compared with
 * literal bytes; decoding is fed hand-built maps and arrays, and valid files with single bytes or
 * fields exchanged, and must either fill in defaults or throw DecodeError. The disk tests go from
 * create_cache_folders through write_task_result and read_task_result to the completed log, where
 * writers return an optional error text and the reader returns an empty optional for a file it
 * cannot use. The folders have to exist before a result is written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/msgpack.hpp"
#include "screening/tail_v4_pipeline/records.hpp"

using namespace korvanta;
using namespace korvanta::screening;

namespace {

// Takes ints so that values above 0x7f need no cast at the call, and appends byte by byte so that
// zero bytes are kept.
std::string hex_bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// The statistics are positional: the sixth, 240.0, becomes date_size and the last, -0.1,
// hedge_max_drawdown. Other tests search for the encoded form of these values.
SummaryRowRecord sample_row(const std::string& name, int32_t gap) {
    return summary_from_row(name, "rolled", gap, "src", {0.05, 0.5, 0.1, 1.2, -0.2, 240.0, 0.9, 0.08, 1.1, -0.1});
}

// The values are chosen for the encoding: 300 does not fit one byte, the NaN must survive a round
// trip, and raw_summary_gap5 stays empty to show the encoding of an empty list.
TailTaskResult sample_result() {
    TailTaskResult t;
    t.source_factor = "src";
    t.raw_summary_gap1 = {sample_row("src_r5", 1), sample_row("src_r20", 1)};
    t.neu_summary_gap5 = {sample_row("src_r5_neu", 5)};
    t.raw_ic_gap1 = {IcRecord{"src_r5", {20220101, 20220104}, {0.5f, std::numeric_limits<float>::quiet_NaN()}}};
    t.derived_factor_count = 300;
    t.passed = true;
    t.any_window_passed_preflight = true;
    t.preflight_zero_failed_windows = 7;
    return t;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is flushed and closed at the end of the statement, so a read right after it
// sees all bytes.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

struct TempRoot {
    std::filesystem::path path;
    TempRoot() {
        path = std::filesystem::temp_directory_path() /
               ("kv_records_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left; the folder itself is
        // not created here.
        std::filesystem::remove_all(path);
    }
    ~TempRoot() { std::filesystem::remove_all(path); }
};

// Encodes a task result map with only the required ten fields (or the given extra tail).
std::string required_fields_map(uint32_t entries, const std::string& summary_list) {
    msgpack::Writer w;
    // The count goes into the header unchecked, while the code below writes ten entries. A caller
    // that passes 11 has to append one more key and value itself.
    w.map_header(entries);
    w.str("source_factor"), w.str("s");
    // raw splices in bytes that are already encoded, which lets a test put a damaged row list into
    // an otherwise valid file.
    w.str("raw_summary_gap1"), w.raw(summary_list);
    for (const char* key : {"raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5", "raw_ic_gap1",
                            "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5"})
        w.str(key), w.array_header(0);
    w.str("derived_factor_count"), w.uinteger(3);
    return w.take();
}

std::string encoded_summary_list(const SummaryRowRecord& row) {
    TailTaskResult t;
    t.raw_summary_gap1 = {row};
    const std::string all = encode_task_result(t);
    // The list follows "raw_summary_gap1" and ends where the next key begins.
    const std::string k1 = hex_bytes({0xb0}) + "raw_summary_gap1";
    // 0xb0 marks a string of 16 bytes, the length of both keys. Including it in the search ties
    // the match to an encoded key.
    const std::string k2 = hex_bytes({0xb0}) + "raw_summary_gap5";
    const size_t a = all.find(k1) + k1.size();
    return all.substr(a, all.find(k2) - a);
}

}  // namespace

TEST(TailRecords, IcRecordExampleBytes) {
    TailTaskResult t;
    t.raw_ic_gap1 = {IcRecord{"f", {20220101}, {0.5f}}};
    const std::string expected =
        hex_bytes({0x83, 0xab, 0x66, 0x61, 0x63, 0x74, 0x6f, 0x72, 0x5f, 0x6e, 0x61, 0x6d, 0x65, 0xa1, 0x66, 0xa5,
                   0x64, 0x61, 0x74, 0x65, 0x73, 0x91, 0xce, 0x01, 0x34, 0x88, 0xc5, 0xa6, 0x76, 0x61, 0x6c, 0x75,
                   0x65, 0x73, 0x91, 0xca, 0x3f, 0x00, 0x00, 0x00});
    // Guards the hand-typed table: 1 byte for the map, 13 for the name entry, 12 for the date
    // entry and 14 for the value entry.
    ASSERT_EQ(expected.size(), 40u);
    const std::string bytes = encode_task_result(t);
    // 0x91 is a list of one element, so the record has to follow the key directly. Within it the
    // date takes 0xce and four bytes, 0x013488c5 = 20220101, and the value stays a 4-byte float,
    // 0xca with 0x3f000000 = 0.5.
    const std::string list_key = hex_bytes({0xab}) + "raw_ic_gap1" + hex_bytes({0x91});
    EXPECT_NE(bytes.find(list_key + expected), std::string::npos);
}

TEST(TailRecords, FilePrefixAndShortestForms) {
    const std::string bytes = encode_task_result(sample_result());
    // A short map header holds at most 15 entries, so the 16 fields need 0xde with a two-byte
    // count, 0x0010. The prefix is 3 + 14 + 4 = 21 bytes.
    EXPECT_EQ(bytes.substr(0, 21), hex_bytes({0xde, 0x00, 0x10, 0xad}) + "source_factor" + hex_bytes({0xa3}) + "src");
    // 300 is 0x012c and takes the two-byte form 0xcd; the gap of 5 below fits into a single byte.
    EXPECT_NE(bytes.find(hex_bytes({0xb4}) + "derived_factor_count" + hex_bytes({0xcd, 0x01, 0x2c})), std::string::npos);
    EXPECT_NE(bytes.find(hex_bytes({0xa3}) + "gap" + hex_bytes({0x05})), std::string::npos);
    // 0xcb is the 8-byte float: the statistics keep double precision, unlike the IC values.
    EXPECT_NE(bytes.find(hex_bytes({0xbd}) + "hedge_annualized_sharpe_ratio" + hex_bytes({0xcb})), std::string::npos);
    // Empty lists are the single byte 0x90.
    EXPECT_NE(bytes.find(hex_bytes({0xb0}) + "raw_summary_gap5" + hex_bytes({0x90})), std::string::npos);
}

TEST(TailRecords, RoundTripKeepsEveryFieldAndNaN) {
    const TailTaskResult t = sample_result();
    const TailTaskResult back = decode_task_result(encode_task_result(t));
    EXPECT_EQ(back.source_factor, "src");
    ASSERT_EQ(back.raw_summary_gap1.size(), 2u);
    EXPECT_EQ(back.raw_summary_gap1[1].factor_name, "src_r20");
    EXPECT_EQ(back.raw_summary_gap1[0].date_size, 240);
    EXPECT_DOUBLE_EQ(back.raw_summary_gap1[0].hedge_max_drawdown, -0.1);
    ASSERT_EQ(back.neu_summary_gap5.size(), 1u);
    EXPECT_EQ(back.neu_summary_gap5[0].gap, 5);
    ASSERT_EQ(back.raw_ic_gap1.size(), 1u);
    EXPECT_EQ(back.raw_ic_gap1[0].dates, (std::vector<int32_t>{20220101, 20220104}));
    // NaN never equals itself, so the vector cannot be compared as a whole.
    EXPECT_TRUE(std::isnan(back.raw_ic_gap1[0].values[1]));
    EXPECT_EQ(back.derived_factor_count, 300u);
    EXPECT_TRUE(back.passed);
    EXPECT_TRUE(back.any_window_passed_preflight);
    EXPECT_FALSE(back.eliminated_by_raw_cover);
    EXPECT_EQ(back.preflight_zero_failed_windows, 7u);
}

TEST(TailRecords, DateSizeSaturates) {
    // Only the sixth statistic varies. Converting a NaN or an out-of-range double straight to
    // int32_t is undefined in C++, so the conversion must handle them first: NaN gives 0, large
    // values stop at the int32_t limits, and fractions are cut towards zero, -3.7 to -3.
    auto size_of = [](double v) {
        return summary_from_row("f", "neu", 1, "s", {0, 0, 0, 0, 0, v, 0, 0, 0, 0}).date_size;
    };
    EXPECT_EQ(size_of(std::nan("")), 0);
    EXPECT_EQ(size_of(1e10), 2147483647);
    EXPECT_EQ(size_of(-1e10), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(size_of(-3.7), -3);
}

TEST(TailRecords, MapWithoutDefaultsAndWithExtraKeys) {
    const std::string rows = encoded_summary_list(sample_row("x", 1));
    TailTaskResult t = decode_task_result(required_fields_map(10, rows));
    // With only the ten required keys, the flags and preflight counters must take their defaults.
    EXPECT_FALSE(t.passed);
    EXPECT_EQ(t.preflight_nan_failed_windows, 0u);
    EXPECT_TRUE(t.any_summary_row());
    EXPECT_EQ(t.derived_factor_count, 3u);

    std::string extra = required_fields_map(11, rows);
    msgpack::Writer w;
    // An unknown key must be skipped together with its whole value, here a nested list, or the
    // decoder would lose its place.
    w.str("added_later"), w.array_header(2), w.integer(1), w.str("x");
    extra += w.take();
    EXPECT_EQ(decode_task_result(extra).raw_summary_gap1.size(), 1u);
}

TEST(TailRecords, ArrayForms) {
    msgpack::Writer w;
    // Writes the header with the given count but ten elements regardless, so the caller must add
    // or remove elements to match. The closing 4 is a single byte, which the nine-element case
    // relies on.
    auto fields10 = [&](uint32_t n) {
        w.clear();
        w.array_header(n);
        w.str("s");
        for (int i = 0; i < 8; ++i) w.array_header(0);
        w.uinteger(4);
    };
    // Ten elements are enough; the optional ones at the end may be absent.
    fields10(10);
    EXPECT_EQ(decode_task_result(w.bytes()).derived_factor_count, 4u);
    // 10 + 3 flags + 4 counters match the header of 17, so the data is well formed and is refused
    // only for having one element more than the 16 fields.
    fields10(17);
    for (int i = 0; i < 3; ++i) w.boolean(true);
    for (int i = 0; i < 4; ++i) w.uinteger(1);
    EXPECT_THROW(decode_task_result(w.bytes()), msgpack::DecodeError);
    fields10(9);
    // Dropping the last byte removes the count field and leaves nine complete elements, so the
    // error comes from the missing required field and not from cut data.
    EXPECT_THROW(decode_task_result(w.bytes().substr(0, w.bytes().size() - 1)), msgpack::DecodeError);

    // An IC record as an array of exactly three, dates second.
    w.clear();
    w.array_header(3), w.str("f"), w.array_header(1), w.integer(20220101), w.array_header(1), w.float64(0.25);
    const std::string ic = w.take();
    w.clear();
    // Fields are found by position here: the name, four summary lists, then raw_ic_gap1 as the
    // sixth element, three more IC lists and the count.
    w.array_header(10), w.str("s");
    for (int i = 0; i < 4; ++i) w.array_header(0);
    w.array_header(1), w.raw(ic);
    for (int i = 0; i < 3; ++i) w.array_header(0);
    w.uinteger(0);
    const TailTaskResult t = decode_task_result(w.bytes());
    ASSERT_EQ(t.raw_ic_gap1.size(), 1u);
    EXPECT_EQ(t.raw_ic_gap1[0].dates[0], 20220101);
    EXPECT_FLOAT_EQ(t.raw_ic_gap1[0].values[0], 0.25f);
}

TEST(TailRecords, IcDatesDefaultButValuesRequired) {
    auto with_ic = [](bool dates, bool values) {
        msgpack::Writer ic;
        // The flags add as 0 or 1, so the header count matches the entries that follow.
        ic.map_header(1 + dates + values), ic.str("factor_name"), ic.str("f");
        if (dates) ic.str("dates"), ic.array_header(0);
        // An integer in the value list has to read as a float, 2 as 2.0f.
        if (values) ic.str("values"), ic.array_header(1), ic.integer(2);
        msgpack::Writer w;
        w.array_header(10), w.str("s");
        for (int i = 0; i < 4; ++i) w.array_header(0);
        w.array_header(1), w.raw(ic.bytes());
        for (int i = 0; i < 3; ++i) w.array_header(0);
        w.uinteger(0);
        return w.take();
    };
    const TailTaskResult t = decode_task_result(with_ic(false, true));
    EXPECT_TRUE(t.raw_ic_gap1[0].dates.empty());
    EXPECT_FLOAT_EQ(t.raw_ic_gap1[0].values[0], 2.0f);
    EXPECT_THROW(decode_task_result(with_ic(true, false)), msgpack::DecodeError);
}

// Byte-level damage of a single summary row inside a valid file.
TEST(TailRecords, BrokenFilesDoNotDecode) {
    const SummaryRowRecord row = sample_row("x", 1);
    const std::string good = encoded_summary_list(row);
    auto file_with = [&](std::string rows) { return required_fields_map(10, rows); };
    // If the pattern is absent, find returns npos and std::string::replace throws, so a damage
    // step that no longer matches the encoding fails the test instead of passing unnoticed.
    auto replace = [&](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Key and value together, 0x01 being the gap of 1. The first 4 bytes are the key alone, so
    // substr(0, 4) keeps it and drops the value.
    const std::string gap_key = hex_bytes({0xa3}) + "gap" + hex_bytes({0x01});
    // 240 is above 127 and takes the form 0xcc 0xf0. The key alone is 10 bytes, one for the length
    // and nine for the text.
    const std::string size_key = hex_bytes({0xa9}) + "date_size" + hex_bytes({0xcc, 0xf0});
    const std::string ic_key = hex_bytes({0xa7}) + "IC_mean" + hex_bytes({0xcb});
    // The value 1.0 as an 8-byte float. It is a whole number, so the refusal depends on the type
    // and not on the value.
    std::string float8 = hex_bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0});

    // gap or date_size written as a float
    EXPECT_THROW(decode_task_result(file_with(replace(good, gap_key, gap_key.substr(0, 4) + float8))),
                 msgpack::DecodeError);
    EXPECT_THROW(decode_task_result(file_with(replace(good, size_key, size_key.substr(0, 10) + float8))),
                 msgpack::DecodeError);
    // gap twice: the row map says 14 entries, so "stage" is swapped for a second "gap"
    std::string twice = replace(good, hex_bytes({0xa5}) + "stage" + hex_bytes({0xa6}) + "rolled", gap_key);
    EXPECT_THROW(decode_task_result(file_with(twice)), msgpack::DecodeError);
    // nil in a float field
    const size_t ic_at = good.find(ic_key) + ic_key.size() - 1;
    // ic_at points at the 0xcb marker; skipping 9 bytes removes the marker and its 8 data bytes,
    // so the next key still follows correctly.
    std::string nil_row = good.substr(0, ic_at) + hex_bytes({0xc0}) + good.substr(ic_at + 9);
    EXPECT_THROW(decode_task_result(file_with(nil_row)), msgpack::DecodeError);
    // IC_mean written as an integer reads as that value
    std::string int_row = good.substr(0, ic_at) + hex_bytes({0x07}) + good.substr(ic_at + 9);
    EXPECT_DOUBLE_EQ(decode_task_result(file_with(int_row)).raw_summary_gap1[0].IC_mean, 7.0);

    // Cut anywhere inside, or empty: not decodable; trailing bytes: fine.
    const std::string whole = encode_task_result(sample_result());
    // Starts at 0, so the empty file is covered, and stops short of the full size, which would
    // decode.
    for (size_t cut = 0; cut < whole.size(); cut += 7)
        EXPECT_THROW(decode_task_result(whole.substr(0, cut)), msgpack::DecodeError) << cut;
    EXPECT_EQ(decode_task_result(whole + "garbage").source_factor, "src");
}

TEST(TailRecords, SourceNamesThatLeaveTheFolderAreRefused) {
    // The explicit length 3 keeps the zero byte inside the string; without it the name would end
    // as "a" and be valid.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../escape", "/abs", "a/b", std::string("a\0b", 3)})
        EXPECT_TRUE(source_name_error(bad).has_value()) << bad;
    // Dots are refused only as the whole names "." and ".."; three dots or a dot inside a name are
    // ordinary file names.
    for (const std::string ok : {"alpha", "a.b", "...", "因子_1"}) EXPECT_FALSE(source_name_error(ok).has_value()) << ok;
    EXPECT_NE(source_name_error("../escape")->find("../escape"), std::string::npos);
}

TEST(TailRecords, WriteReadAppendCycle) {
    TempRoot root;
    ASSERT_FALSE(create_cache_folders(root.path).has_value());
    const TailTaskResult t = sample_result();
    ASSERT_FALSE(write_task_result(root.path, t).has_value());
    const auto final_path = task_result_path(root.path, "src");
    EXPECT_EQ(final_path.filename(), "src.msgpack");
    // The temporary name must be gone after a successful write, leaving only the final file.
    EXPECT_FALSE(std::filesystem::exists(root.path / "task_results" / "src.msgpack.tmp"));
    EXPECT_EQ(read_file(final_path), encode_task_result(t));

    // A leftover temporary file is ignored, and so are trailing bytes.
    write_file(root.path / "task_results" / "src.msgpack.tmp", "junk");
    ASSERT_TRUE(read_task_result(final_path).has_value());
    EXPECT_EQ(read_task_result(final_path)->derived_factor_count, 300u);

    // Cut or missing files are simply not restored.
    write_file(final_path, read_file(final_path).substr(0, 30));
    // The first 21 bytes hold the map header and the first entry, so a cut at 30 falls inside the
    // second key. The reader must report this as an empty optional and not let the DecodeError
    // escape.
    EXPECT_FALSE(read_task_result(final_path).has_value());
    write_file(final_path, "");
    EXPECT_FALSE(read_task_result(final_path).has_value());
    EXPECT_FALSE(read_task_result(root.path / "task_results" / "none.msgpack").has_value());

    // The log is created again when its folder was removed.
    std::filesystem::remove_all(root.path / "logs");
    ASSERT_FALSE(append_completed_source(completed_log_path(root.path), "src").has_value());
    ASSERT_FALSE(append_completed_source(completed_log_path(root.path), "b").has_value());
    // Each call adds one line at the end, so the second must not overwrite the first.
    EXPECT_EQ(read_file(completed_log_path(root.path)), "src\nb\n");
}

TEST(TailRecords, WriteFailsWithoutTheResultsFolder) {
    TempRoot root;
    ASSERT_FALSE(create_cache_folders(root.path).has_value());
    // Unlike the log, the results folder is not made again on writing, so its loss must come back
    // as an error.
    std::filesystem::remove_all(root.path / "task_results");
    const auto err = write_task_result(root.path, sample_result());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("写入任务结果失败: ", 0), 0u);

    // A file where the folder should be makes the folder creation fail.
    std::filesystem::create_directories(root.path);
    const auto blocked = root.path / "blocked";
    write_file(blocked, "x");
    // No folder can be made below a plain file, and the expected message shows that task_results
    // is the one that fails.
    const auto folder_err = create_cache_folders(blocked);
    ASSERT_TRUE(folder_err.has_value());
    EXPECT_EQ(folder_err->rfind("创建 task_results 目录失败: ", 0), 0u);
}

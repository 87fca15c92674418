/*
 * Checks the text and bytes of the candidate output files: number formatting, the merging of task
 * results, the summary JSON and the IC matrix with its names and dates. The writers return an
 * optional error text, so an empty optional means success. Results flow from merge_task into
 * AggregatedCandidates and from there to write_aggregated_outputs, while the single-file writers
 * are also tested directly. Files are read back raw and compared exactly, so a change of key
 * order, spacing or number format breaks these tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "screening/tail_v4_pipeline/outputs.hpp"

using namespace korvanta::screening;

namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The folder is only named and cleared here, not created, so the writers under test must make
// their own parent folders.
struct TempRoot {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kv_outputs_" + std::to_string(::getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempRoot() { std::filesystem::remove_all(path); }
    ~TempRoot() { std::filesystem::remove_all(path); }
};

// The ten statistics are positional, from IC_mean to hedge_max_drawdown, in the order
// SummaryJsonText expects them; the sixth, 240, becomes the integer date_size.
SummaryRowRecord row(const std::string& name, int32_t gap, double ic) {
    return summary_from_row(name, "rolled", gap, "src", {ic, 1.5, 0.05, 12.0, 0.00012, 240, 1e-7, 1.2345e16, -2.5, 0.0});
}

// The data of a .npy file after checking its 1.0 header; `header` receives the dictionary text.
std::string npy_data(const std::string& bytes, std::string& header) {
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The header length is two bytes, low byte first. The casts stop a byte above 0x7f from being
    // sign-extended where char is signed.
    const size_t len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    // The 10 bytes before the header count towards the 64-byte alignment of the data.
    EXPECT_EQ((10 + len) % 64, 0u);
    header = bytes.substr(10, len);
    EXPECT_EQ(header.back(), '\n');
    return bytes.substr(10 + len);
}

}  // namespace

TEST(CandidateOutputs, JsonNumbers) {
    // Plain decimals run from 1e-5 up to just below 1e16, and beyond those limits the exponent
    // form is used without a plus sign. Whole numbers in plain form keep ".0", and the sign of
    // -0.0 survives.
    const std::pair<double, const char*> cases[] = {
        {0.05, "0.05"}, {12.0, "12.0"}, {0.00012, "0.00012"}, {1e-7, "1e-7"}, {1.2345e16, "1.2345e16"},
        {0.0, "0.0"}, {-0.0, "-0.0"}, {-2.5, "-2.5"}, {1e-5, "0.00001"}, {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"}, {0.1 + 0.2, "0.30000000000000004"}, {-1.5e-300, "-1.5e-300"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(json_number(v), text) << text;
    // JSON has no NaN or infinity, so both become null.
    EXPECT_EQ(json_number(std::nan("")), "null");
    EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(CandidateOutputs, MergeKeepsRowOrderAndLaterIcWins) {
    AggregatedCandidates agg;
    TailTaskResult a, b;
    a.raw_summary_gap1 = {row("x", 1, 0.1)};
    a.raw_ic_gap1 = {IcRecord{"x", {20220101}, {0.1f}}};
    b.raw_summary_gap1 = {row("x", 1, 0.2), row("y", 1, 0.3)};
    b.raw_ic_gap1 = {IcRecord{"x", {20220102}, {0.2f}}};
    b.neu_summary_gap5 = {row("z", 5, 0.4)};
    merge_task(agg, a);
    merge_task(agg, b);
    // Rows are appended without removing duplicates: x, x, y. The IC records are keyed by factor
    // name, so the second "x" replaces the first one whole instead of joining its dates.
    ASSERT_EQ(agg.rolled_gap1_rows.size(), 3u);
    EXPECT_EQ(agg.rolled_gap1_rows[2].factor_name, "y");
    EXPECT_EQ(agg.neu_gap5_rows.size(), 1u);
    ASSERT_EQ(agg.rolled_gap1_ic.size(), 1u);
    EXPECT_EQ(agg.rolled_gap1_ic.at("x").dates[0], 20220102);
}

TEST(CandidateOutputs, SummaryJsonText) {
    TempRoot root;
    SummaryRowRecord r = row("a\"\\\n\x01", 5, std::nan(""));
    ASSERT_FALSE(write_summary_json(root.path / "m" / "s.json", {r}).has_value());
    EXPECT_EQ(read_file(root.path / "m" / "s.json"),
              "[{\"factor_name\":\"a\\\"\\\\\\n\\u0001\",\"stage\":\"rolled\",\"gap\":5,\"source_factor\":\"src\","
              "\"IC_mean\":null,\"IR\":1.5,\"annualized_return\":0.05,\"sharpe_ratio\":12.0,\"max_drawdown\":0.00012,"
              "\"date_size\":240,\"ratio_mean\":1e-7,\"hedge_annualized_return\":1.2345e16,"
              "\"hedge_annualized_sharpe_ratio\":-2.5,\"hedge_max_drawdown\":0.0}]");
}

TEST(CandidateOutputs, IcMatrixNamesAndDates) {
    TempRoot root;
    IcMap ics;
    // Inserted before "B" and with unsorted dates, so the expected order must come from sorting:
    // names by byte value, which puts "B" first, and dates ascending without repeats.
    ics["b"] = IcRecord{"b", {20220103, 20220101, 20220101}, {1.0f, 2.0f, 3.0f}};
    ics["B"] = IcRecord{"B", {20220102, 20220104}, {4.0f}};  // the last date has no value
    const auto dir = root.path / "ic";
    ASSERT_FALSE(write_ic_outputs(dir / "m.npy", dir / "n.json", dir / "d.npy", ics).has_value());
    EXPECT_EQ(read_file(dir / "n.json"), "[\"B\",\"b\"]");
    std::string header;
    const std::string dates = npy_data(read_file(dir / "d.npy"), header);
    EXPECT_NE(header.find("'descr': '<i4', 'fortran_order': False, 'shape': (4,)"), std::string::npos);
    std::vector<int32_t> d(4);
    std::memcpy(d.data(), dates.data(), 16);
    EXPECT_EQ(d, (std::vector<int32_t>{20220101, 20220102, 20220103, 20220104}));
    const std::string data = npy_data(read_file(dir / "m.npy"), header);
    EXPECT_NE(header.find("'descr': '<f4', 'fortran_order': False, 'shape': (4, 2)"), std::string::npos);
    std::vector<float> m(8);
    // 4 dates * 2 names * 4 bytes; checked before the copy so that memcpy cannot read past the
    // data.
    ASSERT_EQ(data.size(), 32u);
    std::memcpy(m.data(), data.data(), 32);
    // rows: dates; columns: B, b
    EXPECT_TRUE(std::isnan(m[0]));
    EXPECT_EQ(m[1], 3.0f);  // a date twice in one record keeps the later value
    // The index is row * 2 + column, so m[2] is 20220102 for "B". The last row, 20220104, stays
    // NaN although its date is listed.
    EXPECT_EQ(m[2], 4.0f);
    EXPECT_EQ(m[5], 1.0f);
    EXPECT_TRUE(std::isnan(m[6]));
}

TEST(CandidateOutputs, EmptyRunAndBlockedMetrics) {
    TempRoot root;
    // An empty run still writes its files, so a reader finds "[]" and a (0, 0) matrix instead of a
    // missing file.
    ASSERT_FALSE(write_aggregated_outputs(root.path, AggregatedCandidates{}).has_value());
    EXPECT_EQ(read_file(root.path / "metrics" / "summary_neu_gap5_candidates.json"), "[]");
    EXPECT_EQ(read_file(root.path / "ic_ts" / "ic_rolled_gap1_names.json"), "[]");
    std::string header;
    EXPECT_TRUE(npy_data(read_file(root.path / "ic_ts" / "ic_neu_gap1.npy"), header).empty());
    EXPECT_NE(header.find("'shape': (0, 0)"), std::string::npos);

    // The process id and test name are the same as for root, so this constructor deletes the files
    // of the first run. Checks on those files must stay above it.
    TempRoot blocked;
    std::filesystem::create_directories(blocked.path);
    // A plain file with the folder's name makes creating the metrics folder fail. The temporary
    // stream closes at the end of the statement, so the file is in place before the call below.
    std::ofstream(blocked.path / "metrics") << "x";
    const auto err = write_aggregated_outputs(blocked.path, AggregatedCandidates{});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("创建 metrics 目录失败: ", 0), 0u);
    // The failure must stop the run before the IC folder is made.
    EXPECT_FALSE(std::filesystem::exists(blocked.path / "ic_ts"));
}

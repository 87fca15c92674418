// Plain Parquet tables: written and read back through the Parquet module,
// the file itself checked with the Parquet library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>

#include "core/parquet_table.hpp"
#include "open_descriptors.hpp"

using namespace korvanta;
namespace fs = std::filesystem;

namespace {

// Gives each test a new directory of its own, so tests can reuse file names such as t.parquet and
// count the entries they leave.
class ParquetTable : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a string
        // it may change, and dir_ is set from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "kv_parquet_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Seven rows of every readable type, with nulls in the nullable columns.
struct Sample {
    // Each vector must keep seven entries, since table() declares seven rows. The last date value,
    // 2^40, does not fit in 32 bits and would expose a narrowing.
    std::vector<int32_t> i32{1, -2, 3, 4, 5, 6, 7};
    std::vector<int64_t> i64{20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 1LL << 40};
    std::vector<float> f32{0.5f, 1.5f, -2.5f, 3.25f, 0.0f, 7.0f, 8.0f};
    // Row 1 is a NaN that is present, row 4 a negative zero, and rows 2 and 5 are null although
    // numbers stand in their places.
    std::vector<double> f64{1.0, NAN, 3.0, 4.0, -0.0, 6.0, 1e300};
    std::vector<uint8_t> f64_valid{1, 1, 0, 1, 1, 0, 1};
    // Row 2 is an empty text that is present, while row 3 is null in the "code" column with a real
    // text beneath it, so the two cases can be told apart.
    std::vector<std::string> codes{"000001.SZ", "600000.SH", "", "830001.BJ", "股票", "x", "000002.SZ"};
    std::vector<uint8_t> code_valid{1, 1, 1, 0, 1, 1, 1};

    // Validity is passed as a bare pointer without a length, so those vectors need an entry for
    // each row. "f32" may hold nulls but has none, and "large" takes the same texts as "code"
    // without validity, so its row 3 keeps its text.
    pq::WriteTable table() const {
        return pq::WriteTable{7,
                              {pq::int32_column("i32", i32, false), pq::int64_column("date", i64, false),
                               pq::float32_column("f32", f32, true),
                               pq::float64_column("f64", f64, true, f64_valid.data()),
                               pq::utf8_column("code", codes, true, code_valid.data()),
                               pq::utf8_column("large", codes, false, nullptr, /*large=*/true)}};
    }
};

// An empty column list reads the whole set of columns, which is how the round trip below gets six
// without naming them.
pq::ReadOptions reading(int64_t batch_rows, std::vector<int> columns = {}) {
    pq::ReadOptions options;
    options.batch_rows = batch_rows;
    options.columns = std::move(columns);
    return options;
}

// The module reports failure through a returned value that tests true, not by throwing. The detail
// is looked at only when an expectation fails, so it is not touched on success. These expectations
// do not stop the test, so a caller should check the batch count before indexing.
std::vector<pq::Batch> read_all(const std::string& file, pq::ReadOptions options, pq::Schema* schema = nullptr) {
    pq::Reader reader;
    auto failed = reader.open(file);
    EXPECT_FALSE(failed) << failed->detail;
    if (schema) *schema = reader.schema();
    std::vector<pq::Batch> batches;
    failed = reader.read_all(options, batches);
    EXPECT_FALSE(failed) << failed->detail;
    return batches;
}

TEST_F(ParquetTable, EveryTypeRoundTripsWithItsNullsInBatchesOfTheChosenSize) {
    const Sample s;
    pq::WriteOptions options;
    options.compression = pq::Compression::Zstd;
    options.store_schema = true;  // else a LargeUtf8 column reads back as Utf8
    // A false result means the write succeeded.
    ASSERT_FALSE(pq::write_file_replacing(path("t.parquet"), s.table(), options));

    pq::Schema schema;
    const auto batches = read_all(path("t.parquet"), reading(3), &schema);
    EXPECT_EQ(schema.rows, 7);
    ASSERT_EQ(schema.fields.size(), 6u);
    const std::vector<std::pair<pq::ColumnType, std::string>> types{
        {pq::ColumnType::Int32, "int32"},   {pq::ColumnType::Int64, "int64"}, {pq::ColumnType::Float32, "float"},
        {pq::ColumnType::Float64, "double"}, {pq::ColumnType::Utf8, "string"},
        {pq::ColumnType::LargeUtf8, "large_string"}};
    for (size_t c = 0; c < 6; ++c) {
        EXPECT_EQ(schema.fields[c].type, types[c].first) << c;
        EXPECT_EQ(schema.fields[c].type_name, types[c].second) << c;
    }
    EXPECT_EQ(schema.fields[1].name, "date");
    EXPECT_FALSE(schema.fields[1].nullable);
    EXPECT_TRUE(schema.fields[3].nullable);

    // Seven rows in batches of three give 3, 3 and 1.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].rows, 3);
    EXPECT_EQ(batches[2].rows, 1);
    std::vector<int32_t> i32;
    std::vector<int64_t> i64;
    std::vector<float> f32;
    std::vector<std::string> codes, large;
    std::vector<uint8_t> f64_valid, code_valid;
    std::vector<double> f64;
    for (const auto& b : batches) {
        // Fatal on purpose, as the lines below index the columns by position.
        ASSERT_EQ(b.columns.size(), 6u);
        i32.insert(i32.end(), b.columns[0].int32s.begin(), b.columns[0].int32s.end());
        i64.insert(i64.end(), b.columns[1].int64s.begin(), b.columns[1].int64s.end());
        f32.insert(f32.end(), b.columns[2].float32s.begin(), b.columns[2].float32s.end());
        // A nullable column without a null in the batch comes back with no validity entries, so an
        // empty vector means that nothing is null.
        EXPECT_TRUE(b.columns[2].valid.empty());
        for (int64_t i = 0; i < b.rows; ++i) {
            f64_valid.push_back(!b.columns[3].is_null(i));
            // Only values that are present are gathered, so f64 ends with rows 0, 1, 3, 4 and 6.
            // That puts the NaN at index 1, the negative zero at 3 and 1e300 at 4.
            if (!b.columns[3].is_null(i)) f64.push_back(b.columns[3].float64s[static_cast<size_t>(i)]);
            code_valid.push_back(!b.columns[4].is_null(i));
            codes.emplace_back(b.columns[4].text(i));
            large.emplace_back(b.columns[5].text(i));
        }
    }
    EXPECT_EQ(i32, s.i32);
    EXPECT_EQ(i64, s.i64);
    EXPECT_EQ(f32, s.f32);
    EXPECT_EQ(f64_valid, s.f64_valid);
    ASSERT_EQ(f64.size(), 5u);
    EXPECT_TRUE(std::isnan(f64[1]));  // NaN is a value, not a null
    // -0.0 equals 0.0 under ==, so the sign bit has to be looked at.
    EXPECT_TRUE(std::signbit(f64[3]));
    EXPECT_EQ(f64[4], 1e300);
    EXPECT_EQ(code_valid, s.code_valid);
    EXPECT_EQ(codes[4], "股票");
    EXPECT_EQ(codes[3], "");  // a null text reads empty
    // Written without validity, this column gives back the text of row 3, which "code" reads as
    // null.
    EXPECT_EQ(large, s.codes);
}

TEST_F(ParquetTable, ChosenColumnsComeInTheCallersOrder) {
    const Sample s;
    ASSERT_FALSE(pq::write_file_replacing(path("t.parquet"), s.table(), {}));
    // The numbers are column positions in the file: 4 is "code" and 1 is "date". A batch size of
    // 100 exceeds the seven rows, so one batch holds them all.
    const auto batches = read_all(path("t.parquet"), reading(100, {4, 1}));
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].columns.size(), 2u);
    EXPECT_EQ(batches[0].columns[0].type, pq::ColumnType::Utf8);
    EXPECT_EQ(batches[0].columns[1].int64s, s.i64);

    pq::Reader reader;
    ASSERT_FALSE(reader.open(path("t.parquet")));
    std::vector<pq::Batch> none;
    // Six columns are numbered 0 to 5, so 6 is one too many. The file opens well and the mistake
    // shows up when the read begins, as a returned failure.
    const auto failed = reader.read_all(reading(10, {6}), none);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, pq::ReadStep::BatchReader);
}

// A row group is decoded whole before its first batch: the caller looks
// before each of its columns, so that a read that is to stop ends without
// decoding the rest of the file; batches never span two row groups.
TEST_F(ParquetTable, TheCallerLooksBeforeEachColumnOfEachRowGroup) {
    const Sample s;
    pq::WriteOptions options;
    options.max_row_group_length = 3;  // row groups of 3, 3 and 1
    options.store_schema = true;
    ASSERT_FALSE(pq::write_file_replacing(path("t.parquet"), s.table(), options));

    // A type known only to this test, so catching it shows that the caller's own exception came
    // out of the read unchanged.
    struct Stopped {};
    // Two chosen columns in three row groups make six looks, numbered from 0, so 5 stops at the
    // very last one.
    for (const int stop_at : {0, 1, 2, 5}) {
        pq::Reader reader;
        ASSERT_FALSE(reader.open(path("t.parquet")));
        int looks = 0;
        std::vector<int64_t> batch_rows;
        pq::ReadOptions read = reading(2, {1, 4});
        read.before_each_column = [&] {
            // The count goes up before the throw, so after stopping at look 2 it stands at 3.
            if (looks++ == stop_at) throw Stopped{};
        };
        EXPECT_THROW(reader.read(read, [&](pq::Batch&& b) { batch_rows.push_back(b.rows); }), Stopped) << stop_at;
        EXPECT_EQ(looks, stop_at + 1);
        // The row groups whose two columns were both decoded are handed on.
        const std::vector<int64_t> whole_groups{2, 1, 2, 1, 1};
        // Two looks complete a group. Stopping at 2 leaves one group done and batches 2, 1;
        // stopping at 5 leaves two groups and 2, 1, 2, 1; stopping at 0 or 1 leaves none.
        const size_t groups_done = static_cast<size_t>(stop_at / 2);
        EXPECT_EQ(batch_rows, std::vector<int64_t>(whole_groups.begin(),
                                                   whole_groups.begin() + std::min<size_t>(groups_done * 2, 5)))
            << stop_at;
    }

    pq::Reader reader;
    ASSERT_FALSE(reader.open(path("t.parquet")));
    int looks = 0;
    std::vector<int64_t> batch_rows, dates;
    pq::ReadOptions read = reading(2, {1, 4});
    read.before_each_column = [&] { ++looks; };
    ASSERT_FALSE(reader.read(read, [&](pq::Batch&& b) {
        batch_rows.push_back(b.rows);
        dates.insert(dates.end(), b.columns[0].int64s.begin(), b.columns[0].int64s.end());
    }));
    EXPECT_EQ(looks, 6);
    // Batches of two cut a group of three into 2 and 1. Were they filled across groups, seven rows
    // would come as 2, 2, 2, 1.
    EXPECT_EQ(batch_rows, (std::vector<int64_t>{2, 1, 2, 1, 1}));
    EXPECT_EQ(dates, s.i64);
}

TEST_F(ParquetTable, OtherTypesAreNamedAndNotRead) {
    // Written with Arrow directly, so the file holds a boolean column, a type the reader can only
    // report as Other.
    auto schema = arrow::schema({arrow::field("flag", arrow::boolean()), arrow::field("x", arrow::float64())});
    arrow::BooleanBuilder flags;
    ASSERT_TRUE(flags.AppendValues(std::vector<bool>{true, false}).ok());
    arrow::DoubleBuilder xs;
    ASSERT_TRUE(xs.AppendValues(std::vector<double>{1.0, 2.0}).ok());
    auto table = arrow::Table::Make(schema, {flags.Finish().ValueOrDie(), xs.Finish().ValueOrDie()});
    auto sink = arrow::io::FileOutputStream::Open(path("b.parquet")).ValueOrDie();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink).ok());
    // Closed before the file is read back, so that its end is written and a failure to write it
    // shows up here.
    ASSERT_TRUE(sink->Close().ok());

    pq::Schema read_schema;
    const auto batches = read_all(path("b.parquet"), reading(10), &read_schema);
    EXPECT_EQ(read_schema.fields[0].type, pq::ColumnType::Other);
    EXPECT_EQ(read_schema.fields[0].type_name, "bool");
    ASSERT_EQ(batches.size(), 1u);
    // The unread column keeps its place and its row count, so "x" is still found at position 1.
    EXPECT_EQ(batches[0].columns[0].length, 2);
    EXPECT_EQ(batches[0].columns[1].float64s, (std::vector<double>{1.0, 2.0}));
}

TEST_F(ParquetTable, WriterOptionsReachTheFile) {
    std::vector<int64_t> dates(5);
    for (size_t i = 0; i < dates.size(); ++i) dates[i] = static_cast<int64_t>(i);
    pq::WriteOptions options;
    options.compression = pq::Compression::Lz4Hadoop;
    options.encoding = pq::Encoding::Plain;
    options.max_row_group_length = 2;
    options.store_schema = true;
    ASSERT_FALSE(pq::write_file_replacing(path("g.parquet"), {5, {pq::int64_column("date", dates, false)}}, options));
    // Opened with the Parquet library and not with the module's reader, so the options are checked
    // in the file itself.
    auto reader = parquet::ParquetFileReader::OpenFile(path("g.parquet"));
    const auto meta = reader->metadata();
    // Five rows with at most two in a group make groups of 2, 2 and 1.
    EXPECT_EQ(meta->num_row_groups(), 3);
    EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(0)->compression(), arrow::Compression::LZ4_HADOOP);
    // The pointer is null when a file has no such metadata, so this must hold before the next line
    // uses it.
    ASSERT_TRUE(meta->key_value_metadata());
    // FindKey gives -1 for a key that is absent.
    EXPECT_GE(meta->key_value_metadata()->FindKey("ARROW:schema"), 0);
}

TEST_F(ParquetTable, AnOpenReaderHoldsItsFileCloseOnExec) {
    const Sample s;
    ASSERT_FALSE(pq::write_file_replacing(path("t.parquet"), s.table(), {}));
    pq::Reader reader;
    ASSERT_FALSE(reader.open(path("t.parquet")));
    // Taken while the reader is still alive, since its descriptor has to be open to be found.
    const std::vector<bool> flags = close_on_exec_under(dir_.string());
    // Without this, an empty list would pass the comparison below and prove nothing.
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(std::vector<bool>(flags.size(), true), flags);
}

// The name is swapped with a named pipe over and over while the reader opens
// it, so that the pipe is there at the look before the open, or only at the
// open itself: every open returns at once, the Parquet file opened or the
// pipe refused at the Open step.
TEST_F(ParquetTable, AnOpenNeverWaitsOnAPipeThatTakesTheNameAfterTheCheck) {
    const Sample s;
    const std::string name = path("t.parquet"), pipe = path("pipe");
    ASSERT_FALSE(pq::write_file_replacing(name, s.table(), {}));
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // RENAME_EXCHANGE swaps both names in one step, so the name exists at every moment, as the
    // file or as the pipe. A missing file is therefore not an outcome to expect.
    auto swap = [&] { return ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE) == 0; };
    // This first swap also tests for support, and it leaves the pipe under the Parquet name when
    // the threads start.
    if (!swap()) GTEST_SKIP() << "the filesystem of " << dir_ << " cannot exchange names: " << std::strerror(errno);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) swap();
    });
    // Runs on its own thread so that the test can give up on an open that hangs instead of hanging
    // with it.
    auto opens = std::async(std::launch::async, [&] {
        std::map<std::string, int> outcomes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {
            pq::Reader reader;
            const auto failed = reader.open(name);
            // Outcomes are counted by text. An unforeseen failure is filed under its own detail,
            // which the last check then prints.
            if (!failed) ++outcomes["opened"];
            else if (failed->step == pq::ReadStep::Open && failed->detail == "not a regular file: " + name)
                ++outcomes["pipe refused"];
            else ++outcomes[failed->detail];
        }
        return outcomes;
    });
    // The loop ends by itself after about 300 ms, so 30 seconds leave ample room on a slow
    // machine.
    const bool returned = opens.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stop = true;
    // The swapper must be joined on both paths, because destroying a running std::thread ends the
    // program. It also keeps the names still for the rescue below.
    swapper.join();
    if (!returned) {
        // The other end of the pipe, under either name, lets the waiting open return.
        const int ends[] = {::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC),
                            ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
        // On Linux a pipe opened for reading and writing counts as its own writer, which frees the
        // stuck open. The ends stay open until the loop is over. Without this, the future from
        // std::async would block in its destructor.
        opens.wait();
        for (int fd : ends) ::close(fd);
        FAIL() << "an open waited on the pipe";
    }
    const auto outcomes = opens.get();
    // A run that never met the pipe would show nothing, so at least one refusal is required.
    EXPECT_GT(outcomes.count("pipe refused"), 0u);
    for (const auto& [outcome, times] : outcomes)
        EXPECT_TRUE(outcome == "opened" || outcome == "pipe refused") << outcome << " (" << times << " times)";
}

TEST_F(ParquetTable, FailuresNameTheirStepAndKeepAnExistingFile) {
    pq::Reader reader;
    auto open_failed = reader.open(path("missing.parquet"));
    ASSERT_TRUE(open_failed);
    EXPECT_EQ(open_failed->step, pq::ReadStep::Open);
    EXPECT_NE(open_failed->detail.find("missing.parquet"), std::string::npos) << open_failed->detail;

    std::ofstream(path("text.parquet")) << "not a parquet file at all";
    // The file exists and opens, but its content is not Parquet, so the failure moves on to the
    // Reader step. The same reader object is used again after its failed open.
    open_failed = reader.open(path("text.parquet"));
    ASSERT_TRUE(open_failed);
    EXPECT_EQ(open_failed->step, pq::ReadStep::Reader);

    const std::vector<int64_t> dates{1, 2};
    const std::vector<double> short_values{1.0};
    // Two rows are declared and "x" has one value, so the table must be refused while its batch is
    // being built.
    const pq::WriteTable uneven{2, {pq::int64_column("date", dates, false), pq::float64_column("x", short_values, true)}};
    // Aimed at the existing text file on purpose: its content is read again below to show that a
    // failed write did not replace it.
    auto write_failed = pq::write_file_replacing(path("text.parquet"), uneven, {});
    ASSERT_TRUE(write_failed);
    EXPECT_EQ(write_failed->step, pq::WriteStep::Batch);
    // The parent folder does not exist, so the write fails as early as creating its output.
    write_failed = pq::write_file_replacing(path("no/such/dir.parquet"), {2, {pq::int64_column("d", dates, false)}}, {});
    ASSERT_TRUE(write_failed);
    EXPECT_EQ(write_failed->step, pq::WriteStep::Create);

    std::ifstream kept(path("text.parquet"));
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a parquet file at all");
    // Counted before fd.parquet is made, while text.parquet is the one file the directory should
    // hold.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);  // no scratch file left behind

    const int fd = ::open(path("fd.parquet").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // This form writes to a descriptor the caller has opened, with no replacing of names. Two rows
    // read back one at a time then give two batches.
    ASSERT_FALSE(pq::write_file(fd, {2, {pq::int64_column("d", dates, false)}}, {}));
    EXPECT_EQ(read_all(path("fd.parquet"), reading(1)).size(), 2u);
}

}  // namespace

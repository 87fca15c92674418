// Per-factor Parquet files from a backup's column-block cache, read back
// through the Parquet reader of the same libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <zstd.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_parquet_export.hpp"
#include "backup/backup_writer.hpp"
#include "backup/test_backup_files.hpp"
#include "core/little_endian.hpp"

using namespace korvanta;
using namespace korvanta::backup;
using backup_test::spit;

namespace {

std::shared_ptr<arrow::Table> read_table(const std::string& path) {
    auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
    auto reader = parquet::arrow::OpenFile(file, arrow::default_memory_pool()).ValueOrDie();
    auto table = reader->ReadTable();
    EXPECT_TRUE(table.ok());
    return table.ok() ? *table : nullptr;
}

std::vector<std::string> column_names(const arrow::Table& t) { return t.schema()->field_names(); }

std::vector<double> doubles(const arrow::Table& t, const std::string& name) {
    auto chunked = t.GetColumnByName(name);
    std::vector<double> out;
    for (const auto& chunk : chunked->chunks()) {
        EXPECT_EQ(chunk->null_count(), 0);
        const auto& a = static_cast<const arrow::DoubleArray&>(*chunk);
        for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.Value(i));
    }
    return out;
}

std::vector<int64_t> dates_of(const arrow::Table& t) {
    std::vector<int64_t> out;
    for (const auto& chunk : t.GetColumnByName("date")->chunks()) {
        const auto& a = static_cast<const arrow::Int64Array&>(*chunk);
        for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.Value(i));
    }
    return out;
}

TaskResult result(int64_t date, std::string code, std::vector<float> facs) {
    return TaskResult{date, std::move(code), 0, std::move(facs)};
}

CodeTexts code_texts(const CheckedCache& cache) {
    CodeTexts out;
    for (size_t i = 0; i < cache.codes.size(); ++i) out[static_cast<uint16_t>(i)] = cache.codes[i];
    return out;
}

// The export of `items`, their folder swept for their own names first.
std::vector<std::string> export_swept(std::span<const ExportItem> items, const CheckedCache& cache,
                                      const CodeTexts& codes, const std::string& output_dir) {
    std::vector<std::string> names;
    for (const ExportItem& item : items) names.push_back(item.name);
    return export_columns(items, cache, codes, output_dir, sweep_export_folder(output_dir, names));
}

class BackupParquetExport : public backup_test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        const std::vector<TaskResult> results{
            result(20240103, "000001", {1, 10, 100}), result(20240102, "100001", {2, 20, 200}),
            result(20240102, "000001", {3, 30, 300}), result(20240103, "000001.SZ", {4, 40, 400}),
            result(20240104, "600000", {5, 50, 500}), result(20240103, "000001", {6, 60, 600}),
            result(20240102, "A1", {7, 70, 700}), result(20240103, "830001", {8, 80, 800}),
            result(20240102, "510300", {9, 90, 900}), result(20240104, "", {11, 110, 1100})};
        save_results_to_backup(results, path("b.bin"), 3);
        built = build_cache_internal(path("b.bin"), 32, false, std::nullopt);
        cache = check_cache(built.cache_dir, built.manifest);
        codes = code_texts(cache);
        std::filesystem::create_directories(path("out"));
    }
    std::vector<std::string> run(std::vector<ExportItem> items) {
        return export_swept(items, cache, codes, path("out"));
    }
    // The manifest of a generation-1 cache of two codes, its folder made.
    CacheManifest generation_one_manifest(uint64_t records, uint32_t factors, uint32_t block_cols) {
        CacheManifest v1 = built.manifest;
        std::memcpy(v1.magic.data(), kCacheMagicV1.data(), 8);
        v1.record_count = records;
        v1.factor_count = factors;
        v1.block_cols = block_cols;
        v1.code_count = 2;
        std::filesystem::create_directories(path("v1_cache"));
        return v1;
    }
    // A generation-1 cache of 3 rows × 2 factors in one block, checked:
    // 12-byte keys (date, u32 code index) and f64 cells.
    CheckedCache generation_one_cache() {
        const CacheManifest v1 = generation_one_manifest(3, 2, 2);
        const std::string dir = path("v1_cache");
        std::vector<uint8_t> meta(36), cells(48), codes_bin(72);
        const int64_t dates[] = {20240105, 20240101, 20240105};
        const uint32_t ids[] = {1, 0, 1};
        const double values[] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
        for (int r = 0; r < 3; ++r) {
            le::store(meta.data() + 12 * r, dates[r]);
            le::store(meta.data() + 12 * r + 8, ids[r]);
        }
        std::memcpy(cells.data(), values, 48);
        for (int i = 0; i < 2; ++i) {
            le::store(codes_bin.data() + 36 * i, uint32_t{6});
            std::memcpy(codes_bin.data() + 36 * i + 4, i == 0 ? "300750" : "688001", 6);
        }
        spit(dir + "/meta.bin", meta);
        spit(block_path(dir, 0), cells);
        spit(dir + "/codes.bin", codes_bin);
        return check_cache(dir, v1);
    }
    BuildResult built;
    CheckedCache cache;
    CodeTexts codes;
};

}  // namespace

TEST_F(BackupParquetExport, WritesTheWideLayout) {
    EXPECT_TRUE(run({{1, "beta"}}).empty());
    const auto t = read_table(path("out") + "/beta.parquet");
    // Code columns follow the code ids (first occurrence in the backup).
    EXPECT_EQ(column_names(*t), (std::vector<std::string>{"date", "000001.SZ", "100001", "000001.SZ.SZ",
                                                          "600000.SH", "A1", "830001.BJ", "510300", ""}));
    EXPECT_FALSE(t->schema()->field(0)->nullable());
    EXPECT_TRUE(t->schema()->field(0)->type()->Equals(arrow::int64()));
    for (int i = 1; i < t->num_columns(); ++i) {
        EXPECT_TRUE(t->schema()->field(i)->nullable());
        EXPECT_TRUE(t->schema()->field(i)->type()->Equals(arrow::float64()));
    }
    EXPECT_EQ(dates_of(*t), (std::vector<int64_t>{20240102, 20240103, 20240104}));
    const auto first = doubles(*t, "000001.SZ");
    EXPECT_EQ(first[0], 30);
    EXPECT_EQ(first[1], 60);  // two rows for (20240103, 000001): the later wins
    EXPECT_TRUE(std::isnan(first[2]));
    const auto shanghai = doubles(*t, "600000.SH");
    EXPECT_TRUE(std::isnan(shanghai[0]) && std::isnan(shanghai[1]));
    EXPECT_EQ(shanghai[2], 50);
}

// Once the stop is asked for no further file starts: none, asked before the first.
TEST_F(BackupParquetExport, AnExportAskedToStopStartsNoFurtherFile) {
    const std::atomic<bool> stop{true};
    const std::vector<ExportItem> items{{0, "a"}, {1, "b"}};
    EXPECT_TRUE(export_columns(items, cache, codes, path("out"),
                               sweep_export_folder(path("out"), std::vector<std::string>{"a", "b"}), &stop)
                    .empty());
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
}

TEST_F(BackupParquetExport, FailuresAreTextsInItemOrder) {
    const auto failures = run({{3, "A"}, {0, "B"}, {7, "C"}, {2, "../escape"}});
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0], "A: 列索引 3 超出范围 3");
    EXPECT_EQ(failures[1], "C: 列索引 7 超出范围 3");
    EXPECT_EQ(failures[2].rfind("../escape: 因子名不能用作文件名", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(path("out") + "/B.parquet"));
    EXPECT_FALSE(std::filesystem::exists(path("out") + "/A.parquet"));
    EXPECT_FALSE(std::filesystem::exists(path("escape.parquet")));
    EXPECT_EQ(doubles(*read_table(path("out") + "/B.parquet"), "830001.BJ")[1], 8);
}

// The export removes what killed exports left for the files it writes now,
// and nothing else: not the leftovers of an item it refuses, of another
// output, nor a user's files whatever their names end with.
TEST_F(BackupParquetExport, RemovesOnlyTheLeftoversOfItsOwnNames) {
    const std::vector<std::string> stale = {
        "B.parquet.tmp-AAAAAA", "B.parquet.tmp-Zz0189",
        "C.parquet.tmp-AAAAAA",  // its column is out of range, but the name is the export's
    };
    const std::vector<std::string> kept = {
        "other.parquet.tmp-AAAAAA",  // not exported now
        "prices.tmp-backup", "report.tmp-202406", "notes.tmp-abcdef", "alpha.parquet.tmp-v2copy",
    };
    for (const auto& name : stale) spit(path("out") + "/" + name, {1});
    for (const auto& name : kept) spit(path("out") + "/" + name, {2});
    EXPECT_EQ(run({{0, "B"}, {7, "C"}}).size(), 1u);
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(path("out") + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_EQ(std::filesystem::file_size(path("out") + "/" + name), 1u) << name;
    EXPECT_TRUE(std::filesystem::exists(path("out") + "/B.parquet"));
}

TEST_F(BackupParquetExport, UnwritableDirectoryFailsEveryItem) {
    const auto failures =
        export_swept(std::vector<ExportItem>{{0, "a"}, {1, "b"}}, cache, codes, path("none"));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("a: 创建文件 " + path("none") + "/a.parquet 失败: ", 0), 0u) << failures[0];
    EXPECT_EQ(failures[1].rfind("b: 创建文件 " + path("none") + "/b.parquet 失败: ", 0), 0u);
}

TEST_F(BackupParquetExport, WithoutCodeTexts) {
    const auto failures = export_swept(std::vector<ExportItem>{{2, "g"}}, cache, CodeTexts{}, path("out"));
    EXPECT_TRUE(failures.empty());
    const auto t = read_table(path("out") + "/g.parquet");
    EXPECT_EQ(dates_of(*t), (std::vector<int64_t>{20240102, 20240103, 20240104}));
    EXPECT_EQ(column_names(*t), (std::vector<std::string>{"date", "0.SZ", "1", "2", "3.SZ", "4.BJ", "5", "6.SH", "7"}));
}

TEST_F(BackupParquetExport, DamagedBlockIsAValueErrorNamingTheBlock) {
    spit(block_path(built.cache_dir, 0), {1, 2, 3});
    try {
        run({{0, "x"}});
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Value);
        EXPECT_TRUE(std::string(e.what()).ends_with(", file=" + block_path(built.cache_dir, 0))) << e.what();
    }
}

TEST_F(BackupParquetExport, EmptyCacheAndGenerationOne) {
    // A generation-2 cache without records: the "date" column alone.
    CacheManifest empty = built.manifest;
    empty.record_count = 0;
    empty.code_count = 0;
    empty.date_count = 0;
    const std::string dir = path("empty_cache");
    std::filesystem::create_directories(dir);
    for (const char* name : {"/meta.bin", "/dict_dates.bin", "/dict_codes.bin"}) spit(dir + name, {});
    std::vector<uint8_t> block(8, 0), frame(ZSTD_compressBound(0));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), nullptr, 0, 1));
    block.insert(block.end(), frame.begin(), frame.end());
    spit(block_path(dir, 0), block);
    EXPECT_TRUE(export_swept(std::vector<ExportItem>{{0, "e"}}, check_cache(dir, empty), {}, path("out")).empty());
    const auto t = read_table(path("out") + "/e.parquet");
    EXPECT_EQ(column_names(*t), (std::vector<std::string>{"date"}));
    EXPECT_EQ(t->num_rows(), 0);

    // Generation 1: 12-byte keys (date, u32 code index) and f64 cells.
    const CheckedCache v1_cache = generation_one_cache();
    EXPECT_TRUE(export_swept(std::vector<ExportItem>{{1, "v"}}, v1_cache, code_texts(v1_cache), path("out")).empty());
    const auto t1 = read_table(path("out") + "/v.parquet");
    EXPECT_EQ(column_names(*t1), (std::vector<std::string>{"date", "300750.SZ", "688001.SH"}));
    EXPECT_EQ(dates_of(*t1), (std::vector<int64_t>{20240101, 20240105}));
    EXPECT_EQ(doubles(*t1, "688001.SH")[1], 6.5);  // the later of two rows
    EXPECT_EQ(doubles(*t1, "300750.SZ")[0], 4.5);
}

// A generation-1 code index is 32 bits and the export's code ids 16: an
// index beyond "codes.bin" is refused, never taken by its low bits for
// another code, and so are two entries that read alike.
TEST_F(BackupParquetExport, AGenerationOneCacheIsCheckedAsTheOther) {
    const CacheManifest v1 = generation_one_manifest(2, 1, 1);
    const std::string dir = path("v1_cache");
    spit(block_path(dir, 0), std::vector<uint8_t>(16, 0));
    const auto write_keys = [&](uint32_t second_id, const char* second_code) {
        std::vector<uint8_t> meta(24), codes(72);
        for (int r = 0; r < 2; ++r) {
            le::store(meta.data() + 12 * r, int64_t{20240102});
            le::store(meta.data() + 12 * r + 8, r == 0 ? uint32_t{0} : second_id);
            le::store(codes.data() + 36 * r, uint32_t{6});
            std::memcpy(codes.data() + 36 * r + 4, r == 0 ? "000001" : second_code, 6);
        }
        spit(dir + "/meta.bin", meta);
        spit(dir + "/codes.bin", codes);
    };
    const auto refusal = [&] {
        try {
            (void)check_cache(dir, v1);
        } catch (const CacheDamage& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    write_keys(1, "600000");
    EXPECT_EQ(check_cache(dir, v1).codes, (std::vector<std::string>{"000001", "600000"}));
    write_keys(0x10001, "600000");
    EXPECT_EQ(refusal(), "代码 id 超出字典范围: 第 1 条记录为 65537，字典共 2 项，缓存可能损坏, file=" + dir + "/meta.bin");
    write_keys(1, "000001");
    EXPECT_EQ(refusal(), "字典有重复项: 第 1 项与第 0 项同为 \"000001\"，缓存可能损坏, file=" + dir + "/codes.bin");
}

// A pipe put at a block's name once the cache was checked is refused at
// once, in either generation, never waited on for a writer that does not
// come. Should the export wait, the test opens the pipe's other end to end
// the wait, and fails. The blocks are read by name, as a cache of more
// blocks than a reader keeps open has them read.
TEST_F(BackupParquetExport, APipeAtABlocksNameIsRefusedNotWaitedOn) {
    std::vector<std::pair<std::string, CheckedCache>> caches;
    caches.emplace_back("generation 2", std::move(cache));
    caches.emplace_back("generation 1", generation_one_cache());
    for (auto& [generation, checked] : caches) {
        checked.blocks.clear();
        const std::string block = block_path(checked.dir, 0);
        std::filesystem::remove(block);
        ASSERT_EQ(::mkfifo(block.c_str(), 0600), 0) << generation;
        auto exported = std::async(std::launch::async, [&, &checked = checked] {
            return export_single_column(checked, code_texts(checked), 0, "p", path("out"));
        });
        if (exported.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            const int writer = ::open(block.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            exported.wait();
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << generation << ": the export waited on the pipe";
            continue;
        }
        const std::optional<std::string> failure = exported.get();
        ASSERT_TRUE(failure.has_value()) << generation;
        EXPECT_NE(failure->find("not a regular file: " + block), std::string::npos) << generation << ": " << *failure;
        EXPECT_FALSE(std::filesystem::exists(path("out") + "/p.parquet")) << generation;
    }
}
